// Every blocking wait of the OS layer ends at a quit: the one wait itself, a write into a FIFO whose
// reader stalls (and the close after it), the open of a FIFO without its other end, a read of a FIFO
// whose writer is silent, a child that never ends, a silent socket. Other signals only resume a wait.
// Each signal comes once the wait has begun (the waiting thread asleep in it). A case that the quit does
// not end is ended by its rescue a few seconds later, so that a fault fails the test instead of holding it.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_programs.h"
#include "os/qmos_sockets.h"

#include <gtest/gtest.h>

#include "test_util/quit_signals.h"
#include "test_util/tempdir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace quit_waits {
namespace {

using Clock = std::chrono::steady_clock;
using test_util::SignalWhen;
using test_util::this_thread_waits;

constexpr double kEnds = 3; // seconds: a quit ends a wait at once; room for a loaded machine
constexpr int64_t kMebibyte = 1 << 20;

double since(Clock::time_point start) {
    return test_util::seconds_since(start);
}

class QmosQuitWaits : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-quit-waits-XXXXXX"); }
    void TearDown() override { remove_dir(); }
    std::string fifo() {
        const std::string p = path("fifo");
        if (access(p.c_str(), F_OK) != 0) {
            EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
        }
        return p;
    }

    test_util::EndSignalsTaken signals_;
};

TEST_F(QmosQuitWaits, TheWaitEndsWhenReadyAfterItsTimeOrAtAQuit) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    EXPECT_EQ(qmos_wait_ready(p[0], QMOS_WAIT_READ, 0), QMOS_WAIT_TIMEOUT);
    auto start = Clock::now();
    EXPECT_EQ(qmos_wait_ready(p[0], QMOS_WAIT_READ, 50), QMOS_WAIT_TIMEOUT);
    EXPECT_GE(since(start), 0.045);
    EXPECT_EQ(qmos_wait_ready(p[1], QMOS_WAIT_WRITE, -1), QMOS_WAIT_READY);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(qmos_wait_ready(p[0], QMOS_WAIT_READ, -1), QMOS_WAIT_READY);
    close(p[1]);
    char byte;
    ASSERT_EQ(read(p[0], &byte, 1), 1);
    EXPECT_EQ(qmos_wait_ready(p[0], QMOS_WAIT_READ, -1), QMOS_WAIT_READY)
        << "a hang-up is ready: read reports it";
    close(p[0]);
    EXPECT_EQ(qmos_wait_ready(p[0], QMOS_WAIT_READ, -1), QMOS_WAIT_FAILED);
    EXPECT_EQ(qmos_wait_cut_by_quit(), 0);

    // a signal that is no quit only resumes the wait, which still ends at the time: each comes to this
    // thread while it waits
    struct sigaction other {
    }, saved_usr1{};
    other.sa_handler = [](int) {};
    sigemptyset(&other.sa_mask);
    sigaction(SIGUSR1, &other, &saved_usr1);
    start = Clock::now();
    {
        SignalWhen s(
            this_thread_waits(), SIGUSR1, [] {}, 3, test_util::this_thread_id());
        EXPECT_EQ(qmos_wait_ready(-1, 0, 300), QMOS_WAIT_TIMEOUT);
    }
    EXPECT_GE(since(start), 0.29);
    sigaction(SIGUSR1, &saved_usr1, nullptr);
    EXPECT_EQ(qmos_quitting(), 0);

    // a quit ends a wait without limit, and every wait after it at once, after the pump has taken the
    // request too, until a new run
    start = Clock::now();
    {
        SignalWhen s(this_thread_waits(), SIGTERM, [] {});
        EXPECT_EQ(qmos_wait_ready(-1, 0, 20000), QMOS_WAIT_QUIT);
    }
    EXPECT_LT(since(start), kEnds);
    EXPECT_EQ(qmos_wait_cut_by_quit(), 1);
    EXPECT_EQ(qmos_take_end_request(), 1);
    EXPECT_EQ(qmos_quitting(), 1);
    EXPECT_EQ(qmos_wait_ready(-1, 0, 60000), QMOS_WAIT_QUIT);
    qmos_reset_quit();
    EXPECT_EQ(qmos_wait_ready(-1, 0, 0), QMOS_WAIT_TIMEOUT);
    EXPECT_EQ(qmos_wait_cut_by_quit(), 0);
    // a quit that came another way (the window's close) holds the same
    qmos_note_quit();
    EXPECT_EQ(qmos_wait_ready(-1, 0, 60000), QMOS_WAIT_QUIT);
    EXPECT_EQ(qmos_take_end_request(), 0);
}

// One table of the OS layer's waits for a peer that never comes: each is cut by SIGTERM within
// moments, and what it leaves is checked.
TEST_F(QmosQuitWaits, EachWaitForAPeerEndsAtAQuit) {
    struct Case {
        const char *what;
        std::function<void(std::function<void()> *rescue)> prepare; // sets the rescue
        std::function<void()> wait_and_check;
        std::function<void()> after;
        std::function<bool()> begun = [] { return true; }; // besides the wait: the peer's sign
    };
    int reader = -1, writer = -1, sockets[2] = {-1, -1};
    qmos_filehandle *h = nullptr;
    const std::string pid_file = path("child.pid");
    auto drain = [&reader] {
        char block[65536];
        for (int i = 0; i < 1000; i++)
            if (read(reader, block, sizeof block) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    Case cases[] = {
        {"a write into a FIFO whose reader stalls, and its close",
         [&](std::function<void()> *rescue) {
             reader = open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(reader, 0);
             h = qmos_open_file(fifo().c_str(), QMOS_OPEN_WRITE);
             ASSERT_NE(h, nullptr);
             *rescue = drain;
         },
         [&] {
             const std::string data(kMebibyte, 'x');
             const int64_t put = qmos_write_file(h, data.data(), kMebibyte);
             EXPECT_LT(put, kMebibyte);
             EXPECT_GT(put, 0) << "what the pipe took counts";
             // the bytes that still fit go without waiting, after the quit too
             char scratch[65536];
             while (read(reader, scratch, sizeof scratch) > 0) {
             }
             EXPECT_EQ(qmos_write_file(h, "tail", 4), 4);
             qmos_close_file(h); // nothing waits in a buffer: the close ends at once
         },
         [&] { close(reader); }},
        {"the open of a FIFO without a writer",
         [&](std::function<void()> *rescue) {
             *rescue = [&] { writer = open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); };
         },
         [&] { EXPECT_EQ(qmos_open_file(fifo().c_str(), QMOS_OPEN_READ), nullptr); },
         [&] {
             // the thread that waited in open() was let go, and its end closed
             errno = 0;
             const int late = open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
             EXPECT_EQ(late, -1);
             EXPECT_EQ(errno, ENXIO);
             if (late >= 0) close(late);
             if (writer >= 0) close(writer);
         }},
        {"the open of a FIFO without a reader",
         [&](std::function<void()> *rescue) {
             *rescue = [&] { reader = open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
         },
         [&] { EXPECT_EQ(qmos_open_file(fifo().c_str(), QMOS_OPEN_WRITE), nullptr); },
         [&] {
             if (reader >= 0) close(reader);
         }},
        {"a read of a FIFO whose writer is silent",
         [&](std::function<void()> *rescue) {
             writer = open(fifo().c_str(), O_RDWR | O_CLOEXEC);
             h = qmos_open_file(fifo().c_str(), QMOS_OPEN_READ);
             ASSERT_NE(h, nullptr);
             *rescue = [&] { (void)!write(writer, "x", 1); };
         },
         [&] {
             char got[8];
             EXPECT_EQ(qmos_read_file(h, got, sizeof got), -1) << "a read the quit cut fails";
             EXPECT_EQ(h->read_error, EINTR);
             EXPECT_EQ(qmos_eof_file(h), 0) << "cut short, not at the end of the data";
             qmos_close_file(h);
         },
         [&] { close(writer); }},
        {"a shell command that never ends",
         [&](std::function<void()> *rescue) { *rescue = [&] { test_util::LeftProgram(pid_file).end(); }; },
         [&] {
             const std::string args = "-c 'echo $$ $PPID > " + pid_file + "; exec sleep 60'";
             EXPECT_EQ(qmos_run_command("/bin/sh", args.c_str(), nullptr, 0), 1003);
         },
         [&] {
             // left to run on by itself
             const test_util::LeftProgram left(pid_file);
             ASSERT_GT(left.program, 0);
             EXPECT_EQ(kill(left.program, 0), 0);
             left.end();
         },
         [&] { return test_util::LeftProgram(pid_file).program > 0; }},
        {"a socket that stays silent",
         [&](std::function<void()> *rescue) {
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
             *rescue = [&] { (void)!write(sockets[1], "x", 1); };
         },
         [&] {
             qmSockTimeout t{-1, -1, qmos_seconds_now()};
             EXPECT_EQ(qmos_sock_wait(sockets[0], 1, &t), EINTR);
         },
         [&] {
             close(sockets[0]);
             close(sockets[1]);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qmos_reset_quit();
        std::function<void()> rescue = [] {};
        c.prepare(&rescue);
        if (HasFatalFailure()) return;
        const auto start = Clock::now();
        {
            SignalWhen s([&c, waits = this_thread_waits()] { return c.begun() && waits(); }, SIGTERM, rescue);
            c.wait_and_check();
        }
        EXPECT_LT(since(start), kEnds);
        EXPECT_EQ(qmos_wait_cut_by_quit(), 1);
        c.after();
        unlink(path("fifo").c_str());
    }
}

// A child that is waited for in slices: running, then ended and reaped, and not ours at all.
TEST_F(QmosQuitWaits, AChildIsWaitedForInSlices) {
    pid_t pid = 0;
    ASSERT_EQ(qmos_run_program("0.3", "sleep", nullptr, QMOS_RUN_CALLER_WAITS, nullptr, &pid, nullptr), 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(qmos_wait_program(pid, 20), 0);
    const auto start = Clock::now();
    EXPECT_EQ(qmos_wait_program(pid, 10000), 1);
    EXPECT_LT(since(start), kEnds);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped";
    EXPECT_EQ(qmos_wait_program(pid, -1), 1) << "no longer ours: nothing to wait for";
}

} // namespace
} // namespace quit_waits
