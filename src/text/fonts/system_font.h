// The system's fonts inside: the engine record of a font that fontconfig found (or that was linked into
// the applet), with its style variants, and the choice of the face that draws a style.
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include "text/fonts/fonts.h"

struct qmOSFont {
    FT_Face base;          // at the current scale
    FT_Face variants[3];   // bold, italic, bold italic: the family's faces, made on first use
    bool variant_tried[3]; // a variant the family lacks draws with the base face
    unsigned char *data;   // the file of a linked font, which the base face reads
    double points;         // the size the search settled on
    double resolution;     // the screen's dpi / 72
    int dpi;
    double scale_x, scale_y; // the scale the faces are set to
    int generation;          // counts the base face's (re)sizings
};

// Sets the faces to the font's scale when it changed (dropping the variants), then returns the face
// for the style's bold and italic bits.
FT_Face os_font_face(fontkindinfo *font, int style);
