// A small FreeType text painter for the player's own dialogs, on the built-in Vera Sans face
// (text/builtin_faces.h).
#pragma once
#include <cstddef>
#include <cstdint>

// Width in pixels of a UTF-8 text at a pixel size; 0 when FreeType cannot start.
int font_text_width(const char *utf8, int px);
// Line height (ascent + descent) at a pixel size.
int font_line_height(int px);
// Paints the text into 32-bit 0xAARRGGBB pixels (pitch in bytes), its top at y, clipped to the
// width x height area; the glyphs' coverage blends the colour over what is there.
void font_draw_text(uint32_t *pixels, int width, int height, int pitch, int x, int y, const char *utf8, int px,
                    uint32_t rgb);
