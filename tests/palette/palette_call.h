// Calling commands with option tables as arguments: a table is given by its named fields and its
// elements from index 0 on (each may itself be a table).
#pragma once
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/api.h"
#include "engine/errarg.h"
#include "harness/harness.h"

namespace palette_test {

// Builds command arguments that may be nested tables, and runs a command by its name with them. A
// test composes a tree with T and L, whose leaves are engine values and whose tables are held by
// shared pointer, which lets the variant name PalTable before it is complete. pal_call then pushes
// the function and walks each tree with push_pal_arg under protection, and returns the values or
// an error code. It empties the VM stack before and after, so nothing can be kept there across a
// call.
struct PalTable;
using PalArg = std::variant<qmh::Value, std::shared_ptr<PalTable>>;
struct PalTable {
    std::vector<std::pair<std::string, PalArg>> fields = {};
    std::vector<PalArg> items = {};
};
inline PalArg T(std::vector<std::pair<std::string, PalArg>> fields, std::vector<PalArg> items = {}) {
    return std::make_shared<PalTable>(PalTable{std::move(fields), std::move(items)});
}
inline PalArg L(std::vector<PalArg> items) {
    return std::make_shared<PalTable>(PalTable{{}, std::move(items)});
}

inline void push_pal_arg(qmh::Engine &e, const PalArg &a) {
    qmVmState *S = e.state();
    if (const qmh::Value *v = std::get_if<qmh::Value>(&a)) {
        e.push(*v);
        return;
    }
    const PalTable &t = *std::get<std::shared_ptr<PalTable>>(a);
    vm_check_stack(S, 4);
    vm_new_table(S);
    for (const auto &[key, v] : t.fields) {
        vm_push_string(S, key.c_str());
        push_pal_arg(e, v);
        // Key and value lie above the table, hence -3; below, only the value does, hence -2.
        vm_set_field(S, -3);
    }
    for (size_t i = 0; i < t.items.size(); i++) {
        push_pal_arg(e, t.items[i]);
        vm_direct_set_index(S, -2, int(i));
    }
}

// The command's results, or its error code with the message argument.
inline qmh::Result pal_call(qmh::Engine &e, const std::string &name, const std::vector<PalArg> &args) {
    qmVmState *S = e.state();
    qmh::Result r;
    vm_set_top(S, 0);
    std::string key;
    for (char c : name)
        key += char(std::tolower(static_cast<unsigned char>(c)));
    const int raised = qmh::protect(S, [&] {
        vm_check_stack(S, int(args.size()) + 8);
        vm_push_string(S, key.c_str());
        vm_get_field(S, VM_GLOBALS_INDEX);
        for (const PalArg &a : args)
            push_pal_arg(e, a);
        // Cleared first, so that a message read after a failure does not stem from an earlier
        // call.
        set_error_string("");
        r.code = vm_protected_call(S, int(args.size()), -1, 0);
        if (r.code != 0) r.message = get_error_string();
        if (r.code == 0)
            for (int i = 1; i <= vm_get_top(S); i++)
                r.values.push_back(e.value_at(i));
    });
    if (raised) r.code = raised;
    vm_set_top(S, 0);
    return r;
}

} // namespace palette_test
