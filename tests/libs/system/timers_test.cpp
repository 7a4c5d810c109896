// TIMER objects and waits: the stopwatch, timers by id and by handle with their lookup errors, pausing,
// resetting and elapse periods, Wait's units and its errors, both forms of WaitTimer, the timestamp,
// and freeing timers with their object data. Waits are short and only lower bounds of real time are
// checked; the exact length of a wait is measured on a clock the test drives.
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "time_fixture.h"

using namespace qmh;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A display wait that advances a clock of the test by 1 ms per pass instead of sleeping, so the
// number of passes is the length of the wait.
std::atomic<int64_t> fake_us{1000000};
int64_t fake_clock() {
    return fake_us.load();
}
int passes = 0;
int fake_pass(qmVmState *, int) {
    passes++;
    fake_us += 1000;
    return 0;
}

// A display wait that sleeps 1 ms per pass, so the pump runs often; what the pump does is the test's.
int short_pass(qmVmState *, int) {
    qmos_delay(1);
    return 0;
}
int quit_pump(qmVmState *, int, int, int *code) {
    *code = 0; // a quit request
    return 1;
}
// An event handler that stops every timer while a wait is in progress.
int stopping_pump(qmVmState *L, int, int, int *) {
    free_all_timers(L);
    return 0;
}

// A timer's time far beyond what any test takes, however loaded the machine: one read below it was
// started again.
constexpr int kLong = 600000;

double number(const Result &r) {
    return r.ok() && r.values.size() == 1 && r.values[0].kind == Value::Number ? r.values[0].n : -1;
}

} // namespace

TEST(Stopwatch, AccumulatesAcrossStopsAndResets) {
    qmStopwatch sw{};
    stopwatch_start(&sw);
    qmos_delay(15);
    stopwatch_stop(&sw, 0);
    const int first = stopwatch_elapsed_ms(&sw);
    EXPECT_GE(first, 15);
    qmos_delay(5);
    stopwatch_stop(&sw, 0); // already stopped: nothing changes
    EXPECT_EQ(stopwatch_elapsed_ms(&sw), first);
    stopwatch_start(&sw);
    qmos_delay(10);
    EXPECT_GE(stopwatch_elapsed_ms(&sw), first + 10);
    stopwatch_stop(&sw, 1);
    EXPECT_EQ(stopwatch_elapsed_ms(&sw), 0);

    // a stopwatch running for longer than an int of milliseconds holds is capped, not wrapped
    sw = {};
    sw.stopped = 1;
    sw.accumulated = {3000000, 999999};
    EXPECT_EQ(stopwatch_elapsed_ms(&sw), INT_MAX);
}

TEST_F(TimeLib, TimerByIdPausesResumesAndStops) {
    ASSERT_EQ(call("starttimer", {N(1)}).values.size(), 0u);
    EXPECT_GE(number(call("gettimer", {N(1), N(99)})), 0); // a second argument is ignored
    ASSERT_TRUE(call("pausetimer", {N(1)}).ok());
    const double paused = number(call("gettimer", {N(1)}));
    qmos_delay(10);
    ASSERT_TRUE(call("pausetimer", {N(1)}).ok()); // twice keeps the first paused value
    EXPECT_EQ(number(call("gettimer", {N(1)})), paused);
    ASSERT_TRUE(call("resumetimer", {N(1)}).ok());
    qmos_delay(10);
    EXPECT_GE(number(call("gettimer", {N(1)})), paused + 10);
    ASSERT_TRUE(call("resumetimer", {N(1)}).ok()); // running: it counts on
    EXPECT_GE(number(call("gettimer", {N(1)})), paused + 10);

    ASSERT_TRUE(call("stoptimer", {N(1)}).ok());
    for (const char *cmd :
         {"gettimer", "pausetimer", "resumetimer", "stoptimer", "resettimer", "timerelapsed"}) {
        EXPECT_EQ(call(cmd, {N(1)}).code, ERR_FINDTIMER) << cmd;
        EXPECT_EQ(get_error_number(), 1) << cmd;
    }
    EXPECT_EQ(call("settimerelapse", {N(1), N(10)}).code, ERR_FINDTIMER);
    EXPECT_EQ(call("starttimer", {}).code, ERR_MISSINGPARAMTR);
    EXPECT_EQ(call("stoptimer", {N(1), N(2)}).code, ERR_TOOMANYARGS);
}

TEST_F(TimeLib, ResetTimerSetsTheElapsedTime) {
    ASSERT_TRUE(call("starttimer", {N(1)}).ok());
    ASSERT_TRUE(call("pausetimer", {N(1)}).ok());
    ASSERT_TRUE(call("resettimer", {N(1), N(kLong)}).ok()); // also runs it again
    qmos_delay(10);
    EXPECT_GE(number(call("gettimer", {N(1)})), kLong + 10);
    ASSERT_TRUE(call("resettimer", {N(1)}).ok());
    EXPECT_LT(number(call("gettimer", {N(1)})), kLong);
    // a negative time is refused before the timer is looked up
    EXPECT_EQ(call("resettimer", {N(99), N(-1)}).code, ERR_WRONGUSAGE);
}

TEST_F(TimeLib, StartTimerRestartsAnExistingIdAndKeepsItsPeriod) {
    ASSERT_TRUE(call("starttimer", {N(2), N(50)}).ok());
    ASSERT_TRUE(call("resettimer", {N(2), N(kLong)}).ok());
    ASSERT_TRUE(call("starttimer", {N(2), N(70)}).ok());
    EXPECT_LT(number(call("gettimer", {N(2)})), kLong);
    int period = -1;
    const qmidinfo two{2, nullptr};
    EXPECT_EQ(find_timer_elapse(&two, &period), 0);
    EXPECT_EQ(period, 50);
    ASSERT_NE(timer_list, nullptr);
    EXPECT_EQ(timer_list->next, nullptr); // still one timer

    EXPECT_EQ(call("starttimer", {N(3), N(-1)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("gettimer", {N(3)}).code, ERR_FINDTIMER); // nothing was made
}

TEST_F(TimeLib, HandlesAndIdsNameDifferentTimers) {
    ASSERT_TRUE(call("starttimer", {N(0), N(11)}).ok());
    void *h = new_handle_timer(30);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(timer_list->next, h); // appended; the handle is the node
    int period = -1;
    const qmidinfo by_handle{0, h}, by_id{0, nullptr};
    EXPECT_EQ(find_timer_elapse(&by_handle, &period), 0);
    EXPECT_EQ(period, 30);
    EXPECT_EQ(find_timer_elapse(&by_id, &period), 0);
    EXPECT_EQ(period, 11);

    const auto with_handle = [&](const char *cmd) {
        return invoke(cmd, [&](qmVmState *L) { vm_push_pointer(L, h); });
    };
    EXPECT_EQ(with_handle("pausetimer"), 0);
    EXPECT_EQ(with_handle("stoptimer"), 0);
    EXPECT_EQ(with_handle("gettimer"), ERR_FINDARRAY);
    EXPECT_EQ(find_timer_elapse(&by_handle, &period), ERR_FINDARRAY);
    EXPECT_EQ(find_timer_elapse(&by_id, &period), 0); // the numbered timer stays
    const qmidinfo unknown{42, nullptr};
    EXPECT_EQ(find_timer_elapse(&unknown, &period), ERR_FINDTIMER);
    EXPECT_EQ(get_error_number(), 42);
}

TEST_F(TimeLib, TimersAreObjectsWhoseDataIsFreedWithThem) {
    // the opener registered the TIMER list
    ASSERT_TRUE(call("starttimer", {N(5)}).ok());
    void *h = new_handle_timer(0);
    EXPECT_EQ(count_objects_of_type(OBJ_TIMER), 2);
    const qmidinfo five{5, nullptr}, by_handle{0, h};
    EXPECT_EQ(find_object(OBJ_TIMER, &five), timer_list);
    EXPECT_EQ(object_type_of_handle(h), OBJ_TIMER);

    // values attached to either timer are released when it goes (the leak checker sees the rest)
    qmVmState *L = e.state();
    for (qmTimerObject *t = timer_list; t; t = t->next) {
        vm_new_table(L);
        ASSERT_EQ(set_object_data(L, "k", -1, &t->header.data), 0);
        vm_set_top(L, -2);
    }
    ASSERT_TRUE(call("stoptimer", {N(5)}).ok());
    EXPECT_EQ(count_objects_of_type(OBJ_TIMER), 1);
    EXPECT_EQ(find_object(OBJ_TIMER, &by_handle), h);
    free_all_timers(L);
    EXPECT_EQ(timer_list, nullptr);
    EXPECT_EQ(count_objects_of_type(OBJ_TIMER), 0);
}

TEST_F(TimeLib, ElapsePeriods) {
    ASSERT_TRUE(call("starttimer", {N(1)}).ok());
    ASSERT_TRUE(call("resettimer", {N(1), N(kLong)}).ok());
    // without a period: 0, and the timer is not restarted
    EXPECT_EQ(number(call("timerelapsed", {N(1)})), 0);
    EXPECT_GE(number(call("gettimer", {N(1)})), kLong);

    ASSERT_TRUE(call("settimerelapse", {N(1), N(20), N(0)}).ok()); // no restart
    EXPECT_GE(number(call("gettimer", {N(1)})), kLong);
    EXPECT_EQ(number(call("timerelapsed", {N(1), N(0)})), 1);
    EXPECT_GE(number(call("gettimer", {N(1)})), kLong);
    ASSERT_TRUE(call("pausetimer", {N(1)}).ok());
    EXPECT_EQ(number(call("timerelapsed", {N(1)})), 0); // paused: never elapsed
    ASSERT_TRUE(call("resumetimer", {N(1)}).ok());
    EXPECT_EQ(number(call("timerelapsed", {N(1)})), 1); // and restarted
    EXPECT_LT(number(call("gettimer", {N(1)})), kLong);

    ASSERT_TRUE(call("resettimer", {N(1), N(kLong)}).ok());
    ASSERT_TRUE(call("settimerelapse", {N(1), N(30)}).ok()); // restarts by default
    EXPECT_LT(number(call("gettimer", {N(1)})), kLong);
    EXPECT_EQ(call("settimerelapse", {N(1), N(-5)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("settimerelapse", {N(99), N(-5)}).code, ERR_FINDTIMER); // the lookup comes first
    int period = -1;
    const qmidinfo one{1, nullptr};
    EXPECT_EQ(find_timer_elapse(&one, &period), 0);
    EXPECT_EQ(period, 30);
}

TEST_F(TimeLib, WaitConvertsItsUnits) {
    qmos_stop_timer_thread();
    qmos_set_timer_clock(fake_clock);
    ASSERT_EQ(qmos_start_timer_thread(), 0);
    const qmos_event_hooks hooks{fake_pass, nullptr, nullptr, nullptr};
    qmos_set_event_hooks(&hooks);
    const struct {
        std::initializer_list<Value> args;
        int ms;
    } cases[] = {
        {{N(5)}, 100},        // ticks by default
        {{N(5), N(2)}, 100},  // TICKS
        {{N(5), N(0)}, 5000}, // SECONDS
        {{N(5), N(1)}, 5},    // MILLISECONDS
        {{N(5), N(9)}, 5},    // any other unit counts milliseconds
        {{N(2.9), N(1)}, 2},  // the integer part
        {{N(0.5), N(0)}, 0},  // whose integer part is 0: no wait at all
        {{N(0)}, 0},          {{N(-3)}, 0},
    };
    for (const auto &c : cases) {
        passes = 0;
        const Result r = call("wait", c.args);
        EXPECT_TRUE(r.ok()) << r;
        EXPECT_TRUE(r.values.empty());
        EXPECT_EQ(passes, c.ms) << *c.args.begin();
    }
}

TEST_F(TimeLib, WaitWaitsAndEndsOnAQuitRequest) {
    const auto t0 = Clock::now();
    ASSERT_TRUE(call("wait", {N(2)}).ok());
    EXPECT_GE(ms_since(t0), 40);

    const qmos_event_hooks quitting{short_pass, quit_pump, nullptr, nullptr};
    qmos_set_event_hooks(&quitting);
    EXPECT_EQ(call("wait", {N(10), N(0)}).code, ERR_USERABORT);
    EXPECT_EQ(call("waittimer", {}).code, 0); // nothing to wait for, so nothing to stop
    ASSERT_TRUE(call("starttimer", {N(1), N(5000)}).ok());
    EXPECT_EQ(call("waittimer", {N(1)}).code, ERR_USERABORT);
    EXPECT_EQ(call("waittimer", {}).code, ERR_USERABORT);

    qmos_set_event_hooks(nullptr);
    qmos_stop_timer_thread(); // no display wait without the timer thread
    EXPECT_EQ(call("wait", {N(1), N(1)}).code, ERR_TIMER);
    EXPECT_TRUE(call("wait", {N(0)}).ok());
}

TEST_F(TimeLib, WaitTimerOnOneTimer) {
    ASSERT_TRUE(call("starttimer", {N(1), N(30)}).ok());
    const auto t0 = Clock::now();
    ASSERT_TRUE(call("waittimer", {N(1), N(-1), N(0)}).ok());
    EXPECT_GE(number(call("gettimer", {N(1)})), 30);
    EXPECT_GE(ms_since(t0), 30);

    // an explicit period; an elapsed timer is not waited for, and is restarted unless told not to
    ASSERT_TRUE(call("resettimer", {N(1), N(kLong)}).ok());
    ASSERT_TRUE(call("waittimer", {N(1), N(20), N(0)}).ok());
    EXPECT_GE(number(call("gettimer", {N(1)})), kLong);
    ASSERT_TRUE(call("waittimer", {N(1), N(20)}).ok());
    EXPECT_LT(number(call("gettimer", {N(1)})), kLong);

    EXPECT_EQ(call("waittimer", {N(1), N(-2)}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("pausetimer", {N(1)}).ok());
    EXPECT_EQ(call("waittimer", {N(1)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("waittimer", {N(7)}).code, ERR_FINDTIMER);
    EXPECT_EQ(call("waittimer", {N(1), N(1), N(1), N(1)}).code, ERR_TOOMANYARGS);
}

TEST_F(TimeLib, WaitTimerSurvivesTimersStoppedDuringTheWait) {
    const qmos_event_hooks hooks{short_pass, stopping_pump, nullptr, nullptr};
    ASSERT_TRUE(call("starttimer", {N(1), N(20)}).ok());
    qmos_set_event_hooks(&hooks);
    EXPECT_TRUE(call("waittimer", {N(1)}).ok()); // the restart finds no timer
    qmos_set_event_hooks(nullptr);

    ASSERT_TRUE(call("starttimer", {N(1), N(20)}).ok());
    qmos_set_event_hooks(&hooks);
    std::vector<Item> got{{-1, nullptr}};
    ASSERT_EQ(
        invoke(
            "waittimer", [](qmVmState *) {}, [&](qmVmState *L, int first) { got = read_list(L, first); }),
        0);
    EXPECT_TRUE(got.empty());
}

TEST_F(TimeLib, WaitTimerOnAList) {
    const auto wait_for = [&](std::vector<Item> list, bool with_list, int reset, std::vector<Item> *got) {
        return invoke(
            "waittimer",
            [&](qmVmState *L) {
                if (with_list) push_list(L, list);
                if (reset >= 0) vm_push_number(L, reset);
            },
            [&](qmVmState *L, int first) { *got = read_list(L, first); });
    };
    std::vector<Item> got;
    // no timers at all
    ASSERT_EQ(wait_for({}, false, -1, &got), 0);
    EXPECT_TRUE(got.empty());

    ASSERT_TRUE(call("starttimer", {N(1), N(10)}).ok());
    ASSERT_TRUE(call("resettimer", {N(1), N(kLong)}).ok()); // long elapsed
    void *h = new_handle_timer(10);
    ASSERT_EQ(invoke("resettimer",
                     [&](qmVmState *L) {
                         vm_push_pointer(L, h);
                         vm_push_number(L, kLong);
                     }),
              0);
    ASSERT_TRUE(call("starttimer", {N(2), N(100000)}).ok()); // far from elapsed
    ASSERT_TRUE(call("starttimer", {N(3)}).ok());            // no period
    ASSERT_TRUE(call("starttimer", {N(4), N(10)}).ok());
    ASSERT_TRUE(call("resettimer", {N(4), N(kLong)}).ok());
    ASSERT_TRUE(call("pausetimer", {N(4)}).ok()); // paused: never marked

    // elapsed timers in list order, without waiting for timer 2; not restarted when told so
    ASSERT_EQ(wait_for({{2, nullptr}, {0, h}, {1, nullptr}, {4, nullptr}}, true, 0, &got), 0);
    EXPECT_EQ(got, (std::vector<Item>{{1, nullptr}, {0, h}}));
    EXPECT_GE(number(call("gettimer", {N(1)})), kLong);
    // an empty list marks every running timer with a period; listing only a timer without a period
    // turns that off, so nothing is waited for
    ASSERT_EQ(wait_for({}, true, 0, &got), 0);
    EXPECT_EQ(got, (std::vector<Item>{{1, nullptr}, {0, h}}));
    ASSERT_EQ(wait_for({{3, nullptr}}, true, -1, &got), 0);
    EXPECT_TRUE(got.empty());
    // no arguments at all: every timer, restarted as by default
    ASSERT_EQ(wait_for({}, false, -1, &got), 0);
    EXPECT_EQ(got, (std::vector<Item>{{1, nullptr}, {0, h}}));
    EXPECT_LT(number(call("gettimer", {N(1)})), kLong);

    // an unknown timer ends the command before any wait
    ASSERT_TRUE(call("stoptimer", {N(3)}).ok());
    EXPECT_EQ(wait_for({{2, nullptr}, {3, nullptr}}, true, -1, &got), ERR_FINDTIMER);
    EXPECT_EQ(get_error_number(), 3);
    int dangling = 0;
    EXPECT_EQ(wait_for({{0, &dangling}}, true, -1, &got), ERR_FINDARRAY);

    // a real wait for the nearest period
    ASSERT_TRUE(call("stoptimer", {N(2)}).ok());
    ASSERT_TRUE(call("settimerelapse", {N(1), N(25)}).ok());
    const auto t0 = Clock::now();
    ASSERT_EQ(wait_for({{1, nullptr}}, true, -1, &got), 0);
    EXPECT_GE(ms_since(t0), 25);
    EXPECT_EQ(got, (std::vector<Item>{{1, nullptr}}));
}

TEST_F(TimeLib, Timestamps) {
    record_timestamp_start();
    qmos_delay(20);
    const double since_start = number(call("gettimestamp", {}));
    EXPECT_GE(since_start, 0.02);
    EXPECT_LT(since_start, qmos_seconds_now()); // not the Unix time
    const double before = qmos_seconds_now();
    const double unix_time = number(call("gettimestamp", {N(1)}));
    const double raw = number(call("gettimestamp", {N(2)}));
    const double since = number(call("gettimestamp", {N(0)}));
    const double after = qmos_seconds_now();
    EXPECT_GT(unix_time, 1.5e9);
    // the kinds read one clock, each in its turn, however long the calls took
    EXPECT_LE(before, unix_time);
    EXPECT_LE(unix_time, raw);
    EXPECT_LE(raw, since + timestamp_start() + 1e-6);
    EXPECT_LE(since + timestamp_start(), after + 1e-6);
    EXPECT_EQ(number(call("gettimestamp", {N(7)})), 0);
}
