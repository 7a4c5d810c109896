// Base64 encoder and decoder. The encoder works through a local buffer so that callers writing to
// streams get a few large writes instead of one per character; the decoder takes whole groups in one
// step while no blank interrupts them.
#include "base64.h"

#include <cstdint>
#include <cstring>

#include "engine/errcodes.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoder classes beyond the 6-bit values: "=" (value 0, but it ends the data), skipped and invalid.
constexpr uint8_t PAD = 64, SKIP = 0xFE, BAD = 0xFF;

struct DecodeTable {
    uint8_t v[256];
    constexpr DecodeTable() : v() {
        for (int i = 0; i < 256; i++)
            v[i] = i < 33 ? SKIP : BAD;
        for (int i = 0; i < 64; i++)
            v[uint8_t(alphabet[i])] = uint8_t(i);
        v[uint8_t('=')] = PAD;
    }
};
constexpr DecodeTable decode_table;

inline void encode_group(const uint8_t *p, char *out) {
    const uint32_t w = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    out[0] = alphabet[w >> 18];
    out[1] = alphabet[(w >> 12) & 63];
    out[2] = alphabet[(w >> 6) & 63];
    out[3] = alphabet[w & 63];
}

// The last group of one or two bytes, padded.
inline void encode_tail(const uint8_t *p, size_t n, char *out) {
    uint8_t last[3] = {p[0], n > 1 ? p[1] : uint8_t(0), 0};
    encode_group(last, out);
    out[3] = '=';
    if (n == 1) out[2] = '=';
}

} // namespace

size_t base64_encoded_length_lines(size_t len, int break_len) {
    const size_t chars = base64_encoded_length(len);
    return chars ? chars + (chars - 1) / BASE64_LINE_LENGTH * size_t(break_len) : 0;
}

size_t base64_encode_into(const void *data, size_t len, char *out) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3, o += 4)
        encode_group(p + i, o);
    if (i < len) {
        encode_tail(p + i, len - i, o);
        o += 4;
    }
    return size_t(o - out);
}

int base64_encode_to(const void *data, size_t len, int no_line_breaks, int crlf, qmWriteFunc write,
                     void *user, size_t *count) {
    // whole lines of 72 characters (54 input bytes) per flush; the buffer holds 64 lines with breaks
    constexpr size_t LINE_BYTES = BASE64_LINE_LENGTH / 4 * 3;
    constexpr size_t LINES = 64;
    char buf[LINES * (BASE64_LINE_LENGTH + 2)];
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    bool first_line = true;
    while (done < len) {
        char *o = buf;
        for (size_t line = 0; line < LINES && done < len; line++) {
            if (!no_line_breaks && !first_line) {
                if (crlf) *o++ = '\r';
                *o++ = '\n';
            }
            first_line = false;
            const size_t n = len - done < LINE_BYTES ? len - done : LINE_BYTES;
            o += base64_encode_into(p + done, n, o);
            done += n;
        }
        const size_t size = size_t(o - buf);
        const size_t taken = write(user, buf, size);
        if (count) *count += taken < size ? taken : size;
        if (taken < size) return ERR_WRITE;
    }
    return 0;
}

int base64_decode(const char *text, size_t len, void *out, size_t *count) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *end = s + len;
    uint8_t *o = static_cast<uint8_t *>(out);
    uint8_t *const start = o;
    for (;;) {
        // fast path: four alphabet characters in a row
        while (end - s >= 4) {
            const uint8_t a = decode_table.v[s[0]], b = decode_table.v[s[1]], c = decode_table.v[s[2]],
                          d = decode_table.v[s[3]];
            if ((a | b | c | d) >= 64) break;
            o[0] = uint8_t(a << 2 | b >> 4);
            o[1] = uint8_t(b << 4 | c >> 2);
            o[2] = uint8_t(c << 6 | d);
            o += 3;
            s += 4;
        }
        uint8_t v[4];
        bool pad[4];
        int got = 0;
        while (got < 4) {
            while (s < end && decode_table.v[*s] == SKIP)
                s++;
            if (s == end) {
                if (got == 0) {
                    if (count) *count = size_t(o - start);
                    return 0;
                }
                return ERR_BADBASE64;
            }
            const uint8_t x = decode_table.v[*s++];
            if (x == BAD) return ERR_BADBASE64;
            pad[got] = x == PAD;
            v[got++] = x == PAD ? 0 : x;
        }
        o[0] = uint8_t(v[0] << 2 | v[1] >> 4);
        o[1] = uint8_t(v[1] << 4 | v[2] >> 2);
        o[2] = uint8_t(v[2] << 6 | v[3]);
        const int n = pad[2] ? 1 : pad[3] ? 2 : 3;
        o += n;
        if (n < 3) {
            if (count) *count = size_t(o - start);
            return 0;
        }
    }
}
