// The GIF LZW decoder. The sub-blocks are gathered a chunk at a time into one buffer, so that a code is
// one unaligned 64-bit load and a shift. A table code's string is the previous code's string plus one
// byte, and both were written next to each other: so every code keeps the frame offset where its string
// lies, and is copied from there in 16-byte moves. Only strings that slid out of the window of kept
// pens (frames of more than GIF_LZW_WINDOW pixels) are walked back through their prefixes.
#include "media/image/gif_lzw.h"

#include <cstring>
#include <new>

namespace {

constexpr size_t CHUNK = 65536; // compressed bytes gathered at a time
constexpr size_t DATA_BYTES = CHUNK + 255 + 8;
constexpr size_t LONGEST = 4096;       // the longest string a code stands for
constexpr size_t SLACK = LONGEST + 32; // room past the window: one string and a copy's overshoot

// Passes over data sub-blocks up to the terminator; false when the file ends first.
bool skip_sub_blocks(ByteSource &src) {
    for (;;) {
        const int n = src.get();
        if (n < 0) return false;
        if (n == 0) return true;
        if (!src.skip(size_t(n))) return false;
    }
}

// The compressed bytes, with 8 zero bytes after the last so that a load never reads past them.
struct Bits {
    ByteSource &src;
    uint8_t *d;
    size_t avail = 0;   // bytes in d
    uint64_t at = 0;    // bit position of the next code
    uint64_t limit = 0; // avail * 8
    bool ended = false; // the terminator, or the end of the stream, was read

    // Keeps the unread bytes and appends whole sub-blocks up to a chunk.
    void refill() {
        const size_t used = size_t(at >> 3);
        std::memmove(d, d + used, avail - used);
        avail -= used;
        at &= 7;
        while (!ended && avail < CHUNK) {
            const int n = src.get();
            if (n <= 0) {
                ended = true;
                break;
            }
            const size_t got = src.read_some(d + avail, size_t(n));
            avail += got;
            if (got < size_t(n)) ended = true;
        }
        std::memset(d + avail, 0, 8);
        limit = uint64_t(avail) * 8;
    }
};

// Copies a string that ends at most one byte past dst (where the string of a code that was not yet in
// the table overlaps its own first byte); may write up to 15 bytes past its end.
inline void copy_string(uint8_t *dst, const uint8_t *from, size_t n) {
    const size_t gap = size_t(dst - from);
    if (gap >= 16) {
        for (size_t i = 0; i < n; i += 16)
            std::memcpy(dst + i, from + i, 16);
    } else if (gap >= 8) {
        for (size_t i = 0; i < n; i += 8)
            std::memcpy(dst + i, from + i, 8);
    } else {
        for (size_t i = 0; i < n; i++)
            dst[i] = from[i];
    }
}

// The pens written so far: out[0] is the pen at frame offset base.
struct Output {
    uint8_t *out = nullptr;
    int64_t base = 0;
    size_t cur = 0, row_start = 0;
    size_t cap = 0, slide_at = SIZE_MAX;

    // Drops the oldest pens, keeping the unfinished row and half the window.
    void slide() {
        size_t from = cur - cap / 2;
        if (from > row_start) from = row_start;
        std::memmove(out, out + from, cur - from);
        base += int64_t(from);
        cur -= from;
        row_start -= from;
    }
};

template <bool Compose>
bool decode(Bits &in, int m, int width, int64_t total, GifLzw &w, GifRowFn row, void *user, Output &o) {
    const int clear = 1 << m, end = clear + 1;
    int code_width = m + 1, next_free = clear + 2, prev = -1;
    uint64_t mask = (uint64_t(1) << code_width) - 1;
    for (int c = 0; c < clear; c++) {
        w.suffix[c] = w.first[c] = uint8_t(c);
        w.len[c] = 1;
    }
    uint32_t prev_pos = 0; // frame offset where the previous code's string was written
    int64_t done = 0;
    while (done < total) {
        if (in.at + 12 > in.limit && !in.ended) in.refill();
        if (in.at + uint64_t(code_width) > in.limit) return false; // the data ends before the last pixel
        uint64_t word;
        std::memcpy(&word, in.d + (in.at >> 3), 8);
        const int code = int((word >> (in.at & 7)) & mask);
        in.at += uint64_t(code_width);
        if (code == clear) {
            code_width = m + 1, next_free = clear + 2, prev = -1;
            mask = (uint64_t(1) << code_width) - 1;
            continue;
        }
        if (code == end) return false;
        int out; // the code whose string comes out
        if (prev < 0) {
            // the code after a clear stands for itself: a table code here names nothing yet
            if (code >= clear) return false;
            out = code;
        } else {
            const bool fresh = code >= next_free; // the previous string plus its own first byte
            if (next_free <= 4095) {
                w.len[next_free] = uint16_t(w.len[prev] + 1);
                if (Compose) {
                    w.prefix[next_free] = uint16_t(prev);
                    w.suffix[next_free] = fresh ? w.first[prev] : w.first[code];
                    w.first[next_free] = w.first[prev];
                    w.pos[next_free] = prev_pos;
                }
                next_free++;
                if (next_free >= (1 << code_width) && code_width < 12) {
                    code_width++;
                    mask = (uint64_t(1) << code_width) - 1;
                }
            } else if (fresh) {
                return false;
            }
            out = fresh ? next_free - 1 : code;
        }
        prev = out;
        const size_t n = w.len[out];
        if (!Compose) {
            done += int64_t(n);
            continue;
        }
        if (o.cur > o.slide_at) o.slide();
        uint8_t *dst = o.out + o.cur;
        if (out < clear) {
            *dst = uint8_t(out);
        } else if (int64_t(w.pos[out]) >= o.base) {
            copy_string(dst, o.out + (int64_t(w.pos[out]) - o.base), n);
        } else {
            uint8_t *p = dst + n;
            int c = out;
            while (c >= clear) {
                *--p = w.suffix[c];
                c = w.prefix[c];
            }
            *--p = uint8_t(c);
        }
        prev_pos = uint32_t(o.base + int64_t(o.cur));
        o.cur += n;
        if (o.base + int64_t(o.cur) > total) o.cur = size_t(total - o.base);
        done = o.base + int64_t(o.cur);
        while (o.cur - o.row_start >= size_t(width)) {
            row(user, o.out + o.row_start);
            o.row_start += size_t(width);
        }
    }
    return true;
}

} // namespace

bool gif_lzw_decode(ByteSource &src, int width, int height, GifLzw &w, GifRowFn row, void *user,
                    size_t window) {
    const int m = src.get();
    if (m < 0 || m > 8) return false;
    const int64_t total = int64_t(width) * height;
    if (total <= 0) return skip_sub_blocks(src);
    Output o;
    try {
        if (w.data.size() < DATA_BYTES) w.data.resize(DATA_BYTES);
        if (row) {
            // the whole frame when it fits the window; else a window wide enough for two rows
            size_t need = size_t(total);
            if (need > window) {
                o.cap = window > 2 * size_t(width) + 2 * LONGEST ? window : 2 * size_t(width) + 2 * LONGEST;
                o.slide_at = o.cap - LONGEST;
                need = o.cap;
            }
            if (w.pens.size() < need + SLACK) w.pens.resize(need + SLACK);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    o.out = w.pens.data();
    Bits in{src, w.data.data()};
    const bool ok = row ? decode<true>(in, m, width, total, w, row, user, o)
                        : decode<false>(in, m, width, total, w, row, user, o);
    if (!ok) return false;
    // The rest of the data after the last pixel.
    if (!in.ended) skip_sub_blocks(src);
    return true;
}
