// Alpha and mask blits: the three alpha kernels for 4- and 2-byte pixels, masked copies and stamps,
// plane-to-mask conversion, the mask-limited copy, fills, plane scaling and the ARGB stores.
#include <cassert>

#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// Kernel 2's arithmetic on 8-bit channels; A is the new target alpha.
struct over_weights {
    // A equals as + k for 8-bit alphas, so the two weights used in over_channel add up to its
    // divisor.
    uint32_t A, k, as;
};
// k is what the source leaves of the old target alpha. For as = 128 and ad = 64, w is 127 * 64 =
// 8128, k is 8255 / 255 = 32 and A is 40895 / 255 = 160.
inline over_weights over_of(uint32_t as, uint32_t ad) {
    const uint32_t w = (255 - as) * ad;
    uint32_t A = (as * 255 + w + 127) / 255;
    if (A > 255) A = 255;
    return {A, (w + 127) / 255, as};
}
// Rounded to the nearest by half the divisor, so that over a transparent target (k = 0) a source of
// any alpha keeps its colour exactly.
inline uint32_t over_channel(uint32_t d, uint32_t s, const over_weights &o) {
    // A must not be 0, which the callers ensure by skipping as = 0. With d = 200, s = 100 and the
    // weights 32 and 128 of A = 160, v is (6400 + 12800 + 80) / 160 = 120.
    const uint32_t v = (d * o.k + s * o.as + o.A / 2) / o.A;
    return v > 255 ? 255 : v;
}

} // namespace

// The background is read from under at the target's own coordinates, so both buffers must share
// one origin, though their row lengths may differ. The weight belongs to the source: 0 shows the
// background, 255 the source.
void alpha_blend_pixels32_generic(const qmAlphaBlit *b, const void *under, int under_ppr) {
    const int f = b->format;
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        const uint8_t *a = at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        const uint32_t *u = at<uint32_t>(under, b->dst_x, b->dst_y + y, under_ppr);
        uint32_t *d = at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        // With a separate background even a pixel of weight 0 must be written, or the target would
        // keep its old contents there. When both are the same row, the pixel already holds the
        // right value.
        const bool apart = u != d;
        for (int x = 0; x < b->width; x++) {
            const int w = a[x];
            if (w == 0) {
                if (apart) d[x] = u[x];
                continue;
            }
            if (w == 255) {
                d[x] = s[x];
                continue;
            }
            d[x] = from_rgb(f, blend_rgb(to_rgb(f, s[x]), to_rgb(f, u[x]), w));
        }
    }
}

// Kernels trust their callers; debug builds check what a caller must never leave out.
[[maybe_unused]] static bool empty(int width, int height) {
    return width <= 0 || height <= 0;
}

// Blends in place by passing the target as its own background.
void alpha_blend_pixels32(const qmAlphaBlit *b) {
    assert(empty(b->width, b->height) || (b->src && b->alpha && b->dst)); // kernel 0 always needs a source
    gfx_kernels.alpha_blend32(b, b->dst, b->dst_ppr);
}

void alpha_blend_under_pixels32(const qmAlphaBlit *b, const void *under, int under_ppr) {
    assert(empty(b->width, b->height) || (b->src && b->alpha && b->dst && under));
    gfx_kernels.alpha_blend32(b, under, under_ppr);
}

void alpha_copy_pixels32(const qmAlphaBlit *b) {
    gfx_kernels.alpha_copy32(b);
}

// The weight is only a switch: 1 copies a pixel as fully as 255 does. Without a source, b->colour
// is written as it stands, so it must already be in the target's format.
void alpha_copy_pixels32_generic(const qmAlphaBlit *b) {
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = b->src ? at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        const uint8_t *a = at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        uint32_t *d = at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++)
            if (a[x]) d[x] = s ? s[x] : b->colour;
    }
}

// Reads the target's alpha plane but does not update it. A caller that keeps the plane in step has
// to do so after this call, because the weights need the old alpha.
void alpha_over_pixels32(const qmAlphaBlit *b) {
    assert(empty(b->width, b->height) || (b->alpha && b->dst_alpha && b->dst));
    const int f = b->format;
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = b->src ? at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        const uint8_t *a = at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        const uint8_t *da = at<uint8_t>(b->dst_alpha, b->dst_x, b->dst_y + y, b->dst_alpha_bpr);
        uint32_t *d = at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++) {
            const uint32_t as = a[x];
            // Besides saving work, this keeps A from becoming 0 over a transparent target, where
            // over_channel would divide by it.
            if (as == 0) continue;
            const uint32_t sp = s ? s[x] : b->colour;
            if (as == 255) {
                d[x] = sp;
                continue;
            }
            const over_weights o = over_of(as, da[x]);
            const uint32_t sc = to_rgb(f, sp), dc = to_rgb(f, d[x]);
            const uint32_t r = over_channel(dc >> 16 & 255, sc >> 16 & 255, o);
            const uint32_t g = over_channel(dc >> 8 & 255, sc >> 8 & 255, o);
            const uint32_t bl = over_channel(dc & 255, sc & 255, o);
            d[x] = from_rgb(f, r << 16 | g << 8 | bl);
        }
    }
}

// Works in place like alpha_blend_pixels32, but mixes in 565 order: both pixels are converted from
// the format, blended and converted back. Weights 0 and 255 need no conversion.
void alpha_blend_pixels16(const qmAlphaBlit *b) {
    assert(empty(b->width, b->height) || (b->src && b->alpha && b->dst));
    const int f = b->format;
    for (int y = 0; y < b->height; y++) {
        const uint16_t *s = at<uint16_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        const uint8_t *a = at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        uint16_t *d = at<uint16_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++) {
            const int w = a[x];
            if (w == 0) continue;
            if (w == 255) {
                d[x] = s[x];
                continue;
            }
            d[x] = uint16_t(
                rgb565_to_pix16(f, blend_565(pix16_to_rgb565(f, s[x]), pix16_to_rgb565(f, d[x]), w)));
        }
    }
}

void alpha_copy_pixels16(const qmAlphaBlit *b) {
    for (int y = 0; y < b->height; y++) {
        const uint16_t *s = b->src ? at<uint16_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        const uint8_t *a = at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        uint16_t *d = at<uint16_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++)
            if (a[x]) d[x] = s ? s[x] : uint16_t(b->colour);
    }
}

void alpha_over_pixels16(const qmAlphaBlit *b) {
    assert(empty(b->width, b->height) || (b->alpha && b->dst_alpha && b->dst));
    const int f = b->format;
    for (int y = 0; y < b->height; y++) {
        const uint16_t *s = b->src ? at<uint16_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        const uint8_t *a = at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        const uint8_t *da = at<uint8_t>(b->dst_alpha, b->dst_x, b->dst_y + y, b->dst_alpha_bpr);
        uint16_t *d = at<uint16_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++) {
            const uint32_t as = a[x];
            if (as == 0) continue;
            const uint32_t sp = s ? s[x] : (b->colour & 0xFFFF);
            if (as == 255) {
                d[x] = uint16_t(sp);
                continue;
            }
            const over_weights o = over_of(as, da[x]);
            const uint32_t sc = pix16_to_rgb565(f, sp), dc = pix16_to_rgb565(f, d[x]);
            // over_channel works on 8-bit values, so 5-bit channels are shifted up by 3 and green
            // by 2, then back. Over a transparent target a red of 31 becomes 248 and returns as
            // 31.
            const uint32_t r = over_channel((dc >> 11) << 3, (sc >> 11) << 3, o) >> 3;
            const uint32_t g = over_channel((dc >> 5 & 63) << 2, (sc >> 5 & 63) << 2, o) >> 2;
            const uint32_t bl = over_channel((dc & 31) << 3, (sc & 31) << 3, o) >> 3;
            d[x] = uint16_t(rgb565_to_pix16(f, r << 11 | g << 5 | bl));
        }
    }
}

// The index is the kernel number: 0 blends, 1 copies, 2 composes over a target with its own alpha.
// Both tables must keep the same order.
const alpha_kernel_fn alpha_kernels32[3] = {alpha_blend_pixels32, alpha_copy_pixels32, alpha_over_pixels32};
const alpha_kernel_fn alpha_kernels16[3] = {alpha_blend_pixels16, alpha_copy_pixels16, alpha_over_pixels16};

namespace {

template <typename T> void mask_copy(const qmMaskBlit *b) {
    for (int y = 0; y < b->height; y++) {
        const T *s = at<T>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        // The mask shares the source's coordinates. The pointer stays at the start of the row
        // because mask_bit takes a column in bits: src_x = 10 and x = 3 test bit 13.
        const uint8_t *m = b->mask + int64_t(b->src_y + y) * b->mask_bpr;
        T *d = at<T>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++)
            if (mask_bit(m, b->src_x + x)) d[x] = s[x];
    }
}

// Unlike in mask_copy, the mask has an origin of its own here. The value is cut to the pixel size,
// and pixels whose bit is clear are kept.
template <typename T> void mask_stamp(const qmMaskStamp *b) {
    const T v = T(b->value);
    for (int y = 0; y < b->height; y++) {
        const uint8_t *m = b->mask + int64_t(b->mask_y + y) * b->mask_bpr;
        T *d = at<T>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++)
            if (mask_bit(m, b->mask_x + x)) d[x] = v;
    }
}

} // namespace

void mask_copy_pixels32(const qmMaskBlit *b) {
    mask_copy<uint32_t>(b);
}
void mask_copy_pixels16(const qmMaskBlit *b) {
    mask_copy<uint16_t>(b);
}
void mask_stamp_pixels32(const qmMaskStamp *b) {
    mask_stamp<uint32_t>(b);
}
void mask_stamp_pixels16(const qmMaskStamp *b) {
    mask_stamp<uint16_t>(b);
}

void mask_stamp_plane(const qmPlaneStamp *b) {
    for (int y = 0; y < b->height; y++) {
        const uint8_t *m = b->mask + int64_t(b->mask_y + y) * b->mask_bpr;
        uint8_t *d = b->dst + int64_t(b->dst_y + y) * b->dst_bpr + b->dst_x;
        for (int x = 0; x < b->width; x++)
            if (mask_bit(m, b->mask_x + x)) d[x] = b->value;
    }
}

// x, y and mask_x, mask_y are positions in one coordinate system, so their difference is the place
// in the mask: x = 50 and mask_x = 40 start at column 10. Nothing is clipped, so the area must lie
// within the mask.
void mask_limited_copy(const qmMaskToMask *b) {
    for (int y = 0; y < b->height; y++) {
        const uint8_t *m = b->mask + int64_t(b->y - b->mask_y + y) * b->mask_bpr;
        const int mc = b->x - b->mask_x;
        // A source selects the byte-plane form, in which source and target share dst_x and dst_y.
        // Bytes outside the mask are overwritten with fill, not kept.
        if (b->src) {
            const uint8_t *s = b->src + int64_t(b->dst_y + y) * b->src_bpr + b->dst_x;
            uint8_t *d = b->dst + int64_t(b->dst_y + y) * b->dst_bpr + b->dst_x;
            for (int x = 0; x < b->width; x++)
                d[x] = mask_bit(m, mc + x) ? s[x] : b->fill;
        } else {
            // Without a source the target is a bit mask. Its rows are stepped by dst_mask_bpr,
            // like those of dst_mask, so both must have the same row length.
            uint8_t *d = b->dst + int64_t(b->dst_y + y) * b->dst_mask_bpr;
            const uint8_t *dm = b->dst_mask ? b->dst_mask + int64_t(b->dst_y + y) * b->dst_mask_bpr : nullptr;
            for (int x = 0; x < b->width; x++) {
                const int c = b->dst_x + x;
                // Bits outside the mask are cleared, not kept. dst_mask, if given, narrows the
                // result further; its bit is read before the target's is set, so the two may be
                // the same buffer.
                set_mask_bit(d, c, mask_bit(m, mc + x) && (!dm || mask_bit(dm, c)));
            }
        }
    }
}

void plane_to_mask_kernel(const uint8_t *plane, uint8_t *mask, int plane_bpr, int mask_bpr, int mode,
                          const qmPlaneToMask *b) {
    // An unknown mode leaves the mask untouched.
    if (mode < MASKVISIBLE || mode > MASKOR) return;
    for (int y = 0; y < b->height; y++) {
        const uint8_t *p = plane + int64_t(b->src_y + y) * plane_bpr + b->src_x;
        uint8_t *m = mask + int64_t(b->mask_y + y) * mask_bpr;
        for (int x = 0; x < b->width; x++) {
            // A hit is a byte that differs from the key, or equals it when invert is set. The key
            // is cut to a byte first, so -1 compares as 255.
            const bool hit = b->invert ? p[x] == uint8_t(b->key) : p[x] != uint8_t(b->key);
            const int c = b->mask_x + x;
            // The first three modes set or clear each bit, so old contents do not matter. The
            // other three combine with the old bits and need a mask that is already filled in.
            switch (mode) {
            case MASKVISIBLE:
            case MASKVANILLACOPY: set_mask_bit(m, c, hit); break;
            case MASKINVISIBLE: set_mask_bit(m, c, !hit); break;
            case MASKXOR:
                if (hit) set_mask_bit(m, c, !mask_bit(m, c));
                break;
            case MASKAND: // a logical and, as combining masks does: cleared where the test fails
                if (!hit) set_mask_bit(m, c, false);
                break;
            case MASKOR:
                if (hit) set_mask_bit(m, c, true);
                break;
            }
        }
    }
}

// The row offset is computed in 64 bits, since row times row length can pass the int range: 50000
// * 50000 is 2500000000. The fills do not clip, so the rectangle must fit the buffer.
void fill_plane_kernel(uint8_t *base, int x, int y, int width, int height, int bytes_per_row, uint8_t value) {
    for (int r = 0; r < height; r++) {
        uint8_t *d = base + int64_t(y + r) * bytes_per_row + x;
        for (int i = 0; i < width; i++)
            d[i] = value;
    }
}

void fill_pixels32_generic(uint32_t *base, int ppr, int x, int y, int width, int height, uint32_t value) {
    for (int r = 0; r < height; r++) {
        uint32_t *d = base + int64_t(y + r) * ppr + x;
        for (int i = 0; i < width; i++)
            d[i] = value;
    }
}

void fill_pixels16_generic(uint16_t *base, int ppr, int x, int y, int width, int height, uint32_t value) {
    for (int r = 0; r < height; r++) {
        uint16_t *d = base + int64_t(y + r) * ppr + x;
        for (int i = 0; i < width; i++)
            d[i] = uint16_t(value);
    }
}

// ppr counts pixels, and a row has to reach the right edge of the rectangle; debug builds check
// this before the kernel runs.
void fill_pixels32(uint32_t *base, int ppr, int x, int y, int width, int height, uint32_t value) {
    assert(empty(width, height) || (base && ppr >= x + width));
    gfx_kernels.fill32(base, ppr, x, y, width, height, value);
}
void fill_pixels16(uint16_t *base, int ppr, int x, int y, int width, int height, uint32_t value) {
    gfx_kernels.fill16(base, ppr, x, y, width, height, value);
}

// Scales whole rows, padding included, so both planes must have this row length. The division
// truncates: a factor of 128 turns 200 into 25600 / 255 = 100, while 255 changes nothing. In-place
// use works, as each byte depends on itself alone.
void scale_plane_bytes(const uint8_t *src, uint8_t *dst, int factor, int rows, int bytes_per_row) {
    if (rows <= 0 || bytes_per_row <= 0) return;
    const int64_t n = int64_t(rows) * bytes_per_row;
    for (int64_t i = 0; i < n; i++)
        dst[i] = uint8_t(factor * src[i] / 255);
}

void argb_store_pixels32_generic(const qmArgbStore *b) {
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        uint32_t *d = at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        // ARGB32 needs no conversion, so the alpha byte is stored along with the colour.
        if (b->format == PIXFMT_ARGB32) {
            for (int x = 0; x < b->width; x++)
                d[x] = s[x];
        } else {
            for (int x = 0; x < b->width; x++)
                d[x] = from_rgb(b->format, s[x]);
        }
    }
}

void argb_store_pixels32(const qmArgbStore *b) {
    assert(empty(b->width, b->height) ||
           (b->src && b->dst && b->format >= PIXFMT_ARGB32 && b->format <= PIXFMT_ABGR32));
    gfx_kernels.argb_store32(b);
}

void argb_store_pixels16(const qmArgbStore *b) {
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        uint16_t *d = at<uint16_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        for (int x = 0; x < b->width; x++)
            d[x] = uint16_t(rgb_to_pixel(s[x], b->format, 0));
    }
}

// Takes the top byte of each pixel, so 0x80FF0000 gives 0x80. src_ppr counts pixels, plane_bpr
// bytes.
void argb_alpha_to_plane_generic(const uint32_t *src, int width, int height, int src_ppr, uint8_t *plane,
                                 int plane_bpr) {
    for (int y = 0; y < height; y++) {
        const uint32_t *s = src + int64_t(y) * src_ppr;
        uint8_t *d = plane + int64_t(y) * plane_bpr;
        for (int x = 0; x < width; x++)
            d[x] = uint8_t(s[x] >> 24);
    }
}

void argb_alpha_to_plane(const uint32_t *src, int width, int height, int src_ppr, uint8_t *plane,
                         int plane_bpr) {
    gfx_kernels.alpha_to_plane(src, width, height, src_ppr, plane, plane_bpr);
}
