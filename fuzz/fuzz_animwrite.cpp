// Round trips through the anim writers and our readers: the input's first bytes give the size, frame
// count, depth, delays and options, the rest the pens and palettes. GIF and IFF ANIM must give back
// exactly the colours written; the AVI must open with its frame count and decode every frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "gfx/bitmap.h"
#include "media/anim/anim_codecs.h"
#include "media/image/gif_write.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "runtime/streams.h"

namespace {

// The lambda runs once, on the first call, so every input of the process overwrites the same three
// files. mkdtemp fills in the X's of t in place; if it fails, the files go straight into /tmp.
const std::string &dir() {
    static std::string d = [] {
        char t[] = "/tmp/qm-fuzz-animwrite-XXXXXX";
        return std::string(mkdtemp(t) ? t : "/tmp");
    }();
    return d;
}

// pens holds one byte per pixel, row after row without padding; palette has 256 entries of
// 0xRRGGBB; delay is in milliseconds.
struct Frame {
    std::vector<uint8_t> pens;
    std::vector<uint32_t> palette;
    int delay;
};

// Copies row by row because the bitmap's bytes per row may exceed w. The caller releases the
// result with free_chunky.
qmBitmap *bitmap_of(const Frame &f, int w, int h) {
    qmBitmap *bm = alloc_chunky(w, h, 1);
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(bm, &base, &bpr, 1);
    for (int y = 0; y < h; y++)
        std::memcpy(base + size_t(y) * bpr, &f.pens[size_t(y) * w], size_t(w));
    unlock_plane(t);
    return bm;
}

void check_at(bool ok, int line) {
    if (ok) return;
    std::fprintf(stderr, "round trip failed at line %d\n", line);
    std::abort();
}
// A macro, so that __LINE__ is the line of the failing check and not one inside check_at.
#define check(ok) check_at((ok), __LINE__)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // At least six bytes leave n >= 1 below, which every "% n" relies on.
    if (size < 6 || size > 4096) return 0;
    // Sizes run from 1 to 32, counts from 1 to 4 and depths from 1 to 8.
    const int w = (data[0] & 31) + 1, h = (data[1] & 31) + 1, count = (data[2] & 3) + 1,
              depth = (data[3] & 7) + 1;
    const int optimize = (data[4] & 1) && depth >= 2;
    const uint8_t *rest = data + 5;
    const size_t n = size - 5;
    std::vector<Frame> frames(static_cast<size_t>(count));
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        Frame &f = frames[size_t(i)];
        f.pens.resize(size_t(w) * h);
        const int top = (1 << depth) - 1;
        for (auto &p : f.pens) {
            // The index wraps, so short inputs repeat their bytes. With depth 3, top is 7: byte
            // 0x1F gives pen 7, or 6 when optimizing.
            p = uint8_t(rest[at++ % n] & top);
            if (optimize && p == top) p--; // the optimized GIF's transparent pen stays free
        }
        f.palette.assign(256, 0);
        // distinct colours, so that a pen's colour names it; some frames change the palette
        for (int c = 0; c < 256; c++)
            f.palette[size_t(c)] = uint32_t(c) << 16 | uint32_t(rest[i % n] & 1 ? 255 - c : c) << 8 | 0x55;
        // A multiple of 20 from 0 to 300.
        f.delay = (rest[at++ % n] & 15) * 20;
    }
    const std::string gif = dir() + "/f.gif", iff = dir() + "/f.anim", avi = dir() + "/f.avi";
    qmGifWriter *g = nullptr;
    qmAnimIffWriter *a = nullptr;
    qmAviWriter *v = nullptr;
    check(gif_writer_open(gif.c_str(), w, h, &g) == 0 && anim_iff_writer_open(iff.c_str(), w, h, &a) == 0 &&
          avi_open(avi.c_str(), 25, w, h, 80, "f", &v) == 0);
    // GIF and IFF ANIM get the pens with the palette, while the AVI gets each pen already turned
    // into its colour.
    for (const Frame &f : frames) {
        qmBitmap *bm = bitmap_of(f, w, h);
        check(gif_writer_add_frame(g, bm, f.delay, f.palette.data(), depth, -1, optimize, 1) == 0);
        check(anim_iff_writer_add_frame(a, bm, f.delay, f.palette.data(), depth, -1) == 0);
        std::vector<uint32_t> argb(size_t(w) * h);
        for (size_t i = 0; i < argb.size(); i++)
            argb[i] = f.palette[f.pens[i]];
        check(avi_write_frame(v, argb.data(), w) == 0);
        free_chunky(bm);
    }
    // The writers are closed before any file is opened for reading, so that the readers see
    // finished files.
    check(gif_writer_close(g) == 0 && anim_iff_writer_close(a) == 0 && avi_close(v) == 0);
    // read back
    int rw = 0, rh = 0, rc = 0, bits = 0;
    qmGifReader *gr =
        gif_reader_open(open_stream(gif.c_str(), STREAM_READ, nullptr), 0x104, &rw, &rh, &bits, &rc);
    check(gr && rw == w && rh == h && rc == count);
    qmAnimIffReader *ir =
        anim_iff_reader_open(open_stream(iff.c_str(), STREAM_READ, nullptr), 0, 1, 0, &rw, &rh, &rc);
    check(ir && rw == w && rh == h && rc == count); // one picture alone too: an anim of one frame
    // Goes from the last frame to the first, so a reader must also deliver frames out of playing
    // order.
    for (int k = count - 1; k >= 0; k--) {
        const Frame &f = frames[size_t(k)];
        for (int which = 0; which < 2; which++) {
            uint32_t *pal = nullptr;
            int d = 0, pen = 0;
            auto *px = static_cast<uint8_t *>(which ? anim_iff_reader_load_frame(ir, k, &pal, &d, &pen)
                                                    : gif_reader_load_frame(gr, k, &pal, &d, &pen));
            check(px && pal);
            // Compares colours, not pen numbers, and masks off the top byte, which holds no
            // colour.
            for (size_t i = 0; i < f.pens.size(); i++)
                check((pal[px[i]] & 0xFFFFFF) == (f.palette[f.pens[i]] & 0xFFFFFF));
            // The pixels and the palette are released by different functions; keep the pairs as
            // they are.
            std::free(px);
            qmos_free(pal);
        }
        // The delay passes through whole sixtieths of a second, rounded down both ways: 40 ms
        // becomes 2 ticks, which read back as 33 ms.
        check(anim_iff_reader_frame_delay(ir, k) == (f.delay * 60 / 1000) * 1000 / 60);
        // GIF counts hundredths of a second, so these multiples of 20 come back unchanged.
        check(gif_reader_frame_delay(gr, k) == f.delay / 10 * 10);
    }
    gif_reader_close(gr);
    anim_iff_reader_close(ir);
    qmAviReader *ar = avi_reader_open(open_stream(avi.c_str(), STREAM_READ, nullptr), &rw, &rh, &rc);
    check(ar && rw == w && rh == h && rc == count);
    for (int k = 0; k < count; k++) {
        uint32_t *px = avi_reader_load_frame(ar, k);
        // Only the presence of each AVI frame is checked, not its colours.
        check(px != nullptr);
        qmos_free(px);
    }
    avi_reader_close(ar);
    return 0;
}
