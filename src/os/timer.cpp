// The timer thread: a run loop of our own (a condition variable with timed waits on the monotonic
// clock) that fires script intervals and time-outs, the timers of timed waits and a keep-alive timer.
// It only marks records and wakes the main thread, which collects them and does all script work.
#include "os/qmos_timer.h"

#include "engine/errcodes.h"
#include "os/qmos.h"

#include "qmos_id.h"
#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <new>
#include <vector>

struct qmos_timernode {
    qmos_timernode *next;
    int kind;
    qmidinfo owner;
    int fired;      // under the list mutex
    uint64_t timer; // the run-loop timer's serial
};

namespace {

constexpr int64_t kKeepAliveUs = 30 * 1000000LL;
constexpr int64_t kLongestSleepUs = 3600 * 1000000LL;
constexpr int kTickMs = 20;
enum : int { kPlainTimer = 0, kWaitTimer = 1, kAttentionTimer = 2, kWakeTimer = 3 };

int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::atomic<qmos_timer_clock> g_clock{monotonic_us};

int64_t clock_now() {
    return g_clock.load()();
}

// ---- the run loop

struct LoopTimer {
    uint64_t serial;
    int64_t due;
    int64_t period; // 0: fires once
    int info;       // kPlainTimer, kWaitTimer, kAttentionTimer or kWakeTimer
};

struct Fired {
    int64_t due;
    uint64_t serial;
    int info;
};

struct RunLoop {
    pthread_mutex_t lock;
    pthread_cond_t cond;      // timed waits on CLOCK_MONOTONIC
    pthread_cond_t pass_cond; // a pass asked for by qmos_timer_thread_settle is over
    std::vector<LoopTimer> timers;
    uint64_t keep_alive = 0;
    uint64_t attention = 0; // the attention tick, 0 while there is none; only set before the thread runs
                            // and by qmos_set_attention_hook under the list mutex
    bool stop = false;
    bool woken = false;
    uint64_t passes_asked = 0;
    uint64_t passes_done = 0;
};

bool loop_init(RunLoop *loop) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return false;
    bool ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
    if (ok && pthread_mutex_init(&loop->lock, nullptr) != 0) ok = false;
    if (ok && pthread_cond_init(&loop->cond, &attr) != 0) {
        pthread_mutex_destroy(&loop->lock);
        ok = false;
    }
    if (ok && pthread_cond_init(&loop->pass_cond, nullptr) != 0) {
        pthread_cond_destroy(&loop->cond);
        pthread_mutex_destroy(&loop->lock);
        ok = false;
    }
    pthread_condattr_destroy(&attr);
    return ok;
}

void loop_destroy(RunLoop *loop) {
    pthread_cond_destroy(&loop->pass_cond);
    pthread_cond_destroy(&loop->cond);
    pthread_mutex_destroy(&loop->lock);
    delete loop;
}

// Serials stay unique across successive loops, so that the wait-done mark of a wait timer of an earlier
// loop never matches a timer of a later one.
std::atomic<uint64_t> g_next_serial{1};

// A new timer first due delay_us from now, repeating every period_us when that is nonzero; it wakes the
// loop so that the new deadline counts. 0 when it cannot be made.
uint64_t loop_add(RunLoop *loop, int64_t delay_us, int64_t period_us, int info) {
    uint64_t serial = 0;
    pthread_mutex_lock(&loop->lock);
    try {
        uint64_t next = g_next_serial++;
        loop->timers.push_back({next, clock_now() + delay_us, period_us, info});
        serial = next;
        loop->woken = true;
        pthread_cond_signal(&loop->cond);
    } catch (const std::bad_alloc &) {
    }
    pthread_mutex_unlock(&loop->lock);
    return serial;
}

// Invalidates a timer; one that has already fired for the last time is gone, which is no error.
void loop_remove(RunLoop *loop, uint64_t serial) {
    pthread_mutex_lock(&loop->lock);
    auto it = std::find_if(loop->timers.begin(), loop->timers.end(),
                           [serial](const LoopTimer &t) { return t.serial == serial; });
    if (it != loop->timers.end()) loop->timers.erase(it);
    loop->woken = true;
    pthread_cond_signal(&loop->cond);
    pthread_mutex_unlock(&loop->lock);
}

// ---- service state

qmos_mutex *g_list_mutex = nullptr;
qmos_timernode *g_head = nullptr;        // under the list mutex
RunLoop *g_loop = nullptr;               // published by the thread; written and read under the mutex
qmos_threadinfo *g_thread = nullptr;     // main thread only
std::atomic<uint64_t> g_wait_done{0};    // serial of the last wait timer that fired
std::atomic<void (*)()> g_wake{nullptr}; // the platform's wake-up
std::atomic<void (*)()> g_attention{nullptr};
int g_attention_ms = 0; // under the list mutex

struct ListLock {
    ListLock() { qmos_lock_mutex(g_list_mutex); }
    ~ListLock() { qmos_unlock_mutex(g_list_mutex); }
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;
};

// The default wait of the main thread, which qmos_wake_main_loop always ends as well.
pthread_mutex_t g_main_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_main_cond = PTHREAD_COND_INITIALIZER;
bool g_main_woken = false;

int default_wait_platform_event(qmVmState *, int) {
    pthread_mutex_lock(&g_main_lock);
    while (!g_main_woken)
        pthread_cond_wait(&g_main_cond, &g_main_lock);
    g_main_woken = false;
    pthread_mutex_unlock(&g_main_lock);
    return 0;
}

int default_pump_events(qmVmState *, int, int, int *code) {
    *code = 0;
    return 0;
}

int default_interval_add(qmVmState *, qmidinfo *owner, int ms, int) {
    return qmos_timer_op(QMOS_ADD_INTERVAL, owner, ms);
}

int default_interval_remove(qmVmState *, qmidinfo *owner) {
    return qmos_timer_op(QMOS_REMOVE_INTERVAL, owner, 0);
}

constexpr qmos_event_hooks kDefaultHooks{default_wait_platform_event, default_pump_events,
                                         default_interval_add, default_interval_remove};
qmos_event_hooks g_hooks = kDefaultHooks; // main thread only

// ---- the timer thread

// Runs on the timer thread without the loop's lock, so that it may take the list mutex, which the main
// thread holds while it adds timers to the loop.
void fire(const RunLoop *loop, const Fired &f) {
    if (f.info == kAttentionTimer) {
        if (void (*attention)() = g_attention.load()) attention();
        return;
    }
    if (f.info == kWaitTimer) {
        g_wait_done = f.serial;
        qmos_wake_main_loop();
        return;
    }
    if (f.info == kWakeTimer) {
        qmos_wake_main_loop();
        return;
    }
    if (f.serial == loop->keep_alive) return;
    bool found = false;
    {
        ListLock hold;
        for (qmos_timernode *n = g_head; n; n = n->next) {
            if (n->timer == f.serial) {
                n->fired = 1;
                found = true;
                break;
            }
        }
    }
    // A timer removed after it came due has no record any more: nothing to collect.
    if (found) qmos_wake_main_loop();
}

void run(RunLoop *loop) {
    std::vector<Fired> due;
    pthread_mutex_lock(&loop->lock);
    while (!loop->stop) {
        uint64_t asked = loop->passes_asked;
        loop->woken = false;
        int64_t now = clock_now();
        int64_t next = INT64_MAX;
        due.clear();
        for (LoopTimer &t : loop->timers) {
            if (t.due <= now) {
                due.push_back({t.due, t.serial, t.info});
                // Firings missed while the loop was late are skipped, not caught up: one mark stands
                // for them all.
                if (t.period > 0) t.due += ((now - t.due) / t.period + 1) * t.period;
            }
            if (t.due > now && t.due < next) next = t.due;
        }
        std::erase_if(loop->timers, [now](const LoopTimer &t) { return t.period == 0 && t.due <= now; });
        if (!due.empty()) {
            std::sort(due.begin(), due.end(), [](const Fired &a, const Fired &b) {
                return a.due != b.due ? a.due < b.due : a.serial < b.serial;
            });
            pthread_mutex_unlock(&loop->lock);
            for (const Fired &f : due)
                fire(loop, f);
            pthread_mutex_lock(&loop->lock);
        }
        loop->passes_done = asked;
        pthread_cond_broadcast(&loop->pass_cond);
        if (loop->stop || loop->woken || loop->passes_asked != asked) continue;
        if (next == INT64_MAX) {
            pthread_cond_wait(&loop->cond, &loop->lock);
        } else {
            // The injected clock may differ from the system's; only the distance to the deadline counts.
            int64_t until = monotonic_us() + std::min(next - now, kLongestSleepUs);
            timespec ts{static_cast<time_t>(until / 1000000), static_cast<long>(until % 1000000) * 1000};
            pthread_cond_timedwait(&loop->cond, &loop->lock, &ts);
        }
    }
    // Nobody waits for a pass of a loop that has stopped.
    loop->passes_done = loop->passes_asked;
    pthread_cond_broadcast(&loop->pass_cond);
    pthread_mutex_unlock(&loop->lock);
}

void free_records() {
    for (qmos_timernode *n = g_head; n;) {
        qmos_timernode *next = n->next;
        delete n;
        n = next;
    }
    g_head = nullptr;
}

void *timer_thread(void *argument) {
    qmos_threadinfo *self = qmos_thread_self(argument);
    auto *loop = new (std::nothrow) RunLoop;
    if (!loop || !loop_init(loop)) {
        delete loop;
        qmos_thread_init_result(self, 1);
        return nullptr;
    }
    loop->keep_alive = loop_add(loop, kKeepAliveUs, kKeepAliveUs, kPlainTimer);
    {
        ListLock hold;
        if (g_attention_ms > 0) {
            const int64_t period = int64_t(g_attention_ms) * 1000;
            loop->attention = loop_add(loop, period, period, kAttentionTimer);
        }
        g_loop = loop;
    }
    qmos_thread_started(self);
    run(loop);
    // Unpublished under the mutex, so no operation of the main thread still holds the loop.
    {
        ListLock hold;
        g_loop = nullptr;
        free_records();
    }
    loop_destroy(loop);
    return nullptr;
}

bool same_owner(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

int64_t ms_to_us(int ms) {
    return static_cast<int64_t>(ms) * 1000;
}

} // namespace

// ---- the service

int qmos_timers_init() {
    if (g_list_mutex) return 0;
    g_list_mutex = qmos_new_mutex();
    return g_list_mutex ? 0 : ERR_SEMAPHORE;
}

void qmos_timers_free() {
    if (!g_list_mutex) return;
    qmos_stop_timer_thread();
    {
        ListLock hold;
        free_records();
    }
    qmos_free_mutex(g_list_mutex);
    g_list_mutex = nullptr;
}

int qmos_start_timer_thread() {
    if (g_thread) return 0;
    if (qmos_timers_init() != 0) return ERR_SEMAPHORE;
    // The thread's start handshake stands for polling until the run loop is published.
    g_thread = qmos_new_thread("timer", timer_thread, nullptr, 0, 0, 100);
    return g_thread ? 0 : ERR_THREAD;
}

void qmos_stop_timer_thread() {
    if (!g_thread) return;
    {
        ListLock hold;
        if (g_loop) {
            pthread_mutex_lock(&g_loop->lock);
            g_loop->stop = true;
            pthread_cond_signal(&g_loop->cond);
            pthread_mutex_unlock(&g_loop->lock);
        }
    }
    // Joining stands for polling until the list is empty: the thread empties it before it ends.
    qmos_free_thread(g_thread);
    g_thread = nullptr;
}

int qmos_timer_op(int op, const qmidinfo *owner, int ms) {
    if (op < QMOS_ADD_INTERVAL || op > QMOS_CHANGE_INTERVAL) return 0;
    bool adding = op == QMOS_ADD_INTERVAL || op == QMOS_ADD_TIMEOUT;
    if (!g_list_mutex || !owner) return adding ? ERR_TIMER : 0;
    ListLock hold;
    int64_t period = ms_to_us(std::max(ms, 1));
    if (adding) {
        if (!g_loop) return ERR_TIMER;
        auto *node = new (std::nothrow) qmos_timernode{};
        if (!node) return ERR_MEM;
        node->kind = op == QMOS_ADD_INTERVAL ? QMOS_TIMER_INTERVAL : QMOS_TIMER_TIMEOUT;
        node->owner = *owner;
        node->timer = op == QMOS_ADD_INTERVAL ? loop_add(g_loop, period, period, kPlainTimer)
                                              : loop_add(g_loop, ms_to_us(std::max(ms, 0)), 0, kPlainTimer);
        if (!node->timer) {
            delete node;
            return ERR_TIMER;
        }
        // Appended before the mutex is let go, so a timer that fires at once finds its record.
        qmos_timernode **tail = &g_head;
        while (*tail)
            tail = &(*tail)->next;
        *tail = node;
        return 0;
    }
    int kind = op == QMOS_REMOVE_TIMEOUT ? QMOS_TIMER_TIMEOUT : QMOS_TIMER_INTERVAL;
    qmos_timernode **link = &g_head;
    while (*link && !((*link)->kind == kind && same_owner((*link)->owner, *owner)))
        link = &(*link)->next;
    qmos_timernode *node = *link;
    if (!node) return 0;
    if (op == QMOS_CHANGE_INTERVAL) {
        uint64_t timer = g_loop ? loop_add(g_loop, period, period, kPlainTimer) : 0;
        if (!timer) return ERR_TIMER; // the old timer stays
        loop_remove(g_loop, node->timer);
        node->timer = timer;
        return 0;
    }
    *link = node->next;
    if (g_loop) loop_remove(g_loop, node->timer);
    delete node;
    return 0;
}

qmos_timernode *qmos_next_fired_timer(qmos_timernode *node, int *kind, qmidinfo *owner) {
    *kind = QMOS_TIMER_NONE;
    if (!g_list_mutex) return nullptr;
    ListLock hold;
    qmos_timernode *rec = node ? node : g_head;
    if (!rec) return nullptr;
    qmos_timernode *next = rec->next;
    if (!rec->fired) return next;
    *kind = rec->kind;
    *owner = rec->owner;
    if (rec->kind == QMOS_TIMER_INTERVAL) {
        rec->fired = 0;
        return next;
    }
    qmos_timernode **link = &g_head;
    while (*link && *link != rec)
        link = &(*link)->next;
    if (*link) *link = rec->next;
    if (g_loop) loop_remove(g_loop, rec->timer);
    delete rec;
    return next;
}

// ---- the shared tick (main thread)

namespace {
bool g_tick_users[2] = {false, false};
qmidinfo g_tick_owner{0, reinterpret_cast<void *>(1)};
} // namespace

int qmos_claim_tick_timer(qmVmState *L, int user) {
    if (user != QMOS_TICK_SOUND && user != QMOS_TICK_EVENTS) return 0;
    if (!g_tick_users[0] && !g_tick_users[1]) {
        g_tick_owner = qmidinfo{0, reinterpret_cast<void *>(1)};
        int err = g_hooks.interval_add(L, &g_tick_owner, kTickMs, 1);
        if (err != 0) return err;
    }
    g_tick_users[user] = true;
    return 0;
}

int qmos_release_tick_timer(qmVmState *L, int user) {
    if (user != QMOS_TICK_SOUND && user != QMOS_TICK_EVENTS) return 0;
    if (!g_tick_users[user]) return 0;
    g_tick_users[user] = false;
    if (g_tick_users[0] || g_tick_users[1]) return 0;
    return g_hooks.interval_remove(L, &g_tick_owner);
}

// ---- timed waits (main thread)

int qmos_wait_timeout(qmVmState *L, int ms) {
    if (ms <= 0) return 0;
    uint64_t serial = 0;
    int64_t deadline = clock_now() + ms_to_us(ms);
    if (g_list_mutex) {
        ListLock hold;
        if (g_loop) serial = loop_add(g_loop, ms_to_us(ms), 0, kWaitTimer);
    }
    if (!serial) return ERR_TIMER;
    int code = 0;
    for (;;) {
        code = g_hooks.wait_platform_event(L, 0);
        if (code != 0) break;
        // The serial tells this wait's timer from a late one of an earlier wait; the deadline keeps a
        // wait whose mark was overwritten from blocking on.
        if (g_wait_done == serial || clock_now() >= deadline) break;
        int stop_code = 0;
        if (g_hooks.pump_events(L, 2, 0, &stop_code)) {
            code = stop_code ? stop_code : ERR_USERABORT;
            break;
        }
    }
    ListLock hold;
    if (g_loop) loop_remove(g_loop, serial);
    return code;
}

int qmos_pump_events(qmVmState *L, int flags, int *code) {
    return g_hooks.pump_events(L, flags, 0, code);
}

void qmos_wake_main_loop() {
    pthread_mutex_lock(&g_main_lock);
    g_main_woken = true;
    pthread_cond_signal(&g_main_cond);
    pthread_mutex_unlock(&g_main_lock);
    if (void (*attention)() = g_attention.load()) attention();
    if (void (*wake)() = g_wake.load()) wake();
}

uint64_t qmos_add_wake_timer(int ms) {
    if (!g_list_mutex) return 0;
    ListLock hold;
    return g_loop ? loop_add(g_loop, ms_to_us(std::max(ms, 0)), 0, kWakeTimer) : 0;
}

void qmos_remove_wake_timer(uint64_t serial) {
    if (!serial || !g_list_mutex) return;
    ListLock hold;
    if (g_loop) loop_remove(g_loop, serial);
}

int64_t qmos_timer_now_us() {
    return clock_now();
}

void qmos_set_attention_hook(void (*attention)(), int period_ms) {
    if (qmos_timers_init() != 0) return;
    ListLock hold;
    g_attention = attention;
    g_attention_ms = attention && period_ms > 0 ? period_ms : 0;
    if (!g_loop) return; // the thread sets the tick up when it starts
    if (g_loop->attention) loop_remove(g_loop, g_loop->attention);
    g_loop->attention = 0;
    if (g_attention_ms > 0) {
        const int64_t period = int64_t(g_attention_ms) * 1000;
        g_loop->attention = loop_add(g_loop, period, period, kAttentionTimer);
    }
}

// ---- hooks and the test clock

void qmos_set_event_hooks(const qmos_event_hooks *hooks) {
    g_hooks = kDefaultHooks;
    if (!hooks) return;
    if (hooks->wait_platform_event) g_hooks.wait_platform_event = hooks->wait_platform_event;
    if (hooks->pump_events) g_hooks.pump_events = hooks->pump_events;
    if (hooks->interval_add) g_hooks.interval_add = hooks->interval_add;
    if (hooks->interval_remove) g_hooks.interval_remove = hooks->interval_remove;
}

void qmos_set_wake_main_loop_hook(void (*wake)()) {
    g_wake = wake;
}

void qmos_set_timer_clock(qmos_timer_clock now_us) {
    g_clock = now_us ? now_us : monotonic_us;
}

void qmos_timer_thread_settle() {
    RunLoop *loop = nullptr;
    if (g_list_mutex) {
        ListLock hold;
        loop = g_loop;
    }
    // Safe without the mutex from here: only the main thread stops the loop, and it is here.
    if (!loop) return;
    pthread_mutex_lock(&loop->lock);
    uint64_t target = ++loop->passes_asked;
    loop->woken = true;
    pthread_cond_signal(&loop->cond);
    while (loop->passes_done < target)
        pthread_cond_wait(&loop->pass_cond, &loop->lock);
    pthread_mutex_unlock(&loop->lock);
}
