// Listings as the command-line tools read them: the file name and the listing's line numbers where a
// listing names none, its own where it does, nothing added when bare; nested functions defined at their
// .function line (line 0 is the main function's); and the verifier's refusals reported with the
// function, the instruction and the listing line before the player would see them, found in a few passes
// however long the function.
#include <gtest/gtest.h>

#include <bit>

#include "engine/api.h"
#include "engine/vm.h"
#include "qmasm/qmasm.h"

namespace {

qmasm::Listing parsed(const char *text, const qmasm::ListingDefaults &defaults) {
    qmasm::Listing l;
    std::string error;
    EXPECT_TRUE(qmasm::parse_listing(text, defaults, &l, &error)) << error;
    return l;
}

// Line 1 is the .function line, so the instructions sit on lines 2 to 4 and 7 to 8.
const char kNested[] = R"(.function main
    LOADNUM     r0, 1, 0
    MAKECLOSURE r1, inner
    RETURN      r0, 1, 0
    .function inner
        .line 40
        LOADNUM r0, 2, 0
        RETURN  r0, 2, 0
    .end
.end
)";

TEST(Listing, NamesItsFileAndLinesUnlessItSaysOrIsBare) {
    const qmasm::Listing l = parsed(kNested, {"@prog.qasm", true});
    ASSERT_TRUE(l.main.source);
    EXPECT_EQ(*l.main.source, "@prog.qasm");
    EXPECT_EQ(l.main.lines, (std::vector<int>{2, 3, 4}));
    ASSERT_EQ(l.main.protos.size(), 1u);
    EXPECT_FALSE(l.main.protos[0].source);                         // it takes the enclosing function's
    EXPECT_EQ(l.main.protos[0].lines, (std::vector<int>{40, 40})); // its own .line wins

    // the chunk carries them: the loader gives them back
    std::string error, chunk = qmasm::to_chunk(l.main, &error);
    qmasm::Function back;
    ASSERT_TRUE(qmasm::from_chunk(chunk, &back, &error)) << error;
    EXPECT_EQ(back.lines, (std::vector<int>{2, 3, 4}));

    const qmasm::Listing bare = parsed(kNested, {"", false});
    EXPECT_FALSE(bare.main.source);
    EXPECT_TRUE(bare.main.lines.empty());
    EXPECT_EQ(qmasm::to_chunk(bare.main, &error),
              qmasm::assemble(kNested, &error)); // as the library writes it

    const qmasm::Listing own =
        parsed(".function main\n.source \"@given.qws\"\nRETURN r0, 1, 0\n.end\n", {"@prog.qasm", true});
    EXPECT_EQ(*own.main.source, "@given.qws");
}

TEST(Listing, VerifierRefusalsNameFunctionInstructionAndLine) {
    struct Case {
        const char *text, *want;
    } cases[] = {
        // the nested function's last instruction is no RETURN: the function and its last line
        {".function main\nMAKECLOSURE r0, helper\nRETURN r0, 1, 0\n.function helper\nLOADNUM r0, 1, "
         "0\n.end\n.end\n",
         "line 5: function helper: its last instruction is not a RETURN"},
        // a register beyond .regs
        {".function main\n.regs 2\nLOADNUM r0, 1, 0\nADD r1, r0, r5\nRETURN r0, 1, 0\n.end\n",
         "line 4: function main, instruction 1 (ADD r1, r0, r5): an operand names something"},
        // a test without the JUMP it takes
        {".function main\nLOADNUM r0, 1, 0\nTESTEQ 1, r0, 1\nLOADNUM r0, 2, 0\nRETURN r0, 1, 0\n.end\n",
         "line 3: function main, instruction 1 (TESTEQ 1, r0, 1): a test must be followed by the JUMP"},
        // a call keeping all results, properly consumed, whose arguments run past the registers: the
        // register count, not the rule on what follows it
        {".function main\n.regs 10\nGLOBAL_GET r5, \"f\"\n"
         "CALL r5, 20, 0\nCALL r0, 0, 1\nRETURN r0, 1, 0\n.end\n",
         "line 4: function main, instruction 1 (CALL r5, 20, 0): an operand names something the function "
         "does not have (it has 10 registers"},
        // a closure of an existing function, its register beyond them: the listing's name of the function
        {".function main\n.regs 10\nMAKECLOSURE r12, f\n"
         "RETURN r0, 1, 0\n.function f\nRETURN r0, 1, 0\n.end\n.end\n",
         "line 3: function main, instruction 0 (MAKECLOSURE r12, f): an operand names something the function "
         "does not have (it has 10 registers"},
        // a call keeping all results, followed by a plain instruction
        {".function main\nGLOBAL_GET r0, \"f\"\nCALL r0, 1, 0\nLOADNUM r0, 1, 0\nRETURN r0, 1, 0\n.end\n",
         "line 3: function main, instruction 1 (CALL r0, 1, 0): a call that keeps all its results"},
    };
    for (const Case &c : cases) {
        const qmasm::Listing l = parsed(c.text, {"@x.qasm", true});
        qmasm::Refusal why;
        ASSERT_FALSE(qmasm::verify(l.main, &why)) << c.text;
        const std::string text = qmasm::refusal_text(l, why);
        EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
        EXPECT_NE(text.find("(1203)"), std::string::npos) << text;
        // and the player's loader does refuse it
        std::string error;
        const std::string chunk = qmasm::assemble(c.text, &error);
        ASSERT_FALSE(chunk.empty()) << error;
        EXPECT_TRUE(qmasm::disassemble(chunk, &error).empty());
        EXPECT_NE(error.find("Bad bytecode!"), std::string::npos) << error;
    }
    qmasm::Refusal why;
    EXPECT_TRUE(qmasm::verify(parsed(kNested, {"@prog.qasm", true}).main, &why)) << why.reason;
}

// A long function refused at one instruction: the refusal names that one, wherever it lies.
TEST(Listing, RefusalsInLongFunctionsNameTheirInstruction) {
    constexpr int kLength = 5000;
    for (int bad : {0, 1, 2499, kLength - 1}) {
        std::string text = ".function main\n.regs 2\n";
        for (int pc = 0; pc < kLength; pc++)
            text += pc == bad ? "COPY r7, r1\n" : "LOADNUM r1, 1, 0\n";
        text += "RETURN r0, 1, 0\n.end\n";
        qmasm::Refusal why;
        ASSERT_FALSE(qmasm::verify(parsed(text.c_str(), {"", true}).main, &why));
        EXPECT_EQ(why.pc, bad);
        EXPECT_NE(why.reason.find("an operand names something"), std::string::npos) << why.reason;
    }
}

// The search behind it asks a number of questions that grows with the logarithm of the length (a
// verifier pass each), and finds the shortest failing prefix of every length.
TEST(Listing, ShortestFailingPrefixTakesLogarithmicallyManyPasses) {
    for (int n : {1, 2, 3, 1000, 120000})
        for (int first : {0, 1, n / 2, n - 1, n}) { // n: no prefix fails
            int passes = 0;
            const int got = qmasm::shortest_failing_prefix(n, [&](int len) {
                passes++;
                return len > first;
            });
            EXPECT_EQ(got, first < n ? first + 1 : 0) << n << " " << first;
            EXPECT_LE(passes, 2 + std::bit_width(unsigned(n))) << n << " " << first;
        }
}

// Line 0 marks the main function: the player treats a function defined there as a main chunk (no frame
// plan, errors naming no function, label jumps allowed). A nested function is defined at its .function's
// line unless it says otherwise; the main function stays at 0.
TEST(Listing, NestedFunctionsAreDefinedAtTheirFunctionLine) {
    const char text[] = R"(.function main
    MAKECLOSURE r0, outer
    MAKECLOSURE r1, zero
    RETURN      r0, 1, 0
    .function outer
        MAKECLOSURE r0, inner
        RETURN      r0, 1, 0
        .function inner
            RETURN  r0, 1, 0
        .end
    .end
    .function zero
        .linedefined 0
        RETURN  r0, 1, 0
    .end
.end
)";
    for (bool listing : {false, true}) {
        qmasm::Function f;
        std::string error;
        if (listing)
            f = parsed(text, {"@x.qasm", true}).main;
        else
            ASSERT_TRUE(qmasm::parse(text, &f, &error)) << error;
        EXPECT_EQ(f.line_defined, 0);
        EXPECT_EQ(f.protos[0].line_defined, 5);
        EXPECT_EQ(f.protos[0].protos[0].line_defined, 8);
        EXPECT_EQ(f.protos[1].line_defined, 0); // said so, as a test of a malformed chunk may
    }
    // the text form keeps them, an explicit 0 included: disassembly reassembles to the same bytes
    std::string error;
    const std::string chunk = qmasm::assemble(text, &error);
    ASSERT_FALSE(chunk.empty()) << error;
    const std::string back = qmasm::disassemble(chunk, &error);
    EXPECT_EQ(qmasm::assemble(back, &error), chunk) << back;
}

int jump_to_start(qmVmState *) {
    vm_jump_distance = -vm_call_position; // to the main function's first instruction
    return -1;
}

// A label jump from inside a nested function is refused (1150), as the player refuses it from a
// function of a compiled script.
TEST(Listing, ALabelJumpFromANestedFunctionIsRefused) {
    std::string error;
    const std::string chunk = qmasm::assemble(R"(.function main
    MAKECLOSURE r0, handler
    CALL        r0, 1, 1
    RETURN      r0, 1, 0
    .function handler
        GLOBAL_GET r0, "jump"
        CALL       r0, 1, 1
        RETURN     r0, 1, 0
    .end
.end
)",
                                              &error);
    ASSERT_FALSE(chunk.empty()) << error;
    qmVmState *L = vm_open();
    ASSERT_NE(L, nullptr);
    vm_push_command(L, jump_to_start, 0);
    vm_push_string(L, "jump");
    vm_insert(L, -2);
    vm_set_field(L, VM_GLOBALS_INDEX);
    ASSERT_EQ(qmasm::load(L, chunk), 0);
    EXPECT_EQ(vm_protected_call(L, 0, 0, 0), ERR_FUNCJMP);
    vm_close(L);
}

} // namespace
