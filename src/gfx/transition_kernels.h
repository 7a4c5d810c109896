// The kernels that only the transition effects run, once per frame: the dissolve mask (noise bytes
// against a rising threshold), the line mapper of the roll and wallpaper effects, and the strip copies
// that move one row or column with its mask, alpha plane or palette. Kernel rules of kernels.h apply.
#pragma once
#include <cstdint>

struct qmDissolveJob {
    const uint8_t *src; // 8-bit plane, or the object's own 1-bit mask (or null) in 1-bit mode
    uint8_t *dst;       // 8-bit plane or 1-bit mask of the shown object
    int width, height;
    int src_bpr, dst_bpr;
    const uint8_t *noise; // width x height bytes, rows without gaps
    int eight_bit;
    int invert;
};
// A pixel is hidden where its noise byte n >= threshold (n < threshold with invert). Eight-bit mode
// writes 0 or the source byte; 1-bit mode sets a bit where the pixel shows and the source mask (if
// any) has it set. Bits past the width in a row's last byte stay.
void dissolve_mask(const qmDissolveJob *job, int threshold);

struct qmStripJob {
    const void *src;
    void *dst;
    const uint8_t *src_mask; // 1-bit masks or null
    uint8_t *dst_mask;
    const uint8_t *src_alpha; // 8-bit alpha planes or null
    uint8_t *dst_alpha;
    const double *angles; // count radians, one per mapped line
    int format;           // of the target
    int src_ppr;
    int src_bytes_per_pixel; // 1 for pens, else the pixel size
    int dst_ppr;
    int width, height;
    int src_mask_bpr, dst_mask_bpr;
    int src_alpha_bpr, dst_alpha_bpr;
    int vertical; // nonzero: the mapped lines are columns
    int count;
    int position;
    int dst_bytes_per_pixel; // 1 (pens), 2 or 4
    int lines_drawn;         // out
    int first_line;          // out: first target line copied, -100000 when none
    int last_position;       // out
    const uint32_t *palette; // 256 colours 0xAARRGGBB for pen sources, or null
    int transparent_pen;
    // nonzero: roll_lines writes only the target pixels inside the window (target coordinates); a line
    // outside it is still walked and counted as copied, so that the outputs stay as without a window
    int windowed;
    int window_x, window_y, window_width, window_height;
    // nonzero: the caller vouches that roll_sources_fall holds for angles and count; the lines outside
    // the window are then counted without being walked
    int sources_fall;
};

constexpr int QM_NO_LINE = -100000;

// Copies source line position + trunc(angles[i] / (2 pi / count)) onto target line
// position - count + 1 + i for each i; pairs with either line outside the image are skipped. With a
// window, only the part of each line inside it is written.
void roll_lines(qmStripJob *job);
// True when the source line offsets trunc(angles[i] / (2 pi / count)) never rise as i grows (and none
// is NaN): the valid pairs of any position are then one run of i.
bool roll_sources_fall(const double *angles, int count);
// A rectangle of the source at (sx, sy) onto the target at (dx, dy), through the source mask, else
// the source alpha, else the palette, else as it is. Returns nonzero.
int strip_copy32(const qmStripJob *job, int sx, int sy, int width, int height, int dx, int dy);
int strip_copy16(const qmStripJob *job, int sx, int sy, int width, int height, int dx, int dy);
