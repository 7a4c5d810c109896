// How the assembler reads and prints each instruction field, derived from the opcode list: which
// fields an opcode shows, and whether a field names a register, an RK operand, a constant, a nested
// function, a jump target or a plain number. Shared by the parser, the printer and the register count.
#pragma once
#include "engine/opcodes.h"

namespace qmasm::detail {

enum class Kind : uint8_t { Reg, RK, Num, Const, Proto, Target };

enum : unsigned { SHOW_A = 1, SHOW_B = 2, SHOW_C = 4 };

inline Kind kind_a(unsigned op) {
    const qmOpInfo &in = vm_opinfo[op];
    // the comparison tests use A as the wanted outcome, not as a register
    return in.test && in.b_rk ? Kind::Num : Kind::Reg;
}
inline Kind kind_b(unsigned op) {
    const qmOpInfo &in = vm_opinfo[op];
    return in.b_reg ? Kind::Reg : in.b_rk ? Kind::RK : Kind::Num;
}
inline Kind kind_c(unsigned op) {
    return vm_opinfo[op].c_rk ? Kind::RK : Kind::Num;
}
inline Kind kind_bx(unsigned op) {
    if (vm_opinfo[op].bx_const) return Kind::Const;
    return op == VM_MAKECLOSURE ? Kind::Proto : Kind::Num;
}

// The fields of an ABC instruction written in its short form; unused fields are 0 there, and an
// instruction written with all three operands sets every field.
inline unsigned shown_fields(unsigned op) {
    switch (op) {
    case VM_COPY:
    case VM_CLEAR:
    case VM_UPVALUE_GET:
    case VM_UPVALUE_SET:
    case VM_NEG:
    case VM_NOT:
    case VM_BNOT: return SHOW_A | SHOW_B;
    case VM_ITERSTEP: return SHOW_A | SHOW_C;
    case VM_CLOSEUPVALS: return SHOW_A;
    default: return SHOW_A | SHOW_B | SHOW_C;
    }
}

using qm_ins::is_call;

inline int count_fields(unsigned mask) {
    return (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1);
}

} // namespace qmasm::detail
