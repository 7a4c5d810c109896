// The built-in engine's scan converters: edges leave signed cover and area in the cells they cross,
// band by band, and a running sum along each row turns them into coverage under the non-zero or
// even-odd rule, the same accumulated-area rule as FreeType's own renderer; or, without
// anti-aliasing, the winding at each pixel's centre decides.
#pragma once
#include <cstddef>
#include <cstdint>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

// A chain of points: its first point is on the curve; each further on-curve point ends a line, or a
// cubic when two cubic control points come before it (26.6, y of the outline = row of the plane).
struct qmChain {
    const FT_Vector *points;
    const char *tags;
    size_t count;
};

// Whether a point is a cubic control point.
inline bool chain_control(char tag) {
    return FT_CURVE_TAG(tag) == FT_CURVE_TAG_CUBIC;
}

// Coverage (0 to 255) of the chains' edges into every pixel of the width x height plane, whose rows
// lie bytes_per_row apart, under the even-odd or the non-zero rule. Edges outside the plane are
// clipped. The plane is made a band of rows at a time from the chains that reach the band, so that
// memory follows the band, not the path. False when memory runs out (the plane is then left as it
// was, or partly made).
bool scan_convert_chains(const qmChain *chains, size_t count, bool even_odd, uint8_t *pixels,
                         int bytes_per_row, int width, int height);
// The same without anti-aliasing: 255 where the pixel's centre lies inside, else 0.
bool scan_convert_chains_mono(const qmChain *chains, size_t count, bool even_odd, uint8_t *pixels,
                              int bytes_per_row, int width, int height);

// The same for a FreeType outline (each contour closed back to its first point, which is on the
// curve); the even-odd rule when it has FT_OUTLINE_EVEN_ODD_FILL.
bool scan_convert_outline(const FT_Outline *outline, uint8_t *pixels, int bytes_per_row, int width,
                          int height);
bool scan_convert_outline_mono(const FT_Outline *outline, uint8_t *pixels, int bytes_per_row, int width,
                               int height);
