// The frame of a verified prototype: the registers its code can touch. A call fills those with nil (its
// arguments apart) instead of every declared register, so that a generously declared frame costs
// nothing per call, while the function still starts on registers of its own: neither a read before the
// first write nor a collection ever meets a value an earlier call left there.
// One or two passes over the code and no memory of its own, so that working the frame out adds little
// to a load whatever the size of the function.
#include <algorithm>

#include "opcodes.h"
#include "vm.h"

namespace {

using namespace qm_ins;

struct Touch {
    unsigned top = 0;       // one above the highest register the instruction names
    bool open_read = false; // it reads from A up to the stack top
    void reach(unsigned hi) {
        if (hi > top) top = hi;
    }
};

// The registers a verified instruction names. Every instruction is taken as itself, the pseudo-
// instructions after a closure's creation included, since a jump may land on one.
Touch touch_of(const qmPrototype *p, int pc) {
    Touch t;
    const uint32_t i = p->code[pc];
    const unsigned o = op(i);
    if (o >= unsigned(VM_NUM_OPCODES)) return t; // skipped by the interpreter
    const qmOpInfo &info = vm_opinfo[o];
    const unsigned a = qm_ins::a(i), b = qm_ins::b(i), c = qm_ins::c(i);
    if (o == VM_JUMP) return t; // its A bits belong to the distance
    t.reach(a + 1);
    if (info.format == QM_FMT_ABC) {
        if (info.b_reg || (info.b_rk && b < unsigned(RK_CONST))) t.reach(b + 1);
        if (info.c_rk && c < unsigned(RK_CONST)) t.reach(c + 1);
    }
    switch (o) {
    case VM_CLEAR: t.reach(b + 1); break;
    case VM_JOIN: t.reach(c + 1); break;
    case VM_METHOD:
    case VM_ITERPREP: t.reach(a + 2); break;
    case VM_FORSTEP: t.reach(a + 3); break;
    case VM_ITERSTEP: t.reach(a + c + 6); break; // the iterator call is staged in A+C+3 .. A+C+5
    case VM_CALL:
    case VM_CALL_TAIL:
    case VM_CALL_CATCH:
    case VM_CALL_TAIL_CATCH: {
        if (b != 0)
            t.reach(a + b);
        else
            t.open_read = true;
        // a catching call gives its code before the results: its extra value only if it fits
        if (c != 0)
            t.reach(std::min(a + c - 1 + (o == VM_CALL_CATCH || o == VM_CALL_TAIL_CATCH ? 1u : 0u),
                             unsigned(p->max_stack)));
        break;
    }
    case VM_RETURN:
        if (c == 1) break; // Gosub return
        if (b >= 2) t.reach(a + b - 1);
        if (b == 0) t.open_read = true;
        break;
    case VM_LISTSET: t.reach(a + (bx(i) & 31u) + 2); break;
    case VM_LISTSETOPEN: t.open_read = true; break;
    case VM_MAKECLOSURE: // the captured registers
        for (int k = 1; k <= p->protos[bx(i)]->n_upvalues; k++) {
            const uint32_t pi = p->code[pc + k];
            if (op(pi) == VM_COPY) t.reach(qm_ins::b(pi) + 1);
        }
        break;
    default: break;
    }
    return t;
}

// The positions control reaches other than by falling through: jumps, tests (both ways), skips and
// loop steps.
template <typename F> void other_entries(const qmPrototype *p, int pc, F &&entry) {
    const uint32_t i = p->code[pc];
    const unsigned o = op(i);
    if (o >= unsigned(VM_NUM_OPCODES)) return;
    if (vm_opinfo[o].test) {
        entry(pc + 2);
        entry(pc + 2 + jdist(p->code[pc + 1]));
        return;
    }
    switch (o) {
    case VM_LOADNUM:
        if (c(i)) entry(pc + 2);
        break;
    case VM_JUMP: entry(pc + 1 + jdist(i)); break;
    case VM_FORSTEP:
    case VM_ITERPREP: entry(pc + 1 + sbx(i)); break;
    case VM_MAKECLOSURE: entry(pc + 1 + p->protos[bx(i)]->n_upvalues); break;
    default: break;
    }
}

} // namespace

void vm_plan_frame(qmPrototype *p) {
    const int n = p->n_code;
    const unsigned nregs = p->max_stack;
    // The main function may be sent anywhere in its code by a command's jump request: an open
    // consumer there may run without its call.
    bool whole = p->line_defined == 0, open_calls = false;
    unsigned top = p->n_params + (p->is_vararg ? 1u : 0u);
    // An open consumer right after its open call (the verifier puts one after each) reads the results
    // that call left; reached any other way it reads up to the frame's top, which must then stay where
    // it is declared.
    for (int pc = 0; pc < n && !whole; pc++) {
        const Touch t = touch_of(p, pc);
        if (t.top > top) top = t.top;
        if (is_open_call(p->code[pc])) open_calls = true;
        if (t.open_read && !(pc > 0 && is_open_call(p->code[pc - 1]))) whole = true;
    }
    for (int pc = 0; pc < n && open_calls && !whole; pc++)
        other_entries(p, pc, [&](int to) {
            if (to > 0 && to < n && is_open_call(p->code[to - 1])) whole = true;
        });
    p->frame_size = uint8_t(whole || top > nregs ? nregs : top);
}
