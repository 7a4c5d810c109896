// Scanline polygon fill of 1-bit masks.
#include "gfx/polygon_fill.h"

void polygon_mask_scanfill(uint8_t *, int, int, int, int *, const qmPoint *, int) {}
