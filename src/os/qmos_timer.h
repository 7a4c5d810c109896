// The timer thread of the OS layer: script intervals and time-outs, the timed waits of the main thread
// and the shared 20-ms tick are kept by a run loop of our own on a thread of its own. Fired timers are
// only marked there; the main thread collects them while it gathers events.
#pragma once
#include <cstdint>

struct qmVmState; // only handed on to the hooks of the event code
#include "qmos_id.h"

// Kinds of timer records, and the "nothing" answer of qmos_next_fired_timer.
enum : int { QMOS_TIMER_INTERVAL = 0, QMOS_TIMER_TIMEOUT = 1, QMOS_TIMER_NONE = 9 };

// Operations of qmos_timer_op.
enum : int {
    QMOS_ADD_INTERVAL = 0,
    QMOS_ADD_TIMEOUT = 1,
    QMOS_REMOVE_INTERVAL = 2,
    QMOS_REMOVE_TIMEOUT = 3,
    QMOS_CHANGE_INTERVAL = 4,
};

// The users of the shared 20-ms tick.
enum : int { QMOS_TICK_SOUND = 0, QMOS_TICK_EVENTS = 1 };

struct qmos_timernode; // one registered interval or time-out, kept in registration order

// ---------------------------------------------------------------------------------------------------
// The service. Start-up calls qmos_timers_init, then qmos_start_timer_thread before the script's main
// function; qmos_stop_timer_thread after it, and qmos_timers_free at shutdown. All on the main thread.

// Creates the timer-list mutex: 0, or 1298 (ERR_SEMAPHORE).
int qmos_timers_init();
// Stops the thread if it still runs, frees every record and the mutex.
void qmos_timers_free();
// Starts the timer thread (priority 100: round-robin when the system allows it, else the default) and
// returns once its run loop is published: 0, 1287 (ERR_THREAD), or 1298 when the mutex is missing and
// cannot be made. Starting a running thread does nothing.
int qmos_start_timer_thread();
// Stops the run loop and returns once the thread has ended; it empties the timer list on its way out.
void qmos_stop_timer_thread();

// Adds, removes or changes the owner's timer (ops above, period or delay ms): 0, 1000 (ERR_MEM) or
// 1297 (ERR_TIMER, also when the thread is not running: timers exist only while it runs). Removing
// and changing a timer the owner does not have is no error; an unknown op does nothing and gives 0.
// An interval period below 1 ms counts as 1 ms.
int qmos_timer_op(int op, const qmidinfo *owner, int ms);

// Examines one record (node, or the first when node is null) and returns the one after it (null at
// the end). A fired interval reports QMOS_TIMER_INTERVAL with its owner and is cleared, so intervals
// that fired several times since the last walk are reported once; a fired time-out reports
// QMOS_TIMER_TIMEOUT and its record is removed. Else *kind is QMOS_TIMER_NONE. The main thread walks
// the whole list in one go: a record removed by qmos_timer_op between two calls must not be passed in.
qmos_timernode *qmos_next_fired_timer(qmos_timernode *node, int *kind, qmidinfo *owner);

// The shared 20-ms tick, owned by the reserved reference {0, handle 1}. The first claim adds it through
// the event code's interval list (its error is returned and the claim not kept); the release that
// leaves no user holding it removes it. Claims are flags, not counts.
int qmos_claim_tick_timer(qmVmState *L, int user);
int qmos_release_tick_timer(qmVmState *L, int user);

// Waits on the main thread for ms milliseconds while platform events keep being handled: 0 when the
// time has passed, the stop code of the event handling (1003, ERR_USERABORT, for a quit request), or
// 1297 when no timer could be set (the thread is not running). 0 ms or less returns 0 at once.
int qmos_wait_timeout(qmVmState *L, int ms);

// Ends a blocked wait of the main thread. Any thread may call it. It also calls the attention hook.
void qmos_wake_main_loop();

// A deadline of the platform's own that no script timer stands for: the timer thread wakes the main
// thread once, ms from now on the timers' clock, so that a wait blocked meanwhile ends and the pump
// sees it. The timer's serial, or 0 when the thread is not running or the timer cannot be made (the
// next pump is then the first to see the deadline). Main thread.
uint64_t qmos_add_wake_timer(int ms);
// Removes it; one that fired is gone already, which is no error, and 0 is allowed. Main thread.
void qmos_remove_wake_timer(uint64_t serial);
// The timers' clock now, in microseconds, for deadlines measured on the clock that wakes them.
int64_t qmos_timer_now_us();

// The attention hook: how a running script learns that the event pump has work. qmos_wake_main_loop calls
// it on every wake, and the timer thread every period_ms while its run loop runs (0: no tick). Null
// removes it. Main thread; the hook itself runs on any thread and must only set a flag.
void qmos_set_attention_hook(void (*attention)(), int period_ms);

// ---------------------------------------------------------------------------------------------------
// Hooks: the OS layer sits below the event code and the platform layer, which install these.

struct qmos_event_hooks {
    // Blocks until the next platform event; 0 or a stop code. Default: until qmos_wake_main_loop.
    int (*wait_platform_event)(qmVmState *L, int flags);
    // Handles pending events; nonzero when the script must stop, with the code in *code (0 for a
    // quit request). Default: nothing to handle.
    int (*pump_events)(qmVmState *L, int flags, int unused, int *code);
    // The event code's interval list, for the shared tick (owner in and out). Default: the timer of
    // the owner is added and removed here directly.
    int (*interval_add)(qmVmState *L, qmidinfo *owner, int ms, int no_handler);
    int (*interval_remove)(qmVmState *L, qmidinfo *owner);
};

// Copies the hooks; null members, or a null record, select the defaults. Main thread.
void qmos_set_event_hooks(const qmos_event_hooks *hooks);
// Runs the installed pump_events hook once (commands that work in steps call it between them). Main
// thread.
int qmos_pump_events(qmVmState *L, int flags, int *code);
// What qmos_wake_main_loop calls besides ending the default wait (the platform's wake-up); null for
// none. Any thread may be inside qmos_wake_main_loop meanwhile.
void qmos_set_wake_main_loop_hook(void (*wake)());

// The clock of the timers, in microseconds on a monotonic scale; null selects CLOCK_MONOTONIC. Tests
// inject a clock they control and call qmos_timer_thread_settle after moving it.
using qmos_timer_clock = int64_t (*)();
void qmos_set_timer_clock(qmos_timer_clock now_us);
// Wakes the run loop and returns once it has made a full pass over its due timers (their marks set).
// Main thread, while the thread runs; returns at once when it does not.
void qmos_timer_thread_settle();
