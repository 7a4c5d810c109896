// Dates of the OS layer on the C library: localtime_r, gmtime_r, mktime and timegm under the TZ
// environment, and strftime under a locale made from the environment's LC_TIME alone, so that the
// program's own locale settings (numbers stay in the C locale) do not leak into date texts.
#include "os/qmos_dates.h"

#include <clocale>
#include <cstdio>
#include <locale.h>

namespace {

// localtime_r need not look at TZ again once it has read it; the tests and the user may change it.
void refresh_zone() {
    tzset();
}

// strftime of today's local date under the environment's LC_TIME (the C locale when that names no
// locale the system has).
void format_today(const char *format, char *buffer, int size) {
    if (size <= 0) return;
    buffer[0] = 0;
    struct tm tm;
    if (!qmos_local_fields(qmos_wall_time(), &tm)) return;
    locale_t loc = newlocale(LC_TIME_MASK, "", locale_t(0));
    if (!loc) loc = newlocale(LC_TIME_MASK, "C", locale_t(0));
    size_t n;
    if (loc) {
        n = strftime_l(buffer, size_t(size), format, &tm, loc);
        freelocale(loc);
    } else {
        n = strftime(buffer, size_t(size), format, &tm);
    }
    if (n == 0) buffer[0] = 0; // nothing fitted: the contents are undefined
}

} // namespace

time_t qmos_wall_time() {
    return time(nullptr);
}

bool qmos_local_fields(time_t t, struct tm *out) {
    refresh_zone();
    return localtime_r(&t, out) != nullptr;
}

bool qmos_utc_fields(time_t t, struct tm *out) {
    return gmtime_r(&t, out) != nullptr;
}

// -1 is a valid result (one second before 1970) as well as the failure: an untouched weekday tells
// them apart.
bool qmos_local_to_time(struct tm *fields, time_t *out) {
    refresh_zone();
    fields->tm_wday = -1;
    const time_t t = mktime(fields);
    if (t == time_t(-1) && fields->tm_wday == -1) return false;
    *out = t;
    return true;
}

bool qmos_utc_to_time(struct tm *fields, time_t *out) {
    fields->tm_wday = -1;
    const time_t t = timegm(fields);
    if (t == time_t(-1) && fields->tm_wday == -1) return false;
    *out = t;
    return true;
}

void qmos_local_short_date(char *buffer, int size) {
    format_today("%x", buffer, size);
}

void qmos_local_weekday_name(char *buffer, int size) {
    format_today("%A", buffer, size);
}

void qmos_local_time_text(char *buffer, int size) {
    if (size <= 0) return;
    struct tm tm = {};
    qmos_local_fields(qmos_wall_time(), &tm);
    std::snprintf(buffer, size_t(size), "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void qmos_time_zone(int *minutes_west, int *daylight) {
    struct tm tm = {};
    qmos_local_fields(qmos_wall_time(), &tm);
    *minutes_west = int(-tm.tm_gmtoff / 60);
    *daylight = tm.tm_isdst > 0 ? 1 : 0;
}
