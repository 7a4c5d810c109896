// The one wait also watches the window system's connection that the platform layer hands down: a close
// that ends the run, there before the wait or coming during it, ends the wait as a quit request; other
// traffic on the connection and a connection that fails leave the wait to what it waits for. A stand-in
// connection (a pipe) plays the window system: a byte 'c' is a close, any other byte some other event.
#include "os/qmos.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "test_util/quit_signals.h"

namespace {

int g_connection[2] = {-1, -1};
int g_waited[2] = {-1, -1}; // what the wait waits for
int g_looks = 0;
std::string g_taken; // what the looks took in

int stand_in_descriptor() {
    return g_connection[0];
}

// Takes in what the connection holds; an event other than a close makes the waited-for pipe ready, so
// that a wait that went on after it ends.
int stand_in_close_waiting() {
    g_looks++;
    char bytes[64];
    ssize_t n;
    bool close = false;
    while ((n = read(g_connection[0], bytes, sizeof bytes)) > 0) {
        g_taken.append(bytes, size_t(n));
        for (ssize_t i = 0; i < n; i++) {
            if (bytes[i] == 'c')
                close = true;
            else
                (void)!write(g_waited[1], "r", 1);
        }
    }
    return close ? 1 : 0;
}

class WindowWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(g_connection, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(pipe2(g_waited, O_CLOEXEC), 0);
        g_looks = 0;
        g_taken.clear();
        static const qmos_window_watch watch{stand_in_descriptor, stand_in_close_waiting};
        qmos_set_window_watch(&watch);
    }
    void TearDown() override {
        qmos_set_window_watch(nullptr);
        for (int fd : {g_connection[0], g_connection[1], g_waited[0], g_waited[1]})
            if (fd >= 0) close(fd);
        g_connection[0] = g_connection[1] = g_waited[0] = g_waited[1] = -1;
    }
    test_util::EndSignalsTaken signals_;
};

TEST_F(WindowWatch, ACloseEndsTheWaitAsAQuitRequest) {
    // before the wait: the close is found at once, though nothing arrives during the wait
    ASSERT_EQ(write(g_connection[1], "c", 1), 1);
    EXPECT_EQ(qmos_wait_ready(g_waited[0], QMOS_WAIT_READ, -1), QMOS_WAIT_QUIT);
    EXPECT_EQ(qmos_take_end_request(), 1) << "the close is a quit request the pump takes";
    EXPECT_EQ(qmos_wait_cut_by_quit(), 1);
    EXPECT_EQ(qmos_wait_ready(-1, 0, -1), QMOS_WAIT_QUIT) << "every later wait gives up";
    qmos_reset_quit();

    // during the wait: other events only pass, the wait ends when its pipe is ready
    g_looks = 0;
    ASSERT_EQ(write(g_connection[1], "k", 1), 1);
    EXPECT_EQ(qmos_wait_ready(g_waited[0], QMOS_WAIT_READ, -1), QMOS_WAIT_READY);
    EXPECT_EQ(qmos_take_end_request(), 0);
    EXPECT_EQ(g_taken, "ck");
    char byte;
    ASSERT_EQ(read(g_waited[0], &byte, 1), 1);
    // a sleep (no descriptor of its own) ends at a close too; the other event before it is taken in
    ASSERT_EQ(write(g_connection[1], "mc", 2), 2);
    EXPECT_EQ(qmos_wait_ready(-1, 0, -1), QMOS_WAIT_QUIT);
    EXPECT_EQ(g_taken, "ckmc");
}

TEST_F(WindowWatch, AFailedConnectionLeavesTheWaitToItsOwnEnd) {
    close(g_connection[1]);
    g_connection[1] = -1;
    EXPECT_EQ(qmos_wait_ready(g_waited[0], QMOS_WAIT_READ, 50), QMOS_WAIT_TIMEOUT);
    EXPECT_EQ(g_looks, 1) << "only the look before the wait: the hang-up is not a close";
    EXPECT_EQ(qmos_take_end_request(), 0);
    EXPECT_EQ(qmos_wait_cut_by_quit(), 0);
}

TEST_F(WindowWatch, WithoutAWindowNothingIsWatched) {
    close(g_connection[0]);
    g_connection[0] = -1; // the descriptor answers -1: no window open
    ASSERT_EQ(write(g_waited[1], "r", 1), 1);
    EXPECT_EQ(qmos_wait_ready(g_waited[0], QMOS_WAIT_READ, -1), QMOS_WAIT_READY);
    EXPECT_EQ(g_looks, 0);
}

} // namespace
