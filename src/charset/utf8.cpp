// Walking, measuring, encoding and validating UTF-8, and the program-wide encoding flag. Walkers are
// lenient (a stray byte is a character of its own); only the validators report malformed input.
#include "charset/encoding.h"
#include "charset/text_internal.h"

#include <cstring>

// Steps through UTF-8 text by two different rules. utf8_read_char, utf8_skip_char and
// utf8_count_range share utf8_read_lenient and need an end pointer, while utf8_next_char,
// utf8_count_chars and utf8_offset_of_char group continuation bytes themselves, so results can
// differ on malformed text. The validators and utf8_sanitize rest on the strict utf8_legal_length
// instead. Of these functions only char_put consults the flag; the others treat their input as
// UTF-8 in either mode.
int text_utf8_mode = 1;

void text_layer_shutdown() {}

namespace {

// Subtracted after a sequence of n + 1 bytes was summed as value = value * 64 + byte.
constexpr uint32_t utf8_offsets[6] = {0x00000000, 0x00003080, 0x000E2080, 0x03C82080, 0xFA082080, 0x82082080};

const uint8_t *bytes(const char *p) {
    return reinterpret_cast<const uint8_t *>(p);
}

// Eight bytes at a time while they are all ASCII; returns how many leading bytes are.
inline size_t ascii_prefix(const uint8_t *s, size_t len) {
    size_t i = 0;
    while (i + 8 <= len) {
        uint64_t w;
        // memcpy loads the word at any alignment. A set top bit in one of the eight bytes only
        // ends the fast loop; the byte loop below then finds the exact position.
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < len && s[i] < 0x80)
        i++;
    return i;
}

} // namespace

int utf8_read_char(const char *p, const char *end, uint32_t *cp) {
    uint32_t unused;
    if (!cp) cp = &unused;
    if (!p || p >= end) {
        *cp = 0;
        return 0;
    }
    return utf8_read_lenient(bytes(p), size_t(end - p), cp);
}

const char *utf8_skip_char(const char *p, const char *end) {
    uint32_t cp;
    return p + utf8_read_char(p, end, &cp);
}

const char *utf8_prev_char(const char *start, const char *p) {
    while (p > start) {
        --p;
        // A run of continuation bytes with no lead before it is crossed as a whole, back to start.
        if (!utf8_is_cont(uint8_t(*p))) return p;
    }
    return start;
}

uint32_t utf8_next_char(const char *text, int *index) {
    if (*index < 0) return 0;
    const uint8_t *s = bytes(text) + *index;
    if (*s == 0) return 0;
    uint32_t v = *s;
    size_t n = 0;
    while (utf8_is_cont(s[n + 1])) { // a NUL is no continuation byte, so this stops at the end
        v = v * 64 + s[n + 1];
        n++;
    }
    *index += int(n + 1);
    // The marker bits of all bytes are still in the sum, and one subtraction removes them: C3 A9
    // gives 195 * 64 + 169 = 12649, less 0x3080 (12416) is 233, U+00E9. Testing n first also keeps
    // the table index within 0 to 5.
    return n > 5 ? uint32_t('?') : v - utf8_offsets[n];
}

// buf needs room for five bytes, four of text and the NUL. U+20AC, for example, becomes E2 82 AC
// and the result is buf + 3.
char *utf8_put_char(char *buf, uint32_t cp) {
    uint8_t *s = reinterpret_cast<uint8_t *>(buf);
    if (cp < 0x80) {
        *s++ = uint8_t(cp);
    } else if (cp < 0x800) {
        *s++ = uint8_t(0xC0 | (cp >> 6));
        *s++ = uint8_t(0x80 | (cp & 0x3F));
    } else if (cp <= 0xFFFF) {
        *s++ = uint8_t(0xE0 | (cp >> 12));
        *s++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        *s++ = uint8_t(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        *s++ = uint8_t(0xF0 | (cp >> 18));
        *s++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
        *s++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        *s++ = uint8_t(0x80 | (cp & 0x3F));
    }
    *s = 0;
    return reinterpret_cast<char *>(s);
}

char *char_put(char *buf, uint32_t cp) {
    if (text_utf8_mode) return utf8_put_char(buf, cp);
    buf[0] = char(cp & 0xFF);
    buf[1] = 0;
    return buf + 1;
}

size_t utf8_count_range(const char *p, const char *end) {
    size_t count = 0;
    while (p && p < end) {
        uint32_t cp;
        p += uint8_t(*p) >= 0xC0 ? utf8_read_char(p, end, &cp) : 1;
        count++;
    }
    return count;
}

// E2 82 with its third byte cut off is one character here but two for utf8_count_range, so offsets
// and counts from the two must not be mixed.
size_t utf8_count_chars(const char *text, size_t len) {
    const uint8_t *s = bytes(text);
    size_t count = 0;
    for (size_t i = 0; i < len; count++) {
        size_t n = 1;
        while (n < 4 && i + n < len && utf8_is_cont(s[i + n]))
            n++;
        i += n;
    }
    return count;
}

size_t utf8_offset_of_char(const char *text, size_t index) {
    const uint8_t *s = bytes(text);
    size_t i = 0;
    for (size_t k = 0; k < index && s[i]; k++) {
        size_t n = 1;
        while (n < 4 && utf8_is_cont(s[i + n]))
            n++;
        i += n;
    }
    return i;
}

int utf8_validate_count(const char *text, size_t len, int *count) {
    const uint8_t *s = bytes(text);
    size_t i = 0, chars = 0;
    int ok = 1;
    while (i < len) {
        size_t ascii = ascii_prefix(s + i, len - i);
        i += ascii;
        chars += ascii;
        if (i >= len) break;
        int n = utf8_legal_length(s + i, len - i);
        if (!n) {
            ok = 0;
            break;
        }
        i += size_t(n);
        chars++;
    }
    if (count) *count = int(chars);
    return ok;
}

// Empty text also returns 0, so only *bad tells it from malformed text.
size_t utf8_check_n(const char *text, size_t len, int *bad) {
    int count = 0;
    int ok = utf8_validate_count(text, len, &count);
    if (bad) *bad = !ok;
    return ok ? size_t(count) : 0;
}

size_t utf8_check(const char *text, int *bad) {
    return utf8_check_n(text, std::strlen(text), bad);
}

char *utf8_sanitize(const char *text, char *out) {
    const uint8_t *s = bytes(text);
    char *o = out;
    while (*s) {
        // SIZE_MAX is sound because the NUL never passes as a continuation byte. Replacement goes
        // byte by byte: E2 82 before the NUL becomes two question marks, and the output is never
        // longer than the input.
        int n = utf8_legal_length(s, SIZE_MAX);
        if (n) {
            std::memcpy(o, s, size_t(n));
            o += n;
            s += n;
        } else {
            *o++ = '?';
            s++;
        }
    }
    *o = 0;
    return out;
}
