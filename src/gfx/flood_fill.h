// Flood fill kernels on a locked pixel buffer (8-, 16-, 24- or 32-bit): a boundary fill that spreads
// up to pixels of a border value, and a seed fill of the 4-connected area that has the seed's value.
// Either may also mark every filled pixel in a second 8-bit plane.
#pragma once
#include <cstdint>

struct qmFloodFill {
    void *pixels;
    int width, height;
    int pixels_per_row; // bytes per row for 8-bit buffers
    int kind;           // bytes per pixel: 1, 2, 3 (R, G, B bytes read as 0x00RRGGBB) or 4
    uint32_t border;
    uint32_t fill;
    int x0, y0; // top-left corner of the boundary fill's region
    int seed_mode;
    uint8_t *mark_plane; // or null
    int mark_bytes_per_row;
    uint8_t mark_byte;
};

// Boundary fills from (x, y); each hands over to seed_fill when seed mode is set. The pending runs
// live on a heap stack, so deep regions need no recursion. 0, or 1000 when that stack cannot grow
// (the region is then left partly filled).
int flood_fill_span(qmFloodFill *fill, int x, int y, uint32_t compare_mask);
int flood_fill_span16(qmFloodFill *fill, int x, int y);
int flood_fill_span8(qmFloodFill *fill, int x, int y);
// The seed fill over the region 0, 0 .. width - 1, height - 1: 0, or 1000 when its segment stack
// cannot grow.
int seed_fill(qmFloodFill *fill, int x, int y);
