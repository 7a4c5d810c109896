// The built player on an applet named by something that is no plain file: a FIFO, whose writer may be
// there or gone, and standard input's pipe through /dev/stdin. Start-up reads the applet with several
// opens, so it refuses such a one at once with the error a pipe read through /dev/stdin got, where it
// used to wait for a writer for ever; /dev/stdin of a file still runs, and a FIFO in the configuration
// file's place is passed over without waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace special_files_e2e {
namespace {

const char refused[] = "\nError: Could not read all characters from file!\nCheck if it is read protected!\n";

class SpecialFilesE2e : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-special-files-e2e-XXXXXX"));
        applet =
            qmapplet::build(test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n"
                                                   "GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"hello\"\n"
                                                   "CALL r0, 2, 1\nRETURN r0, 1, 0\n.end\n"));
    }
    void TearDown() override { remove_dir(); }

    // The player on the name, its standard input from in_fd (-1: empty); stdout and stderr captured.
    test_util::Outcome run(const std::string &name, int in_fd = -1) {
        test_util::Outcome r;
        const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = test_util::start_program(test_util::player_path(), {"-PRINTERROR", name}, dir, {},
                                                   out, path("err"), in_fd);
        close(out);
        if (pid < 0) return r;
        const int status = test_util::wait_program(pid);
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        r.out = get("out");
        r.err = get("err");
        return r;
    }
    static std::string banner_and(const std::string &rest) {
        return "QuillmerePlayer 9.1 [Linux] [64-bit]\n \n" + rest;
    }

    std::string applet;
};

// A FIFO with no writer, and one whose writer is there and has written the whole applet: refused
// without a wait either way.
TEST_F(SpecialFilesE2e, AnAppletInAFifoIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo(path("f.qma").c_str(), 0600), 0);
    test_util::Outcome r = run(path("f.qma"));
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, banner_and(refused)) << r;

    // held open for reading and writing, the FIFO has a writer, and the test's own open never waits
    const int held = open(path("f.qma").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, applet.data(), applet.size()), ssize_t(applet.size()));
    r = run(path("f.qma"));
    close(held);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, banner_and(refused)) << r;
}

// /dev/stdin leads to what standard input is: a file runs as the file does, a pipe is refused.
TEST_F(SpecialFilesE2e, DevStdinRunsAFileAndRefusesAPipe) {
    put("a.qma", applet);
    const int file = open(path("a.qma").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    test_util::Outcome r = run("/dev/stdin", file);
    close(file);
    EXPECT_EQ(r.status, 0) << r;
    // the loading line names the file that /dev/stdin leads to
    EXPECT_EQ(r.out,
              banner_and("Loading applet a.qma...done\nPreparing display...done\nAnd Action!\nhello\n"))
        << r;

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(write(p[1], applet.data(), applet.size()), ssize_t(applet.size()));
    close(p[1]);
    r = run("/dev/stdin", p[0]);
    close(p[0]);
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_EQ(r.out, banner_and(refused)) << r;
}

// A FIFO where the configuration file would be, with no writer: passed over as a missing one is.
TEST_F(SpecialFilesE2e, AFifoInTheConfigurationFilesPlaceIsPassedOver) {
    put("a.qma", applet);
    ASSERT_EQ(mkfifo(path("a.ini").c_str(), 0600), 0);
    const test_util::Outcome r = run(path("a.qma"));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out,
              banner_and("Loading applet a.qma...done\nPreparing display...done\nAnd Action!\nhello\n"))
        << r;
}

} // namespace
} // namespace special_files_e2e
