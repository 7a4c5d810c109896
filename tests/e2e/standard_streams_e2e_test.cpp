// The player's standard streams through pipes, terminals and sockets: a script that reads "::stdin"
// while it is not at its end gets exactly the lines sent, with no empty line after the last, also from a
// socket whose description is non-blocking; and every line it prints to standard output or error
// arrives when the description is non-blocking (another program sharing it made it so) and the reader
// is slow, or another writer keeps filling the pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "test_util/applet.h"
#include "test_util/ending.h"
#include "test_util/run_program.h"
#include "test_util/signs.h"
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
const std::string read_until_end =
    "GLOBAL_GET r10, \"openfile\"\nLOADCONST r11, 1\nLOADCONST r12, \"::stdin\"\n"
    "CALL r10, 3, 1\nLOADNUM r0, 0, 0\nLOADCONST r1, \"none\"\n"
    "loop:\nGLOBAL_GET r10, \"eof\"\nLOADCONST r11, 1\nCALL r10, 2, 2\n"
    "TEST r10, r10, 1\nJUMP done\n"
    "GLOBAL_GET r10, \"readline\"\nLOADCONST r11, 1\nCALL r10, 2, 2\n"
    "COPY r1, r10\nADD r0, r0, 1\nJUMP loop\n"
    "done:\nGLOBAL_GET r10, \"debugprint\"\nCOPY r11, r0\nCOPY r12, r1\nCALL r10, 3, 1\n";

TEST_F(StandardStreamsE2e, ReadingStandardInputUntilItsEndGivesEveryLineOnce) {
    const std::string &code = read_until_end;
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

// Standard input is the player's end of a socket pair, made non-blocking; the test sends the lines a
// few at a time, each batch once the player waits for more, so that every read finds the socket empty
// first. Every line arrives once, and the end is the test's close.
TEST_F(StandardStreamsE2e, ReadingANonBlockingSocketUntilItsEndGivesEveryLineOnce) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK), 0);
    const int out = open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = start(read_until_end, sv[1], out);
    close(sv[1]);
    close(out);
    ASSERT_GT(pid, 0);
    constexpr int kBatches = 10, kPerBatch = 20;
    for (int b = 0, line = 0; b < kBatches; b++) {
        if (!test_util::wait_until_asleep_in_wait(pid)) break; // it ended: the status tells why
        std::string batch;
        for (int i = 0; i < kPerBatch; i++)
            batch += std::to_string(++line) + "\n";
        // no SIGPIPE for the test when the player has gone
        ASSERT_EQ(send(sv[0], batch.data(), batch.size(), MSG_NOSIGNAL), ssize_t(batch.size()));
    }
    close(sv[0]);
    const test_util::Ended e = test_util::end_program(pid, 0, 60);
    EXPECT_EQ(e.how, "status 0") << get("out") << get("err");
    const std::string count = std::to_string(kBatches * kPerBatch);
    EXPECT_EQ(get("out"), count + " " + count + "\n");
    EXPECT_EQ(get("err"), "");
}

// Standard output or standard error is a terminal or a socket whose description is non-blocking, and
// its reader takes nothing until the player has filled it and waits: every line printed arrives, and
// the player ends with 0. (The lines used to be dropped where the write would have waited.)
struct Sink {
    const char *name;
    bool error_stream; // standard error, written through "::stderr"; else standard output by DebugPrint
    bool terminal;     // a pseudo-terminal's slave (raw, so that the bytes pass unchanged); else a socket
};

class StandardOutputE2e : public StandardStreamsE2e, public ::testing::WithParamInterface<Sink> {};

TEST_P(StandardOutputE2e, EveryLineArrivesThroughANonBlockingDescriptionWhoseReaderIsSlow) {
    const Sink sink = GetParam();
    // lines of a filler and their number, more than a terminal's or a small socket buffer's room
    constexpr int kLines = 2500;
    const std::string filler(50, '.');
    const std::string line =
        "ADD r0, r0, 1\nLOADCONST r14, \"" + filler + "\"\nCOPY r15, r0\nJOIN r12, r14, r15\n";
    const std::string print =
        sink.error_stream
            ? "GLOBAL_GET r10, \"openfile\"\nLOADCONST r11, 1\nLOADCONST r12, \"::stderr\"\nLOADCONST r13, "
              "1006\nCALL r10, 4, 1\nloop:\n" +
                  line + "GLOBAL_GET r10, \"writeline\"\nLOADCONST r11, 1\nCALL r10, 3, 1\n"
            : "loop:\n" + line + "GLOBAL_GET r10, \"debugprint\"\nCOPY r11, r12\nCALL r10, 2, 1\n";
    const std::string code = "GLOBAL_GET r10, \"stringtofile\"\nLOADCONST r11, \"ready\"\nLOADCONST r12, "
                             "\"ready\"\nCALL r10, 3, 1\nLOADNUM r0, 0, 0\n" +
                             print + "TESTLT 1, r0, " + std::to_string(kLines) + "\nJUMP loop\n";
    put("a.qma", qmapplet::build(test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                        code + "RETURN r0, 1, 0\n.end\n")));
    int player_end = -1, test_end = -1;
    if (sink.terminal) {
        ASSERT_EQ(openpty(&test_end, &player_end, nullptr, nullptr, nullptr), 0);
        termios t{};
        ASSERT_EQ(tcgetattr(player_end, &t), 0);
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(player_end, TCSANOW, &t), 0);
        fcntl(test_end, F_SETFD, FD_CLOEXEC);
        fcntl(player_end, F_SETFD, FD_CLOEXEC);
    } else {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        test_end = sv[0];
        player_end = sv[1];
        const int small = 4096;
        ASSERT_EQ(setsockopt(player_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    }
    ASSERT_EQ(fcntl(player_end, F_SETFL, fcntl(player_end, F_GETFL) | O_NONBLOCK), 0);
    const int file =
        open(path(sink.error_stream ? "out" : "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = test_util::start_program(
        test_util::player_path(), {"-QUIET", "-PRINTERROR", path("a.qma")}, dir, {"SDL_AUDIODRIVER=dummy"},
        sink.error_stream ? file : player_end, path("err"), -1, sink.error_stream ? player_end : -1);
    close(player_end);
    close(file);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test_util::wait_until([&] { return fs::exists(path("ready")); })) << get("err") << get("out");
    // the sign that the reader is slow: the player waits for room, which comes only now
    EXPECT_TRUE(test_util::wait_until_asleep_in_wait(pid))
        << "the player ended without waiting for its reader";

    std::string got;
    for (;;) {
        pollfd p{test_end, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) { // a bound for a player that hangs, not a measure
            ADD_FAILURE() << "the output did not end";
            break;
        }
        char block[4096];
        const ssize_t n = read(test_end, block, sizeof block);
        if (n > 0)
            got.append(block, size_t(n));
        else if (n == 0 || errno == EIO) // every writer has gone (a terminal's master reads EIO then)
            break;
        else if (errno != EINTR && errno != EAGAIN) {
            ADD_FAILURE() << "read: " << strerror(errno);
            break;
        }
    }
    close(test_end);
    const test_util::Ended e = test_util::end_program(pid, 0, 60);
    EXPECT_EQ(e.how, "status 0") << get("out") << get("err");
    std::string expected;
    for (int i = 1; i <= kLines; i++)
        expected += filler + std::to_string(i) + "\n";
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected)
        << "the first difference at byte "
        << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    EXPECT_EQ(get(sink.error_stream ? "out" : "err"), "");
}

INSTANTIATE_TEST_SUITE_P(Sinks, StandardOutputE2e,
                         ::testing::Values(Sink{"OutputToATerminal", false, true},
                                           Sink{"OutputToASocket", false, false},
                                           Sink{"ErrorToATerminal", true, true},
                                           Sink{"ErrorToASocket", true, false}),
                         [](const ::testing::TestParamInfo<Sink> &i) { return std::string(i.param.name); });

} // namespace
} // namespace standard_streams_e2e
