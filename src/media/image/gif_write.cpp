// The GIF89a writer: one frame for an image saved as GIF, any number for an anim, each with its own
// colour table and graphic control extension, and on request only the rectangle that changed since the
// previous frame with its unchanged pixels transparent. The caller's bitmap is only read.
#include <cstring>
#include <new>
#include <vector>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/image/gif_write.h"
#include "media/image/write_io.h"
#include "runtime/streams.h"

// Turns frames of pens into a GIF stream, written piece by piece as the frames arrive. Opening
// writes the header, each added frame writes its control block, colour table and LZW data, and
// closing writes the trailer, so the calls must come in that order and end in either close or
// discard, both of which free the writer. An added frame locks its bitmap, picks the rectangle to
// send, copies it into a packed buffer and passes that to the LZW encoder. With optimize set, the
// pens and palette are kept after a successful write, and the next frame is compared with them.
struct qmGifWriter {
    AnimOut out;
    int width = 0, height = 0, frames = 0;
    std::vector<uint8_t> previous; // empty until the first optimized frame
    std::vector<uint8_t> pens;     // the rectangle's pens as given, at their places on the screen
    std::vector<uint8_t> coded;    // the rectangle as encoded (unchanged pixels made transparent)
    uint32_t previous_palette[256] = {};
};

namespace {

// A prime larger than the 4096 possible codes, so any step below it visits each slot and a search
// always reaches a free one.
constexpr int HASH_SIZE = 5003;

// The GIF flavour of LZW over the rectangle's pens, written as sub-blocks of 254 bytes.
class LzwWriter {
  public:
    LzwWriter(AnimOut &out, int bits) : out_(out), bits_(bits) {}

    // Extends prefix while the string plus the next pixel is in the table; otherwise sends prefix,
    // enters the longer string and starts again from that pixel. count must be at least 1, because
    // the first pen is read before the loop.
    int encode(const uint8_t *pens, size_t count) {
        std::vector<Slot> table;
        try {
            table.assign(HASH_SIZE, Slot{});
        } catch (const std::bad_alloc &) {
            return ERR_MEM;
        }
        const int clear = 1 << bits_, end = clear + 1;
        reset(table);
        out_.byte(bits_);
        emit(clear);
        int prefix = pens[0];
        for (size_t i = 1; i < count; i++) {
            const int pixel = pens[i];
            // At most 255 * 16 + 4095 = 8175, so one subtraction brings it into range. Pixel 255
            // after prefix 4000 gives 8080, then slot 3077 with step 1926; collisions go on to
            // 1151 and then, wrapping, to 4228.
            int slot = pixel * 16 + prefix;
            if (slot >= HASH_SIZE) slot -= HASH_SIZE;
            const int step = slot == 0 ? 1 : HASH_SIZE - slot;
            while (table[size_t(slot)].code &&
                   !(table[size_t(slot)].prefix == prefix && table[size_t(slot)].pixel == pixel)) {
                slot -= step;
                if (slot < 0) slot += HASH_SIZE;
            }
            if (table[size_t(slot)].code) {
                prefix = table[size_t(slot)].code;
                continue;
            }
            emit(prefix);
            widen();
            // All 12-bit codes are taken. The reset must follow the emit, since it narrows the
            // width that the clear code is still written with.
            if (next_ > 4095) {
                emit(clear); // at the width the decoder reads it with
                reset(table);
            } else {
                table[size_t(slot)] = {uint16_t(next_++), uint16_t(prefix), uint8_t(pixel)};
            }
            prefix = pixel;
        }
        emit(prefix);
        // the decoder adds its entry for the last code too, and may read the end code one bit wider
        widen();
        emit(end);
        // Fewer than 8 bits can remain here; the last byte is filled up with zero bits. The zero
        // byte written below ends the chain of sub-blocks.
        if (nbits_ > 0) push(uint8_t(acc_));
        if (fill_) out_.byte(fill_), out_.put(block_, fill_);
        out_.byte(0);
        return out_.error;
    }

  private:
    struct Slot {
        uint16_t code = 0, prefix = 0;
        uint8_t pixel = 0;
    };
    void reset(std::vector<Slot> &table) {
        // Code 0 marks a free slot. That is unambiguous because table codes start at clear + 2.
        std::fill(table.begin(), table.end(), Slot{});
        width_ = bits_ + 1;
        next_ = (1 << bits_) + 2;
    }
    // Must run after a code is sent and before next_ is used up, to stay in step with the decoder.
    // With bits_ 2 the width starts at 3; after the third code next_ is 8, above 7, so the fourth
    // code is 4 bits wide.
    void widen() {
        if (next_ > (1 << width_) - 1 && width_ < 12) width_++;
    }
    // Packs codes lowest bit first. At 3 bits each, the codes 4, 1 and 6 make 4 + 8 + 384 = 396:
    // byte 140 goes out and one bit stays, of value 1. At most 7 + 12 bits are held at once, well
    // within acc_.
    void emit(int code) {
        acc_ |= uint32_t(code) << nbits_;
        nbits_ += width_;
        while (nbits_ >= 8) {
            push(uint8_t(acc_));
            acc_ >>= 8;
            nbits_ -= 8;
        }
    }
    // A sub-block's length precedes its bytes, so they are gathered here until the block is full
    // or the data ends.
    void push(uint8_t b) {
        block_[fill_++] = b;
        if (fill_ == 254) {
            out_.byte(254);
            out_.put(block_, 254);
            fill_ = 0;
        }
    }
    AnimOut &out_;
    int bits_, width_ = 0, next_ = 0;
    uint32_t acc_ = 0;
    int nbits_ = 0, fill_ = 0;
    uint8_t block_[256] = {};
};

struct Rect {
    int x, y, w, h;
};

// The smallest rectangle holding every pixel whose pen is not the previous pixel's pen looked up in the
// new palette; 2 x 1 at the top left when nothing changed.
Rect changed_rect(const qmGifWriter *g, const uint8_t *base, int bpr, const uint32_t *palette, int colours,
                  int mask) {
    // For each previous pen, the first new pen of the same colour, or -1 when the colour is gone.
    // A masked pen is never -1, so such pixels count as changed. Where the new palette repeats a
    // colour, a pixel using the later entry counts as changed too, which can only enlarge the
    // rectangle.
    int map[256];
    for (int p = 0; p < 256; p++) {
        map[p] = -1;
        for (int q = 0; q < colours; q++)
            if (palette[q] == g->previous_palette[p]) {
                map[p] = q;
                break;
            }
    }
    int x0 = g->width, y0 = g->height, x1 = -1, y1 = -1;
    for (int y = 0; y < g->height; y++) {
        const uint8_t *row = base + size_t(y) * bpr;
        const uint8_t *prev = &g->previous[size_t(y) * g->width];
        for (int x = 0; x < g->width; x++)
            if ((row[x] & mask) != map[prev[x]]) {
                if (x < x0) x0 = x;
                if (x > x1) x1 = x;
                if (y < y0) y0 = y;
                y1 = y;
            }
    }
    // The encoder needs at least one pixel, so an unchanged frame still gets a tiny image; on a
    // screen one pixel wide it is 1 x 1.
    if (x1 < 0) return {0, 0, g->width < 2 ? g->width : 2, 1};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

} // namespace

// Sets *out only on success; each failure frees the writer first. The pen buffer is allocated
// before the file is opened, so running out of memory there leaves the file untouched.
int gif_writer_open(const char *file, int width, int height, qmGifWriter **out) {
    *out = nullptr;
    if (!anim_frame_size_ok(width, height)) return ERR_WRONGUSAGE;
    auto *g = new (std::nothrow) qmGifWriter;
    if (!g) return ERR_MEM;
    try {
        g->pens.assign(size_t(width) * size_t(height), 0);
    } catch (const std::bad_alloc &) {
        delete g;
        return ERR_MEM;
    }
    if (int err = g->out.open(file, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS)) {
        delete g;
        return err;
    }
    g->width = width, g->height = height;
    static const uint8_t zero[768] = {};
    g->out.put("GIF89a", 6);
    g->out.le16(uint32_t(width)), g->out.le16(uint32_t(height));
    // 0xF7 announces a global colour table of 256 entries, the 768 zero bytes below. Each frame
    // brings its own table, which takes precedence.
    g->out.byte(0xF7), g->out.byte(0), g->out.byte(0);
    g->out.put(zero, 768);
    if (g->out.error) {
        // The error lives inside the writer, so it is copied before the delete.
        const int err = g->out.error;
        g->out.close();
        delete g;
        return err;
    }
    *out = g;
    return 0;
}

// On failure the writer still belongs to the caller, who has to discard it. Once the bitmap is
// locked no path returns early, so the unlock at the end is always reached.
int gif_writer_add_frame(qmGifWriter *g, qmBitmap *bitmap, int delay, const uint32_t *palette, int depth,
                         int pen, int optimize, int anim) {
    if (depth < 1 || depth > 8) return ERR_WRONGUSAGE;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *lock = bitmap ? lock_plane(bitmap, &base, &bpr, 0) : nullptr;
    if (!lock) return ERR_LOCKBMAP;
    const int colours = 1 << depth, mask = colours - 1, spare = colours - 1;
    const bool optimized = optimize && anim;
    AnimOut &o = g->out;
    // graphic control extension, then the looping extension ahead of the first frame's image
    const int packed = pen != -1 ? 0x09 : optimized ? 0x05 : 0x04;
    // In packed, 0x09 means clear to the background afterwards with a transparent pen, 0x05 leave
    // the image in place with a transparent pen, and 0x04 leave it in place without one.
    o.byte(0x21), o.byte(0xF9), o.byte(4), o.byte(packed);
    // GIF counts hundredths of a second, so a delay in milliseconds is divided by 10, rounding
    // down: 125 becomes 12. Negative delays become 0 and large ones stop at the 16-bit limit.
    o.le16(uint32_t(delay < 0 ? 0 : delay / 10 > 65535 ? 65535 : delay / 10));
    o.byte(pen != -1 ? pen : spare), o.byte(0);
    if (g->frames == 0) {
        // A loop count of 0 repeats forever.
        o.byte(0x21), o.byte(0xFF), o.byte(11), o.put("NETSCAPE2.0", 11);
        o.byte(3), o.byte(1), o.le16(0), o.byte(0);
    }
    Rect r = {0, 0, g->width, g->height};
    const bool diff = optimize && pen == -1 && !g->previous.empty();
    if (diff) r = changed_rect(g, base, bpr, palette, colours, mask);
    int err = 0;
    try {
        g->coded.resize(size_t(r.w) * size_t(r.h));
    } catch (const std::bad_alloc &) {
        err = ERR_MEM;
    }
    if (!err) {
        for (int y = 0; y < r.h; y++) {
            const uint8_t *row = base + size_t(r.y + y) * bpr + r.x;
            uint8_t *keep = &g->pens[size_t(r.y + y) * g->width + r.x];
            uint8_t *code = &g->coded[size_t(y) * r.w];
            for (int x = 0; x < r.w; x++) {
                // keep takes the real pen before code may turn transparent, so the next comparison
                // sees what is displayed and not the spare pen.
                keep[x] = code[x] = uint8_t(row[x] & mask);
                if (diff && palette[code[x]] ==
                                g->previous_palette[g->previous[size_t(r.y + y) * g->width + r.x + x]])
                    code[x] = uint8_t(spare);
            }
        }
        o.byte(0x2C), o.le16(uint32_t(r.x)), o.le16(uint32_t(r.y)), o.le16(uint32_t(r.w)),
            o.le16(uint32_t(r.h));
        // The high bit announces a local colour table, and the low bits hold its size as depth -
        // 1: depth 8 gives 0x87 and 256 entries.
        o.byte(0x80 | (depth - 1));
        for (int i = 0; i < colours; i++)
            o.byte(int(palette[i] >> 16)), o.byte(int(palette[i] >> 8)), o.byte(int(palette[i]));
        // GIF's smallest LZW code size is 2, so two-colour frames use 2 as well, though their
        // colour table has only two entries.
        LzwWriter lzw(o, depth < 2 ? 2 : depth);
        err = lzw.encode(g->coded.data(), g->coded.size());
    }
    if (!err && (err = o.error) == 0) {
        g->frames++;
        if (optimize) {
            try {
                if (g->previous.empty()) {
                    g->previous.resize(g->pens.size());
                    for (int y = 0; y < g->height; y++)
                        for (int x = 0; x < g->width; x++)
                            g->previous[size_t(y) * g->width + x] = uint8_t(base[size_t(y) * bpr + x] & mask);
                } else {
                    // Later frames replace only the rectangle that was sent.
                    for (int y = r.y; y < r.y + r.h; y++)
                        std::memcpy(&g->previous[size_t(y) * g->width + r.x],
                                    &g->pens[size_t(y) * g->width + r.x], size_t(r.w));
                }
                std::memcpy(g->previous_palette, palette, sizeof g->previous_palette);
            } catch (const std::bad_alloc &) {
                err = ERR_MEM;
            }
        }
    }
    unlock_plane(lock);
    return err;
}

// Frees the writer even when closing fails, so it must not be used again whatever is returned.
int gif_writer_close(qmGifWriter *g) {
    if (!g) return 0;
    g->out.byte(0x3B);
    const int err = g->out.close();
    delete g;
    return err;
}

void gif_writer_discard(qmGifWriter *g) {
    if (!g) return;
    g->out.discard();
    delete g;
}

int gif_save(const char *file, int width, int height, qmBitmap *pens, const uint32_t *palette, int depth,
             int pen) {
    qmGifWriter *g = nullptr;
    if (int err = gif_writer_open(file, width, height, &g)) return err;
    // A failed open leaves nothing to free, but from here on the writer must be discarded or
    // closed.
    if (const int err = gif_writer_add_frame(g, pens, 0, palette, depth, pen, 0, 0)) {
        gif_writer_discard(g);
        return err;
    }
    return gif_writer_close(g);
}
