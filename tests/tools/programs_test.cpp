// qmasm and qmapplet as their users run them: a register read after a call overwrote it is a warning
// that names the line and still writes the output; a long listing is refused at its instruction; the
// applet builder takes the declared types by name as well as by number, lists them in its help, and
// names them when it is given one that does not exist; it refuses numbers the container's fields cannot
// hold and plug-in names the player would pass over, and fails when its help cannot be written.
#include <gtest/gtest.h>

#include <filesystem>

#include "startup/marker.h"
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

// A stand-in for the player that --link takes: an image holding one unpatched link marker.
std::string player_image() {
    std::string image(LINK_MARKER_MAKER);
    image.resize(LINK_MARKER_MAKER_SIZE, '\0');
    for (int shift = 24; shift >= 0; shift -= 8)
        image.push_back(char(LINK_MARKER_NOTHING >> shift));
    image.append(reinterpret_cast<const char *>(LINK_MARKER_SIGNATURE), sizeof LINK_MARKER_SIGNATURE);
    return image;
}

// Each number goes into a field of the container that the player reads back at its width, and each
// plug-in becomes NAME.qmp in the player's private folder: a number the field cannot hold, or a name the
// player would pass over, is refused rather than written as another value or an entry that never loads.
// Both ends of every field are taken.
TEST_F(Programs, NumbersAndNamesTheContainerCannotHoldAreRefused) {
    put("main.qasm", ".function main\n RETURN r0, 1, 0\n.end\n");
    put("f.bin", "x");
    put("player", player_image());
    const std::string too_long(252, 'p'); // 256 bytes with ".qmp"
    const std::vector<std::vector<std::string>> refused = {
        {"--declare", "257:1:x.png"},
        {"--declare", "-1:1:x.png"},
        {"--declare", "4294967297:4294967298:file"},
        {"--declare", "brush:4294967296:x"},
        {"--declare", "1:-2147483649:x"},
        {"--declare", "1:1:x", "--load-flags", "4294967296"},
        {"--warning", "-2147483649:text"},
        {"--version", "265.1"},
        {"--version", "9.-1"},
        {"--flags", "4294967296"},
        {"--encoding", "256"},
        {"--label", "start=-2147483649"},
        {"--include", "1:4294967296:0:lib.qws"},
        {"--icon", "65536x16=f.bin"},
        {"--icon", "0x16=f.bin"},
        {"--icon", "16x65536=f.bin"},
        {"--icon", "16x16:256=f.bin"},
        {"--display-mode", "-1"},
        {"--display-size", "70000,480"},
        {"--display-size", "640,-32769"},
        {"--depth", "256"},
        {"--hide-titlebar", "256"},
        {"--backfill-color", "4294967296"},
        {"--legacy-size", "32768,480"},
        {"--chunk", "256:00"},
        {"--chunk", "37:-1"},
        {"--link", "player", "--plugin", "../evil=f.bin"},
        {"--link", "player", "--plugin", ".hid=f.bin"},
        {"--link", "player", "--plugin", "a\\b=f.bin"},
        {"--link", "player", "--plugin", "=f.bin"},
        {"--link", "player", "--plugin", too_long + "=f.bin"},
    };
    for (const std::vector<std::string> &options : refused) {
        std::vector<std::string> args = {"--code", "main.qasm", "-o", "a.qma"};
        args.insert(args.end(), options.begin(), options.end());
        const std::string what = options[options.size() - 2] + " " + options.back();
        const test_util::Outcome r = qmapplet(args);
        EXPECT_EQ(r.status, 1) << what << "\n" << r;
        EXPECT_EQ(r.err.rfind("qmapplet: bad " + what, 0), 0u) << r;
        EXPECT_FALSE(std::filesystem::exists(path("a.qma"))) << what;
    }
    const std::string longest(251, 'p');
    const test_util::Outcome r = qmapplet({"--code",
                                           "main.qasm",
                                           "--declare",
                                           "255:-2147483648:x",
                                           "--declare",
                                           "0:4294967295:y",
                                           "--version",
                                           "255.0",
                                           "--icon",
                                           "65535x0:255=f.bin",
                                           "--icon",
                                           "1x65535=f.bin",
                                           "--display-size",
                                           "-32768,32767",
                                           "--legacy-size",
                                           "32767,-32768",
                                           "--depth",
                                           "255",
                                           "--encoding",
                                           "0",
                                           "--flags",
                                           "4294967295",
                                           "--chunk",
                                           "255:",
                                           "--backfill-color",
                                           "-2147483648",
                                           "--link",
                                           "player",
                                           "--plugin",
                                           "a..b=f.bin",
                                           "--plugin",
                                           longest + "=f.bin",
                                           "-o",
                                           "a"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(get("a").find(longest + '\0'), std::string::npos);
}

// A number that cannot be read at all is called so, not out of range ("08" is no number in C syntax,
// where a leading 0 makes it octal); a text longer than its 16-bit length field counts is refused
// rather than written over what follows it.
TEST_F(Programs, NoNumberAndTooLongATextAreSaidSo) {
    put("main.qasm", ".function main\n RETURN r0, 1, 0\n.end\n");
    put("f.bin", "x");
    struct Case {
        std::vector<std::string> options;
        std::string message;
    };
    const Case cases[] = {
        {{"--version", "9.08"}, "08 is not a number"},
        {{"--version", "9."}, "a number is missing"},
        {{"--version", "9"}, "(MAJOR.MINOR)"},
        {{"--flags", "abc"}, "abc is not a number"},
        {{"--flags", "0x"}, "0x is not a number"},
        {{"--encoding", "1.5"}, "1.5 is not a number"},
        {{"--label", "start=one"}, "one is not a number"},
        {{"--include", "1:x:0:lib.qws"}, "x is not a number"},
        {{"--icon", "16xq=f.bin"}, "q is not a number"},
        {{"--display-size", "640,"}, "a number is missing"},
        {{"--declare", "brush:one:x.png"}, "the id one is not a number"},
        {{"--declare", "brush:99999999999999999999:x.png"}, "goes into 32 bits"},
        {{"--declare", "99999999999999999999:1:x.png"}, "goes into a byte"},
        {{"--warning", "w:text"}, "w is not a number"},
        {{"--chunk", "z:00"}, "z is not a number"},
        {{"--flags", "99999999999999999999"}, "the container holds it in 32 bits"},
        {{"--legacy-title", std::string(65536, 't')},
         ": 65536 bytes, but the container counts its length in 16 bits (at most 65535 bytes)"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--code", "main.qasm", "-o", "a.qma"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string what = c.options[0] + " " + c.options[1].substr(0, 40);
        const test_util::Outcome r = qmapplet(args);
        EXPECT_EQ(r.status, 1) << what << "\n" << r;
        EXPECT_EQ(r.err.rfind("qmapplet: bad " + c.options[0], 0), 0u) << what << "\n" << r;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r;
        const bool unreadable = c.message.find("not a number") != std::string::npos ||
                                c.message.find("missing") != std::string::npos;
        if (unreadable) {
            EXPECT_EQ(r.err.find("the container holds"), std::string::npos) << r;
        }
        EXPECT_FALSE(std::filesystem::exists(path("a.qma"))) << what;
    }
    // the longest title that fits is written whole
    const std::string longest(65535, 't');
    const test_util::Outcome r = qmapplet({"--code", "main.qasm", "--legacy-title", longest, "-o", "a.qma"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(get("a.qma").find(std::string("\xFF\xFF") + longest), std::string::npos);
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
