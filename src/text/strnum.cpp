// Numbers in and out of text for the string commands. Everything here is independent of the locale:
// numbers are read with std::from_chars and written with "%.14g", which the program's C locale keeps
// free of thousands separators and local decimal points.
#include "text/strnum.h"

#include "engine/errcodes.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Only ASCII digits count, whatever the locale, unlike isdigit, which also has trouble with
// negative char values.
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Value of c as a digit of any base up to 36, or 99.
inline int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 lies above every base up to 36, so a caller's test "digit_value(c) < base" also stops at
    // characters that are no digits.
    return 99;
}

inline bool is_blank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// Reads past the end give 0, which matches no sign, prefix or digit; this lets the parsers look
// ahead without a bounds check of their own.
inline char at(const char *s, size_t len, size_t i) {
    return i < len ? s[i] : 0;
}

// Digits of the given base from i; returns the new position (i when there are none).
size_t read_digits(const char *s, size_t len, size_t i, int base, double *value) {
    // A double accumulates without wrapping: long digit runs lose low bits beyond 53 instead. "1F"
    // in base 16 gives 1 * 16 + 15 = 31.
    double v = 0;
    for (; i < len && digit_value(s[i]) < base; i++)
        v = v * base + digit_value(s[i]);
    *value = v;
    return i;
}

} // namespace

int str_format_number(double n, char buf[STR_NUMBER_SIZE]) {
    int k = std::snprintf(buf, STR_NUMBER_SIZE, "%.14g", n);
    // snprintf returns the length it wanted, so that is capped to what fits before the NUL; an
    // error counts as length 0.
    return k < 0 ? 0 : k >= STR_NUMBER_SIZE ? STR_NUMBER_SIZE - 1 : k;
}

// The value and the used count are written only on success, so a caller must look at the return
// code first.
int str_parse_number(const char *s, size_t len, double *value, size_t *used) {
    size_t i = 0;
    bool negative = false;
    if (at(s, len, i) == '-') {
        negative = true;
        i++;
    }
    int base = 10;
    if (at(s, len, i) == '$') {
        base = 16;
        i++;
        if (at(s, len, i) == '-') {
            // A second minus cancels the first: "-$-F" gives 15.
            negative = !negative;
            i++;
        }
    } else if (at(s, len, i) == '0' && (at(s, len, i + 1) == 'x' || at(s, len, i + 1) == 'X')) {
        base = 16;
        i += 2;
    } else if (at(s, len, i) == '%') {
        base = 2;
        i++;
    }
    double v = 0;
    if (base != 10) {
        size_t end = read_digits(s, len, i, base, &v);
        if (end == i) return ERR_SYNTAXERROR;
        i = end;
    } else {
        const size_t first = i;
        if (!is_digit(at(s, len, i)) && !(at(s, len, i) == '.' && is_digit(at(s, len, i + 1))))
            return ERR_VALUEEXPECTED;
        while (is_digit(at(s, len, i)))
            i++;
        if (at(s, len, i) == '.') {
            i++;
            while (is_digit(at(s, len, i)))
                i++;
        }
        if (at(s, len, i) == 'e' || at(s, len, i) == 'E') {
            // The exponent is taken only if a digit follows it. "12e+" therefore reads as 12 with
            // 2 bytes used, and "e+" is left for the caller.
            size_t j = i + 1;
            if (at(s, len, j) == '+' || at(s, len, j) == '-') j++;
            if (is_digit(at(s, len, j))) {
                while (is_digit(at(s, len, j)))
                    j++;
                i = j;
            }
        }
        // The sign was consumed above and is applied at the end, so a negative zero keeps its sign
        // too.
        auto r = std::from_chars(s + first, s + i, v);
        if (r.ec == std::errc::result_out_of_range) {
            // what strtod gives beyond the range of a double: an infinity or a zero
            std::string copy(s + first, i - first);
            // strtod needs a terminated string, hence the copy of just the scanned bytes.
            v = std::strtod(copy.c_str(), nullptr);
        }
    }
    *value = negative ? -v : v;
    *used = i;
    return 0;
}

// Decimals are cut from the formatted text, not rounded: 2.999 with 2 digits gives "2.99". For
// 1.5e+20, 0 digits give "1e+20" and -1 gives "1.e+20". Missing decimals are not filled up with
// zeros.
std::string str_number_cut(double n, int digits) {
    char buf[STR_NUMBER_SIZE];
    std::string text(buf, size_t(str_format_number(n, buf)));
    const size_t point = text.find('.');
    if (point == std::string::npos) return text;
    size_t exp = text.find_first_of("eE", point);
    if (exp == std::string::npos) exp = text.size();
    size_t keep;
    if (digits < 0)
        keep = point + 1;
    else if (digits == 0)
        keep = point;
    else
        keep = std::min(exp, point + 1 + size_t(digits));
    return text.substr(0, keep) + text.substr(exp);
}

std::string str_binary_digits(uint32_t v, int type) {
    int bits = type == STR_TYPE_LONG ? 32 : type == STR_TYPE_SHORT ? 16 : type == STR_TYPE_BYTE ? 8 : 0;
    std::string out(size_t(bits), '0');
    // Highest bit first; bits above the type's width are ignored. A byte of 5 gives "00000101".
    for (int i = 0; i < bits; i++)
        if (v >> (bits - 1 - i) & 1) out[size_t(i)] = '1';
    return out;
}

std::string str_pad_number(int n, int width) {
    std::string digits = std::to_string(n);
    // Longer numbers are kept whole: width 3 turns 7 into "007" but leaves 1234 alone.
    if (width > 0 && digits.size() < size_t(width)) digits.insert(0, size_t(width) - digits.size(), '0');
    return digits;
}

double str_parse_integer(const char *s, size_t len, int base) {
    size_t i = 0;
    while (i < len && is_blank(s[i]))
        i++;
    bool negative = false;
    if (i < len && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // The prefix is skipped only with a hex digit behind it; a bare "0x" reads as the digit 0
    // followed by a stray "x", which the check for trailing text turns into 0.
    if (base == 16 && at(s, len, i) == '0' && (at(s, len, i + 1) == 'x' || at(s, len, i + 1) == 'X') &&
        digit_value(at(s, len, i + 2)) < 16)
        i += 2;
    const size_t first = i;
    unsigned long long v = 0;
    bool overflow = false;
    for (; i < len && digit_value(s[i]) < base; i++) {
        unsigned d = unsigned(digit_value(s[i]));
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With v =
        // 1844674407370955161 in base 10, a next digit 5 still fits and 6 overflows. The loop
        // keeps consuming digits after that, so that trailing text is still found.
        if (v > (ULLONG_MAX - d) / unsigned(base))
            overflow = true;
        else
            v = v * unsigned(base) + d;
    }
    if (i == first) return 0; // no digits: nothing was read
    while (i < len && is_blank(s[i]))
        i++;
    if (i < len) return 0;
    // saturate as strtoll does
    if (negative) {
        if (overflow || v > 9223372036854775808ULL) return double(LLONG_MIN);
        // 2^63 has no positive long long counterpart, so it can't be converted and then negated
        // like the smaller magnitudes.
        return v == 9223372036854775808ULL ? double(LLONG_MIN) : -double(static_cast<long long>(v));
    }
    if (overflow || v > 9223372036854775807ULL) return double(LLONG_MAX);
    return double(static_cast<long long>(v));
}
