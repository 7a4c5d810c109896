// Helpers shared by the encoding layer's sources: the well-formedness test of one UTF-8 sequence and the
// lenient decoder that walking and comparing use. Both read byte by byte and stop at the first byte
// that does not fit, so on NUL-terminated text (avail = SIZE_MAX) they never pass the NUL.
#pragma once
#include <cstddef>
#include <cstdint>

// The ISO 8859-1 upper-case map, 256 bytes (charclass.cpp).
const uint8_t *latin1_upper_table();

inline bool utf8_is_cont(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Length (1 to 4) of the well-formed sequence at s, which has avail bytes; 0 when none starts there.
// Follows the Unicode table of well-formed byte sequences: no overlong forms, surrogates, values above
// U+10FFFF, nor 5- and 6-byte forms.
inline int utf8_legal_length(const uint8_t *s, size_t avail) {
    uint8_t b = s[0];
    if (b < 0x80) return 1;
    if (b < 0xC2) return 0;
    if (b < 0xE0) return avail >= 2 && utf8_is_cont(s[1]) ? 2 : 0;
    if (b < 0xF0) {
        if (avail < 3) return 0;
        uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi && utf8_is_cont(s[2]) ? 3 : 0;
    }
    if (b < 0xF5) {
        if (avail < 4) return 0;
        uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && utf8_is_cont(s[2]) && utf8_is_cont(s[3]) ? 4 : 0;
    }
    return 0;
}

// Code point of a sequence that utf8_legal_length accepted with length n.
inline uint32_t utf8_decode_legal(const uint8_t *s, int n) {
    switch (n) {
    case 1: return s[0];
    case 2: return (uint32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (uint32_t(s[0] & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
        return (uint32_t(s[0] & 0x07) << 18) | (uint32_t(s[1] & 0x3F) << 12) | (uint32_t(s[2] & 0x3F) << 6) |
               (s[3] & 0x3F);
    }
}

// The lenient decoder behind utf8_read_char and the comparisons: a byte below 0xC0, and a lead whose
// sequence is incomplete within avail bytes, is one character of its own value. Longer leads take as
// many continuation bytes as their marker bits ask for (at most five). avail must be at least 1.
inline int utf8_read_lenient(const uint8_t *s, size_t avail, uint32_t *cp) {
    uint8_t b = s[0];
    if (b < 0xC0) {
        *cp = b;
        return 1;
    }
    if (b < 0xE0) {
        if (avail >= 2 && utf8_is_cont(s[1])) {
            *cp = (uint32_t(b & 0x1F) << 6) | (s[1] & 0x3F);
            return 2;
        }
    } else if (b < 0xF0) {
        if (avail >= 3 && utf8_is_cont(s[1]) && utf8_is_cont(s[2])) {
            *cp = (uint32_t(b & 0x0F) << 12) | (uint32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
            return 3;
        }
    } else {
        size_t n = 1;
        for (uint8_t mask = 0x20; b & mask; mask >>= 1)
            n++;
        if (n <= 5 && avail > n) {
            uint32_t v = b & ((1u << (6 - n)) - 1);
            size_t i = 1;
            for (; i <= n && utf8_is_cont(s[i]); i++)
                v = (v << 6) | (s[i] & 0x3F);
            if (i > n) {
                *cp = v;
                return int(n + 1);
            }
        }
    }
    *cp = b;
    return 1;
}
