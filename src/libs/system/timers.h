// Time-keeping of the system library: the stopwatch that TIMER objects and the sound code share, the
// TIMER objects (type 53) with their commands, Wait and WaitTimer, and the moment GetTimestamp counts
// from.
#pragma once
#include "engine/state.h"
#include "os/qmos.h"
#include "runtime/objects.h"

// --- the stopwatch ---

// Elapsed time: the accumulated time while stopped, else now + accumulated - start.
struct qmStopwatch {
    qmos_timeval start;
    qmos_timeval accumulated;
    int stopped;
};

// Runs on from the accumulated time.
void stopwatch_start(qmStopwatch *sw);
// With reset the accumulated time goes back to 0; without, the running time is added to it (nothing
// happens when already stopped).
void stopwatch_stop(qmStopwatch *sw, int reset);
// Seconds * 1000 + microseconds / 1000, capped at INT_MAX (about 24 days).
int stopwatch_elapsed_ms(const qmStopwatch *sw);

// --- TIMER objects ---

// Zero-filled at creation; its handle is the node itself when the script asked for one.
struct qmTimerObject {
    objectheaderinfo header; // type OBJ_TIMER
    qmTimerObject *next;     // new timers go to the end
    qmStopwatch stopwatch;
    int elapse;    // elapse period in milliseconds, 0 for none
    int wait_mark; // scratch of WaitTimer
};

// The TIMER list, in creation order; changed only through runtime/object_index.h (the index by id).
extern qmTimerObject *timer_list;

// Registers the TIMER list with the object registry (the library's opener calls it): 0 or 1000.
int register_timer_list();
// Frees every timer with its object data (the library's shutdown calls it).
void free_all_timers(qmVmState *L);

// The timer that both members of id name; null when none, with the error in *code: 1041 when a handle
// was given, else 1181 with the id stored as the message's number.
qmTimerObject *find_timer(const qmidinfo *id, int *code);
// The elapse period of a timer (graphics and sound libraries): 0, or the lookup error of find_timer.
int find_timer_elapse(const qmidinfo *id, int *period);

// --- the moment TIMESTAMP_START counts from ---

// Records now as that moment. The system library's opener calls it until the event library takes it
// over; until it has been called, the first use records it.
void record_timestamp_start();
// The recorded moment, seconds since 1970 with microsecond fraction.
double timestamp_start();

// --- commands ---

int cmd_wait(qmVmState *L);
int cmd_start_timer(qmVmState *L);
int cmd_stop_timer(qmVmState *L);
int cmd_get_timer(qmVmState *L);
int cmd_pause_timer(qmVmState *L);
int cmd_resume_timer(qmVmState *L);
int cmd_reset_timer(qmVmState *L);
int cmd_set_timer_elapse(qmVmState *L);
int cmd_timer_elapsed(qmVmState *L);
int cmd_wait_timer(qmVmState *L);
int cmd_get_timestamp(qmVmState *L);
