// One picture an effect draws from, the new image or the old picture or an image of its own (a curl, a
// scaled piece), as the masked, scaled and layer drawing of the effect families take it.
#pragma once
#include <cstdint>

#include "fx/effect.h"

// RGB pixels or palette pixels with their palette, optionally with a 1-bit mask or an alpha channel of
// the picture's size and a transparent pen of the palette pixels (-1 none).
struct qmFxPicture {
    qmBitmap *bitmap; // RGB pixels, or null
    qmBitmap *chunky; // palette pixels, or null
    qmBitmap *mask;   // 1-bit, or null
    qmBitmap *alpha;  // 8-bit, or null
    const uint32_t *palette;
    int pen;
    int width, height;
};

// The new image, with its mask, alpha channel and transparent pen unless `transparency` is false.
qmFxPicture fx_new_picture(const qmEffect *effect, bool transparency = true);
// The old picture (opaque).
qmFxPicture fx_old_picture(const qmEffect *effect);

// fx_layer_blit of a piece of another picture than the new image (piece coordinates of that picture).
void fx_layer_blit_picture(qmEffect *effect, const qmFxPicture &picture, int sx, int sy, int dx, int dy,
                           int width, int height, int flags);
