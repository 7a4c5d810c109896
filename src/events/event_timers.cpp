// Intervals and time-outs: their records on the timer service or a timer adapter, the four timer
// commands, and the call of a timer adapter's fired timer.

#include <cstdlib>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "events/event_internal.h"
#include "events/event_posting.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"
#include "runtime/object_index.h"

namespace evq {

// Returns null for an empty list or an unknown id. The choice of search rests on the head pointer:
// a chain passed from its middle, or one that belongs to neither global list, takes the plain
// walk, where number and handle must both be equal.
qmTimer *find_timer(qmTimer *list, const qmidinfo &id) {
    // the two lists are found through their index; a chain that is neither is walked
    if (list && list == g_intervals)
        return static_cast<qmTimer *>(object_list_find(&g_intervals, OBJ_INTERVAL, &id));
    if (list && list == g_timeouts)
        return static_cast<qmTimer *>(object_list_find(&g_timeouts, OBJ_TIMEOUT, &id));
    for (qmTimer *t = list; t; t = t->next)
        if (t->header.id.id == id.id && t->header.id.handle == id.handle) return t;
    return nullptr;
}

// Takes the record out of its list but does not free it. The list is passed by address because
// removing the first record changes the head.
void unlink_timer(qmTimer **list, qmTimer *t) {
    object_list_unlink(list, t);
}

// The record must be out of its list before this call. The handler and user data references are
// not released here: removal releases them beforehand, while a fired time-out still needs them for
// its call.
void free_timer(qmVmState *L, qmTimer *t) {
    if (L) free_object_data(L, t->header.data);
    timer_adapter_free(t->adapter_timer);
    std::free(t);
}

} // namespace evq

using namespace evq;

namespace {

// An id with a handle has no number to report, so it gets its own error code. A numeric id is left
// in the error number beside the caller's code.
int timer_not_found(const qmidinfo &id, int code) {
    if (id.handle) return ERR_FINDARRAY;
    set_error_number(id.id);
    return code;
}

} // namespace

qmTimer *interval_list() { return g_intervals; }
qmTimer *timeout_list() { return g_timeouts; }

namespace {
// Reads the handler from stack position 2 and optional user data from position 4, so it depends on
// the argument order of the set commands. With no_handler set, the stack is not read and both
// references stay -1. The caller may use id only after a result of 0, because a failed call frees
// the record that a generated handle points to.
int timer_add(qmVmState *L, qmidinfo *id, int ms, int no_handler, bool once) {
    qmTimer **list = once ? &g_timeouts : &g_intervals;
    auto *t = static_cast<qmTimer *>(std::calloc(1, sizeof(qmTimer)));
    if (!t) return ERR_MEM;
    t->header.type = once ? OBJ_TIMEOUT : OBJ_INTERVAL;
    // An id of 0 without a handle asks for an automatic id: the record's own address becomes the
    // handle. It is written to the caller's id too, which lets set_timer push it as the command's
    // result.
    if (!id->handle && id->id == 0 && !no_handler) id->handle = t;
    t->header.id = *id;
    t->period = ms;
    t->handler = -1;
    t->user_data = -1;
    if (!no_handler) {
        vm_push_copy(L, 2);
        t->handler = ref_create(L, VM_REGISTRY_INDEX);
        if (vm_get_top(L) >= 4) {
            vm_push_copy(L, 4);
            t->user_data = ref_create(L, VM_REGISTRY_INDEX);
        }
    }
    // The record joins its list before any timer is started, so a failure here leaves no timer to
    // stop.
    int rc = object_list_append(list, t);
    if (rc) {
        ref_release(L, VM_REGISTRY_INDEX, t->handler);
        ref_release(L, VM_REGISTRY_INDEX, t->user_data);
        std::free(t);
        return rc;
    }
    // With an adapter present the timer service is not asked at all. A non-null adapter_timer
    // later tells timer_remove which of the two runs this timer.
    if (timer_adapter()) {
        t->adapter_timer = timer_adapter_register(L, ms, once ? 1 : 0);
        if (!t->adapter_timer) rc = ERR_TIMER;
    } else {
        rc = qmos_timer_op(once ? QMOS_ADD_TIMEOUT : QMOS_ADD_INTERVAL, &t->header.id, ms);
    }
    // Undoes the append and the references. No adapter timer has to be freed, since adapter_timer
    // is null on both ways to this point.
    if (rc) {
        unlink_timer(list, t);
        ref_release(L, VM_REGISTRY_INDEX, t->handler);
        ref_release(L, VM_REGISTRY_INDEX, t->user_data);
        std::free(t);
    }
    return rc;
}
} // namespace

int interval_add(qmVmState *L, qmidinfo *id, int ms, int no_handler) {
    return timer_add(L, id, ms, no_handler, false);
}
int timeout_add(qmVmState *L, qmidinfo *id, int ms) { return timer_add(L, id, ms, 0, true); }

namespace {
// Shared by both kinds; kind selects the queued events and the service operation, code the error
// for an unknown number.
int timer_remove(qmVmState *L, qmTimer **list, const qmidinfo *id, int kind, int code) {
    qmTimer *t = find_timer(*list, *id);
    if (!t) return timer_not_found(*id, code);
    unlink_timer(list, t);
    ref_release(L, VM_REGISTRY_INDEX, t->handler);
    ref_release(L, VM_REGISTRY_INDEX, t->user_data);
    // Queued events of this timer must go while the record still exists, or they would refer to
    // freed memory.
    event_purge_queued(L, kind, t);
    // The service reads the id out of the record, so this has to come before free_timer. An
    // adapter's timer is ended by free_timer instead.
    if (!t->adapter_timer)
        qmos_timer_op(kind == EVENT_INTERVAL ? QMOS_REMOVE_INTERVAL : QMOS_REMOVE_TIMEOUT, &t->header.id, 0);
    free_timer(L, t);
    return 0;
}
} // namespace

int interval_remove(qmVmState *L, const qmidinfo *id) {
    return timer_remove(L, &g_intervals, id, EVENT_INTERVAL, ERR_FINDINTERVAL);
}
int timeout_remove(qmVmState *L, const qmidinfo *id) {
    return timer_remove(L, &g_timeouts, id, EVENT_TIMEOUT, ERR_FINDTIMEOUT);
}
int event_register_timer_lists() {
    if (int rc = register_object_list(&g_intervals)) return rc;
    return register_object_list(&g_timeouts);
}

int interval_change(qmVmState *L, const qmidinfo *id, int ms) {
    qmTimer *t = find_timer(g_intervals, *id);
    if (!t) return timer_not_found(*id, ERR_FINDINTERVAL);
    if (timer_adapter()) {
        // The replacement is registered before the old timer is given up, so ERR_TIMER leaves the
        // interval running as it was.
        void *fresh = timer_adapter_register(L, ms, 0);
        if (!fresh) return ERR_TIMER;
        timer_adapter_free(t->adapter_timer);
        t->adapter_timer = fresh;
    }
    // without a node of this interval the timer service has nothing to change: 0
    return qmos_timer_op(QMOS_CHANGE_INTERVAL, &t->header.id, ms);
}

int find_interval(const qmidinfo *id, qmTimer **out) {
    *out = find_timer(g_intervals, *id);
    return *out ? 0 : timer_not_found(*id, ERR_FINDINTERVAL);
}
int find_timeout(const qmidinfo *id, qmTimer **out) {
    *out = find_timer(g_timeouts, *id);
    return *out ? 0 : timer_not_found(*id, ERR_FINDTIMEOUT);
}

// --- commands ---

namespace {

int set_timer(qmVmState *L, bool once) {
    check_args(L, 3, 4, 0, 0);
    int automatic = 0;
    int number = arg_check_new_id(L, 1, &automatic);
    // the period is read first: its reader raises for what is no number
    const double period = arg_check_number(L, 3);
    if (vm_type(L, 2) != QM_TFUNCTION) {
        set_error_number(2);
        return ERR_FUNCEXPECTED;
    }
    if (!(period >= 1)) return ERR_WRONGUSAGE; // 0, below, fractions of a millisecond, NaN
    // The limit comes before the cast because converting a double beyond the int range is
    // undefined. A period of 3000000000 becomes 2147483647, and 2.9 becomes 2.
    const int ms = period >= 2147483647.0 ? 2147483647 : static_cast<int>(period);
    qmidinfo id{automatic ? 0 : number, nullptr};
    if (!automatic) { // a numeric id replaces the timer of that id
        if (once) timeout_remove(L, &id);
        else interval_remove(L, &id);
        // When the id was not in use, the removal has failed and left that id in the error number.
        // This is no error for a set command, so it is cleared.
        set_error_number(0);
    }
    if (int rc = once ? timeout_add(L, &id, ms) : interval_add(L, &id, ms, 0)) return rc;
    return automatic ? push_object_id(L, &id) : 0;
}

int clear_timer(qmVmState *L, bool once) {
    check_args(L, 1, 1, 0, 0);
    qmidinfo id = arg_check_id(L, 1);
    return once ? timeout_remove(L, &id) : interval_remove(L, &id);
}

} // namespace

int cmd_set_interval(qmVmState *L) { return set_timer(L, false); }
int cmd_set_timeout(qmVmState *L) { return set_timer(L, true); }
int cmd_clear_interval(qmVmState *L) { return clear_timer(L, false); }
int cmd_clear_timeout(qmVmState *L) { return clear_timer(L, true); }


int timer_adapter_fired(qmVmState *L, void *handle) {
    // A null handle must stop here, because it would equal the empty adapter_timer of a record run
    // by the timer service.
    if (!handle || (event_shutting_down && event_shutting_down())) return 0;
    qmEvent e{};
    e.use_dispatch_time = 1;
    for (qmTimer *t = g_intervals; t; t = t->next)
        if (t->adapter_timer == handle) {
            if (t->handler < 0) return 0;
            e.type = EVENT_INTERVAL;
            e.object = t;
            e.object_id = t->header.id;
            e.handler = t->handler;
            e.user_data = t->user_data;
            copy_text(e.action, sizeof e.action, "Interval");
            // The record is not touched after this call, since the handler may clear its own
            // interval.
            return call_event_handler(&e, L, 1, 1);
        }
    for (qmTimer *t = g_timeouts; t; t = t->next)
        if (t->adapter_timer == handle) {
            // A time-out fires once, so its record leaves the list before the handler runs. The
            // handler can then set a new time-out with the same id without replacing this one.
            unlink_timer(&g_timeouts, t);
            e.type = EVENT_TIMEOUT;
            e.object_id = t->header.id;
            e.handler = t->handler;
            e.user_data = t->user_data;
            // What the call needs is already copied into the event. Its object stays null, unlike
            // an interval's, because the record is gone by the time the handler runs.
            free_timer(L, t);
            copy_text(e.action, sizeof e.action, "Timeout");
            int rc = call_event_handler(&e, L, 1, 1);
            // The references outlive the record and are given back only now, as the handler and
            // its user data are in use during the call.
            ref_release(L, VM_REGISTRY_INDEX, e.handler);
            ref_release(L, VM_REGISTRY_INDEX, e.user_data);
            return rc;
        }
    return 0;
}
