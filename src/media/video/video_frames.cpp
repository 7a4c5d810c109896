// Picture conversions of the video player: every path writes within the destination rectangle it is
// given and reads within the source's rows.
#include "media/video/video_frames.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gfx/fx_kernels.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "gfx/scale.h"
#include "os/qmos.h"

// Smoothing applies only to four-byte pixels, since it runs on 32-bit words: a 16- or 24-bit
// target is scaled by nearest neighbour even when smooth is set. A missing plane or an extent of
// zero or less leaves the destination untouched.
void video_frame_convert(const uint8_t *const *planes, const int *pitches, void *dst, int src_w, int src_h,
                         int dst_w, int dst_h, int dst_ppr, int format, int bpp, int smooth,
                         uint32_t **buffer) {
    if (!planes[0] || !planes[1] || !planes[2] || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0)
        return;
    qmYuvFrame f = {planes, pitches, dst, src_w, src_h, dst_w, dst_h, dst_ppr, format, bpp};
    if (src_w == dst_w && src_h == dst_h) {
        yuv420_to_pixels(&f);
        return;
    }
    if (!smooth || !buffer || bpp != 4) {
        yuv420_scale_to_pixels(&f);
        return;
    }
    // The buffer is sized for the source of the first smoothed call, 640 x 480 taking 1228800
    // bytes, and is reused without a size check. A caller that moves to a larger source must
    // therefore start again with a null *buffer.
    if (!*buffer)
        *buffer = static_cast<uint32_t *>(
            qmos_alloc(int(int64_t(src_w) * src_h * 4 > 0x7FFFFFFF ? 0 : src_w * src_h * 4), 0));
    if (!*buffer) return; // nothing is drawn without the buffer
    // The first pass keeps the source size, with rows packed src_w words apart. The second pass
    // reads the buffer with that same pitch, so the two have to change together.
    qmYuvFrame whole = {planes, pitches, *buffer, src_w, src_h, src_w, src_h, src_w, PIXFMT_ARGB32, 4};
    yuv420_to_pixels(&whole);
    scale_words(*buffer, src_w, src_h, src_w, static_cast<uint32_t *>(dst), dst_w, dst_h, dst_ppr, 1);
}

void argb_bytes_to_words(const uint32_t *src, uint32_t *dst, int width, int height, int src_ppr,
                         int dst_ppr) {
    // On a little-endian machine the bytes FF 10 20 30 load as 0x302010FF, and the swap makes them
    // 0xFF102030. Each word is read before its own slot is written, which is why converting in
    // place works when both pitches are equal.
    for (int r = 0; r < height; r++) {
        const uint32_t *s = src + int64_t(r) * src_ppr;
        uint32_t *d = dst + int64_t(r) * dst_ppr;
        for (int c = 0; c < width; c++)
            d[c] = __builtin_bswap32(s[c]);
    }
}

void scale_words(const uint32_t *src, int sw, int sh, int sppr, uint32_t *dst, int dw, int dh, int dppr,
                 int smooth) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return;
    // Each table has one entry more than the destination has pixels. They are handed over zeroed,
    // as working space for scale_image, and must outlive that call.
    std::vector<int64_t> xtab(size_t(dw) + 1), ytab(size_t(dh) + 1);
    qmScaleJob job = {};
    job.src = src;
    job.dst = dst;
    job.src_width = sw, job.src_height = sh, job.dst_width = dw, job.dst_height = dh;
    job.src_ppr = sppr, job.dst_ppr = dppr;
    job.smooth = smooth;
    job.format = PIXFMT_ARGB32;
    job.bytes_per_pixel = 4;
    job.xtab = xtab.data();
    job.ytab = ytab.data();
    scale_image(&job);
}

void scale_words_part(const uint32_t *src, int sw, int sh, int sppr, int dw, int dh, int x0, int y0,
                      uint32_t *dst, int w, int h, int dppr, int smooth) {
    // The sums are made in 64 bits, so a large x0 or y0 cannot wrap round and pass the test.
    if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0 || x0 < 0 || y0 < 0 || int64_t(x0) + w > dw ||
        int64_t(y0) + h > dh)
        return;
    if (!smooth) {
        // the nearest method's columns k * step and its float row accumulator, from the part's corner
        const int64_t step = scale_nearest_step(float(sw) / float(dw), sw, dw);
        // The row position is carried from one next() to the next, so the y0 rows above the part
        // are stepped through and dropped. Computing the start by a multiplication could round
        // differently and pick other source rows than the whole scaling does.
        qmNearestRows rows(float(sh) / float(dh), sh);
        for (int y = 0; y < y0; y++)
            rows.next();
        for (int y = 0; y < h; y++) {
            const uint32_t *s = src + int64_t(rows.next()) * sppr;
            uint32_t *d = dst + int64_t(y) * dppr;
            // Columns are 16.16 fixed point, counted from the left edge of the whole picture: with
            // a step of 32768, x0 = 4 and x = 1 read source column 5 * 32768 >> 16 = 2.
            for (int x = 0; x < w; x++)
                d[x] = s[(int64_t(x0) + x) * step >> 16];
        }
        return;
    }
    // entry k of the smoothed method's position table is min(k * step, the last source position): the
    // part's entries come without the ones before them
    std::unique_ptr<int64_t[]> tabs(new (std::nothrow) int64_t[size_t(w) + size_t(h) + 2]);
    if (!tabs) return;
    auto part = [](int64_t *tab, int first, int count, int src_extent, int dst_extent) {
        // The step puts the last destination pixel on the last source pixel. From 3 to 5 pixels it
        // is 2 * 65536 / 4 = 32768, so a part starting at 2 gets 65536, 98304 and so on. A single
        // destination pixel takes step 0, which avoids dividing by zero.
        const int64_t step = dst_extent > 1 ? int64_t((src_extent - 1) * 65536.0 / (dst_extent - 1)) : 0;
        const int64_t last = (int64_t(src_extent) << 16) - 1;
        // The extra entry can lie past the picture when shrinking: from 5 to 3 pixels the step is
        // 131072, and entry 3 would be 393216, so it is held at 327679.
        for (int k = 0; k <= count; k++)
            tab[k] = std::min((int64_t(first) + k) * step, last);
    };
    qmScaleJob job = {};
    job.src = src, job.dst = dst;
    // The destination is described as the part alone; its place within dw x dh is carried only by
    // the two tables.
    job.src_width = sw, job.src_height = sh, job.dst_width = w, job.dst_height = h;
    job.src_ppr = sppr, job.dst_ppr = dppr;
    job.smooth = 1, job.format = PIXFMT_ARGB32, job.bytes_per_pixel = 4;
    job.xtab = tabs.get(), job.ytab = tabs.get() + w + 1;
    part(job.xtab, x0, w, sw, dw);
    part(job.ytab, y0, h, sh, dh);
    gfx_kernels.scale_smooth32(&job);
}

void pixels_from_bgra32(int width, void *dst, const uint32_t *src, int src_ppr, int rows, int dst_ppr,
                        int format) {
    for (int r = 0; r < rows; r++) {
        const auto *s = reinterpret_cast<const uint8_t *>(src + int64_t(r) * src_ppr);
        for (int c = 0; c < width; c++, s += 4) {
            const uint32_t a = s[0], R = s[1], G = s[2], B = s[3];
            // Channels lose their low bits without rounding. R 255, G 128, B 8 become 31, 32 (six
            // bits) and 1, which PIXFMT_RGB16 packs as 0xFC01 and its swapped form stores as
            // 0x01FC.
            const uint32_t r5 = R >> 3, g5 = G >> 3, g6 = G >> 2, b5 = B >> 3;
            uint16_t v16 = 0;
            bool is16 = true;
            switch (format) {
            case PIXFMT_RGB15:
            case PIXFMT_RGB15_SWAPPED: v16 = uint16_t(r5 << 10 | g5 << 5 | b5); break;
            case PIXFMT_BGR15:
            case PIXFMT_BGR15_SWAPPED: v16 = uint16_t(b5 << 10 | g5 << 5 | r5); break;
            case PIXFMT_RGB16:
            case PIXFMT_RGB16_SWAPPED: v16 = uint16_t(r5 << 11 | g6 << 5 | b5); break;
            case PIXFMT_BGR16:
            case PIXFMT_BGR16_SWAPPED: v16 = uint16_t(b5 << 11 | g6 << 5 | r5); break;
            default: is16 = false;
            }
            if (is16) {
                if (format == PIXFMT_RGB15_SWAPPED || format == PIXFMT_BGR15_SWAPPED ||
                    format == PIXFMT_RGB16_SWAPPED || format == PIXFMT_BGR16_SWAPPED)
                    v16 = uint16_t(v16 >> 8 | v16 << 8);
                static_cast<uint16_t *>(dst)[int64_t(r) * dst_ppr + c] = v16;
                continue;
            }
            // dst_ppr counts pixels, not bytes, so the 24-bit offset is multiplied by 3 while the
            // typed pointers scale by themselves.
            uint8_t *d8 = static_cast<uint8_t *>(dst) + (int64_t(r) * dst_ppr + c) * 3;
            uint32_t *d32 = static_cast<uint32_t *>(dst) + int64_t(r) * dst_ppr + c;
            uint32_t word;
            std::memcpy(&word, s, 4);
            switch (format) {
            case PIXFMT_RGB24: d8[0] = uint8_t(R), d8[1] = uint8_t(G), d8[2] = uint8_t(B); break;
            case PIXFMT_BGR24: d8[0] = uint8_t(B), d8[1] = uint8_t(G), d8[2] = uint8_t(R); break;
            case PIXFMT_ARGB32: *d32 = a << 24 | R << 16 | G << 8 | B; break;
            // The mask clears alpha, which is the low byte of the word as loaded on a
            // little-endian machine: bytes FF 10 20 30 give 0x30201000. PIXFMT_RGBA32 leaves its
            // low byte zero too, and only PIXFMT_ARGB32 keeps alpha.
            case PIXFMT_BGRA32: *d32 = word & ~uint32_t(0xFF); break;
            case PIXFMT_RGBA32: *d32 = R << 24 | G << 16 | B << 8; break;
            default: return;
            }
        }
    }
}
