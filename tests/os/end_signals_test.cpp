// The signals that ask the player to end become one quit request each and wake the main thread: a
// hang-up, SIGTERM and SIGINT unless the program started with them ignored, and a broken pipe only
// when it is standard output (or error) whose reader has gone. A read or open that waits for a peer
// gives up at such a request, and goes on after any other signal.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_programs.h"
#include "os/qmos_sockets.h"
#include "os/qmos_timer.h"

#include <gtest/gtest.h>

#include "test_util/quit_signals.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> g_end_wakes{0};
void count_end_wake() {
    g_end_wakes++;
}

// Keeps the dispositions of the four signals and gives them back afterwards.
class EndSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 4; i++)
            sigaction(kSignals[i], nullptr, &saved_[i]);
        for (int s : {SIGHUP, SIGTERM, SIGINT})
            std::signal(s, SIG_DFL);
        qmos_reset_quit();
        qmos_set_wake_main_loop_hook(count_end_wake);
    }
    void TearDown() override {
        qmos_set_wake_main_loop_hook(nullptr);
        qmos_reset_quit();
        for (int i = 0; i < 4; i++)
            sigaction(kSignals[i], &saved_[i], nullptr);
    }
    // Whether the main thread was woken since the count was `before`; the wake-up comes from a thread
    // of the OS layer, so it is waited for (up to a minute).
    static bool woken_since(int before) {
        for (int i = 0; i < 6000 && g_end_wakes.load() == before; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return g_end_wakes.load() != before;
    }
    // Writes to a pipe whose reader has gone, put in place of fd while it is written to.
    static void write_to_broken_pipe(int fd = -1) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        close(p[0]);
        std::fflush(nullptr); // nothing buffered goes into the broken pipe
        const int saved = fd >= 0 ? dup(fd) : -1;
        if (fd >= 0) dup2(p[1], fd);
        const ssize_t n = write(fd >= 0 ? fd : p[1], "x", 1);
        const int error = errno;
        if (fd >= 0) {
            dup2(saved, fd);
            close(saved);
        }
        close(p[1]);
        EXPECT_EQ(n, -1);
        EXPECT_EQ(error, EPIPE); // the write fails; the program lives on
    }
    static constexpr int kSignals[4] = {SIGHUP, SIGPIPE, SIGTERM, SIGINT};
    struct sigaction saved_[4]{};
};

TEST_F(EndSignals, EachIsOneQuitRequestAndAWakeUp) {
    qmos_take_end_signals();
    for (int s : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(s));
        const int before = g_end_wakes.load();
        raise(s); // the program lives on
        EXPECT_EQ(qmos_end_request_pending(), 1);
        EXPECT_TRUE(woken_since(before));
        EXPECT_EQ(qmos_take_end_request(), 1);
        EXPECT_EQ(qmos_take_end_request(), 0); // taken once
        EXPECT_EQ(qmos_end_request_pending(), 0);
    }
}

// nohup's ignored hang-up, a background job's ignored interrupt, a termination the parent keeps for
// itself: ignored they stay, while the others are still taken.
TEST_F(EndSignals, IgnoredAtStartStaysIgnored) {
    for (int ignored : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(ignored));
        for (int s : {SIGHUP, SIGTERM, SIGINT})
            std::signal(s, s == ignored ? SIG_IGN : SIG_DFL);
        qmos_take_end_signals();
        raise(ignored);
        EXPECT_EQ(qmos_take_end_request(), 0);
        struct sigaction now {};
        sigaction(ignored, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        raise(ignored == SIGHUP ? SIGTERM : SIGHUP);
        EXPECT_EQ(qmos_take_end_request(), 1);
    }
}

// A file-size limit fails the write past it (EFBIG) instead of ending the program; a program the player
// starts gets the signal's default back.
TEST_F(EndSignals, AFileSizeLimitIsIgnoredButNotInTheProgramsStarted) {
    struct sigaction saved {};
    sigaction(SIGXFSZ, nullptr, &saved);
    std::signal(SIGXFSZ, SIG_DFL);
    qmos_take_end_signals();
    struct sigaction now {};
    sigaction(SIGXFSZ, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    char dir[] = "/tmp/qmos_xfsz_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(qmos_run_command("/bin/sh", "-c 'grep SigIgn /proc/self/status > ignored'", dir, 0), 0);
    const std::string file = std::string(dir) + "/ignored";
    FILE *f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    unsigned long long mask = ~0ull;
    EXPECT_EQ(std::fscanf(f, "SigIgn: %llx", &mask), 1);
    std::fclose(f);
    EXPECT_EQ((mask >> (SIGXFSZ - 1)) & 1, 0u);
    std::remove(file.c_str());
    rmdir(dir);
    sigaction(SIGXFSZ, &saved, nullptr);
}

TEST_F(EndSignals, OnlyABrokenConsoleEndsTheRun) {
    qmos_take_end_signals();
    qmos_sock_init();       // the network's first use keeps the handler
    write_to_broken_pipe(); // a pipe to some other program
    EXPECT_EQ(qmos_take_end_request(), 0);
    write_to_broken_pipe(STDERR_FILENO);
    EXPECT_EQ(qmos_take_end_request(), 1);
    write_to_broken_pipe(STDOUT_FILENO);
    EXPECT_EQ(qmos_take_end_request(), 1);
}

TEST_F(EndSignals, AWaitForAPeerGoesOnAfterAnotherSignalAndEndsAtAQuit) {
    qmos_take_end_signals();
    // a signal of somebody else's, whose handler asks for no restart of what it interrupts
    struct sigaction other {
    }, saved_usr1{};
    other.sa_handler = [](int) {};
    sigemptyset(&other.sa_mask);
    sigaction(SIGUSR1, &other, &saved_usr1);
    char folder[] = "/tmp/qm-end-read-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC); // with a writer the open goes through
    qmos_filehandle *h = qmos_open_file(fifo.c_str(), QMOS_OPEN_READ);
    ASSERT_NE(h, nullptr);
    char got[6] = {};
    auto put = [writer] { (void)!write(writer, "hello", 5); };
    // each signal comes to this thread while it waits; the data comes after the last
    const pid_t self = test_util::this_thread_id();
    {
        test_util::SignalWhen when(test_util::this_thread_waits(), SIGUSR1, put, 3, self, 0);
        EXPECT_EQ(qmos_read_file(h, got, 5), 5);
    }
    EXPECT_STREQ(got, "hello");
    EXPECT_EQ(qmos_wait_cut_by_quit(), 0);
    {
        test_util::SignalWhen when(test_util::this_thread_waits(), SIGTERM, put, 1, self);
        EXPECT_EQ(qmos_getc_file(h), -1);
    }
    EXPECT_EQ(qmos_eof_file(h), 0); // cut short, not at the end of the data
    EXPECT_EQ(qmos_wait_cut_by_quit(), 1);
    EXPECT_EQ(qmos_take_end_request(), 1);
    qmos_reset_quit(); // a new run
    qmos_close_file(h);
    close(writer);
    // no writer: the open waits until the quit
    std::atomic<int> late_writer{-1};
    {
        test_util::SignalWhen when(
            test_util::this_thread_waits(), SIGTERM,
            [&] { late_writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC); }, 1, self);
        qmos_filehandle *none = qmos_open_file(fifo.c_str(), QMOS_OPEN_READ);
        EXPECT_EQ(none, nullptr);
        qmos_close_file(none);
    }
    EXPECT_EQ(qmos_take_end_request(), 1);
    close(late_writer);
    sigaction(SIGUSR1, &saved_usr1, nullptr);
    unlink(fifo.c_str());
    rmdir(folder);
}

} // namespace
