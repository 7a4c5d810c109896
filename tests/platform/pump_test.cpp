// The pump's throttle on an injected clock, the quit switches and close requests, the pump's mode switch
// and resize with their errors, and the wait ended from another thread.
#include "platform/qmos_events_sdl.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "display/display_mode.h"
#include "os/qmos_timer.h"
#include "pump_fixture.h"

namespace {

std::atomic<int64_t> g_us{0};
void test_clock(qmos_timeval *tv) {
    tv->seconds = unsigned(g_us / 1000000);
    tv->microseconds = unsigned(g_us % 1000000);
}

class PumpLoopTest : public PumpTest {
  protected:
    void SetUp() override {
        PumpTest::SetUp();
        g_us = 5000000;
        qmos_set_pump_clock(test_clock);
    }
    // One pump call as the event code makes it, the throttle included.
    int call(int *error = nullptr) {
        int e = 0;
        return qmos_handle_events(nullptr, error ? error : &e);
    }
    void ctrl_c(displayarrayinfo *d) {
        push_key(d, true, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL);
        push_key(d, false, SDL_SCANCODE_C, SDLK_c, KMOD_LCTRL);
    }
};

TEST_F(PumpLoopTest, DrainsAtMostOncePerTenMilliseconds) {
    displayarrayinfo *d = open_display();
    EXPECT_EQ(call(), 0); // drains and stamps the clock
    push_window(d, SDL_WINDOWEVENT_FOCUS_GAINED);
    g_us += 9999;
    EXPECT_EQ(call(), 0);
    EXPECT_TRUE(take().empty()); // left in SDL's queue
    g_us += 1;
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(take().size(), 1u);
    // the interval runs from the end of the last drain
    push_window(d, SDL_WINDOWEVENT_FOCUS_GAINED);
    g_us += 5000;
    call();
    EXPECT_TRUE(take().empty());
}

TEST_F(PumpLoopTest, CtrlCQuitsAtTheNextFullDrain) {
    displayarrayinfo *d = open_display();
    call();
    ctrl_c(d);
    g_us += 2000;
    EXPECT_EQ(call(), 0); // inside the interval: the key is still in SDL's queue
    EXPECT_EQ(qmos_quit_flag(), 0);
    g_us += 10000;
    EXPECT_EQ(call(), 1);
    EXPECT_EQ(qmos_quit_flag(), 1);
    // once set, the quit flag keeps every full drain answering 1
    g_us += 10000;
    EXPECT_EQ(call(), 1);
}

TEST_F(PumpLoopTest, QuitSwitches) {
    struct Case {
        const char *name;
        int ctrl_c, left, escape; // the switches
        int key;                  // 0 ctrl-c, 1 escape, 2 left click
        int result;
    } cases[] = {
        {"ctrl-c off", 0, 0, 0, 0, 0},     {"escape off by default", 1, 0, 0, 1, 0},
        {"escape on", 1, 0, 1, 1, 1},      {"left button off by default", 1, 0, 0, 2, 0},
        {"left button on", 1, 1, 0, 2, 1},
    };
    displayarrayinfo *d = open_display();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qmos_set_quit_key(nullptr, 4, c.ctrl_c);
        qmos_set_quit_key(nullptr, 5, c.left);
        qmos_set_quit_key(nullptr, 6, c.escape);
        if (c.key == 0) ctrl_c(d);
        if (c.key == 1) push_key(d, true, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
        if (c.key == 2) push_button(d, true, SDL_BUTTON_LEFT, 3, 3);
        EXPECT_EQ(pump(), c.result);
        EXPECT_EQ(qmos_quit_flag(), c.result);
        qmos_set_quit_flag(0);
        push_key(d, false, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
        push_button(d, false, SDL_BUTTON_LEFT, 3, 3);
        pump();
        qmos_set_quit_flag(0);
        clear();
    }
}

TEST_F(PumpLoopTest, CloseQuitsUnlessTheDisplayHandlesIt) {
    displayarrayinfo *d = open_display();
    d->close_handled = 1;
    push_window(d, SDL_WINDOWEVENT_CLOSE);
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(take({PLATFORM_EVENT_CLOSE_WINDOW}).size(), 1u);
    EXPECT_EQ(win(d)->close_requested, 0); // cleared after every drain

    d->close_handled = 0;
    push_window(d, SDL_WINDOWEVENT_CLOSE);
    EXPECT_EQ(pump(), 1);
    EXPECT_EQ(qmos_quit_flag(), 1);
}

TEST_F(PumpLoopTest, SessionQuitAsksEveryDisplayToClose) {
    displayarrayinfo *a = open_display();
    displayarrayinfo *b = open_display(100, 80);
    a->close_handled = b->close_handled = 1;
    SDL_Event e{};
    e.type = SDL_QUIT;
    push(e);
    EXPECT_EQ(pump(), 0);
    const auto seen = take({PLATFORM_EVENT_CLOSE_WINDOW});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].display, a);
    EXPECT_EQ(seen[1].display, b);

    b->close_handled = 0;
    push(e);
    EXPECT_EQ(pump(), 1);
}

int g_open_calls = 0, g_open_result = 0, g_open_mode = 0;
int fake_open(qmVmState *, displayarrayinfo *d, int flags) {
    g_open_calls++;
    g_open_mode = d->mode.mode;
    EXPECT_EQ(flags, 2);
    return g_open_result;
}

TEST_F(PumpLoopTest, FailedModeSwitchIsKeptForTheNextDrain) {
    qmos_pump_services services{};
    services.open_display_window = fake_open;
    qmos_set_pump_services(&services);
    displayarrayinfo *d = open_display();
    g_open_calls = 0;
    g_open_result = 1010;
    push_key(d, true, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_RGUI);
    push_key(d, false, SDL_SCANCODE_RETURN, SDLK_RETURN, KMOD_RGUI);
    int error = 0;
    EXPECT_EQ(pump(&error), 1);
    EXPECT_EQ(error, 1010);
    EXPECT_EQ(g_open_mode, DISPMODE_FULLSCREEN);
    EXPECT_EQ(win(d)->pending_mode_switch, 1);

    g_open_result = 0;
    error = 0;
    EXPECT_EQ(pump(&error), 0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(g_open_calls, 2);
    EXPECT_EQ(win(d)->pending_mode_switch, -1);
}

TEST_F(PumpTest, WaitEndsWhenAnotherThreadWakes) {
    pump(); // nothing left in SDL's queue
    EXPECT_EQ(qmos_wait_events_timeout(nullptr, 0), 0);
    std::thread waker([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        qmos_wake_main_loop();
    });
    // a limit far beyond the test's time: only the wake-up can end the wait
    EXPECT_EQ(qmos_wait_events_timeout(nullptr, 600000), 1);
    waker.join();
    // the wake-up was taken out: nothing is left to end the next wait
    EXPECT_EQ(qmos_wait_events_timeout(nullptr, 0), 0);
}

} // namespace
