// Pen plotting and lines: one-pixel plots into locked pixels with texture, clip rectangle and clip
// mask, the target's mask and alpha channel, and the line and coverage kernels built on them.
#pragma once
#include <cstdint>

struct qmPen {
    void *dst;
    int dst_ppr;
    int bytes_per_pixel; // 4 or 2; others write no pixel (mask and alpha still are)
    const void *texture;
    int texture_ppr;
    const uint8_t *texture_alpha;
    int texture_alpha_bpr;
    uint8_t *dst_mask;
    int dst_mask_bpr;
    uint8_t *dst_alpha;
    int dst_alpha_bpr;
    int thickness;
    int format;
    uint32_t colour; // a pixel value of format
    int level;
    int opacity; // 255: none applied
    int red, green, blue;
    int clip;
    int clip_x, clip_y, clip_width, clip_height;
    const uint8_t *clip_mask;
    int clip_mask_bpr;
    int mask_mode;
    int alpha_over;
    // The target's extent, when known (both above 0): plots outside it are dropped and lines are
    // walked only where they can touch it, so coordinates of any size are safe.
    int dst_width, dst_height;
};

void pen_plot(qmPen *pen, int x, int y);
void pen_line_aa(qmPen *pen, int x1, int y1, int x2, int y2);
void pen_line_thick(qmPen *pen, int x1, int y1, int x2, int y2);
void pen_stamp_coverage(const uint8_t *coverage, int x, int y, qmPen *pen, int width, int height,
                        int coverage_bpr, int keep_level);
