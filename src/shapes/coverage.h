// Coverage filling: a polygon or a line rasterised by OpenCV (in the mask module) into an 8-bit coverage mask
// of the drawn area (anti-aliased or not, filled or as a closed outline of a thickness), then blended into
// RGB pixels, an alpha plane and a pen plane by the pixel engine's pen kernels; lines may also go straight
// into the targets.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "shapes/shape_request.h"

struct qmClipRegion;

struct qmCoverageJob {
    int x, y;                     // where the mask's top-left goes on the targets
    int width, height;            // of the mask
    const qmOutlinePoint *points; // 16.16, relative to the mask
    int count;
    int line; // draw the line x1, y1 - x2, y2 (pixels) instead of the polygon
    int x1, y1, x2, y2;
    int direct_line; // the line straight into the targets, in target coordinates; no mask
    uint32_t colour; // 0x00RRGGBB
    int level;       // level XOR 255 is what the alpha and pen planes receive, and the colour's opacity
    int plain_fill;  // filled without anti-aliasing whatever the flags below
    int antialias;
    int thickness; // 0 fills the polygon; above 0 its closed outline (or a line) of that thickness
    // targets to lock (any may be null) ...
    qmBitmap *bitmap, *alpha, *pens;
    // ... or raw ones, when the handle is null
    void *raw_pixels;
    int raw_bytes_per_row;
    int raw_format;
    uint8_t *raw_alpha;
    int raw_alpha_bpr;
    uint8_t *raw_pens;
    int raw_pens_bpr;
    int raw_width, raw_height; // the extent of raw targets
    const qmClipRegion *clip;  // pixels outside its rectangle or under a clear mask bit stay
    qmBitmap *source;          // its pixel at the same place replaces the colour
    qmBitmap *source_plane;    // and its byte the alpha value
};

// 0; 1152 when a target, the source or the clip mask cannot be locked (what was locked is released);
// 1055 for vertices that are not finite, or a thickness beyond 32,767; 1000 when the mask cannot be
// made; 1025 when the mask module cannot be opened (native/maskapi.h). The mask covers only what lands on
// the targets (when their extent is known): vertices and lines reaching far beyond it are cut to it.
int fill_coverage(const qmCoverageJob *job);

// The pixels of a one-pixel line in the order and with the tie rule of the coverage masks' 8-connected
// lines, each handed to plot; with a width and height above 0 only the steps whose major coordinate
// lies within them are visited.
void thin_line_pixels(int x1, int y1, int x2, int y2, int width, int height, void (*plot)(void *, int, int),
                      void *context);
