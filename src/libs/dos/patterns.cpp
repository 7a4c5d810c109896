// The wildcard matcher. Every element but "*" stands for exactly one character, so a failed attempt
// only ever needs to resume after the most recent "*", one character further on in the text.
#include "libs/dos/patterns.h"

#include <cstring>

namespace {

// The element at p: its length, and in *hit whether it matches the character c. A "[" without a
// closing "]" is a character of its own.
size_t element(const unsigned char *p, const unsigned char *end, unsigned char c, bool *hit) {
    switch (*p) {
    case '?': *hit = true; return 1;
    case '#': *hit = c >= '0' && c <= '9'; return 1;
    case '[': {
        const unsigned char *q = p + 1;
        bool negate = false;
        if (q < end && *q == '!') {
            negate = true;
            q++;
        }
        bool member = false;
        bool first = true;
        while (q < end && (first || *q != ']')) {
            first = false;
            const unsigned char x = *q;
            if (q + 2 < end && q[1] == '-' && q[2] != ']' && x < q[2]) {
                if (c >= x && c <= q[2]) member = true;
                q += 3;
            } else {
                if (c == x) member = true;
                q++;
            }
        }
        if (q >= end) break; // unclosed: the "[" itself
        *hit = member != negate;
        return size_t(q + 1 - p);
    }
    default: break;
    }
    *hit = *p == c;
    return 1;
}

} // namespace

int match_wildcard(const char *pattern, size_t pattern_length, const char *text, size_t text_length) {
    const auto *p = reinterpret_cast<const unsigned char *>(pattern);
    const auto *pend = p + pattern_length;
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    const auto *tend = t + text_length;
    const unsigned char *star_p = nullptr, *star_t = nullptr;
    while (t < tend) {
        if (p < pend && *p == '*') {
            while (p < pend && *p == '*')
                p++;
            if (p == pend) return 1; // a closing "*" takes the rest
            star_p = p;
            star_t = t;
            continue;
        }
        if (p < pend) {
            bool hit = false;
            const size_t n = element(p, pend, *t, &hit);
            if (hit) {
                p += n;
                t++;
                continue;
            }
        }
        if (!star_p) return 0;
        p = star_p;
        t = ++star_t;
    }
    while (p < pend && *p == '*')
        p++;
    return p == pend;
}

int match_pattern_list(const char *patterns, size_t length, const char *text, size_t text_length) {
    const char *p = patterns, *end = patterns + length;
    while (p < end) {
        const char *semi = static_cast<const char *>(std::memchr(p, ';', size_t(end - p)));
        const char *stop = semi ? semi : end;
        if (stop == p) return 0; // an empty alternative ends the list
        if (match_wildcard(p, size_t(stop - p), text, text_length)) return 1;
        if (!semi) break;
        p = semi + 1;
    }
    return 0;
}
