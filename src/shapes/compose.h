// Putting shapes into pixels: the compositing of a shape with its border and shadow through their
// coverage planes, plain box rectangles and one-pixel frames, and tiled texture fills.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "shapes/shape_request.h"

struct qmDrawOptions;
struct qmVmState;

struct qmComposeJob {
    qmBitmap *shape, *border; // 8-bit coverage planes (border null without a border)
    qmBitmap *pixels;         // target RGB pixels, or null
    qmBitmap *alpha;          // target alpha plane
    int has_shadow, has_border;
    int outer_x, outer_y; // the border, or the shape without a border
    int inner_x, inner_y; // the shape, with a border
    int shadow_x, shadow_y;
    int border_width, border_height;
    int shape_width, shape_height;
    int target_width, target_height;
    uint32_t shape_colour, shadow_colour, border_colour;
    int shadow_level, border_level, shape_level; // transparency levels, 0 opaque
    qmBitmap *shape_source; // gradient or texture pixels of the shape plane's size, or null: the colour
};
// Paints shadow, border and shape in that order; out_rect {x, y, width, height} is what was touched.
void compose_shape_images(const qmComposeJob *job, int out_rect[4]);

// A filled rectangle (or its four one-pixel edges) into each given target: RGB in the colour, mask
// bits set, plane bytes of level XOR 255.
void fill_box_planes(int x, qmBitmap *bitmap, int y, int width, int height, qmBitmap *mask, qmBitmap *plane,
                     uint32_t colour, int level, int filled);

enum : int { FRAME_LEFT = 0, FRAME_RIGHT = 1, FRAME_TOP = 2, FRAME_BOTTOM = 3 };
// The one-pixel frame of a clipped rectangle; edges whose flag is set were cut off and stay undrawn. A
// translucent frame blends every pixel once. Without an RGB bitmap the colour goes to the current
// display itself. Returns 0, or 1 when a translucent frame cannot be drawn here (no RGB bitmap and no
// display adapter with real alpha): the caller takes its general route, which blends.
int draw_box_frame(qmBitmap *mask, qmBitmap *bitmap, qmBitmap *plane, int x, int y, int width, int height,
                   const int edges[4], uint32_t colour, int level, int pen, int mask_mode);

// Tiles the draw state's texture brush over the rectangle of the target pixels or pens, scaled by a
// pure-scale transform. 0 (also when the scaled texture is below a pixel), or the brush lookup's error.
int fill_rect_texture(qmVmState *L, qmBitmap *pixels, qmBitmap *pens, int x, int y, int width, int height,
                      const qmDrawState *state, const qmDrawOptions *options);
