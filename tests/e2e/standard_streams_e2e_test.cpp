// The player's standard streams through pipes: a script that reads "::stdin" while it is not at its end
// gets exactly the lines sent, with no empty line after the last; and every line it prints arrives when
// the description of its standard output is non-blocking (another program sharing it made it so) and
// another writer keeps filling the pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>

#include "test_util/applet.h"
#include "test_util/ending.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace standard_streams_e2e {
namespace {

namespace fs = std::filesystem;

class StandardStreamsE2e : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-standard-streams-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // Starts the player on main's code (calls from r10 up, so that r0 and r1 hold across them).
    pid_t start(const std::string &code, int in_fd, int out_fd) {
        put("a.qma",
            qmapplet::build(test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" + code +
                                                   "RETURN r0, 1, 0\n.end\n")));
        return test_util::start_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("a.qma")},
                                        dir, {"SDL_AUDIODRIVER=dummy"}, out_fd, path("err"), in_fd);
    }
};

// While Not Eof(1): last = ReadLine(1), count + 1; then DebugPrint(count, last).
TEST_F(StandardStreamsE2e, ReadingStandardInputUntilItsEndGivesEveryLineOnce) {
    const std::string code =
        "GLOBAL_GET r10, \"openfile\"\nLOADCONST r11, 1\nLOADCONST r12, \"::stdin\"\n"
        "CALL r10, 3, 1\nLOADNUM r0, 0, 0\nLOADCONST r1, \"none\"\n"
        "loop:\nGLOBAL_GET r10, \"eof\"\nLOADCONST r11, 1\nCALL r10, 2, 2\n"
        "TEST r10, r10, 1\nJUMP done\n"
        "GLOBAL_GET r10, \"readline\"\nLOADCONST r11, 1\nCALL r10, 2, 2\n"
        "COPY r1, r10\nADD r0, r0, 1\nJUMP loop\n"
        "done:\nGLOBAL_GET r10, \"debugprint\"\nCOPY r11, r0\nCOPY r12, r1\nCALL r10, 3, 1\n";
    constexpr int kLines = 3000;
    std::string sent;
    for (int i = 1; i <= kLines; i++)
        sent += std::to_string(i) + "\n";
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = start(code, in[0], out);
    close(in[0]);
    close(out);
    // the lines go in blocks as a program that writes them would send them; the end is the writer's close
    for (size_t at = 0; at < sent.size();) {
        const ssize_t n = write(in[1], sent.data() + at, std::min<size_t>(4000, sent.size() - at));
        ASSERT_GT(n, 0);
        at += size_t(n);
    }
    close(in[1]);
    const test_util::Ended e = test_util::end_program(pid, 0, 60);
    EXPECT_EQ(e.how, "status 0") << get("err");
    EXPECT_EQ(get("out"), std::to_string(kLines) + " " + std::to_string(kLines) + "\n");
    EXPECT_EQ(get("err"), "");
}

// The test fills the pipe and makes its description non-blocking before the player starts; once the
// player tells it is about to print (the file "ready"), a second writer of the test keeps putting filler
// bytes into the pipe whenever it has room, racing the player for it, while the test reads everything.
// Without the filler bytes, what arrived is exactly the lines printed, and the player ends with 0.
TEST_F(StandardStreamsE2e, EveryPrintedLineArrivesThroughANonBlockingPipeThatAnotherWriterFills) {
    constexpr int kLines = 20000;
    const std::string code = "GLOBAL_GET r10, \"stringtofile\"\nLOADCONST r11, \"ready\"\nLOADCONST r12, "
                             "\"ready\"\nCALL r10, 3, 1\nLOADNUM r0, 0, 0\n"
                             "loop:\nADD r0, r0, 1\nGLOBAL_GET r10, \"debugprint\"\nLOADCONST r11, \"line\"\n"
                             "COPY r12, r0\nCALL r10, 3, 1\nTESTLT 1, r0, " +
                             std::to_string(kLines) + "\nJUMP loop\n";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
    // A write of at most PIPE_BUF bytes goes in whole or not at all; one of a page takes the room that
    // a read of a page makes, so that the two writers race for every bit of room the test makes.
    const std::string filler(PIPE_BUF, 'F');
    while (write(p[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    const pid_t pid = start(code, -1, p[1]);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test_util::wait_until([&] { return fs::exists(path("ready")); })) << get("err");

    std::atomic<bool> stop{false};
    std::thread second_writer([&] {
        while (!stop) {
            if (write(p[1], filler.data(), filler.size()) > 0) continue;
            pollfd w{p[1], POLLOUT, 0};
            poll(&w, 1, 10); // a wake-up to look at stop again, not a measure of anything
        }
        close(p[1]);
    });
    std::string got;
    int status = 0;
    bool ended = false;
    for (;;) {
        char block[PIPE_BUF];
        const ssize_t n = read(p[0], block, sizeof block);
        if (n > 0) {
            got.append(block, size_t(n));
        } else if (n == 0) {
            break; // every writer has closed: all of it is here
        }
        if (!ended && waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            stop = true;
        }
    }
    second_writer.join();
    close(p[0]);
    if (!ended) waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << get("err");
    std::erase(got, 'F');
    std::string expected;
    for (int i = 1; i <= kLines; i++)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected)
        << "the first difference at byte "
        << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_EQ(get("err"), "");
}

} // namespace
} // namespace standard_streams_e2e
