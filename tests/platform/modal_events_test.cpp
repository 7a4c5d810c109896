// Events of the application's windows while one of our requesters is open: a fast interval's wake-ups
// do not crowd them out, and once the requester closes the pump hands them on as if it had been open
// all along.
#include <chrono>

#include "os/qmos_timer.h"
#include "platform/dialog.h"
#include "pump_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int WHEEL_TURNS = 5000;
displayarrayinfo *g_main = nullptr;
int g_passes = 0;
Clock::time_point g_opened;

// The requester's loop. On its first pass the user turns the mouse wheel over the main window many times
// and then resizes it, while as many wake-ups come as five seconds of a 1-ms interval make; the
// requester stays open a little longer while the interval runs, then the user cancels it.
void user_meanwhile() {
    if (g_passes++ == 0) {
        g_opened = Clock::now();
        qmPlatformWindow *w = platform_window_of(g_main);
        SDL_SetWindowSize(w->window, 240, 150);
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = w->window_id;
        e.wheel.y = 1;
        for (int i = 0; i < WHEEL_TURNS; i++) {
            qmos_wake_main_loop(); // what each firing of the interval does
            SDL_PushEvent(&e);
        }
        e = {};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = w->window_id;
        e.window.event = SDL_WINDOWEVENT_RESIZED;
        e.window.data1 = 240;
        e.window.data2 = 150;
        SDL_PushEvent(&e);
        return;
    }
    if (Clock::now() - g_opened < std::chrono::milliseconds(50)) return;
    SDL_Event esc{};
    esc.type = SDL_KEYDOWN;
    esc.key.keysym.sym = SDLK_ESCAPE;
    SDL_PushEvent(&esc);
}

TEST_F(PumpTest, AResizeBehindARequesterAndAFastIntervalReachesTheScript) {
    g_main = open_display(320, 200);
    ASSERT_EQ(qmos_start_timer_thread(), 0);
    const qmidinfo owner{1, nullptr};
    ASSERT_EQ(qmos_timer_op(QMOS_ADD_INTERVAL, &owner, 1), 0);
    const auto saved = display_services.change_size;
    display_services.change_size = nullptr; // the recorded size is what the window reported
    dialog_set_modal_hook(user_meanwhile);
    g_passes = 0;
    int chosen = -1;
    const int rc = message_box("T", "Hold on", 0, {"OK"}, {0}, &chosen);
    dialog_set_modal_hook(nullptr);
    qmos_timer_op(QMOS_REMOVE_INTERVAL, &owner, 0);
    qmos_stop_timer_thread();
    ASSERT_EQ(rc, 0);
    EXPECT_LE(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, qmos_wake_event_type(), qmos_wake_event_type()), 1);
    pump();
    const auto seen = take();
    int turns = 0, sizes = 0;
    for (const SeenEvent &e : seen) {
        turns += e.type == PLATFORM_EVENT_WHEEL_UP;
        sizes += e.type == PLATFORM_EVENT_SIZE_WINDOW;
    }
    EXPECT_EQ(turns, WHEEL_TURNS);
    EXPECT_EQ(sizes, 1);
    EXPECT_EQ(g_main->width, 240);
    EXPECT_EQ(g_main->height, 150);
    display_services.change_size = saved;
}

} // namespace
