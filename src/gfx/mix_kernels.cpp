// Mix kernels (a source over a target at a level, through a mask, without a transparent pen) and
// pixelate kernels (cells of the colour of their top-left pixel) for 32-bit and 16-bit targets.
#include "gfx/mix_kernels.h"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "gfx/kernels.h"
#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// s + floor((d - s) * (255 - level) / 256): the level weighs the source, so 255 gives s exactly.
inline int mix_channel(int s, int d, int keep) {
    // The difference may be negative and the shift then floors, so rounding leans downward. With
    // keep 255 (level 0), s 0 and d 200 give 51000 >> 8 = 199, one short of the target, while s
    // 200 and d 0 give 200 - 200 = 0.
    return s + (((d - s) * keep) >> 8);
}

inline uint32_t mix_rgb(uint32_t s, uint32_t d, int keep) {
    const int r = mix_channel(int(s >> 16 & 255), int(d >> 16 & 255), keep);
    const int g = mix_channel(int(s >> 8 & 255), int(d >> 8 & 255), keep);
    const int b = mix_channel(int(s & 255), int(d & 255), keep);
    return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

// Red and blue at 5 bits; green widened from 6 to 8 bits, mixed, and truncated back.
inline uint32_t mix_565(uint32_t s, uint32_t d, int keep) {
    const int r = mix_channel(int(s >> 11), int(d >> 11), keep);
    // Both shifts floor, so the result equals a mix of the plain 6-bit fields: s 10, d 20 and keep
    // 127 give 40 + 19 = 59, then 14, just as 10 + 4 does.
    const int g = mix_channel(int(s >> 5 & 63) << 2, int(d >> 5 & 63) << 2, keep) >> 2;
    const int b = mix_channel(int(s & 31), int(d & 31), keep);
    return uint32_t(r) << 11 | uint32_t(g) << 5 | uint32_t(b);
}

// Null stands for no mask, and callers test the row before reading a bit. The 64-bit product keeps
// the byte offset from overflowing an int.
inline const uint8_t *mask_row(const qmMixJob *j, int y) {
    return j->mask ? j->mask + int64_t(y) * j->mask_bpr : nullptr;
}

// The whole-picture mix of the 32-bit byte orders, four pixels at a time: s + floor((d - s) keep / 256)
// is floor((s (256 - keep) + d keep) / 256), which stays below 2^16 on every byte; the byte that
// holds no colour comes out 0 as from_rgb makes it.
void mix_rows_sse2(const qmMixJob *j, int keep) {
    // BGRA32 and RGBA32 words hold no colour in their lowest byte, the other two orders none in
    // their highest. The channels need no sorting, since every byte gets the same weights.
    const uint32_t colour_bytes =
        j->format == PIXFMT_BGRA32 || j->format == PIXFMT_RGBA32 ? 0xFFFFFF00u : 0x00FFFFFFu;
    const __m128i zero = _mm_setzero_si128(), colour = _mm_set1_epi32(int(colour_bytes));
    // The weights add up to 256, so the largest sum is 255 * 256 = 65280, which fits 16 unsigned
    // bits. This relies on a level of 0 to 255. For s 10, d 200 and keep 127, (1290 + 25400) >> 8
    // = 104, as mix_channel gives with 10 + 94.
    const __m128i wd = _mm_set1_epi16(short(keep)), ws = _mm_set1_epi16(short(256 - keep));
    for (int y = 0; y < j->height; y++) {
        const uint32_t *s = at<uint32_t>(j->src, j->src_x, j->src_y + y, j->src_ppr);
        uint32_t *d = at<uint32_t>(j->dst, j->dst_x, j->dst_y + y, j->dst_ppr);
        int x = 0;
        for (; x + 4 <= j->width; x += 4) {
            const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
            const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + x));
            // Sums can pass 32767, so the shift has to be the logical one; an arithmetic shift
            // would take them for negative numbers.
            const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(sv, zero), ws),
                                                            _mm_mullo_epi16(_mm_unpacklo_epi8(dv, zero), wd)),
                                              8);
            const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(sv, zero), ws),
                                                            _mm_mullo_epi16(_mm_unpackhi_epi8(dv, zero), wd)),
                                              8);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x),
                             _mm_and_si128(_mm_packus_epi16(lo, hi), colour));
        }
        // The last one to three pixels, or a whole row narrower than four, take the scalar route,
        // with the same rounding as the lanes.
        for (; x < j->width; x++)
            d[x] = from_rgb(j->format, mix_rgb(to_rgb(j->format, s[x]), to_rgb(j->format, d[x]), keep));
    }
}

} // namespace

// Each source pixel or pen is brought to 0x00RRGGBB, mixed with the target pixel in that form and
// stored back in the target's byte order.
void mix_brush_pixels32(const qmMixJob *j) {
    const int f = j->format, keep = 255 - j->level;
    const bool pens = j->src_bytes_per_pixel == 1;
    // The lanes can neither skip pixels nor look up pens, so masks and palette sources stay with
    // the loop below. The range test relies on the four 32-bit formats having consecutive numbers.
    // At the generic level the loop does everything, which lets the two be compared.
    if (!pens && !j->mask && f >= PIXFMT_ARGB32 && f <= PIXFMT_ABGR32 &&
        std::strcmp(gfx_fast_path_level(), "generic") != 0)
        return mix_rows_sse2(j, keep);
    for (int y = 0; y < j->height; y++) {
        const uint8_t *m = mask_row(j, y);
        uint32_t *d = at<uint32_t>(j->dst, j->dst_x, j->dst_y + y, j->dst_ppr);
        for (int x = 0; x < j->width; x++) {
            if (m && !mask_bit(m, j->src_x + x)) continue;
            uint32_t s;
            if (pens) {
                const int pen = *at<uint8_t>(j->src, j->src_x + x, j->src_y + y, j->src_ppr);
                // Pens run from 0 to 255, so a negative transparent_pen matches none of them.
                if (pen == j->transparent_pen) continue;
                s = j->palette[pen] & 0xFFFFFF;
            } else {
                s = to_rgb(f, *at<uint32_t>(j->src, j->src_x + x, j->src_y + y, j->src_ppr));
            }
            d[x] = from_rgb(f, mix_rgb(s, to_rgb(f, d[x]), keep));
        }
    }
}

void mix_brush_pixels16(const qmMixJob *j) {
    const int f = j->format, keep = 255 - j->level;
    const bool pens = j->src_bytes_per_pixel == 1;
    const bool direct = f == PIXFMT_RGB16;
    uint16_t pal[256];
    // The palette is converted once to R5G6B5, whatever the target's format, because mix_565 works
    // on those fields; the result is converted afterwards. All 256 entries are read, even those no
    // pixel uses.
    if (pens)
        for (int i = 0; i < 256; i++)
            pal[i] = uint16_t(rgb_to_pixel(j->palette[i], PIXFMT_RGB16, 0));
    for (int y = 0; y < j->height; y++) {
        const uint8_t *m = mask_row(j, y);
        uint16_t *d = at<uint16_t>(j->dst, j->dst_x, j->dst_y + y, j->dst_ppr);
        for (int x = 0; x < j->width; x++) {
            if (m && !mask_bit(m, j->src_x + x)) continue;
            uint32_t s;
            if (pens) {
                const int pen = *at<uint8_t>(j->src, j->src_x + x, j->src_y + y, j->src_ppr);
                if (pen == j->transparent_pen) continue;
                s = pal[pen];
            } else {
                s = *at<uint16_t>(j->src, j->src_x + x, j->src_y + y, j->src_ppr);
                if (!direct) s = pix16_to_rgb565(f, s);
            }
            const uint32_t t = direct ? d[x] : pix16_to_rgb565(f, d[x]);
            const uint32_t r = mix_565(s, t, keep);
            d[x] = uint16_t(direct ? r : rgb565_to_pix16(f, r));
        }
    }
}

namespace {

// One walk over the cells for every pixel size. colour_of(px, py, &colour, &alpha) answers whether
// the cell is visible; fill(px, py, w, h, colour) writes the target pixels.
template <typename Colour, typename Fill> void pixelate_cells(const qmFxJob *j, Colour colour_of, Fill fill) {
    // A size below 1 would keep the loops from advancing.
    const int cell = std::max(1, j->cell_size);
    for (int cy = 0; cy < j->height; cy += cell) {
        // Cells at the bottom and right edges are cut to the picture: a width of 10 with cells of
        // 4 gives columns of 4, 4 and 2.
        const int ch = std::min(cell, j->height - cy);
        for (int cx = 0; cx < j->width; cx += cell) {
            const int cw = std::min(cell, j->width - cx);
            uint32_t c = 0;
            int alpha = 255;
            // The corner is read before anything in its cell is written, and a cell writes only
            // its own pixels, so source and target may be the same memory with the same row
            // length.
            const bool visible = colour_of(cx, cy, &c, &alpha);
            // A hidden cell leaves the target pixels as they were; only the mask or alpha plane
            // records it.
            if (visible && j->dst) fill(cx, cy, cw, ch, c);
            for (int y = cy; y < cy + ch; y++) {
                // With a target mask the alpha plane is not written, even if both are given.
                if (j->dst_mask) {
                    uint8_t *row = j->dst_mask + int64_t(y) * j->dst_mask_bpr;
                    for (int x = cx; x < cx + cw; x++)
                        set_mask_bit(row, x, visible);
                } else if (j->dst_alpha) {
                    std::fill_n(j->dst_alpha + int64_t(y) * j->dst_alpha_bpr + cx, cw,
                                uint8_t(visible ? alpha : 0));
                }
            }
        }
    }
}

template <typename T> void pixelate_pixels(const qmFxJob *j, const uint32_t *palette) {
    auto colour_of = [&](int x, int y, uint32_t *c, int *alpha) {
        // A source mask alone decides visibility when present; otherwise an alpha of 0 hides the
        // cell, and any other value is passed on for the whole cell.
        if (j->src_mask) {
            if (!mask_bit(j->src_mask + int64_t(y) * j->src_mask_bpr, x)) return false;
        } else if (j->src_alpha) {
            *alpha = j->src_alpha[int64_t(y) * j->src_alpha_bpr + x];
            if (*alpha == 0) return false;
        } else if (palette) {
            const int pen = *at<uint8_t>(j->src, x, y, j->src_ppr);
            if (pen == j->transparent_pen) return false;
            *c = palette[pen];
            return true;
        }
        *c = *at<T>(j->src, x, y, j->src_ppr);
        return true;
    };
    auto fill = [&](int x, int y, int w, int h, uint32_t c) {
        for (int r = 0; r < h; r++)
            std::fill_n(at<T>(j->dst, x, y + r, j->dst_ppr), w, T(c));
    };
    pixelate_cells(j, colour_of, fill);
}

} // namespace

// The palette is turned into target pixels beforehand, since the fill stores colours unchanged.
// ARGB32 keeps the entries whole, top byte included; the other orders get 0 in the byte without
// colour.
void pixelate_pixels32(const qmFxJob *j) {
    uint32_t pal[256];
    if (j->palette)
        for (int i = 0; i < 256; i++)
            pal[i] =
                j->format == PIXFMT_ARGB32 ? j->palette[i] : from_rgb(j->format, j->palette[i] & 0xFFFFFF);
    pixelate_pixels<uint32_t>(j, j->palette ? pal : nullptr);
}

// Nothing is mixed here, so the palette goes straight to the target's own 16-bit format.
void pixelate_pixels16(const qmFxJob *j) {
    uint32_t pal[256];
    if (j->palette)
        for (int i = 0; i < 256; i++)
            pal[i] = rgb_to_pixel(j->palette[i], j->format, 0);
    pixelate_pixels<uint16_t>(j, j->palette ? pal : nullptr);
}

// The pen number itself serves as the colour, so no palette is consulted.
void pixelate_pens(const qmFxJob *j) {
    auto colour_of = [&](int x, int y, uint32_t *c, int *) {
        *c = *at<uint8_t>(j->src, x, y, j->src_ppr);
        return int(*c) != j->transparent_pen;
    };
    auto fill = [&](int x, int y, int w, int h, uint32_t c) {
        for (int r = 0; r < h; r++)
            std::fill_n(at<uint8_t>(j->dst, x, y + r, j->dst_ppr), w, uint8_t(c));
    };
    // pens carry no alpha: only the mask follows the cells
    qmFxJob k = *j;
    // The job is const, hence the copy. With the plane left in, the walk would write 255 or 0 into
    // it when there is no target mask.
    k.dst_alpha = nullptr;
    pixelate_cells(&k, colour_of, fill);
}
