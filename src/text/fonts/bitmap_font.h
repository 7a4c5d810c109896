// Amiga bitmap fonts inside: the engine record of a loaded font, and the readers of the disk font
// format that the loader runs on whole files in memory (also the fuzz targets' entry points).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "text/fonts/fonts.h"

struct qmBitmapFont {
    int height, style, flags, xsize, baseline, bold_smear, accessors, lo, hi;
    int modulo;          // bytes per glyph row
    int count;           // hi - lo + 2: the last entry draws characters outside lo to hi
    uint8_t *glyph_data; // height rows of modulo bytes, most significant bit first (one-plane fonts)
    uint32_t *locations; // count entries: bit offset << 16 | width
    int16_t *spacing;    // count advances, or null
    int16_t *kerning;    // count left offsets, or null
    qmBitmap *mask;      // (modulo x 8) x height, from the glyph data (one-plane fonts)
    int builtin;         // "topaz": the tables are the program's constants
};

enum : int { TF_PROPORTIONAL = 0x20, FSF_COLORFONT = 0x40 };

// The entry of a contents file (".font") for a size: the first whose y size equals it and whose file name
// is not "::incomplete". 1 and the entry's file name (cut at 256 bytes when it has no NUL), or 0 (bad
// magic, no such entry).
int amiga_contents_entry(const uint8_t *data, size_t size, int ysize, std::string &entry);
// The file an entry names: a font embedded in the applet (":::chunk" or "::linkedfont" with offset and
// size, then "*" and the font's own name) becomes a virtual name in the container of the contents file;
// any other name is joined to the contents file's directory. false when the numbers are malformed,
// overflow or leave the container, or the name does not fit.
bool amiga_entry_file(const std::string &entry, const char *contents, std::string &file);
// Reads a font file (a hunk file with a DiskFontHeader) into the record: kind, height, baseline and the
// engine data, with the colour bitmap and palette of a colour font. 1 when loaded, 0 when not (nothing
// kept): a pointer, table or plane outside the file, a low character above the high one, a glyph
// outside its row, a depth above 8, more than 256 colours or a colour font without any plane.
int amiga_font_parse(const uint8_t *data, size_t size, fontkindinfo *font);
