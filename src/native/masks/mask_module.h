// The coverage-mask module's interface. OpenCV's polygon and line routines are the only code of the
// player that needs OpenCV (and with it TBB, LAPACK and BLAS), so they live in a module of their own,
// opened on the first mask (native/maskapi.h). A plain C interface: one entry, whose name carries its
// version, so that a module of another build with another layout is never taken.
#pragma once
#include <cstdint>

extern "C" {

struct qmMaskShape {
    int line;           // the line x1, y1 - x2, y2 (pixels) instead of the polygon
    int x1, y1, x2, y2; //
    const int32_t *xy;  // count vertices as x, y pairs in 16.16 units
    int count;          //
    int fill;           // fill the polygon; otherwise its closed outline of the thickness
    int antialias;      // anti-aliased edges, else 8-connected ones
    int thickness;      // of the outline or the line (at least 1 for a line)
};

// Sets to 255 every byte of the mask (width x height, rows of bytes_per_row) that the shape covers, and
// blends anti-aliased edges into it: 0, or -1 when the drawing routines refused the shape.
int qm_mask_draw_v1(uint8_t *mask, int width, int height, int bytes_per_row, const qmMaskShape *shape);

} // extern "C"
