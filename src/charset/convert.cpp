// Conversion between ISO 8859-1 and UTF-8. Every character of UTF-8 text that ISO 8859-1 cannot hold,
// and every malformed sequence, becomes one "?"; the ISO 8859-1 direction cannot fail.
#include "charset/encoding.h"
#include "charset/text_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Two core loops do the converting, and the public functions differ only in who provides the
// output buffer and whether a position is followed through. Both cores end the output with a NUL
// and return the length without it. The allocating functions hand the caller a malloc buffer to be
// released with convert_encoding_free; the _into functions rely on the caller's buffer being large
// enough.
const uint8_t *bytes(const char *p) {
    return reinterpret_cast<const uint8_t *>(p);
}

// 0xE9 becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into the
// continuation byte. The output needs up to 2 * len + 1 bytes.
size_t latin1_to_utf8_core(const uint8_t *s, size_t len, uint8_t *out) {
    uint8_t *o = out;
    for (size_t i = 0; i < len; i++) {
        uint8_t b = s[i];
        if (b < 0x80) {
            *o++ = b;
        } else {
            *o++ = uint8_t(0xC0 | (b >> 6));
            *o++ = uint8_t(0x80 | (b & 0x3F));
        }
    }
    *o = 0;
    return size_t(o - out);
}

// Converts len bytes of UTF-8. A malformed sequence is its lead byte with the continuation bytes after
// it, and gives one "?". When track points into [s, s + len], it is moved to the matching output byte.
size_t utf8_to_latin1_core(const uint8_t *s, size_t len, uint8_t *out, const char **track) {
    uintptr_t want = track && *track ? reinterpret_cast<uintptr_t>(*track) : 0;
    uintptr_t base = reinterpret_cast<uintptr_t>(s);
    // Compared as integers, since the pointer may belong to another buffer; it is then left
    // untouched.
    bool tracking = want >= base && want - base <= len;
    size_t i = 0, o = 0;
    while (i < len) {
        int n = utf8_legal_length(s + i, len - i);
        uint8_t ch = '?';
        if (n) {
            uint32_t cp = utf8_decode_legal(s + i, n);
            if (cp <= 0xFF) ch = uint8_t(cp);
            i += size_t(n);
        } else {
            i++;
            while (i < len && utf8_is_cont(s[i]))
                i++;
        }
        // The first character that ends beyond the tracked byte contains it, so a pointer into the
        // middle of a sequence moves to that character's output byte.
        if (tracking && want - base < i) {
            *track = reinterpret_cast<const char *>(out + o);
            tracking = false;
        }
        out[o++] = ch;
    }
    // A pointer to the very end lies in no character and goes to the closing NUL.
    if (tracking) *track = reinterpret_cast<const char *>(out + o);
    out[o] = 0;
    return o;
}

// A length of 0 means "measure it", so the text must then be NUL-terminated.
size_t length_or_strlen(const char *text, size_t len) {
    return len ? len : std::strlen(text);
}

} // namespace

char *latin1_to_utf8(const char *text, size_t len) {
    if (!text) return nullptr;
    len = length_or_strlen(text, len);
    const uint8_t *s = bytes(text);
    size_t high = 0;
    // Adds 1 for each byte from 0x80 up, which is exactly the extra output byte it needs.
    for (size_t i = 0; i < len; i++)
        high += s[i] >> 7;
    // Keeps len + high + 1 from overflowing even if every byte doubles.
    if (len > (SIZE_MAX - 1) / 2) return nullptr;
    uint8_t *out = static_cast<uint8_t *>(std::malloc(len + high + 1));
    if (!out) return nullptr;
    latin1_to_utf8_core(s, len, out);
    return reinterpret_cast<char *>(out);
}

size_t latin1_to_utf8_into(const char *text, char *out, size_t len) {
    return latin1_to_utf8_core(bytes(text), length_or_strlen(text, len), reinterpret_cast<uint8_t *>(out));
}

char *utf8_to_latin1(const char *text, size_t len) {
    if (!text) return nullptr;
    len = length_or_strlen(text, len);
    if (len == SIZE_MAX) return nullptr;
    // Each output byte uses up at least one input byte, so the text cannot grow.
    uint8_t *out = static_cast<uint8_t *>(std::malloc(len + 1));
    if (!out) return nullptr;
    utf8_to_latin1_core(bytes(text), len, out, nullptr);
    return reinterpret_cast<char *>(out);
}

size_t utf8_to_latin1_into(const char *text, char *out, size_t len) {
    return utf8_to_latin1_core(bytes(text), length_or_strlen(text, len), reinterpret_cast<uint8_t *>(out),
                               nullptr);
}

char *utf8_to_latin1_tracked(const char *text, const char **track) {
    if (!text) return nullptr;
    size_t len = std::strlen(text);
    uint8_t *out = static_cast<uint8_t *>(std::malloc(len + 1));
    if (!out) return nullptr;
    utf8_to_latin1_core(bytes(text), len, out, track);
    return reinterpret_cast<char *>(out);
}

size_t utf8_to_latin1_tracked_into(const char *text, char *out, size_t len, const char **track) {
    return utf8_to_latin1_core(bytes(text), length_or_strlen(text, len), reinterpret_cast<uint8_t *>(out),
                               track);
}

// Here len is taken literally: 0 gives 1 without reading the text.
int utf8_fits_latin1(const char *text, size_t len) {
    const uint8_t *s = bytes(text);
    for (size_t i = 0; i < len;) {
        const int n = utf8_legal_length(s + i, len - i);
        if (!n || utf8_decode_legal(s + i, n) > 0xFF) return 0;
        i += size_t(n);
    }
    return 1;
}

char *convert_encoding(const char *text, int from, int to, const qmTagItem *tags) {
    size_t len = 0;
    // A zero tag ends the list, and the last positive length wins; without one, len stays 0 and
    // the text is measured.
    for (const qmTagItem *t = tags; t && t->tag; t++)
        if (t->tag == 1 && t->value > 0) len = size_t(t->value);
    if (from == ENCODING_ISO8859_1 && to == ENCODING_UTF8) return latin1_to_utf8(text, len);
    if (from == ENCODING_UTF8 && to == ENCODING_ISO8859_1) return utf8_to_latin1(text, len);
    // Other pairs, equal encodings included, give null, just as a failed allocation does.
    return nullptr;
}

void convert_encoding_free(char *text) {
    std::free(text);
}
