// The built-in event pump and wait on SDL: HandleEvents drains SDL's queue (at most once per 10 ms),
// turns its events into platform events, acts on the flags they left (quit keys, close requests, mode
// switches, resizes) and presents the windows; WaitEvents presents, then blocks until SDL has an event
// or another thread wakes the main thread. Main thread only.
#pragma once
#include <SDL.h>

#include <cstdint>

#include "os/qmos.h"

struct qmVmState;
struct displayarrayinfo;

// What the pump asks of the display and event code; an empty slot is passed over.
struct qmos_pump_services {
    // reopens a display's window or full screen after its mode part was set (flag 2: mode switch)
    int (*open_display_window)(qmVmState *L, displayarrayinfo *display, int flags);
    // hands queued video frames to their displays; called on every pump call, its result ignored
    int (*draw_video_frames)(qmVmState *L);
};
void qmos_set_pump_services(const qmos_pump_services *services);
// The services the pump uses now (never null; empty slots are passed over).
const qmos_pump_services *qmos_pump_services_in_use();

// The built-in HandleEvents: nonzero when the script must stop (the quit flag is set, or *error holds
// the error of a mode switch or a resize, which is then tried again at the next drain).
int qmos_handle_events(qmVmState *L, int *error);
// The built-in WaitEvents with a limit: presents, then waits up to ms milliseconds (negative: without
// limit) for an SDL event or a wake-up. 1 when one came (a wake-up is taken out, other events are left
// for the pump), 0 when the time ran out.
int qmos_wait_events_timeout(qmVmState *L, int ms);

// The program-wide quit flag, set by the pump when a quit switch or a close request without a handler
// ends the script. The event code reads and clears it.
int qmos_quit_flag();
void qmos_set_quit_flag(int value);

// The clock of the 10-ms throttle; null restores qmos_time_now. Tests set a clock of their own.
void qmos_set_pump_clock(void (*now)(qmos_timeval *tv));
// Forgets the last drain so that the next call drains at once.
void qmos_reset_pump();

// The engine state of the pump call in progress (window handlers redraw with it); null outside.
qmVmState *qmos_pump_state();

// Starts SDL's event queue and makes this wait and pump the event code's built-in ones (with the quit
// switches and the mode-switch check of posted input). Start-up, main thread: 0 or an error code.
int qmos_install_event_glue();
