// The built-in engine's anti-aliased scan converter: an outline's edges leave signed cover and area
// in the cells they cross, band by band, and a running sum along each row turns them into coverage
// under the non-zero or even-odd rule, the same accumulated-area rule as FreeType's own renderer.
#pragma once
#include <cstddef>
#include <cstdint>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

// Coverage (0 to 255) of the outline (26.6, y of the outline = row of the plane) into every pixel of
// the width x height plane, whose rows lie bytes_per_row apart. The even-odd rule when the outline
// has FT_OUTLINE_EVEN_ODD_FILL, else non-zero. Parts of the outline outside the plane are clipped.
// False when memory runs out (the plane is then left as it was).
bool scan_convert_outline(const FT_Outline *outline, uint8_t *pixels, int bytes_per_row, int width,
                          int height);

// The same without anti-aliasing: 255 where the pixel's centre lies inside the outline under its fill
// rule, else 0.
bool scan_convert_outline_mono(const FT_Outline *outline, uint8_t *pixels, int bytes_per_row, int width,
                               int height);

// One of several outlines drawn as one: sign 1 adds its coverage, -1 takes it away again (where two
// parts overlap by a piece that a third part holds alone).
struct qmOutlinePart {
    const FT_Outline *outline;
    int sign;
};
// The same for the parts of an outline too large for one, their edges accumulated together under the
// one fill rule, so that the pieces of a contour cut apart draw as the whole contour does.
bool scan_convert_outlines(const qmOutlinePart *parts, size_t count, bool even_odd, uint8_t *pixels,
                           int bytes_per_row, int width, int height);
bool scan_convert_outlines_mono(const qmOutlinePart *parts, size_t count, bool even_odd, uint8_t *pixels,
                                int bytes_per_row, int width, int height);
