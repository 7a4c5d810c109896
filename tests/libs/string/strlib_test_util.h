// Helpers of the string library tests: an engine with the library opened, arguments that may be tables
// or commands, and results rendered as one compact text so that tables of cases stay readable:
// numbers as %.14g, strings in single quotes, tables as {0-based items, key=value...}, errors as E<code>.
#pragma once
#include "engine/api.h"
#include "engine/errarg.h"
#include "harness/harness.h"
#include "libs/string/strfuncs.h"
#include "libs/string/string_commands.h"
#include "runtime/command.h"
#include "runtime/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

namespace strlib_test {

using qmh::B;
using qmh::N;
using qmh::NIL;
using qmh::S;
using qmh::Value;

// A string value of the whole literal, NUL bytes included.
template <size_t N> Value SB(const char (&s)[N]) {
    return S(std::string_view(s, N - 1));
}

// An argument: a plain value, a table (0-based items and keyed fields) or a command as a function.
struct Arg {
    Value v;
    bool is_table = false;
    std::vector<Arg> items;
    std::vector<std::string> keys;
    std::vector<Arg> fields;
    qmCommandFunc fn = nullptr;

    Arg(const Value &x) : v(x) {}
    static Arg list(std::vector<Arg> items) {
        Arg a(NIL);
        a.is_table = true;
        a.items = std::move(items);
        return a;
    }
    static Arg table(std::vector<std::pair<std::string, Arg>> f) {
        Arg a(NIL);
        a.is_table = true;
        for (auto &kv : f) {
            a.keys.push_back(kv.first);
            a.fields.push_back(kv.second);
        }
        return a;
    }
    static Arg function(qmCommandFunc f) {
        Arg a(NIL);
        a.fn = f;
        return a;
    }
};

inline void push_arg(qmh::Engine &e, const Arg &a) {
    qmVmState *L = e.state();
    vm_check_stack(L, 4);
    if (a.fn) {
        vm_push_command(L, a.fn, 0);
    } else if (!a.is_table) {
        e.push(a.v);
    } else {
        vm_new_table(L);
        for (size_t i = 0; i < a.items.size(); i++) {
            push_arg(e, a.items[i]);
            vm_direct_set_index(L, -2, int(i));
        }
        for (size_t i = 0; i < a.keys.size(); i++) {
            vm_push_string(L, a.keys[i].c_str());
            push_arg(e, a.fields[i]);
            vm_direct_set(L, -3);
        }
    }
}

std::string render_value(qmVmState *L, int idx, int depth = 0);

inline std::string render_table(qmVmState *L, int idx, int depth) {
    if (depth > 3) return "{...}";
    idx = idx < 0 ? vm_get_top(L) + idx + 1 : idx;
    std::string out = "{";
    int n = 0;
    for (;; n++) {
        vm_direct_get_index(L, idx, n);
        const bool nil = vm_type(L, -1) == QM_TNIL;
        if (!nil) out += (n ? ", " : "") + render_value(L, -1, depth + 1);
        vm_set_top(L, -2);
        if (nil) break;
    }
    std::vector<std::string> others;
    vm_push_nil(L);
    while (vm_next(L, idx)) {
        const bool counted = vm_type(L, -2) == QM_TNUMBER && vm_to_number(L, -2) >= 0 &&
                             vm_to_number(L, -2) < n && vm_to_number(L, -2) == int(vm_to_number(L, -2));
        if (!counted) others.push_back(render_value(L, -2, depth + 1) + "=" + render_value(L, -1, depth + 1));
        vm_set_top(L, -2);
    }
    std::sort(others.begin(), others.end());
    for (const std::string &o : others)
        out += (out.size() > 1 ? ", " : "") + o;
    return out + "}";
}

inline std::string render_value(qmVmState *L, int idx, int depth) {
    switch (vm_type(L, idx)) {
    case QM_TNIL: return "nil";
    case QM_TBOOLEAN: return vm_to_boolean(L, idx) ? "true" : "false";
    case QM_TNUMBER: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.14g", vm_to_number(L, idx));
        return buf;
    }
    case QM_TSTRING: {
        // a copy, so that converting the value in place leaves the stack alone
        return "'" + std::string(vm_to_string(L, idx), vm_string_length(L, idx)) + "'";
    }
    case QM_TTABLE: return render_table(L, idx, depth);
    case QM_TFUNCTION: return "function";
    default: return "userdata";
    }
}

struct Out {
    int code = 0;
    std::string text;   // the full message of an error
    std::string values; // the rendered results, or E<code>
};

// Calls the global command by name in a protected call and renders its results.
inline Out call(qmh::Engine &e, const std::string &name, const std::vector<Arg> &args) {
    qmVmState *L = e.state();
    const int base = vm_get_top(L);
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    vm_check_stack(L, int(args.size()) + 4);
    vm_push_string(L, key.c_str());
    vm_get_field(L, VM_GLOBALS_INDEX);
    for (const Arg &a : args)
        push_arg(e, a);
    set_error_string("");
    set_error_number(0);
    Out r;
    r.code = vm_protected_call(L, int(args.size()), -1, 0);
    if (r.code) {
        char buf[1024];
        get_error_text(r.code, buf, sizeof buf);
        r.text = buf;
        r.values = "E" + std::to_string(r.code);
    } else {
        for (int i = base + 1; i <= vm_get_top(L); i++)
            r.values += (i > base + 1 ? ", " : "") + render_value(L, i);
    }
    vm_set_top(L, base);
    return r;
}

// One row of a table of cases.
struct Case {
    const char *command;
    std::vector<Arg> args;
    std::string want;
};

inline std::string describe(const Case &c) {
    std::string d = c.command + std::string("(");
    for (size_t i = 0; i < c.args.size(); i++) {
        const Arg &a = c.args[i];
        d += i ? ", " : "";
        if (a.is_table)
            d += "{table}";
        else if (a.fn)
            d += "{function}";
        else {
            std::ostringstream os;
            os << a.v;
            d += os.str();
        }
    }
    return d + ")";
}

// An engine with the string library opened; the library's switches reset around each test.
class StrLib : public ::testing::Test {
  protected:
    void SetUp() override {
        string_state_reset();
        ASSERT_EQ(open_string_library(e.state()), 0);
    }
    void TearDown() override {
        string_state_reset();
        free_library_records();
    }
    Out call(const std::string &name, const std::vector<Arg> &args) {
        return strlib_test::call(e, name, args);
    }
    void run(const std::vector<Case> &cases) {
        for (const Case &c : cases)
            EXPECT_EQ(call(c.command, c.args).values, c.want) << describe(c);
    }
    qmh::Engine e;
};

} // namespace strlib_test
