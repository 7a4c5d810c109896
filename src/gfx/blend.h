// Laying colour over images: a rectangle filled or tinted with one colour, and a source image set
// drawn onto a target image set at an opacity, honouring the source's mask, alpha channel and
// transparent pen, into RGB pixels or (through the palette remapper) into palette pixels.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"

// 0, or 1152 when the bitmap cannot be locked. Level 255 fills; any other level blends the colour.
int blend_color_rect(qmBitmap *bitmap, int x, int y, int width, int height, uint32_t colour, int level);

// Exactly one of target and target_pens is given. level is the source's opacity (255 opaque). For a
// source of an alpha channel alone, pen_or_colour is the colour drawn through it; for palette pixels
// it is their transparent pen (-1 none). Into RGB pixels: 0, 1152 or 1564. Into palette pixels: the
// remapper's answer (1 done, 0 out of work memory or no remapper, 1152 a failed lock).
int blend_image_onto(qmBitmap *target, qmBitmap *target_pens, const uint32_t *target_palette, int target_depth,
                     qmBitmap *src, qmBitmap *src_mask, qmBitmap *src_alpha, qmBitmap *src_pens,
                     const uint32_t *src_palette, int pen_or_colour, int tx, int ty, int sx, int sy, int width,
                     int height, int level, int own_palette, int remap);

// What blending into palette pixels hands the palette remapper. flags: 0x3C, or 0x7C when colour
// stands for an alpha-only source, plus 2 for the remap flag. level_or_colour: the level, or the
// colour with the level in its top byte.
struct qmBlendRemap {
    const void *src; // locked source pixels (format, bytes per pixel below) or an 8-bit plane
    int src_format;
    int src_bytes_per_pixel;
    int src_ppr;
    const uint32_t *src_palette;
    int transparent_pen;
    int sx, sy;
    uint8_t *dst; // locked target pens
    int dst_bpr;
    int dx, dy, width, height;
    const uint32_t *dst_palette;
    int pens; // 2 to the power of the target depth
    qmBitmap *mask;  // or null
    qmBitmap *alpha; // or null
    uint32_t level_or_colour;
    int flags;
};
// Filled by the palette remapper; empty: nothing is drawn into palette pixels.
extern int (*gfx_blend_remap_service)(const qmBlendRemap *request);
