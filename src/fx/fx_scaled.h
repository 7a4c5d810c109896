// Drawing scaled pictures for the effects that stretch, zoom, crush, flip and fold: a rectangle of the
// new or the old picture scaled to a rectangle of the effect area and drawn to the display, or into
// the target layer's work images in real-time layer mode; and the fill pen of palette pictures.
#pragma once
#include <cstdint>

#include "fx/fx_picture.h"

enum : int {
    FXS_OVER_OLD = 1, // display mode: a transparent scaled picture is composed over the old one first
};

// Scales the picture's rectangle (sx, sy, sw x sh) to dw x dh and draws it at (dx, dy) of the effect
// area, cut to the area: with draw_image and the engine's draw flags (opaque unless FXS_OVER_OLD keeps
// the transparency), or in real-time layer mode with fx_layer_blit and `layer_flags`. A rectangle of
// no rows or columns is neither scaled nor drawn. 0 or the error of scale_image_set.
int fx_draw_scaled(qmEffect *e, const qmFxPicture &pic, int sx, int sy, int sw, int sh, int64_t dx,
                   int64_t dy, int64_t dw, int64_t dh, int layer_flags, int options = 0);

// Display mode: a dw x dh picture drawn opaque at (dx, dy) of the effect area, cut to the area and the
// display, with the engine's draw flags.
void fx_draw_opaque(qmEffect *e, qmBitmap *bitmap, qmBitmap *pens, const uint32_t *palette, int64_t dx,
                    int64_t dy, int64_t dw, int64_t dh);

// The pen for a fill colour on a palette picture (the nearest among the 2^depth entries of its
// palette), or 0 without a palette.
int fx_fill_pen(uint32_t colour, const uint32_t *palette, int depth);

// The palette depth of the old picture's pens (bgpic transitions record it; a palette display's picture
// under an object has 8).
inline int fx_old_depth(const qmEffect *e) {
    return e->olddepth >= 1 && e->olddepth <= 8 ? e->olddepth : 8;
}

// A parameter of -1 (RANDOMPARAMETER) fills black.
inline uint32_t fx_fill_colour(int parameter) {
    return parameter == -1 ? 0u : uint32_t(parameter) & 0xFFFFFFu;
}
