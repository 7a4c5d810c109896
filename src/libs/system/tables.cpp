// Script tables in the system library: 0-based lists with their optional recorded length, sorting,
// packing and joining, shallow and deep copies, counting, iteration with callbacks, raw access and
// metatables. Everything goes through the stack interface; element reads and writes are raw.
#include "libs/system/tables.h"

#include <climits>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "runtime/attributes.h"
#include "runtime/command.h"

namespace {

// Commands may hand back at most this many results: larger counts read as error codes.
constexpr int MAX_RESULTS = 999;
// Sort keeps its pivot, two elements and an order call's three values on the stack, and more while
// the order function runs; this much is asked for once up front.
constexpr int SORT_STACK = 40;

int absolute(qmVmState *L, int idx) {
    return idx < 0 && idx > VM_REGISTRY_INDEX ? vm_get_top(L) + 1 + idx : idx;
}

void pop(qmVmState *L, int n) {
    vm_set_top(L, -n - 1);
}

// The recorded length of a list, else the count up to its first Nil.
int list_count(qmVmState *L, int t) {
    const int n = table_get_recorded_size(L, t);
    return n >= 0 ? n : list_length(L, t, false);
}

// The callbacks of ForEach and ForEachI run protected with the callback nesting raised, so that a
// failing command inside one ends that callback instead of going to the script's error function.
int run_callback(qmVmState *L, int nargs) {
    struct Nesting {
        qmVmState *L;
        explicit Nesting(qmVmState *S) : L(S) { set_runtime_attrs(L, RT_CALLBACK_NESTING, 1, 0); }
        ~Nesting() { set_runtime_attrs(L, RT_CALLBACK_NESTING, 0, 0); }
    } nesting(L);
    return vm_protected_call(L, nargs, 1, 0);
}

// --- sorting ---

struct Sorter {
    qmVmState *L;
    int t;
    int order;

    void get(int i) const { vm_direct_get_index(L, t, i); }
    // a[i] takes the top value and a[j] the one below it; both are popped.
    void set2(int i, int j) const {
        vm_direct_set_index(L, t, i);
        vm_direct_set_index(L, t, j);
    }
    int before(int a, int b) const { return sort_compare(L, order, a, b); }
};

// A compare result that is an error code rather than 0 or 1.
inline bool failed(int c) {
    return c > 1;
}

int sort_range(const Sorter &s, int l, int u) {
    qmVmState *L = s.L;
    while (l < u) {
        s.get(l);
        s.get(u);
        int c = s.before(-1, -2); // a[u] before a[l]
        if (failed(c)) return c;
        if (c)
            s.set2(l, u);
        else
            pop(L, 2);
        if (u - l == 1) break;
        const int m = l + (u - l) / 2;
        s.get(m);
        s.get(l);
        c = s.before(-2, -1); // a[m] before a[l]
        if (failed(c)) return c;
        if (c) {
            s.set2(m, l);
        } else {
            pop(L, 1);
            s.get(u);
            c = s.before(-1, -2); // a[u] before a[m]
            if (failed(c)) return c;
            if (c)
                s.set2(m, u);
            else
                pop(L, 2);
        }
        if (u - l == 2) break;
        // the pivot P goes to a[u - 1] and stays on the stack for the scans
        s.get(m);
        vm_push_copy(L, -1);
        s.get(u - 1);
        s.set2(m, u - 1);
        int i = l, j = u - 1;
        for (;;) {
            for (;;) {
                // a consistent order stops at P in a[u - 1]; a scan that passes a[u] would swap P
                // with an element outside the range, so it fails without reading further
                if (++i > u) return ERR_SORTFUNC;
                s.get(i);
                c = s.before(-1, -2); // a[i] before P
                if (failed(c)) return c;
                if (!c) break;
                pop(L, 1);
            }
            for (;;) {
                s.get(--j);
                c = s.before(-3, -1); // P before a[j]
                if (failed(c)) return c;
                if (!c) break;
                if (j < l) return ERR_SORTFUNC;
                pop(L, 1);
            }
            if (j < i) {
                pop(L, 3);
                break;
            }
            s.set2(i, j);
        }
        s.get(u - 1);
        s.get(i);
        s.set2(u - 1, i);
        // recurse on the smaller part, so that the depth stays logarithmic; loop on the larger
        int lo, hi;
        if (i - l < u - i) {
            lo = l;
            hi = i - 1;
            l = i + 1;
        } else {
            lo = i + 1;
            hi = u;
            u = i - 1;
        }
        if (const int r = sort_range(s, lo, hi)) return r;
    }
    return 0;
}

// --- deep copy ---

int copy_level(qmVmState *L, int t, int depth) {
    // the copy, a key, its value and the key's copy for the write
    if (depth >= COPY_MAX_DEPTH || !vm_check_stack(L, 4)) return ERR_STACK;
    vm_new_table(L);
    const int copy = vm_get_top(L);
    vm_push_nil(L);
    while (vm_next(L, t)) {
        if (vm_type(L, -1) == QM_TTABLE) {
            if (const int code = copy_level(L, vm_get_top(L), depth + 1)) return code;
            vm_remove(L, -2);
        }
        vm_push_copy(L, -2);
        vm_insert(L, -2);
        vm_direct_set(L, copy);
    }
    return 0;
}

int for_each(qmVmState *L, bool indexed) {
    check_args(L, 2, 3, 0, 0);
    arg_check_table(L, 1);
    arg_check_function(L, 2);
    const int nargs = vm_get_top(L) >= 3 ? 3 : 2;
    if (!vm_check_stack(L, 6)) return ERR_STACK;
    if (!indexed) {
        vm_push_nil(L);
        while (vm_next(L, 1)) {
            vm_push_copy(L, 2);
            vm_push_copy(L, -3);
            vm_push_copy(L, -3);
            if (nargs == 3) vm_push_copy(L, 3);
            if (const int code = run_callback(L, nargs)) return code;
            if (vm_type(L, -1) != QM_TNIL) return 1;
            pop(L, 2); // the result and the value; the key stays for the next step
        }
        return 0;
    }
    for (int i = 0; i < INT_MAX; i++) {
        vm_direct_get_index(L, 1, i);
        if (vm_type(L, -1) == QM_TNIL) break;
        vm_push_copy(L, 2);
        vm_push_number(L, i);
        vm_push_copy(L, -3);
        if (nargs == 3) vm_push_copy(L, 3);
        if (const int code = run_callback(L, nargs)) return code;
        if (vm_type(L, -1) != QM_TNIL) return 1;
        pop(L, 2);
    }
    return 0;
}

} // namespace

// --- routines ---

int list_length(qmVmState *L, int t, bool text_mode) {
    t = absolute(L, t);
    for (int n = 0;; n++) {
        vm_direct_get_index(L, t, n);
        const int type = vm_type(L, -1);
        const bool end = type == QM_TNIL || (text_mode && type == QM_TSTRING && vm_string_length(L, -1) == 0);
        pop(L, 1);
        if (end) return n;
    }
}

int sort_compare(qmVmState *L, int order, int a, int b) {
    a = absolute(L, a);
    b = absolute(L, b);
    if (!order) return vm_less_than(L, a, b, 1);
    vm_push_copy(L, order);
    vm_push_copy(L, a);
    vm_push_copy(L, b);
    const int code = vm_call(L, 2, 1);
    const double d = vm_to_number(L, -1);
    pop(L, 1);
    if (code) return code;
    return d >= 1 || d <= -1; // nonzero once truncated; a NaN counts as 0
}

int table_sort(qmVmState *L, int t, int order, int l, int u) {
    const int top = vm_get_top(L);
    const Sorter s{L, absolute(L, t), order ? absolute(L, order) : 0};
    const int code = sort_range(s, l, u);
    vm_set_top(L, top);
    return code;
}

int copy_table_deep(qmVmState *L, int t) {
    const int top = vm_get_top(L);
    const int code = copy_level(L, absolute(L, t), 0);
    if (code) vm_set_top(L, top);
    return code;
}

// --- lists ---

int cmd_sort(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    if (!vm_check_stack(L, SORT_STACK)) return ERR_STACK;
    int order = 0;
    if (vm_get_top(L) >= 2 && vm_type(L, 2) != QM_TNIL) {
        arg_check_function(L, 2);
        order = 2;
    }
    return table_sort(L, 1, order, 0, list_length(L, 1, order == 0) - 1);
}

int cmd_insert_item(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    arg_check_table(L, 1);
    const int position = arg_opt_integer(L, 3, -1);
    vm_set_top(L, 2);
    const int recorded = table_get_recorded_size(L, 1);
    const int n = recorded >= 0 ? recorded : list_length(L, 1, false);
    if (n == INT_MAX) return ERR_WRONGUSAGE; // no index above it to move to
    const int at = position >= 0 && position < n ? position : n;
    for (int k = n - 1; k >= at; k--) {
        vm_direct_get_index(L, 1, k);
        vm_direct_set_index(L, 1, k + 1);
    }
    vm_direct_set_index(L, 1, at);
    if (recorded >= 0) table_set_size(L, 1, n + 1);
    return 0;
}

int cmd_remove_item(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    const int position = arg_opt_integer(L, 2, -1);
    vm_set_top(L, 1);
    const int recorded = table_get_recorded_size(L, 1);
    const int n = recorded >= 0 ? recorded : list_length(L, 1, false);
    if (n <= 0) return 0;
    const int at = position >= 0 && position < n ? position : n - 1;
    vm_direct_get_index(L, 1, at); // the result
    for (int k = at; k < n - 1; k++) {
        vm_direct_get_index(L, 1, k + 1);
        vm_direct_set_index(L, 1, k);
    }
    vm_push_nil(L);
    vm_direct_set_index(L, 1, n - 1);
    if (recorded >= 0) table_set_size(L, 1, n - 1);
    return 1;
}

int cmd_list_items(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_table(L, 1);
    vm_push_number(L, list_count(L, 1));
    return 1;
}

int cmd_get_item(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    arg_check_table(L, 1);
    int index = arg_check_integer(L, 2);
    if (index == -1) index = list_count(L, 1) - 1;
    vm_direct_get_index(L, 1, index);
    return 1;
}

int cmd_create_list(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    vm_new_table(L);
    table_set_size(L, -1, 0);
    return 1;
}

int cmd_set_list_items(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    arg_check_table(L, 1);
    const int n = arg_check_integer(L, 2);
    if (n < 0) return ERR_WRONGUSAGE;
    table_set_size(L, 1, n);
    return 0;
}

int cmd_unpack(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_table(L, 1);
    const int n = list_length(L, 1, false);
    if (n > MAX_RESULTS || !vm_check_stack(L, n)) return ERR_STACK;
    for (int i = 0; i < n; i++)
        vm_direct_get_index(L, 1, i);
    return n;
}

int cmd_pack(qmVmState *L) {
    const int n = vm_get_top(L);
    vm_new_table_presized(L, n > 1 ? n - 1 : 0, 0); // indices 1.. fill the array part, 0 a node
    vm_insert(L, 1);
    for (int k = n; k >= 1; k--)
        vm_direct_set_index(L, 1, k - 1);
    return 1;
}

int cmd_concat(qmVmState *L) {
    check_args(L, 1, 4, 0, 0);
    arg_check_table(L, 1);
    size_t sep_len = 0;
    const char *sep = arg_opt_string(L, 2, "", &sep_len);
    const int start = arg_opt_integer(L, 3, 0);
    int end = arg_opt_integer(L, 4, 0);
    if (end == 0) end = list_length(L, 1, false) - 1;
    vm_set_top(L, 4); // the builder's pieces go above the arguments
    qmStrBuf b;
    strbuf_init(L, &b);
    for (long long i = start; i <= end; i++) {
        if (i > start) strbuf_add_bytes(&b, sep, sep_len);
        vm_direct_get_index(L, 1, int(i));
        const int type = vm_type(L, -1);
        if (type != QM_TSTRING && type != QM_TNUMBER) return ERR_STRINGEXPECTED;
        strbuf_add_value(&b);
    }
    strbuf_finish(&b);
    return 1;
}

// --- whole tables ---

int cmd_copy_table(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    const bool shallow = arg_opt_integer(L, 2, 0) != 0;
    vm_set_top(L, 1);
    if (!shallow) return copy_table_deep(L, 1) ? ERR_STACK : 1;
    vm_new_table(L);
    vm_push_nil(L);
    while (vm_next(L, 1)) {
        vm_push_copy(L, -2);
        vm_insert(L, -2);
        vm_set_field(L, 2);
    }
    return 1;
}

int cmd_table_items(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_table(L, 1);
    vm_set_top(L, 1);
    double n = 0;
    vm_push_nil(L);
    while (vm_next(L, 1)) {
        pop(L, 1);
        n++;
    }
    vm_push_number(L, n);
    return 1;
}

int cmd_is_table_empty(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_table(L, 1);
    vm_set_top(L, 1);
    vm_push_nil(L);
    const int any = vm_next(L, 1);
    vm_push_number(L, any ? 0 : 1);
    return 1;
}

int cmd_have_item(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    arg_check_table(L, 1);
    if (vm_type(L, 2) == QM_TSTRING) {
        // keys are stored lower-cased; the argument's own string must stay as it is
        const char *key = vm_to_string(L, 2);
        std::string lower(key, vm_string_length(L, 2));
        text_lower_inplace(lower.data());
        vm_push_bytes(L, lower.data(), lower.size());
    } else {
        vm_push_copy(L, 2);
    }
    vm_direct_get(L, 1);
    vm_push_number(L, vm_type(L, -1) != QM_TNIL);
    return 1;
}

// --- iteration ---

int cmd_pairs(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_table(L, 1);
    vm_push_command(L, cmd_next_item, 0); // the iterator itself, whatever the script named "nextitem"
    vm_push_copy(L, 1);
    vm_push_nil(L);
    return 3;
}

int cmd_next_item(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    vm_set_top(L, 2);
    if (vm_next(L, 1)) return 2;
    vm_push_nil(L);
    return 1;
}

int cmd_ipairs(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    arg_check_table(L, 1);
    if (vm_get_top(L) < 2 || vm_type(L, 2) == QM_TNIL) {
        vm_push_command(L, cmd_ipairs, 0);
        vm_push_copy(L, 1);
        vm_push_number(L, -1);
        return 3;
    }
    const int i = arg_check_integer(L, 2);
    if (i == INT_MAX) return 0;
    vm_direct_get_index(L, 1, i + 1);
    if (vm_type(L, -1) == QM_TNIL) return 0;
    vm_push_number(L, i + 1);
    vm_insert(L, -2);
    return 2;
}

int cmd_for_each(qmVmState *L) {
    return for_each(L, false);
}

int cmd_for_each_i(qmVmState *L) {
    return for_each(L, true);
}

// --- raw access and metatables ---

int cmd_set_meta_table(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    arg_check_table(L, 1);
    const int type = vm_type(L, 2);
    if (type != QM_TTABLE && type != QM_TNIL) return ERR_TABLEORNIL;
    if (vm_get_metatable(L, 1)) {
        vm_push_string(L, "__metatable");
        vm_direct_get(L, -2);
        if (vm_type(L, -1) != QM_TNIL) return ERR_PROTMETATABLE;
        pop(L, 2);
    }
    vm_push_copy(L, 2);
    vm_set_metatable(L, 1);
    vm_push_copy(L, 1);
    return 1;
}

int cmd_get_meta_table(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    if (!vm_get_metatable(L, 1)) {
        vm_push_nil(L);
        return 1;
    }
    vm_push_string(L, "__metatable");
    vm_direct_get(L, -2);
    if (vm_type(L, -1) == QM_TNIL) pop(L, 1);
    return 1;
}

int cmd_raw_equal(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    vm_push_number(L, vm_direct_equal(L, 1, 2));
    return 1;
}

int cmd_raw_get(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    arg_check_table(L, 1);
    vm_direct_get(L, 1);
    return 1;
}

int cmd_raw_set(qmVmState *L) {
    check_args(L, 3, 3, 0, 0);
    arg_check_table(L, 1);
    vm_direct_set(L, 1);
    return 1;
}
