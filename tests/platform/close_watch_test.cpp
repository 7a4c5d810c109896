// The window manager's close of a window on a private X server while the player waits for something
// that is no window event (a pipe that stays silent): without a closewindow handler the wait ends as a
// quit request, with one it goes on; either way the close and the events before it stay queued for the
// next pump, which hands them to the display as before.
#include "window_fixture.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "os/qmos.h"
#include "platform/qmos_events_sdl.h"
#include "runtime/events.h"
#include "test_util/xvfb.h"
// after GoogleTest and the headers above: Xlib's macros must not reach them
#include "test_util/x11_window.h"

// (the suppression of the block libdbus keeps for good is desktop_test.cpp's, for the whole program)

namespace {

class CloseInWaits : public WindowTest {
  protected:
    const char *video_driver() const override { return "x11"; }
    void SetUp() override {
        QM_START_XVFB(server);
        WindowTest::SetUp();
        ASSERT_EQ(init_runtime(), 0);
        ASSERT_EQ(pipe2(silent, O_CLOEXEC), 0);
        qmos_reset_quit();
    }
    void TearDown() override {
        qmos_reset_quit();
        qmos_set_quit_flag(0);
        for (int fd : silent)
            if (fd >= 0) close(fd);
        drop_platform_events(nullptr, -1, 0);
        for (displayarrayinfo *d : listed)
            display_unlink(d);
        free_runtime(nullptr);
        WindowTest::TearDown();
    }

    // A listed display with its window open and shown.
    qmPlatformWindow *shown(int close_handled) {
        displayarrayinfo *d = make(64, 48);
        display_append(d, qmidinfo{0, d});
        listed.push_back(d);
        d->screen_bitmap = alloc_bitmap(d->width, d->height, 0, nullptr);
        qmPlatformWindow *w = open(d);
        platform_present_all();
        d->close_handled = close_handled;
        return w;
    }

    // What the window manager does: the window grows, then the user asks it to close. Sent and synced
    // on a connection of the test's own.
    void resize_and_close(SDL_Window *window) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info));
        Display *x = XOpenDisplay(server.display().c_str());
        ASSERT_NE(x, nullptr);
        XResizeWindow(x, info.info.x11.window, 100, 80);
        test_util::send_close_request(x, info.info.x11.window);
        XCloseDisplay(x);
    }

    // Pumps until the display was asked to close (a few seconds at most): the events it was handed.
    struct Handed {
        int closes = 0, sizes = 0, stop = 0;
    };
    Handed pump_until_close() {
        Handed h;
        for (int tries = 0; tries < 400 && !h.closes; tries++) {
            if (tries) SDL_Delay(5);
            qmos_reset_pump();
            int error = 0;
            h.stop |= qmos_handle_events(nullptr, &error);
            lock_platform_events();
            qmPlatformEventRecord r{};
            for (int n = 0; (n = get_platform_event(nullptr, n, &r, 0)) != 0;) {
                h.closes += r.type == PLATFORM_EVENT_CLOSE_WINDOW;
                h.sizes += r.type == PLATFORM_EVENT_SIZE_WINDOW;
            }
            unlock_platform_events();
            drop_platform_events(nullptr, -1, 0);
        }
        return h;
    }

    test_util::Xvfb server;
    int silent[2] = {-1, -1};
    std::vector<displayarrayinfo *> listed;
};

TEST_F(CloseInWaits, TheCloseEndsAWaitThatDoesNotPumpUnlessItsDisplayHandlesIt) {
    for (const int handled : {0, 1}) {
        SCOPED_TRACE(handled ? "with a closewindow handler" : "without");
        qmPlatformWindow *w = shown(handled);
        ASSERT_NE(w, nullptr);
        ASSERT_NO_FATAL_FAILURE(resize_and_close(w->window));
        // a wait that the close does not end is ended by the pipe after a while, without a quit
        std::atomic<bool> over{false};
        std::thread rescue([&] {
            for (int i = 0; i < (handled ? 30 : 1000) && !over; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!over) (void)!write(silent[1], "x", 1);
        });
        const int ended = qmos_wait_ready(silent[0], QMOS_WAIT_READ, -1);
        over = true;
        rescue.join();
        EXPECT_EQ(ended, handled ? QMOS_WAIT_READY : QMOS_WAIT_QUIT);
        EXPECT_EQ(qmos_wait_cut_by_quit(), handled ? 0 : 1);
        // the events stayed for the pump, which ends the run at the close unless a handler takes it
        const Handed h = pump_until_close();
        EXPECT_EQ(h.closes, 1);
        EXPECT_EQ(h.sizes, 1);
        EXPECT_EQ(h.stop, handled ? 0 : 1);
        char byte;
        if (handled) {
            EXPECT_EQ(read(silent[0], &byte, 1), 1);
        }
        qmos_reset_quit();
        qmos_set_quit_flag(0);
    }
}

// Another thread's wait never touches the windows, whose events belong to the thread that pumps them.
TEST_F(CloseInWaits, OtherThreadsWaitWithoutTheConnection) {
    qmPlatformWindow *w = shown(0);
    ASSERT_NE(w, nullptr);
    ASSERT_NO_FATAL_FAILURE(resize_and_close(w->window));
    int ended = 0;
    std::thread other([&] { ended = qmos_wait_ready(silent[0], QMOS_WAIT_READ, 300); });
    other.join();
    EXPECT_EQ(ended, QMOS_WAIT_TIMEOUT);
    EXPECT_EQ(pump_until_close().closes, 1);
}

} // namespace
