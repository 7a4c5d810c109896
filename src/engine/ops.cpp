// The value rules that the opcodes and the stack interface share: number coercion, arithmetic with
// its metamethod fallback, equality and both orderings, concatenation in the shared buffer, and the
// index and assignment chains with their limit of 101 values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "debug.h"
#include "errarg.h"
#include "charset/encoding.h"
#include "vm.h"


namespace {

constexpr int MAX_CHAIN = 101; // values an __index or __newindex chain may visit

// A command used as a metamethod or iterator reports its error code like any command would.
void command_code(qmVmState *L, int code) {
    if (code != 0 && code != ERR_YIELD) vm_command_error_handler(L, code);
}

bool in_stack(const qmVmState *L, const qmValue *p) {
    return p >= L->stack && p < L->stack + L->stack_size;
}

// Conversions with the results of the platform's truncating conversions for values out of range, which
// scripts have come to rely on: out of range (and NaN) gives the lowest integer.
int32_t to_i32(double d) {
    return (d > -2147483649.0 && d < 2147483648.0) ? int32_t(d) : INT32_MIN;
}

int64_t to_i64(double d) {
    return (d >= -9223372036854775808.0 && d < 9223372036854775808.0) ? int64_t(d) : INT64_MIN;
}

uint32_t to_u32(double d) {
    if (d >= 0) return d >= 18446744073709551616.0 ? 0u : uint32_t(uint64_t(d));
    return uint32_t(to_i32(d));
}

// The divisor test of the integer division opcodes looks at the divisor as a 32-bit integer.
void check_int_divisor(qmVmState *L, double y) {
    if (to_i32(y) == 0) vm_raise(L, ERR_ZERODIVISION);
}

double compute(qmVmState *L, int event, double x, double y) {
    switch (event) {
    case VM_EV_ADD: return x + y;
    case VM_EV_SUB: return x - y;
    case VM_EV_MUL: return x * y;
    case VM_EV_DIV:
        if (y == 0) vm_raise(L, ERR_ZERODIVISION);
        return x / y;
    case VM_EV_DIVINT: {
        check_int_divisor(L, y);
        const int64_t a = to_i64(x), b = to_i64(y);
        // -2^63 / -1 overflows the hardware division; its true quotient is 2^63
        if (b == -1) return -double(a);
        return double(a / b);
    }
    case VM_EV_MOD: {
        check_int_divisor(L, y);
        const int64_t a = to_i64(x), b = to_i64(y);
        if (b == -1) return 0;
        return double(a % b);
    }
    case VM_EV_LSH: return double(to_u32(x) << (to_i32(y) & 31));
    case VM_EV_RSH: return double(to_u32(x) >> (to_i32(y) & 31));
    case VM_EV_OR: return double(to_u32(x) | to_u32(y));
    case VM_EV_AND: return double(to_u32(x) & to_u32(y));
    case VM_EV_XOR: return double(to_u32(x) ^ to_u32(y));
    case VM_EV_POW: return std::pow(x, y);
    case VM_EV_UNM: return -x;
    case VM_EV_NOT: return double(~to_u32(x));
    default: return 0;
    }
}

// The metamethod of a binary event: the first operand's, else the second's.
const qmValue *binary_meta(qmVmState *L, const qmValue *a, const qmValue *b, int event) {
    const qmValue *tm = vm_meta_of(L, a, event);
    if (val_is_nil(tm)) tm = vm_meta_of(L, b, event);
    return tm;
}

// Metamethod results count as true unless they are nil or the number 0.
bool meta_truth(const qmValue *v) {
    return !(v->type == QM_TNIL || (v->type == QM_TNUMBER && v->u.n == 0));
}

bool call_truth(qmVmState *L, const qmValue *tm, const qmValue *a, const qmValue *b) {
    qmValue r;
    vm_call_meta(L, tm, a, b, &r);
    return meta_truth(&r);
}

// __lt or __le when both operands have the same one: -1 when there is none, else the result.
int order_meta(qmVmState *L, const qmValue *a, const qmValue *b, int event) {
    const qmValue *tm1 = vm_meta_of(L, a, event);
    if (val_is_nil(tm1)) return -1;
    const qmValue *tm2 = vm_meta_of(L, b, event);
    if (!vm_raw_equal(tm1, tm2)) return -1;
    const qmValue f = *tm1;
    return call_truth(L, &f, a, b) ? 1 : 0;
}

[[noreturn]] void order_error(qmVmState *L, const qmValue *a, const qmValue *b) {
    const bool numstr =
        (a->type == QM_TNUMBER && b->type == QM_TSTRING) || (a->type == QM_TSTRING && b->type == QM_TNUMBER);
    vm_raise(L, numstr ? ERR_NUMSTRCMP : ERR_WRONGOP);
}

// Strings compare segment by segment, the segments being separated by 0 bytes. Each side advances by
// its own segment length: a comparison that calls two different segments equal (case folding,
// collation) must not walk the other string past its end.
template <class Cmp> int compare_strings(const qmString *ls, const qmString *rs, Cmp cmp) {
    const char *l = str_data(ls), *r = str_data(rs);
    size_t ll = ls->len, lr = rs->len;
    for (;;) {
        const int d = cmp(l, r);
        if (d != 0) return d;
        const size_t sl = std::strlen(l), sr = std::strlen(r);
        if (sr == lr) return sl == ll ? 0 : 1;
        if (sl == ll) return -1;
        l += sl + 1;
        ll -= sl + 1;
        r += sr + 1;
        lr -= sr + 1;
    }
}

const char *type_name(int type) {
    static const char *const names[] = {"nil",   "boolean",  "userdata", "number", "string",
                                        "table", "function", "userdata", "thread"};
    return type >= 0 && type <= QM_TTHREAD ? names[type] : "value";
}

// Text of a key for the "not initialized" message: strings quoted, numbers as "%g".
[[noreturn]] void field_init_error(qmVmState *L, const qmValue *key) {
    char text[ERRARG_TEXT_SIZE];
    switch (key->type) {
    case QM_TSTRING: std::snprintf(text, sizeof text, "\"%s\"", str_data(val_string(key))); break;
    case QM_TNUMBER: std::snprintf(text, sizeof text, "%g", key->u.n); break;
    case QM_TNIL: std::snprintf(text, sizeof text, "0"); break; // read as the key 0
    case QM_TBOOLEAN: std::snprintf(text, sizeof text, "%s", key->u.b ? "true" : "false"); break;
    default: std::snprintf(text, sizeof text, "<%s>", type_name(key->type)); break;
    }
    set_error_string(text);
    vm_raise(L, ERR_FIELDINIT);
}

[[noreturn]] void chain_limit(qmVmState *L, const char *which) {
    set_error_string(which);
    vm_raise(L, ERR_INTERNAL1);
}

} // namespace

// --- coercion ---

int vm_to_number_value(const qmValue *v, double *out) {
    switch (v->type) {
    case QM_TNUMBER: *out = v->u.n; return 1;
    case QM_TSTRING: return vm_str_to_number(str_data(val_string(v)), out);
    case QM_TNIL: *out = 0; return 1;
    default: return 0;
    }
}

bool vm_tostring_inplace(qmVmState *L, qmValue *v) {
    switch (v->type) {
    case QM_TSTRING: return true;
    case QM_TNUMBER: {
        char buf[VM_NUMBUF];
        const int n = vm_number_to_text(v->u.n, buf);
        set_string(v, vm_intern_string(L, buf, size_t(n)));
        return true;
    }
    case QM_TNIL: set_string(v, vm_intern_string(L, "", 0)); return true;
    default: return false;
    }
}

// --- metamethod calls ---

// Calls f(a, b) for one result stored in *out. Any of the pointers may point into the stack, which the
// call may move.
void vm_call_meta(qmVmState *L, const qmValue *f, const qmValue *a, const qmValue *b, qmValue *out) {
    const qmValue fv = *f, av = *a, bv = *b;
    const bool out_in_stack = out && in_stack(L, out);
    const ptrdiff_t out_off = out_in_stack ? out - L->stack : 0;
    vm_check_stack_slots(L, 3);
    qmValue *func = L->top;
    func[0] = fv;
    func[1] = av;
    func[2] = bv;
    L->top += 3;
    command_code(L, vm_call_value(L, func, out ? 1 : 0));
    if (out) {
        L->top--;
        const qmValue r = *L->top;
        *(out_in_stack ? L->stack + out_off : out) = r;
    }
}

// --- arithmetic ---

void vm_arith(qmVmState *L, qmValue *ra, const qmValue *b, const qmValue *c, int event) {
    double x, y;
    if (vm_to_number_value(b, &x) && vm_to_number_value(c, &y)) {
        set_number(ra, compute(L, event, x, y));
        return;
    }
    const qmValue *tm = binary_meta(L, b, c, event);
    if (tm->type != QM_TFUNCTION) vm_raise(L, ERR_WRONGOP);
    vm_call_meta(L, tm, b, c, ra);
}

// --- equality and ordering ---

bool vm_equal(qmVmState *L, const qmValue *a, const qmValue *b) {
    if (a->type != b->type) {
        const qmValue *other = a->type == QM_TNIL ? b : b->type == QM_TNIL ? a : nullptr;
        if (other) {
            if (other->type == QM_TNUMBER) return other->u.n == 0;
            if (other->type == QM_TSTRING) return str_data(val_string(other))[0] == 0;
            return false;
        }
        order_error(L, a, b);
    }
    switch (a->type) {
    case QM_TNIL: return true;
    case QM_TNUMBER: return a->u.n == b->u.n;
    case QM_TBOOLEAN: return a->u.b == b->u.b;
    case QM_TTABLE:
    case QM_TUSERDATA: {
        if (a->u.p == b->u.p) return true;
        qmTable *m1 = a->type == QM_TTABLE ? val_table(a)->metatable : val_userdata(a)->metatable;
        qmTable *m2 = b->type == QM_TTABLE ? val_table(b)->metatable : val_userdata(b)->metatable;
        if (!m1 || (m1->absent_flags & (1u << VM_EV_EQ))) return false;
        qmString *name = L->shared->event_names[VM_EV_EQ];
        const qmValue *tm1 = vm_meta_fast(m1, VM_EV_EQ, name);
        if (!tm1) return false;
        if (m1 != m2) {
            if (!m2 || (m2->absent_flags & (1u << VM_EV_EQ))) return false;
            const qmValue *tm2 = vm_meta_fast(m2, VM_EV_EQ, name);
            if (!tm2 || !vm_raw_equal(tm1, tm2)) return false;
        }
        const qmValue f = *tm1;
        return call_truth(L, &f, a, b);
    }
    default: return a->u.p == b->u.p;
    }
}

bool vm_less(qmVmState *L, const qmValue *a, const qmValue *b, int case_sensitive) {
    if (a->type == QM_TNUMBER && b->type == QM_TNUMBER) return a->u.n < b->u.n;
    if (a->type == QM_TNIL || b->type == QM_TNIL) {
        const qmValue *other = a->type == QM_TNIL ? b : a;
        switch (other->type) {
        case QM_TNIL: return false;
        case QM_TSTRING: return false;
        case QM_TNUMBER: return a->type == QM_TNIL ? 0 < b->u.n : a->u.n < 0;
        default: vm_raise(L, ERR_WRONGOP);
        }
    }
    if (a->type == QM_TSTRING && b->type == QM_TSTRING) {
        return compare_strings(val_string(a), val_string(b), [case_sensitive](const char *l, const char *r) {
                   return text_compare_locale(l, r, case_sensitive);
               }) < 0;
    }
    if (a->type == b->type) {
        const int r = order_meta(L, a, b, VM_EV_LT);
        if (r >= 0) return r != 0;
    }
    order_error(L, a, b);
}

bool vm_less_equal(qmVmState *L, const qmValue *a, const qmValue *b) {
    if (a->type == QM_TNUMBER && b->type == QM_TNUMBER) return a->u.n <= b->u.n;
    if (a->type == QM_TNIL || b->type == QM_TNIL) {
        const qmValue *other = a->type == QM_TNIL ? b : a;
        switch (other->type) {
        case QM_TNIL: return true;
        case QM_TSTRING: return false;
        case QM_TNUMBER: return a->type == QM_TNIL ? 0 <= b->u.n : a->u.n <= 0;
        default: vm_raise(L, ERR_WRONGOP);
        }
    }
    if (a->type == QM_TSTRING && b->type == QM_TSTRING)
        return compare_strings(val_string(a), val_string(b),
                               [](const char *l, const char *r) { return std::strcmp(l, r); }) <= 0;
    if (a->type == b->type) {
        int r = order_meta(L, a, b, VM_EV_LE);
        if (r >= 0) return r != 0;
        r = order_meta(L, b, a, VM_EV_LT);
        if (r >= 0) return r == 0;
    }
    order_error(L, a, b);
}

// --- concatenation ---

// Concatenates the stack slots first..last (indices into the stack array) into slot first. Works from
// the top pair downward, joining as many convertible values as possible in one pass.
void vm_concat_range(qmVmState *L, ptrdiff_t first, ptrdiff_t last) {
    ptrdiff_t total = last - first + 1;
    while (total > 1) {
        qmValue *top = L->stack + last + 1;
        ptrdiff_t n = 2;
        if (!vm_tostring_inplace(L, top - 2) || !vm_tostring_inplace(L, top - 1)) {
            const qmValue *tm = binary_meta(L, top - 2, top - 1, VM_EV_CONCAT);
            if (tm->type != QM_TFUNCTION) vm_raise(L, ERR_CONCAT);
            vm_call_meta(L, tm, top - 2, top - 1, top - 2);
        } else if (val_string(top - 1)->len > 0) {
            size_t tl = size_t(val_string(top - 1)->len) + val_string(top - 2)->len;
            while (n < total && vm_tostring_inplace(L, top - n - 1)) {
                tl += val_string(top - n - 1)->len;
                n++;
            }
            if (tl >= 4294967294u) vm_raise(L, ERR_INTERNAL);
            char *buf = vm_reserve_buffer(L, tl);
            size_t pos = 0;
            for (ptrdiff_t j = n; j > 0; j--) {
                const qmString *s = val_string(top - j);
                std::memcpy(buf + pos, str_data(s), s->len);
                pos += s->len;
            }
            set_string(top - n, vm_intern_string(L, buf, tl));
        }
        total -= n - 1;
        last -= n - 1;
    }
}

void vm_concat_values(qmVmState *L, int total) {
    if (total <= 1) return;
    const ptrdiff_t first = (L->top - total) - L->stack;
    vm_concat_range(L, first, first + total - 1);
    L->top = L->stack + first + 1;
}

// --- index and assignment chains ---

// Reads t[key] into *out. VM_INDEX_STRICT raises the "not initialized" error when the chain that starts
// at a table ends without the key; the other modes yield nil.
void vm_index_chain(qmVmState *L, const qmValue *t, const qmValue *key, qmValue *out, int mode) {
    qmValue cur = *t;
    const qmValue k = *key;
    const bool strict = mode == VM_INDEX_STRICT && t->type == QM_TTABLE;
    for (int loop = 0; loop < MAX_CHAIN; loop++) {
        const qmValue *tm;
        if (cur.type == QM_TTABLE) {
            qmTable *h = val_table(&cur);
            const qmValue *v = vm_table_get(h, &k);
            if (!val_is_nil(v)) {
                *out = *v;
                return;
            }
            qmTable *mt = h->metatable;
            tm = (!mt || (mt->absent_flags & (1u << VM_EV_INDEX)))
                     ? nullptr
                     : vm_meta_fast(mt, VM_EV_INDEX, L->shared->event_names[VM_EV_INDEX]);
            if (!tm) {
                if (strict) field_init_error(L, &k);
                set_nil(out);
                return;
            }
        } else {
            tm = vm_meta_of(L, &cur, VM_EV_INDEX);
            if (val_is_nil(tm)) vm_type_error(L, loop == 0 ? t : &cur, ERR_TABLEDECLA, "{}");
        }
        if (tm->type == QM_TFUNCTION) {
            vm_call_meta(L, tm, &cur, &k, out);
            return;
        }
        cur = *tm;
    }
    chain_limit(L, "#1");
}

void vm_gettable(qmVmState *L, const qmValue *t, const qmValue *key, qmValue *out) {
    vm_index_chain(L, t, key, out, VM_INDEX_PLAIN);
}

void vm_settable(qmVmState *L, const qmValue *t, const qmValue *key, const qmValue *val) {
    qmValue cur = *t;
    const qmValue k = *key, v = *val;
    for (int loop = 0; loop < MAX_CHAIN; loop++) {
        const qmValue *tm;
        if (cur.type == QM_TTABLE) {
            qmTable *h = val_table(&cur);
            qmValue *slot = vm_table_set(L, h, &k);
            qmTable *mt = h->metatable;
            if (!val_is_nil(slot) || !mt || (mt->absent_flags & (1u << VM_EV_NEWINDEX)) ||
                !(tm = vm_meta_fast(mt, VM_EV_NEWINDEX, L->shared->event_names[VM_EV_NEWINDEX]))) {
                *slot = v;
                return;
            }
        } else {
            tm = vm_meta_of(L, &cur, VM_EV_NEWINDEX);
            if (val_is_nil(tm)) vm_type_error(L, loop == 0 ? t : &cur, ERR_TABLEDECLA, "{}");
        }
        if (tm->type == QM_TFUNCTION) {
            // __newindex gets (table, key, value) and returns nothing
            const qmValue f = *tm;
            vm_check_stack_slots(L, 4);
            qmValue *func = L->top;
            func[0] = f;
            func[1] = cur;
            func[2] = k;
            func[3] = v;
            L->top += 4;
            command_code(L, vm_call_value(L, func, 0));
            return;
        }
        cur = *tm;
    }
    chain_limit(L, "#2");
}

// --- errors naming a variable ---

int vm_current_pc(const qmCallFrame *f, const qmPrototype *p) {
    if ((f->flags & VM_CF_INTERPRETED) && f->live_pc && *f->live_pc) return int(*f->live_pc - p->code) - 1;
    return f->saved_pc - 1;
}

void vm_type_error(qmVmState *L, const qmValue *v, int code, const char *suffix) {
    const char *name = nullptr, *kind = nullptr;
    const qmCallFrame *f = L->frame;
    if (!(f->flags & VM_CF_COMMAND) && v >= L->base && v < f->top) {
        const qmValue *fn = f->base - 1;
        if (fn->type == QM_TFUNCTION && !val_closure(fn)->is_command) {
            const qmPrototype *p = val_closure(fn)->proto;
            const int pc = vm_current_pc(f, p);
            if (pc >= 0 && pc < p->n_code) name = vm_variable_name(p, pc, int(v - L->base), &kind);
        }
    }
    char text[ERRARG_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%s%s", name ? name : "??", suffix);
    set_error_string(text);
    vm_raise(L, code);
}
