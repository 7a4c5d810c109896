// Time values of the OS layer: a steady clock on the scale of seconds since 1970, the timeval
// arithmetic the program measures intervals with, local date fields, and sleeping.
#include "os/qmos.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace {

constexpr int64_t kMicro = 1000000;

int64_t clock_us(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kMicro + ts.tv_nsec / 1000;
}

// Read once, so the values stay on the wall clock's scale but never jump when the clock is set.
int64_t steady_now_us() {
    static const int64_t offset = clock_us(CLOCK_REALTIME) - clock_us(CLOCK_MONOTONIC);
    return clock_us(CLOCK_MONOTONIC) + offset;
}

// Values from plug-ins may carry whole seconds in the microseconds; fold them in first.
qmos_timeval normalised(qmos_timeval t) {
    if (t.microseconds >= kMicro) {
        t.seconds += t.microseconds / kMicro;
        t.microseconds %= kMicro;
    }
    return t;
}

} // namespace

void qmos_time_now(qmos_timeval *tv) {
    int64_t us = steady_now_us();
    tv->seconds = static_cast<unsigned>(us / kMicro);
    tv->microseconds = static_cast<unsigned>(us % kMicro);
}

double qmos_seconds_now() {
    qmos_timeval tv;
    qmos_time_now(&tv);
    return tv.seconds + tv.microseconds / 1e6;
}

void qmos_time_sub(qmos_timeval *a, const qmos_timeval *b) {
    qmos_timeval x = normalised(*a), y = normalised(*b);
    if (x.microseconds < y.microseconds) {
        x.microseconds += kMicro;
        x.seconds--;
    }
    a->seconds = x.seconds - y.seconds;
    a->microseconds = x.microseconds - y.microseconds;
}

void qmos_time_add(qmos_timeval *a, const qmos_timeval *b) {
    qmos_timeval x = normalised(*a), y = normalised(*b);
    x.seconds += y.seconds;
    x.microseconds += y.microseconds;
    if (x.microseconds >= kMicro) {
        x.microseconds -= kMicro;
        x.seconds++;
    }
    *a = x;
}

int qmos_time_compare(const qmos_timeval *a, const qmos_timeval *b) {
    if (a->seconds != b->seconds) return a->seconds < b->seconds ? -1 : 1;
    if (a->microseconds != b->microseconds) return a->microseconds < b->microseconds ? -1 : 1;
    return 0;
}

void qmos_localtime(const int *times, qmos_datefields *fields, int index) {
    time_t t = times[index];
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        *fields = qmos_datefields{0, 0, 0, 1, 0, 1970};
        return;
    }
    *fields = qmos_datefields{tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon, tm.tm_year + 1900};
}

int qmos_mktime(const qmos_datefields *fields, int *times, int index) {
    struct tm tm = {};
    tm.tm_sec = fields->seconds;
    tm.tm_min = fields->minutes;
    tm.tm_hour = fields->hours;
    tm.tm_mday = fields->day;
    tm.tm_mon = fields->month;
    // a year out of reach of the system's fields is no time it can name
    if (fields->year < INT_MIN + 1900) return 0;
    tm.tm_year = fields->year - 1900;
    tm.tm_isdst = -1;
    // mktime's -1 is also a valid time (one second before 1970); an untouched weekday tells them apart.
    tm.tm_wday = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return 0;
    if (t < INT_MIN || t > INT_MAX) return 0;
    times[index] = static_cast<int>(t);
    return 1;
}

void qmos_delay(int ms) {
    if (ms <= 0) return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal handler may cut the sleep short; sleep the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int qmos_startup_hook() {
    return 0;
}

void qmos_shutdown_hook() {}
