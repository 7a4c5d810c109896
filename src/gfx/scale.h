// Scaling and rotation kernels: resample a rectangle of pixels with its optional 1-bit mask and
// 8-bit plane into a target of another size, or under a 2x2 matrix, or by a quarter turn. They work
// on locked, allocated memory and check nothing.
#pragma once
#include <cstdint>

struct qmScaleJob {
    const void *src; // null: only the mask and the plane are scaled
    void *dst;
    const uint8_t *src_mask; // at the rectangle's first row
    uint8_t *dst_mask;
    const uint8_t *src_plane; // at the rectangle's first byte
    uint8_t *dst_plane;
    int src_x; // bit position of the rectangle's first column in the mask rows
    int src_y;
    int src_width, src_height;
    int dst_width, dst_height;
    int src_ppr, dst_ppr;
    int src_mask_bpr, dst_mask_bpr;
    int src_plane_bpr, dst_plane_bpr;
    int smooth;
    int format;
    int bytes_per_pixel;
    // 16.16 positions in 64 bits, dst width + 1 and dst height + 1 entries (smoothed method)
    int64_t *xtab;
    int64_t *ytab;
};

// The 16.16 step of the nearest method for the float ratio r, lowered where float rounding would
// carry the last target column onto the source extent; column k reads source (k * step) >> 16.
int64_t scale_nearest_step(float r, int src_extent, int dst_extent);
// Source rows of the nearest method: a float accumulator, never beyond the last row.
struct qmNearestRows {
    float acc = 0.0f, r;
    int last;
    qmNearestRows(float r_, int height) : r(r_), last(height - 1) {}
    int next() {
        const int row = int(acc) < last ? int(acc) : last;
        acc += r;
        return row > 0 ? row : 0;
    }
};
// The smoothed method's 16.16 positions, dst_extent + 1 entries: entry k = min(k * step, src_extent
// * 65536 - 1), mapping the first and last targets onto the first and last sources.
void scale_position_table(int64_t *tab, int src_extent, int dst_extent);

void scale_image(const qmScaleJob *job);
void scale_mask_nearest(const qmScaleJob *job, float rx, float ry);
void scale_plane_nearest(const qmScaleJob *job, float rx, float ry);
// {R, G, B, A}; formats 8, 9 and 14 are not supported (unpack leaves the quad, pack writes nothing).
void unpack_pixel(int format, const void *pixel, uint8_t quad[4]);
void pack_pixel(int format, void *pixel, const uint8_t quad[4]);

struct qmTransformJob {
    const void *src;
    void *dst;
    const uint8_t *src_mask;
    uint8_t *dst_mask;
    const uint8_t *src_plane;
    uint8_t *dst_plane;
    int src_x;
    int src_y;
    int src_width, src_height;
    int src_ppr;
    int dst_width, dst_height;
    int dst_ppr;
    int src_mask_bpr, dst_mask_bpr;
    int src_plane_bpr, dst_plane_bpr;
    const double *matrix; // {m0, m1, m2, m3, tx, ty}: (x, y) -> (m0 x + m2 y + tx, m1 x + m3 y + ty)
    int smooth;
    int format;
    int bytes_per_pixel;
    int turn; // 1 or 2
};

// Nothing is drawn for a singular or non-finite matrix.
void transform_image(const qmTransformJob *job);
void quarter_turn_image(const qmTransformJob *job);
