// The pen of a palette nearest to a colour, for drawing true colours into palette pixels.
#pragma once
#include <cstdint>

// Depth of a target that holds true colours rather than pens.
constexpr int PALETTE_DEPTH_TRUECOLOUR = 31;

// The pen among the first 2^depth entries (0x00RRGGBB; depth 1 to 8) whose red, green and blue are
// nearest to the colour's by squared distance: the first exact match, else the first of the smallest
// distance. -1 for a true-colour depth, a depth outside 1..8 or no palette.
int palette_nearest_pen(uint32_t colour, const uint32_t *palette, int depth);

// The smallest depth from 1 whose pen count holds n colours; 9 for more than 256.
int palette_depth_for(int n);
