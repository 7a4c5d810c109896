// The coverage stamp of fill_coverage's passes without clip region, source or target mask: where a
// coverage byte is set, the colour is written as it is and the alpha or pen byte set to the level of
// that coverage, which is what the pixel engine's pen plots do for such targets, a row at a time and
// sixteen coverage bytes at a time where they are all clear or all set.
#pragma once
#include <cstdint>

struct qmPen;

// Whether stamp_coverage draws what pen_stamp_coverage draws for the pen: no clip region, no source
// pixels or plane, no target mask, no alpha taken over; pixels are written as they are, so a pen with
// 2- or 4-byte pixels needs an alpha plane, or every level at 255 (keep_level with level 255).
bool stamp_fits(const qmPen *pen, bool keep_level);

// pen_stamp_coverage's result for a pen that stamp_fits: the coverage (width x height, rows of
// coverage_bpr) with its top-left at (x, y) on the pen's targets, cut to their extent when it is known
// and to the left and top edges always. The level of a coverage byte v is the pen's level with
// keep_level, else v scaled by the pen's opacity (v x opacity / 255, v itself at 255).
void stamp_coverage(const uint8_t *coverage, int x, int y, const qmPen *pen, int width, int height,
                    int coverage_bpr, bool keep_level);

// The fast paths of the shape passes (this stamp and the joint run of a composition's steps,
// compose_steps.h) are on by default; off, every pixel goes through the pixel engine's plots and
// blits, so that tests compare both.
extern bool shape_fast_paths;
