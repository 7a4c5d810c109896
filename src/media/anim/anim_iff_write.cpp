// The IFF ANIM writer: the first frame as a whole ILBM picture, every later one as a byte-vertical
// delta (method 5) against the frame two back, as double-buffering players expect; a CMAP only when the
// palette changed. Every frame goes out at once. An anim that ends with one frame has its picture
// written again at the close, with a DPAN of one frame, and a delta that changes nothing behind it: an
// ANIM is a picture and at least one delta, which is what readers take it by.
#include <cstring>
#include <new>
#include <vector>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "media/anim/anim_codecs.h"
#include "media/image/ilbm.h"
#include "media/image/write_io.h"
#include "runtime/streams.h"

struct qmAnimIffWriter {
    AnimOut out;
    int width = 0, height = 0, depth = 0, frames = 0;
    int row_bytes = 0;
    size_t plane_bytes = 0;
    std::vector<uint8_t> current, ref[2], ops, column;
    int selector = 0;
    uint32_t previous_palette[256] = {};
    int first_delay = 0, first_pen = -1; // the first picture's, for writing it again at the close
};

namespace {

constexpr int MAX_RUN = 127;
constexpr int64_t FIRST_FORM_AT = 12; // behind "FORM", the size and "ANIM"

// Back-patches a big-endian size at `at` and returns to the end; a pad byte follows an odd size.
void patch_size(AnimOut &o, int64_t at, uint32_t size) {
    const int64_t end = o.tell();
    o.seek(at), o.be32(size), o.seek(end);
    if (size & 1) o.byte(0);
}

// One byte column of a plane against the reference: its op count and ops, appended to out. False when
// the column needs more than 255 ops even as plain copies.
bool encode_column(const uint8_t *cur, const uint8_t *ref, int stride, int height, std::vector<uint8_t> &out,
                   std::vector<uint8_t> &scratch) {
    auto v = [&](int y) { return cur[size_t(y) * stride]; };
    auto same_as_ref = [&](int y) { return cur[size_t(y) * stride] == ref[size_t(y) * stride]; };
    int y = 0;
    while (y < height && same_as_ref(y))
        y++;
    if (y == height) {
        out.push_back(0);
        return true;
    }
    scratch.clear();
    int ops = 0;
    size_t pending_at = 0;
    int pending = 0;
    auto flush = [&] {
        if (!pending) return;
        scratch[pending_at] = uint8_t(0x80 + pending);
        pending = 0;
        ops++;
    };
    for (y = 0; y < height;) {
        int eq = 0;
        while (eq < MAX_RUN && y + eq < height && same_as_ref(y + eq))
            eq++;
        if (eq >= 2) {
            flush();
            if (y + eq < height) scratch.push_back(uint8_t(eq)), ops++;
            y += eq;
            continue;
        }
        if (height - y >= 2) {
            int same = 1;
            while (same < MAX_RUN && y + same < height && v(y + same) == v(y))
                same++;
            if (same >= 4) {
                flush();
                scratch.push_back(0), scratch.push_back(uint8_t(same)), scratch.push_back(v(y));
                ops++;
                y += same;
                continue;
            }
        }
        if (!pending) pending_at = scratch.size(), scratch.push_back(0);
        scratch.push_back(v(y));
        if (++pending == MAX_RUN) flush();
        y++;
    }
    flush();
    if (ops > 255) {
        // too many small runs for the byte that counts them: the whole column as plain copies
        scratch.clear();
        ops = 0;
        for (y = 0; y < height; y += MAX_RUN, ops++) {
            const int n = height - y < MAX_RUN ? height - y : MAX_RUN;
            scratch.push_back(uint8_t(0x80 + n));
            for (int i = 0; i < n; i++)
                scratch.push_back(v(y + i));
        }
        if (ops > 255) return false;
    }
    out.push_back(uint8_t(ops));
    out.insert(out.end(), scratch.begin(), scratch.end());
    return true;
}

void write_anhd(AnimOut &o, int operation, int width, int height, int delay) {
    o.id("ANHD"), o.be32(40);
    o.byte(operation), o.byte(0);
    o.be16(uint32_t(width)), o.be16(uint32_t(height)), o.be16(0), o.be16(0);
    o.be32(0);
    o.be32(uint32_t(delay < 0 ? 0 : int64_t(delay) * 60 / 1000));
    o.byte(0), o.byte(0), o.be32(0);
    static const uint8_t zero[16] = {};
    o.put(zero, 16);
}

void write_cmap(qmAnimIffWriter *w, const uint32_t *palette, int colours) {
    AnimOut &o = w->out;
    o.id("CMAP"), o.be32(uint32_t(3 * colours));
    for (int i = 0; i < colours; i++)
        o.byte(int(palette[i] >> 16)), o.byte(int(palette[i] >> 8)), o.byte(int(palette[i]));
}

// The first frame as a whole ILBM picture from the first reference planes; with the DPAN of an anim of
// one frame before its BODY when `one_frame`. 0 or the write's error, which the output keeps.
int write_first_picture(qmAnimIffWriter *w, bool one_frame) {
    AnimOut &o = w->out;
    const int pen = w->first_pen;
    o.id("FORM");
    const int64_t form_at = o.tell();
    o.be32(0), o.id("ILBM");
    o.id("BMHD"), o.be32(20);
    o.be16(uint32_t(w->width)), o.be16(uint32_t(w->height)), o.be16(0), o.be16(0);
    o.byte(w->depth), o.byte(pen != -1 ? 2 : 0), o.byte(1), o.byte(0);
    o.be16(uint32_t(pen != -1 ? pen : 0));
    o.byte(1), o.byte(1);
    o.be16(uint32_t(w->width)), o.be16(uint32_t(w->height));
    write_anhd(o, 0, w->width, w->height, w->first_delay);
    write_cmap(w, w->previous_palette, 1 << w->depth);
    if (one_frame) o.id("DPAN"), o.be32(8), o.be16(4), o.be16(1), o.be32(0);
    // the body goes straight to the stream, after what is buffered
    if (o.flush()) {
        if (const int err =
                ilbm_body_write_byterun1(o.stream, w->ref[0].data(), w->width, w->height, w->depth))
            o.error = err;
    }
    const int64_t end = o.tell();
    if (end >= 0) patch_size(o, form_at, uint32_t(end - form_at - 4));
    return o.error;
}

// A FORM ILBM holding an ANHD of method 5 and a DLTA whose 16 plane offsets are all 0.
void write_empty_delta(qmAnimIffWriter *w) {
    AnimOut &o = w->out;
    o.id("FORM");
    const int64_t form_at = o.tell();
    o.be32(0), o.id("ILBM");
    write_anhd(o, 5, w->width, w->height, 0);
    o.id("DLTA"), o.be32(64);
    static const uint8_t zero[64] = {};
    o.put(zero, 64);
    const int64_t end = o.tell();
    if (end >= 0) patch_size(o, form_at, uint32_t(end - form_at - 4));
}

int write_delta(qmAnimIffWriter *w) {
    AnimOut &o = w->out;
    std::vector<uint8_t> &ref = w->ref[w->selector];
    w->selector ^= 1;
    o.id("DLTA");
    const int64_t size_at = o.tell();
    o.be32(0);
    const int64_t table_at = o.tell();
    static const uint8_t zero[64] = {};
    o.put(zero, 64);
    uint32_t offsets[16] = {};
    uint32_t running = 64;
    for (int p = 0; p < w->depth; p++) {
        w->ops.clear();
        bool empty = true;
        const uint8_t *cur = &w->current[size_t(p) * w->plane_bytes];
        const uint8_t *old = &ref[size_t(p) * w->plane_bytes];
        for (int c = 0; c < w->row_bytes; c++) {
            const size_t before = w->ops.size();
            if (!encode_column(cur + c, old + c, w->row_bytes, w->height, w->ops, w->column))
                return ERR_WRONGUSAGE;
            if (w->ops[before] != 0) empty = false;
        }
        if (empty) continue;
        offsets[p] = running;
        running += uint32_t(w->ops.size());
        o.put(w->ops.data(), int64_t(w->ops.size()));
    }
    ref = w->current;
    const int64_t end = o.tell();
    o.seek(table_at);
    for (uint32_t off : offsets)
        o.be32(off);
    o.seek(end);
    patch_size(o, size_at, running);
    return o.error;
}

} // namespace

int anim_iff_writer_open(const char *file, int width, int height, qmAnimIffWriter **out) {
    *out = nullptr;
    if (!anim_frame_size_ok(width, height)) return ERR_WRONGUSAGE;
    auto *w = new (std::nothrow) qmAnimIffWriter;
    if (!w) return ERR_MEM;
    if (int err = w->out.open(file, STREAM_WRITE | STREAM_REPLACE | STREAM_ADAPTERS)) {
        delete w;
        return err;
    }
    w->width = width, w->height = height;
    w->row_bytes = ilbm_plane_row_bytes(width);
    w->plane_bytes = size_t(w->row_bytes) * size_t(height);
    w->out.id("FORM"), w->out.be32(0), w->out.id("ANIM");
    if (w->out.error) {
        const int err = w->out.close();
        delete w;
        return err;
    }
    *out = w;
    return 0;
}

int anim_iff_writer_add_frame(qmAnimIffWriter *w, qmBitmap *pens, int delay, const uint32_t *palette,
                              int depth, int pen) {
    if (depth < 1 || depth > 8 || (w->depth && depth != w->depth)) return ERR_WRONGUSAGE;
    AnimOut &o = w->out;
    if (o.error) return o.error;
    const bool first = w->frames == 0;
    const int colours = 1 << depth;
    if (first) {
        try {
            w->current.assign(w->plane_bytes * size_t(depth), 0);
        } catch (const std::bad_alloc &) {
            return ERR_MEM;
        }
    } else {
        std::fill(w->current.begin(), w->current.end(), 0);
    }
    if (!chunky_to_planar(pens, w->current.data(), w->width, w->height, depth)) return ERR_LOCKBMAP;
    if (first) {
        try {
            w->ref[0] = w->current;
            w->ref[1] = w->current;
        } catch (const std::bad_alloc &) {
            return ERR_MEM;
        }
        w->depth = depth;
        w->first_delay = delay, w->first_pen = pen;
        std::memcpy(w->previous_palette, palette, sizeof w->previous_palette);
        if (write_first_picture(w, false)) return o.error;
        w->frames = 1;
        return 0;
    }
    o.id("FORM");
    const int64_t form_at = o.tell();
    o.be32(0), o.id("ILBM");
    write_anhd(o, 5, w->width, w->height, delay);
    if (std::memcmp(palette, w->previous_palette, size_t(colours) * 4)) {
        write_cmap(w, palette, colours);
        std::memcpy(w->previous_palette, palette, sizeof w->previous_palette);
    }
    // the frame's head is out already: a frame cut short spoils the file, which the close must report
    if (const int err = write_delta(w)) return o.error = o.error ? o.error : err;
    const int64_t end = o.tell();
    if (end >= 0) patch_size(o, form_at, uint32_t(end - form_at - 4));
    if (o.error) return o.error;
    w->frames++;
    return 0;
}

void anim_iff_writer_discard(qmAnimIffWriter *w) {
    if (!w) return;
    w->out.discard();
    delete w;
}

int anim_iff_writer_close(qmAnimIffWriter *w) {
    if (!w) return 0;
    AnimOut &o = w->out;
    // the picture again in the place of the one written, now with its DPAN: longer, so nothing of the
    // first stays behind it
    if (w->frames == 1 && o.seek(FIRST_FORM_AT) && !write_first_picture(w, true)) write_empty_delta(w);
    const int64_t end = o.tell();
    if (end > 8) o.seek(4), o.be32(uint32_t(end - 8)), o.seek(end);
    const int err = o.close();
    delete w;
    return err;
}
