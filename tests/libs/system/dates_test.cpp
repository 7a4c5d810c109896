// Date texts: checking, parsing (weekdays right for any year), building and comparing them, the
// conversions between local time, UTC and timestamps under UTC and under other zones (POSIX TZ strings,
// so no zone files are needed), and today's texts against the C library's own view of now.
#include <clocale>
#include <cmath>
#include <cstring>
#include <locale.h>
#include <string>
#include <utility>

#include "engine/errcodes.h"
#include "libs/system/dates.h"
#include "time_fixture.h"

using namespace qmh;

namespace {

// In a POSIX TZ string the offset is what must be added to local time to reach UTC, so EST5 lies
// five hours west. The rule starts summer time on the second Sunday of March and ends it on the
// first Sunday of November. INDIA has a negative offset because it lies east of UTC, and it has no
// summer time.
constexpr const char *NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char *INDIA = "IST-5:30";

// Falls back to a value that is not a string when the command failed or returned some other number
// of values, so a comparison with a text fails instead of reading an empty vector.
Value text_result(const Result &r) {
    return r.ok() && r.values.size() == 1 ? r.values[0] : Value::other(-1);
}

// strftime of a moment in the current zone (or UTC), in the C locale the test program keeps.
std::string strftime_of(time_t t, const char *format, bool utc = false) {
    struct tm tm;
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    char buf[128];
    // strftime returns the number of bytes written without the NUL, which becomes the length of
    // the string; it returns 0 if the text does not fit.
    return std::string(buf, strftime(buf, sizeof buf, format, &tm));
}

// The command's text of now matches the C library's text of now, read before or after it (a second
// may turn in between).
void expect_now(const Value &got, const char *format, bool utc = false) {
    const std::string before = strftime_of(time(nullptr), format, utc);
    // A fatal assertion leaves only this helper, so the calling test goes on with its next check.
    ASSERT_EQ(got.kind, Value::String);
    const std::string after = strftime_of(time(nullptr), format, utc);
    EXPECT_TRUE(got.s == before || got.s == after) << got.s << " vs " << before;
}

} // namespace

// A full date text is exactly 20 bytes long: the rows with 19 and 21 bytes fail although their
// fields could be read. The row with an embedded NUL has 20 bytes and passes, its seconds reading
// as 0, which is why the texts are std::string and not C strings.
TEST_F(TimeLib, ValidateDateChecksEveryField) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"01-Jan-2000 00:00:00", true},
        {"29-Feb-2000 23:59:59", true},
        {"29-Feb-2004 12:00:00", true},
        {"31-Dec-2999 23:59:59", true},
        {"01-Jan-0001 00:00:00", true},
        {"01-jAN-1969 00:00:00", true}, // any letter case; no lower bound of 1970 here
        {"01xJanx2000x00x00x00", true}, // separators are not examined
        {" 1-Jan-2000  0:00: 0", true}, // numbers may start with blanks
        {std::string("01-Jan-2000 00:00:0\0", 20), true},
        {"29-Feb-1900 00:00:00", false}, // not a leap year
        {"29-Feb-2001 00:00:00", false},
        {"31-Apr-2000 00:00:00", false},
        {"32-Dec-2000 00:00:00", false},
        {"00-Jan-2000 00:00:00", false},
        {"01-Jan-0000 00:00:00", false},
        {"01-Jan-3000 00:00:00", false},
        {"01-Jan-2000 24:00:00", false},
        {"01-Jan-2000 00:60:00", false},
        {"01-Jan-2000 00:00:60", false},
        {"01-Jan-2000 -1:00:00", false},
        {"01-Foo-2000 00:00:00", false},
        {"01-Jan-2000 00:00:0", false},
        {"01-Jan-2000 00:00:000", false},
        {"01-Jan", false},
        {"", false},
    };
    // The verdict is a number, 1 or 0; a bad text is an ordinary result here, not ERR_INVALIDDATE
    // as in the conversions.
    for (const auto &c : cases)
        EXPECT_EQ(call("validatedate", {S(c.text)}).values, std::vector<Value>{N(c.valid)}) << c.text;
}

// With a zone offset of 0, local time and UTC are the same, so datetoutc and utctodate must hand
// back the text they were given.
TEST_F(TimeLib, ConversionsUnderUtc) {
    const struct {
        const char *text;
        // Seconds since 1970. For example, 01-Jan-2000 is 10957 days later, and 10957 * 86400 =
        // 946684800. The last row is beyond 32 bits but still exact in a double.
        double timestamp;
    } cases[] = {
        {"01-Jan-1970 00:00:00", 0},
        {"01-Jan-2000 00:00:00", 946684800},
        {"29-Feb-2000 12:34:56", 951827696},
        {"31-Dec-2999 23:59:59", 32503679999},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(call("datetotimestamp", {S(c.text)}).values, std::vector<Value>{N(c.timestamp)}) << c.text;
        EXPECT_EQ(text_result(call("datetoutc", {S(c.text)})), S(c.text));
        EXPECT_EQ(text_result(call("utctodate", {S(c.text)})), S(c.text));
        // The second argument 1 makes the number a Unix timestamp. The added 0.75 must be dropped,
        // not rounded up into the next second.
        EXPECT_EQ(text_result(call("timestamptodate", {N(c.timestamp + 0.75), N(1)})), S(c.text));
    }
    // valid, but before 1970
    for (const char *cmd : {"datetotimestamp", "datetoutc", "utctodate"})
        EXPECT_EQ(call(cmd, {S("31-Dec-1969 23:59:59")}).code, ERR_INVALIDDATE) << cmd;
    EXPECT_EQ(call("datetotimestamp", {S("01-Jan-2000")}).code, ERR_INVALIDDATE);

    // This direction has no lower bound at 1970: -1 is the second before the epoch.
    EXPECT_EQ(text_result(call("timestamptodate", {N(-1), N(1)})), S("31-Dec-1969 23:59:59"));
    // 719162 days before the epoch, 719162 * 86400 = 62135596800, is the first day of year 1. The
    // year is written without padding.
    EXPECT_EQ(text_result(call("timestamptodate", {N(-62135596800), N(1)})), S("01-Jan-1 00:00:00"));
    // Converting a NaN or a double outside the integer's range is undefined in C++, so such input
    // has to end as an error and not as some date.
    for (double odd : {1e300, -1e300, std::nan("")})
        EXPECT_EQ(call("timestamptodate", {N(odd), N(1)}).code, ERR_INTERNAL) << odd;
    // The two results are the minutes to add to local time to get UTC, and the daylight-saving
    // flag.
    EXPECT_EQ(call("gettimezone", {}).values, (std::vector<Value>{N(0), N(0)}));
}

TEST_F(TimeLib, ConversionsUnderAZoneWithDaylightSaving) {
    set_zone(NEW_YORK);
    // Midnight in New York is 05:00 UTC in winter: 946684800 + 5 * 3600 = 946702800.
    EXPECT_EQ(call("datetotimestamp", {S("01-Jan-2000 00:00:00")}).values, std::vector<Value>{N(946702800)});
    // In July the offset is four hours, so noon is 16:00 UTC. The call gives no daylight argument,
    // so the conversion has to find summer time from the date itself.
    EXPECT_EQ(call("datetotimestamp", {S("01-Jul-2000 12:00:00")}).values, std::vector<Value>{N(962467200)});
    // the daylight-saving argument reaches the conversion: winter read as summer time is an hour earlier
    EXPECT_EQ(call("datetotimestamp", {S("01-Jan-2000 00:00:00"), N(1)}).values,
              std::vector<Value>{N(946702800 - 3600)});
    EXPECT_EQ(text_result(call("datetoutc", {S("01-Jan-2000 00:00:00")})), S("01-Jan-2000 05:00:00"));
    EXPECT_EQ(text_result(call("datetoutc", {S("01-Jul-2000 12:00:00")})), S("01-Jul-2000 16:00:00"));
    // Five hours back from 03:00 crosses midnight, so day, month and year all have to change.
    EXPECT_EQ(text_result(call("utctodate", {S("01-Jan-2000 03:00:00")})), S("31-Dec-1999 22:00:00"));
    EXPECT_EQ(text_result(call("utctodate", {S("01-Jul-2000 16:00:00")})), S("01-Jul-2000 12:00:00"));
    // a Unix timestamp is written as UTC whatever the zone
    EXPECT_EQ(text_result(call("timestamptodate", {N(946684800), N(1)})), S("01-Jan-2000 00:00:00"));

    const Result zone = call("gettimezone", {});
    ASSERT_EQ(zone.values.size(), 2u);
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // The answer depends on the day the test runs, so the flag comes from the C library: 300
    // minutes in winter, 300 - 60 = 240 in summer.
    const double daylight = tm.tm_isdst > 0;
    EXPECT_EQ(zone.values, (std::vector<Value>{N(300 - 60 * daylight), N(daylight)}));
}

TEST_F(TimeLib, TimestampsFromStartAreShownOnTheLocalClock) {
    set_zone(INDIA);
    EXPECT_EQ(call("gettimezone", {}).values, (std::vector<Value>{N(-330), N(0)}));
    EXPECT_EQ(text_result(call("utctodate", {S("01-Jan-2000 00:00:00")})), S("01-Jan-2000 05:30:00"));
    // Without a second argument timestamptodate counts from this recorded start, so it has to be
    // set before the command is called.
    record_timestamp_start();
    // The fractions of start and argument are dropped separately, not added: a start ending in 5.6
    // plus 10.9 gives second 15, not 16.
    const time_t start = time_t(std::floor(timestamp_start()));
    EXPECT_EQ(text_result(call("timestamptodate", {N(10.9)})),
              S(strftime_of(start + 10, "%d-%b-%Y %H:%M:%S")));
}

TEST_F(TimeLib, TodaysTexts) {
    // LC_ALL outranks LC_TIME and LANG, so the short date below does not depend on the machine's
    // settings.
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const char *zone : {"UTC", INDIA, NEW_YORK}) {
        // Failures inside expect_now are reported at the helper's own lines; the trace adds which
        // zone was being tested.
        SCOPED_TRACE(zone);
        set_zone(zone);
        expect_now(text_result(call("getdate", {N(1)})), "%d-%b-%Y %H:%M:%S");
        expect_now(text_result(call("getdate", {N(2)})), "%d-%b-%Y %H:%M:%S", true);
        expect_now(text_result(call("getdate", {})), "%m/%d/%y"); // the C locale's short date
        expect_now(text_result(call("getdate", {N(0)})), "%m/%d/%y");
        expect_now(text_result(call("gettime", {})), "%H:%M");
        expect_now(text_result(call("gettime", {N(1)})), "%H:%M:%S");
        expect_now(text_result(call("getweekday", {})), "%A");
        const struct {
            int part;
            const char *format;
        } parts[] = {{0, "%Y"}, {1, "%m"}, {2, "%d"}, {3, "%H%M%S"}};
        for (const auto &p : parts) {
            const Result r = call("getdatenum", {N(p.part)});
            ASSERT_EQ(r.values.size(), 1u);
            char digits[16];
            // Prints the number without exponent or fraction, so that it can be compared as text.
            std::snprintf(digits, sizeof digits, "%.0f", r.values[0].n);
            const std::string got = digits;
            // Going through a number drops leading zeros, as the command's numeric result does:
            // 00:05:09 is "000509" from strftime and 509 here.
            const std::string before = std::to_string(std::stol(strftime_of(time(nullptr), p.format)));
            EXPECT_TRUE(got == before ||
                        got == std::to_string(std::stol(strftime_of(time(nullptr), p.format))))
                << p.part << ": " << got;
        }
    }
    // An unknown part yields 0, while an unknown getdate format is an error.
    EXPECT_EQ(call("getdatenum", {N(7)}).values, std::vector<Value>{N(0)});
    EXPECT_EQ(call("getdate", {N(3)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("getweekday", {N(1)}).code, ERR_TOOMANYARGS);

    // the short date follows the environment's LC_TIME
    locale_t us = newlocale(LC_TIME_MASK, "en_US.UTF-8", locale_t(0));
    // The locale object is only a probe for whether the system has this locale. Skipping leaves
    // the test here, after the checks above have run.
    if (!us) GTEST_SKIP() << "no en_US.UTF-8 locale here";
    freelocale(us);
    // LC_ALL has to go first, since LC_TIME has no effect while it is set.
    unsetenv("LC_ALL");
    setenv("LC_TIME", "en_US.UTF-8", 1);
    const Value native = text_result(call("getdate", {}));
    unsetenv("LC_TIME");
    setenv("LC_ALL", "C.UTF-8", 1);
    // The test program itself stays in the C locale, so the US layout with its four-digit year is
    // spelled out instead of using %x.
    expect_now(native, "%m/%d/%Y");
}

TEST_F(TimeLib, ParseDateReportsFieldsAsRead) {
    constexpr double ANY = -1; // a year day of years the formula is not meant for
    const struct {
        std::string text;
        // Months count from 1, weekdays from 0 for Sunday, and the year day from 0. 01-Mar-2000 is
        // thus month 3, weekday 3 (Wednesday) and year day 31 + 29 = 60.
        int mday, mon, year, hour, min, sec, wday;
        double yday;
    } cases[] = {
        {"01-Jan-2000 00:00:00", 1, 1, 2000, 0, 0, 0, 6, 0},
        {"29-feb-2000 23:59:59", 29, 2, 2000, 23, 59, 59, 2, 59},
        {"01-MAR-2000 00:00:00", 1, 3, 2000, 0, 0, 0, 3, 60},
        {"31-Dec-2024 00:00:00", 31, 12, 2024, 0, 0, 0, 2, 365},
        {"01-Jan-1900 00:00:00", 1, 1, 1900, 0, 0, 0, 1, 0},
        {"01-Mar-1900 00:00:00", 1, 3, 1900, 0, 0, 0, 4, 59},
        {"31-Dec-2099 00:00:00", 31, 12, 2099, 0, 0, 0, 4, 364},
        {"28-Feb-2100 00:00:00", 28, 2, 2100, 0, 0, 0, 0, 58},
        {"01-Mar-2100 00:00:00", 1, 3, 2100, 0, 0, 0, 1, 59},
        {"01-Jan-1800 00:00:00", 1, 1, 1800, 0, 0, 0, 3, 0},
        {"15-Oct-1582 00:00:00", 15, 10, 1582, 0, 0, 0, 5, 287},
        {"01-Jan-   1 00:00:00", 1, 1, 1, 0, 0, 0, 1, 0},
        {"31-Dec-9999 00:00:00", 31, 12, 9999, 0, 0, 0, 5, 364},
        // no range check: the fields as read, the weekday carried on
        {"32-Jan-2000 25:61:61", 32, 1, 2000, 25, 61, 61, 2, 31},
        {"01-Jan-   0 00:00:00", 1, 1, 0, 0, 0, 0, 6, ANY},
        {"01-Jan-  -1 00:00:00", 1, 1, -1, 0, 0, 0, 5, ANY},
        {"15-Jun--123 00:00:00", 15, 6, -123, 0, 0, 0, 5, ANY},
        // numbers that run into the next field, as the C library's conversion reads them, saturated
        {"01-Jan-9999999999999", 1, 1, INT_MAX, 99999999, 99999, 99, 2, ANY},
        {"01-Jan--999999999999", 1, 1, INT_MIN, 99999999, 99999, 99, 2, ANY},
    };
    // Numbers start at fixed columns and run on through digits. In "01-Jan-9999999999999" the year
    // starts at byte 7 and takes 13 digits, saturating to INT_MAX; the hour starts at byte 12 with
    // 8 digits left, the minute at 15 with 5, and the second at 18 with 2.
    for (const auto &c : cases) {
        std::map<std::string, double> f;
        const int code = invoke(
            "parsedate", [&](qmVmState *L) { vm_push_bytes(L, c.text.data(), c.text.size()); },
            [&](qmVmState *L, int first) { f = read_fields(L, first); });
        ASSERT_EQ(code, 0) << c.text;
        // The whole maps are compared, so an unexpected additional field fails the case as well as
        // a wrong value.
        std::map<std::string, double> want{{"mday", c.mday}, {"mon", c.mon},  {"year", c.year},
                                           {"hour", c.hour}, {"min", c.min},  {"sec", c.sec},
                                           {"wday", c.wday}, {"yday", c.yday}};
        if (c.yday == ANY) want["yday"] = f["yday"];
        EXPECT_EQ(f, want) << c.text;
    }
    // Parsing skips the range checks but still insists on the length of 20 bytes and a known month
    // name.
    for (const char *bad : {"01-Jan-2000 00:00:0", "01-Jan-2000 00:00:000", "01-Foo-2000 00:00:00", ""})
        EXPECT_EQ(call("parsedate", {S(bad)}).code, ERR_INVALIDDATE) << bad;
}

TEST(DateCalendar, WeekdaysRunOnAcrossYearsAndCarryOver) {
    // The start value comes from the function under test, so the loop alone proves only that the
    // years join up. The check of 01-Jan-2000, a Saturday, after the loop ties the whole run to
    // the real calendar.
    int expected = date_weekday(-1200, 1, 1);
    for (int64_t y = -1200; y <= 3200; y++) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        ASSERT_EQ(date_weekday(y, 1, 1), expected) << y;
        // January and February have 59 days together, or 60 in a leap year.
        ASSERT_EQ(date_weekday(y, 3, 1), (expected + 59 + leap) % 7) << y;
        // Out-of-range months and days carry over: month 13 is the next January, month 0 the
        // previous December, 32 January is 1 February, and day 0 of January is 31 December.
        ASSERT_EQ(date_weekday(y, 13, 1), date_weekday(y + 1, 1, 1)) << y;
        ASSERT_EQ(date_weekday(y, 0, 31), date_weekday(y - 1, 12, 31)) << y;
        ASSERT_EQ(date_weekday(y, 1, 32), date_weekday(y, 2, 1)) << y;
        ASSERT_EQ(date_weekday(y, 1, 0), date_weekday(y - 1, 12, 31)) << y;
        // 365 is 52 weeks and a day, so the weekday moves on by one, or by two after a leap year:
        // 2000 starts on 6, and (6 + 366) % 7 = 1, a Monday, starts 2001.
        expected = (expected + 365 + leap) % 7;
    }
    EXPECT_EQ(date_weekday(2000, 1, 1), 6);
    for (int64_t v : {int64_t(INT_MIN), int64_t(INT_MAX)})
        for (int64_t w : {int64_t(INT_MIN), int64_t(0), int64_t(INT_MAX)}) {
            // Parsed fields can saturate at these limits, so the arithmetic must not overflow;
            // only the range of the result is checked.
            const int wd = date_weekday(v, w, v);
            EXPECT_TRUE(wd >= 0 && wd <= 6) << v << " " << w;
        }

    // the year day of every valid day of a few years
    for (int64_t y : {1, 1900, 1999, 2000, 2100, 2999}) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        const int days[12] = {31, 28 + leap, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Runs on across the months without a reset, so a wrong month length shows from the first
        // day of the next month onwards.
        int64_t n = 0;
        for (int m = 1; m <= 12; m++)
            for (int d = 1; d <= days[m - 1]; d++)
                ASSERT_EQ(date_year_day(y, m, d), n++) << y << "-" << m << "-" << d;
    }
}

TEST_F(TimeLib, MakeDateChecksAndWritesTheFields) {
    using Fields = std::vector<std::pair<const char *, Value>>;
    // Builds a complete set of fields, at midnight unless a time is given. The rows with a missing
    // or non-numeric field are written out by hand, because they expect other errors than a field
    // out of range.
    const auto date = [](int mday, int mon, int year, int hour = 0, int min = 0, int sec = 0) {
        return Fields{{"mday", N(mday)}, {"mon", N(mon)}, {"year", N(year)},
                      {"hour", N(hour)}, {"min", N(min)}, {"sec", N(sec)}};
    };
    const struct {
        Fields fields;
        int code;
        const char *text;
    } cases[] = {
        {date(29, 2, 2000), 0, "29-Feb-2000 00:00:00"},
        {date(31, 12, 2999, 23, 59, 59), 0, "31-Dec-2999 23:59:59"},
        {date(1, 1, 5), 0, "01-Jan-5 00:00:00"}, // no lower bound of 1970, no leading zeros
        {date(29, 2, 1900), ERR_INVALIDDATE, nullptr},
        {date(31, 4, 2000), ERR_INVALIDDATE, nullptr},
        {date(0, 1, 2000), ERR_INVALIDDATE, nullptr},
        {date(1, 0, 2000), ERR_INVALIDDATE, nullptr},
        {date(1, 13, 2000), ERR_INVALIDDATE, nullptr},
        {date(1, 1, 0), ERR_INVALIDDATE, nullptr},
        {date(1, 1, 3000), ERR_INVALIDDATE, nullptr},
        {date(1, 1, 2000, 24), ERR_INVALIDDATE, nullptr},
        {date(1, 1, 2000, -1), ERR_INVALIDDATE, nullptr},
        {date(1, 1, 2000, 0, 60), ERR_INVALIDDATE, nullptr},
        {date(1, 1, 2000, 0, 0, 60), ERR_INVALIDDATE, nullptr},
        {Fields{{"mday", N(1)}, {"mon", N(1)}, {"year", N(2000)}, {"hour", N(0)}, {"min", N(0)}},
         ERR_WRONGUSAGE, nullptr},
        {Fields{{"mday", N(1)},
                {"mon", N(1)},
                {"year", N(2000)},
                {"hour", S("noon")},
                {"min", N(0)},
                {"sec", N(0)}},
         ERR_NUMTABLEARG, nullptr},
    };
    for (const auto &c : cases) {
        Value got;
        const int code = invoke(
            "makedate",
            [&](qmVmState *L) {
                vm_new_table(L);
                for (const auto &[key, value] : c.fields) {
                    vm_push_string(L, key);
                    e.push(value);
                    // Takes key and value off the stack, so the table is on top again for the next
                    // round and remains as the command's argument.
                    vm_set_field(L, -3);
                }
            },
            [&](qmVmState *, int first) { got = e.value_at(first); });
        EXPECT_EQ(code, c.code) << (c.text ? c.text : "");
        if (c.text) {
            EXPECT_EQ(got, S(c.text));
        }
    }
}

TEST_F(TimeLib, CompareDates) {
    const struct {
        const char *a, *b;
        int date_only; // -1: not given
        int code;
        // 0 for equal dates, 1 when the first is later, 2 when the second is later. Months compare
        // by number, so dec is later than NOV. In the last row "200x" reads as the year 200, which
        // makes 2000 the later one.
        int result;
    } cases[] = {
        {"01-Jan-2000 00:00:00", "01-Jan-2000 00:00:00", -1, 0, 0},
        {"02-Jan-2000 00:00:00", "01-Jan-2000 23:59:59", -1, 0, 1},
        {"01-Jan-2000 00:00:00", "01-Jan-2000 00:00:01", -1, 0, 2},
        {"01-Feb-1999 00:00:00", "31-Jan-2000 00:00:00", 0, 0, 2}, // the year decides first
        {"01-dec-2000 00:00:00", "01-NOV-2000 00:00:00", -1, 0, 1},
        {"01-Jan-2000", "01-jan-2000", 1, 0, 0},
        {"01-Jan-2000", "01-Jan-2001", 1, 0, 2},
        {"05-Mar-2000", "04-Mar-2000", 1, 0, 1},
        {"01-Jan-2000 00:00:0", "01-Jan-2000 00:00:00", -1, ERR_INVALIDDATE, 0},
        {"01-Jan-2000 00:00:00", "01-Jan-2000 00:00:00", 1, ERR_INVALIDDATE, 0}, // date only wants 11 bytes
        {"01-Jan-2000", "01-Jan-2000", 0, ERR_INVALIDDATE, 0},
        {"01-Xyz-2000 00:00:00", "01-Jan-2000 00:00:00", -1, ERR_INVALIDDATE, 0},
        {"01-Jan-2000 00:00:00", "01-Jun-200x 00:00:00", -1, 0, 1},
    };
    for (const auto &c : cases) {
        // Leaving the argument out and passing 0 are separate cases; both demand the full 20-byte
        // text.
        const Result r = c.date_only < 0 ? call("comparedates", {S(c.a), S(c.b)})
                                         : call("comparedates", {S(c.a), S(c.b), N(c.date_only)});
        EXPECT_EQ(r.code, c.code) << c.a << " / " << c.b;
        if (c.code == 0) {
            EXPECT_EQ(r.values, std::vector<Value>{N(c.result)}) << c.a << " / " << c.b;
        }
    }
}

TEST(DateReaders, StayWithinTheText) {
    // Room for "01-01" and its NUL, but not for "01-01-2000", which needs 11 bytes.
    char out[8];
    EXPECT_EQ(date_month_to_number("01-Jan", 6, out, sizeof out), 0);
    EXPECT_STREQ(out, "01-01");
    EXPECT_EQ(date_month_to_number("01-Ja", 5, out, sizeof out), ERR_INVALIDDATE);
    EXPECT_EQ(date_month_to_number("01-Jan-2000", 11, out, sizeof out), ERR_INVALIDDATE); // no room
    // a text that ends right after its digits: nothing beyond it is read (ASan watches)
    const std::string exact = "01-Jan-2000 12:34:56";
    // The block has exactly 20 bytes and no terminating NUL; reading from the std::string would
    // hide an overrun, as its NUL follows the last digit.
    char *heap = new char[exact.size()];
    std::memcpy(heap, exact.data(), exact.size());
    qmDateFields f{};
    EXPECT_EQ(read_date_fields(heap, exact.size(), &f), 0);
    EXPECT_EQ(f.sec, 56);
    // Starts at a value that is no valid answer, so the 0 checked below must have been written by
    // the call.
    int result = -1;
    EXPECT_EQ(compare_date_texts(heap, 11, heap, 11, 1, &result), 0);
    EXPECT_EQ(result, 0);
    delete[] heap;
}
