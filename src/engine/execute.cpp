// The interpreter: runs the script frames of one state. Dispatch jumps through a table of labels built
// from the opcode list; numbers take fast paths ahead of any coercion or metamethod, and calls and
// returns between script functions stay inside one invocation.
#include "debug.h"
#include "opcodes.h"
#include "vm.h"


int vm_call_position = 0;
int vm_jump_distance = 0;
bool script_end_flag = false;

// The Gosub stack, shared by all states. Each entry remembers the frame that pushed it, so that a
// return only ever lands in the code it came from.
namespace {
struct GosubEntry {
    const qmVmState *L;
    const qmPrototype *proto;
    int frame;
    int pc;
};
GosubEntry gosub_stack[VM_GOSUB_MAX];
} // namespace
int vm_gosub_depth = 0;

namespace {

using namespace qm_ins;


inline qmValue *find_string(qmTable *t, const qmString *s) {
    for (qmNode *n = &t->node[s->hash & ((1u << t->log2_nodes) - 1)]; n; n = n->next)
        if (n->key.type == QM_TSTRING && n->key.u.gc == s) return &n->val;
    return nullptr;
}

// The array slot of an integral number key, or null.
inline qmValue *find_array(qmTable *t, double d) {
    if (d >= 1 && d <= t->array_size) {
        const int i = int(d);
        if (double(i) == d) return &t->array[i - 1];
    }
    return nullptr;
}

inline bool newindex_absent(const qmTable *t) {
    return t->metatable && (t->metatable->absent_flags & (1u << VM_EV_NEWINDEX));
}

inline int line_at(const qmPrototype *p, int index) {
    if (index < 0 || index >= p->n_code) return -1;
    return p->n_lineinfo ? p->lineinfo[index] : 0;
}

// The per-instruction hook step; pc is the position after the instruction just fetched.
__attribute__((noinline)) void hook_step(qmVmState *L, const uint32_t *pc, const qmPrototype *p) {
    const uint8_t mask = L->hook_mask;
    if (mask & VM_MASK_COUNT) {
        // unsigned, so that a counter nobody resets cannot overflow
        L->hook_count = int(unsigned(L->hook_count) - 1u);
        if (L->hook_count == 0) {
            L->hook_count = L->base_hook_count;
            vm_hook_call(L, VM_HOOK_COUNT, -1);
            return;
        }
    }
    if (!(mask & VM_MASK_LINE)) return;
    const int npc = int(pc - p->code);
    const int line = line_at(p, npc - 1);
    if (!L->hook_started) {
        vm_hook_startup(L);
        return;
    }
    qmCallFrame *f = L->frame;
    if (npc == 1) f->saved_pc = npc; // tracing may start with this function
    // a new line, or a jump back to a line already traced (a loop)
    if (npc <= f->saved_pc || line != line_at(p, f->saved_pc - 1)) {
        vm_hook_call(L, VM_HOOK_LINE, line);
        f = L->frame;
    }
    f->saved_pc = npc;
}

__attribute__((noinline)) void forstep_coerce(qmVmState *L, qmValue *ra) {
    if (ra->type != QM_TNUMBER) vm_raise(L, ERR_VALUEEXPECTED);
    for (int j = 1; j <= 2; j++) {
        double d;
        if (!vm_to_number_value(ra + j, &d)) vm_raise(L, ERR_VALUEEXPECTED);
        set_number(ra + j, d);
    }
}

inline void command_code(qmVmState *L, int code) {
    if (code != 0 && code != ERR_YIELD) vm_command_error_handler(L, code);
}

// Ends an invocation early (end flag, malformed operands): the frames it opened are dropped and the
// upvalues of its first frame closed, so that the native caller's postcall finds the frame it expects.
// The invocation's frames are those linked by the calling mark: its first frame's caller has none.
__attribute__((noinline)) qmValue *stop_invocation(qmVmState *L) {
    qmCallFrame *entry = L->frame;
    while (entry > L->frames && (entry[-1].flags & VM_CF_CALLING))
        entry--;
    vm_close_upvalues(L, entry->base);
    L->frame = entry;
    L->base = entry->base;
    entry->flags = VM_CF_SAVEDPC;
    return nullptr;
}

// A command asked to continue at a label: push the return position and give the new pc. The target must
// lie in the main function's code and the request must come from it, so that no jump lands in code
// the position was not computed for.
__attribute__((noinline)) const uint32_t *jump_request(qmVmState *L, int kind, const uint32_t *pc,
                                                       const qmPrototype *p) {
    if (p->line_defined != 0) vm_raise(L, ERR_FUNCJMP);
    const long here = long(pc - p->code);
    const long target = here + vm_jump_distance;
    if (target < 0 || target >= p->n_code) vm_raise(L, ERR_INTERNAL);
    const long ret = kind == -1 ? here : here - 2; // -2 repeats the instruction that loads the command
    if (ret < 0 || vm_gosub_depth >= VM_GOSUB_MAX) vm_raise(L, ERR_INTERNAL);
    gosub_stack[vm_gosub_depth++] = {L, p, int(L->frame - L->frames), int(ret)};
    return p->code + target;
}

} // namespace

// Cross-jumping would merge the copies of the dispatch at the end of every opcode back into one
// shared indirect jump, which costs a jump per instruction and defeats branch prediction.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-crossjumping")))
#endif
qmValue *
vm_execute(qmVmState *L) {
#define QM_LABEL(name, num, fmt, breg, brk, crk, seta, bxk, test) &&op_##name,
#define QM_SKIP4 &&op_skip, &&op_skip, &&op_skip, &&op_skip,
    static const void *const dispatch[64] = {
        QM_OPCODES(QM_LABEL) QM_SKIP4 QM_SKIP4 QM_SKIP4 QM_SKIP4 && op_skip, &&op_skip, &&op_skip};
#define QM_TRAP8 &&trapped, &&trapped, &&trapped, &&trapped, &&trapped, &&trapped, &&trapped, &&trapped,
    static const void *const trap_table[64] = {
        QM_TRAP8 QM_TRAP8 QM_TRAP8 QM_TRAP8 QM_TRAP8 QM_TRAP8 QM_TRAP8 QM_TRAP8};
#undef QM_TRAP8
#undef QM_SKIP4
#undef QM_LABEL
    static_assert(VM_NUM_OPCODES + 19 == 64);

    const uint32_t *pc;
    const uint32_t *live; // the position others read: brought up to date before anything out of line
    const uint32_t *code;
    qmValue *base;
    const qmValue *k;
    qmClosure *cl;
    uint32_t i;
    const void *const *disp;
    int catch_flag;
    qmValue *call_first;
    int call_err;

#define RA() (base + a(i))
#define RB() (base + b(i))
#define RK(x) ((x) < unsigned(RK_CONST) ? base + (x) : k + ((x) - unsigned(RK_CONST)))
#define RKB() RK(b(i))
#define RKC() RK(c(i))
#define SAVEPC() (live = pc)
// The end flag and the hook mask change only while code out of line runs (one thread runs scripts),
// so they are looked at after every such call: when either asks for attention, dispatch goes through
// a table whose every entry leads to `trapped`, which checks them before the instruction runs.
#define UPDATE_TRAP()                                                                                        \
    (disp = (script_end_flag | (L->hook_mask & (VM_MASK_LINE | VM_MASK_COUNT))) ? trap_table : dispatch)
#define RELOAD()                                                                                             \
    do {                                                                                                     \
        base = L->base;                                                                                      \
        UPDATE_TRAP();                                                                                       \
    } while (0)
#define PROTECT(x)                                                                                           \
    do {                                                                                                     \
        SAVEPC();                                                                                            \
        x;                                                                                                   \
        RELOAD();                                                                                            \
    } while (0)
#define DISPATCH()                                                                                           \
    do {                                                                                                     \
        i = *pc++;                                                                                           \
        goto *disp[op(i)];                                                                                   \
    } while (0)
#define ARITH(event, expr)                                                                                   \
    {                                                                                                        \
        const qmValue *rb = RKB(), *rc = RKC();                                                              \
        if (__builtin_expect(rb->type == QM_TNUMBER && rc->type == QM_TNUMBER, 1)) {                         \
            const double x = rb->u.n, y = rc->u.n;                                                           \
            set_number(RA(), expr);                                                                          \
        } else {                                                                                             \
            PROTECT(vm_arith(L, RA(), rb, rc, event));                                                       \
        }                                                                                                    \
        DISPATCH();                                                                                          \
    }
#define ARITH_SLOW(event)                                                                                    \
    {                                                                                                        \
        PROTECT(vm_arith(L, RA(), RKB(), RKC(), event));                                                     \
        DISPATCH();                                                                                          \
    }

retentry : {
    qmCallFrame *f = L->frame;
    f->flags = VM_CF_INTERPRETED;
    f->live_pc = &live;
    cl = val_closure(f->base - 1);
    code = cl->proto->code;
    k = cl->proto->constants;
    pc = code + f->saved_pc;
    live = pc;
    RELOAD();
}
    DISPATCH();

trapped:
    if (script_end_flag) goto stop;
    if (!(L->hook_mask & (VM_MASK_LINE | VM_MASK_COUNT))) {
        UPDATE_TRAP();
        goto *dispatch[op(i)];
    }
    if (L->hook_mask == VM_MASK_LINE && L->hook_started) {
        // the line hook's common case, decided here: moving forward within the traced line
        qmCallFrame *f = L->frame;
        const qmPrototype *p = cl->proto;
        const int npc = int(pc - code);
        if (npc > f->saved_pc && f->saved_pc > 0 && p->n_lineinfo &&
            p->lineinfo[npc - 1] == p->lineinfo[f->saved_pc - 1]) {
            f->saved_pc = npc;
            goto *dispatch[op(i)];
        }
    }
    {
        SAVEPC();
        hook_step(L, pc, cl->proto);
        qmCallFrame *f = L->frame;
        if (f->flags & VM_CF_SUSPENDED) { // the hook yielded: this instruction runs on resume
            f->saved_pc = int(pc - 1 - code);
            f->flags = VM_CF_SUSPENDED | VM_CF_SAVEDPC;
            return nullptr;
        }
        RELOAD();
        if (script_end_flag) goto stop;
        goto *dispatch[op(i)];
    }

stop:
    return stop_invocation(L);

op_skip:
    DISPATCH();

op_COPY:
    *RA() = *RB();
    DISPATCH();

op_LOADCONST:
    *RA() = k[bx(i)];
    DISPATCH();

op_LOADNUM:
    set_number(RA(), double(b(i)));
    if (c(i)) pc++;
    DISPATCH();

op_CLEAR:
    for (qmValue *p = RA(), *e = RB(); p <= e; p++)
        set_nil(p);
    DISPATCH();

op_UPVALUE_GET:
    *RA() = *closure_cells(cl)[b(i)]->v;
    DISPATCH();

op_GLOBAL_GET : {
    const qmValue *key = k + bx(i);
    if (__builtin_expect(cl->globals.type == QM_TTABLE, 1)) {
        const qmValue *v = find_string(val_table(&cl->globals), val_string(key));
        if (__builtin_expect(v && !val_is_nil(v), 1)) {
            *RA() = *v;
            DISPATCH();
        }
    }
    PROTECT(vm_index_chain(L, &cl->globals, key, RA(), VM_INDEX_GLOBAL));
    DISPATCH();
}

op_INDEX_GET : {
    const qmValue *rb = RB(), *key = RKC();
    if (rb->type == QM_TTABLE) {
        qmTable *t = val_table(rb);
        const qmValue *v = key->type == QM_TSTRING   ? find_string(t, val_string(key))
                           : key->type == QM_TNUMBER ? find_array(t, key->u.n)
                                                     : nullptr;
        if (v && !val_is_nil(v)) {
            *RA() = *v;
            DISPATCH();
        }
    }
    PROTECT(vm_index_chain(L, rb, key, RA(), VM_INDEX_STRICT));
    DISPATCH();
}

op_GLOBAL_SET : {
    const qmValue *key = k + bx(i);
    if (cl->globals.type == QM_TTABLE) {
        qmTable *t = val_table(&cl->globals);
        qmValue *slot = find_string(t, val_string(key));
        if (slot && !val_is_nil(slot)) {
            *slot = *RA();
            t->absent_flags = 0;
            DISPATCH();
        }
    }
    PROTECT(vm_settable(L, &cl->globals, key, RA()));
    DISPATCH();
}

op_UPVALUE_SET:
    *closure_cells(cl)[b(i)]->v = *RA();
    DISPATCH();

op_INDEX_SET : {
    const qmValue *ra = RA(), *key = RKB(), *val = RKC();
    if (ra->type == QM_TTABLE) {
        qmTable *t = val_table(ra);
        qmValue *slot = key->type == QM_TSTRING   ? find_string(t, val_string(key))
                        : key->type == QM_TNUMBER ? find_array(t, key->u.n)
                                                  : nullptr;
        if (slot && (!val_is_nil(slot) || newindex_absent(t))) {
            *slot = *val;
            t->absent_flags = 0;
            DISPATCH();
        }
    }
    PROTECT(vm_settable(L, ra, key, val));
    DISPATCH();
}

op_TABLE_NEW : {
    SAVEPC();
    const unsigned bb = b(i), shift = bb >> 3;
    // a size above the array limit could only come from crafted code (and would overflow the shift)
    const unsigned long long narray = shift > 24 ? ~0ull : (unsigned long long)(bb & 7) << shift;
    if (narray > (1ull << 24)) vm_raise(L, ERR_TABLEOVERFLOW);
    qmTable *t = vm_new_table_sized(L, int(narray), int(c(i)));
    set_table(RA(), t);
    vm_gc_check(L);
    RELOAD();
    DISPATCH();
}

op_ADD:
    ARITH(VM_EV_ADD, x + y)
op_SUB:
    ARITH(VM_EV_SUB, x - y)
op_MUL:
    ARITH(VM_EV_MUL, x * y)
op_DIV : {
    const qmValue *rb = RKB(), *rc = RKC();
    if (__builtin_expect(rb->type == QM_TNUMBER && rc->type == QM_TNUMBER && rc->u.n != 0, 1))
        set_number(RA(), rb->u.n / rc->u.n);
    else
        PROTECT(vm_arith(L, RA(), rb, rc, VM_EV_DIV));
    DISPATCH();
}
op_IDIV:
    ARITH_SLOW(VM_EV_DIVINT)
op_MOD:
    ARITH_SLOW(VM_EV_MOD)
op_SHL:
    ARITH_SLOW(VM_EV_LSH)
op_SHR:
    ARITH_SLOW(VM_EV_RSH)
op_BOR:
    ARITH_SLOW(VM_EV_OR)
op_BAND:
    ARITH_SLOW(VM_EV_AND)
op_BXOR:
    ARITH_SLOW(VM_EV_XOR)
op_POW:
    ARITH_SLOW(VM_EV_POW)

op_NEG : {
    const qmValue *rb = RB();
    if (rb->type == QM_TNUMBER) {
        set_number(RA(), -rb->u.n);
    } else {
        qmValue nil;
        set_nil(&nil);
        PROTECT(vm_arith(L, RA(), rb, &nil, VM_EV_UNM));
    }
    DISPATCH();
}

op_NOT:
    set_number(RA(), vm_is_false(RB()) ? 1 : 0);
    DISPATCH();

op_BNOT : {
    qmValue nil;
    set_nil(&nil);
    PROTECT(vm_arith(L, RA(), RB(), &nil, VM_EV_NOT));
    DISPATCH();
}

op_JOIN : {
    SAVEPC();
    const ptrdiff_t first = (base - L->stack) + b(i);
    vm_concat_range(L, first, (base - L->stack) + c(i));
    RELOAD();
    *RA() = L->stack[first];
    vm_gc_check(L);
    RELOAD();
    DISPATCH();
}

op_JUMP:
    if (jkind(i) == unsigned(K_GOSUB)) {
        if (vm_gosub_depth >= VM_GOSUB_MAX) {
            SAVEPC();
            vm_raise(L, ERR_INTERNAL);
        }
        gosub_stack[vm_gosub_depth++] = {L, cl->proto, int(L->frame - L->frames), int(pc - code)};
    }
    pc += jdist(i);
    DISPATCH();

op_TESTEQ : {
    const qmValue *rb = RKB(), *rc = RKC();
    bool res;
    if (rb->type == rc->type && (rb->type == QM_TNUMBER || rb->type == QM_TSTRING))
        res = rb->type == QM_TNUMBER ? rb->u.n == rc->u.n : rb->u.p == rc->u.p;
    else
        PROTECT(res = vm_equal(L, rb, rc));
    if (int(res) == int(a(i)))
        pc += jdist(*pc) + 1;
    else
        pc++;
    DISPATCH();
}

op_TESTLT : {
    const qmValue *rb = RKB(), *rc = RKC();
    bool res;
    if (__builtin_expect(rb->type == QM_TNUMBER && rc->type == QM_TNUMBER, 1))
        res = rb->u.n < rc->u.n;
    else
        PROTECT(res = vm_less(L, rb, rc, 1));
    if (int(res) == int(a(i)))
        pc += jdist(*pc) + 1;
    else
        pc++;
    DISPATCH();
}

op_TESTLE : {
    const qmValue *rb = RKB(), *rc = RKC();
    bool res;
    if (__builtin_expect(rb->type == QM_TNUMBER && rc->type == QM_TNUMBER, 1))
        res = rb->u.n <= rc->u.n;
    else
        PROTECT(res = vm_less_equal(L, rb, rc));
    if (int(res) == int(a(i)))
        pc += jdist(*pc) + 1;
    else
        pc++;
    DISPATCH();
}

op_TEST : {
    const qmValue *rb = RB();
    if (int(vm_is_false(rb)) == int(c(i))) {
        pc++;
    } else {
        *RA() = *rb;
        pc += jdist(*pc) + 1;
    }
    DISPATCH();
}

op_CALL_CATCH:
    catch_flag = 1;
    goto do_call;
op_CALL:
    catch_flag = 0;
do_call : {
    qmValue *ra = RA();
    if (b(i) != 0) L->top = ra + b(i);
    if (ra->type == QM_TFUNCTION && !val_closure(ra)->is_command) {
        // the common script call, prepared here as vm_precall would
        qmClosure *ncl = val_closure(ra);
        const qmPrototype *p = ncl->proto;
        qmValue *args = ra + 1, *ftop = args + p->max_stack;
        if (!p->is_vararg && L->frame != L->frame_end && ftop < L->stack_last) {
            if (L->top > args + p->n_params) L->top = args + p->n_params;
            for (qmValue *v = L->top; v < ftop; v++)
                v->type = QM_TNIL;
            qmCallFrame *caller = L->frame;
            caller->saved_pc = int(pc - code);
            caller->flags = VM_CF_SAVEDPC | VM_CF_CALLING;
            qmCallFrame *f = ++L->frame;
            f->base = L->base = args;
            f->top = L->top = ftop;
            f->saved_pc = 0;
            f->tail_calls = 0;
            f->live_pc = &live;
            if (__builtin_expect(L->hook_mask & VM_MASK_CALL, 0)) {
                f->flags = VM_CF_SAVEDPC;
                SAVEPC();
                vm_hook_call(L, VM_HOOK_CALL, -1);
                goto retentry;
            }
            f->flags = VM_CF_INTERPRETED;
            cl = ncl;
            code = p->code;
            k = p->constants;
            pc = live = code;
            base = args;
            DISPATCH();
        }
    }
    vm_call_position = int(pc - code);
    SAVEPC();
    call_first = vm_precall(L, ra, &call_err, catch_flag);
    if (!call_first) { // a script function: continue in its frame
        qmCallFrame *caller = L->frame - 1;
        caller->saved_pc = int(pc - code);
        caller->flags = VM_CF_SAVEDPC | VM_CF_CALLING;
        if (L->hook_mask & VM_MASK_CALL) vm_hook_call(L, VM_HOOK_CALL, -1);
        goto retentry;
    }
    goto command_done;
}

op_CALL_TAIL_CATCH:
    catch_flag = 1;
    goto do_tail_call;
op_CALL_TAIL:
    catch_flag = 0;
do_tail_call : {
    qmValue *ra = RA();
    if (b(i) != 0) L->top = ra + b(i);
    vm_call_position = int(pc - code);
    SAVEPC();
    call_first = vm_precall(L, ra, &call_err, catch_flag);
    if (!call_first) { // the called function takes over the running frame
        qmCallFrame *nf = L->frame, *of = nf - 1;
        qmValue *obase = of->base;
        if (L->open_upvalues) vm_close_upvalues(L, obase);
        const qmValue *src = nf->base - 1;
        const ptrdiff_t n = L->top - src;
        for (ptrdiff_t j = 0; j < n; j++)
            obase[j - 1] = src[j];
        L->top = of->top = obase - 1 + n;
        of->saved_pc = 0;
        if (of->tail_calls < 0x7fffffff) of->tail_calls++;
        of->flags = VM_CF_SAVEDPC;
        L->frame = of;
        L->base = obase;
        if (L->hook_mask & VM_MASK_CALL) vm_hook_call(L, VM_HOOK_CALL, -1);
        goto retentry;
    }
    goto command_done;
}

    // A command has run: call_err tells how it ended, call_first where its results are.
command_done : {
    int nresults = int(c(i)) - 1;
    if (catch_flag && nresults >= 0) {
        // the error code comes before the results the call would give without catching
        nresults++;
        const int room = int(L->frame[-1].top - (L->frame[-1].base + a(i)));
        if (nresults > room) nresults = room;
    }
    if (call_first > L->top) { // the command yielded: resume finishes this instruction
        qmCallFrame *caller = L->frame - 1;
        caller->saved_pc = int(pc - code);
        caller->flags = VM_CF_SAVEDPC;
        return nullptr;
    }
    if (__builtin_expect(call_err != 0, 0)) {
        if (call_err == -1 || call_err == -2) {
            vm_postcall(L, nresults, nullptr);
            if (nresults >= 0) L->top = L->frame->top;
            RELOAD();
            pc = jump_request(L, call_err, pc, cl->proto);
            DISPATCH();
        }
        if (call_err != ERR_YIELD) {
            vm_command_error_handler(L, call_err);
            call_first = L->top; // it went on: the command has no results
        }
    }
    vm_postcall(L, nresults, call_first);
    if (nresults >= 0) L->top = L->frame->top;
    RELOAD();
    if (__builtin_expect(call_err == ERR_YIELD, 0)) vm_throw(L, ERR_YIELD);
    DISPATCH();
}

op_RETURN : {
    if (c(i) == 1) { // return from Gosub
        qmVmState *const self = L;
        const int fi = int(L->frame - L->frames);
        if (vm_gosub_depth == 0) {
            SAVEPC();
            vm_raise(L, ERR_RETWOGOSUB);
        }
        const GosubEntry &e = gosub_stack[vm_gosub_depth - 1];
        if (e.L != self || e.frame != fi || e.proto != cl->proto) {
            SAVEPC();
            vm_raise(L, ERR_RETWOGOSUB);
        }
        vm_gosub_depth--;
        pc = code + e.pc;
        DISPATCH();
    }
    qmValue *ra = RA();
    if (b(i) != 0) L->top = ra + b(i) - 1;
    if (L->open_upvalues) vm_close_upvalues(L, base);
    qmCallFrame *f = L->frame;
    qmCallFrame *caller = f - 1;
    if (!(caller->flags & VM_CF_CALLING)) { // the native caller finishes the call
        f->flags = VM_CF_SAVEDPC;
        f->saved_pc = int(pc - code);
        return ra;
    }
    // the caller runs in this invocation: finish its call instruction and go on there
    const qmPrototype *cp = val_closure(caller->base - 1)->proto;
    const unsigned cc = c(cp->code[caller->saved_pc - 1]);
    int wanted = int(cc) - 1;
    SAVEPC();
    if (__builtin_expect(L->hook_mask & VM_MASK_RETURN, 0)) {
        f->flags = VM_CF_SAVEDPC;
        f->saved_pc = int(pc - code);
        vm_postcall(L, wanted, ra);
        if (cc != 0) L->top = L->frame->top;
        goto retentry;
    }
    // vm_postcall without the hook, and the caller resumed without a trip through retentry: nothing
    // out of line ran since the last look at the end flag and the hook mask
    qmValue *res = f->base - 1;
    if (wanted == 1) {
        *res = ra < L->top ? *ra : vm_absent_value;
    } else {
        for (; wanted != 0 && ra < L->top; wanted--)
            *res++ = *ra++;
        for (; wanted > 0; wanted--)
            set_nil(res++);
        L->top = res;
    }
    L->frame = caller;
    base = L->base = caller->base;
    if (cc != 0) L->top = caller->top;
    caller->flags = VM_CF_INTERPRETED;
    caller->live_pc = &live;
    cl = val_closure(base - 1);
    code = cl->proto->code;
    k = cl->proto->constants;
    pc = live = code + caller->saved_pc;
    DISPATCH();
}

op_FORSTEP : {
    qmValue *ra = RA();
    if (__builtin_expect(ra[0].type != QM_TNUMBER || ra[1].type != QM_TNUMBER || ra[2].type != QM_TNUMBER, 0))
        PROTECT(forstep_coerce(L, ra = RA()));
    const double step = ra[2].u.n, idx = ra[0].u.n + step, limit = ra[1].u.n;
    if (step > 0 ? idx <= limit : idx >= limit) {
        pc += sbx(i);
        ra[0].u.n = idx;
    }
    DISPATCH();
}

op_ITERSTEP : {
    const unsigned cc = c(i);
    qmValue *ra = RA();
    qmValue *cb = ra + cc + 3;
    cb[0] = ra[0];
    cb[1] = ra[1];
    cb[2] = ra[2];
    L->top = cb + 3;
    SAVEPC();
    const int code_ = vm_call_value(L, cb, int(cc) + 1);
    L->top = L->frame->top;
    command_code(L, code_);
    RELOAD();
    ra = RA();
    cb = ra + cc + 3;
    for (unsigned j = 0; j <= cc; j++)
        ra[2 + j] = cb[j];
    if (val_is_nil(ra + 2))
        pc++;
    else
        pc += jdist(*pc) + 1;
    DISPATCH();
}

op_ITERPREP : {
    qmValue *ra = RA();
    if (ra->type == QM_TTABLE) {
        SAVEPC();
        ra[1] = ra[0];
        qmString *name = vm_intern_string(L, "next", 4);
        if (L->globals.type == QM_TTABLE)
            ra[0] = *vm_table_get_str(val_table(&L->globals), name);
        else
            set_nil(&ra[0]);
    }
    pc += sbx(i);
    DISPATCH();
}

op_LISTSET:
op_LISTSETOPEN : {
    qmValue *ra = RA();
    if (ra->type != QM_TTABLE) goto stop; // only malformed code gets here
    const unsigned bxv = bx(i);
    int n = op(i) == VM_LISTSET ? int(bxv & 31) + 1 : int(L->top - ra) - 1;
    const int first = int(bxv & ~31u);
    qmTable *t = val_table(ra);
    SAVEPC();
    for (; n > 0; n--)
        *vm_table_set_int(L, t, first + n - 1) = ra[n];
    if (op(i) == VM_LISTSETOPEN) L->top = L->frame->top;
    DISPATCH();
}

op_CLOSEUPVALS:
    vm_close_upvalues(L, RA());
    DISPATCH();

op_MAKECLOSURE : {
    SAVEPC();
    qmPrototype *p = cl->proto->protos[bx(i)];
    const int nup = p->n_upvalues;
    qmClosure *ncl = vm_new_script_closure(L, nup, &cl->globals);
    ncl->proto = p;
    for (int j = 0; j < nup; j++, pc++) {
        if (op(*pc) == VM_UPVALUE_GET)
            closure_cells(ncl)[j] = closure_cells(cl)[b(*pc)];
        else
            closure_cells(ncl)[j] = vm_find_upvalue(L, base + b(*pc));
    }
    set_closure(RA(), ncl);
    SAVEPC();
    vm_gc_check(L);
    RELOAD();
    DISPATCH();
}

op_METHOD : {
    const qmValue *rb = RB(), *key = RKC();
    if (key->type != QM_TSTRING) goto stop; // only malformed code gets here
    const qmValue obj = *rb;
    qmValue *ra = RA();
    ra[1] = obj;
    if (obj.type == QM_TTABLE) {
        const qmValue *v = find_string(val_table(&obj), val_string(key));
        if (v && !val_is_nil(v)) {
            *ra = *v;
            DISPATCH();
        }
    }
    PROTECT(vm_index_chain(L, &ra[1], key, ra, VM_INDEX_GLOBAL));
    DISPATCH();
}

#undef ARITH_SLOW
#undef ARITH
#undef DISPATCH
#undef PROTECT
#undef SAVEPC
#undef RKC
#undef RKB
#undef RK
#undef RB
#undef RA
}
