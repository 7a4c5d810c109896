// Threads, recursive mutexes and signals of the OS layer. Worker threads start with a handshake: the
// creator waits until the new thread reports that it set itself up, or that it could not; stopping is
// cooperative through the quit and final-stop flags.
#include "os/qmos.h"

#include <algorithm>
#include <new>
#include <sched.h>

namespace {

bool init_recursive(pthread_mutex_t *m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok =
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 && pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

bool start_round_robin(qmos_thread_entry entry, void *argument, int priority, pthread_t *thread) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    sched_param param{};
    param.sched_priority =
        std::clamp(priority, sched_get_priority_min(SCHED_RR), sched_get_priority_max(SCHED_RR));
    bool ok = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0 &&
              pthread_attr_setschedpolicy(&attr, SCHED_RR) == 0 &&
              pthread_attr_setschedparam(&attr, &param) == 0 &&
              pthread_create(thread, &attr, entry, argument) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

// Runs the entry and then marks the end, so that a creator still waiting for the start report of an
// entry that returned without one is released instead of waiting for ever.
void *thread_main(void *argument) {
    auto *t = static_cast<qmos_threadinfo *>(argument);
    t->entry(t);
    pthread_mutex_lock(&t->start_mutex);
    t->ended = 1;
    if (!t->started) {
        t->started = 1;
        if (t->init_result == 0) t->init_result = 1;
    }
    pthread_cond_signal(&t->start_cond);
    pthread_mutex_unlock(&t->start_mutex);
    return nullptr;
}

void destroy_thread(qmos_threadinfo *t) {
    pthread_cond_destroy(&t->start_cond);
    pthread_mutex_destroy(&t->start_mutex);
    delete t;
}

} // namespace

bool thread_start_prio(qmos_thread_entry entry, void *argument, int priority, pthread_t *thread) {
    // Round-robin scheduling needs privileges that a desktop user seldom has; without them the thread
    // still runs, only at the default priority.
    if (priority != 0 && start_round_robin(entry, argument, priority, thread)) return true;
    return pthread_create(thread, nullptr, entry, argument) == 0;
}

// ---- mutexes

struct qmos_mutex {
    pthread_mutex_t m;
};

qmos_mutex *qmos_new_mutex() {
    auto *m = new (std::nothrow) qmos_mutex;
    if (m && !init_recursive(&m->m)) {
        delete m;
        return nullptr;
    }
    return m;
}

void qmos_lock_mutex(qmos_mutex *m) {
    pthread_mutex_lock(&m->m);
}

void qmos_unlock_mutex(qmos_mutex *m) {
    pthread_mutex_unlock(&m->m);
}

void qmos_free_mutex(qmos_mutex *m) {
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    delete m;
}

// ---- threads, creator side

qmos_threadinfo *qmos_new_thread(const char *, qmos_thread_entry entry, void *user_data, int, int,
                                 int priority) {
    auto *t = new (std::nothrow) qmos_threadinfo{};
    if (!t) return nullptr;
    t->user_data = user_data;
    t->entry = entry;
    if (!init_recursive(&t->start_mutex)) {
        delete t;
        return nullptr;
    }
    if (pthread_cond_init(&t->start_cond, nullptr) != 0) {
        pthread_mutex_destroy(&t->start_mutex);
        delete t;
        return nullptr;
    }
    if (!thread_start_prio(thread_main, t, priority, &t->thread)) {
        destroy_thread(t);
        return nullptr;
    }
    pthread_mutex_lock(&t->start_mutex);
    while (!t->started)
        pthread_cond_wait(&t->start_cond, &t->start_mutex);
    int result = t->init_result;
    pthread_mutex_unlock(&t->start_mutex);
    if (result == 0) return t;
    // An entry that reports its failure and then waits for the final stop as usual must still end.
    t->final_stop = 1;
    pthread_join(t->thread, nullptr);
    destroy_thread(t);
    return nullptr;
}

void qmos_request_quit(qmos_threadinfo *t) {
    t->quit_requested = 1;
}

void qmos_free_thread(qmos_threadinfo *t) {
    if (!t) return;
    t->final_stop = 1;
    pthread_join(t->thread, nullptr);
    destroy_thread(t);
}

// ---- threads, thread side

qmos_threadinfo *qmos_thread_self(void *argument) {
    return static_cast<qmos_threadinfo *>(argument);
}

void *qmos_thread_user_data(qmos_threadinfo *t) {
    return t->user_data;
}

void qmos_thread_started(qmos_threadinfo *t) {
    pthread_mutex_lock(&t->start_mutex);
    t->started = 1;
    pthread_cond_signal(&t->start_cond);
    pthread_mutex_unlock(&t->start_mutex);
}

void qmos_thread_init_result(qmos_threadinfo *t, int result) {
    pthread_mutex_lock(&t->start_mutex);
    t->init_result = result;
    if (result != 0) {
        t->started = 1;
        pthread_cond_signal(&t->start_cond);
    }
    pthread_mutex_unlock(&t->start_mutex);
}

int qmos_thread_quit_requested(qmos_threadinfo *t) {
    return t->quit_requested;
}

void qmos_thread_wait_final(qmos_threadinfo *t) {
    while (!t->final_stop)
        qmos_delay(1);
}

void qmos_audio_thread_init() {}

// ---- signals

qmos_signalinfo *qmos_new_signal() {
    auto *s = new (std::nothrow) qmos_signalinfo{};
    if (!s) return nullptr;
    if (pthread_mutex_init(&s->lock, nullptr) != 0) {
        delete s;
        return nullptr;
    }
    if (pthread_cond_init(&s->cond, nullptr) != 0) {
        pthread_mutex_destroy(&s->lock);
        delete s;
        return nullptr;
    }
    return s;
}

void qmos_free_signal(qmos_signalinfo *s) {
    if (!s) return;
    pthread_cond_destroy(&s->cond);
    pthread_mutex_destroy(&s->lock);
    delete s;
}

void qmos_signal(qmos_signalinfo *s) {
    pthread_mutex_lock(&s->lock);
    s->pending = 1;
    pthread_cond_signal(&s->cond);
    pthread_mutex_unlock(&s->lock);
}

int qmos_wait_signal(qmos_signalinfo *s, qmos_mutex *m, qmos_threadinfo *) {
    pthread_mutex_lock(&s->lock);
    if (!s->pending) {
        // The flag's lock is held from the test to the wait, so no signal falls between them; the
        // caller's mutex is let go meanwhile, so a sender that holds it can reach the flag.
        if (m) qmos_unlock_mutex(m);
        while (!s->pending)
            pthread_cond_wait(&s->cond, &s->lock);
        s->pending = 0;
        pthread_mutex_unlock(&s->lock);
        if (m) qmos_lock_mutex(m);
        return 0;
    }
    s->pending = 0;
    pthread_mutex_unlock(&s->lock);
    return 0;
}

void *qmos_foreign_call(void *, int, ...) {
    return nullptr;
}
