// The system library with script tables reachable from tests: lists and tables built as globals, calls
// whose arguments may name globals of any type, and results kept as globals so that returned tables
// can be read back.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "system_fixture.h"

// An argument that stands for the global of that name, whatever its type.
inline qmh::Value G(std::string_view name) {
    qmh::Value v = qmh::Value::other(-1);
    v.s = std::string(name);
    return v;
}

struct TablesLib : SystemLib {
    qmVmState *L() const { return e.state(); }

    // Runs fn protected on the main state; a failure fails the test.
    template <class F> void protect(F fn) {
        auto thunk = [](qmVmState *, void *d) { (*static_cast<F *>(d))(); };
        ASSERT_EQ(vm_run_protected(L(), thunk, &fn), 0);
    }

    void push_global(const std::string &name) {
        vm_push_string(L(), name.c_str());
        vm_direct_get(L(), VM_GLOBALS_INDEX);
    }
    void set_global_from_top(const std::string &name) {
        vm_push_string(L(), name.c_str());
        vm_insert(L(), -2);
        vm_direct_set(L(), VM_GLOBALS_INDEX);
    }
    void push_arg(const qmh::Value &v) {
        if (v.kind == qmh::Value::Other && v.type == -1)
            push_global(v.s);
        else
            e.push(v);
    }

    // A global table with items[k] at index first + k (Nil items leave holes).
    void make_list(const std::string &name, const std::vector<qmh::Value> &items, int first = 0) {
        protect([&] {
            vm_check_stack(L(), 4);
            vm_new_table(L());
            for (size_t k = 0; k < items.size(); k++) {
                push_arg(items[k]);
                vm_direct_set_index(L(), -2, first + int(k));
            }
            set_global_from_top(name);
        });
    }
    // table[key] = value, raw; both may name globals.
    void put(const std::string &table, const qmh::Value &key, const qmh::Value &value) {
        protect([&] {
            vm_check_stack(L(), 4);
            push_global(table);
            push_arg(key);
            push_arg(value);
            vm_direct_set(L(), -3);
            vm_set_top(L(), -2);
        });
    }
    // table[key], raw.
    qmh::Value get(const std::string &table, const qmh::Value &key) {
        qmh::Value out;
        protect([&] {
            vm_check_stack(L(), 3);
            push_global(table);
            push_arg(key);
            vm_direct_get(L(), -2);
            out = e.value_at(-1);
            vm_set_top(L(), -3);
        });
        return out;
    }
    // The identity of table[key] (or of the global itself without a key): null when no table.
    const void *identity(const std::string &table, const qmh::Value &key = qmh::NIL) {
        const void *p = nullptr;
        protect([&] {
            const int base = vm_get_top(L());
            vm_check_stack(L(), 3);
            push_global(table);
            if (key.kind != qmh::Value::Nil) {
                push_arg(key);
                vm_direct_get(L(), -2);
            }
            if (vm_type(L(), -1) == QM_TTABLE) p = vm_to_pointer(L(), -1);
            vm_set_top(L(), base);
        });
        return p;
    }
    // The global dst becomes table[key] (or the global src itself without a key).
    void alias(const std::string &dst, const std::string &src, const qmh::Value &key = qmh::NIL) {
        protect([&] {
            vm_check_stack(L(), 3);
            push_global(src);
            if (key.kind != qmh::Value::Nil) {
                push_arg(key);
                vm_direct_get(L(), -2);
                vm_remove(L(), -2);
            }
            set_global_from_top(dst);
        });
    }
    // t[from .. from + n - 1], raw.
    std::vector<qmh::Value> items(const std::string &table, int n, int from = 0) {
        std::vector<qmh::Value> out;
        for (int i = from; i < from + n; i++)
            out.push_back(get(table, qmh::N(i)));
        return out;
    }

    // Calls the global command or function; G() arguments name globals. Result k (from 1) is also kept
    // as the global "r<k>", up to KEPT_RESULTS of them.
    static constexpr int KEPT_RESULTS = 4;
    qmh::Result tcall(std::string_view name, const std::vector<qmh::Value> &args = {}) {
        script_end_flag = false;
        set_error_string("");
        qmh::Result r;
        const int base = vm_get_top(L());
        protect([&] {
            vm_check_stack(L(), int(args.size()) + 1);
            push_global(std::string(name));
            for (const qmh::Value &v : args)
                push_arg(v);
            r.code = vm_protected_call(L(), int(args.size()), -1, 0);
            if (r.code != 0) {
                r.message = get_error_string();
                return;
            }
            const int top = vm_get_top(L());
            for (int i = base + 1; i <= top; i++) {
                r.values.push_back(e.value_at(i));
                if (i - base > KEPT_RESULTS) continue;
                vm_check_stack(L(), 2);
                vm_push_copy(L(), i);
                set_global_from_top("r" + std::to_string(i - base));
            }
        });
        vm_set_top(L(), base);
        return r;
    }
};
