// The TrueType engine inside: the engine record of an open face and what its two sources share (the
// open side sizes faces and selects charmaps, the drawing side loads, caches and places glyphs).
#pragma once
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include "text/fonts/fonts.h"

struct qmStream;

struct qmTTCacheEntry {
    FT_Glyph glyph; // a bitmap glyph, or null
    FT_Pos advance; // horizontal advance in 1/64 pixel
};

struct qmTTFont {
    FT_StreamRec stream_record; // reads the program stream at base + offset
    qmStream *stream;           // owned; null for a face in memory
    int64_t base;
    FT_Face face;
    int hres, vres; // dpi
    int pixel_size; // the nominal size advances are computed from
    char temp_name[FONT_NAME_SIZE];
    int delete_temp; // the face is a temporary copy of a collection member
    int cache_enabled;
    // by style (anti-aliased 1, bold 2, italic 4: see tt_cache_mode) and code point below 256; the
    // glyphs belong to this face at its current size and scale, and go when either changes
    qmTTCacheEntry cache[8][256];
};

// The baseline that centres capitals and descenders in a line of the given height (also after a scale
// change).
int tt_centred_baseline(qmTTFont *tt, int height);
// Empties both glyph caches.
void tt_drop_cache(qmTTFont *tt);
