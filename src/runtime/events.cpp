// The platform event queue and the runtime's start and end. Posters on any thread append under one
// recursive mutex; the main thread reads by position while it holds the same mutex, so a walk sees a
// stable queue, and drops or expires events from the head.
#include "runtime/events.h"

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "os/qmos_files.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/streams.h"
#include "runtime/errors.h"
#include "runtime/objects.h"
#include "runtime/services.h"

#include <atomic>
#include <cstdint>
#include <ctime>

namespace {

void free_builtin_payload(qmVmState *, int type, void *payload) {
    if (type < PLATFORM_EVENT_FIRST_PLUGIN) qmos_free(payload);
}

int size_never_ignored(displayarrayinfo *) {
    return 0;
}

// Made once and never freed: a poster on another thread may hold the pointer at any time.
std::atomic<qmos_mutex *> g_mutex{nullptr};
std::atomic<void (*)(qmos_timeval *)> g_clock{qmos_time_now};

// Under the mutex.
bool g_active = false;
qmPlatformEvent *g_head = nullptr;
qmPlatformEvent *g_tail = nullptr;
int g_count = 0; // events in the list, cancelled ones included
// The last event handed out by get_platform_event and its position: a walk goes on from there instead
// of from the head. Posts only append, so it stays right until events are dropped.
qmPlatformEvent *g_cursor = nullptr;
int g_cursor_pos = -1;

// The collection pass (take_platform_event): how many of the events queued when it began are left
// (they are the first in the queue). Under the mutex.
int g_pass_left = 0;

// Per thread: how deep it holds the queue through lock_platform_events, whether it runs a collection
// pass, and the events it dropped meanwhile, whose payloads are freed once it lets go of the queue.
thread_local int t_held = 0;
thread_local int t_pass = 0;
thread_local qmPlatformEvent *t_dropped = nullptr;
thread_local qmVmState *t_dropped_state = nullptr;

// Main thread only.
int g_timeout = EVENT_TIMEOUT_DEFAULT;
qmos_datefields g_start_date = {};
void (*g_saved_error_string_hook)(const char *) = nullptr;

class QueueLock {
  public:
    explicit QueueLock(qmos_mutex *m) : m_(m) { qmos_lock_mutex(m_); }
    ~QueueLock() { qmos_unlock_mutex(m_); }
    QueueLock(const QueueLock &) = delete;
    QueueLock &operator=(const QueueLock &) = delete;

  private:
    qmos_mutex *m_;
};

// Unlinks the first count events (all when count < 0); under the mutex. The caller frees them.
qmPlatformEvent *unlink_head(int count) {
    qmPlatformEvent *first = g_head;
    if (!first || count == 0) return nullptr;
    qmPlatformEvent *last = first;
    int unlinked = 1;
    if (count < 0) {
        last = g_tail;
        unlinked = g_count;
    } else {
        for (; unlinked < count && last->next; unlinked++)
            last = last->next;
    }
    g_head = last->next;
    if (!g_head) g_tail = nullptr;
    last->next = nullptr;
    g_cursor = nullptr;
    g_cursor_pos = -1;
    g_count -= unlinked;
    return first;
}

// A main-thread call is work its poster was told would be done, and its argument is freed only by the
// call itself: it waits however old it is.
bool expires(const qmPlatformEvent *e) {
    return e->type != PLATFORM_EVENT_CALL;
}

void free_events(qmVmState *L, qmPlatformEvent *e) {
    while (e) {
        qmPlatformEvent *next = e->next;
        if (e->payload) platform_event_free_payload(L, e->type, e->payload);
        qmos_free(e);
        e = next;
    }
}

// Unlinked events go with their payloads, whose free callbacks are a plug-in's code: never while this
// thread holds the queue, since the callback may wait for a thread of the plug-in that is posting
// (and so waiting for the queue). A caller that holds it has them freed when it lets go.
void release_events(qmVmState *L, qmPlatformEvent *gone) {
    if (!gone) return;
    if (!t_held) {
        free_events(L, gone);
        return;
    }
    qmPlatformEvent *last = gone;
    while (last->next)
        last = last->next;
    last->next = t_dropped;
    t_dropped = gone;
    if (L) t_dropped_state = L;
}

void copy_record(const qmPlatformEvent *e, qmPlatformEventRecord *out) {
    *out = {};
    out->display = e->display;
    out->type = e->type;
    out->seconds = e->seconds;
    out->payload = e->payload;
    switch (e->type) {
    case PLATFORM_EVENT_LEFT_BUTTON:
    case PLATFORM_EVENT_RIGHT_BUTTON:
    case PLATFORM_EVENT_MIDDLE_BUTTON:
        out->x = e->a;
        out->y = e->b;
        out->state = e->c;
        break;
    case PLATFORM_EVENT_DROP_FILE:
    case PLATFORM_EVENT_TOUCH:
        out->x = e->a;
        out->y = e->b;
        break;
    case PLATFORM_EVENT_KEY:
    case PLATFORM_EVENT_VANILLA_KEY:
    case PLATFORM_EVENT_RAW_KEY:
        out->state = e->a;
        out->key_extra = e->b;
        out->key_code = e->c;
        break;
    case PLATFORM_EVENT_MENU: out->state = e->c; break;
    default: break;
    }
}

void local_date_now(qmos_datefields *out) {
    const time_t now = time(nullptr);
    tm t;
    if (!localtime_r(&now, &t)) {
        *out = {};
        return;
    }
    *out = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year + 1900};
}

} // namespace

int (*platform_event_size_ignored)(displayarrayinfo *display) = size_never_ignored;
void (*platform_event_free_payload)(qmVmState *L, int type, void *payload) = free_builtin_payload;

void set_platform_event_clock(void (*now)(qmos_timeval *tv)) {
    g_clock.store(now ? now : qmos_time_now);
}

namespace {

int post_below(int limit, displayarrayinfo *display, int type, int a, int b, int c, void *payload) {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m) return 0;
    // Allocated before the lock so posters hold it only for the list work; on failure nothing in the
    // queue changes, so a failed size event never cancels the sizes already queued.
    auto *e = static_cast<qmPlatformEvent *>(qmos_alloc(int(sizeof(qmPlatformEvent)), 1));
    QueueLock hold(m);
    if (!g_active ||
        (type == PLATFORM_EVENT_SIZE_WINDOW && display && platform_event_size_ignored(display))) {
        qmos_free(e);
        return 0;
    }
    if (!e) return -1;
    if (g_count >= limit) {
        qmos_free(e);
        return -1;
    }
    if (type == PLATFORM_EVENT_SIZE_WINDOW) {
        for (qmPlatformEvent *q = g_head; q; q = q->next)
            if (q->type == PLATFORM_EVENT_SIZE_WINDOW && q->display == display)
                q->type = PLATFORM_EVENT_CANCELLED;
    }
    e->display = display;
    e->type = type;
    e->a = a;
    e->b = b;
    e->c = c;
    e->payload = payload;
    g_clock.load()(&e->time);
    e->seconds = e->time.seconds + e->time.microseconds / 1e6;
    if (g_tail)
        g_tail->next = e;
    else
        g_head = e;
    g_tail = e;
    g_count++;
    // what the collecting thread queues during its pass (a main-thread call's input) belongs to the pass
    e->own = t_pass ? 1 : 0;
    return 1;
}

} // namespace

int post_platform_event(displayarrayinfo *display, int type, int a, int b, int c, void *payload) {
    return post_below(PLATFORM_EVENT_LIMIT, display, type, a, b, c, payload);
}

int post_plugin_platform_event(displayarrayinfo *display, int type, int a, int b, int c, void *payload) {
    return post_below(PLATFORM_EVENT_PLUGIN_LIMIT, display, type, a, b, c, payload);
}

int platform_event_count() {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m) return 0;
    QueueLock hold(m);
    return g_count;
}

void lock_platform_events() {
    if (qmos_mutex *m = g_mutex.load(std::memory_order_acquire)) {
        qmos_lock_mutex(m);
        t_held++;
    }
}

void unlock_platform_events() {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m || t_held <= 0) return;
    t_held--;
    qmos_unlock_mutex(m);
    if (t_held || !t_dropped) return;
    qmPlatformEvent *gone = t_dropped;
    qmVmState *L = t_dropped_state;
    t_dropped = nullptr;
    t_dropped_state = nullptr;
    free_events(L, gone);
}

void begin_platform_pass() {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m) return;
    QueueLock hold(m);
    g_pass_left = g_count;
    t_pass++;
}

void end_platform_pass() {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m || t_pass <= 0) return;
    QueueLock hold(m);
    if (--t_pass == 0) g_pass_left = 0;
}

int take_platform_event(qmPlatformEventRecord *out) {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m || !t_pass) return 0;
    qmPlatformEvent *e;
    {
        QueueLock hold(m);
        if (g_pass_left > g_count) g_pass_left = g_count; // dropped or expired meanwhile
        if (g_pass_left > 0) {
            g_pass_left--;
        } else if (!g_head || !g_head->own) {
            // the rest came from other threads during the pass, and the pass's own events behind
            // them wait with them for the next pass
            return 0;
        }
        e = unlink_head(1);
    }
    copy_record(e, out);
    qmos_free(e); // the payload is the caller's now
    return 1;
}

int get_platform_event(qmVmState *, int n, qmPlatformEventRecord *out, int take_payload) {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m || n < 0) return 0;
    QueueLock hold(m);
    qmPlatformEvent *e;
    int pos;
    if (g_cursor && g_cursor_pos <= n) {
        e = g_cursor;
        pos = g_cursor_pos;
    } else {
        e = g_head;
        pos = 0;
    }
    for (; e && pos < n; pos++)
        e = e->next;
    if (!e) return 0;
    g_cursor = e;
    g_cursor_pos = n;
    copy_record(e, out);
    if (take_payload) e->payload = nullptr;
    return n + 1;
}

void drop_platform_events(qmVmState *L, int n, int) {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m || n < -1) return;
    qmPlatformEvent *gone;
    {
        QueueLock hold(m);
        gone = unlink_head(n == -1 ? -1 : n + 1);
    }
    release_events(L, gone);
}

void expire_platform_events(qmVmState *L) {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m || g_timeout < 0) return;
    qmPlatformEvent *gone = nullptr;
    qmPlatformEvent **gone_tail = &gone;
    {
        QueueLock hold(m);
        qmos_timeval now;
        g_clock.load()(&now);
        const int64_t now_us = int64_t(now.seconds) * 1000000 + now.microseconds;
        qmPlatformEvent *prev = nullptr;
        for (qmPlatformEvent *e = g_head; e;) {
            // 64-bit ages: a count of milliseconds in 32 bits would wrap after 49 days and keep
            // events forever; an event stamped later than now (a clock set back) is young.
            const int64_t age_ms =
                (now_us - (int64_t(e->time.seconds) * 1000000 + e->time.microseconds)) / 1000;
            if (age_ms <= g_timeout) break;
            qmPlatformEvent *next = e->next;
            if (!expires(e)) {
                prev = e;
                e = next;
                continue;
            }
            if (prev)
                prev->next = next;
            else
                g_head = next;
            if (g_tail == e) g_tail = prev;
            e->next = nullptr;
            *gone_tail = e;
            gone_tail = &e->next;
            g_count--;
            e = next;
        }
        if (gone) {
            g_cursor = nullptr;
            g_cursor_pos = -1;
        }
    }
    release_events(L, gone);
}

void forget_display_events(displayarrayinfo *display) {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m || !display) return;
    QueueLock hold(m);
    for (qmPlatformEvent *e = g_head; e; e = e->next)
        if (e->display == display) e->display = nullptr;
}

void set_event_timeout(int ms) {
    g_timeout = ms;
}

int get_event_timeout() {
    return g_timeout;
}

// ---------------------------------------------------------------------------------------------------
// The runtime core

int init_runtime() {
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m) {
        m = qmos_new_mutex();
        if (!m) return ERR_SEMAPHORE;
        g_mutex.store(m, std::memory_order_release);
    }
    {
        QueueLock hold(m);
        g_active = true;
    }
    local_date_now(&g_start_date);
    // the call trace goes to the console as the applet's lines do, flushed with them under FORCEFLUSH
    vm_console_write = console_write_text;
    errors_init();
    streams_init();
    if (qmos_error_string_hook != set_error_string) {
        g_saved_error_string_hook = qmos_error_string_hook;
        qmos_error_string_hook = set_error_string;
    }
    return 0;
}

void free_runtime(qmVmState *L) {
    free_runtime_attr_callbacks();
    command_reset();
    errors_reset();
    object_registry_reset();
    attributes_reset(); // the hooks, and the attributes back to their start values
    streams_reset();
    if (g_saved_error_string_hook) {
        qmos_error_string_hook = g_saved_error_string_hook;
        g_saved_error_string_hook = nullptr;
    }
    qmos_mutex *m = g_mutex.load(std::memory_order_acquire);
    if (!m) return;
    qmPlatformEvent *gone;
    {
        QueueLock hold(m);
        gone = unlink_head(-1);
        g_active = false;
    }
    release_events(L, gone);
}

const qmos_datefields &runtime_start_date() {
    return g_start_date;
}

void current_date_fields(qmos_datefields *out) {
    local_date_now(out);
}
