// Case-insensitive and locale-aware comparison, and case-insensitive search. UTF-8 text compares by
// simple case folding of code points, ISO 8859-1 text by upper-cased bytes; locale order comes from
// the C library's collation for the current LC_COLLATE, on code points this layer decodes itself.
#include "charset/encoding.h"
#include "charset/text_internal.h"
#include "charset/unicode_tables.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

const uint8_t *bytes(const char *p) {
    return reinterpret_cast<const uint8_t *>(p);
}

constexpr uint8_t ascii_fold(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? uint8_t(c + 32) : c;
}

// Compares the folded characters of [p, pe) and [q, qe); the shorter is smaller.
int compare_folded(const uint8_t *p, const uint8_t *pe, const uint8_t *q, const uint8_t *qe) {
    while (p < pe && q < qe) {
        uint32_t x, y;
        if ((*p | *q) < 0x80) {
            x = ascii_fold(*p++);
            y = ascii_fold(*q++);
        } else {
            p += utf8_read_lenient(p, size_t(pe - p), &x);
            q += utf8_read_lenient(q, size_t(qe - q), &y);
            x = uni_fold(x);
            y = uni_fold(y);
        }
        if (x != y) return x > y ? 1 : -1;
    }
    if (p < pe) return 1;
    return q < qe ? -1 : 0;
}

// Whether the folded characters of needle start s; on success *end is past the match in s.
bool prefix_folded(const uint8_t *s, const uint8_t *needle, const uint8_t **end) {
    while (*needle) {
        if (!*s) return false;
        uint32_t x, y;
        s += utf8_read_lenient(s, SIZE_MAX, &x);
        needle += utf8_read_lenient(needle, SIZE_MAX, &y);
        if (uni_fold(x) != uni_fold(y)) return false;
    }
    *end = s;
    return true;
}

// Decodes NUL-terminated UTF-8 into wide characters for wcscoll, folded unless case_sensitive. Values
// that are no Unicode scalar become U+FFFD so that collation only sees characters.
size_t widen(const uint8_t *s, wchar_t *out, bool fold) {
    size_t n = 0;
    while (*s) {
        uint32_t cp;
        s += utf8_read_lenient(s, SIZE_MAX, &cp);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        out[n++] = wchar_t(fold ? uni_fold(cp) : cp);
    }
    out[n] = 0;
    return n;
}

// Locale order of two UTF-8 texts: -1, 0 or 1. Short texts stay on the stack.
int collate_utf8(const char *a, const char *b, bool case_sensitive) {
    constexpr size_t STACK = 256;
    wchar_t sa[STACK], sb[STACK];
    size_t la = std::strlen(a), lb = std::strlen(b);
    wchar_t *wa = la < STACK ? sa : static_cast<wchar_t *>(std::malloc((la + 1) * sizeof(wchar_t)));
    wchar_t *wb = lb < STACK ? sb : static_cast<wchar_t *>(std::malloc((lb + 1) * sizeof(wchar_t)));
    int r;
    if (wa && wb) {
        widen(bytes(a), wa, !case_sensitive);
        widen(bytes(b), wb, !case_sensitive);
        r = std::wcscoll(wa, wb);
    } else { // out of memory: code point order is the best that is left
        r = case_sensitive ? std::strcmp(a, b) : utf8_compare_nocase(a, b);
    }
    if (wa != sa) std::free(wa);
    if (wb != sb) std::free(wb);
    return (r > 0) - (r < 0);
}

} // namespace

int utf8_compare_nocase(const char *a, const char *b) {
    if (a == b) return 0;
    const uint8_t *p = bytes(a), *q = bytes(b);
    for (;;) {
        uint8_t x = *p, y = *q;
        if ((x | y) < 0x80) {
            if (x == y) {
                if (!x) return 0;
            } else {
                uint8_t fx = ascii_fold(x), fy = ascii_fold(y);
                if (fx != fy) return fx > fy ? 1 : -1;
            }
            p++;
            q++;
            continue;
        }
        if (!x) return -1;
        if (!y) return 1;
        uint32_t cx, cy;
        p += utf8_read_lenient(p, SIZE_MAX, &cx);
        q += utf8_read_lenient(q, SIZE_MAX, &cy);
        cx = uni_fold(cx);
        cy = uni_fold(cy);
        if (cx != cy) return cx > cy ? 1 : -1;
    }
}

int utf8_compare_nocase_n(const char *a, const char *b, size_t n) {
    if (a == b) return 0;
    return compare_folded(bytes(a), bytes(a) + strnlen(a, n), bytes(b), bytes(b) + strnlen(b, n));
}

int text_compare_nocase_len(const char *a, const char *b, size_t len) {
    if (a == b) return 0;
    return compare_folded(bytes(a), bytes(a) + len, bytes(b), bytes(b) + len);
}

int latin1_compare_nocase(const char *a, const char *b) {
    if (a == b) return 0;
    const uint8_t *up = latin1_upper_table(), *p = bytes(a), *q = bytes(b);
    for (;; p++, q++) {
        int x = up[*p], y = up[*q];
        if (x != y || !x) return x - y;
    }
}

int latin1_compare_nocase_n(const char *a, const char *b, size_t n) {
    if (a == b) return 0;
    const uint8_t *up = latin1_upper_table(), *p = bytes(a), *q = bytes(b);
    for (size_t i = 0; i < n; i++) {
        int x = up[p[i]], y = up[q[i]];
        if (x != y || !x) return x - y;
    }
    return 0;
}

int text_compare_nocase(const char *a, const char *b) {
    return text_utf8_mode ? utf8_compare_nocase(a, b) : latin1_compare_nocase(a, b);
}

int text_compare_nocase_n(const char *a, const char *b, size_t n) {
    return text_utf8_mode ? utf8_compare_nocase_n(a, b, n) : latin1_compare_nocase_n(a, b, n);
}

int text_compare_locale(const char *a, const char *b, int case_sensitive) {
    if (a == b) return 0;
    if (text_utf8_mode) return collate_utf8(a, b, case_sensitive != 0);
    return case_sensitive ? std::strcmp(a, b) : latin1_compare_nocase(a, b);
}

const char *str_find_nocase(const char *haystack, const char *needle) {
    if (!*needle) return haystack;
    const uint8_t *s = bytes(haystack);
    if (!text_utf8_mode) {
        size_t n = std::strlen(needle);
        for (; *s; s++)
            if (latin1_compare_nocase_n(reinterpret_cast<const char *>(s), needle, n) == 0)
                return reinterpret_cast<const char *>(s);
        return nullptr;
    }
    while (*s) {
        const uint8_t *end;
        if (prefix_folded(s, bytes(needle), &end)) return reinterpret_cast<const char *>(s);
        uint32_t cp;
        s += utf8_read_lenient(s, SIZE_MAX, &cp);
    }
    return nullptr;
}
