// The built-in 8-pixel bitmap font, for text the player draws itself without a font file (the menu
// bar of the windows).
#pragma once
#include <cstdint>

constexpr int FONT8_WIDTH = 8;
constexpr int FONT8_HEIGHT = 8;

// The 8 rows of a character's glyph, bit 7 the leftmost pixel; characters outside 32 to 126 show as "?".
const uint8_t *font8_glyph(uint32_t c);
