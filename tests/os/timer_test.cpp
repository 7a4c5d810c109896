// The timer thread: intervals that fire several times between two collections are reported once,
// time-outs fire once, timed waits end on time or early on a stop request, wake timers wake the main
// thread once, the shared tick follows its claims, and the thread starts and stops cleanly again and
// again. Most cases drive a clock the test controls; a few use the real one to show that the run loop
// sleeps and wakes by itself.
#include "os/qmos_timer.h"

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "test_util/signs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::atomic<int64_t> g_fake_us{1000000};
int64_t fake_clock() {
    return g_fake_us.load();
}

std::atomic<int> g_wakes{0};
void count_wake() {
    g_wakes++;
}

struct Report {
    int kind;
    int id;
    void *handle;
    bool operator==(const Report &) const = default;
};

// One collection pass of the event code: walks the whole list.
std::vector<Report> collect() {
    std::vector<Report> out;
    qmos_timernode *node = nullptr;
    do {
        int kind = -1;
        qmidinfo owner{-1, nullptr};
        node = qmos_next_fired_timer(node, &kind, &owner);
        if (kind != QMOS_TIMER_NONE) out.push_back({kind, owner.id, owner.handle});
    } while (node);
    return out;
}

class QmosTimer : public ::testing::Test {
  protected:
    void SetUp() override {
        g_fake_us = 1000000;
        g_wakes = 0;
        qmos_set_timer_clock(fake_clock);
        qmos_set_event_hooks(nullptr);
        qmos_set_wake_main_loop_hook(count_wake);
        ASSERT_EQ(0, qmos_timers_init());
        ASSERT_EQ(0, qmos_start_timer_thread());
    }
    void TearDown() override {
        qmos_stop_timer_thread();
        qmos_timers_free();
        qmos_set_wake_main_loop_hook(nullptr);
        qmos_set_event_hooks(nullptr);
        qmos_set_timer_clock(nullptr);
    }
    static void advance(int ms) {
        g_fake_us += int64_t{ms} * 1000;
        qmos_timer_thread_settle();
    }
    static int op(int op, int id, void *handle, int ms) {
        qmidinfo owner{id, handle};
        return qmos_timer_op(op, &owner, ms);
    }
};

TEST_F(QmosTimer, IntervalFiringSeveralTimesBeforeCollectionIsReportedOnce) {
    ASSERT_EQ(0, op(QMOS_ADD_INTERVAL, 7, nullptr, 100));
    advance(99);
    EXPECT_TRUE(collect().empty());
    advance(251); // three periods have passed
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_INTERVAL, 7, nullptr}}), collect());
    EXPECT_TRUE(collect().empty());
    EXPECT_GT(g_wakes.load(), 0);
    // The interval keeps its phase after being late: next due at 400 ms, not 450.
    advance(49);
    EXPECT_TRUE(collect().empty());
    advance(1);
    EXPECT_EQ(1u, collect().size());
    // The keep-alive timer fires unseen.
    advance(30000);
    EXPECT_EQ(1u, collect().size());
}

TEST_F(QmosTimer, TimeoutFiresOnceAndIsGone) {
    int tag = 0;
    ASSERT_EQ(0, op(QMOS_ADD_TIMEOUT, 0, &tag, 100));
    ASSERT_EQ(0, op(QMOS_ADD_INTERVAL, 0, &tag, 1000)); // same owner, other kind
    advance(99);
    EXPECT_TRUE(collect().empty());
    advance(1);
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_TIMEOUT, 0, &tag}}), collect());
    advance(500);
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(0, op(QMOS_REMOVE_TIMEOUT, 0, &tag, 0)); // removing it afterwards is harmless
    advance(400);
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_INTERVAL, 0, &tag}}), collect());
}

TEST_F(QmosTimer, RemoveAndChangeMatchOwnerAndKind) {
    int tag = 0;
    ASSERT_EQ(0, op(QMOS_ADD_INTERVAL, 1, nullptr, 100));
    ASSERT_EQ(0, op(QMOS_ADD_INTERVAL, 0, &tag, 100));
    ASSERT_EQ(0, op(QMOS_ADD_TIMEOUT, 2, nullptr, 100));
    // Wrong kind, id or handle: nothing is touched.
    EXPECT_EQ(0, op(QMOS_REMOVE_TIMEOUT, 1, nullptr, 0));
    EXPECT_EQ(0, op(QMOS_REMOVE_INTERVAL, 1, &tag, 0));
    EXPECT_EQ(0, op(QMOS_REMOVE_INTERVAL, 2, nullptr, 0));
    EXPECT_EQ(0, op(QMOS_CHANGE_INTERVAL, 3, nullptr, 10)); // no interval: 0, nothing changes
    EXPECT_EQ(0, op(99, 1, nullptr, 0));                    // unknown op
    EXPECT_EQ(0, op(QMOS_REMOVE_INTERVAL, 0, &tag, 0));
    EXPECT_EQ(0, op(QMOS_CHANGE_INTERVAL, 1, nullptr, 300));
    advance(100);
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_TIMEOUT, 2, nullptr}}), collect());
    advance(200); // the changed period counts from the change
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_INTERVAL, 1, nullptr}}), collect());
}

TEST_F(QmosTimer, ReportsFollowRegistrationOrder) {
    for (int id : {5, 3, 9})
        ASSERT_EQ(0, op(QMOS_ADD_TIMEOUT, id, nullptr, 10));
    advance(10);
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_TIMEOUT, 5, nullptr},
                                   {QMOS_TIMER_TIMEOUT, 3, nullptr},
                                   {QMOS_TIMER_TIMEOUT, 9, nullptr}}),
              collect());
}

// The real clock: the run loop must sleep until the deadline and wake by itself.
TEST_F(QmosTimer, RealClockIntervalFiresAndWakesTheMainThread) {
    qmos_stop_timer_thread();
    qmos_set_timer_clock(nullptr);
    ASSERT_EQ(0, qmos_start_timer_thread());
    ASSERT_EQ(0, op(QMOS_ADD_INTERVAL, 4, nullptr, 5));
    std::vector<Report> seen;
    test_util::wait_until([&] { return !(seen = collect()).empty(); });
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_INTERVAL, 4, nullptr}}), seen);
    // the wake-up follows the report once the timer thread has let go of the list, so a polling main
    // thread can see the report first
    EXPECT_TRUE(test_util::wait_until([] { return g_wakes.load() > 0; }));
}

TEST_F(QmosTimer, TimedWaitEndsAfterItsTime) {
    qmos_stop_timer_thread();
    qmos_set_timer_clock(nullptr);
    ASSERT_EQ(0, qmos_start_timer_thread());
    EXPECT_EQ(0, qmos_wait_timeout(nullptr, 0));
    EXPECT_EQ(0, qmos_wait_timeout(nullptr, -5));
    qmos_timeval start, end;
    qmos_time_now(&start);
    EXPECT_EQ(0, qmos_wait_timeout(nullptr, 40));
    qmos_time_now(&end);
    qmos_time_sub(&end, &start);
    int64_t waited_ms = end.seconds * 1000LL + end.microseconds / 1000;
    EXPECT_GE(waited_ms, 40);
    // a wait that the run loop does not end at its time lasts until the keep-alive timer, 30 s on
    EXPECT_LT(waited_ms, 20000);
}

// Stop requests during a long wait, from the platform wait or from the pump.
std::atomic<int> g_stop_at{0};    // set by a second thread
std::atomic<int> g_wait_code{0};  // what wait_platform_event answers once stopped
std::atomic<int> g_pump_code{-1}; // what pump_events answers once stopped; -1: no stop
// A platform wait that returns only once the stop has been asked for.
int stopping_wait(qmVmState *, int) {
    while (!g_stop_at)
        qmos_delay(1);
    return g_wait_code;
}
int stopping_pump(qmVmState *, int flags, int, int *code) {
    EXPECT_EQ(2, flags);
    *code = g_pump_code < 0 ? 0 : g_pump_code.load();
    return g_stop_at && g_pump_code >= 0;
}

TEST_F(QmosTimer, TimedWaitEndsEarlyOnStopRequest) {
    qmos_stop_timer_thread();
    qmos_set_timer_clock(nullptr);
    ASSERT_EQ(0, qmos_start_timer_thread());
    struct Case {
        bool own_wait; // the platform's wait, else the default one ended by qmos_wake_main_loop
        int wait_code;
        int pump_code;
        int expected;
    };
    const Case cases[] = {
        {false, 0, 0, ERR_USERABORT}, // a quit request: the pump gives no code
        {false, 0, 1234, 1234},       // another stop code of the pump
        {true, 0, 0, ERR_USERABORT},
        {true, ERR_USERABORT, -1, ERR_USERABORT}, // the platform's wait stops by itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        g_stop_at = 0;
        g_wait_code = c.wait_code;
        g_pump_code = c.pump_code;
        qmos_event_hooks hooks{c.own_wait ? stopping_wait : nullptr, stopping_pump, nullptr, nullptr};
        qmos_set_event_hooks(&hooks);
        // the stop comes once the wait has begun: the waiting thread asleep in it
        std::thread quitter([waiter = test_util::this_thread_id()] {
            test_util::wait_until([&] { return test_util::sleeping_call(getpid(), waiter) != -1; });
            g_stop_at = 1;
            qmos_wake_main_loop();
        });
        qmos_timeval start, end;
        qmos_time_now(&start);
        // a wait of two minutes, so that a bound of 20 s tells an early end from its own
        EXPECT_EQ(c.expected, qmos_wait_timeout(nullptr, 120000));
        qmos_time_now(&end);
        quitter.join();
        qmos_time_sub(&end, &start);
        EXPECT_LT(end.seconds, 20u);
    }
}

TEST_F(QmosTimer, WaitAndAddFailWithoutTheThread) {
    qmos_stop_timer_thread();
    EXPECT_EQ(ERR_TIMER, qmos_wait_timeout(nullptr, 10));
    EXPECT_EQ(ERR_TIMER, op(QMOS_ADD_INTERVAL, 1, nullptr, 10));
    EXPECT_EQ(ERR_TIMER, op(QMOS_ADD_TIMEOUT, 1, nullptr, 10));
    EXPECT_EQ(0, op(QMOS_REMOVE_INTERVAL, 1, nullptr, 0));
    EXPECT_TRUE(collect().empty());
}

// A wake timer wakes the main thread once at its time and leaves nothing for the event code to
// collect; one removed before its time never wakes it; without the thread there is none.
TEST_F(QmosTimer, WakeTimerWakesTheMainThreadOnceAtItsTime) {
    EXPECT_EQ(1000000, qmos_timer_now_us());
    const uint64_t wake = qmos_add_wake_timer(100);
    ASSERT_NE(0u, wake);
    const uint64_t removed = qmos_add_wake_timer(50);
    ASSERT_NE(0u, removed);
    qmos_remove_wake_timer(removed);
    advance(99);
    EXPECT_EQ(0, g_wakes.load());
    advance(1);
    EXPECT_EQ(1, g_wakes.load());
    advance(1000);
    EXPECT_EQ(1, g_wakes.load());
    EXPECT_TRUE(collect().empty());
    qmos_remove_wake_timer(wake); // gone once it fired: no error
    qmos_remove_wake_timer(0);
    qmos_stop_timer_thread();
    EXPECT_EQ(0u, qmos_add_wake_timer(10));
}

// The shared tick, through the event code's interval list.
std::vector<std::pair<char, qmidinfo>> g_tick_calls;
int g_tick_add_error = 0;
int tick_add(qmVmState *, qmidinfo *owner, int ms, int no_handler) {
    EXPECT_EQ(20, ms);
    EXPECT_EQ(1, no_handler);
    g_tick_calls.push_back({'+', *owner});
    return g_tick_add_error;
}
int tick_remove(qmVmState *, qmidinfo *owner) {
    g_tick_calls.push_back({'-', *owner});
    return 0;
}

TEST_F(QmosTimer, TickFollowsClaimsOfBothUsers) {
    qmos_event_hooks hooks{nullptr, nullptr, tick_add, tick_remove};
    qmos_set_event_hooks(&hooks);
    g_tick_calls.clear();
    g_tick_add_error = ERR_TIMER;
    EXPECT_EQ(ERR_TIMER, qmos_claim_tick_timer(nullptr, QMOS_TICK_SOUND)); // a failed claim is not kept
    EXPECT_EQ(0, qmos_release_tick_timer(nullptr, QMOS_TICK_SOUND));
    g_tick_add_error = 0;
    EXPECT_EQ(0, qmos_claim_tick_timer(nullptr, QMOS_TICK_SOUND));
    EXPECT_EQ(0, qmos_claim_tick_timer(nullptr, QMOS_TICK_SOUND));
    EXPECT_EQ(0, qmos_claim_tick_timer(nullptr, QMOS_TICK_EVENTS));
    EXPECT_EQ(0, qmos_release_tick_timer(nullptr, QMOS_TICK_SOUND)); // events still hold it
    EXPECT_EQ(0, qmos_release_tick_timer(nullptr, QMOS_TICK_EVENTS));
    EXPECT_EQ(0, qmos_release_tick_timer(nullptr, QMOS_TICK_EVENTS)); // already off
    // Two claims by one user, one release: off, since flags are not counts.
    EXPECT_EQ(0, qmos_claim_tick_timer(nullptr, QMOS_TICK_EVENTS));
    EXPECT_EQ(0, qmos_claim_tick_timer(nullptr, QMOS_TICK_EVENTS));
    EXPECT_EQ(0, qmos_release_tick_timer(nullptr, QMOS_TICK_EVENTS));
    std::string calls;
    for (auto &[sign, owner] : g_tick_calls) {
        calls += sign;
        EXPECT_EQ(0, owner.id);
        EXPECT_EQ(reinterpret_cast<void *>(1), owner.handle);
    }
    EXPECT_EQ("++-+-", calls);
}

TEST_F(QmosTimer, TickWithoutEventCodeIsARealInterval) {
    ASSERT_EQ(0, qmos_claim_tick_timer(nullptr, QMOS_TICK_SOUND));
    advance(20);
    EXPECT_EQ((std::vector<Report>{{QMOS_TIMER_INTERVAL, 0, reinterpret_cast<void *>(1)}}), collect());
    EXPECT_EQ(0, qmos_release_tick_timer(nullptr, QMOS_TICK_SOUND));
    advance(100);
    EXPECT_TRUE(collect().empty());
}

std::atomic<int> g_attention{0};
void count_attention() {
    g_attention++;
}

// The attention hook is called on every period while the thread runs, also when the thread started
// after it was set, on every wake-up, and never after it is removed; it fires no timer of the script.
TEST_F(QmosTimer, AttentionTickAndWakeUpsCallTheHook) {
    g_attention = 0;
    qmos_set_attention_hook(count_attention, 10);
    advance(10);
    advance(10);
    EXPECT_EQ(2, g_attention.load());
    EXPECT_TRUE(collect().empty());
    qmos_wake_main_loop();
    EXPECT_EQ(3, g_attention.load());
    qmos_stop_timer_thread();
    ASSERT_EQ(0, qmos_start_timer_thread()); // a new run loop takes the tick over
    advance(10);
    EXPECT_EQ(4, g_attention.load());
    qmos_set_attention_hook(count_attention, 0); // no tick, wake-ups only
    advance(50);
    qmos_wake_main_loop();
    EXPECT_EQ(5, g_attention.load());
    qmos_set_attention_hook(nullptr, 10);
    advance(50);
    qmos_wake_main_loop();
    EXPECT_EQ(5, g_attention.load());
}

TEST_F(QmosTimer, StartAndStopRepeatedly) {
    EXPECT_EQ(0, qmos_start_timer_thread()); // already running: nothing happens
    int tag = 0;
    for (int round = 0; round < 25; round++) {
        ASSERT_EQ(0, op(QMOS_ADD_INTERVAL, round, nullptr, 10));
        ASSERT_EQ(0, op(QMOS_ADD_TIMEOUT, round, &tag, 10));
        if (round % 2) advance(10); // some stop with fired records left uncollected
        qmos_stop_timer_thread();
        qmos_stop_timer_thread();
        EXPECT_TRUE(collect().empty()); // the thread emptied the list
        EXPECT_EQ(ERR_TIMER, op(QMOS_ADD_INTERVAL, round, nullptr, 10));
        ASSERT_EQ(0, qmos_start_timer_thread());
    }
    // Freeing the service also stops the thread; starting again makes a new one.
    qmos_timers_free();
    EXPECT_EQ(0, qmos_start_timer_thread());
}

} // namespace
