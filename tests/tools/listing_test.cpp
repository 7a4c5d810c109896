// Listings as the command-line tools read them: the file name and the listing's line numbers where a
// listing names none, its own where it does, nothing added when bare; and the verifier's refusals
// reported with the function, the instruction and the listing line before the player would see them.
#include <gtest/gtest.h>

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

} // namespace
