// Image operations on image sets: per-pixel effects in place, shadow and border planes, the palette
// remapper with its colour quantizer, and the distortion engine. Each locks what it needs, checks and
// clamps its parameters and runs the kernels of the pixel engine; 0 or an error code unless said.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "gfx/fx_kernels.h"

// --- per-pixel effects (the rectangle 0, 0, width, height; a given lock is used and not released) ---

// The effects that can run for minutes (repeats, huge radii) take an optional stop hook (qmKernelStop
// of the pixel engine): its stop returns 0 to go on, or the error code that ends the effect (1003 for a
// quit request), which the effect then returns; it is asked between passes and, inside the
// neighbourhood filters, after every few million multiply-adds. A pass it stops changes nothing.

int gray_bitmap(qmBitmap *bitmap, int width, int height, int black_white, qmBitmapLock *lock);
int invert_bitmap(qmBitmap *bitmap, int width, int height, qmBitmapLock *lock);
// mode 'b' blur, 'e' emboss, 'g' edge, 's' sharpen; without a bitmap only the alpha channel.
int convolve_bitmap(int mode, qmBitmap *bitmap, qmBitmap *alpha, int width, int height, double radius,
                    double sigma, qmBitmapLock *lock, const qmKernelStop *stop = nullptr);
int solarize_bitmap(qmBitmap *bitmap, int width, int height, int threshold);
int gamma_bitmap(qmBitmap *bitmap, int width, int height, double red, double green, double blue);
// Stops early once a pass changes nothing: the contrast curve saturates within a few hundred passes, so
// any repeat count ends.
int contrast_bitmap(qmBitmap *bitmap, int width, int height, int raise, int times, qmBitmapLock *lock,
                    const qmKernelStop *stop = nullptr);
int modulate_bitmap(qmBitmap *bitmap, int width, int height, double brightness, double saturation,
                    double hue);
int normalize_bitmap(qmBitmap *bitmap, int width, int height, int64_t low, int64_t high, qmBitmapLock *lock);
int sepia_bitmap(qmBitmap *bitmap, int width, int height, int threshold);
int charcoal_bitmap(qmBitmap *bitmap, qmBitmap *alpha, int width, int height, double radius, double sigma,
                    const qmKernelStop *stop = nullptr);
// plane: the alpha channel, or palette pixels (then no bitmap and no mask).
int swirl_bitmap(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height, int degrees);
int pixelate_bitmap(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height, int cell);
int monochrome_bitmap(qmBitmap *bitmap, int width, int height, int dither);
int water_ripple_bitmap(qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height,
                        int wavelength, int amplitude, int phase, double x, double y);
int oil_paint_bitmap(qmBitmap *bitmap, int width, int height, double radius,
                     const qmKernelStop *stop = nullptr);

// --- planes made from masks, alpha channels and pens (null on any failure) ---

// A new alpha channel of (width + 2r) x (height + 2r), r = trunc(radius), with the shape blurred.
qmBitmap *make_shadow_alpha(qmBitmap *alpha, qmBitmap *mask, qmBitmap *pens, int transparent_pen, int x,
                            int y, int width, int height, double radius, double sigma, int value, int solid,
                            int second_blur);
// A new width x height palette image from the rectangle at x, y of the source pens: pen where the source
// pen is not the transparent pen (everywhere when that is -1), 1 elsewhere when pen is 0, else 0.
qmBitmap *make_chunky_shadow(qmBitmap *pens, int x, int y, int transparent_pen, int width, int height,
                             int pen);
qmBitmap *pen_selection_plane(qmBitmap *plane, int key, int width, int height, int value);
// 1 with the box of set mask bits or of alpha values other than key (-1 counts as 0); 0 when empty.
int opaque_bounds(qmBitmap *mask, qmBitmap *alpha, int width, int height, int key, int *x, int *y, int *w,
                  int *h);

// --- palettes ---

// The threshold at or below which alpha makes a pixel transparent; SetTransparentThreshold sets it.
extern int gfx_transparent_threshold;

enum : int {
    REMAP_RESERVE_PEN = 0x01,
    REMAP_DITHER = 0x02,
    REMAP_PALETTE_GIVEN = 0x04,
    REMAP_DRAW_ONTO = 0x08,
    REMAP_LEVEL = 0x10,
    REMAP_KEEP_PALETTE = 0x20,
    REMAP_DRAW_COLOUR = 0x40,
};

struct qmQuantJob {
    const uint8_t *src;
    const uint32_t *src_palette;
    int src_transparent_pen;
    int src_format, src_bytes_per_pixel;
    int src_x, src_y;
    int dst_x, dst_y;
    int width, height;
    int src_ppr, dst_bpr;
    uint8_t *dst;
    uint32_t *palette;
    int *count;
    uint32_t transparent_colour; // 0xFFFFFFFF none
    int reserve_pen, dither, palette_given, draw_onto;
    int done;
    int transparent_pen;
    const uint8_t *mask;
    const uint8_t *alpha;
    int mask_bpr, alpha_bpr;
    int level;       // 0..255 or -1
    int draw_colour; // 0xRRGGBB or -1
    int alpha_threshold;
    int pen_swapped;
};
void quantize_pixels(qmQuantJob *job);

// 1 when the job finished, 0 when work memory ran out, 1152 when the mask or alpha cannot be locked,
// 1055 for counts or pens outside the 256-entry palette or a source format that is not a pixel format.
int remap_to_palette(const void *src, const uint32_t *src_palette, int src_transparent_pen, int src_format,
                     int src_bytes_per_pixel, int sx, int sy, uint8_t *dst, int dx, int dy, int width,
                     int height, int src_ppr, int dst_bpr, uint32_t *palette, int wanted_pen, qmBitmap *mask,
                     qmBitmap *alpha, int *count, int colour_argument, int flags, int *transparent_pen_out,
                     int alpha_threshold);

struct qmQuantizeRequest {
    qmBitmap *bitmap;
    qmBitmap *pens;
    const uint32_t *src_palette;
    int src_transparent_pen;
    const void *raw;
    int raw_depth; // 32 or 8
    int width, height;
    int count;
    int dither;
    int transparent_colour;  // -1 none
    const uint32_t *palette; // given palette or null
    int wanted_pen;
    qmBitmap *mask, *alpha;
    int keep_palette;
    int reserve_pen;
    qmBitmap **out_pens;      // null: the colours go back into the bitmap
    uint32_t **out_palette;   // 1,024 bytes, freed with qmos_free; may be null
    int *out_transparent_pen; // may be null
    int alpha_threshold;      // 0..255, else the global threshold
};
int quantize_to_palette_bitmap(const qmQuantizeRequest *request);

struct qmRemapRequest;
// The remapping blit behind gfx_remap_service: the source drawn into the target's pens (the first
// 1 << depth entries of its palette), through its mask or alpha channel, skipping its transparent pen.
// 0, 1000 or 1152.
int remap_service(const qmRemapRequest *request);
struct qmBlendRemap;
// The remap behind gfx_blend_remap_service: the source blended at its level (or an alpha channel's
// colour drawn) into palette pixels, mixing with the colours of the pens already there. The remapper's
// answer: 1 done, 0 out of work memory, 1152 a failed lock, 1055 a request it cannot read.
int blend_remap_service(const qmBlendRemap *request);
// Fills the pixel engine's remapping slots.
void imageops_install();

// The plug-in host's QuantizePixels slot: compact 0xAARRGGBB pixels into width-byte rows of pens and a
// 256-entry palette. 0 or an error code.
int quantize_pixels_host(const uint32_t *pixels, int width, int height, int colours, int dither,
                         uint8_t *pens, uint32_t *palette, int *transparent_pen);

int palette_to_image_set(qmBitmap *pens, int x, int y, int width, int height, int transparent_pen,
                         int mask_flag, const uint32_t *palette, qmBitmap **out_bitmap, qmBitmap **out_mask,
                         qmBitmap **out_alpha);

// --- distortion ---

enum : int { DISTORT_PERSPECTIVE = 4, DISTORT_ARC = 9, DISTORT_POLAR = 10, DISTORT_BARREL = 12 };

struct qmDistortImage {
    int width, height;
    int page_x, page_y;
    void *pixels;
    int pixels_per_row;
};

struct qmDistortJob {
    int method;
    int count;
    const double *numbers;
    qmDistortImage *source;
    qmDistortImage *result;
    double *coefficients;
    int result_width, result_height, result_x, result_y;
    int alpha;
    int error;
    const uint8_t *src_mask;
    uint8_t *dst_mask;
    const uint8_t *src_plane;
    uint8_t *dst_plane;
    int src_mask_bpr, dst_mask_bpr, src_plane_bpr, dst_plane_bpr;
    int bytes_per_pixel; // 2, 3, 4 or 0
    int format;
};
void distortion_coefficients(qmDistortJob *job);
void distortion_resample(qmDistortJob *job);
// Solves matrix x = vectors in place (rank x rank, row-major; count right-hand vectors of rank each).
int gauss_jordan_solve(double *vectors, double *matrix, int rank, int count);
