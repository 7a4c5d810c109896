/*
 * Picks the pen of a palette nearest to a colour by scanning its entries, and the smallest depth
 * that holds a number of colours.
 */
#include "gfx/palette_pen.h"

int palette_depth_for(int n) {
    int d = 1;
    // For n = 17, depth 4 gives 16 pens, too few, so d ends at 5; n of 2 or less stays at 1.
    while (d < 9 && (1 << d) < n)
        d++;
    return d;
}

int palette_nearest_pen(uint32_t colour, const uint32_t *palette, int depth) {
    if (depth == PALETTE_DEPTH_TRUECOLOUR || depth < 1 || depth > 8 || !palette) return -1;
    const int r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    const int count = 1 << depth;
    int best = 0;
    int best_distance = 196000; // above the largest distance, 3 x 255^2
    for (int pen = 0; pen < count; ++pen) {
        const uint32_t p = palette[pen];
        const int dr = static_cast<int>((p >> 16) & 0xFF) - r;
        const int dg = static_cast<int>((p >> 8) & 0xFF) - g;
        const int db = static_cast<int>(p & 0xFF) - b;
        const int distance = dr * dr + dg * dg + db * db;
        if (distance == 0) return pen;
        if (distance < best_distance) {
            best_distance = distance;
            best = pen;
        }
    }
    return best;
}
