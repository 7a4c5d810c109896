// Blit and fill primitives between bitmap handles, pixel access, the bitmap services of the plug-in
// graphics table and the frame-rate limiter's timing. Each primitive either hands the work to the
// display adapter (by its flags and operations word) or locks the pixels and runs a kernel; none
// clips except the clipping helpers named so.
#pragma once
#include <cstdint>

#include <quillmere/qmadapter.h>

#include "gfx/bitmap.h"
#include "gfx/gradient.h"
#include "os/qmos.h"

// What the display core tells the primitives about the current output, for the adapter's flag
// words: the current display's output bitmap, whether the display is double-buffered, its output
// kind (28 mask, 30 alpha channel or palette pixels) and whether the selection was made in combo mode.
struct qmGfxOutput {
    const qmBitmap *bitmap;
    int double_buffered;
    int kind;
    int combo;
};
extern qmGfxOutput gfx_output;

// Program-wide settings that the graphics library changes: SetAlphaIntensity (-1 none) and
// SetDitherMode.
extern int gfx_alpha_intensity;
extern int gfx_dither_mode;

enum : int { PALETTEMODE_PEN = 0, PALETTEMODE_REMAP = 1 };

// The palette remapper's service slot; its own code fills it. Source: RGB bitmap or chunky pixels
// with their palette. Empty: nothing is drawn. The service answers 0, 1000 (out of memory) or 1152 (a
// lock failed).
struct qmRemapRequest {
    qmBitmap *src; // RGB or chunky
    const uint32_t *src_palette;
    qmBitmap *mask;  // or null
    qmBitmap *alpha; // or null
    int sx, sy;
    qmBitmap *dst; // chunky
    int dx, dy, width, height;
    int transparent_pen;
    const uint32_t *dst_palette;
    int dst_depth;
    int dither_mode; // -1: gfx_dither_mode
    int option;
};
using gfx_remap_fn = int (*)(const qmRemapRequest *request);
extern gfx_remap_fn gfx_remap_service;

// --- blits and fills (no clipping; every rectangle lies inside both bitmaps) ---

void blit_bitmap(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h);
void blit_bitmap_masked(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                        qmBitmap *mask);
void blit_bitmap_alpha(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                       qmBitmap *alpha);
// The pixels of blit_bitmap(under -> dst) at the target's rectangle followed by blit_bitmap_alpha, in one
// pass where the pixels can be reached (the target's own pixels are not read). under null or dst: a
// plain blit_bitmap_alpha.
void blit_bitmap_alpha_over(qmBitmap *src, int sx, int sy, qmBitmap *under, qmBitmap *dst, int dx, int dy,
                            int w, int h, qmBitmap *alpha);
void blit_alpha_kernel(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                       qmBitmap *alpha, qmBitmap *dst_alpha, int mode, uint32_t colour);
void alpha_blit_pixels(const void *src, int sx, int sy, void *dst, int dx, int dy, int w, int h, int src_ppr,
                       int dst_ppr, const uint8_t *alpha, int alpha_bpr, uint8_t *dst_alpha,
                       int dst_alpha_bpr, int format, int bytes_per_pixel, int mode, uint32_t colour);
void blit_chunky_to_bitmap(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                           const uint32_t *palette, int transparent_pen, qmBitmap *mask);
void blit_plane(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h, int mode,
                int value);
void blit_rect_copy(qmBitmap *src, qmBitmap *src_plane, int sx, int sy, qmBitmap *dst, qmBitmap *dst_plane,
                    int dx, int dy, int w, int h);
void mask_to_plane(qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h, int value);
void plane_to_mask(qmBitmap *src, int sx, int sy, qmBitmap *mask, int dx, int dy, int w, int h, int mode,
                   int invert, int key);
void stamp_mask_on_plane(qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                         int value, const uint8_t *raw, int raw_bpr);
void blit_mask(qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h, int mode,
               const uint8_t *raw, int raw_bpr);
void scale_alpha_plane(qmBitmap *src, qmBitmap *dst, int rows, int factor);
void draw_chunky_to_chunky(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                           const uint32_t *src_palette, const uint32_t *dst_palette, int dst_depth,
                           int transparent_pen, int flags, int palette_mode, int dither_mode, qmBitmap *mask,
                           int *out_pen);
// The service's answer; 0 when the slot is empty or there is nothing to draw.
int remap_to_chunky(const qmRemapRequest *request);
void remap_chunky_to_chunky(qmBitmap *src, const uint32_t *src_palette, qmBitmap *dst, int sx, int sy, int dx,
                            int dy, int w, int h, const uint32_t *dst_palette, int dst_depth,
                            int transparent_pen);
// One colour into palette pixels: the pen nearest to it (of the first 2^depth) where the 8-bit coverage,
// else the mask, else nothing limits it, covers fully; where the coverage is partial, the pen nearest
// to the colour mixed into the colour of the pen already there at that level. Coverage and mask are
// read at the source position.
void draw_colour_to_pens(qmBitmap *coverage, qmBitmap *mask, int sx, int sy, qmBitmap *dst, int dx, int dy,
                         int w, int h, uint32_t colour, const uint32_t *palette, int depth);
void draw_bitmap_to_plane(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                          const uint32_t *dst_palette, int dst_depth, int chunky, int force, int dither_mode);
void blit_pixels_to_bitmap(qmBitmap *coverage, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                           uint32_t colour, int mix_mode, qmBitmap *dst_alpha, int level,
                           const uint16_t *coverage16, int coverage16_wpr, qmBitmap *src, const uint8_t *raw,
                           int raw_bpr);
void fill_bitmap_rect(qmBitmap *dst, int x, int y, int w, int h, uint32_t colour);
void fill_plane_rect(qmBitmap *dst, int x, int y, int w, int h, int value);
void fill_mask_rect(qmBitmap *mask, int x, int y, int w, int h, int mode);
void fill_bitmap_gradient(qmBitmap *dst, int x, int y, int w, int h, const qmgradientinfo *gradient);

struct qmTileJob {
    void *target;           // RGB handle, or 32-bit pixels (raw) with rows of width pixels
    qmBitmap *target_plane; // or null
    int x, y, width, height;
    const void *texture;    // RGB handle, or 32-bit pixels (raw)
    qmBitmap *texture_pens; // or null
    const uint32_t *palette;
    int start_x, start_y;
    int tile_width, tile_height;
    int raw;
    int texture_ppr; // raw
};
void tile_texture(const qmTileJob *job);

struct qmClipRegion; // the clip regions' own record
struct qmClipRect {
    int x, y, width, height;
};
// Clips a blit rectangle against the target (or the region's rectangle) and the source, on both
// sides; the width or height may come out 0 or less: nothing to draw.
void clip_blit_rect(const qmClipRect *region, int *sx, int *sy, int *dx, int *dy, int *w, int *h,
                    int src_width, int src_height, int dst_width, int dst_height, int use_region);

// --- pixel access ---

void write_pixel(qmBitmap *bm, int x, int y, uint32_t colour_or_mode, int mask_flag);
uint32_t read_bitmap_pixel(qmBitmap *bm, int x, int y, int mask_flag);
void draw_line_bitmap(qmBitmap *bm, int x1, int y1, int x2, int y2, uint32_t colour);
void stamp_mask_on_bitmap(qmBitmap *mask, int mx, int my, qmBitmap *dst, int x, int y, int w, int h,
                          uint32_t colour, const uint8_t *raw, int raw_bpr);

// --- bitmap services ---

void bitmap_set_inner(qmBitmap *bm, void *inner);
bool is_chunky_bitmap(const qmBitmap *bm);
intptr_t bitmap_inner_size(void *inner, int code);
uint32_t adapter_color(uint32_t colour, int force);
void video_bitmap_begin_draw(qmBitmap *bm);
void blit_pixels_raw(const void *src, int sx, int sy, void *dst, int dx, int dy, int w, int h, int src_ppr,
                     int dst_ppr, int bytes_per_pixel);
void blit_pixels_masked_raw(const void *src, int sx, int sy, void *dst, int dx, int dy, int w, int h,
                            int src_ppr, int dst_ppr, int bytes_per_pixel, const uint8_t *mask, int mask_bpr);
uint32_t fill_pixels_rect(void *buffer, int x, int y, int w, int h, uint32_t colour, int level, int ppr,
                          int format);
void draw_line_pixels(void *buffer, int x1, int y1, int x2, int y2, uint32_t colour, int level, int format,
                      int bytes_per_row);
void argb_to_bitmap_rect(const uint32_t *argb, int sx, int sy, int src_bpr, qmBitmap *dst, int x, int y,
                         int w, int h);
qmBitmap *alpha_from_argb(const uint32_t *argb, int width, int height, int src_ppr);

// --- clipped raw blits ---

void blit_bytes(const uint8_t *src, int sx, int sy, uint8_t *dst, int dx, int dy, int w, int h, int mode,
                int value, int src_bpr, int dst_bpr);
void blit_plane_clipped(qmBitmap *src, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                        int src_width, int src_height, int dst_width, int dst_height, int mode, int value);
void blit_pixels_clipped(qmBitmap *coverage, int sx, int sy, qmBitmap *dst, int dx, int dy, int w, int h,
                         int src_width, int src_height, int dst_width, int dst_height, uint32_t colour,
                         int mix_mode, qmBitmap *dst_alpha, int level, const uint16_t *coverage16,
                         int coverage16_wpr, qmBitmap *src, const uint8_t *raw, int raw_bpr);

// --- frame-rate limiter ---

// SetFPSLimit's value: 0 or less means 60.
void gfx_set_fps_limit(int limit);
int gfx_fps_limit();
// The clock and sleep of the limiter; tests put their own in (null: the monotonic clock and
// qmos_delay).
struct qmLimiterClock {
    void (*now)(void *user, qmos_timeval *tv);
    void (*sleep_ms)(void *user, int ms);
    void *user;
};
void gfx_set_limiter_clock(const qmLimiterClock *clock);
// The limiter's timing: sleeps so that one display's frames come at most limit per second; last is
// the display's last-frame time, set to the time after the sleep.
void limit_fps_timing(qmos_timeval *last);
