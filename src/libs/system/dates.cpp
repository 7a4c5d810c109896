// Date texts and the date commands of the system library. Texts come from scripts and from files, so
// the readers check the length first and read every number within the text; the weekday of ParseDate
// is computed on the proleptic Gregorian calendar, right for whatever year the text holds.
#include "libs/system/dates.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "libs/system/timers.h"
#include "os/qmos_dates.h"
#include "runtime/command.h"

namespace {

// Reads, checks, compares and writes date texts such as "05-Mar-2024 14:05:09", and converts them
// to and from times through the OS layer. A text is read by turning its month name into two
// digits, which puts the numbers at fixed positions; the fields are then range-checked and become
// a struct tm. ParseDate and CompareDates stop before the range check, so they take numbers that
// ValidateDate refuses. Months count from 1 in qmDateFields and from 0 in struct tm and the text
// writer, so crossing between them needs a shift by one.
constexpr const char *month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The kinds of GetDate. The native one is the default and gives the system's short date; the other
// two give the fixed format.
constexpr int DATE_LOCAL_NATIVE = 0;
constexpr int DATE_LOCAL = 1;
constexpr int DATE_UTC = 2;

// The parts GetDateNum can be asked for.
constexpr int DATE_YEAR = 0;
constexpr int DATE_MONTH = 1;
constexpr int DATE_DAY = 2;
constexpr int DATE_TIME = 3;

// Positions of the numbers once the month name has become its two-digit number.
constexpr size_t POS_DAY = 0, POS_MONTH = 3, POS_YEAR = 6, POS_HOURS = 11, POS_MINUTES = 14, POS_SECONDS = 17;

// Only an argument that was left out gives def. A boolean is taken as it is, and anything else
// must pass as a number, where nonzero means true.
bool opt_flag(qmVmState *L, int i, bool def) {
    if (vm_type(L, i) < 0) return def;
    if (vm_type(L, i) == QM_TBOOLEAN) return vm_to_boolean(L, i);
    return arg_check_number(L, i) != 0;
}

// Changes ASCII letters only, so matching month names does not depend on the C locale.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// What atoi reads at pos (blanks, a sign, digits), stopping at the end of the text and saturating
// where atoi would overflow.
int read_number(const char *text, size_t length, size_t pos) {
    while (pos < length && is_c_space(text[pos]))
        pos++;
    bool negative = false;
    if (pos < length && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    int64_t value = 0;
    // Once value has passed INT_MAX + 1 further digits are skipped but not added, so the 64-bit
    // value cannot overflow. "99999999999" stops growing at 9999999999 and is returned as INT_MAX.
    for (; pos < length && text[pos] >= '0' && text[pos] <= '9'; pos++)
        if (value <= int64_t(INT_MAX) + 1) value = value * 10 + (text[pos] - '0');
    // A value of 2147483648 has no positive int, so it goes straight to INT_MIN instead of being
    // negated as an int.
    if (negative) return value > int64_t(INT_MAX) ? INT_MIN : int(-value);
    return value > INT_MAX ? INT_MAX : int(value);
}

// 2000 is a leap year by the 400 rule, 1900 is not by the 100 rule.
bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table without a check.
int days_in_month(int month, int64_t year) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Rounds towards minus infinity where C++ division rounds towards zero: -1 by 400 gives -1, not 0.
// Years and days before the epoch need this. The divisor must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Days from 1 January 1970 to the first of the month (1..12) of the year, proleptic Gregorian.
int64_t days_from_civil(int64_t y, int64_t m) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last, where it shifts no later month.
    y -= m <= 2;
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    // Days from 1 March to the first of the month: March gives 0, April (153 + 2) / 5 = 31,
    // January (1530 + 2) / 5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For January 1970, y is 1969, era 4 and yoe 369, so doe
    // is 134685 + 92 - 3 + 306 = 135080; 584388 + 135080 - 719468 gives day 0.
    return era * 146097 + doe - 719468;
}

// Scripts may hold texts in ISO 8859-1; the system's texts are UTF-8.
void push_system_text(qmVmState *L, const char *text) {
    if (text_utf8_mode) {
        vm_push_string(L, text);
        return;
    }
    char latin[DATE_BUFFER_SIZE];
    const size_t n = std::strlen(text);
    // The Latin-1 form takes no more bytes than the UTF-8 one, so checking n is enough to protect
    // the buffer. A text too long for it is pushed as the empty text.
    if (n >= sizeof latin) {
        vm_push_string(L, "");
        return;
    }
    vm_push_bytes(L, latin, utf8_to_latin1_into(text, latin, n));
}

int push_date_text(qmVmState *L, const struct tm &fields) {
    char text[DATE_BUFFER_SIZE];
    write_date_text(text, sizeof text, fields);
    vm_push_string(L, text);
    return 1;
}

// The date argument read and checked as parse_date_text does.
int parse_date_arg(qmVmState *L, int index, struct tm *out, int daylight_saving, int before_1970) {
    size_t length = 0;
    const char *text = arg_check_string(L, index, &length);
    return parse_date_text(out, text, length, daylight_saving, before_1970);
}

// The time of a local date argument, the daylight-saving flag of argument 2 applied.
int local_date_arg_time(qmVmState *L, time_t *out) {
    // Without argument 2 the flag is -1, which in tm_isdst leaves it to the system whether
    // daylight saving applies. Years before 1970 are refused.
    struct tm fields;
    const int daylight_saving = arg_opt_integer(L, 2, -1);
    if (const int code = parse_date_arg(L, 1, &fields, daylight_saving, 1)) return code;
    return qmos_local_to_time(&fields, out) ? 0 : ERR_INVALIDDATE;
}

} // namespace

// --- writing ---

void write_date_text(char *buffer, size_t size, int day, int month, int64_t year, int hours, int minutes,
                     int seconds) {
    const char *name = month >= 0 && month < 12 ? month_names[month] : "???";
    std::snprintf(buffer, size, "%.2d-%s-%lld %.2d:%.2d:%.2d", day, name, static_cast<long long>(year), hours,
                  minutes, seconds);
}

// The year is widened before 1900 is added, so a tm_year near INT_MAX does not overflow.
void write_date_text(char *buffer, size_t size, const struct tm &f) {
    write_date_text(buffer, size, f.tm_mday, f.tm_mon, int64_t(f.tm_year) + 1900, f.tm_hour, f.tm_min,
                    f.tm_sec);
}

// The buffer must hold DATE_BUFFER_SIZE bytes, as no size is passed.
void format_current_date(char *buffer) {
    struct tm fields = {};
    qmos_local_fields(qmos_wall_time(), &fields);
    write_date_text(buffer, DATE_BUFFER_SIZE, fields);
}

// --- reading ---

int date_month_to_number(const char *text, size_t length, char *out, size_t out_size) {
    // Six characters are the least that hold the month name at positions 3 to 5. The result is one
    // character shorter, so with its NUL it fills exactly length bytes of out.
    if (length < 6 || out_size < length) return ERR_INVALIDDATE;
    int month = 0;
    while (month < 12) {
        const char *name = month_names[month];
        if (ascii_lower(text[3]) == ascii_lower(name[0]) && ascii_lower(text[4]) == ascii_lower(name[1]) &&
            ascii_lower(text[5]) == ascii_lower(name[2]))
            break;
        month++;
    }
    if (month == 12) return ERR_INVALIDDATE;
    std::memcpy(out, text, 3);
    // The month index counts from 0, hence the + 1: "05-Mar-2024" becomes "05-03-2024", and Oct
    // with index 9 gives '1' and '0'.
    out[3] = char('0' + (month + 1) / 10);
    out[4] = char('0' + (month + 1) % 10);
    std::memcpy(out + 5, text + 6, length - 6);
    out[length - 1] = 0;
    return 0;
}

// Only the length and the month name are verified. The separators are not compared and the numbers
// may be out of range, so callers that need a real date go on to check_date_fields.
int read_date_fields(const char *text, size_t length, qmDateFields *out) {
    if (length != DATE_TEXT_LENGTH) return ERR_INVALIDDATE;
    char numbers[DATE_TEXT_LENGTH];
    if (const int code = date_month_to_number(text, length, numbers, sizeof numbers)) return code;
    // The text lost one character when the name became digits; n leaves out the closing NUL.
    const size_t n = length - 1;
    *out = {read_number(numbers, n, POS_DAY),     read_number(numbers, n, POS_MONTH),
            read_number(numbers, n, POS_YEAR),    read_number(numbers, n, POS_HOURS),
            read_number(numbers, n, POS_MINUTES), read_number(numbers, n, POS_SECONDS)};
    return 0;
}

// A nonzero before_1970 refuses years before 1970; it does not permit them. The month is tested
// ahead of the day because days_in_month needs it within 1 to 12. A leap second, 60, is refused.
int check_date_fields(const qmDateFields &f, int before_1970) {
    const bool valid = (!before_1970 || f.year >= 1970) && f.mday >= 1 && f.mon >= 1 && f.mon <= 12 &&
                       f.year >= 1 && f.year <= 2999 && f.mday <= days_in_month(f.mon, f.year) &&
                       f.hour >= 0 && f.hour <= 23 && f.min >= 0 && f.min <= 59 && f.sec >= 0 && f.sec <= 59;
    return valid ? 0 : ERR_INVALIDDATE;
}

// The struct is written only after both checks pass, so it stays untouched on failure. The weekday
// and day of the year are left at 0.
int parse_date_text(struct tm *out, const char *text, size_t length, int daylight_saving, int before_1970) {
    qmDateFields f;
    if (const int code = read_date_fields(text, length, &f)) return code;
    if (const int code = check_date_fields(f, before_1970)) return code;
    *out = {};
    out->tm_mday = f.mday;
    out->tm_mon = f.mon - 1;
    out->tm_year = f.year - 1900;
    out->tm_hour = f.hour;
    out->tm_min = f.min;
    out->tm_sec = f.sec;
    out->tm_isdst = daylight_saving;
    return 0;
}

int date_weekday(int64_t year, int64_t month, int64_t mday) {
    // Months outside 1 to 12 carry into the year: month 14 becomes February of the next year,
    // month 0 December of the one before.
    const int64_t carry = floor_div(month - 1, 12);
    const int64_t days = days_from_civil(year + carry, month - 12 * carry) + (mday - 1);
    // Counts from Sunday as 0. Day 0 gives 4; day -5 gives -1 + 7 = 6, a Saturday, thanks to the
    // rounding down.
    return int(days + 4 - 7 * floor_div(days + 4, 7)); // 1 January 1970 was a Thursday
}

// Counts from 0 at 1 January. The year is again taken from March, with a set to 1 from March on,
// and the differences between the e and f terms add the leap day. For 1 March 2024 that is 365 + 1
// + 1 + 0 - 307 = 60, for 1 January 0 + 1 + 306 - 307 = 0.
int64_t date_year_day(int64_t year, int64_t month, int64_t mday) {
    const int64_t a = (month + 9) / 12, m = (month + 9) % 12, e = year - 1, f = e + a;
    return 365 * a + mday + e / 100 - e / 400 + f / 4 - f / 100 + f / 400 + (306 * m + 5) / 10 - e / 4 - 307;
}

// The result is 0 for equal dates, 1 when a is later and 2 when b is. With date_only both texts
// must be bare dates; full ones are refused, not cut.
int compare_date_texts(const char *a, size_t a_length, const char *b, size_t b_length, int date_only,
                       int *result) {
    const size_t want = date_only ? DATE_ONLY_LENGTH : DATE_TEXT_LENGTH;
    if (a_length != want || b_length != want) return ERR_INVALIDDATE;
    char na[DATE_TEXT_LENGTH], nb[DATE_TEXT_LENGTH];
    if (date_month_to_number(a, a_length, na, sizeof na) || date_month_to_number(b, b_length, nb, sizeof nb))
        return ERR_INVALIDDATE;
    // The most significant field comes first, so the first difference decides: 01-Feb-2024 is
    // later than 31-Jan-2024 by its month, whatever the days say. The first three entries are the
    // date alone.
    static constexpr size_t order[] = {POS_YEAR, POS_MONTH, POS_DAY, POS_HOURS, POS_MINUTES, POS_SECONDS};
    const size_t n = want - 1;
    *result = 0;
    for (size_t i = 0; i < (date_only ? 3u : 6u); i++) {
        const int x = read_number(na, n, order[i]), y = read_number(nb, n, order[i]);
        if (x != y) {
            *result = x > y ? 1 : 2;
            break;
        }
    }
    return 0;
}

// --- commands ---

int cmd_get_date(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const int kind = arg_opt_integer(L, 1, DATE_LOCAL_NATIVE);
    char text[DATE_BUFFER_SIZE];
    // The system's own format may hold characters outside ASCII and is converted for the script's
    // text mode, which the fixed format does not need.
    if (kind == DATE_LOCAL_NATIVE) {
        qmos_local_short_date(text, sizeof text);
        push_system_text(L, text);
        return 1;
    }
    struct tm fields = {};
    if (kind == DATE_LOCAL)
        qmos_local_fields(qmos_wall_time(), &fields);
    else if (kind == DATE_UTC)
        qmos_utc_fields(qmos_wall_time(), &fields);
    else
        return ERR_WRONGUSAGE;
    return push_date_text(L, fields);
}

int cmd_get_time(qmVmState *L) {
    check_args(L, 0, 1, 0, 0);
    const bool with_seconds = opt_flag(L, 1, false);
    char text[DATE_BUFFER_SIZE];
    qmos_local_time_text(text, sizeof text);
    const size_t n = std::strlen(text);
    // Without seconds the last three bytes are dropped, so "14:05:09" becomes "14:05". A text
    // shorter than that is kept whole.
    vm_push_bytes(L, text, with_seconds || n < 3 ? n : n - 3);
    return 1;
}

int cmd_get_weekday(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    char text[DATE_BUFFER_SIZE];
    qmos_local_weekday_name(text, sizeof text);
    push_system_text(L, text);
    return 1;
}

int cmd_get_date_num(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    const int part = arg_check_integer(L, 1);
    struct tm f = {};
    qmos_local_fields(qmos_wall_time(), &f);
    double n = 0;
    switch (part) {
    case DATE_YEAR: n = double(f.tm_year) + 1900; break;
    case DATE_MONTH: n = f.tm_mon + 1; break;
    case DATE_DAY: n = f.tm_mday; break;
    // The time is packed as decimal digits, HHMMSS: 14:05:09 gives 140509 and 09:05:03 gives
    // 90503. An unknown part is no error and gives 0.
    case DATE_TIME: n = f.tm_hour * 10000 + f.tm_min * 100 + f.tm_sec; break;
    default: break;
    }
    vm_push_number(L, n);
    return 1;
}

int cmd_get_time_zone(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    int minutes_west = 0, daylight = 0;
    qmos_time_zone(&minutes_west, &daylight);
    vm_push_number(L, minutes_west);
    vm_push_number(L, daylight);
    return 2;
}

// With the flag set the number goes to the UTC breakdown unshifted, so the text is in UTC. Without
// it the shift is added first and the same breakdown shows local time.
int cmd_timestamp_to_date(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    double t = std::trunc(arg_check_number(L, 1));
    if (!opt_flag(L, 2, false)) {
        // a TIMESTAMP_START value, shifted to the local wall clock by the zone's current offset
        int minutes_west = 0, daylight = 0;
        qmos_time_zone(&minutes_west, &daylight);
        // Minutes count positive to the west, so they are subtracted: a zone one hour east has -60
        // and adds 3600 seconds.
        t = std::floor(t + timestamp_start() - 60.0 * minutes_west);
    }
    struct tm fields;
    constexpr double LIMIT = 1e17; // far beyond any year that breaks down; keeps the conversion defined
    // Written as a negated range so that NaN, which fails every comparison, is refused too before
    // the cast to time_t.
    if (!(t > -LIMIT && t < LIMIT) || !qmos_utc_fields(time_t(t), &fields)) return ERR_INTERNAL;
    return push_date_text(L, fields);
}

int cmd_date_to_timestamp(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    time_t t;
    if (const int code = local_date_arg_time(L, &t)) return code;
    vm_push_number(L, double(t));
    return 1;
}

int cmd_date_to_utc(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    time_t t;
    if (const int code = local_date_arg_time(L, &t)) return code;
    struct tm fields;
    if (!qmos_utc_fields(t, &fields)) return ERR_INTERNAL;
    return push_date_text(L, fields);
}

int cmd_utc_to_date(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    struct tm fields;
    if (const int code = parse_date_arg(L, 1, &fields, -1, 1)) return code;
    time_t t;
    // The same struct serves twice: it holds the parsed UTC fields until t is known, then receives
    // the local ones.
    if (!qmos_utc_to_time(&fields, &t)) return ERR_INVALIDDATE;
    if (!qmos_local_fields(t, &fields)) return ERR_INTERNAL;
    return push_date_text(L, fields);
}

// A text that is malformed or out of range gives 0 instead of an error. Years before 1970 count as
// valid here.
int cmd_validate_date(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    struct tm fields;
    vm_push_number(L, parse_date_arg(L, 1, &fields, -1, 0) == 0);
    return 1;
}

// The month comes from a name and is thus 1 to 12, but the day is not checked: "99-Feb-2023" is
// accepted, and its weekday is that of the date 98 days after 1 February.
int cmd_parse_date(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t length = 0;
    const char *text = arg_check_string(L, 1, &length);
    qmDateFields f;
    if (const int code = read_date_fields(text, length, &f)) return code;
    vm_new_table(L);
    table_put_int(L, "mday", f.mday);
    table_put_int(L, "mon", f.mon);
    table_put_int(L, "year", f.year);
    table_put_int(L, "hour", f.hour);
    table_put_int(L, "min", f.min);
    table_put_int(L, "sec", f.sec);
    table_put_int(L, "wday", date_weekday(f.year, f.mon, f.mday));
    table_put_number(L, "yday", double(date_year_day(f.year, f.mon, f.mday)));
    return 1;
}

int cmd_make_date(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    arg_check_table(L, 1);
    qmDateFields f = {};
    const struct {
        const char *key;
        int *field;
    } keys[] = {{"mday", &f.mday}, {"mon", &f.mon}, {"year", &f.year},
                {"hour", &f.hour}, {"min", &f.min}, {"sec", &f.sec}};
    // All six keys have to be read; the first that cannot be ends the command with ERR_WRONGUSAGE.
    for (const auto &k : keys)
        if (!opt_get_int(L, 1, k.key, k.field, nullptr)) return ERR_WRONGUSAGE;
    if (const int code = check_date_fields(f, 0)) return code;
    char text[DATE_BUFFER_SIZE];
    // The fields hold the month from 1, the writer wants it from 0.
    write_date_text(text, sizeof text, f.mday, f.mon - 1, f.year, f.hour, f.min, f.sec);
    vm_push_string(L, text);
    return 1;
}

int cmd_compare_dates(qmVmState *L) {
    check_args(L, 2, 3, 0, 0);
    size_t a_length = 0, b_length = 0;
    const char *a = arg_check_string(L, 1, &a_length);
    const char *b = arg_check_string(L, 2, &b_length);
    int result = 0;
    if (const int code = compare_date_texts(a, a_length, b, b_length, opt_flag(L, 3, false), &result))
        return code;
    vm_push_number(L, result);
    return 1;
}
