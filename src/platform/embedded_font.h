// A small FreeType text painter for the player's own dialogs, on the built-in Vera Sans face
// (text/builtin_faces.h).
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

// Width in pixels of a UTF-8 text at a pixel size; 0 when FreeType cannot start.
int font_text_width(const char *utf8, int px);
// The same for the first n bytes of a text, measured only until the width passes the limit: a result
// above the limit says no more than that, so a long text costs what the limit holds.
int font_text_width(const char *utf8, size_t n, int px, int limit);
// Line height (ascent + descent) at a pixel size.
int font_line_height(int px);
// Paints the first n bytes of the text into 32-bit 0xAARRGGBB pixels (pitch in bytes), its top at y,
// clipped to the width x height area; the glyphs' coverage blends the colour over what is there. The
// glyphs past the area's right edge are not even loaded.
void font_draw_text(uint32_t *pixels, int width, int height, int pitch, int x, int y, const char *utf8,
                    size_t n, int px, uint32_t rgb);
