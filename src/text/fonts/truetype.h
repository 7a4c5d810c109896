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
    FT_Pos advance; // horizontal advance in 1/64 pixel at the face's size, as FreeType loads it
};

struct qmTTFont {
    FT_StreamRec stream_record; // reads the program stream at base + offset
    qmStream *stream;           // owned; null for a face in memory
    int64_t base;
    FT_Face face;
    int hres, vres; // dpi
    int pixel_size; // the pixel size chosen (a size in pixels sets the face one pixel smaller than this)
    char temp_name[FONT_NAME_SIZE];
    int delete_temp; // the face is a temporary copy of a collection member
    int cache_enabled;
    // monochrome (0) and anti-aliased (1) glyphs of plain text by code point below 256: at most 512
    // images; they belong to this face at its current size and scale, and go when either changes
    qmTTCacheEntry cache[2][256];
    size_t cache_bytes; // what the cached images hold
    // glyph indices of codes below 256, plus 1 (0: not looked up yet), in the charmap indexed_charmap (a
    // vector engine holding the face may select another, which starts the table again)
    FT_UInt char_index[256];
    FT_CharMap indexed_charmap;
    // kerning of the glyph pairs met so far in 1/64 pixel at the face's size (which stays while the font
    // is open), by a hash of the pair (left << 16 | right; key 0 is an empty slot): a text walk asks for
    // every pair twice or more, and FreeType searches its table
    struct {
        uint32_t key;
        int32_t kerning;
    } kern_cache[1024];
    // pen advances in whole pixels of the glyph pairs met so far, by the same hash (key 0: empty): the
    // advance of the left glyph (1/64 pixel, told apart as bold glyphs advance further) with the pair's
    // kerning, at the scale the font has until its glyph cache is next emptied
    struct {
        uint32_t key;
        int32_t advance;
        int32_t pixels;
    } advance_cache[1024];
    qmTTFont *older, *newer; // every open font by its last use, for the budget of glyph memory
};

// The glyph memory all TrueType fonts may keep together: past it, the caches of the fonts unused for
// longest are emptied (the fonts stay open). A glyph image larger than a sixteenth of it is not kept.
constexpr size_t TT_GLYPH_BUDGET = size_t(8) << 20;
// The bytes the glyph caches of all open fonts hold now.
size_t tt_glyph_bytes();
// Counts an opened font in (tt_open) and out (before its record goes) of the budget.
void tt_track(qmTTFont *tt);
void tt_untrack(qmTTFont *tt);

// The baseline that centres capitals and descenders in a line of the given height (also after a scale
// change).
int tt_centred_baseline(qmTTFont *tt, int height);
// Empties both glyph caches.
void tt_drop_cache(qmTTFont *tt);
