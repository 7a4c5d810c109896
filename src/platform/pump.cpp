// The event pump: one full drain of SDL's queue at most every 10 ms, then the flags the translated
// events left are acted on display by display, and the windows are presented once. The interval runs
// from the end of the previous drain, so a script that pumps after every line pays one clock query
// per call in between.
#include "platform/qmos_events_sdl.h"

#include <vector>

#include "display/display.h"
#include "display/display_blit.h"
#include "display/display_size.h"
#include "display/open_display.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "platform/input.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"
#include "runtime/events.h"

namespace {

qmos_pump_services g_services{};
int g_quit = 0;
void (*g_clock)(qmos_timeval *) = nullptr;
qmos_timeval g_last{};
bool g_drained = false; // g_last holds a drain
qmVmState *g_state = nullptr;

void now(qmos_timeval *tv) {
    if (g_clock)
        g_clock(tv);
    else
        qmos_time_now(tv);
}

bool within_throttle() {
    if (!g_drained) return false;
    qmos_timeval t;
    now(&t);
    if (qmos_time_compare(&t, &g_last) < 0) return false; // the clock went back: drain
    qmos_time_sub(&t, &g_last);
    return t.seconds == 0 && t.microseconds < 10000;
}

void drain() {
    qmos_post_held_input(); // the input the full queue refused comes before what this drain brings
    SDL_PumpEvents();
    std::vector<SDL_Event> events;
    SDL_Event chunk[64];
    for (;;) {
        const int n = SDL_PeepEvents(chunk, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT);
        if (n <= 0) break;
        events.insert(events.end(), chunk, chunk + n);
    }
    const uint32_t wake = qmos_wake_event_type();
    const int count = int(events.size());
    for (int i = 0; i < count; i++)
        if (!wake || events[i].type != wake) qmos_translate_event(events.data(), count, i);
}

// Acts on the flags of the drain; false with *error set when a mode switch or resize failed.
bool act_on_displays(qmVmState *L, int *stop, int *error) {
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        qmPlatformWindow *p = platform_window_of(d);
        if (!p) continue;
        if (p->ctrl_c_pressed && qmos_quit_key(4)) *stop = 1;
        if (p->escape_pressed && qmos_quit_key(6)) *stop = 1;
        if (d->left_button && qmos_quit_key(5)) *stop = 1;
        if (p->pending_mode_switch != -1) {
            if (g_services.open_display_window) {
                d->mode.mode = p->pending_mode_switch ? DISPMODE_FULLSCREEN : DISPMODE_WINDOWED;
                d->mode.width = d->width;
                d->mode.height = d->height;
                if (const int rc = g_services.open_display_window(L, d, 2)) {
                    *error = rc;
                    return false;
                }
            }
            p->pending_mode_switch = -1;
        }
        if (p->resize_pending) {
            if (display_services.change_size) {
                const int rc = display_services.change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, d->width,
                                                            d->height, d->smooth_scale, 64);
                if (rc) {
                    *error = rc;
                    return false;
                }
            }
            p->resize_pending = 0;
        }
        if (p->close_requested && !d->close_handled) *stop = 1;
        p->close_requested = p->escape_pressed = p->ctrl_c_pressed = 0;
    }
    return true;
}

} // namespace

void qmos_set_pump_services(const qmos_pump_services *services) {
    g_services = services ? *services : qmos_pump_services{};
}

const qmos_pump_services *qmos_pump_services_in_use() {
    return &g_services;
}

int qmos_handle_events(qmVmState *L, int *error) {
    display_finish_held(L);
    if (g_services.draw_video_frames)
        g_services.draw_video_frames(L);
    else
        display_draw_video_frames(L);
    // a quit request from a signal is taken at once, not after the interval
    if (within_throttle() && !qmos_end_request_pending()) return 0;

    qmVmState *const outer = g_state;
    g_state = L;
    drain();
    qmos_clipboard_report_changes();
    int stop = 0;
    const bool ok = act_on_displays(L, &stop, error);
    g_state = outer;
    if (!ok) return 1;
    if (qmos_take_end_request()) stop = 1;
    if (stop) {
        g_quit = 1;
        qmos_note_quit(); // the script ends: no wait of its way out may hold it
    }
    const int result = g_quit ? 1 : 0;
    platform_present_all();
    qmos_platform_housekeeping();
    now(&g_last);
    g_drained = true;
    qmos_mark_drain();
    return result;
}

int qmos_wait_events_timeout(qmVmState *L, int ms) {
    display_finish_held(L);
    platform_present_all();
    const uint32_t wake = qmos_wake_event_type();
    const int got = ms < 0 ? SDL_WaitEvent(nullptr) : SDL_WaitEventTimeout(nullptr, ms);
    if (wake) SDL_FlushEvent(wake);
    return got ? 1 : 0;
}

int qmos_quit_flag() {
    return g_quit;
}

void qmos_set_quit_flag(int value) {
    g_quit = value;
}

void qmos_set_pump_clock(void (*clock)(qmos_timeval *tv)) {
    g_clock = clock;
}

void qmos_reset_pump() {
    g_drained = false;
}

qmVmState *qmos_pump_state() {
    return g_state;
}

// --- the event code's built-in wait and pump ---

namespace {

// Blocks in SDL's queue; wake-ups of other threads and the timer thread end it. The limit only guards
// against a lost wake-up.
int event_wait(qmVmState *L, int) {
    // held input goes in at the next drain as soon as the queue has room: no wait for it
    if (qmos_input_held() && platform_event_count() < PLATFORM_EVENT_LIMIT) return 0;
    if (!qmos_wake_event_type()) return qmos_wait_timeout(L, 10) == ERR_USERABORT ? ERR_USERABORT : 0;
    qmos_wait_events_timeout(L, 500);
    return 0;
}

int event_handle(qmVmState *L, int flags, int *code) {
    if (flags & PUMP_FLAGS_NOW) qmos_reset_pump(); // the caller looks at the queues next: drain now
    // a session quit request closes the displays; with none open it ends the script itself
    if (!display_list && qmos_wake_event_type()) {
        SDL_PumpEvents();
        SDL_Event e;
        if (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT) > 0) qmos_set_quit_flag(1);
    }
    int error = 0;
    if (!qmos_handle_events(L, &error)) return 0;
    *code = error;
    if (!error) qmos_set_quit_flag(0); // reported once: pump_events ends the script with it
    return 1;
}

int can_switch(displayarrayinfo *d) {
    return !qmos_can_switch_mode || qmos_can_switch_mode(d);
}

} // namespace

int qmos_install_event_glue() {
    if (const int rc = qmos_platform_init()) return rc;
    // the user's switch between window and full screen reopens the display as the display code does,
    // and video frames go to their displays on every pump call
    static const qmos_pump_services display_code{open_display_window, display_draw_video_frames};
    qmos_set_pump_services(&display_code);
    qmos_can_switch_mode = display_can_switch_mode;
    event_builtin_wait = event_wait;
    event_builtin_handle = event_handle;
    event_quit_key = qmos_quit_key;
    event_can_switch_mode = can_switch;
    return 0;
}
