// The instruction set, listed once. Each row: name, number, operand format, and the verifier's mode
// flags (B is a register, B is RK, C is RK, sets A, Bx is a constant, is a test followed by a jump).
// The enum, the disassembler's names and the verifier's table are all generated from this list.
#pragma once
#include <cstdint>

// X(name, number, format, b_reg, b_rk, c_rk, sets_a, bx_const, test)
#define QM_OPCODES(X)                                                                                     \
    X(COPY, 0, ABC, 1, 0, 0, 1, 0, 0)           /* R(A) := R(B) */                                        \
    X(LOADCONST, 1, ABx, 0, 0, 0, 1, 1, 0)      /* R(A) := K(Bx) */                                       \
    X(LOADNUM, 2, ABC, 0, 0, 0, 1, 0, 0)        /* R(A) := B; if C skip next */                           \
    X(CLEAR, 3, ABC, 1, 0, 0, 1, 0, 0)          /* R(A) .. R(B) := nil */                                 \
    X(UPVALUE_GET, 4, ABC, 0, 0, 0, 1, 0, 0)    /* R(A) := U(B) */                                        \
    X(GLOBAL_GET, 5, ABx, 0, 0, 0, 1, 1, 0)     /* R(A) := G[K(Bx)] */                                    \
    X(INDEX_GET, 6, ABC, 1, 0, 1, 1, 0, 0)      /* R(A) := R(B)[RK(C)] */                                 \
    X(GLOBAL_SET, 7, ABx, 0, 0, 0, 0, 1, 0)     /* G[K(Bx)] := R(A) */                                    \
    X(UPVALUE_SET, 8, ABC, 0, 0, 0, 0, 0, 0)    /* U(B) := R(A) */                                        \
    X(INDEX_SET, 9, ABC, 0, 1, 1, 0, 0, 0)      /* R(A)[RK(B)] := RK(C) */                                \
    X(TABLE_NEW, 10, ABC, 0, 0, 0, 1, 0, 0)     /* R(A) := {} sized by B and C */                         \
    X(ADD, 11, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) + RK(C) */                               \
    X(SUB, 12, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) - RK(C) */                               \
    X(MUL, 13, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) * RK(C) */                               \
    X(DIV, 14, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) / RK(C) */                               \
    X(IDIV, 15, ABC, 0, 1, 1, 1, 0, 0)          /* R(A) := RK(B) div RK(C), 64-bit */                     \
    X(MOD, 16, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) mod RK(C), 64-bit */                     \
    X(SHL, 17, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) << RK(C), 32-bit */                      \
    X(SHR, 18, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) >> RK(C), 32-bit */                      \
    X(BOR, 19, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) | RK(C) */                               \
    X(BAND, 20, ABC, 0, 1, 1, 1, 0, 0)          /* R(A) := RK(B) & RK(C) */                               \
    X(BXOR, 21, ABC, 0, 1, 1, 1, 0, 0)          /* R(A) := RK(B) ~ RK(C) */                               \
    X(POW, 22, ABC, 0, 1, 1, 1, 0, 0)           /* R(A) := RK(B) ^ RK(C) */                               \
    X(NEG, 23, ABC, 1, 0, 0, 1, 0, 0)           /* R(A) := -R(B) */                                       \
    X(NOT, 24, ABC, 1, 0, 0, 1, 0, 0)           /* R(A) := not R(B) */                                    \
    X(BNOT, 25, ABC, 1, 0, 0, 1, 0, 0)          /* R(A) := ~R(B) */                                       \
    X(JOIN, 26, ABC, 1, 0, 1, 1, 0, 0)          /* R(A) := R(B) .. ... .. R(C) */                         \
    X(JUMP, 27, J, 0, 0, 0, 0, 0, 0)            /* pc += J - 8388607; K = 2 pushes a Gosub return */      \
    X(TESTEQ, 28, ABC, 0, 1, 1, 0, 0, 1)        /* if (RK(B) == RK(C)) == A then jump */                  \
    X(TESTLT, 29, ABC, 0, 1, 1, 0, 0, 1)        /* if (RK(B) < RK(C)) == A then jump */                   \
    X(TESTLE, 30, ABC, 0, 1, 1, 0, 0, 1)        /* if (RK(B) <= RK(C)) == A then jump */                  \
    X(TEST, 31, ABC, 1, 0, 0, 1, 0, 1)          /* if (R(B) is false) == C skip, else R(A) := R(B), jump */ \
    X(CALL, 32, ABC, 0, 0, 0, 0, 0, 0)          /* R(A) .. := R(A)(R(A+1) ..) */                          \
    X(CALL_TAIL, 33, ABC, 0, 0, 0, 0, 0, 0)     /* return R(A)(R(A+1) ..) */                              \
    X(RETURN, 34, ABC, 0, 0, 0, 0, 0, 0)        /* C = 1: Gosub return; else return R(A) .. */           \
    X(FORSTEP, 35, AsBx, 0, 0, 0, 0, 0, 0)      /* numeric loop step */                                   \
    X(ITERSTEP, 36, ABC, 0, 0, 0, 0, 0, 1)      /* generic loop step */                                   \
    X(ITERPREP, 37, AsBx, 0, 0, 0, 0, 0, 0)     /* generic loop preparation */                            \
    X(LISTSET, 38, ABx, 0, 0, 0, 0, 0, 0)       /* R(A)[base + k - 1] := R(A + k) */                      \
    X(LISTSETOPEN, 39, ABx, 0, 0, 0, 0, 0, 0)   /* as LISTSET up to the stack top */                      \
    X(CLOSEUPVALS, 40, ABC, 0, 0, 0, 0, 0, 0)   /* close upvalues at R(A) and above */                   \
    X(MAKECLOSURE, 41, ABx, 0, 0, 0, 1, 0, 0)   /* R(A) := closure of nested prototype Bx */              \
    X(METHOD, 42, ABC, 1, 0, 1, 1, 0, 0)        /* R(A+1) := R(B); R(A) := R(B)[RK(C)] */                 \
    X(CALL_CATCH, 43, ABC, 0, 0, 0, 0, 0, 0)    /* as CALL; a command's error code is the first result */ \
    X(CALL_TAIL_CATCH, 44, ABC, 0, 0, 0, 0, 0, 0) /* as CALL_TAIL with the same catching */

enum qmOpFormat : uint8_t { QM_FMT_ABC, QM_FMT_ABx, QM_FMT_AsBx, QM_FMT_J };

enum qmOpcode : uint8_t {
#define QM_OP_ENUM(name, num, fmt, breg, brk, crk, seta, bxk, test) VM_##name = num,
    QM_OPCODES(QM_OP_ENUM)
#undef QM_OP_ENUM
};

constexpr int VM_NUM_OPCODES = 45;

struct qmOpInfo {
    const char *name; // upper-case name without the VM_ prefix, as the disassembler prints it
    qmOpFormat format;
    uint8_t b_reg, b_rk, c_rk, sets_a, bx_const, test;
};

inline constexpr qmOpInfo vm_opinfo[VM_NUM_OPCODES] = {
#define QM_OP_INFO(name, num, fmt, breg, brk, crk, seta, bxk, test)                                       \
    {#name, QM_FMT_##fmt, breg, brk, crk, seta, bxk, test},
    QM_OPCODES(QM_OP_INFO)
#undef QM_OP_INFO
};

// Instruction layout: OP bits 0-5, C bits 6-14, B bits 15-23, A bits 24-31; Bx is bits 6-23;
// a jump's distance J is bits 6-29 and its kind K bits 30-31.
namespace qm_ins {
constexpr int SIZE_OP = 6, SIZE_A = 8, SIZE_B = 9, SIZE_C = 9;
constexpr int POS_C = 6, POS_B = 15, POS_A = 24;
constexpr uint32_t MAX_BX = (1u << 18) - 1;
constexpr int BIAS_SBX = 131071;
constexpr uint32_t MAX_J = (1u << 24) - 1;
constexpr int BIAS_J = 8388607;
constexpr int RK_CONST = 250; // an RK operand at or above this names a constant
constexpr int MAX_REGS = 250;
constexpr int K_GOSUB = 2;

constexpr unsigned op(uint32_t i) { return i & 0x3f; }
constexpr unsigned a(uint32_t i) { return i >> POS_A; }
constexpr unsigned b(uint32_t i) { return (i >> POS_B) & 0x1ff; }
constexpr unsigned c(uint32_t i) { return (i >> POS_C) & 0x1ff; }
constexpr unsigned bx(uint32_t i) { return (i >> POS_C) & MAX_BX; }
constexpr int sbx(uint32_t i) { return int(bx(i)) - BIAS_SBX; }
constexpr int jdist(uint32_t i) { return int((i >> POS_C) & MAX_J) - BIAS_J; }
constexpr unsigned jkind(uint32_t i) { return i >> 30; }

constexpr bool is_call(unsigned o) {
    return o == VM_CALL || o == VM_CALL_TAIL || o == VM_CALL_CATCH || o == VM_CALL_TAIL_CATCH;
}
// A call that keeps all its results (C = 0): the stack top is left behind the last of them.
constexpr bool is_open_call(uint32_t i) {
    return is_call(op(i)) && c(i) == 0;
}
// What may follow an open call: an instruction that takes the values up to the stack top (a call or a
// return with B = 0, or LISTSETOPEN). A Gosub return with B = 0 passes too, as code is written so; it
// takes none of them.
constexpr bool follows_open_call(uint32_t next) {
    const unsigned o = op(next);
    if (is_call(o) || o == VM_RETURN) return b(next) == 0;
    return o == VM_LISTSETOPEN;
}

constexpr uint32_t abc(unsigned o, unsigned a_, unsigned b_, unsigned c_) {
    return (o & 0x3f) | ((c_ & 0x1ff) << POS_C) | ((b_ & 0x1ff) << POS_B) | ((a_ & 0xff) << POS_A);
}
constexpr uint32_t abx(unsigned o, unsigned a_, unsigned bx_) {
    return (o & 0x3f) | ((bx_ & MAX_BX) << POS_C) | ((a_ & 0xff) << POS_A);
}
constexpr uint32_t asbx(unsigned o, unsigned a_, int sbx_) { return abx(o, a_, unsigned(sbx_ + BIAS_SBX)); }
constexpr uint32_t jump(int dist, unsigned kind) {
    return VM_JUMP | ((uint32_t(dist + BIAS_J) & MAX_J) << POS_C) | ((kind & 3u) << 30);
}
} // namespace qm_ins
