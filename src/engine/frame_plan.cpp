// The frame plan of a verified prototype: how many registers its code can touch (the top of its frame)
// and which it may read before writing them. A call clears only those instead of every declared
// register, so that a generously sized frame costs nothing per call, and a register read before it is
// written still reads nil.
#include <array>
#include <new>
#include <vector>

#include "opcodes.h"
#include "vm.h"

namespace {

using namespace qm_ins;

// Beyond this many instructions the plan is not worked out: the whole frame is cleared at each call.
constexpr int MAX_PLANNED_CODE = 1 << 20;

struct RegSet {
    std::array<uint64_t, 4> w{};
    void add(unsigned r) { w[r >> 6] |= uint64_t(1) << (r & 63); }
    void add_range(unsigned lo, unsigned hi) { // [lo, hi)
        for (unsigned r = lo; r < hi; r++)
            add(r);
    }
    bool operator==(const RegSet &) const = default;
    RegSet operator&(const RegSet &o) const {
        RegSet s;
        for (int k = 0; k < 4; k++)
            s.w[k] = w[k] & o.w[k];
        return s;
    }
    RegSet operator|(const RegSet &o) const {
        RegSet s;
        for (int k = 0; k < 4; k++)
            s.w[k] = w[k] | o.w[k];
        return s;
    }
    RegSet without(const RegSet &o) const {
        RegSet s;
        for (int k = 0; k < 4; k++)
            s.w[k] = w[k] & ~o.w[k];
        return s;
    }
    int highest() const { // -1 when empty
        for (int k = 3; k >= 0; k--)
            if (w[k]) return k * 64 + 63 - __builtin_clzll(w[k]);
        return -1;
    }
};

bool is_call(unsigned o) {
    return o == VM_CALL || o == VM_CALL_TAIL || o == VM_CALL_CATCH || o == VM_CALL_TAIL_CATCH;
}
bool is_catch(unsigned o) {
    return o == VM_CALL_CATCH || o == VM_CALL_TAIL_CATCH;
}
bool is_open_call(uint32_t i) {
    return is_call(op(i)) && c(i) == 0;
}

// What one instruction reads and writes. Writes that hold on only one way out are kept apart.
struct Effect {
    RegSet reads, writes;
    RegSet jump_writes;       // written only when the jump is taken (TEST)
    bool open_read = false;   // reads from A up to the stack top
    unsigned touched_top = 0; // one above the highest register named
    void read(unsigned lo, unsigned hi) { reads.add_range(lo, hi), touch(hi); }
    void write(unsigned lo, unsigned hi) { writes.add_range(lo, hi), touch(hi); }
    void touch(unsigned hi) {
        if (hi > touched_top) touched_top = hi;
    }
    void read_rk(unsigned x) {
        if (x < unsigned(RK_CONST)) read(x, x + 1);
    }
};

// The effect of a verified instruction on the registers of its frame.
Effect effect_of(const qmPrototype *p, int pc) {
    Effect e;
    const uint32_t i = p->code[pc];
    const unsigned o = op(i);
    if (o >= unsigned(VM_NUM_OPCODES)) return e; // skipped by the interpreter
    const qmOpInfo &info = vm_opinfo[o];
    const unsigned a = qm_ins::a(i), b = qm_ins::b(i), c = qm_ins::c(i);
    if (info.format == QM_FMT_ABC) {
        if (info.b_reg) e.read(b, b + 1);
        if (info.b_rk) e.read_rk(b);
        if (info.c_rk) e.read_rk(c);
    }
    if (info.sets_a && o != VM_TEST) e.write(a, a + 1);
    switch (o) {
    case VM_CLEAR:
        e.reads = {};
        e.write(a, b + 1);
        break;
    case VM_TEST: e.jump_writes.add(a), e.touch(a + 1); break;
    case VM_GLOBAL_SET:
    case VM_UPVALUE_SET:
    case VM_INDEX_SET: e.read(a, a + 1); break;
    case VM_JOIN: e.read(b, c + 1); break;
    case VM_METHOD: e.write(a, a + 2); break;
    case VM_FORSTEP: e.read(a, a + 3); break;
    case VM_ITERPREP: // a table is moved up to A+1 and the iterator put in A: neither for certain
        e.read(a, a + 1);
        e.touch(a + 2);
        break;
    case VM_ITERSTEP:
        // the iterator call is staged in A+C+3 .. A+C+5, its results copied to A+2 .. A+C+2
        e.read(a, a + 3);
        e.write(a + 2, a + c + 6);
        break;
    case VM_CALL:
    case VM_CALL_TAIL:
    case VM_CALL_CATCH:
    case VM_CALL_TAIL_CATCH: {
        if (b != 0)
            e.read(a, a + b);
        else
            e.open_read = true;
        // a catching call gives its code before the results; an open call writes none for certain
        const unsigned n = c == 0 ? 0 : c - 1 + (is_catch(o) ? 1 : 0);
        unsigned end = a + n;
        if (end > p->max_stack) end = p->max_stack; // the catching call's extra value: only if it fits
        e.write(a, end);
        e.touch(a + 1);
        break;
    }
    case VM_RETURN:
        if (c == 1) break; // Gosub return: no registers
        if (b >= 2)
            e.read(a, a + b - 1);
        else if (b == 0)
            e.open_read = true;
        e.touch(a + 1);
        break;
    case VM_LISTSET: e.read(a, a + (bx(i) & 31u) + 2); break;
    case VM_LISTSETOPEN:
        e.read(a, a + 1);
        e.open_read = true;
        break;
    case VM_MAKECLOSURE:
        // a captured register is reachable by the new closure at any time: read now
        for (int k = 1; k <= p->protos[bx(i)]->n_upvalues; k++) {
            const uint32_t pi = p->code[pc + k];
            if (op(pi) == VM_COPY) e.read(qm_ins::b(pi), qm_ins::b(pi) + 1);
        }
        break;
    default: break;
    }
    return e;
}

// Where control goes after pc: fall-through (or skip) and jump edges. A Gosub return goes to the
// shared node `gosub`, which leads to every position after a Gosub jump.
struct Edges {
    int next = -1; // the edge that carries the plain writes
    int jump = -1; // the taken jump of a test, a loop step, a jump
    bool to_gosub = false;
};

Edges edges_of(const qmPrototype *p, int pc) {
    Edges ed;
    const uint32_t i = p->code[pc];
    const unsigned o = op(i);
    if (o >= unsigned(VM_NUM_OPCODES)) {
        ed.next = pc + 1;
        return ed;
    }
    if (vm_opinfo[o].test) { // the next instruction is a jump that is taken or skipped
        ed.next = pc + 2;
        ed.jump = pc + 2 + jdist(p->code[pc + 1]);
        return ed;
    }
    switch (o) {
    case VM_LOADNUM: ed.next = c(i) ? pc + 2 : pc + 1; break;
    case VM_JUMP: ed.jump = pc + 1 + jdist(i); break;
    case VM_FORSTEP:
        ed.next = pc + 1;
        ed.jump = pc + 1 + sbx(i);
        break;
    case VM_ITERPREP: ed.jump = pc + 1 + sbx(i); break;
    case VM_MAKECLOSURE: ed.next = pc + 1 + p->protos[bx(i)]->n_upvalues; break;
    case VM_RETURN: ed.to_gosub = c(i) == 1; break;
    case VM_CALL_TAIL:
    case VM_CALL_TAIL_CATCH:
        ed.next = pc + 1; // a command called this way returns here like any call
        break;
    default: ed.next = pc + 1; break;
    }
    return ed;
}

void plan_whole_frame(qmPrototype *p) {
    p->frame_size = p->max_stack;
    p->clear_top = p->max_stack;
}

void plan(qmPrototype *p) {
    const int n = p->n_code;
    const unsigned nregs = p->max_stack;
    // The main function may be sent anywhere in its code by a command's jump request: no flow to follow.
    if (p->line_defined == 0 || n > MAX_PLANNED_CODE) return plan_whole_frame(p);

    std::vector<Effect> fx(size_t(n) + 1);
    std::vector<Edges> edges(size_t(n) + 1);
    std::vector<char> target(size_t(n) + 1, 0); // reached other than by falling through
    std::vector<int> gosub_returns;
    unsigned touched = p->n_params + (p->is_vararg ? 1u : 0u);
    for (int pc = 0; pc < n; pc++) {
        fx[pc] = effect_of(p, pc);
        edges[pc] = edges_of(p, pc);
        // the verifier keeps every way out inside the code; node n is the Gosub return point only
        if (edges[pc].next >= n) edges[pc].next = -1;
        if (edges[pc].jump >= n || edges[pc].jump < 0) edges[pc].jump = -1;
        if (fx[pc].touched_top > touched) touched = fx[pc].touched_top;
        const uint32_t i = p->code[pc];
        if (edges[pc].jump >= 0) target[edges[pc].jump] = 1;
        if (edges[pc].next > pc + 1) target[edges[pc].next] = 1;
        if (op(i) == VM_JUMP && jkind(i) == unsigned(K_GOSUB) && pc + 1 < n) gosub_returns.push_back(pc + 1);
    }
    for (int r : gosub_returns)
        target[r] = 1;

    // An open consumer right after its open call reads the registers between them and the results;
    // reached any other way it reads up to the frame's top, which must then stay where it is declared.
    bool whole_top = false;
    for (int pc = 0; pc < n; pc++) {
        if (!fx[pc].open_read) continue;
        const unsigned a = qm_ins::a(p->code[pc]);
        if (pc > 0 && !target[pc] && is_open_call(p->code[pc - 1])) {
            const unsigned ac = qm_ins::a(p->code[pc - 1]);
            if (a < ac) fx[pc].reads.add_range(a, ac);
            // a called function slot at or above the results may lie past them
            if (op(p->code[pc]) != VM_RETURN) fx[pc].reads.add(a);
        } else {
            whole_top = true;
            fx[pc].reads.add_range(a, nregs);
        }
    }

    // Registers written on every path to each instruction (node n: the shared Gosub return point).
    RegSet entry;
    entry.add_range(0, p->n_params + (p->is_vararg ? 1u : 0u));
    std::vector<RegSet> in(size_t(n) + 1);
    std::vector<char> seen(size_t(n) + 1, 0), queued(size_t(n) + 1, 0);
    std::vector<int> work;
    auto flow = [&](int to, const RegSet &s) {
        if (to < 0) return;
        const RegSet merged = seen[to] ? in[to] & s : s;
        if (seen[to] && merged == in[to]) return;
        seen[to] = 1;
        in[to] = merged;
        if (!queued[to]) {
            queued[to] = 1;
            work.push_back(to);
        }
    };
    flow(0, entry);
    while (!work.empty()) {
        const int pc = work.back();
        work.pop_back();
        queued[pc] = 0;
        if (pc == n) {
            for (int r : gosub_returns)
                flow(r, in[n]);
            continue;
        }
        const RegSet out = in[pc] | fx[pc].writes;
        flow(edges[pc].next, out);
        flow(edges[pc].jump, out | fx[pc].jump_writes);
        if (edges[pc].to_gosub) flow(n, out);
    }

    RegSet unwritten;
    for (int pc = 0; pc < n; pc++)
        if (seen[pc]) unwritten = unwritten | fx[pc].reads.without(in[pc]);

    unsigned size = whole_top || touched > nregs ? nregs : touched;
    int clear = unwritten.highest() + 1;
    if (clear < p->n_params) clear = p->n_params;
    if (unsigned(clear) > size) clear = int(size);
    p->frame_size = uint8_t(size);
    p->clear_top = uint8_t(clear);
}

} // namespace

void vm_plan_frame(qmPrototype *p) {
    try {
        plan(p);
    } catch (const std::bad_alloc &) {
        plan_whole_frame(p); // only time is lost
    }
}
