// FormatStr's formatter. Specifications are parsed by hand; numbers go through snprintf with a format
// rebuilt from the checked parts only, strings and characters are padded here (so NUL bytes survive).
#include "libs/string/strformat.h"

#include "engine/errcodes.h"

#include <algorithm>
#include <cstdio>

namespace {

// Expands a format text into an output string, drawing the arguments from the callbacks of a
// qmFormatSource. format_text copies plain runs and has format_parse_spec check each specification
// before its argument is fetched. Numeric conversions are rebuilt by build_format and go through
// snprintf into a fixed buffer, so the caller's text is never used as a C format itself;
// characters and strings are appended by length. Arguments are numbered from 0 in the order of the
// specifications. After an error the output may already hold earlier pieces.
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Up to two digits from i; a third is an error.
int read_two_digits(const char *fmt, size_t len, size_t *i, int *out) {
    // n counts the digits, which keeps "none given" (-1) apart from a written 0.
    int v = 0, n = 0;
    while (*i < len && is_digit(fmt[*i])) {
        if (++n > 2) return ERR_WRONGUSAGE;
        v = v * 10 + (fmt[*i] - '0');
        (*i)++;
    }
    *out = n ? v : -1;
    return 0;
}

// Writes 0 to 99 as decimal digits.
char *put_two_digits(char *p, int v) {
    // v must stay below 100, which read_two_digits ensures; 100 would put a ":" in place of a
    // digit.
    if (v >= 10) *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
    return p;
}

// The C format of a checked conversion spec: "%", flags, width, precision, the length modifier and the
// conversion. drop_alt leaves out "#" where C gives it no meaning.
void build_format(const qmFormatSpec &s, bool drop_alt, char out[24]) {
    // Each flag is written at most once, however often it was given. The longest result is "%",
    // five flags, two digits, ".", two digits, the conversion and the NUL: 13 bytes of the 24.
    char *p = out;
    *p++ = '%';
    if (s.minus) *p++ = '-';
    if (s.plus) *p++ = '+';
    if (s.space) *p++ = ' ';
    if (s.alt && !drop_alt) *p++ = '#';
    if (s.zero) *p++ = '0';
    if (s.width >= 0) p = put_two_digits(p, s.width);
    if (s.precision >= 0) {
        *p++ = '.';
        p = put_two_digits(p, s.precision);
    }
    *p++ = s.conversion;
    *p = 0;
}

// snprintf returns the length it wanted to write, which may exceed the buffer, or a negative
// number on failure. The cut keeps the append within the bytes it really stored.
void append_piece(std::string *out, const char *buf, int n) {
    if (n < 0) return;
    out->append(buf, size_t(std::min(n, FORMAT_MAX_PIECE)));
}

// A string or character padded with blanks to the width, on the left unless "-" is given.
void append_padded(std::string *out, const qmFormatSpec &s, const char *text, size_t n) {
    // The test for a positive width comes first, since an absent width is -1 and would turn into a
    // huge size_t. Width 5 with 2 bytes of text gives 3 blanks.
    size_t pad = s.width > 0 && size_t(s.width) > n ? size_t(s.width) - n : 0;
    if (!s.minus) out->append(pad, ' ');
    out->append(text, n);
    if (s.minus) out->append(pad, ' ');
}

void append_quoted(std::string *out, const char *s, size_t n) {
    out->push_back('"');
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        // A newline stays a real newline with a backslash before it; it is not turned into a
        // letter escape.
        if (c == '"' || c == '\\' || c == '\n') {
            out->push_back('\\');
            out->push_back(c);
        } else if (c == '\0') {
            out->append("\\000");
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

// The length of at most max bytes of s that ends on a UTF-8 character boundary.
size_t utf8_cut(const char *s, size_t n, size_t max) {
    // This test also guarantees that s[max] below is a readable byte.
    if (max >= n) return n;
    // s[max] is the first byte dropped; if it continues a character, the cut would split that
    // character. For the bytes 61 C3 A9 and max 2, A9 is a continuation byte, so the cut moves to
    // 1 and only the "a" remains.
    while (max > 0 && (static_cast<unsigned char>(s[max]) & 0xC0) == 0x80)
        max--;
    return max;
}

} // namespace

// i is the position just after the "%", so it must be at least 1. *next is set only on success.
int format_parse_spec(const char *fmt, size_t len, size_t i, qmFormatSpec *spec, size_t *next) {
    const size_t start = i - 1; // the "%"
    *spec = qmFormatSpec{false, false, false, false, false, -1, -1, 0};
    for (; i < len; i++) {
        char c = fmt[i];
        if (c == '-')
            spec->minus = true;
        else if (c == '+')
            spec->plus = true;
        else if (c == ' ')
            spec->space = true;
        else if (c == '#')
            spec->alt = true;
        else if (c == '0')
            spec->zero = true;
        else
            break;
    }
    // Leading zeros were already taken as flags: "%05d" gives zero and width 5.
    if (int err = read_two_digits(fmt, len, &i, &spec->width)) return err;
    if (i < len && fmt[i] == '.') {
        i++;
        if (int err = read_two_digits(fmt, len, &i, &spec->precision)) return err;
        // A "." without digits means precision 0, as in C.
        if (spec->precision < 0) spec->precision = 0;
    }
    if (i >= len) return ERR_WRONGUSAGE;
    spec->conversion = fmt[i++];
    // The length counts everything from the "%" to the conversion, so repeated flags run into this
    // limit too.
    if (i - start > size_t(FORMAT_MAX_SPEC)) return ERR_WRONGUSAGE;
    switch (spec->conversion) {
    case 'e':
    case 'E':
    case 'f':
    case 'g':
    case 'G':
    case 'd':
    case 'i':
    case 'c':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 's':
    case 'q': break;
    // Letters outside the list, such as n or p, are refused here and never reach snprintf.
    default: return ERR_WRONGUSAGE;
    }
    *next = i;
    return 0;
}

int format_text(const char *fmt, size_t len, const qmFormatSource *src, bool utf8, std::string *out) {
    int arg = 0;
    char cfmt[24];
    char buf[FORMAT_MAX_PIECE + 1];
    for (size_t i = 0; i < len;) {
        if (fmt[i] != '%') {
            size_t j = i;
            while (j < len && fmt[j] != '%')
                j++;
            out->append(fmt + i, j - i);
            i = j;
            continue;
        }
        if (i + 1 >= len) return ERR_WRONGUSAGE; // a "%" at the very end
        if (fmt[i + 1] == '%') {
            out->push_back('%');
            i += 2;
            continue;
        }
        qmFormatSpec spec;
        if (int err = format_parse_spec(fmt, len, i + 1, &spec, &i)) return err;
        // Taken once per specification; "%%" was handled above and uses up no argument.
        const int index = arg++;
        switch (spec.conversion) {
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G': {
            double v;
            if (int err = src->number(src->ctx, index, &v)) return err;
            build_format(spec, false, cfmt);
            append_piece(out, buf, std::snprintf(buf, sizeof buf, cfmt, v));
            break;
        }
        case 'd':
        case 'i': {
            int32_t v;
            if (int err = src->integer(src->ctx, index, &v)) return err;
            // Drops "#", which C leaves undefined for d and i; for the same reason u drops it
            // below, while o, x and X keep it.
            build_format(spec, true, cfmt);
            append_piece(out, buf, std::snprintf(buf, sizeof buf, cfmt, int(v)));
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            int32_t v;
            if (int err = src->integer(src->ctx, index, &v)) return err;
            build_format(spec, spec.conversion == 'u', cfmt);
            // Negative values appear as their 32-bit pattern: -1 with "u" prints 4294967295.
            append_piece(out, buf, std::snprintf(buf, sizeof buf, cfmt, unsigned(uint32_t(v))));
            break;
        }
        case 'c': {
            int32_t v;
            if (int err = src->integer(src->ctx, index, &v)) return err;
            // Only the low byte counts: 321 becomes 65, the letter A. A zero byte is kept, because
            // the length is passed along.
            const char ch = char(uint8_t(v));
            append_padded(out, spec, &ch, 1);
            break;
        }
        case 's': {
            const char *s;
            size_t n;
            if (int err = src->string(src->ctx, index, &s, &n)) return err;
            // The width has at most two digits, so a string of 100 bytes or more would get no
            // padding anyway.
            if (spec.precision < 0 && n >= 100) {
                out->append(s, n); // long strings go in whole, as they are
                break;
            }
            if (spec.precision >= 0) {
                // The precision counts bytes and is applied before the padding: "%5.2s" with "abc"
                // gives three blanks and "ab".
                size_t max = size_t(spec.precision);
                n = utf8 ? utf8_cut(s, n, max) : std::min(n, max);
            }
            append_padded(out, spec, s, n);
            break;
        }
        case 'q': {
            const char *s;
            size_t n;
            if (int err = src->string(src->ctx, index, &s, &n)) return err;
            // Flags, width and precision are accepted with "q" but have no effect on the result.
            append_quoted(out, s, n);
            break;
        }
        }
    }
    return 0;
}
