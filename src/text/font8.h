// The built-in 8-pixel bitmap font, for text the player draws itself without a font file (the menu
// bar of the windows), and the glyph data of the built-in "topaz" bitmap font (ISO 8859-1).
#pragma once
#include <cstdint>

constexpr int FONT8_WIDTH = 8;
constexpr int FONT8_HEIGHT = 8;

// The 8 rows of a character's glyph, bit 7 the leftmost pixel; characters outside 32 to 126 show as "?".
const uint8_t *font8_glyph(uint32_t c);

// "topaz": characters 32 to 255, each drawn from one 8-pixel cell of the glyph rows. The rows are
// FONT8_HEIGHT rows of TOPAZ_MODULO bytes; location entry c - 32 is (bit offset << 16) | width for
// character c, and the last entry is the glyph of characters outside 32 to 255. Codes without a glyph
// of ISO 8859-1 (127 to 159) show the undefined glyph; codes that look alike share a cell.
constexpr int TOPAZ_MODULO = 188;
constexpr int TOPAZ_LOCATIONS = 225;
const uint8_t *topaz_char_data();
const uint32_t *topaz_char_locations();
