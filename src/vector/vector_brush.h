// Brushes made from vector paths: each entry keeps a copy of its path's buffer and style and the
// engine, and the brush is drawn anew from them at its natural size and at every size or transform
// asked of it (its image source renders through these entries).
#pragma once
#include <cstdint>

#include "vector/draw_path.h"

struct qmVectorBrushPath {
    qmVectorBrushPath *next;
    qmVmState *state;
    int x, y;                          // as given (special positions allowed)
    int width, height;                 // of the last rendering
    int natural_width, natural_height; // of the brush, kept in the first entry
    uint32_t colour;                   // 0xAARRGGBB, top byte a transparency
    uint8_t *buffer;
    int64_t length;
    const qmPluginInfo *engine;
    qmBitmap *bitmap, *alpha; // between renderings none
    double offset_x, offset_y;
    qmPathStyle *style;
};

// Draws the entries into one RGB bitmap and alpha channel: at the natural size with a null matrix,
// else under the matrix at the size asked (*width x *height is set to the size made). 0 or an error.
int render_vector_brush_paths(qmVectorBrushPath *entries, const double *matrix, qmBitmap **bitmap,
                              qmBitmap **alpha, int *width, int *height);
void free_vector_brush_paths(qmVectorBrushPath *entries);

// A vector image source drawn anew under the matrix into new images of width x height (bitmap and
// alpha channel, no mask) from their top-left; the offset goes to the source's transform. 0, 1522,
// 1564, 1152 or the source's error (render_lookups.image_source_transform).
int transform_vector_source(qmImageSource *source, const double m[4], int width, int height, double offset_x,
                            double offset_y, qmBitmap **bitmap, qmBitmap **mask, qmBitmap **alpha);

// The brush library's path conversion (brush_hooks.paths_convert_to_brush) and the layer engine's
// transform of vector image sources (render_lookups.image_source_transform).
void vector_brush_install();
