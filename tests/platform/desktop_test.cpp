// The desktop on a private X server (Xvfb) with SDL's X11 driver: screen grabs read back what a window
// shows and what lies around it, fades darken and restore a window's colours through its gamma ramp
// (and a fade-out whose fade-in never comes lets go of them after 10 seconds by itself), and the window
// manager's close request of the only window reaches its display once.
#include "window_fixture.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <atomic>

#include "gfx/blit.h"
#include "os/qmos_timer.h"
#include "platform/qmos_events_sdl.h"
#include "platform/qmos_screens.h"
#include "runtime/events.h"
#include "test_util/ending.h"
#include "test_util/xvfb.h"

// SDL's X11 driver opens libdbus (input methods), which keeps a block for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

uint32_t pattern(int x, int y) {
    return (uint32_t(x) * 29u & 0xFFu) << 16 | (uint32_t(y) * 43u & 0xFFu) << 8 |
           (uint32_t(x + y) * 7u & 0xFFu);
}

class Desktop : public WindowTest {
  protected:
    const char *video_driver() const override { return "x11"; }
    void SetUp() override {
        // a white root, so that the desktop around a window is known
        QM_START_XVFB(server, "640x480x24", {"-wr"});
        WindowTest::SetUp();
        ASSERT_EQ(init_runtime(), 0);
    }
    void TearDown() override {
        drop_platform_events(nullptr, -1, 0);
        free_runtime(nullptr);
        WindowTest::TearDown();
    }

    // A window at x, y showing the pattern, presented and mapped.
    qmPlatformWindow *show_pattern(displayarrayinfo *d) {
        d->screen_bitmap = alloc_bitmap(d->width, d->height, 0, nullptr);
        EXPECT_NE(d->screen_bitmap, nullptr);
        for (int y = 0; y < d->height; y++)
            for (int x = 0; x < d->width; x++)
                fill_bitmap_rect(d->screen_bitmap, x, y, 1, 1, pattern(x, y));
        qmPlatformWindow *w = open(d);
        platform_present_all();
        return w;
    }

    // The X window of an SDL window.
    static Window x_window(SDL_Window *window) {
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        return SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11 ? info.info.x11.window
                                                                                     : 0;
    }

    test_util::Xvfb server;
};

TEST_F(Desktop, GrabReadsBackAWindowAndTheDesktopAroundIt) {
    displayarrayinfo *d = make(64, 48, DISPFLAG_BORDERLESS, 100, 70);
    qmPlatformWindow *w = show_pattern(d);
    ASSERT_NE(w, nullptr);
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(w->window, &wx, &wy);
    // the window and a margin of desktop around it
    qmBitmap *grab = qmos_grab_screen(0, wx - 4, wy - 4, 72, 56);
    ASSERT_NE(grab, nullptr);
    ASSERT_EQ(grab->width, 72);
    ASSERT_EQ(grab->height, 56);
    for (int y = 0; y < 56; y++)
        for (int x = 0; x < 72; x++) {
            const bool inside = x >= 4 && x < 68 && y >= 4 && y < 52;
            ASSERT_EQ(read_bitmap_pixel(grab, x, y, 0) & 0xFFFFFFu,
                      inside ? pattern(x - 4, y - 4) : 0xFFFFFFu)
                << x << "," << y;
        }
    free_bitmap(grab);
}

TEST_F(Desktop, GrabBeyondTheDesktopIsBlackThere) {
    // a rectangle hanging over the bottom-right corner: the server is asked only for its part on the
    // desktop (asking for more is an error that would end the program)
    qmBitmap *grab = qmos_grab_screen(0, 630, 470, 20, 20);
    ASSERT_NE(grab, nullptr);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++)
            ASSERT_EQ(read_bitmap_pixel(grab, x, y, 0) & 0xFFFFFFu, x < 10 && y < 10 ? 0xFFFFFFu : 0u)
                << x << "," << y;
    free_bitmap(grab);
    EXPECT_EQ(qmos_grab_screen(0, 0, 0, 0, 10), nullptr);
}

// Xvfb offers no direct rendering (neither DRI nor NVIDIA's GLX): with the renderer left to SDL's choice,
// a window draws with the software renderer instead of a GL stack that would rasterise in software;
// a renderer that the environment names still holds.
class DesktopRenderer : public Desktop, public ::testing::WithParamInterface<const char *> {
  protected:
    const char *render_driver() const override { return *GetParam() ? GetParam() : nullptr; }
    void SetUp() override {
        SDL_ResetHint(SDL_HINT_RENDER_DRIVER); // as a new process has it
        Desktop::SetUp();
    }
};

TEST_P(DesktopRenderer, WithoutDirectRenderingWindowsTakeTheSoftwareRenderer) {
    const char *hint = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    EXPECT_STREQ(hint ? hint : "", render_driver() ? render_driver() : "software");
    if (render_driver()) return; // (a GL stack in the test would cost what the player saves)
    qmPlatformWindow *w = open(make(64, 48));
    ASSERT_NE(w->renderer, nullptr);
    SDL_RendererInfo info;
    ASSERT_EQ(SDL_GetRendererInfo(w->renderer, &info), 0);
    EXPECT_STREQ(info.name, "software");
}

INSTANTIATE_TEST_SUITE_P(Chosen, DesktopRenderer, ::testing::Values("", "opengl"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? i.param : "none");
                         });

// SDL asks the display to close once for the window manager's request and once more for the quit
// request it makes of the last window's close: the display must hear of it once.
TEST_F(Desktop, CloseRequestOfTheOnlyWindowIsOneCloseEvent) {
    displayarrayinfo *d = make(64, 48);
    display_append(d, qmidinfo{0, d}); // the session's quit request asks the listed displays
    qmPlatformWindow *w = show_pattern(d);
    ASSERT_NE(w, nullptr);
    d->close_handled = 1; // a closewindow handler: the script keeps running
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = x_window(w->window);
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    ASSERT_NE(e.xclient.window, 0u);
    XSendEvent(x, e.xclient.window, False, NoEventMask, &e);
    XSync(x, False);
    XCloseDisplay(x);

    // pump until the request came (a bound only for one that never does), and 40 pumps longer for anything
    // it brings after it
    int closes = 0;
    auto pump = [&] {
        SDL_Delay(5);
        qmos_reset_pump();
        int error = 0;
        EXPECT_EQ(qmos_handle_events(nullptr, &error), 0);
        lock_platform_events();
        qmPlatformEventRecord r{};
        for (int n = 0; (n = get_platform_event(nullptr, n, &r, 0)) != 0;)
            closes += r.type == PLATFORM_EVENT_CLOSE_WINDOW;
        unlock_platform_events();
        drop_platform_events(nullptr, -1, 0);
    };
    test_util::wait_until([&] {
        pump();
        return closes > 0;
    });
    for (int after = 0; after < 40; after++)
        pump();
    EXPECT_EQ(closes, 1);
    display_unlink(d);
}

// Asks for the keyboard focus and waits for the server to give it (a bound only for a focus that never
// comes).
void take_focus(SDL_Window *window) {
    SDL_SetWindowInputFocus(window);
    test_util::wait_until([window] {
        SDL_PumpEvents();
        return SDL_GetKeyboardFocus() == window;
    });
}

// The fade goes through the window's gamma ramp, which SDL's X11 driver keeps in the colour map of the
// window's DirectColor visual while the window has the keyboard focus: the server's colour of a
// full-red pixel goes to black and comes back.
TEST_F(Desktop, FadeDarkensTheFocusedWindowAndBringsItBack) {
    displayarrayinfo *d = make(64, 48);
    qmPlatformWindow *w = show_pattern(d);
    ASSERT_NE(w, nullptr);
    take_focus(w->window);
    ASSERT_EQ(SDL_GetKeyboardFocus(), w->window);
    Display *x = XOpenDisplay(server.display().c_str());
    ASSERT_NE(x, nullptr);
    XWindowAttributes attrs;
    ASSERT_NE(XGetWindowAttributes(x, x_window(w->window), &attrs), 0);
    ASSERT_EQ(attrs.visual->c_class, DirectColor);
    // the server's red of a full-red pixel once it is `want` (the requests of SDL's connection and of
    // ours are not ordered against each other), else as it is after a bound only a fault reaches
    auto red = [&](unsigned short want) {
        XColor c{};
        test_util::wait_until([&] {
            c.pixel = 0xFF0000;
            XQueryColor(x, attrs.colormap, &c);
            return c.red == want;
        });
        return c.red;
    };
    EXPECT_EQ(red(0xFFFF), 0xFFFF);
    int token = 0;
    EXPECT_EQ(qmos_fade_out(&token, 1), 0);
    ASSERT_NE(token, 0);
    EXPECT_EQ(red(0), 0);
    int second = -1;
    EXPECT_EQ(qmos_fade_out(&second, 1), 0); // one fade at a time
    EXPECT_EQ(second, 0);
    qmos_fade_in(token, 1);
    EXPECT_EQ(red(0xFFFF), 0xFFFF);
    XCloseDisplay(x);
}

// The timers' clock, on which the fader's reservation is measured, moved by the test; whatever happens,
// no reservation and no timer thread are left for the next case.
class FadeReservation : public Desktop {
  protected:
    void SetUp() override {
        Desktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        now_us = 1000000000;
        qmos_set_timer_clock([] { return now_us.load(); });
        window = show_pattern(make(64, 48));
        ASSERT_NE(window, nullptr);
        take_focus(window->window);
        ASSERT_EQ(SDL_GetKeyboardFocus(), window->window);
        ASSERT_EQ(top(), 0xFFFF);
    }
    void TearDown() override {
        now_us += 100000000;
        qmos_lapse_fade_reservation();
        qmos_stop_timer_thread();
        qmos_set_timer_clock(nullptr);
        Desktop::TearDown();
    }
    // Moves the clock on and lets the timer thread act on it.
    static void advance_ms(int ms) {
        now_us += int64_t(ms) * 1000;
        qmos_timer_thread_settle();
    }
    // The red ramp's top entry: 65535 while the window shows its colours, 0 faded out.
    int top() {
        Uint16 ramp[3][256];
        return SDL_GetWindowGammaRamp(window->window, ramp[0], ramp[1], ramp[2]) == 0 ? ramp[0][255] : -1;
    }
    static void pump() {
        qmos_reset_pump();
        int error = 0;
        EXPECT_EQ(qmos_handle_events(nullptr, &error), 0);
    }

    static inline std::atomic<int64_t> now_us{0};
    qmPlatformWindow *window = nullptr;
};

// A later fade finds the reservation of a fade-out whose fade-in never came lapsed after 10 seconds:
// the window has its colours back, a new fade may start, and the old token brings nothing back.
TEST_F(FadeReservation, ALaterFadeFindsItLapsedAfterTenSeconds) {
    int first = 0, refused = -1;
    EXPECT_EQ(qmos_fade_out(&first, 0), 0);
    ASSERT_NE(first, 0);
    EXPECT_EQ(top(), 0);
    advance_ms(9999);
    EXPECT_EQ(qmos_fade_out(&refused, 0), 0);
    EXPECT_EQ(refused, 0) << "still reserved";
    EXPECT_EQ(top(), 0);
    advance_ms(1);
    int second = 0;
    EXPECT_EQ(qmos_fade_out(&second, 0), 0);
    EXPECT_NE(second, 0) << "the reservation lapsed";
    EXPECT_NE(second, first);
    EXPECT_EQ(top(), 0);
    qmos_fade_in(first, 0);
    EXPECT_EQ(top(), 0) << "the lapsed token is not the fade in progress";
    qmos_fade_in(second, 0);
    EXPECT_EQ(top(), 0xFFFF);
}

// A fade-out whose fade-in never comes gives the window back by itself 10 seconds later, with no
// further fade asked for: the timer thread wakes the main thread, whose blocked wait ends, at the lapse,
// and the pump gives the colours back.
TEST_F(FadeReservation, ItLapsesByItselfWithNoFurtherFade) {
    ASSERT_EQ(qmos_start_timer_thread(), 0);
    const uint32_t wake = qmos_wake_event_type();
    ASSERT_NE(wake, 0u);
    int token = 0;
    EXPECT_EQ(qmos_fade_out(&token, 0), 0);
    ASSERT_NE(token, 0);
    SDL_FlushEvent(wake);
    advance_ms(9999);
    EXPECT_FALSE(SDL_HasEvent(wake));
    pump();
    EXPECT_EQ(top(), 0) << "still reserved";
    advance_ms(1);
    EXPECT_TRUE(SDL_HasEvent(wake)) << "no wake-up at the lapse";
    pump();
    EXPECT_EQ(top(), 0xFFFF);
    qmos_fade_in(token, 0); // brings nothing back: the reservation is gone
    EXPECT_EQ(top(), 0xFFFF);
    int next = 0;
    EXPECT_EQ(qmos_fade_out(&next, 0), 0);
    EXPECT_NE(next, 0) << "the fader is free again";
    qmos_fade_in(next, 0);
    EXPECT_EQ(top(), 0xFFFF);
}

} // namespace
