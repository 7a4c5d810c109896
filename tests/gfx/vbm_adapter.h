// A display adapter made in the test that keeps video bitmaps as ARGB words: it records every
// AllocVideoBitMap request, scales (nearest) and transforms (inverse mapping at pixel centres) as the
// plug-in guide describes, and hands its pixels back in a format the test chooses.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include <quillmere/qmplugin.h>

#include "gfx/bitmap.h"
#include "gfx/pixfmt.h"
#include "gfx/video_bitmap.h"

namespace vbm {

// Pixels are stored row by row without padding, so argb holds width * height words and pixel (x,
// y) is argb[y * width + x]. These are target sizes after scaling or transforming, and alpha
// repeats bit 1 of the request flags.
struct Video {
    int width, height;
    std::vector<uint32_t> argb;
    bool alpha;
};

// tags keeps the raw values, but pointers among them are followed only during the call. Pixels and
// matrix are therefore copied out, so that a test can still inspect them after the caller has
// released its buffers.
struct Request {
    int width, height;
    unsigned flags;
    std::map<int, intptr_t> tags;
    std::vector<uint32_t> pixels; // what tag 1 held, as ARGB words
    double matrix[4];             // the values behind tag 5
};

// The live counters go up on each successful allocation or read-back and down on each release, so
// zero means balanced. reads counts calls, including those that return no pixels.
struct State {
    std::vector<Request> requests;
    int live_videos = 0, live_pixels = 0, reads = 0;
    bool refuse = false;
    int read_format = PIXFMT_ARGB32;
    int read_alpha = -1; // -1: as the bitmap was made
    bool read_none = false;
};
// The adapter callbacks are plain functions without a context argument, so what they record and
// how they should behave has to live in one global object.
inline State state;

// The adapter's encoding of a colour in the formats it can hand back.
inline uint32_t encode(uint32_t c, int format) {
    const uint32_t a = c >> 24, r = c >> 16 & 255, g = c >> 8 & 255, b = c & 255;
    switch (format) {
    // For example 0x80FF0000 (alpha 80, red FF) becomes 0xFF000080.
    case PIXFMT_RGBA32: return r << 24 | g << 16 | b << 8 | a;
    // The low bits of each channel are cut and alpha is lost: 0x40123456 gives red 2, green 13 and
    // blue 10, packed as 0x11AA.
    case PIXFMT_RGB16: return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    default: return c;
    }
}

inline void *alloc_video(int width, int height, unsigned flags, const qmTagItem *tags) {
    Request q = {width, height, flags, {}, {}, {}};
    // The list ends at a zero tag, and a null list counts as empty. If a tag occurs twice, the
    // later value wins.
    for (const qmTagItem *t = tags; t && t->tag; t++)
        q.tags[t->tag] = t->value;
    const uint32_t *src = nullptr;
    // Flag 2 changes the meaning of tag 1 from a pointer to ARGB words into the handle of an
    // existing video bitmap.
    if (flags & 2) {
        src = reinterpret_cast<const Video *>(q.tags[1])->argb.data();
    } else {
        src = reinterpret_cast<const uint32_t *>(q.tags[1]);
    }
    // Reads width * height consecutive words, so a caller with padded rows must pack them before
    // asking.
    q.pixels.assign(src, src + size_t(width) * height);
    if (q.tags.count(5)) std::memcpy(q.matrix, reinterpret_cast<const double *>(q.tags[5]), sizeof q.matrix);
    // Recorded before the refusal check, so tests can also count and inspect requests that were
    // turned down.
    state.requests.push_back(q);
    if (state.refuse) return nullptr;
    // Tags 2 and 3 give the target size; without them the result is as large as the source.
    const int tw = q.tags.count(2) ? int(q.tags[2]) : width, th = q.tags.count(3) ? int(q.tags[3]) : height;
    auto *v = new Video{tw, th, std::vector<uint32_t>(size_t(tw) * th), (flags & 1) != 0};
    // The matrix maps source to target. The smallest corner coordinates become the target's
    // origin, so negative results move into view. With {0, -1, 1, 0} and a 3 x 2 source the
    // corners span x 0 to 2 and y -3 to 0, hence ox = 0 and oy = -3.
    if (q.tags.count(5)) {
        const double *m = q.matrix;
        const double xs[4] = {0, m[0] * width, m[2] * height, m[0] * width + m[2] * height};
        const double ys[4] = {0, m[1] * width, m[3] * height, m[1] * width + m[3] * height};
        double ox = 0, oy = 0;
        for (int i = 0; i < 4; i++)
            ox = std::min(ox, xs[i]), oy = std::min(oy, ys[i]);
        const double det = m[0] * m[3] - m[1] * m[2];
        for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++) {
                // Each target pixel centre is mapped back through the inverse, which needs a
                // non-zero determinant. In the example above, target (0, 0) gives px = 0.5, py =
                // -2.5, then u = 2.5, w = 0.5, so it takes source pixel (2, 0).
                const double px = x + 0.5 + ox, py = y + 0.5 + oy;
                const double u = (m[3] * px - m[2] * py) / det, w = (-m[1] * px + m[0] * py) / det;
                const int sx = int(std::floor(u)), sy = int(std::floor(w));
                // Targets that map outside the source keep the zero the vector was filled with,
                // which is transparent black.
                if (sx >= 0 && sy >= 0 && sx < width && sy < height)
                    v->argb[size_t(y) * tw + x] = src[size_t(sy) * width + sx];
            }
    } else {
        // Widening 3 pixels to 6 picks source columns 0, 0, 1, 1, 2, 2; equal sizes give a
        // straight copy. The products are 64-bit so that large sizes do not overflow.
        for (int y = 0; y < th; y++)
            for (int x = 0; x < tw; x++)
                v->argb[size_t(y) * tw + x] =
                    src[size_t(int64_t(y) * height / th) * width + size_t(int64_t(x) * width / tw)];
    }
    state.live_videos++;
    return v;
}

inline void free_video(void *v) {
    state.live_videos--;
    delete static_cast<Video *>(v);
}

inline void *read_pixels(void *video, const qmTagItem *tags) {
    // Counted before the early return, so a read that yields nothing still shows up; in that case
    // the result tags are left unwritten.
    state.reads++;
    if (state.read_none) return nullptr;
    const auto *v = static_cast<const Video *>(video);
    const int bpp = pixfmt_bytes(state.read_format);
    // Allocated with malloc because free_pixels releases it with free.
    auto *out = static_cast<uint8_t *>(std::malloc(v->argb.size() * size_t(bpp)));
    for (size_t i = 0; i < v->argb.size(); i++) {
        const uint32_t e = encode(v->argb[i], state.read_format);
        std::memcpy(out + i * size_t(bpp), &e, size_t(bpp)); // little-endian: the low bytes
    }
    // Tags 1 and 2 carry addresses of ints that receive the alpha answer and the pixel format. The
    // caller needs both to interpret the buffer.
    for (const qmTagItem *t = tags; t && t->tag; t++) {
        if (t->tag == 1)
            *reinterpret_cast<int *>(t->value) = state.read_alpha < 0 ? v->alpha : state.read_alpha;
        if (t->tag == 2) *reinterpret_cast<int *>(t->value) = state.read_format;
    }
    state.live_pixels++;
    return out;
}

inline void free_pixels(void *p) {
    state.live_pixels--;
    std::free(p);
}

inline void *display_data(void *display) {
    // The shifted address differs from the display pointer, so a test can tell whether tag 6 went
    // through this hook.
    return static_cast<char *>(display) + 1;
}

// A memory bitmap (the adapter's format, ARGB32) holding these colours; alpha bytes are dropped.
inline qmBitmap *memory_bitmap(const std::vector<uint32_t> &px, int w, int h) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    qmBitmapLock l;
    EXPECT_TRUE(lock_bitmap(bm, 0, &l));
    // Rows are stepped by pixels_per_row, counted in pixels and not bytes, since it may differ
    // from w.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] = px[size_t(y * w + x)] & 0xFFFFFF;
    unlock_bitmap(&l);
    return bm;
}

inline qmBitmap *alpha_plane(const std::vector<uint8_t> &a, int w, int h) {
    qmBitmap *p = alloc_alpha(w, h, 1, nullptr, 0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(p, &base, &bpr, 1);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            base[y * bpr + x] = a[size_t(y * w + x)];
    unlock_plane(t);
    return p;
}

inline qmBitmap *mask_plane(qmBitmap *friend_bitmap, const std::vector<int> &bits, int w, int h) {
    qmBitmap *m = alloc_mask(friend_bitmap, w, h, 1, nullptr, 0);
    uint8_t *base;
    int bpr;
    void *t = lock_plane(m, &base, &bpr, 1);
    // One bit per pixel, leftmost pixel in the highest bit: the row 1, 0, 1 becomes 0xA0. Only set
    // bits are written, so the others rely on the plane starting out zeroed.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (bits[size_t(y * w + x)]) base[y * bpr + x / 8] |= uint8_t(0x80 >> (x % 8));
    unlock_plane(t);
    return m;
}

inline std::vector<uint32_t> pixels_of(qmBitmap *bm) {
    qmBitmapLock l;
    std::vector<uint32_t> out;
    // A bitmap that cannot be locked yields an empty vector, which differs from the pixels of a
    // non-empty bitmap.
    if (!lock_bitmap(bm, LOCK_READONLY, &l)) return out;
    for (int y = 0; y < l.height; y++)
        for (int x = 0; x < l.width; x++)
            out.push_back(static_cast<const uint32_t *>(l.base)[y * l.pixels_per_row + x] & 0xFFFFFF);
    unlock_bitmap(&l);
    return out;
}

inline std::vector<uint8_t> bytes_of(qmBitmap *plane) {
    uint8_t *base;
    int bpr;
    void *t = lock_plane(plane, &base, &bpr, 0);
    std::vector<uint8_t> out;
    for (int y = 0; y < plane->height; y++)
        out.insert(out.end(), base + y * bpr, base + y * bpr + plane->width);
    unlock_plane(t);
    return out;
}

// Installs the adapter with video bitmaps (adapter flag 0x10) and the given extra adapter and bitmap
// flags; uninstalls it at the end and checks that no video bitmap or read-back is left.
struct AdapterTest : testing::Test {
    // A member rather than a local, so its address stays valid until TearDown uninstalls the
    // adapter.
    qmPluginInfo info = {};
    // May be called again within a test to change flags; video bitmap support is always added to
    // them.
    void install(uint32_t adapter_flags, uint32_t bitmap_flags = 0) {
        info.AllocVideoBitMap = reinterpret_cast<qmPluginFunc>(alloc_video);
        info.FreeVideoBitMap = reinterpret_cast<qmPluginFunc>(free_video);
        info.ReadVideoPixels = reinterpret_cast<qmPluginFunc>(read_pixels);
        info.FreeVideoPixels = reinterpret_cast<qmPluginFunc>(free_pixels);
        info.dispadapterflags = DISPADAPTER_VIDEOBITMAPS | adapter_flags;
        info.dispbitmapflags = bitmap_flags;
        info.disppixfmt = PIXFMT_ARGB32;
        gfx_install_display_adapter(&info);
    }
    void SetUp() override {
        // The state outlives a single test, so leftovers from the previous one are wiped before
        // anything is installed.
        state = State{};
        gfx_video_allocator = adapter_alloc_video_bitmap;
        gfx_display_adapter_data = display_data;
        install(0);
    }
    void TearDown() override {
        // Tests must therefore free their video bitmaps before the body ends.
        EXPECT_EQ(state.live_videos, 0);
        EXPECT_EQ(state.live_pixels, 0);
        gfx_install_display_adapter(nullptr);
        gfx_display_adapter_data = nullptr;
    }
    // A video bitmap holding these ARGB words, made through the host glue (alpha kept).
    qmBitmap *video_of(const std::vector<uint32_t> &argb, int width, int height) {
        qmBitmap *v = nullptr;
        int fallback = 0;
        EXPECT_EQ(argb_to_video_bitmap(argb.data(), ARGB_VIDEO_WITH_ALPHA, -1, width, height, width, nullptr,
                                       &v, nullptr, &fallback),
                  0);
        return v;
    }
};

} // namespace vbm
