// qmasm and qmapplet as their users run them: a register read after a call overwrote it is a warning
// that names the line and still writes the output; a long listing is refused at its instruction; the
// applet builder takes the declared types by name as well as by number, lists them in its help, and
// names them when it is given one that does not exist; it refuses declared numbers its 32-bit fields
// cannot hold, and fails when its help cannot be written.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

class Programs : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-tools-programs-XXXXXX"); }
    void TearDown() override { remove_dir(); }
    test_util::Outcome qmasm(const std::vector<std::string> &args) {
        return test_util::run_program(QM_QMASM, args, dir);
    }
    test_util::Outcome qmapplet(const std::vector<std::string> &args) {
        return test_util::run_program(QM_QMAPPLET, args, dir);
    }
};

// The count in r5 sits above the CALL's register r0: the call takes it.
const char kLost[] = R"(.function main
    LOADNUM     r5, 41, 0
    GLOBAL_GET  r0, "consoleprint"
    LOADCONST   r1, "counting"
    CALL        r0, 2, 1
    ADD         r5, r5, 1
    RETURN      r5, 2, 0
.end
)";

TEST_F(Programs, ARegisterLostToACallIsAWarning) {
    put("lost.qasm", kLost);
    const std::string what =
        "line 6: function main, instruction 4 (ADD r5, r5, 1): reads r5, which the CALL at "
        "line 5 (CALL r0, 2, 1) overwrote";
    test_util::Outcome r = qmasm({"lost.qasm", "-o", "lost.qmb"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.err.find("qmasm: lost.qasm: warning: " + what), std::string::npos) << r;
    EXPECT_FALSE(get("lost.qmb").empty());
    r = qmapplet({"--code", "lost.qasm", "-o", "lost.qma"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.err.find("qmapplet: warning: lost.qasm: " + what), std::string::npos) << r;
    EXPECT_FALSE(get("lost.qma").empty());
    // kept below the call's register, it is no trap
    put("kept.qasm", ".function main\n LOADNUM r0, 41, 0\n GLOBAL_GET r1, \"consoleprint\"\n"
                     " LOADCONST r2, \"counting\"\n CALL r1, 2, 1\n ADD r0, r0, 1\n RETURN r0, 2, 0\n.end\n");
    r = qmasm({"kept.qasm", "-o", "kept.qmb"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
}

// 60,000 instructions and one of them refused: named, in a few verifier passes.
TEST_F(Programs, ALongListingIsRefusedAtItsInstruction) {
    std::string text = ".function main\n    .regs 4\n";
    for (int i = 0; i < 60000; i++)
        text += i == 40000 ? "    COPY r9, r1\n" : "    LOADNUM r1, 1, 0\n";
    text += "    RETURN r0, 1, 0\n.end\n";
    put("long.qasm", text);
    const test_util::Outcome r = qmasm({"long.qasm", "-o", "long.qmb"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("line 40003: function main, instruction 40000 (COPY r9, r1)"), std::string::npos)
        << r;
}

TEST_F(Programs, DeclaredTypesByName) {
    put("main.qasm", ".function main\n RETURN r0, 1, 0\n.end\n");
    put("beep.wav", "RIFF....WAVE");
    // a name in any case writes what its number writes
    ASSERT_EQ(qmapplet({"--code", "main.qasm", "--embed", "Sample:3:beep.wav", "--declare", "BGPIC:1:pic.png",
                        "--declare", "palettefile:2:pal.iff", "-o", "a.qma"})
                  .status,
              0);
    ASSERT_EQ(qmapplet({"--code", "main.qasm", "--embed", "4:3:beep.wav", "--declare", "0:1:pic.png",
                        "--declare", "19:2:pal.iff", "-o", "b.qma"})
                  .status,
              0);
    EXPECT_EQ(get("a.qma"), get("b.qma"));
    // a type that does not exist is named with the ones that do
    const test_util::Outcome bad =
        qmapplet({"--code", "main.qasm", "--embed", "sound:1:beep.wav", "-o", "c.qma"});
    EXPECT_EQ(bad.status, 1) << bad;
    EXPECT_NE(
        bad.err.find("no type sound; the types are bgpic (0), brush (1), anim (2), music (3), sample (4)"),
        std::string::npos)
        << bad;
    EXPECT_NE(bad.err.find("catalog (20), palette (21)"), std::string::npos) << bad;
    // the help lists them, on standard output
    const test_util::Outcome help = qmapplet({"--help"});
    EXPECT_EQ(help.status, 0) << help;
    EXPECT_NE(help.out.find("TYPE: bgpic brush anim music sample button keydown sprite"), std::string::npos)
        << help;
}

// The container holds a declaration's type and id in 32 bits: a number beyond them is refused, not cut
// down to another declaration, while each end of the range is taken.
TEST_F(Programs, DeclaredNumbersBeyond32BitsAreRefused) {
    put("main.qasm", ".function main\n RETURN r0, 1, 0\n.end\n");
    for (const char *arg : {"4294967297:4294967298:file", "brush:4294967296:x", "1:-2147483649:x"}) {
        const test_util::Outcome r = qmapplet({"--code", "main.qasm", "--declare", arg, "-o", "a.qma"});
        EXPECT_EQ(r.status, 1) << arg << "\n" << r;
        EXPECT_EQ(r.err.rfind(std::string("qmapplet: bad --declare ") + arg, 0), 0u) << r;
    }
    const test_util::Outcome r = qmapplet({"--code", "main.qasm", "--declare", "4294967295:-2147483648:x",
                                           "--declare", "-2147483648:4294967295:y", "-o", "a.qma"});
    EXPECT_EQ(r.status, 0) << r;
}

// Help that could not be written is a failure, not an exit status of 0.
TEST_F(Programs, HelpThatCannotBeWrittenFails) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    const test_util::Outcome r =
        test_util::run_program("/bin/sh", {"-c", "\"$0\" --help > /dev/full", QM_QMAPPLET}, dir);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("qmapplet: cannot write the help: No space left on device"), std::string::npos) << r;
}

} // namespace
