// The hang-up and broken-pipe signals routed into SIGTERM's end: a hang-up always, unless it was
// ignored when the program started; a broken pipe only when it is standard output (or error) whose
// reader has gone, and not once SIGTERM would kill.
#include "os/qmos.h"
#include "os/qmos_sockets.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_terminations = 0;
void count_termination(int) {
    g_terminations = g_terminations + 1;
}

// Keeps the dispositions of the three signals and gives them back afterwards; SIGTERM is counted.
class EndSignals : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; i++)
            sigaction(kSignals[i], nullptr, &saved_[i]);
        std::signal(SIGTERM, count_termination);
        std::signal(SIGHUP, SIG_DFL);
        g_terminations = 0;
    }
    void TearDown() override {
        for (int i = 0; i < 3; i++)
            sigaction(kSignals[i], &saved_[i], nullptr);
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
    static constexpr int kSignals[3] = {SIGHUP, SIGPIPE, SIGTERM};
    struct sigaction saved_[3]{};
};

TEST_F(EndSignals, HangUpEndsAsTerminationDoes) {
    qmos_take_end_signals();
    raise(SIGHUP);
    EXPECT_EQ(g_terminations, 1);

    // nohup's ignored hang-up stays ignored
    std::signal(SIGHUP, SIG_IGN);
    qmos_take_end_signals();
    raise(SIGHUP);
    EXPECT_EQ(g_terminations, 1);
}

TEST_F(EndSignals, OnlyABrokenConsoleEndsTheRun) {
    qmos_take_end_signals();
    qmos_sock_init();       // the network's first use keeps the handler
    write_to_broken_pipe(); // a pipe to some other program
    EXPECT_EQ(g_terminations, 0);
    write_to_broken_pipe(STDERR_FILENO);
    EXPECT_EQ(g_terminations, 1);
    write_to_broken_pipe(STDOUT_FILENO);
    EXPECT_EQ(g_terminations, 2);

    // once SIGTERM kills (the event loop has ended), a broken console only loses what is written
    std::signal(SIGTERM, SIG_DFL);
    write_to_broken_pipe(STDOUT_FILENO);
}

} // namespace
