// Fuzz target for the readers of date texts: every result is 0 or 1285, nothing is read past the text,
// accepted dates are real dates that read back the same once written, weekdays stay in 0..6 for any
// fields, and comparing two texts the other way round swaps the answer.
// Input: a selector byte (bits 0-1: 0 parse_date_text, 1 date_month_to_number, 2 compare_date_texts,
// 3 read_date_fields with weekday and year day; bit 2: the before-1970 check or date only), for the
// comparison a byte with the length of the first text, then the text(s).
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "engine/errcodes.h"
#include "libs/system/dates.h"

namespace {

// The bytes in a block of exactly their size, so that AddressSanitizer sees any read past the end.
struct Exact {
    std::unique_ptr<char[]> bytes;
    size_t size;
    Exact(const uint8_t *data, size_t n) : bytes(new char[n ? n : 1]), size(n) {
        if (n) std::memcpy(bytes.get(), data, n);
    }
};

void check_code(int rc) {
    if (rc != 0 && rc != ERR_INVALIDDATE) __builtin_trap();
}

void parse(const Exact &text, int before_1970) {
    struct tm tm;
    const int rc = parse_date_text(&tm, text.bytes.get(), text.size, -1, before_1970);
    check_code(rc);
    if (rc) return;
    const int year = tm.tm_year + 1900;
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
        year < (before_1970 ? 1970 : 1) || year > 2999 || tm.tm_hour < 0 || tm.tm_hour > 23 ||
        tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 59)
        __builtin_trap();
    char again[DATE_BUFFER_SIZE];
    write_date_text(again, sizeof again, tm);
    if (year < 1000) return; // fewer digits: no longer a 20-byte text
    struct tm back;
    if (parse_date_text(&back, again, std::strlen(again), -1, before_1970) != 0) __builtin_trap();
    if (back.tm_mday != tm.tm_mday || back.tm_mon != tm.tm_mon || back.tm_year != tm.tm_year ||
        back.tm_hour != tm.tm_hour || back.tm_min != tm.tm_min || back.tm_sec != tm.tm_sec)
        __builtin_trap();
}

void month(const Exact &text) {
    std::unique_ptr<char[]> out(new char[text.size ? text.size : 1]);
    const int rc = date_month_to_number(text.bytes.get(), text.size, out.get(), text.size);
    check_code(rc);
    if (rc) return;
    const int n = (out[3] - '0') * 10 + (out[4] - '0');
    if (n < 1 || n > 12 || out[text.size - 1] != 0) __builtin_trap();
}

void compare(const uint8_t *data, size_t size, int date_only) {
    if (size < 1) return;
    const size_t first = data[0] < size - 1 ? data[0] : size - 1;
    const Exact a(data + 1, first), b(data + 1 + first, size - 1 - first);
    int ab = -1, ba = -1;
    const int rc = compare_date_texts(a.bytes.get(), a.size, b.bytes.get(), b.size, date_only, &ab);
    check_code(rc);
    if (rc) return;
    if (compare_date_texts(b.bytes.get(), b.size, a.bytes.get(), a.size, date_only, &ba) != 0)
        __builtin_trap();
    if (ab < 0 || ab > 2 || ba != (ab == 0 ? 0 : 3 - ab)) __builtin_trap();
}

void fields(const Exact &text) {
    qmDateFields f;
    const int rc = read_date_fields(text.bytes.get(), text.size, &f);
    check_code(rc);
    if (rc) return;
    const int wday = date_weekday(f.year, f.mon, f.mday);
    if (wday < 0 || wday > 6) __builtin_trap();
    (void)date_year_day(f.year, f.mon, f.mday);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int selector = data[0] & 3, flag = (data[0] >> 2) & 1;
    if (selector == 2) {
        compare(data + 1, size - 1, flag);
        return 0;
    }
    const Exact text(data + 1, size - 1);
    if (selector == 0)
        parse(text, flag);
    else if (selector == 1)
        month(text);
    else
        fields(text);
    return 0;
}
