// The border image of a layer that shows a shape (or of a rotated image layer, whose border is a box):
// the shape grown by the border size, or its outline widened to the border, as an alpha channel or a
// pen plane with its palette; and the composition slot that serves it.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "shapes/shape_request.h"

struct qmLayer;
struct qmLayerState;
struct displayarrayinfo;
struct qmVmState;

// What a shape layer keeps of its shape; the draw library's shape tail embeds it.
struct qmShapeData {
    int kind; // SHAPE_BOX, CIRCLE, ELLIPSE, POLYGON or ARC
    int width, height;
    int corners[4];
    int radiusx, radiusy;
    int startangle, endangle;
    int clockwise;
    const qmOutlinePoint *points; // pixels, POLYGON only
    int pointcount;
    int antialias;
    int filled; // its fill style is not FILL_NONE
};

struct qmShapeBorderImage {
    int x, y; // how far the image reaches left of and above the shape
    int width, height;
    qmBitmap *alpha;   // an alpha channel, or
    qmBitmap *pens;    // a pen plane with
    uint32_t *palette; // its 256 colours (qmos_alloc)
    int transparent_pen;
};

// display may be null. opacity 255 with a palette target or an opaque colour asks for a pen plane
// when the shape is not anti-aliased. The border is made for the layer's state: on a layer-scaled
// display a shown state of its own is at the display's scale, the others (and a null state) at the
// picture's. 0; 1564 or 1648 (also for an area beyond the maximum image size), 1000, 1152.
int make_shape_border_image(displayarrayinfo *display, const qmLayer *layer, const qmShapeData *shape,
                            uint32_t colour, int pen, int opacity, int border_size, qmShapeBorderImage *out,
                            const qmLayerState *state = nullptr);

// The shape data of a shape layer's state; the draw library fills it (null: not a shape layer of its).
extern const qmShapeData *(*shape_layer_data)(const qmLayer *layer, const qmLayerState *state);

// Fills the composition's shape_border slot and the plug-in host's polygon fill.
void shapes_install();
