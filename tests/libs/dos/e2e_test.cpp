// The built player on applets that work with files in a directory of the test's: one writes a file,
// copies it into a new directory, lists that directory, reads the copy back and deletes the original;
// another opens a file that is not there without trapping the error and ends with its report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

// The raw literal leaves "\x00\xff" as typed, so the applet builder decodes it and not C++. In
// CALL the second operand counts the function with its arguments and the third is one more than
// the results kept: "4, 3" passes three arguments and keeps two results, which are copied to r6
// and r7 because debugprint takes its arguments from consecutive registers.
const char files_applet[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "openfile"
LOADNUM r1, 1, 0
LOADCONST r2, "a.txt"
LOADCONST r3, 1006
CALL r0, 4, 1
.line 2
GLOBAL_GET r0, "writeline"
LOADNUM r1, 1, 0
LOADCONST r2, "hello"
CALL r0, 3, 1
GLOBAL_GET r0, "writebytes"
LOADNUM r1, 1, 0
LOADCONST r2, "\x00\xff"
CALL r0, 3, 1
GLOBAL_GET r0, "closefile"
LOADNUM r1, 1, 0
CALL r0, 2, 1
.line 3
GLOBAL_GET r0, "copyfile"
LOADCONST r1, "a.txt"
LOADCONST r2, "backup/deep"
CALL r0, 3, 1
.line 4
GLOBAL_GET r0, "readdirectory"
LOADCONST r1, "backup/deep"
TABLE_NEW r2, 0, 0
TABLE_NEW r3, 0, 0
CALL r0, 4, 3
GLOBAL_GET r4, "debugprint"
INDEX_GET r5, r2, 0
COPY r6, r0
COPY r7, r1
CALL r4, 4, 1
.line 5
GLOBAL_GET r0, "deletefile"
LOADCONST r1, "a.txt"
CALL r0, 2, 1
GLOBAL_GET r0, "debugprint"
GLOBAL_GET r1, "filesize"
LOADCONST r2, "a.txt"
CALL r1, 2, 2
GLOBAL_GET r2, "filesize"
LOADCONST r3, "backup/deep/a.txt"
CALL r2, 2, 2
CALL r0, 3, 1
RETURN r0, 1, 0
.end
)";

// The .source and .line directives supply the "main.qws:2" of the report, so moving openfile to
// another .line changes the expected text.
const char missing_applet[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "before"
CALL r0, 2, 1
.line 2
GLOBAL_GET r0, "openfile"
LOADNUM r1, 1, 0
LOADCONST r2, "missing.txt"
CALL r0, 3, 1
.line 3
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "after"
CALL r0, 2, 1
RETURN r0, 1, 0
.end
)";

// Two files left open at the end, one of them losing what it was given.
const char left_open_applet[] = R"(.function main
GLOBAL_GET r0, "openfile"
LOADNUM r1, 1, 0
LOADCONST r2, "/dev/full"
LOADCONST r3, 1006
CALL r0, 4, 1
GLOBAL_GET r0, "writeline"
LOADNUM r1, 1, 0
LOADCONST r2, "lost"
CALL r0, 3, 1
GLOBAL_GET r0, "openfile"
LOADNUM r1, 2, 0
LOADCONST r2, "kept.txt"
LOADCONST r3, 1006
CALL r0, 4, 1
GLOBAL_GET r0, "writeline"
LOADNUM r1, 2, 0
LOADCONST r2, "kept"
CALL r0, 3, 1
RETURN r0, 1, 0
.end
)";

class DosE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    // TearDown runs even when this fails, so remove_dir must cope with a directory that make_dir
    // did not finish. ASSERT_NO_FATAL_FAILURE is needed because an ASSERT inside a helper leaves
    // just the helper.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-dos-e2e-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    void TearDown() override { remove_dir(); }
    void build(const char *code) {
        put("dos.qma", qmapplet::build(test_util::main_applet(code)));
    }
    test_util::Outcome run() {
        return test_util::run_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("dos.qma")},
                                      dir);
    }
};

TEST_F(DosE2E, WriteCopyListAndDelete) {
    ASSERT_NO_FATAL_FAILURE(build(files_applet));
    const test_util::Outcome r = run();
    EXPECT_EQ(r.status, 0) << r;
    // One name with the counts 1 and 0 from readdirectory; then -1 for the deleted a.txt and 8 for
    // its copy, "hello\n" being 6 bytes and writebytes adding 2.
    EXPECT_EQ(r.out, "a.txt 1 0\n-1 8\n") << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_FALSE(std::filesystem::exists(path("a.txt")));
    // The length 8 is given because the literal holds a NUL, at which a plain conversion would
    // stop.
    put("expected.bin", std::string("hello\n\x00\xff", 8));
    EXPECT_EQ(std::system(("cmp -s " + path("expected.bin") + " " + path("backup/deep/a.txt")).c_str()), 0);
}

TEST_F(DosE2E, AnUntrappedReadErrorEndsWithItsReport) {
    ASSERT_NO_FATAL_FAILURE(build(missing_applet));
    const test_util::Outcome r = run();
    EXPECT_EQ(r.status, 1) << r;
    // Comparing the whole output also proves that "after" was not printed: the error ended the
    // applet at its second line.
    EXPECT_EQ(r.out, "before\n\nmain.qws:2: Cannot read file missing.txt !\n") << r;
}

TEST_F(DosE2E, AFileLeftOpenThatLosesItsBytesIsNamedAtTheEnd) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not there to write to";
    ASSERT_NO_FATAL_FAILURE(build(left_open_applet));
    const test_util::Outcome r = run();
    // Losing the bytes changes stderr but not the exit status.
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "QuillmerePlayer: /dev/full: Could not write all characters to file!\n"
                     "Check if there is enough free space!\n")
        << r;
    // The applet has no closefile, so this text reaches the disk in the closing at the end, which
    // the failure of the other file must not cut short.
    EXPECT_EQ(get("kept.txt"), "kept\n");
}

} // namespace
