// TIMER objects and the waits of the system library. Timers measure on the OS layer's steady clock;
// waits go through the display wait, which keeps handling events, so a quit request ends them with
// 1003 and event handlers may run (and stop timers) while a wait is in progress.
#include "libs/system/timers.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"
#include "runtime/object_index.h"

// Null while no timer exists. The functions here walk next by hand only to read nodes and set
// marks; linking and unlinking go through the object list functions.
qmTimerObject *timer_list = nullptr;

namespace {

constexpr int UNIT_SECONDS = 0;
constexpr int UNIT_TICKS = 2; // 20 ms each

constexpr int TIMESTAMP_START = 0;
constexpr int TIMESTAMP_UNIX = 1;
constexpr int TIMESTAMP_RAW = 2;

// Written together by record_timestamp_start. The flag tells a recorded moment from the initial 0,
// so that timestamp_start knows when it still has to record one.
double start_moment = 0;
bool start_recorded = false;

// A flag argument: a boolean, or a number that is true unless 0 (scripts keep True and False as 1
// and 0); absent gives the default.
bool opt_flag(qmVmState *L, int i, bool def) {
    if (vm_type(L, i) < 0) return def;
    if (vm_type(L, i) == QM_TBOOLEAN) return vm_to_boolean(L, i);
    return arg_check_number(L, i) != 0;
}

// Sets the timer to 0 and lets it run, even if it was paused. The period in elapse stays as it is.
void restart(qmTimerObject *t) {
    t->stopwatch.accumulated = {0, 0};
    t->stopwatch.stopped = 0;
    qmos_time_now(&t->stopwatch.start);
}

qmTimerObject *timer_arg(qmVmState *L, int index, int *code) {
    const qmidinfo id = arg_check_id(L, index);
    return find_timer(&id, code);
}

// A whole number of milliseconds from a duration and a factor, capped at INT_MAX; 0 for no wait.
int whole_ms(double duration, double factor) {
    // The fraction is dropped before the factor is applied: 1.9 seconds wait 1000 ms, and 0.9
    // seconds do not wait at all.
    const double n = std::trunc(duration);
    if (!(n > 0)) return 0; // NaN too
    const double ms = n * factor;
    // Compared as double because converting a value beyond the range of int is undefined:
    // 3,000,000 seconds make 3e9 ms and so give INT_MAX.
    return ms < double(INT_MAX) ? int(ms) : INT_MAX;
}

// WaitTimer with one timer: waits until it has run for the period, then restarts it on request.
int wait_single(qmVmState *L) {
    int code = 0;
    // The id is kept beside the pointer because a handler may free the node during the wait; the
    // restart at the end looks the timer up again.
    const qmidinfo id = arg_check_id(L, 1);
    qmTimerObject *t = find_timer(&id, &code);
    if (!t) return code;
    const int ms = arg_opt_integer(L, 2, -1);
    const bool reset = opt_flag(L, 3, true);
    // -1, also the default, stands for the timer's own period; other negative values are refused
    // below.
    const int period = ms == -1 ? t->elapse : ms;
    // A paused timer makes no progress towards its period, so waiting for it is refused.
    if (period < 0 || t->stopwatch.stopped) return ERR_WRONGUSAGE;
    // Only the rest of the period is waited for: a period of 500 with 200 ms elapsed leaves 300. A
    // timer already past its period does not wait.
    const int64_t remaining = int64_t(period) - stopwatch_elapsed_ms(&t->stopwatch);
    if (remaining > 0)
        if ((code = qmos_wait_timeout(L, int(remaining)))) return code;
    // an event handler may have stopped the timer during the wait
    if (reset && (t = find_timer(&id, &code))) restart(t);
    return 0;
}

// WaitTimer with a list of timers (or none): waits for the first of the marked timers to elapse and
// returns every marked timer that has.
int wait_list(qmVmState *L) {
    const bool listed = vm_type(L, 1) >= 0;
    if (listed) arg_check_table(L, 1);
    const bool reset = opt_flag(L, 2, true);
    // Marks of an earlier call may still be set, so they are cleared before this call sets its
    // own.
    for (qmTimerObject *t = timer_list; t; t = t->next)
        t->wait_mark = 0;
    // Stays true without a list or with an empty one. The first timer found in the list turns it
    // off, even one that is paused or has no period, so a list of only such timers marks nothing
    // and gives an empty table.
    bool mark_all = true;
    if (listed) {
        // Reads from index 0 to the first nil, so entries behind a gap are not seen.
        for (int i = 0; i < INT_MAX; i++) {
            vm_direct_get_index(L, 1, i);
            const int type = vm_type(L, -1);
            if (type == QM_TNIL) {
                vm_set_top(L, -2);
                break;
            }
            // A light userdata is taken as a handle, any other value as a numeric id.
            const qmidinfo id = type == QM_TLIGHTUSERDATA
                                    ? qmidinfo{0, vm_to_userdata(L, -1)}
                                    : qmidinfo{number_to_int32(vm_to_number(L, -1)), nullptr};
            vm_set_top(L, -2);
            int code = 0;
            qmTimerObject *t = find_timer(&id, &code);
            if (!t) return code;
            mark_all = false;
            if (t->elapse > 0 && !t->stopwatch.stopped) t->wait_mark = 1;
        }
    }
    if (mark_all)
        for (qmTimerObject *t = timer_list; t; t = t->next)
            t->wait_mark = t->elapse > 0 && !t->stopwatch.stopped;
    if (!timer_list) {
        vm_new_table(L);
        return 1;
    }
    bool marked = false;
    // Finds the shortest rest among the marked timers: periods of 500 and 300 with 250 ms elapsed
    // on both leave 250 and 50, so the wait lasts 50. An overdue timer counts as 0 and there is no
    // wait.
    int64_t smallest = INT_MAX;
    for (qmTimerObject *t = timer_list; t; t = t->next) {
        if (!t->wait_mark) continue;
        marked = true;
        int64_t remaining = int64_t(t->elapse) - stopwatch_elapsed_ms(&t->stopwatch);
        if (remaining < 0) remaining = 0;
        if (remaining < smallest) smallest = remaining;
    }
    // Without the test of marked, smallest would still be INT_MAX and the call would wait for that
    // long.
    if (marked && smallest > 0)
        if (const int code = qmos_wait_timeout(L, int(smallest))) return code;
    vm_new_table(L);
    int n = 0;
    // The list is walked afresh from its head because handlers may have freed or added timers
    // during the wait. New nodes are zero-filled and so unmarked. The elapsed time is measured
    // again, so a timer that a handler reset is left out and several may be returned together.
    for (qmTimerObject *t = timer_list; t; t = t->next) {
        if (!t->wait_mark || stopwatch_elapsed_ms(&t->stopwatch) < t->elapse) continue;
        push_object_id(L, &t->header.id);
        vm_direct_set_index(L, -2, n++);
        if (reset) restart(t);
    }
    return 1;
}

} // namespace

// --- the stopwatch ---

void stopwatch_start(qmStopwatch *sw) {
    // On a running stopwatch this would lose the time since start, as only accumulated is carried
    // on; cmd_resume_timer therefore checks stopped first.
    sw->stopped = 0;
    qmos_time_now(&sw->start);
}

void stopwatch_stop(qmStopwatch *sw, int reset) {
    if (reset) {
        sw->accumulated = {0, 0};
    } else if (!sw->stopped) {
        // With start at 10 s, now at 14 s and 3 s accumulated, the new accumulated time is 14 + 3
        // - 10 = 7 s.
        qmos_timeval now;
        qmos_time_now(&now);
        qmos_time_add(&now, &sw->accumulated);
        qmos_time_sub(&now, &sw->start);
        sw->accumulated = now;
    }
    sw->start = {0, 0};
    sw->stopped = 1;
}

int stopwatch_elapsed_ms(const qmStopwatch *sw) {
    qmos_timeval t = sw->accumulated;
    if (!sw->stopped) {
        qmos_time_now(&t);
        qmos_time_add(&t, &sw->accumulated);
        qmos_time_sub(&t, &sw->start);
    }
    // Widened to 64 bits before the multiplication, which would overflow an int from 2,147,484
    // seconds on. 2 s and 345,678 microseconds give 2345.
    const int64_t ms = int64_t(t.seconds) * 1000 + t.microseconds / 1000;
    return ms < INT_MAX ? int(ms) : INT_MAX;
}

// --- the TIMER list ---

int register_timer_list() {
    return register_object_list(&timer_list);
}

void free_all_timers(qmVmState *L) {
    while (qmTimerObject *t = timer_list) {
        // The head pointer serves both as the list and as the link to the node. The node is
        // unlinked first and freed last, since its object data is still read in between.
        object_list_unlink_at(&timer_list, &timer_list);
        free_object_data(L, t->header.data);
        qmos_free(t);
    }
}

qmTimerObject *find_timer(const qmidinfo *id, int *code) {
    if (auto *t = static_cast<qmTimerObject *>(object_list_find(&timer_list, OBJ_TIMER, id))) return t;
    if (id->handle) {
        *code = ERR_FINDARRAY;
    } else {
        set_error_number(id->id);
        *code = ERR_FINDTIMER;
    }
    return nullptr;
}

// On failure *period keeps its old value.
int find_timer_elapse(const qmidinfo *id, int *period) {
    int code = 0;
    const qmTimerObject *t = find_timer(id, &code);
    if (!t) return code;
    *period = t->elapse;
    return 0;
}

void record_timestamp_start() {
    start_moment = qmos_seconds_now();
    start_recorded = true;
}

double timestamp_start() {
    if (!start_recorded) record_timestamp_start();
    return start_moment;
}

// --- commands ---

int cmd_wait(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const double duration = arg_check_number(L, 1);
    const int unit = arg_opt_integer(L, 2, UNIT_TICKS);
    // Any unit other than seconds and ticks has the factor 1, so the duration is then in
    // milliseconds.
    const int ms = whole_ms(duration, unit == UNIT_SECONDS ? 1000 : unit == UNIT_TICKS ? 20 : 1);
    return ms > 0 ? qmos_wait_timeout(L, ms) : 0;
}

int cmd_start_timer(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    int automatic = 0;
    const int id = arg_check_new_id(L, 1, &automatic);
    const int elapse = arg_opt_integer(L, 2, 0);
    if (elapse < 0) return ERR_WRONGUSAGE;
    if (!automatic) {
        const qmidinfo number{id, nullptr};
        // A number already in use restarts that timer and keeps its period; the second argument is
        // checked but not stored.
        if (auto *t = static_cast<qmTimerObject *>(object_list_find(&timer_list, OBJ_TIMER, &number))) {
            restart(t);
            return 0;
        }
    }
    // Zero-filled memory makes the timer running, unmarked and without accumulated time, so only
    // the start moment has to be set.
    auto *t = static_cast<qmTimerObject *>(qmos_alloc(int(sizeof(qmTimerObject)), 1));
    if (!t) return ERR_MEM;
    t->header.type = OBJ_TIMER;
    t->header.id = automatic ? qmidinfo{0, t} : qmidinfo{id, nullptr};
    t->elapse = elapse;
    qmos_time_now(&t->stopwatch.start);
    if (object_list_append(&timer_list, t)) {
        qmos_free(t);
        return ERR_MEM;
    }
    return automatic ? push_object_id(L, &t->header.id) : 0;
}

int cmd_stop_timer(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmTimerObject *t = timer_arg(L, 1, &code);
    if (!t) return code;
    // Stopping removes the timer altogether, so its id is unknown to later commands; PauseTimer is
    // the one that keeps it.
    object_list_unlink(&timer_list, t);
    free_object_data(L, t->header.data);
    qmos_free(t);
    return 0;
}

int cmd_get_timer(qmVmState *L) {
    check_args(L, 1, 2, 0, 0); // a second argument is accepted and ignored
    int code = 0;
    const qmTimerObject *t = timer_arg(L, 1, &code);
    if (!t) return code;
    vm_push_number(L, stopwatch_elapsed_ms(&t->stopwatch));
    return 1;
}

int cmd_pause_timer(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmTimerObject *t = timer_arg(L, 1, &code);
    if (!t) return code;
    if (!t->stopwatch.stopped) stopwatch_stop(&t->stopwatch, 0);
    return 0;
}

int cmd_resume_timer(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int code = 0;
    qmTimerObject *t = timer_arg(L, 1, &code);
    if (!t) return code;
    if (t->stopwatch.stopped) stopwatch_start(&t->stopwatch);
    return 0;
}

int cmd_reset_timer(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int ms = arg_opt_integer(L, 2, 0);
    if (ms < 0) return ERR_WRONGUSAGE; // before the lookup
    int code = 0;
    qmTimerObject *t = timer_arg(L, 1, &code);
    if (!t) return code;
    // The given milliseconds become time already run: 2500 is stored as 2 s and 500,000
    // microseconds, and GetTimer reads on from 2500. A paused timer runs again.
    t->stopwatch.accumulated = {unsigned(ms / 1000), unsigned(ms % 1000) * 1000};
    t->stopwatch.stopped = 0;
    qmos_time_now(&t->stopwatch.start);
    return 0;
}

int cmd_set_timer_elapse(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    int code = 0;
    qmTimerObject *t = timer_arg(L, 1, &code);
    if (!t) return code;
    const int ms = arg_check_integer(L, 2);
    const bool reset = opt_flag(L, 3, true);
    if (ms < 0) return ERR_WRONGUSAGE;
    t->elapse = ms;
    // Without the reset, the time already run counts towards the new period.
    if (reset) restart(t);
    return 0;
}

int cmd_timer_elapsed(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    int code = 0;
    qmTimerObject *t = timer_arg(L, 1, &code);
    if (!t) return code;
    const bool reset = opt_flag(L, 2, true);
    const bool elapsed =
        t->elapse > 0 && !t->stopwatch.stopped && stopwatch_elapsed_ms(&t->stopwatch) >= t->elapse;
    // The restart counts from now, so an overshoot is not carried over: a period of 100 checked at
    // 130 ends next 100 ms after this check. Without reset the timer stays elapsed and later calls
    // report it again.
    if (elapsed && reset) restart(t);
    vm_push_number(L, elapsed);
    return 1;
}

int cmd_wait_timer(qmVmState *L) {
    check_args(L, 0, 3, 0, 0);
    const int first = vm_type(L, 1);
    // A first argument that is present and not a table is read as the id of one timer.
    return first >= 0 && first != QM_TTABLE ? wait_single(L) : wait_list(L);
}

int cmd_get_timestamp(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const int kind = arg_opt_integer(L, 1, TIMESTAMP_START);
    double seconds = 0;
    // Both kinds give the same clock value; a kind that is not known gives 0.
    if (kind == TIMESTAMP_UNIX || kind == TIMESTAMP_RAW)
        seconds = qmos_seconds_now();
    else if (kind == TIMESTAMP_START)
        seconds = qmos_seconds_now() - timestamp_start();
    vm_push_number(L, seconds);
    return 1;
}
