// Scanline fill of a closed integer polygon into a 1-bit mask (most significant bit first). Bits are
// only ever set, never cleared.
#pragma once
#include <cstdint>

struct qmPoint {
    int x, y;
};

// Sets the bits inside the polygon of count points (closed from the last back to the first). Spans are
// clipped to width x height, so points may lie anywhere; scratch holds count ints. An odd intersection
// count on a scanline (degenerate input) drops the last intersection.
void polygon_mask_scanfill(uint8_t *mask, int bytes_per_row, int width, int height, int *scratch,
                           const qmPoint *points, int count);
