// The date text the whole program uses ("01-Jan-2000 12:00:00": day, English month abbreviation, year,
// time), its readers, and the date commands of the system library. Readers take exactly 20 bytes (11
// for the date alone) and the numbers at fixed positions, never looking past the text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "engine/state.h"

constexpr int DATE_TEXT_LENGTH = 20;
constexpr int DATE_ONLY_LENGTH = 11;
constexpr int DATE_BUFFER_SIZE = 256; // what writers of date texts are given

// Writes a date text ("%.2d-%s-%d %.2d:%.2d:%.2d") of the fields: month 0 = January (others are
// written as "???"), year in full. Bounded copy.
void write_date_text(char *buffer, size_t size, int day, int month, int64_t year, int hours, int minutes,
                     int seconds);
// The date text of broken-down time (tm_year counts from 1900).
void write_date_text(char *buffer, size_t size, const struct tm &fields);
// The current local date and time as a date text (buffer of DATE_BUFFER_SIZE bytes).
void format_current_date(char *buffer);

// Copies the first three bytes of the text, then the number of the month named by the next three
// (case-insensitively) as "%.2d", then the rest: one byte shorter, NUL-terminated. out_size must be at
// least length. 0, or 1285 when the text is shorter than six bytes, the month is unknown or out does
// not fit.
int date_month_to_number(const char *text, size_t length, char *out, size_t out_size);

// The six numbers of a 20-byte date text as the C library's decimal conversion reads them at their
// fixed positions (leading blanks and a sign allowed, the separators not examined), saturated at the
// int range. mon counts from 1.
struct qmDateFields {
    int mday, mon, year, hour, min, sec;
};
// 0, or 1285 for a text of another length or with an unknown month.
int read_date_fields(const char *text, size_t length, qmDateFields *out);
// Checks the fields as a real date (year 1 to 2999, before_1970 raising the lower bound to 1970): 0 or
// 1285.
int check_date_fields(const qmDateFields &f, int before_1970);

// Reads and checks a date text into broken-down time with tm_isdst = daylight_saving: 0 or 1285.
int parse_date_text(struct tm *out, const char *text, size_t length, int daylight_saving, int before_1970);

// Day of the week (0 = Sunday) on the proleptic Gregorian calendar of any year (0 = 1 BC), month and
// day: months beyond 1..12 and days beyond the month carry over.
int date_weekday(int64_t year, int64_t month, int64_t mday);
// The day of the year (0 = 1 January) of a valid date; other fields give the same formula's value.
int64_t date_year_day(int64_t year, int64_t month, int64_t mday);

// Compares two date texts field by field (year, month, day and, unless date_only, the time): *result 0
// when equal, 1 when a is later, 2 when b is. 0, or 1285 when a text is not 11 (date only) or 20 bytes
// long or names an unknown month.
int compare_date_texts(const char *a, size_t a_length, const char *b, size_t b_length, int date_only,
                       int *result);

// --- commands ---

int cmd_get_date(qmVmState *L);
int cmd_get_time(qmVmState *L);
int cmd_get_weekday(qmVmState *L);
int cmd_get_date_num(qmVmState *L);
int cmd_get_time_zone(qmVmState *L);
int cmd_timestamp_to_date(qmVmState *L);
int cmd_date_to_timestamp(qmVmState *L);
int cmd_date_to_utc(qmVmState *L);
int cmd_utc_to_date(qmVmState *L);
int cmd_validate_date(qmVmState *L);
int cmd_parse_date(qmVmState *L);
int cmd_make_date(qmVmState *L);
int cmd_compare_dates(qmVmState *L);
