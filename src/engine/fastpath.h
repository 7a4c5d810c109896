// Inline fast paths of the interpreter, shared with the table code and the hook dispatcher: the raw
// string-key lookup that global reads, field reads and method lookups take first, the decoding of RK
// operands, and the hook call that a traced script makes on every new line.
#pragma once
#include <cstdint>

#include "debug.h"
#include "object.h"
#include "opcodes.h"
#include "vm.h"

static_assert(sizeof(qmValue) == 16, "register operands are scaled by shifting");

// The slot of a string key in a table's hash part, or null. Strings are interned, so identity is
// equality.
inline qmValue *vm_find_str(const qmTable *t, const qmString *s) {
    qmNode *n = &t->node[s->hash & ((1u << t->log2_nodes) - 1)];
    if (__builtin_expect(n->key.u.gc == s && n->key.type == QM_TSTRING, 1)) return &n->val;
    while ((n = n->next) != nullptr)
        if (n->key.u.gc == s && n->key.type == QM_TSTRING) return &n->val;
    return nullptr;
}

// The array slot of an integral number key, or null.
inline qmValue *vm_find_array(const qmTable *t, double d) {
    if (d >= 1 && d <= t->array_size) {
        const int i = int(d);
        if (double(i) == d) return &t->array[i - 1];
    }
    return nullptr;
}

// An RK operand at bit position pos of an instruction: a register below the constant mark, a constant
// at or above it. kbias is the address of the constants less the mark's worth of values, so that one
// selection serves both; the operand is scaled to a byte offset straight from the instruction.
inline const qmValue *vm_rk(const qmValue *base, uintptr_t kbias, uint32_t i, int pos) {
    const uintptr_t off = (i >> (pos - 4)) & (uintptr_t(0x1ff) << 4);
    if (__builtin_expect(off < uintptr_t(qm_ins::RK_CONST) * sizeof(qmValue), 1))
        return reinterpret_cast<const qmValue *>(reinterpret_cast<uintptr_t>(base) + off);
    // kept a branch: a conditional move would cost a copy and a move on every register operand
    __asm__ volatile("");
    return reinterpret_cast<const qmValue *>(kbias + off);
}
inline uintptr_t vm_rk_bias(const qmValue *k) {
    return reinterpret_cast<uintptr_t>(k) - uintptr_t(qm_ins::RK_CONST) * sizeof(qmValue);
}

// Calls the hook (vm_hook_call; the interpreter's line step has it inline). A traced script calls it on
// every new line, so it stays lean: the record gets its scalar fields and an empty short source rather
// than a cleared buffer; vm_get_info fills in the rest.
inline void vm_run_hook(qmVmState *L, int event, int line) {
    if (!L->hook || !L->hook_allowed) return;
    qmDebugInfo ar;
    ar.event = event;
    ar.name = nullptr;
    ar.name_kind = "";
    ar.what = nullptr;
    ar.source = nullptr;
    ar.current_line = line;
    ar.nupvalues = 0;
    ar.line_defined = 0;
    ar.short_source[0] = 0;
    ar.frame_index = event == VM_HOOK_TAILRETURN ? 0 : int(L->frame - L->frames);
    // the stack may move while the hook runs: keep offsets, not pointers
    const ptrdiff_t top = L->top - L->stack;
    const ptrdiff_t frame_top = L->frame->top - L->stack;
    if (L->stack_last - L->top <= VM_COMMAND_MIN_STACK) vm_check_stack_slots(L, VM_COMMAND_MIN_STACK);
    if (L->frame->top < L->top + VM_COMMAND_MIN_STACK) L->frame->top = L->top + VM_COMMAND_MIN_STACK;
    L->hook_allowed = 0;
    int error = 0;
    L->hook(L, &ar, &error);
    L->hook_allowed = 1;
    L->frame->top = L->stack + frame_top;
    L->top = L->stack + top;
    if (script_end_flag) vm_throw(L, ERR_USERABORT);
    // raised, so that the report names the line the hook stopped at
    if (error) vm_raise(L, error);
}
