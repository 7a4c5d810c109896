// The mix kernels, which lay a source image over a target at a mixing level through the source's
// 1-bit mask and without its transparent pen, and the pixelate kernels, which rebuild an image out of
// square cells of one colour. Both follow the kernel rules of kernels.h: no locks, no clipping.
#pragma once
#include <cstdint>

struct qmMixJob {
    const void *src; // pens (1 byte) or pixels of the target's size
    void *dst;
    int src_x, src_y;
    int dst_x, dst_y;
    int width, height;
    int src_ppr, dst_ppr;
    int level; // 0..255, the weight of the source
    int format;
    int src_bytes_per_pixel;  // 1 for pens
    const uint8_t *mask;      // or null; already at row src_y, columns counted from 0
    int mask_bpr;
    const uint32_t *palette;  // 0xAARRGGBB, pen sources
    int transparent_pen;      // -1 none
};
void mix_brush_pixels32(const qmMixJob *job);
void mix_brush_pixels16(const qmMixJob *job);

struct qmFxJob {
    const void *src;
    void *dst; // or null: only mask and alpha are written
    const uint8_t *src_mask;
    uint8_t *dst_mask;
    const uint8_t *src_alpha;
    uint8_t *dst_alpha;
    int src_ppr;
    int src_bytes_per_pixel;
    int dst_ppr;
    int src_mask_bpr, dst_mask_bpr;
    int src_alpha_bpr, dst_alpha_bpr;
    int width, height;
    int cell_size;
    int format;
    const uint32_t *palette; // or null
    int transparent_pen;
};
void pixelate_pixels32(const qmFxJob *job);
void pixelate_pixels16(const qmFxJob *job);
void pixelate_pens(const qmFxJob *job);
