// Layer content by object kind: bringing freshly rendered content into an existing layer.
#pragma once
#include <cstdint>

#include "display/layers.h"

// The rectangle a layer covered before a re-render; width -1: unset.
struct qmLayerRect {
    int x, y, width, height;
    int no_damage;
};

enum : int { CONTENT_DISPLAY_PASS = 0x40 };

// A renderer has new content for the layer: size, placement and, when given, the images (which the
// shown state takes over); transformed work images are remade at the new size, the filtered cache is
// dropped, and the old and new rectangles become damage.
void layer_update_geometry(qmVmState *L, qmLayer *layer, qmLayerRect *old, int x, int y, int width, int height,
                           qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky, uint32_t *palette,
                           int depth, int transparent_pen, int flags);
