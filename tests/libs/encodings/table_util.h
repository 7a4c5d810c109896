// Script tables for the image and JSON tests: a small value tree that tests write as C++ and push onto
// an engine stack, and a canonical text of any stack value (entries sorted, functions as their chunks)
// so that two tables compare equal exactly when they hold the same entries.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "enc_util.h"
#include "engine/api.h"
#include "qmasm/qmasm.h"

namespace enc {

struct TV {
    enum Kind { Num, Str, Tab, Fun, Bool, Light } kind = Num;
    double n = 0;
    std::string s; // string bytes, or the compiled chunk of a function
    std::vector<std::pair<TV, TV>> entries;
};

inline TV num(double n) {
    TV v;
    v.n = n;
    return v;
}
inline TV str(std::string s) {
    TV v;
    v.kind = TV::Str;
    v.s = std::move(s);
    return v;
}
inline TV tab(std::vector<std::pair<TV, TV>> e = {}) {
    TV v;
    v.kind = TV::Tab;
    v.entries = std::move(e);
    return v;
}
// A 0-based list.
inline TV list(std::vector<TV> items) {
    TV v = tab();
    for (size_t i = 0; i < items.size(); i++)
        v.entries.emplace_back(num(double(i)), std::move(items[i]));
    return v;
}
inline TV fun(std::string chunk) {
    TV v;
    v.kind = TV::Fun;
    v.s = std::move(chunk);
    return v;
}
inline TV boolean(bool b) {
    TV v;
    v.kind = TV::Bool;
    v.n = b;
    return v;
}
inline TV light() {
    TV v;
    v.kind = TV::Light;
    return v;
}

// A function returning the given text, as a compiled chunk.
inline std::string function_chunk(const std::string &text) {
    std::string err;
    std::string chunk = qmasm::assemble(".function main\n    LOADCONST r0, \"" + text +
                                            "\"\n    RETURN r0, 2, 0\n    .function inner\n"
                                            "        RETURN r0, 1, 0\n    .end\n.end\n",
                                        &err);
    EXPECT_FALSE(chunk.empty()) << err;
    return chunk;
}

inline void push_tv(qmVmState *L, const TV &v) {
    vm_check_stack(L, 4);
    switch (v.kind) {
    case TV::Num: vm_push_number(L, v.n); break;
    case TV::Str: vm_push_bytes(L, v.s.data(), v.s.size()); break;
    case TV::Bool: vm_push_boolean(L, v.n != 0); break;
    case TV::Light: vm_push_pointer(L, const_cast<TV *>(&v)); break;
    case TV::Fun: EXPECT_EQ(qmasm::load(L, v.s), 0); break;
    case TV::Tab:
        vm_new_table(L);
        for (const auto &e : v.entries) {
            push_tv(L, e.first);
            push_tv(L, e.second);
            vm_direct_set(L, -3);
        }
        break;
    }
}

inline int collect_chunk(qmVmState *, const void *p, size_t n, void *d) {
    static_cast<std::string *>(d)->append(static_cast<const char *>(p), n);
    return 0;
}

// The canonical text of the value at idx.
inline std::string canon(qmVmState *L, int idx, int depth = 0) {
    if (idx < 0 && idx > VM_REGISTRY_INDEX) idx = vm_get_top(L) + idx + 1;
    char buf[64];
    switch (vm_type(L, idx)) {
    case QM_TNUMBER: std::snprintf(buf, sizeof buf, "n%.17g", vm_to_number(L, idx)); return buf;
    case QM_TSTRING: {
        const size_t n = vm_string_length(L, idx);
        return "s" + std::to_string(n) + ":" + std::string(vm_to_string(L, idx), n);
    }
    case QM_TFUNCTION: {
        std::string chunk;
        vm_dump_function(L, idx, collect_chunk, &chunk);
        return "f" + std::to_string(chunk.size()) + ":" + chunk;
    }
    case QM_TTABLE: {
        if (depth > 50) return "{...}";
        std::vector<std::string> items;
        vm_check_stack(L, 3);
        vm_push_nil(L);
        while (vm_next(L, idx)) {
            items.push_back(canon(L, -2, depth + 1) + "=" + canon(L, -1, depth + 1));
            vm_set_top(L, -2);
        }
        std::sort(items.begin(), items.end());
        std::string out = "{";
        for (const std::string &i : items)
            out += i + ",";
        return out + "}";
    }
    default: return "t" + std::to_string(vm_type(L, idx));
    }
}

// The canonical text of a value tree, as it reads back after pushing.
inline std::string canon_tv(qmVmState *L, const TV &v) {
    std::string out;
    vm_check_stack(L, 1);
    push_tv(L, v);
    out = canon(L, -1);
    vm_set_top(L, -2);
    return out;
}

// The engine-side steps the table tests share; the fixture opens L in SetUp and closes it in TearDown.
class TableTest : public ::testing::Test {
  protected:
    // Runs fn protected and fails the test on an engine error.
    void run(const std::function<void()> &fn) { ASSERT_EQ(protect(L, fn), 0); }

    // Runs a reader that leaves one value on success: its code, and the canonical text of the value
    // on success. The stack is left as it was.
    int read_canonical(const std::function<int()> &reader, std::string *canonical) {
        int rc = -1;
        run([&] {
            const int top = vm_get_top(L);
            rc = reader();
            if (rc == 0) *canonical = canon(L, -1);
            vm_set_top(L, top);
        });
        return rc;
    }
    // The canonical text the value tree reads back as.
    std::string expected(const TV &t) {
        std::string c;
        run([&] { c = canon_tv(L, t); });
        return c;
    }

    qmVmState *L = nullptr;
};

} // namespace enc
