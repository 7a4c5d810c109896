// The pixel kernels: innermost loops over locked, clipped memory. They lock nothing, clip nothing,
// check no bounds and report nothing; a width or height of 0 or less draws nothing. 32-bit pixels are
// worked on as 0x00RRGGBB and 16-bit ones as R5G6B5; blended 32-bit pixels get a fourth byte of 0.
// Kernels with fast paths (SSE2, AVX2, AVX-512) reach them through a table that gfx_set_fast_paths can point
// back at the generic loops, so that tests compare both.
#pragma once
#include <cstdint>

// --- byte order and colour operations ---

uint32_t argb_to_pix32(int format, uint32_t colour);
uint32_t pix32_to_rgb(int format, uint32_t pixel);
uint32_t rgb565_to_pix16(int format, uint32_t value);
uint32_t pix16_to_rgb565(int format, uint32_t value);
// Mask bit cleared where (pixel AND compare) equals the key, else set.
void colour_key_mask32(const uint32_t *pixels, uint8_t *mask, int width, int height, int mask_bpr,
                       uint32_t key, int pixels_per_row, uint32_t compare);
void colour_key_mask16(const uint16_t *pixels, uint8_t *mask, int width, int height, int mask_bpr,
                       uint32_t key, int pixels_per_row);
// pairs: {from, to} ended by a from of -1; each pixel runs through the pairs in order.
void replace_colors_pixels32(int width, int height, const int *pairs, uint32_t *pixels, int pixels_per_row,
                             uint32_t compare);
void replace_colors_pixels16(int width, int height, const int *pairs, uint16_t *pixels, int pixels_per_row);
void grey_pixels32(uint32_t *pixels, int width, int height, int format, int pixels_per_row, int bw);
void grey_pixels16(uint16_t *pixels, int width, int height, int format, int pixels_per_row, int bw);

struct qmFlipJob {
    void *pixels;
    int width;
    int height;
    int pixels_per_row;
    uint8_t *mask; // or null
    int mask_bpr;
    uint8_t *alpha; // or null
    int alpha_bpr;
    int horizontal;
    int bytes_per_pixel; // 2 or 4
    void *work;          // one row of the widest plane
};
void flip_pixels(const qmFlipJob *job);
void invert_pixels32(uint32_t *pixels, int width, int height, int pixels_per_row);
void invert_pixels16(uint16_t *pixels, int width, int height, int pixels_per_row);
void invert_plane_rows(uint8_t *bytes, int rows, int bytes_per_row);

struct qmTintJob {
    void *pixels;
    int x, y;
    int width, height;
    uint32_t colour; // 0x00RRGGBB (32-bit) or R5G6B5 (16-bit)
    int level;
    int pixels_per_row;
    int format;
};
void tint_pixels32(const qmTintJob *job);
void tint_pixels16(const qmTintJob *job);
uint32_t mix_colors(uint32_t a, uint32_t b, int level);

// --- alpha and mask blits ---

struct qmAlphaBlit {
    const void *src; // null: kernels 1 and 2 draw colour
    int src_x, src_y;
    int alpha_x, alpha_y;
    int src_ppr;
    void *dst;
    int dst_x, dst_y;
    int dst_ppr;
    int width, height;
    const uint8_t *alpha;
    uint8_t *dst_alpha; // kernel 2 only
    int alpha_bpr;
    int dst_alpha_bpr;
    int format;
    uint32_t colour; // a pixel value of format
};
using alpha_kernel_fn = void (*)(const qmAlphaBlit *);
void alpha_blend_pixels32(const qmAlphaBlit *b);
// Kernel 0 over other pixels: the blend of the source over under's pixels (at the target's
// coordinates, under_ppr pixels a row) lands in the target, whose own pixels are not read; alpha 0
// copies under's pixel. under may be the target itself.
void alpha_blend_under_pixels32(const qmAlphaBlit *b, const void *under, int under_ppr);
void alpha_copy_pixels32(const qmAlphaBlit *b);
void alpha_over_pixels32(const qmAlphaBlit *b);
void alpha_blend_pixels16(const qmAlphaBlit *b);
void alpha_copy_pixels16(const qmAlphaBlit *b);
void alpha_over_pixels16(const qmAlphaBlit *b);
extern const alpha_kernel_fn alpha_kernels32[3];
extern const alpha_kernel_fn alpha_kernels16[3];

struct qmMaskBlit {
    const void *src;
    void *dst;
    const uint8_t *mask;
    int src_x, src_y;
    int dst_x, dst_y;
    int width, height;
    int src_ppr;
    int mask_bpr;
    int dst_ppr;
    int mode;
};
void mask_copy_pixels32(const qmMaskBlit *b);
void mask_copy_pixels16(const qmMaskBlit *b);

struct qmMaskStamp {
    const uint8_t *mask;
    void *dst;
    int mask_x, mask_y;
    int dst_x, dst_y;
    int width, height;
    int mask_bpr;
    int dst_ppr;
    uint32_t value;
};
void mask_stamp_pixels32(const qmMaskStamp *b);
void mask_stamp_pixels16(const qmMaskStamp *b);

struct qmPlaneStamp {
    const uint8_t *mask;
    int mask_x, mask_y;
    int mask_bpr;
    uint8_t *dst;
    int dst_x, dst_y;
    int dst_bpr;
    int width, height;
    uint8_t value;
};
void mask_stamp_plane(const qmPlaneStamp *b);

struct qmMaskToMask {
    const uint8_t *mask;
    uint8_t *dst;
    const uint8_t *dst_mask; // second 1-bit mask or null (no source only)
    int mask_x, mask_y;
    int dst_x, dst_y;
    int x, y;
    int width, height;
    const uint8_t *src; // 8-bit source, or null for a 1-bit target
    int dst_bpr;
    int dst_mask_bpr;
    int mask_bpr;
    int src_bpr;
    uint8_t fill;
};
void mask_limited_copy(const qmMaskToMask *b);

enum : int { MASKVISIBLE = 0, MASKINVISIBLE = 1, MASKVANILLACOPY = 2, MASKXOR = 3, MASKAND = 4, MASKOR = 5 };
struct qmPlaneToMask {
    int src_x, src_y;
    int mask_x, mask_y;
    int width, height;
    int invert;
    int key;
};
void plane_to_mask_kernel(const uint8_t *plane, uint8_t *mask, int plane_bpr, int mask_bpr, int mode,
                          const qmPlaneToMask *b);

void fill_plane_kernel(uint8_t *base, int x, int y, int width, int height, int bytes_per_row, uint8_t value);
void fill_pixels32(uint32_t *base, int pixels_per_row, int x, int y, int width, int height, uint32_t value);
void fill_pixels16(uint16_t *base, int pixels_per_row, int x, int y, int width, int height, uint32_t value);
void scale_plane_bytes(const uint8_t *src, uint8_t *dst, int factor, int rows, int bytes_per_row);

struct qmArgbStore {
    const uint32_t *src;
    void *dst;
    int src_x, src_y;
    int dst_x, dst_y;
    int width, height;
    int src_ppr;
    int dst_ppr;
    int format;
};
void argb_store_pixels32(const qmArgbStore *b);
void argb_store_pixels16(const qmArgbStore *b);
void argb_alpha_to_plane(const uint32_t *src, int width, int height, int src_ppr, uint8_t *plane,
                         int plane_bpr);

// --- byte blits, pixel copies, mixing blits ---

struct qmPlaneBlit {
    const uint8_t *src;
    int src_x, src_y;
    uint8_t *dst;
    int dst_x, dst_y;
    int width, height;
    int src_bpr;
    int dst_bpr;
    int mode;
    int value;
    const uint8_t *table; // mode 12
    int table_bpr;
};
void byte_blit_kernel(const qmPlaneBlit *b);

struct qmRgbBlit {
    const void *src;
    void *dst;
    int src_x, src_y;
    int dst_x, dst_y;
    int width, height;
    int src_ppr;
    int dst_ppr;
};
void copy_pixels32(const qmRgbBlit *b);
void copy_pixels16(const qmRgbBlit *b);

struct qmMixBlit {
    int src_x, src_y;
    void *dst;
    int dst_x, dst_y;
    int dst_ppr;
    int width, height;
    const uint8_t *coverage;
    uint8_t *dst_alpha;
    int coverage_bpr;
    int dst_alpha_bpr;
    int format;
    uint32_t colour;
    int mode;
    int level;
    const uint16_t *coverage16;
    int coverage16_wpr;
    const void *src; // or null: the colour
    int src_ppr;
};
void mix_pixels32(const qmMixBlit *b);
void mix_pixels16(const qmMixBlit *b);

// --- ARGB export and palette expansion ---

struct qmRect4 {
    int x, y, width, height;
};
void argb_export_pixels(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr, int bytes_per_pixel,
                        int format);

struct qmPaletteBlit {
    const uint8_t *src;
    void *dst;
    int width, height;
    int dst_ppr;
    int src_bpr;
    int transparent_pen; // -1 none
    int format;
    int mask_x;
    const uint32_t *palette;
    uint8_t *dst_mask;
    uint8_t *dst_alpha;
    const uint8_t *src_mask;
    int mask_bpr;
    int alpha_bpr;
};
void expand_palette_pixels32(const qmPaletteBlit *b);
void expand_palette_pixels16(const qmPaletteBlit *b);

// --- the fast-path table ---

struct qmScaleJob;
struct qmDissolveJob;
struct qmStripJob;

struct gfx_kernel_table {
    // kernel 0 of 32-bit pixels over under's pixels (the target's own for a plain blend)
    void (*alpha_blend32)(const qmAlphaBlit *, const void *under, int under_ppr);
    void (*fill32)(uint32_t *, int, int, int, int, int, uint32_t);
    void (*fill16)(uint16_t *, int, int, int, int, int, uint32_t);
    void (*argb_store32)(const qmArgbStore *);
    void (*argb_export)(const void *, uint32_t *, const qmRect4 *, int, int, int);
    void (*invert32)(uint32_t *, int, int, int);
    void (*alpha_to_plane)(const uint32_t *, int, int, int, uint8_t *, int);
    void (*alpha_copy32)(const qmAlphaBlit *);
    void (*mix32)(const qmMixBlit *);
    // bilinear scaling of 32-bit pixels without a plane, position tables filled
    void (*scale_smooth32)(const qmScaleJob *);
    // transition kernels
    void (*dissolve_mask)(const qmDissolveJob *, int);
    int (*strip_copy32)(const qmStripJob *, int, int, int, int, int, int);
    int (*strip_copy16)(const qmStripJob *, int, int, int, int, int, int);
};
extern gfx_kernel_table gfx_kernels;
// Points the table at the best fast paths this processor has (on), or at the generic loops (off).
// The environment variable QM_GFX_GENERIC=1 keeps the generic loops from start-up on.
void gfx_set_fast_paths(bool on);
// Points the table at the fast paths up to a level ("generic", "sse2", "avx2", "avx512"); false, and
// the table unchanged, when the name is unknown or the processor lacks that level.
bool gfx_set_fast_path_level(const char *name);
// "generic", "sse2", "avx2" or "avx512": what the table holds now.
const char *gfx_fast_path_level();
