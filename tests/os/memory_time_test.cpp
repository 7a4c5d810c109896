// The OS layer's allocator and time values: the sizes that give no block and zero-fill, the timeval
// arithmetic with its carries and borrows, the steady clock, sleeping, and local dates (pinned to UTC).
#include "os/qmos.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "test_util/signs.h"

namespace {

TEST(QmosMemory, SizesThatGiveNoBlock) {
    for (int size : {0, -1, INT_MIN})
        for (int zero : {0, 1})
            EXPECT_EQ(nullptr, qmos_alloc(size, zero)) << size << " zero " << zero;
}

TEST(QmosMemory, ZeroFillAndFree) {
    // Dirty a block and free it first, so that a block handed out again without clearing shows.
    for (int size : {1, 17, 4096, 1 << 20}) {
        auto *dirty = static_cast<unsigned char *>(qmos_alloc(size, 0));
        ASSERT_NE(nullptr, dirty);
        std::memset(dirty, 0xA5, size);
        qmos_free(dirty);
        auto *p = static_cast<unsigned char *>(qmos_alloc(size, 1));
        ASSERT_NE(nullptr, p);
        for (int i = 0; i < size; ++i)
            ASSERT_EQ(0, p[i]) << "size " << size << " byte " << i;
        qmos_free(p);
    }
    qmos_free(nullptr);
    qmos_free(std::malloc(16)); // blocks of the C library's allocator are accepted too
}

struct TimeCase {
    qmos_timeval a, b, want;
};

TEST(QmosTime, Subtract) {
    const TimeCase cases[] = {
        {{5, 100}, {2, 200}, {2, 999900}}, // borrow
        {{5, 200}, {2, 100}, {3, 100}},      {{3, 0}, {3, 0}, {0, 0}}, {{10, 0}, {0, 999999}, {9, 1}},
        {{1, 2500000}, {0, 500000}, {3, 0}}, // whole seconds in the microseconds are folded in first
    };
    for (const auto &c : cases) {
        qmos_timeval a = c.a;
        qmos_time_sub(&a, &c.b);
        EXPECT_EQ(c.want.seconds, a.seconds) << c.a.seconds << "." << c.a.microseconds;
        EXPECT_EQ(c.want.microseconds, a.microseconds) << c.a.seconds << "." << c.a.microseconds;
    }
}

TEST(QmosTime, Add) {
    const TimeCase cases[] = {
        {{1, 999999}, {0, 1}, {2, 0}}, // carry at exactly 1,000,000
        {{1, 500000}, {2, 500000}, {4, 0}}, {{0, 999999}, {0, 999999}, {1, 999998}}, {{7, 3}, {0, 0}, {7, 3}},
        {{1, 0}, {0, 3000001}, {4, 1}}, // more than one second of microseconds
    };
    for (const auto &c : cases) {
        qmos_timeval a = c.a;
        qmos_time_add(&a, &c.b);
        EXPECT_EQ(c.want.seconds, a.seconds) << c.a.seconds << "." << c.a.microseconds;
        EXPECT_EQ(c.want.microseconds, a.microseconds) << c.a.seconds << "." << c.a.microseconds;
    }
}

TEST(QmosTime, AddThenSubtractGivesBack) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<unsigned> secs(0, 1000000000u), micros(0, 999999);
    for (int i = 0; i < 10000; ++i) {
        qmos_timeval a{secs(rng), micros(rng)}, b{secs(rng), micros(rng)}, sum = a;
        qmos_time_add(&sum, &b);
        ASSERT_LT(sum.microseconds, 1000000u);
        ASSERT_GE(qmos_time_compare(&sum, &a), 0);
        qmos_time_sub(&sum, &b);
        ASSERT_EQ(0, qmos_time_compare(&sum, &a));
    }
}

TEST(QmosTime, Compare) {
    struct {
        qmos_timeval a, b;
        int want;
    } const cases[] = {
        {{1, 0}, {1, 0}, 0},      {{1, 0}, {0, 999999}, 1},  {{1, 5}, {1, 6}, -1},
        {{2, 0}, {1, 999999}, 1}, {{0, 999999}, {1, 0}, -1}, {{4000000000u, 0}, {1, 0}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, qmos_time_compare(&c.a, &c.b)) << c.a.seconds << " " << c.b.seconds;
}

TEST(QmosTime, ClockIsSteadyOnTheWallClockScale) {
    qmos_timeval first, prev, now;
    // read between two looks at the wall clock, however long apart a loaded machine puts them
    const time_t before = time(nullptr);
    qmos_time_now(&first);
    const time_t after = time(nullptr);
    prev = first;
    EXPECT_GE(double(first.seconds), double(before) - 1.0);
    EXPECT_LE(double(first.seconds), double(after) + 1.0);
    for (int i = 0; i < 100000; ++i) {
        qmos_time_now(&now);
        ASSERT_LT(now.microseconds, 1000000u);
        ASSERT_GE(qmos_time_compare(&now, &prev), 0);
        prev = now;
    }
    double secs = qmos_seconds_now();
    qmos_timeval later;
    qmos_time_now(&later);
    EXPECT_GE(secs, now.seconds + now.microseconds / 1e6);
    EXPECT_LE(secs, later.seconds + later.microseconds / 1e6 + 1e-6);
}

TEST(QmosTime, Delay) {
    using clock = std::chrono::steady_clock;
    auto ms_since = [](clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t).count();
    };
    for (int ms : {0, -5}) {
        auto t0 = clock::now();
        const long switches = test_util::voluntary_switches();
        qmos_delay(ms);
        EXPECT_LT(ms_since(t0), 20000) << ms; // where -5 ms taken as unsigned would be weeks
        EXPECT_LT(test_util::voluntary_switches() - switches, 3) << ms; // and no sleep at all
    }
    for (int ms : {30, 1020}) { // a short sleep alone, and one with a whole second
        auto t0 = clock::now();
        qmos_timeval before, after;
        qmos_time_now(&before);
        qmos_delay(ms);
        qmos_time_now(&after);
        EXPECT_GE(ms_since(t0), ms);
        qmos_time_sub(&after, &before);
        EXPECT_GE(after.seconds * 1000000.0 + after.microseconds, ms * 1000.0);
    }
}

class QmosDate : public ::testing::Test {
  protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

TEST_F(QmosDate, MakeTimeAndBack) {
    struct {
        qmos_datefields date;
        int ok;
        int want;
    } const cases[] = {
        {{0, 30, 10, 4, 10, 2002}, 1, 1036405800}, {{0, 0, 0, 1, 0, 1970}, 1, 0},
        {{59, 59, 23, 31, 11, 1969}, 1, -1}, // the C library's error value, but a real time
        {{7, 14, 3, 19, 0, 2038}, 1, INT_MAX},     {{8, 14, 3, 19, 0, 2038}, 0, 0}, // one second past 32 bits
        {{52, 45, 20, 13, 11, 1901}, 1, INT_MIN},  {{51, 45, 20, 13, 11, 1901}, 0, 0},
        {{0, 0, 0, 29, 1, 2024}, 1, 1709164800},
    };
    for (const auto &c : cases) {
        int times[3] = {7, 7, 7};
        ASSERT_EQ(c.ok, qmos_mktime(&c.date, times, 2)) << c.date.year << "-" << c.date.month;
        EXPECT_EQ(7, times[0]);
        EXPECT_EQ(7, times[1]);
        if (!c.ok) {
            EXPECT_EQ(7, times[2]); // nothing stored for a date without a 32-bit time
            continue;
        }
        EXPECT_EQ(c.want, times[2]);
        qmos_datefields back;
        qmos_localtime(times, &back, 2);
        EXPECT_EQ(0, std::memcmp(&back, &c.date, sizeof back)) << c.want;
    }
}

} // namespace
