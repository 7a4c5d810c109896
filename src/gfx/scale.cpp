// The scaling kernel: nearest sampling with a 16.16 step made from a float ratio, or bilinear
// sampling over position tables that map the first and last target pixels onto the first and last
// source pixels. Positions are 64-bit so that sources of 32,768 pixels and more scale too.
#include "gfx/scale.h"

#include <algorithm>
#include <cstring>

#include "gfx/kernels_internal.h"

using gfxk::mask_bit;
using gfxk::set_mask_bit;

// Turns the ratio r into a 16.16 step that keeps each sampled position inside the source. Rounding
// in the float ratio could push (dst_extent - 1) * step past the last source pixel, so the step is
// cut down until that product fits below src_extent << 16. A negative ratio becomes step 0, which
// repeats the first pixel. With 3 source and 2 target pixels, r is 1.5, the step is 98304 and the
// positions shift down to pixels 0 and 1.
int64_t scale_nearest_step(float r, int src_extent, int dst_extent) {
    int64_t step = int64_t(r * 65536.0f);
    if (step < 0) step = 0;
    if (dst_extent > 1) {
        const int64_t limit = (int64_t(src_extent) << 16) - 1; // last position allowed
        if ((dst_extent - 1) * step > limit) step = limit / (dst_extent - 1);
    }
    return step;
}

// Writes dst_extent + 1 entries, so tab must have room for one more than the target extent. From 4
// pixels to 7 the step is 3 * 65536 / 6 = 32768, half a source pixel, and tab[6] is exactly pixel
// 3. A target extent of 1 gives step 0 and avoids dividing by zero.
void scale_position_table(int64_t *tab, int src_extent, int dst_extent) {
    const int64_t step = dst_extent > 1 ? int64_t((src_extent - 1) * 65536.0 / (dst_extent - 1)) : 0;
    const int64_t cap = (int64_t(src_extent) << 16) - 1;
    int64_t v = 0;
    tab[0] = 0;
    for (int k = 1; k <= dst_extent; k++) {
        v += step;
        // The extra entry can run past the source. From 2 pixels to 2 the sum reaches 131072 at k
        // = 2 and is held at 131071, whose whole part is still pixel 1.
        if (v >= cap + 1) v = cap;
        tab[k] = v;
    }
}

namespace {

inline uint32_t swap16(uint32_t v) {
    return (v >> 8 & 255) | (v & 255) << 8;
}

// Copies whole pixels as T without looking at their channels, so one instance serves every format
// of that size. Row strides here count pixels, not bytes, and rows.next() is called once per
// target row, in order from the top.
template <typename T> void nearest_pixels(const qmScaleJob *j, float rx, float ry) {
    const int64_t step = scale_nearest_step(rx, j->src_width, j->dst_width);
    qmNearestRows rows(ry, j->src_height);
    const int w = j->dst_width;
    for (int y = 0; y < j->dst_height; y++) {
        const T *s = static_cast<const T *>(j->src) + int64_t(rows.next()) * j->src_ppr;
        T *d = static_cast<T *>(j->dst) + int64_t(y) * j->dst_ppr;
        int64_t pos = 0;
        int x = 0;
        // Four positions are derived from one pos, then the loop below finishes the zero to three
        // pixels left over; a width of 10 takes two rounds and two single pixels.
        for (; x + 4 <= w; x += 4) {
            d[x] = s[pos >> 16];
            d[x + 1] = s[(pos + step) >> 16];
            d[x + 2] = s[(pos + 2 * step) >> 16];
            d[x + 3] = s[(pos + 3 * step) >> 16];
            pos += 4 * step;
        }
        for (; x < w; x++, pos += step)
            d[x] = s[pos >> 16];
    }
}

} // namespace

void scale_mask_nearest(const qmScaleJob *j, float rx, float ry) {
    const int64_t step = scale_nearest_step(rx, j->src_width, j->dst_width);
    qmNearestRows rows(ry, j->src_height);
    for (int y = 0; y < j->dst_height; y++) {
        const uint8_t *s = j->src_mask + int64_t(rows.next()) * j->src_mask_bpr;
        uint8_t *d = j->dst_mask + int64_t(y) * j->dst_mask_bpr;
        int64_t pos = 0;
        // src_x shifts only the source bit index; target bits start at 0 in each row.
        for (int x = 0; x < j->dst_width; x++, pos += step)
            set_mask_bit(d, x, mask_bit(s, int(j->src_x + (pos >> 16))));
    }
}

void scale_plane_nearest(const qmScaleJob *j, float rx, float ry) {
    const int64_t step = scale_nearest_step(rx, j->src_width, j->dst_width);
    qmNearestRows rows(ry, j->src_height);
    for (int y = 0; y < j->dst_height; y++) {
        const uint8_t *s = j->src_plane + int64_t(rows.next()) * j->src_plane_bpr;
        uint8_t *d = j->dst_plane + int64_t(y) * j->dst_plane_bpr;
        int64_t pos = 0;
        for (int x = 0; x < j->dst_width; x++, pos += step)
            d[x] = s[pos >> 16];
    }
}

// Spreads a pixel into q as red, green, blue, alpha. Formats 0 to 7 don't write q[3], and an
// unknown format writes nothing, so the caller must initialise q.
void unpack_pixel(int format, const void *pixel, uint8_t q[4]) {
    if (format >= 0 && format <= 7) {
        uint16_t w16;
        std::memcpy(&w16, pixel, 2);
        uint32_t v = w16;
        // The bytes must be put in order before the fields are cut out, since the green field
        // straddles both.
        if (format == 2 || format == 3 || format == 6 || format == 7) v = swap16(v);
        int hi, g, lo;
        // Formats from 4 up carry six green bits, the lower ones five. Fields are shifted up
        // without filling the low bits, so a full five-bit field becomes 248, not 255.
        if (format >= 4)
            hi = int(v >> 11 & 31) << 3, g = int(v >> 5 & 63) << 2, lo = int(v & 31) << 3;
        else
            hi = int(v >> 10 & 31) << 3, g = int(v >> 5 & 31) << 3, lo = int(v & 31) << 3;
        const bool bgr = format & 1;
        q[0] = uint8_t(bgr ? lo : hi), q[1] = uint8_t(g), q[2] = uint8_t(bgr ? hi : lo);
        return;
    }
    uint32_t p;
    switch (format) {
    case 10:
        std::memcpy(&p, pixel, 4), q[0] = uint8_t(p >> 16), q[1] = uint8_t(p >> 8), q[2] = uint8_t(p),
                                   q[3] = uint8_t(p >> 24);
        break;
    case 11:
        std::memcpy(&p, pixel, 4), q[2] = uint8_t(p >> 24), q[1] = uint8_t(p >> 16), q[0] = uint8_t(p >> 8),
                                   q[3] = uint8_t(p);
        break;
    case 12:
        std::memcpy(&p, pixel, 4), q[0] = uint8_t(p >> 24), q[1] = uint8_t(p >> 16), q[2] = uint8_t(p >> 8),
                                   q[3] = uint8_t(p);
        break;
    case 13:
        std::memcpy(&p, pixel, 4), q[3] = uint8_t(p >> 24), q[2] = uint8_t(p >> 16), q[1] = uint8_t(p >> 8),
                                   q[0] = uint8_t(p);
        break;
    default: break;
    }
}

// Inverse of unpack_pixel: low channel bits are dropped, alpha is ignored for 16-bit formats, and
// an unknown format leaves the pixel unwritten.
void pack_pixel(int format, void *pixel, const uint8_t q[4]) {
    const uint32_t R = q[0], G = q[1], B = q[2], A = q[3];
    if (format >= 0 && format <= 7) {
        const bool bgr = format & 1;
        const uint32_t hi = bgr ? B : R, lo = bgr ? R : B;
        uint32_t v = format >= 4 ? ((hi & 0xF8) << 8) | ((G & 0xFC) << 3) | (lo >> 3)
                                 : ((hi & 0xF8) << 7) | ((G & 0xF8) << 2) | (lo >> 3);
        // Swapping comes last, once all fields are in place.
        if (format == 2 || format == 3 || format == 6 || format == 7) v = swap16(v);
        const uint16_t w16 = uint16_t(v);
        std::memcpy(pixel, &w16, 2);
        return;
    }
    uint32_t p;
    switch (format) {
    case 10: p = A << 24 | R << 16 | G << 8 | B; break;
    case 11: p = B << 24 | G << 16 | R << 8 | A; break;
    case 12: p = R << 24 | G << 16 | B << 8 | A; break;
    case 13: p = A << 24 | B << 16 | G << 8 | R; break;
    default: return;
    }
    std::memcpy(pixel, &p, 4);
}

namespace {

// Blends a towards b with f from 0 to 65535, so b itself is never fully weighted. The shift of a
// negative product rounds down: 0 to 255 and 255 to 0 at f = 32768 both give 127.
inline int lerp(int a, int b, int f) {
    return a + (((b - a) * f) >> 16);
}

// BPP 0 means the colour pixels are neither read nor written, leaving only the plane or mask to
// scale. The tables in the job must be filled first.
template <int FMT, int BPP> void smooth_rows(const qmScaleJob *j) {
    const bool pixels = BPP != 0;
    const bool plane = j->src_plane != nullptr;
    const bool mask = !plane && j->src_mask != nullptr;
    const int sw = j->src_width, sh = j->src_height;
    for (int y = 0; y < j->dst_height; y++) {
        const int sy = int(j->ytab[y] >> 16), fy = int(j->ytab[y] & 0xFFFF);
        // The last row has no row below it and is blended with itself, which keeps the read inside
        // the source.
        const int sy1 = sy < sh - 1 ? sy + 1 : sy;
        const uint8_t *s0 =
            pixels ? static_cast<const uint8_t *>(j->src) + int64_t(sy) * j->src_ppr * BPP : nullptr;
        const uint8_t *s1 =
            pixels ? static_cast<const uint8_t *>(j->src) + int64_t(sy1) * j->src_ppr * BPP : nullptr;
        const uint8_t *p0 = plane ? j->src_plane + int64_t(sy) * j->src_plane_bpr : nullptr;
        const uint8_t *p1 = plane ? j->src_plane + int64_t(sy1) * j->src_plane_bpr : nullptr;
        uint8_t *d = pixels ? static_cast<uint8_t *>(j->dst) + int64_t(y) * j->dst_ppr * BPP : nullptr;
        uint8_t *dp = plane ? j->dst_plane + int64_t(y) * j->dst_plane_bpr : nullptr;
        const uint8_t *ms = mask ? j->src_mask + int64_t(sy) * j->src_mask_bpr : nullptr;
        uint8_t *md = mask ? j->dst_mask + int64_t(y) * j->dst_mask_bpr : nullptr;
        for (int x = 0; x < j->dst_width; x++) {
            const int sx = int(j->xtab[x] >> 16), fx = int(j->xtab[x] & 0xFFFF);
            const int sx1 = sx < sw - 1 ? sx + 1 : sx;
            uint8_t q00[4] = {}, q01[4] = {}, q10[4] = {}, q11[4] = {};
            if (pixels) {
                unpack_pixel(FMT, s0 + sx * BPP, q00);
                unpack_pixel(FMT, s0 + sx1 * BPP, q01);
                unpack_pixel(FMT, s1 + sx * BPP, q10);
                unpack_pixel(FMT, s1 + sx1 * BPP, q11);
            }
            // Plane samples take over the alpha slot, replacing any alpha from the pixel, so they
            // pass through the same blend.
            if (plane) q00[3] = p0[sx], q01[3] = p0[sx1], q10[3] = p1[sx], q11[3] = p1[sx1];
            uint8_t out[4];
            // Without pixels only slot 3 is worth computing.
            for (int c = pixels ? 0 : 3; c < 4; c++) {
                const int top = lerp(q00[c], q01[c], fx), bottom = lerp(q10[c], q11[c], fx);
                out[c] = uint8_t(lerp(top, bottom, fy));
            }
            if (pixels) pack_pixel(FMT, d + x * BPP, out);
            if (plane) dp[x] = out[3];
            // Single bits can't be blended, so the mask takes the pixel at the whole part of the
            // position.
            if (mask) set_mask_bit(md, x, mask_bit(ms, j->src_x + sx));
        }
    }
}

void smooth(const qmScaleJob *j) {
    // Both tables are filled before any kernel is chosen, because the row code reads its positions
    // from them.
    scale_position_table(j->xtab, j->src_width, j->dst_width);
    scale_position_table(j->ytab, j->src_height, j->dst_height);
    const int bpp = j->bytes_per_pixel;
    const int f = j->format;
    if (bpp == 4 && f >= 10 && f <= 13 && !j->src_plane) return gfx_kernels.scale_smooth32(j);
    // These four cases are reached only when a plane is present.
    if (bpp == 4 && f == 10) return smooth_rows<10, 4>(j);
    if (bpp == 4 && f == 11) return smooth_rows<11, 4>(j);
    if (bpp == 4 && f == 12) return smooth_rows<12, 4>(j);
    if (bpp == 4 && f == 13) return smooth_rows<13, 4>(j);
    if (bpp == 2 && f >= 0 && f <= 7) {
        switch (f) {
        case 0: return smooth_rows<0, 2>(j);
        case 1: return smooth_rows<1, 2>(j);
        case 2: return smooth_rows<2, 2>(j);
        case 3: return smooth_rows<3, 2>(j);
        case 4: return smooth_rows<4, 2>(j);
        case 5: return smooth_rows<5, 2>(j);
        case 6: return smooth_rows<6, 2>(j);
        default: return smooth_rows<7, 2>(j);
        }
    }
    // pixels that are not resampled stay; the plane (or the mask) still is
    smooth_rows<14, 0>(j);
}

} // namespace

// Expects xtab and ytab to be filled already, and treats any format other than 10, 11 and 12 as
// 13.
void scale_smooth32_generic(const qmScaleJob *j) {
    switch (j->format) {
    case 10: return smooth_rows<10, 4>(j);
    case 11: return smooth_rows<11, 4>(j);
    case 12: return smooth_rows<12, 4>(j);
    default: return smooth_rows<13, 4>(j);
    }
}

// Entry point that picks the sampling method. Empty extents return before the divisions; the
// ratios are source pixels per target pixel, so 640 to 320 gives 2.0.
void scale_image(const qmScaleJob *j) {
    if (j->src_width <= 0 || j->src_height <= 0 || j->dst_width <= 0 || j->dst_height <= 0) return;
    const float rx = float(j->src_width) / float(j->dst_width);
    const float ry = float(j->src_height) / float(j->dst_height);
    // Without colour pixels, nearest sampling is used even if smooth is set. This path scales mask
    // and plane independently, whereas the smooth one skips the mask when a plane exists.
    if (!j->src || !j->smooth) {
        if (j->src_mask) scale_mask_nearest(j, rx, ry);
        if (j->src_plane) scale_plane_nearest(j, rx, ry);
        if (!j->src) return;
        if (j->bytes_per_pixel == 4)
            nearest_pixels<uint32_t>(j, rx, ry);
        else if (j->bytes_per_pixel == 2)
            nearest_pixels<uint16_t>(j, rx, ry);
        return;
    }
    // A smooth job without both tables returns with the target untouched.
    if (!j->xtab || !j->ytab) return;
    smooth(j);
}
