// The interpreter: runs the script frames of one state. Dispatch jumps through a table of labels built
// from the opcode list; numbers take fast paths ahead of any coercion or metamethod, and calls and
// returns between script functions stay inside one invocation.
#include <bit>

#include "debug.h"
#include "fastpath.h"
#include "opcodes.h"
#include "vm.h"

int vm_call_position = 0;
int vm_jump_distance = 0;
bool script_end_flag = false;
std::atomic<uint8_t> vm_attention{0};

// The Gosub stack, shared by all states. Each entry remembers the frame that pushed it, so that a
// return only ever lands in the code it came from.
struct qmGosubEntry {
    const qmVmState *L;
    const qmPrototype *proto;
    int frame;
    int pc;
};
namespace {
qmGosubEntry gosub_stack[VM_GOSUB_MAX];
} // namespace
int vm_gosub_depth = 0;

// A coroutine that yields inside a subroutine takes its entries with it: left on the shared stack they
// would sit above the resumer's own returns, and pile up with every such coroutine.
void vm_gosub_park(qmVmState *co, int from) {
    const int n = vm_gosub_depth - from;
    if (n <= 0) return;
    auto *parked = vm_new_array<qmGosubEntry>(co, size_t(n)); // may throw: nothing is moved yet
    for (int k = 0; k < n; k++)
        parked[k] = gosub_stack[from + k];
    vm_gosub_drop_parked(co);
    co->gosub_parked = parked;
    co->gosub_parked_count = n;
    vm_gosub_depth = from;
}

bool vm_gosub_unpark(qmVmState *co) {
    const int n = co->gosub_parked_count;
    if (n > VM_GOSUB_MAX - vm_gosub_depth) return false;
    for (int k = 0; k < n; k++)
        gosub_stack[vm_gosub_depth++] = co->gosub_parked[k];
    vm_gosub_drop_parked(co);
    return true;
}

void vm_gosub_drop_parked(qmVmState *co) {
    if (co->gosub_parked) vm_free_array(co, co->gosub_parked, size_t(co->gosub_parked_count));
    co->gosub_parked = nullptr;
    co->gosub_parked_count = 0;
}

namespace {

using namespace qm_ins;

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

// --- attention ---
// The interpreter's two plain dispatch tables are live: a request for attention points every entry at
// the trap, so the very next instruction of whatever script runs leaves the fast path, and nothing in the
// fast path ever looks for requests. The trap puts the entries back. Requests may come from any thread
// at any time; the flag is set before the entries and taken after they are restored, so a request that
// races with the restoring is either taken then or leaves entries that trap again.
using DispatchEntry = std::atomic<const void *>;
constexpr int DISPATCH_SIZE = 256;
std::atomic<DispatchEntry *> live_tables[2];
std::atomic<const void *> attention_trap{nullptr};

void point_tables_at(const void *target) {
    for (const auto &table : live_tables)
        if (DispatchEntry *entries = table.load(std::memory_order_acquire))
            for (int k = 0; k < DISPATCH_SIZE; k++)
                entries[k].store(target, std::memory_order_release);
}

// Once, from the interpreter's first run: only it knows the addresses of its labels.
__attribute__((noinline)) void publish_tables(DispatchEntry *plain, DispatchEntry *hooked, const void *trap) {
    live_tables[0].store(plain, std::memory_order_release);
    live_tables[1].store(hooked, std::memory_order_release);
    attention_trap.store(trap, std::memory_order_release);
    if (vm_attention.load(std::memory_order_acquire)) point_tables_at(trap); // asked before anything ran
}

__attribute__((noinline)) void restore_tables(const DispatchEntry *plain, const DispatchEntry *hooked) {
    DispatchEntry *live_plain = live_tables[0].load(std::memory_order_relaxed);
    DispatchEntry *live_hooked = live_tables[1].load(std::memory_order_relaxed);
    for (int k = 0; k < DISPATCH_SIZE; k++) {
        live_plain[k].store(plain[k].load(std::memory_order_relaxed), std::memory_order_relaxed);
        live_hooked[k].store(hooked[k].load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

} // namespace

void vm_request_attention() {
    vm_attention.store(1, std::memory_order_release);
    if (const void *trap = attention_trap.load(std::memory_order_acquire)) point_tables_at(trap);
}

// Cross-jumping would merge the copies of the dispatch at the end of every opcode back into one
// shared indirect jump, which costs a jump per instruction and defeats branch prediction. The other
// passes turned off cost instructions on every opcode here (measured): global CSE, code hoisting and
// PRE keep decoded operands alive across the dispatch, straight-line vectorisation packs unrelated
// stores into vector moves, and value-range propagation duplicates the handlers' checks.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-crossjumping", "no-gcse", "no-code-hoisting", "no-tree-pre",
                        "no-tree-slp-vectorize", "no-tree-vrp")))
#endif
qmValue *
vm_execute(qmVmState *L) {
    // The tables are indexed by the instruction's low byte (the opcode and two bits of C), which spares
    // the masking of the opcode in every dispatch.
#define QM_LABEL(name, num, fmt, breg, brk, crk, seta, bxk, test) &&op_##name,
#define QM_SKIP4 &&op_skip, &&op_skip, &&op_skip, &&op_skip,
#define QM_ROW QM_OPCODES(QM_LABEL) QM_SKIP4 QM_SKIP4 QM_SKIP4 QM_SKIP4 &&op_skip, &&op_skip, &&op_skip,
    static DispatchEntry dispatch[256] = {QM_ROW QM_ROW QM_ROW QM_ROW};
    static const DispatchEntry plain_dispatch[256] = {QM_ROW QM_ROW QM_ROW QM_ROW};
    // With call or return hooks the calls and returns between script functions take the general path,
    // which runs them; the fast paths never look at the hook mask.
#define QM_HOOKED_LABEL(name, num, fmt, breg, brk, crk, seta, bxk, test)                                     \
    num == VM_CALL || num == VM_CALL_CATCH ? &&call_slow : num == VM_RETURN ? &&return_hooked : &&op_##name,
#define QM_HOOKED_ROW                                                                                        \
    QM_OPCODES(QM_HOOKED_LABEL) QM_SKIP4 QM_SKIP4 QM_SKIP4 QM_SKIP4 &&op_skip, &&op_skip, &&op_skip,
    static DispatchEntry hooked_calls[256] = {QM_HOOKED_ROW QM_HOOKED_ROW QM_HOOKED_ROW QM_HOOKED_ROW};
    static const DispatchEntry plain_hooked[256] = {QM_HOOKED_ROW QM_HOOKED_ROW QM_HOOKED_ROW QM_HOOKED_ROW};
#undef QM_HOOKED_ROW
#undef QM_HOOKED_LABEL
#define QM_X8(l) &&l, &&l, &&l, &&l, &&l, &&l, &&l, &&l,
#define QM_X64(l) QM_X8(l) QM_X8(l) QM_X8(l) QM_X8(l) QM_X8(l) QM_X8(l) QM_X8(l) QM_X8(l)
    static const DispatchEntry trap_table[256] = {QM_X64(trapped) QM_X64(trapped) QM_X64(trapped)
                                                      QM_X64(trapped)};
    static const DispatchEntry line_table[256] = {QM_X64(line_trapped) QM_X64(line_trapped)
                                                      QM_X64(line_trapped) QM_X64(line_trapped)};
#undef QM_X64
#undef QM_X8
#undef QM_ROW
#undef QM_SKIP4
#undef QM_LABEL
    static_assert(VM_NUM_OPCODES + 19 == 64);

    const uint32_t *pc;
    const uint32_t *live; // the position others read: brought up to date before anything out of line
    qmValue *base;
    uintptr_t kbias; // the constants, biased for RK operands (see vm_rk)
    qmClosure *cl;
    uint32_t i;
    const DispatchEntry *disp;
    int catch_flag;
    qmValue *call_first;
    int call_err;

// Registers as byte offsets straight from the instruction: qmValue is 16 bytes.
#define REG_AT(shift, mask)                                                                                  \
    reinterpret_cast<qmValue *>(reinterpret_cast<char *>(base) + ((i >> (shift)) & (mask)))
#define RA() REG_AT(POS_A - 4, 0xff0u)
#define RB() REG_AT(POS_B - 4, 0x1ff0u)
// The constant named by Bx (a byte offset from the biased constants, as for RK operands).
#define KBX()                                                                                                \
    reinterpret_cast<const qmValue *>(kbias + RK_CONST * sizeof(qmValue) +                                   \
                                      ((i >> (POS_C - 4)) & (MAX_BX << 4)))
#define RKB() vm_rk(base, kbias, i, POS_B)
#define RKC() vm_rk(base, kbias, i, POS_C)
// The running function's code, read through the closure: one register fewer in the loop.
#define CODE (cl->proto->code)
#define SAVEPC() (live = pc)
// The end flag and the hook mask change only while code out of line runs (one thread runs scripts),
// so they are looked at after every such call: when either asks for attention, dispatch goes through
// a table whose every entry leads to a check before the instruction runs. A line hook alone, once
// started, has its own table whose check settles the common case (same line, moving forward) inline.
#define PLAIN_TABLE() (L->hook_mask & (VM_MASK_CALL | VM_MASK_RETURN) ? hooked_calls : dispatch)
// Where the trap sends the instruction it stopped: the pristine tables, which no request changes.
#define PRISTINE_TABLE() (L->hook_mask & (VM_MASK_CALL | VM_MASK_RETURN) ? plain_hooked : plain_dispatch)
#define ENTRY(table, index) (table)[index].load(std::memory_order_relaxed)
#define UPDATE_TRAP()                                                                                        \
    (disp = (script_end_flag | (L->hook_mask & (VM_MASK_LINE | VM_MASK_COUNT)))                              \
                ? (!script_end_flag && L->hook_mask == VM_MASK_LINE && L->hook_started ? line_table          \
                                                                                       : trap_table)         \
                : PLAIN_TABLE())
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
        i = *pc;                                                                                             \
        pc++;                                                                                                \
        goto *ENTRY(disp, uint8_t(i));                                                                       \
    } while (0)
// The jump that follows a test instruction, taken.
#define TAKE_JUMP() (pc += ptrdiff_t((*pc >> POS_C) & MAX_J) - BIAS_J + 1)
#define TEST_JUMP(cond)                                                                                      \
    do {                                                                                                     \
        if (cond)                                                                                            \
            TAKE_JUMP();                                                                                     \
        else                                                                                                 \
            pc++;                                                                                            \
        DISPATCH();                                                                                          \
    } while (0)
// A body that reads RK(C) as rc, laid out twice so that neither kind of operand pays a jump: constants
// (x - 1, i * 2, n < 2) are as common there as registers.
#define WITH_RKC(body)                                                                                       \
    {                                                                                                        \
        const uintptr_t coff = (i >> (POS_C - 4)) & (uintptr_t(0x1ff) << 4);                                 \
        if (coff < uintptr_t(RK_CONST) * sizeof(qmValue)) {                                                  \
            const qmValue *rc = reinterpret_cast<const qmValue *>(reinterpret_cast<uintptr_t>(base) + coff); \
            body                                                                                             \
        } else {                                                                                             \
            const qmValue *rc = reinterpret_cast<const qmValue *>(kbias + coff);                             \
            body                                                                                             \
        }                                                                                                    \
    }
#define ARITH_BODY(event, expr)                                                                              \
    const qmValue *rb = RKB();                                                                               \
    if (__builtin_expect(rb->type == QM_TNUMBER && rc->type == QM_TNUMBER, 1)) {                             \
        const double x = rb->u.n, y = rc->u.n;                                                               \
        set_number(RA(), expr);                                                                              \
        DISPATCH();                                                                                          \
    }                                                                                                        \
    PROTECT(vm_arith(L, RA(), rb, rc, event));                                                               \
    DISPATCH();
#define ARITH(event, expr) WITH_RKC(ARITH_BODY(event, expr))
// The ordering tests branch on A first, so that numbers take one compare and one jump.
#define ORDER_BODY(cmp, slow)                                                                                \
    const qmValue *rb = RKB();                                                                               \
    if (__builtin_expect(rb->type == QM_TNUMBER && rc->type == QM_TNUMBER, 1)) {                             \
        if (a(i) != 0)                                                                                       \
            TEST_JUMP(rb->u.n cmp rc->u.n);                                                                  \
        else                                                                                                 \
            TEST_JUMP(!(rb->u.n cmp rc->u.n));                                                               \
    }                                                                                                        \
    bool res;                                                                                                \
    PROTECT(slow);                                                                                           \
    TEST_JUMP(int(res) == int(a(i)));
#define ARITH_SLOW(event)                                                                                    \
    {                                                                                                        \
        PROTECT(vm_arith(L, RA(), RKB(), RKC(), event));                                                     \
        DISPATCH();                                                                                          \
    }

    // Frames that an earlier invocation left calling (a resumed coroutine's) now return into this
    // one, which the returns count on: they take over its position.
    for (qmCallFrame *f = L->frame - 1; f > L->frames && (f->flags & VM_CF_CALLING); f--)
        f->live_pc = &live;

    if (__builtin_expect(!attention_trap.load(std::memory_order_relaxed), 0))
        publish_tables(dispatch, hooked_calls, &&trapped);

retentry : {
    qmCallFrame *f = L->frame;
    f->flags = VM_CF_INTERPRETED;
    f->live_pc = &live;
    cl = val_closure(f->base - 1);
    kbias = vm_rk_bias(cl->proto->constants);
    pc = cl->proto->code + f->saved_pc;
    live = pc;
    RELOAD();
}
    DISPATCH();

line_trapped : {
    // only the line hook, started: a new line or a jump back calls it, anything else just moves on
    qmCallFrame *f = L->frame;
    const qmPrototype *p = cl->proto;
    const int last = f->saved_pc, npc = int(pc - p->code);
    if (__builtin_expect(last <= 0 || !p->n_lineinfo, 0)) goto trapped;
    const int line = p->lineinfo[npc - 1];
    f->saved_pc = npc;
    if (npc > last && line == p->lineinfo[last - 1]) goto *ENTRY(plain_dispatch, i & 0xff);
    SAVEPC();
    vm_run_hook(L, VM_HOOK_LINE, line);
    if (__builtin_expect(L->frame->flags & VM_CF_SUSPENDED, 0)) goto hook_yielded;
    // vm_run_hook has thrown if the end flag was set; only the hook itself may have changed the mask
    base = L->base;
    if (__builtin_expect(L->hook_mask != VM_MASK_LINE || !L->hook_started, 0)) {
        UPDATE_TRAP();
        goto *ENTRY(PRISTINE_TABLE(), i & 0xff);
    }
    goto *ENTRY(plain_dispatch, i & 0xff);
}

trapped:
    if (script_end_flag) goto stop;
    if (__builtin_expect(vm_attention.load(std::memory_order_relaxed) ||
                             ENTRY(dispatch, i & 0xff) == &&trapped ||
                             ENTRY(hooked_calls, i & 0xff) == &&trapped,
                         0)) {
        restore_tables(plain_dispatch, plain_hooked);
        // A state without an attention hook lets the request go: pumping is not its business.
        if (vm_attention.exchange(0, std::memory_order_acq_rel) && (L->hook_mask & VM_MASK_ATTENTION) &&
            !(L->hook_mask & VM_MASK_LINE)) {
            SAVEPC();
            vm_run_hook(L, VM_HOOK_LINE, line_at(cl->proto, int(pc - CODE) - 1));
            if (L->frame->flags & VM_CF_SUSPENDED) goto hook_yielded;
            RELOAD();
            if (script_end_flag) goto stop;
        }
    }
    if (!(L->hook_mask & (VM_MASK_LINE | VM_MASK_COUNT))) {
        UPDATE_TRAP();
        goto *ENTRY(PRISTINE_TABLE(), i & 0xff);
    }
    SAVEPC();
    hook_step(L, pc, cl->proto);
    if (L->frame->flags & VM_CF_SUSPENDED) {
    hook_yielded: // the hook yielded: this instruction runs on resume
        qmCallFrame *f = L->frame;
        f->saved_pc = int(pc - 1 - CODE);
        f->flags = VM_CF_SUSPENDED | VM_CF_SAVEDPC;
        return nullptr;
    }
    RELOAD();
    if (script_end_flag) goto stop;
    goto *ENTRY(PRISTINE_TABLE(), i & 0xff);

stop:
    return stop_invocation(L);

op_skip:
    DISPATCH();

op_COPY:
    *RA() = *RB();
    DISPATCH();

op_LOADCONST:
    *RA() = *KBX();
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
    const qmValue *key = KBX();
    if (__builtin_expect(cl->globals.type == QM_TTABLE, 1)) {
        const qmValue *v = vm_find_str(val_table(&cl->globals), val_string(key));
        if (__builtin_expect(v != nullptr, 1) && __builtin_expect(v->type != QM_TNIL, 1)) {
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
        const qmValue *v = key->type == QM_TSTRING   ? vm_find_str(t, val_string(key))
                           : key->type == QM_TNUMBER ? vm_find_array(t, key->u.n)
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
    const qmValue *key = KBX();
    if (cl->globals.type == QM_TTABLE) {
        qmTable *t = val_table(&cl->globals);
        qmValue *slot = vm_find_str(t, val_string(key));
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
        qmValue *slot = key->type == QM_TSTRING   ? vm_find_str(t, val_string(key))
                        : key->type == QM_TNUMBER ? vm_find_array(t, key->u.n)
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
    if (__builtin_expect(rb->type == QM_TNUMBER && rc->type == QM_TNUMBER && rc->u.n != 0, 1)) {
        set_number(RA(), rb->u.n / rc->u.n);
        DISPATCH();
    }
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
        gosub_stack[vm_gosub_depth++] = {L, cl->proto, int(L->frame - L->frames), int(pc - CODE)};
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
    TEST_JUMP(int(res) == int(a(i)));
}

op_TESTLT:
    WITH_RKC(ORDER_BODY(<, res = vm_less(L, rb, rc, 1)))
op_TESTLE:
    WITH_RKC(ORDER_BODY(<=, res = vm_less_equal(L, rb, rc)))

op_TEST : {
    const qmValue *rb = RB();
    if (int(vm_is_false(rb)) == int(c(i))) {
        pc++;
    } else {
        *RA() = *rb;
        TAKE_JUMP();
    }
    DISPATCH();
}

op_CALL:
op_CALL_CATCH : {
    qmValue *ra = RA();
    const unsigned nb = b(i);
    const int here = int(pc - CODE);
    vm_call_position = here;
    if (__builtin_expect(ra->type == QM_TFUNCTION && !val_closure(ra)->is_command, 1)) {
        // the common script call, prepared here as vm_precall would
        qmClosure *ncl = val_closure(ra);
        const qmPrototype *p = ncl->proto;
        qmValue *args = ra + 1, *ftop = args + p->frame_size;
        qmCallFrame *caller = L->frame;
        if (__builtin_expect(!p->is_vararg && caller != L->frame_end && ftop < L->stack_last, 1)) {
            // missing parameters and the other registers the code can touch start out nil, and not one
            // slot more (frame_plan.cpp): above the frame's top the collector clears the stack
            qmValue *v = args + p->n_params, *argtop = nb != 0 ? ra + nb : L->top;
            if (argtop < v) v = argtop;
            const ptrdiff_t n = ftop - v;
            if (__builtin_expect(n <= 4, 1)) {
                if (n >= 2) // two to four slots: the first two and the last two cover them
                    v[0].type = v[1].type = ftop[-2].type = ftop[-1].type = QM_TNIL;
                else if (n == 1)
                    v[0].type = QM_TNIL;
            } else {
                for (; v < ftop; v++)
                    v->type = QM_TNIL;
            }
            caller->saved_pc = here;
            caller->flags = VM_CF_SAVEDPC | VM_CF_CALLING;
            qmCallFrame *f = caller + 1;
            L->frame = f;
            f->base = L->base = args;
            f->top = L->top = ftop;
            f->flags = VM_CF_INTERPRETED;
            f->saved_pc = 0;
            f->live_pc = &live;
            f->tail_calls = 0;
            cl = ncl;
            base = args;
            kbias = vm_rk_bias(p->constants);
            pc = live = p->code;
            DISPATCH();
        }
    }
    goto call_slow;
}

call_slow : { // anything but a plain script call, and every call while call or return hooks are set
    qmValue *ra = RA();
    if (b(i) != 0) L->top = ra + b(i);
    vm_call_position = int(pc - CODE);
    catch_flag = op(i) == VM_CALL_CATCH;
    SAVEPC();
    call_first = vm_precall(L, ra, &call_err, catch_flag);
    if (!call_first) { // a script function: continue in its frame
        qmCallFrame *caller = L->frame - 1;
        caller->saved_pc = int(pc - CODE);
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
    vm_call_position = int(pc - CODE);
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
        caller->saved_pc = int(pc - CODE);
        caller->flags = VM_CF_SAVEDPC;
        return nullptr;
    }
    if (__builtin_expect(call_err != 0, 0)) {
        if (call_err == -1 || call_err == -2) {
            vm_postcall(L, nresults, nullptr);
            L->top = L->frame->top; // the label's code is no consumer of the call's results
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
    if ((i & (0x1ffu << POS_C)) == (1u << POS_C)) { // return from Gosub
        qmVmState *const self = L;
        const int fi = int(L->frame - L->frames);
        if (vm_gosub_depth == 0) {
            SAVEPC();
            vm_raise(L, ERR_RETWOGOSUB);
        }
        const qmGosubEntry &e = gosub_stack[vm_gosub_depth - 1];
        if (e.L != self || e.frame != fi || e.proto != cl->proto) {
            SAVEPC();
            vm_raise(L, ERR_RETWOGOSUB);
        }
        vm_gosub_depth--;
        pc = CODE + e.pc;
        // The subroutine may end right after a call that keeps all its results: none of them are for
        // the code it returns to, and a stack top left at their end would let a collection clear the
        // registers above it. Back behind a command's label jump, that call's consumer gets what the
        // jump completed the call with: nothing.
        L->top = pc > CODE && is_open_call(pc[-1]) ? base + a(pc[-1]) : L->frame->top;
        DISPATCH();
    }
    qmValue *ra = RA();
    // the values returned end before top (B = 0: at the stack top)
#define RETURN_TOP() (b(i) != 0 ? ra + b(i) - 1 : L->top)
    if (L->open_upvalues) vm_close_upvalues(L, base);
    qmCallFrame *f = L->frame;
    qmCallFrame *caller = f - 1;
    if (!(caller->flags & VM_CF_CALLING)) { // the native caller finishes the call
        L->top = RETURN_TOP();
        f->flags = VM_CF_SAVEDPC;
        f->saved_pc = int(pc - CODE);
        return ra;
    }
    // the caller runs in this invocation: finish its call instruction and go on there
    // vm_postcall without the hooks (return_hooked has them), and the caller resumed without a trip
    // through retentry: nothing out of line ran since the last look at the end flag and the hook mask
    qmValue *res = base - 1;
    base = caller->base;
    cl = val_closure(base - 1);
    kbias = vm_rk_bias(cl->proto->constants);
    pc = cl->proto->code + caller->saved_pc;
    // the caller's call instruction says how many: C - 1
    if (__builtin_expect((pc[-1] & (0x1ffu << POS_C)) == (2u << POS_C), 1)) {
        // one value wanted: there is one when B is 2 or more, or B is 0 and the stack top is above R(A)
        const bool some = (i & (0x1feu << POS_B)) != 0 || ((i & (0x1ffu << POS_B)) == 0 && ra < L->top);
        *res = some ? *ra : vm_absent_value;
        L->top = caller->top;
    } else {
        const qmValue *top = RETURN_TOP();
        const unsigned cc = c(pc[-1]);
        int wanted = int(cc) - 1;
        for (; wanted != 0 && ra < top; wanted--)
            *res++ = *ra++;
        for (; wanted > 0; wanted--)
            set_nil(res++);
        L->top = cc != 0 ? caller->top : res;
    }
    L->frame = caller;
    L->base = base;
    caller->flags = VM_CF_INTERPRETED; // its position pointer is this invocation's (see the entry)
    live = pc;
    DISPATCH();
}

return_hooked : { // a return while call or return hooks are set: vm_postcall runs them
    if ((i & (0x1ffu << POS_C)) == (1u << POS_C)) goto op_RETURN; // from Gosub
    qmValue *ra = RA();
    L->top = RETURN_TOP();
    if (L->open_upvalues) vm_close_upvalues(L, base);
    qmCallFrame *f = L->frame;
    qmCallFrame *caller = f - 1;
    SAVEPC();
    f->flags = VM_CF_SAVEDPC;
    f->saved_pc = int(pc - CODE);
    if (!(caller->flags & VM_CF_CALLING)) return ra; // the native caller finishes the call
    const unsigned cc = c(val_closure(caller->base - 1)->proto->code[caller->saved_pc - 1]);
    vm_postcall(L, int(cc) - 1, ra);
    if (cc != 0) L->top = L->frame->top;
    goto retentry;
#undef RETURN_TOP
}

op_FORSTEP : {
    qmValue *ra = RA();
    if (__builtin_expect(ra[0].type != QM_TNUMBER || ra[1].type != QM_TNUMBER || ra[2].type != QM_TNUMBER, 0))
        PROTECT(forstep_coerce(L, ra = RA()));
    const double step = ra[2].u.n, idx = ra[0].u.n + step, limit = ra[1].u.n;
    // the sign test of the step as an integer: a NaN step ends the loop either way
    if (std::bit_cast<int64_t>(step) > 0) {
        if (!(idx <= limit)) DISPATCH();
    } else if (!(idx >= limit)) {
        DISPATCH();
    }
    ra[0].u.n = idx;
    pc += ptrdiff_t(bx(i)) - BIAS_SBX;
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
        TAKE_JUMP();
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
        const qmValue *v = vm_find_str(val_table(&obj), val_string(key));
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
#undef ARITH_BODY
#undef ORDER_BODY
#undef WITH_RKC
#undef TEST_JUMP
#undef TAKE_JUMP
#undef DISPATCH
#undef PROTECT
#undef RELOAD
#undef UPDATE_TRAP
#undef PLAIN_TABLE
#undef PRISTINE_TABLE
#undef ENTRY
#undef SAVEPC
#undef CODE
#undef RKC
#undef RKB
#undef KBX
#undef RB
#undef RA
#undef REG_AT
}
