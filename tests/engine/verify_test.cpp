// The bytecode verifier: which instruction sequences it refuses, and the symbolic execution that finds
// the instruction that last set a register. Prototypes are plain structs here; nothing is allocated.
#include <gtest/gtest.h>

#include <vector>

#include "engine/opcodes.h"
#include "engine/vm.h"

namespace {

using namespace qm_ins;

// A prototype with 10 registers, constants K0 = 1 (number) and K1 = "name" (string), 2 upvalues and
// one nested prototype that captures 2 upvalues.
struct TestProto {
    // The vectors own the memory and p merely points into them. Because p and nested_list also
    // point at members of this object, a copied TestProto would still refer to the original.
    std::vector<uint32_t> code;
    std::vector<qmValue> k = std::vector<qmValue>(2);
    std::vector<int> lines;
    qmPrototype nested{};
    qmPrototype *nested_list[1] = {&nested};
    qmPrototype p{};

    explicit TestProto(std::vector<uint32_t> c) : code(std::move(c)) {
        set_number(&k[0], 1);
        k[1].type = QM_TSTRING; // the verifier looks only at the tag
        k[1].u.p = nullptr;
        // MAKECLOSURE of this prototype must be followed by exactly two capture instructions, COPY
        // for a register or UPVALUE_GET for an upvalue of the enclosing function.
        nested.n_upvalues = 2;
        p.max_stack = 10;
        p.n_upvalues = 2;
        p.protos = nested_list;
        p.n_protos = 1;
    }
    // Fills in the pointers and counts anew on each call, so a test may change code, constants or
    // lines and call it again. The result is valid until one of the vectors changes or the object
    // goes. An empty line table is passed as null.
    const qmPrototype *get() {
        p.code = code.data();
        p.n_code = int(code.size());
        p.constants = k.data();
        p.n_constants = int(k.size());
        p.lineinfo = lines.empty() ? nullptr : lines.data();
        p.n_lineinfo = int(lines.size());
        return &p;
    }
};

// B holds the number of returned values plus one, so B = 1 returns none and reads no register.
constexpr uint32_t RET = abc(VM_RETURN, 0, 1, 0);
// A filler that does write R(0), but neither jumps, skips (C is 0) nor returns. That makes it fit
// for rows that need some ordinary instruction in a given place.
constexpr uint32_t NOP = abc(VM_LOADNUM, 0, 0, 0);
// Makes an RK operand for constant i. Registers and constants share one operand range, with the
// constants starting at RK_CONST.
constexpr unsigned K(unsigned i) {
    return RK_CONST + i;
}

// One instruction sequence with the expected verdict; the text identifies the row when it fails.
struct Case {
    const char *what;
    std::vector<uint32_t> code;
    bool accepted;
};

// Most rows come in pairs, one on a limit and one just past it: R(9) is the last register, K(1)
// the last constant and upvalue 1 the last upvalue. Jump offsets count from the following
// instruction. At index 1, jump(-2) therefore lands on 0 and is accepted, while at index 0 the
// same jump lands on -1 and is refused; jump(1) at index 0 reaches 2, past a two-instruction body.
const Case cases[] = {
    {"lone return", {RET}, true},
    {"empty code", {}, false},
    {"last instruction not RETURN", {NOP}, false},
    {"A at the last register", {abc(VM_COPY, 9, 0, 0), RET}, true},
    {"A past the registers", {abc(VM_COPY, 10, 0, 0), RET}, false},
    {"B register past the registers", {abc(VM_COPY, 0, 10, 0), RET}, false},
    {"RK constant in range", {abc(VM_ADD, 0, K(1), 9), RET}, true},
    {"RK constant out of range", {abc(VM_ADD, 0, K(2), 0), RET}, false},
    {"RK register out of range", {abc(VM_SUB, 0, 0, 10), RET}, false},
    {"Bx constant out of range", {abx(VM_LOADCONST, 0, 2), RET}, false},
    {"global named by a string", {abx(VM_GLOBAL_GET, 0, 1), abx(VM_GLOBAL_SET, 0, 1), RET}, true},
    {"global named by a number", {abx(VM_GLOBAL_SET, 0, 0), RET}, false},
    {"upvalue in range", {abc(VM_UPVALUE_GET, 0, 1, 0), abc(VM_UPVALUE_SET, 0, 1, 0), RET}, true},
    {"upvalue out of range", {abc(VM_UPVALUE_SET, 0, 2, 0), RET}, false},
    {"TESTEQ at the end", {abc(VM_TESTEQ, 0, 0, 0), RET}, false},
    {"TESTEQ not followed by a jump", {abc(VM_TESTEQ, 0, 0, 0), NOP, RET}, false},
    {"TESTLT with its jump", {abc(VM_TESTLT, 1, 0, K(0)), jump(0, 0), RET}, true},
    {"LOADNUM skipping past the end", {abc(VM_LOADNUM, 0, 1, 1), RET}, false},
    {"LOADNUM skipping onto the return", {abc(VM_LOADNUM, 0, 1, 1), NOP, RET}, true},
    {"jump onto the return", {jump(0, 0), RET}, true},
    {"backward jump to the start", {NOP, jump(-2, K_GOSUB), RET}, true},
    {"jump past the end", {jump(1, 0), RET}, false},
    {"jump before the start", {jump(-2, 0), RET}, false},
    {"JOIN of B..C", {abc(VM_JOIN, 0, 1, 9), RET}, true},
    {"JOIN with B not below C", {abc(VM_JOIN, 0, 5, 5), RET}, false},
    {"JOIN up to a register past the frame", {abc(VM_JOIN, 0, 1, 10), RET}, false},
    {"JOIN naming a constant", {abc(VM_JOIN, 0, 1, K(0)), RET}, false},
    {"FORSTEP with A+2 the last register", {asbx(VM_FORSTEP, 7, -1), RET}, true},
    {"FORSTEP with A+2 past the registers", {asbx(VM_FORSTEP, 8, -1), RET}, false},
    {"FORSTEP jumping past the end", {asbx(VM_FORSTEP, 0, 1), RET}, false},
    {"FORSTEP jumping before the start", {asbx(VM_FORSTEP, 0, -2), RET}, false},
    {"ITERSTEP staging up to the last register", {abc(VM_ITERSTEP, 0, 0, 4), jump(-2, 0), RET}, true},
    {"ITERSTEP staging past the registers", {abc(VM_ITERSTEP, 0, 0, 5), jump(-2, 0), RET}, false},
    {"ITERSTEP jump past the end", {abc(VM_ITERSTEP, 0, 0, 1), jump(1, 0), RET}, false},
    {"ITERSTEP at the end", {abc(VM_ITERSTEP, 0, 0, 1), RET}, false},
    {"ITERPREP with A+1 the last register", {asbx(VM_ITERPREP, 8, 0), RET}, true},
    {"ITERPREP with A+1 past the registers", {asbx(VM_ITERPREP, 9, 0), RET}, false},
    {"ITERPREP jumping past the end", {asbx(VM_ITERPREP, 0, 1), RET}, false},
    {"CALL arguments up to the last register", {abc(VM_CALL, 5, 5, 1), RET}, true},
    {"CALL arguments past the registers", {abc(VM_CALL, 5, 6, 1), RET}, false},
    {"CALL results up to the last register", {abc(VM_CALL_CATCH, 5, 1, 6), RET}, true},
    {"CALL results past the registers", {abc(VM_CALL_TAIL, 5, 1, 7), RET}, false},
    {"open CALL consumed by RETURN", {abc(VM_CALL, 0, 1, 0), abc(VM_RETURN, 0, 0, 0)}, true},
    {"open CALL consumed by a call", {abc(VM_CALL, 0, 1, 0), abc(VM_CALL_TAIL_CATCH, 0, 0, 1), RET}, true},
    {"open CALL consumed by LISTSETOPEN", {abc(VM_CALL, 1, 1, 0), abx(VM_LISTSETOPEN, 0, 0), RET}, true},
    {"open CALL before a fixed RETURN", {abc(VM_CALL, 0, 1, 0), abc(VM_RETURN, 0, 2, 0)}, false},
    {"open CALL before another instruction", {abc(VM_CALL, 0, 1, 0), NOP, RET}, false},
    {"RETURN up to the last register", {abc(VM_RETURN, 5, 6, 0)}, true},
    {"RETURN past the registers", {abc(VM_RETURN, 5, 7, 0)}, false},
    {"RETURN past the registers with C = 2", {abc(VM_RETURN, 5, 7, 2)}, false},
    {"Gosub RETURN reads no registers", {abc(VM_RETURN, 5, 7, 1)}, true},
    {"LISTSET up to the last register", {abx(VM_LISTSET, 0, 32 + 8), RET}, true},
    {"LISTSET past the registers", {abx(VM_LISTSET, 0, 9), RET}, false},
    {"MAKECLOSURE with its captures",
     {abx(VM_MAKECLOSURE, 0, 0), abc(VM_COPY, 0, 9, 0), abc(VM_UPVALUE_GET, 0, 1, 0), RET},
     true},
    {"MAKECLOSURE of a missing prototype",
     {abx(VM_MAKECLOSURE, 0, 1), abc(VM_COPY, 0, 1, 0), abc(VM_COPY, 0, 1, 0), RET},
     false},
    {"MAKECLOSURE capture is not COPY or UPVALUE_GET",
     {abx(VM_MAKECLOSURE, 0, 0), abc(VM_COPY, 0, 1, 0), NOP, RET},
     false},
    {"MAKECLOSURE captures run past the end", {abx(VM_MAKECLOSURE, 0, 0), RET}, false},
    {"MAKECLOSURE capturing a register past the frame",
     {abx(VM_MAKECLOSURE, 0, 0), abc(VM_COPY, 0, 10, 0), abc(VM_COPY, 0, 1, 0), RET},
     false},
    {"MAKECLOSURE sharing an upvalue out of range",
     {abx(VM_MAKECLOSURE, 0, 0), abc(VM_COPY, 0, 1, 0), abc(VM_UPVALUE_GET, 0, 2, 0), RET},
     false},
    {"METHOD with A+1 the last register", {abc(VM_METHOD, 8, 0, K(1)), RET}, true},
    {"METHOD with A+1 past the registers", {abc(VM_METHOD, 9, 0, K(1)), RET}, false},
    {"unknown opcode is skipped", {0xFFFFFF00u | 50u, RET}, true},
};

// Counts in CALL and RETURN are stored plus one. From R(5), B = 5 in a call covers the function
// and four arguments up to R(9), and C = 6 stores five results in R(5) to R(9); one more passes
// the frame. A count of 0 means "up to the top": a call with C = 0 must be followed at once by an
// instruction that takes such an open list, as a RETURN or call with B = 0 or LISTSETOPEN does.
TEST(Verifier, InstructionChecks) {
    for (const Case &c : cases) {
        TestProto t(c.code);
        // The unknown-opcode row has all operand bits set, which would fail any range check, so
        // its acceptance shows that operands of such an instruction are not examined.
        EXPECT_EQ(vm_verify(t.get()) != 0, c.accepted) << c.what;
    }
}

TEST(Verifier, PrototypeChecks) {
    // The body is a lone RETURN that reads no registers, so the verdicts below depend on the
    // prototype's own fields.
    TestProto t({RET});
    t.p.max_stack = 250;
    EXPECT_TRUE(vm_verify(t.get()));
    t.p.max_stack = 251;
    EXPECT_FALSE(vm_verify(t.get())) << "more registers than RK operands can name";
    // The vararg table takes a register after the parameters: 2 + 1 fits the 3 registers, while 3
    // + 1 does not. The size is lowered first because 251 would be refused by itself.
    t.p.max_stack = 3;
    t.p.n_params = 2;
    t.p.is_vararg = 1;
    EXPECT_TRUE(vm_verify(t.get()));
    t.p.n_params = 3;
    EXPECT_FALSE(vm_verify(t.get())) << "parameters and the vararg table must fit the registers";

    // Two instructions make a table of one line differ from the code length. The prototype above,
    // with no table at all, has already shown that an empty one is accepted.
    TestProto lines({NOP, RET});
    lines.lines = {1, 2};
    EXPECT_TRUE(vm_verify(lines.get()));
    lines.lines = {1};
    EXPECT_FALSE(vm_verify(lines.get())) << "line table neither empty nor one entry per instruction";
}

TEST(Verifier, LastSetterOfARegister) {
    // Queries pass a limit and a register, and the answer is the index of the last instruction
    // before the limit that set it. The two captures after MAKECLOSURE name R(6) in their A field
    // but belong to the closure, so they must not count as setters.
    TestProto t({
        abx(VM_GLOBAL_GET, 3, 1),     // 0
        abc(VM_COPY, 4, 3, 0),        // 1
        abc(VM_CALL, 2, 1, 2),        // 2: sets R(2) and above
        jump(1, 0),                   // 3: followed when tracking
        abc(VM_LOADNUM, 6, 1, 0),     // 4: skipped over
        abx(VM_MAKECLOSURE, 7, 0),    // 5
        abc(VM_COPY, 6, 1, 0),        // 6: a capture, sets nothing
        abc(VM_UPVALUE_GET, 6, 0, 0), // 7: a capture, sets nothing
        abc(VM_METHOD, 8, 0, K(1)),   // 8: sets R(8) and R(9)
        RET,                          // 9
    });
    const qmPrototype *p = t.get();
    EXPECT_EQ(vm_symbolic_exec(p, 2, 4), 1);
    EXPECT_EQ(vm_symbolic_exec(p, 2, 3), 0);
    // The call at 2 names R(2), but its results and scratch space may overwrite everything above,
    // so the earlier load of R(3) at 0 no longer counts.
    EXPECT_EQ(vm_symbolic_exec(p, 3, 3), 2);
    EXPECT_EQ(vm_symbolic_exec(p, 2, 5), 9) << "never set: the final return";
    EXPECT_EQ(vm_symbolic_exec(p, 9, 6), 2) << "the jump skips LOADNUM; captures do not count";
    // The jump at 3 lands on 5, exactly the limit, and is still followed. Otherwise the answer
    // would be the skipped LOADNUM at 4.
    EXPECT_EQ(vm_symbolic_exec(p, 5, 6), 2);
    EXPECT_EQ(vm_symbolic_exec(p, 9, 7), 5);
    // METHOD writes two registers, and R(9) is the second of them, A + 1.
    EXPECT_EQ(vm_symbolic_exec(p, 9, 9), 8);
    EXPECT_EQ(vm_symbolic_exec(p, 100, 8), 8) << "a limit past the code stops at its end";

    TestProto bad({abc(VM_COPY, 0, 10, 0), RET});
    // Code that the verifier refuses, here for reading R(10) of 10 registers, gives -1 instead of
    // an index. Callers must check for that before indexing the code.
    EXPECT_EQ(vm_symbolic_exec(bad.get(), 2, 0), -1);
}

} // namespace
