// Threads, recursive mutexes and signals of the OS layer: the start handshake (success, the ways a
// set-up fails, a thread that ends early), round-robin priority with and without the privilege for it,
// recursion and exclusion of mutexes, and signals that are never lost. Also run under ThreadSanitizer.
#include "os/qmos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs body on a thread of its own. A body that has not finished within the limit is stuck on a lost
// wake-up or a missed handshake: stop the program there rather than hang the test run.
void run_with_watchdog(const std::function<void()> &body, int limit_ms = 30000) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        body();
        done = true;
    });
    for (int waited = 0; !done; waited += 5) {
        if (waited > limit_ms) {
            std::fprintf(stderr, "test body hung for %d ms\n", limit_ms);
            std::abort();
        }
        qmos_delay(5);
    }
    runner.join();
}

struct Probe {
    int set_up = 0; // plain on purpose: the handshake must order it
    std::atomic<int> mode{0};
    std::atomic<int> saw_quit{0};
    std::atomic<int> ended{0};
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
};

void *worker(void *argument) {
    qmos_threadinfo *t = qmos_thread_self(argument);
    auto *p = static_cast<Probe *>(qmos_thread_user_data(t));
    qmos_delay(20); // a slow set-up: the creator must still wait for it
    p->set_up = 42;
    qmos_thread_started(t);
    while (!qmos_thread_quit_requested(t))
        qmos_delay(1);
    p->saw_quit = 1;
    qmos_thread_wait_final(t);
    p->ended = 1;
    return nullptr;
}

TEST(QmosThread, CreatorWaitsForTheStartThenQuitsAndJoins) {
    Probe p;
    run_with_watchdog([&] {
        qmos_threadinfo *t = qmos_new_thread("worker", worker, &p, 0, 100000, 0);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(42, p.set_up);
        EXPECT_EQ(&p, qmos_thread_user_data(t));
        EXPECT_EQ(0, p.saw_quit.load());
        qmos_request_quit(t);
        qmos_free_thread(t);
        EXPECT_EQ(1, p.saw_quit.load());
        EXPECT_EQ(1, p.ended.load());
    });
    qmos_free_thread(nullptr);
}

enum FailMode { kReportAndReturn, kReportAndWaitFinal, kReturnWithoutReport, kReportSeven };

void *failing_worker(void *argument) {
    qmos_threadinfo *t = qmos_thread_self(argument);
    auto *p = static_cast<Probe *>(qmos_thread_user_data(t));
    switch (p->mode.load()) {
    case kReportAndReturn: qmos_thread_init_result(t, 1); break;
    case kReportAndWaitFinal:
        qmos_thread_init_result(t, 1);
        qmos_thread_wait_final(t);
        break;
    case kReturnWithoutReport: break;
    case kReportSeven: qmos_thread_init_result(t, 7); break;
    }
    qmos_delay(20); // the creator may return only after the thread has ended
    p->ended = 1;
    return nullptr;
}

TEST(QmosThread, FailedSetUpGivesNullAfterTheThreadEnded) {
    for (int mode : {kReportAndReturn, kReportAndWaitFinal, kReturnWithoutReport, kReportSeven}) {
        Probe p;
        p.mode = mode;
        run_with_watchdog([&] {
            EXPECT_EQ(nullptr, qmos_new_thread("failing", failing_worker, &p, 0, 0, 0)) << "mode " << mode;
            EXPECT_EQ(1, p.ended.load()) << "mode " << mode;
        });
    }
}

void *early_return_worker(void *argument) {
    qmos_threadinfo *t = qmos_thread_self(argument);
    auto *p = static_cast<Probe *>(qmos_thread_user_data(t));
    qmos_thread_started(t);
    p->ended = 1;
    return nullptr;
}

TEST(QmosThread, ThreadEndingWithoutWaitingForFinalStopIsJoined) {
    for (int pause : {0, 30}) { // freed while the thread may still run, and after it has ended
        Probe p;
        run_with_watchdog([&] {
            qmos_threadinfo *t = qmos_new_thread("early", early_return_worker, &p, 0, 0, 0);
            ASSERT_NE(nullptr, t);
            qmos_delay(pause);
            qmos_free_thread(t);
            EXPECT_EQ(1, p.ended.load());
        });
    }
}

// ---- priority

uint32_t effective_caps() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return 0;
    return data[0].effective;
}

// Capabilities belong to each thread, so this takes the privilege from the calling thread only.
bool drop_sys_nice_here() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    return syscall(SYS_capset, &header, data) == 0;
}

bool may_use_round_robin(int priority) {
    if (effective_caps() & (1u << CAP_SYS_NICE)) return true;
    rlimit limit;
    return getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != 0 &&
           (limit.rlim_cur == RLIM_INFINITY || rlim_t(priority) <= limit.rlim_cur);
}

void record_policy(Probe *p) {
    int policy;
    sched_param param;
    pthread_getschedparam(pthread_self(), &policy, &param);
    p->policy = policy;
    p->priority = param.sched_priority;
}

void *policy_entry(void *argument) {
    record_policy(static_cast<Probe *>(argument));
    return nullptr;
}

TEST(QmosThreadPriority, RoundRobinWhenAllowedDefaultWhenRefused) {
    const int max = sched_get_priority_max(SCHED_RR);
    struct {
        int priority, want;
    } const cases[] = {{100, max}, {5, 5}, {-3, sched_get_priority_min(SCHED_RR)}};
    for (bool refuse : {false, true}) {
        for (const auto &c : cases) {
            Probe p;
            bool allowed = false, started = false;
            std::thread creator([&] {
                if (refuse) {
                    ASSERT_TRUE(drop_sys_nice_here());
                }
                allowed = may_use_round_robin(c.want);
                pthread_t thread;
                started = thread_start_prio(policy_entry, &p, c.priority, &thread);
                if (started) pthread_join(thread, nullptr);
            });
            creator.join();
            ASSERT_TRUE(started) << c.priority << (refuse ? " refused" : "");
            if (allowed) {
                EXPECT_EQ(SCHED_RR, p.policy.load()) << c.priority;
                EXPECT_EQ(c.want, p.priority.load()) << c.priority;
            } else {
                EXPECT_EQ(SCHED_OTHER, p.policy.load()) << c.priority;
            }
        }
    }
}

TEST(QmosThreadPriority, ZeroKeepsDefaultScheduling) {
    Probe p;
    pthread_t thread;
    ASSERT_TRUE(thread_start_prio(policy_entry, &p, 0, &thread));
    pthread_join(thread, nullptr);
    EXPECT_EQ(SCHED_OTHER, p.policy.load());
}

void *prio_worker(void *argument) {
    qmos_threadinfo *t = qmos_thread_self(argument);
    record_policy(static_cast<Probe *>(qmos_thread_user_data(t)));
    qmos_thread_started(t);
    qmos_thread_wait_final(t);
    return nullptr;
}

TEST(QmosThreadPriority, HandshakeThreadWithPriorityStarts) {
    Probe p;
    run_with_watchdog([&] {
        qmos_threadinfo *t = qmos_new_thread("prio", prio_worker, &p, 0, 0, 100);
        ASSERT_NE(nullptr, t);
        EXPECT_TRUE(p.policy == SCHED_RR || p.policy == SCHED_OTHER);
        qmos_free_thread(t);
    });
}

// ---- mutexes

TEST(QmosMutex, LockedTwiceNeedsTwoUnlocks) {
    qmos_mutex *m = qmos_new_mutex();
    ASSERT_NE(nullptr, m);
    qmos_lock_mutex(m);
    qmos_lock_mutex(m);
    std::atomic<int> taken{0};
    std::thread other([&] {
        qmos_lock_mutex(m);
        taken = 1;
        qmos_unlock_mutex(m);
    });
    qmos_unlock_mutex(m);
    qmos_delay(50);
    EXPECT_EQ(0, taken.load()) << "another thread took a mutex still locked once";
    qmos_unlock_mutex(m);
    other.join();
    EXPECT_EQ(1, taken.load());
    qmos_free_mutex(m);
    qmos_free_mutex(nullptr);
}

TEST(QmosMutex, ExcludesOtherThreads) {
    qmos_mutex *m = qmos_new_mutex();
    ASSERT_NE(nullptr, m);
    long counter = 0; // plain: only the mutex protects it
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 20000; ++n) {
                qmos_lock_mutex(m);
                qmos_lock_mutex(m);
                ++counter;
                qmos_unlock_mutex(m);
                ++counter;
                qmos_unlock_mutex(m);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(4 * 20000 * 2, counter);
    qmos_free_mutex(m);
}

// ---- signals

TEST(QmosSignal, SentBeforeTheWaitIsKeptOnceThenCleared) {
    qmos_signalinfo *s = qmos_new_signal();
    qmos_mutex *m = qmos_new_mutex();
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, m);
    qmos_signal(s);
    qmos_signal(s); // a flag, not a counter
    run_with_watchdog([&] {
        qmos_lock_mutex(m);
        EXPECT_EQ(0, qmos_wait_signal(s, m, nullptr));
        qmos_unlock_mutex(m);
    });

    // The flag is cleared: the next wait blocks until a new signal, and releases the mutex meanwhile.
    std::atomic<int> woke{0};
    int shared = 0; // under m
    std::thread waiter([&] {
        qmos_lock_mutex(m);
        while (shared == 0)
            qmos_wait_signal(s, m, nullptr);
        EXPECT_EQ(1, shared);
        woke = 1;
        qmos_unlock_mutex(m);
    });
    qmos_delay(50);
    EXPECT_EQ(0, woke.load());
    run_with_watchdog([&] {
        qmos_lock_mutex(m); // only possible while the waiter has let the mutex go
        shared = 1;
        qmos_signal(s);
        qmos_unlock_mutex(m);
        waiter.join();
    });
    EXPECT_EQ(1, woke.load());
    qmos_free_signal(s);
    qmos_free_signal(nullptr);
    qmos_free_mutex(m);
}

TEST(QmosSignal, NoWakeUpIsLostWithOrWithoutTheMutex) {
    // A producer hands items to a consumer; every second signal is sent after the mutex is released,
    // the race in which a plain condition variable loses the wake-up.
    constexpr int kItems = 20000;
    qmos_signalinfo *s = qmos_new_signal();
    qmos_mutex *m = qmos_new_mutex();
    ASSERT_NE(nullptr, s);
    ASSERT_NE(nullptr, m);
    std::vector<int> queue; // under m
    run_with_watchdog([&] {
        std::thread consumer([&] {
            int next = 0;
            qmos_lock_mutex(m);
            while (next < kItems) {
                while (queue.empty())
                    qmos_wait_signal(s, m, nullptr);
                for (int v : queue)
                    EXPECT_EQ(next++, v);
                queue.clear();
            }
            qmos_unlock_mutex(m);
        });
        for (int i = 0; i < kItems; ++i) {
            qmos_lock_mutex(m);
            queue.push_back(i);
            if (i % 2) qmos_signal(s);
            qmos_unlock_mutex(m);
            if (i % 2 == 0) qmos_signal(s);
        }
        consumer.join();
    });
    qmos_free_signal(s);
    qmos_free_mutex(m);
}

TEST(QmosSignal, PingPongBetweenTwoThreads) {
    constexpr int kRounds = 5000;
    qmos_signalinfo *ping = qmos_new_signal(), *pong = qmos_new_signal();
    ASSERT_NE(nullptr, ping);
    ASSERT_NE(nullptr, pong);
    run_with_watchdog([&] {
        std::thread other([&] {
            for (int i = 0; i < kRounds; ++i) {
                qmos_wait_signal(ping, nullptr, nullptr);
                qmos_signal(pong);
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            qmos_signal(ping);
            qmos_wait_signal(pong, nullptr, nullptr);
        }
        other.join();
    });
    qmos_free_signal(ping);
    qmos_free_signal(pong);
}

TEST(QmosForeignCall, CallsNothing) {
    // Calling the function would end the program; this platform has no foreign code to call.
    EXPECT_EQ(nullptr, qmos_foreign_call(reinterpret_cast<void *>(&std::abort), 0));
}

} // namespace
