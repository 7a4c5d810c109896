// The built player on an applet that runs helper programs with Execute and Run, compresses and expands a
// file, applies a patch, and dumps a memory block; its output, the files and the exit status are checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "qmapplet/qmapplet.h"
#include "test_util/ending.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

// Assembles a five-line applet, builds it into p.qma and has the real player run it in a temporary
// directory, so the commands and the error report are checked from outside. The shell scripts and
// binary inputs are laid down first; afterwards the output, the exit status and the files left
// behind are compared. The applet uses relative names, so its files belong in that directory. The
// failing command has to stay last, since its error ends the run.
const char programs_applet[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "execute"
LOADCONST r1, "\"./my helper\" one two"
CALL r0, 2, 1
GLOBAL_GET r0, "run"
LOADCONST r1, "./runner"
LOADCONST r2, "a \"b c\""
CALL r0, 3, 1
.line 2
GLOBAL_GET r0, "debugprint"
GLOBAL_GET r1, "compressfile"
LOADCONST r2, "src.bin"
LOADCONST r3, "src.qmpk"
CALL r1, 3, 2
GLOBAL_GET r2, "decompressfile"
LOADCONST r3, "src.qmpk"
LOADCONST r4, "back.bin"
CALL r2, 3, 2
CALL r0, 3, 1
.line 3
GLOBAL_GET r0, "openfile"
LOADNUM r1, 1, 0
LOADCONST r2, "src.bin"
CALL r0, 3, 1
GLOBAL_GET r0, "openfile"
LOADNUM r1, 2, 0
LOADCONST r2, "patch.bin"
CALL r0, 3, 1
GLOBAL_GET r0, "openfile"
LOADNUM r1, 3, 0
LOADCONST r2, "out.bin"
LOADCONST r3, 1006
CALL r0, 4, 1
GLOBAL_GET r0, "applypatch"
LOADNUM r1, 1, 0
LOADNUM r2, 2, 0
LOADNUM r3, 3, 0
CALL r0, 4, 1
GLOBAL_GET r0, "closefile"
LOADNUM r1, 3, 0
CALL r0, 2, 1
.line 4
GLOBAL_GET r0, "allocmem"
LOADNUM r1, 1, 0
LOADNUM r2, 3, 0
CALL r0, 3, 1
GLOBAL_GET r0, "poke"
LOADNUM r1, 1, 0
LOADNUM r2, 0, 0
LOADCONST r3, 16706
LOADNUM r4, 6, 0
CALL r0, 5, 1
GLOBAL_GET r0, "poke"
LOADNUM r1, 1, 0
LOADNUM r2, 2, 0
LOADNUM r3, 10, 0
LOADNUM r4, 7, 0
CALL r0, 5, 1
GLOBAL_GET r0, "dumpmem"
LOADNUM r1, 1, 0
CALL r0, 2, 1
.line 5
GLOBAL_GET r0, "execute"
LOADCONST r1, "\"./missing"
CALL r0, 2, 1
RETURN r0, 1, 0
.end
)";

class ProgramsE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-prog-e2e-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    void TearDown() override { remove_dir(); }
    // Makes a helper that can be started by name: the #! line picks the shell, the mode adds the
    // execute bit.
    void script(const std::string &name, const std::string &body) {
        put(name, "#!/bin/sh\n" + body);
        chmod(path(name).c_str(), 0755);
    }
};

TEST_F(ProgramsE2E, HelpersPacksPatchesAndDumps) {
    std::string error;
    qmapplet::Applet a;
    a.code = qmapplet::assemble(programs_applet, &error);
    ASSERT_FALSE(a.code.empty()) << error;
    a.includes.push_back({27, 1, 100000, 0, "main.qws", "@main.qws"});
    put("p.qma", qmapplet::build(a));
    script("my helper", "echo \"$#:$*\" > helper.txt\n");
    // The rename keeps the polling below from seeing run.txt half written.
    script("runner", "echo \"$#:$2\" > run.tmp; mv run.tmp run.txt\n");
    put("src.bin", std::string("\x00\xff\x10\x20", 4));
    put("patch.bin", "\xff\xff");
    const test_util::Outcome r =
        test_util::run_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("p.qma")}, dir);
    EXPECT_EQ(r.status, 1) << r; // the last line's unclosed quote is an untrapped error
    // 20 is 8 header bytes plus a 12-byte zlib stream, 4 the unpacked size. The poked 16706 is
    // 0x4142 and shows as 41 42, high byte first; 10 shows as 0a. The 39 spaces fill 13 absent
    // bytes at three columns each, as in a row of 16.
    EXPECT_EQ(r.out, "20 4\n00000000: 41 42 0a " + std::string(39, ' ') +
                         "AB.\n\nmain.qws:5: Wrong usage/parameters for this command!\nRead the documentation!\n")
        << r;
    EXPECT_EQ(get("helper.txt"), "2:one two\n");
    EXPECT_EQ(get("back.bin"), get("src.bin"));
    // The two patch bytes are XORed into the first two source bytes (00^ff = ff, ff^ff = 00); past
    // the patch's end each byte is complemented (10 to ef, 20 to df).
    EXPECT_EQ(get("out.bin"), std::string("\xff\x00\xef\xdf", 4));
    // the program the player left running writes its file when it gets its turn
    std::string ran;
    test_util::wait_until([&] { return !(ran = get("run.txt")).empty(); });
    EXPECT_EQ(ran, "2:b c\n");
}

} // namespace
