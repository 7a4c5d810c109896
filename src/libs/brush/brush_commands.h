// The brush library: its opener (commands, constants, the brush list) and its free-all for shutdown,
// plus the core routines behind the commands that tests and other libraries call directly.
#pragma once
#include <cstdint>

struct qmVmState;
struct qmBrush;

int open_brush_library(qmVmState *L);
void brush_library_shutdown(qmVmState *L);

// FloodFill on a found brush: border -1 fills the seed's value region. 0 or an error code.
int brush_flood_fill(qmBrush *brush, int x, int y, int64_t border, int64_t fill, int alpha_channel,
                     int colour_source);
// The box of the visible pixels of a brush: 0, or 1383 when nothing is visible.
int brush_visible_bounds(qmBrush *brush, int *x, int *y, int *width, int *height);
