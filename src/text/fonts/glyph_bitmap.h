// What the two FreeType engines share of a glyph bitmap: the coverage of one pixel.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>

// The coverage at a pixel: set monochrome bits as 255, grey levels as they are, other modes 0.
inline uint8_t glyph_coverage(const FT_Bitmap &bm, int row, int col) {
    const uint8_t *line = bm.buffer + int64_t(row) * bm.pitch;
    if (bm.pixel_mode == FT_PIXEL_MODE_MONO) return (line[col >> 3] & (0x80 >> (col & 7))) ? 255 : 0;
    return bm.pixel_mode == FT_PIXEL_MODE_GRAY ? line[col] : 0;
}
