// What the kernel files share: the generic loops behind the fast-path table, the fast paths, and small
// helpers for channel arithmetic.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gfx/kernels.h"
#include "gfx/pixfmt.h"

void alpha_blend_pixels32_generic(const qmAlphaBlit *b, const void *under, int under_ppr);
void fill_pixels32_generic(uint32_t *base, int ppr, int x, int y, int width, int height, uint32_t value);
void fill_pixels16_generic(uint16_t *base, int ppr, int x, int y, int width, int height, uint32_t value);
void argb_store_pixels32_generic(const qmArgbStore *b);
void argb_export_pixels_generic(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr, int bpp,
                                int format);
void alpha_copy_pixels32_generic(const qmAlphaBlit *b);
void mix_pixels32_generic(const qmMixBlit *b);
void invert_pixels32_generic(uint32_t *pixels, int width, int height, int ppr);
void argb_alpha_to_plane_generic(const uint32_t *src, int width, int height, int src_ppr, uint8_t *plane,
                                 int plane_bpr);

void scale_smooth32_generic(const qmScaleJob *j);
void scale_smooth32_sse2(const qmScaleJob *j);
void scale_smooth32_avx2(const qmScaleJob *j);

void dissolve_mask_generic(const qmDissolveJob *job, int threshold);
int strip_copy32_generic(const qmStripJob *j, int sx, int sy, int w, int h, int dx, int dy);
int strip_copy16_generic(const qmStripJob *j, int sx, int sy, int w, int h, int dx, int dy);
void transition_kernels_fill_sse2(gfx_kernel_table *t);

void argb_export16_sse2(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr);

// The contrast (through its table of new values by largest channel) and the modulation of a row of
// 0x00RRGGBB words on lanes: the pixels done from the row's start, 0 without vector paths.
int contrast_row_lanes(uint32_t *row, int width, const double *table);
int modulate_row_lanes(uint32_t *row, int width, double shift, int saturation, int brightness);

// Bilinear samples of the 32-bit pixels x0 .. x1 of target row y of a transform without mask or plane
// (inverse: i00, i01, i10, i11, cx, cy); alpha_shift is the place of the format's alpha byte, written 0.
// False when the span is too short for the lanes. The lanes for a job, or null when there are none.
struct qmTransformJob;
using bilinear_row_fn = bool (*)(const qmTransformJob *j, const double *inverse, int y, int x0, int x1,
                                 int alpha_shift);
bilinear_row_fn bilinear_row_lanes(const qmTransformJob *j);

// The fast paths fill the table entries they have; the others stay generic.
void gfx_fill_sse2(gfx_kernel_table *t);
void gfx_fill_avx2(gfx_kernel_table *t);
void gfx_fill_avx512(gfx_kernel_table *t);

namespace gfxk {

// Whether the table holds the AVX2 fast paths (or wider): the kernels with an AVX2 loop of their own,
// outside the table, follow its level, so that the off-switch and the level tests reach them too.
inline bool avx2_level() {
    const char *l = gfx_fast_path_level();
    return std::strcmp(l, "avx2") == 0 || std::strcmp(l, "avx512") == 0;
}
inline bool avx512_level() {
    return std::strcmp(gfx_fast_path_level(), "avx512") == 0;
}

// Byte moves of the 32-bit formats: any of 10 to 13 to 0x00RRGGBB and back (fourth byte 0).
inline uint32_t to_rgb(int format, uint32_t p) {
    switch (format) {
    case PIXFMT_BGRA32: return __builtin_bswap32(p) & 0xFFFFFF;
    case PIXFMT_RGBA32: return p >> 8;
    case PIXFMT_ABGR32: return (p & 255) << 16 | (p & 0xFF00) | ((p >> 16) & 255);
    default: return p & 0xFFFFFF;
    }
}
inline uint32_t from_rgb(int format, uint32_t c) {
    switch (format) {
    case PIXFMT_BGRA32: return __builtin_bswap32(c & 0xFFFFFF);
    case PIXFMT_RGBA32: return (c & 0xFFFFFF) << 8;
    case PIXFMT_ABGR32: return (c & 255) << 16 | (c & 0xFF00) | ((c >> 16) & 255);
    default: return c & 0xFFFFFF;
    }
}

// d + floor((s - d) * w / 256) on one channel; the shift of a negative product floors.
inline int blend_channel(int s, int d, int w) {
    return d + (((s - d) * w) >> 8);
}

// Both 0x00RRGGBB; the result's top byte is 0.
inline uint32_t blend_rgb(uint32_t s, uint32_t d, int w) {
    const int r = blend_channel(int(s >> 16 & 255), int(d >> 16 & 255), w);
    const int g = blend_channel(int(s >> 8 & 255), int(d >> 8 & 255), w);
    const int b = blend_channel(int(s & 255), int(d & 255), w);
    return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

// Both R5G6B5, blended on the fields at their own precision.
inline uint32_t blend_565(uint32_t s, uint32_t d, int w) {
    const int r = blend_channel(int(s >> 11), int(d >> 11), w);
    const int g = blend_channel(int(s >> 5 & 63), int(d >> 5 & 63), w);
    const int b = blend_channel(int(s & 31), int(d & 31), w);
    return uint32_t(r) << 11 | uint32_t(g) << 5 | uint32_t(b);
}

// Calls fn with a 32-bit format as a constant, so that a loop's byte moves (to_rgb, from_rgb) need no
// test per pixel: the four byte orders, any other format as the first; -1 stays -1 (16-bit pixels).
template <int F> using format_constant = std::integral_constant<int, F>;
template <typename Fn> inline void with_rgb_format(int format, Fn fn) {
    switch (format) {
    case -1: return fn(format_constant<-1>());
    case PIXFMT_BGRA32: return fn(format_constant<PIXFMT_BGRA32>());
    case PIXFMT_RGBA32: return fn(format_constant<PIXFMT_RGBA32>());
    case PIXFMT_ABGR32: return fn(format_constant<PIXFMT_ABGR32>());
    default: return fn(format_constant<PIXFMT_ARGB32>());
    }
}

template <typename T> inline T *at(void *base, int x, int y, int row) {
    return static_cast<T *>(base) + int64_t(y) * row + x;
}
template <typename T> inline const T *at(const void *base, int x, int y, int row) {
    return static_cast<const T *>(base) + int64_t(y) * row + x;
}

inline bool mask_bit(const uint8_t *row, int c) {
    return (row[c >> 3] >> (7 - (c & 7))) & 1;
}
inline void set_mask_bit(uint8_t *row, int c, bool on) {
    const uint8_t bit = uint8_t(0x80 >> (c & 7));
    if (on)
        row[c >> 3] |= bit;
    else
        row[c >> 3] &= uint8_t(~bit);
}

} // namespace gfxk
