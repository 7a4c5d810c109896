// The ByteRun1 packer as IFF writers have always used it (minimum run 3, 128 bytes at most per code),
// so that our files compare byte for byte with other writers', and a memory unpacker for its tests
// and for callers that hold a whole body.
#include "media/image/byterun1.h"

#include <cstring>

namespace {

constexpr size_t MAX_CODE = 128;
constexpr size_t MIN_RUN = 3;

inline uint8_t *put_literal(uint8_t *out, const uint8_t *from, size_t k) {
    *out++ = uint8_t(k - 1);
    std::memcpy(out, from, k);
    return out + k;
}

inline uint8_t *put_run(uint8_t *out, size_t k, uint8_t value) {
    *out++ = uint8_t(257 - k);
    *out++ = value;
    return out;
}

} // namespace

size_t byterun1_pack(const uint8_t *in, size_t n, uint8_t *out) {
    if (n == 0) return 0;
    uint8_t *const start = out;
    // The pending bytes are always a window of the input: in[base .. base + pending).
    size_t base = 0, pending = 1, run_start = 0;
    bool in_run = false;
    for (size_t i = 1; i < n; i++) {
        const uint8_t c = in[i], last = in[i - 1];
        pending++;
        if (!in_run) {
            if (pending > MAX_CODE) {
                out = put_literal(out, in + base, pending - 1);
                base = i, pending = 1, run_start = 0;
            } else if (c == last) {
                if (pending - run_start >= MIN_RUN) {
                    if (run_start > 0) out = put_literal(out, in + base, run_start);
                    in_run = true;
                } else if (run_start == 0) {
                    in_run = true;
                }
            } else {
                run_start = pending - 1;
            }
        } else if (c != last || pending - run_start > MAX_CODE) {
            out = put_run(out, pending - 1 - run_start, last);
            base = i, pending = 1, run_start = 0;
            in_run = false;
        }
    }
    if (in_run)
        out = put_run(out, pending - run_start, in[n - 1]);
    else
        out = put_literal(out, in + base, pending);
    return size_t(out - start);
}

size_t byterun1_unpack(const uint8_t *in, size_t in_size, uint8_t *out, size_t n) {
    size_t pos = 0, done = 0;
    while (done < n) {
        if (pos >= in_size) return 0;
        const int8_t code = int8_t(in[pos++]);
        if (code >= 0) {
            const size_t k = size_t(code) + 1;
            if (in_size - pos < k) return 0;
            const size_t keep = k < n - done ? k : n - done;
            std::memcpy(out + done, in + pos, keep);
            pos += k, done += keep;
        } else if (code != -128) {
            const size_t k = size_t(1 - code);
            if (pos >= in_size) return 0;
            const size_t keep = k < n - done ? k : n - done;
            std::memset(out + done, in[pos++], keep);
            done += keep;
        }
    }
    return pos;
}
