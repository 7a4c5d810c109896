// Dates as the user's system sees them: the wall clock, broken-down local and UTC time under the TZ
// environment, their inverses, and the localised texts of today (short date, weekday name) under the
// LC_TIME of the environment. Main thread.
#pragma once
#include <ctime>

// The wall clock now, in seconds since 1970: dates follow the system clock as it is set.
time_t qmos_wall_time();

// time broken down as local time (the current TZ) or as UTC; false when it cannot be (year out of
// range).
bool qmos_local_fields(time_t t, struct tm *out);
bool qmos_utc_fields(time_t t, struct tm *out);

// The inverses: local fields (tm_isdst as given: negative lets the system decide, and mktime's
// normalisation applies) or UTC fields to a time; false when the fields have none.
bool qmos_local_to_time(struct tm *fields, time_t *out);
bool qmos_utc_to_time(struct tm *fields, time_t *out);

// Today's date in the short form of the user's locale ("%x"), and today's weekday name ("%A"). Bounded
// copies; the empty text when nothing fits.
void qmos_local_short_date(char *buffer, int size);
void qmos_local_weekday_name(char *buffer, int size);

// The current local time as "HH:MM:SS".
void qmos_local_time_text(char *buffer, int size);

// The zone's current offset in minutes west of UTC, daylight saving included (UTC+1 gives -60), and
// whether daylight saving is in effect (1 or 0).
void qmos_time_zone(int *minutes_west, int *daylight);
