// Whether two images placed in one coordinate space touch in a pixel where both are opaque: the
// pixel-exact collision of layers, brushes and sprites, and the hit test of buttons on layers.
#pragma once

#include "gfx/bitmap.h"

struct qmClipRegion;

// One image: its rectangle, where it starts in its planes, a 1-bit mask and a byte plane (chunky
// pixels, opaque where not the transparent pen; else an alpha channel, opaque where not 0), each
// possibly null, and a clip region whose shape mask must also be set at the pixel.
struct qmOverlapImage {
    int x, y, width, height;
    qmBitmap *mask;
    qmBitmap *alpha;
    qmBitmap *chunky;
    int transparent_pen;
    int src_x, src_y;
    const qmClipRegion *clip;
};

// 1 when the images collide, else 0 (also when a plane cannot be locked). An image with both a mask
// and a byte plane is opaque where both say so.
int masks_overlap(const qmOverlapImage &a, const qmOverlapImage &b);

// The same with the arguments one by one.
int masks_overlap(int x1, int y1, int w1, int h1, qmBitmap *mask1, qmBitmap *alpha1, qmBitmap *chunky1,
                  int pen1, int src_x1, int src_y1, int x2, int y2, int w2, int h2, qmBitmap *mask2,
                  qmBitmap *alpha2, qmBitmap *chunky2, int pen2, int src_x2, int src_y2,
                  const qmClipRegion *clip1, const qmClipRegion *clip2);
