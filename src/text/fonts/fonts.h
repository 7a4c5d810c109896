// The font layer as the text engine, the text library and the vector fonts see it: one record per open
// font (fontkindinfo) and the operations that choose the engine by the font's kind (Amiga bitmap fonts
// with the built-in "topaz", the system's fonts through fontconfig, the built-in TrueType engine), the
// one-time set-up of the engines, the list of added font directories and UTF-8 to code points.
// Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/qmos_files.h"

struct qmBitmap;
struct qmClipRect;       // gfx/blit.h: {x, y, width, height}
struct qmVectorFontNode; // a vector font made from a font; the vector graphics code defines and frees it

// Kinds of fontkindinfo.
enum : unsigned { FONTKIND_BITMAP = 1, FONTKIND_COLOR = 2, FONTKIND_SYSTEM = 3, FONTKIND_TRUETYPE = 4 };
// Engines font_open is asked for; also the text library's constants.
enum : int { FONTENGINE_NATIVE = 0, FONTENGINE_INBUILT = 4 };
// Style flags of font_render and font_extent, shared with the text engine.
enum : int { FONTSTYLE_BOLD = 2, FONTSTYLE_ITALIC = 4, FONTSTYLE_UNDERLINED = 8, FONTSTYLE_ANTIALIAS = 16 };
// Character maps of the TrueType engine; also the text library's constants.
enum : int {
    CHARMAP_DEFAULT = 0,
    CHARMAP_MSSYMBOL = 1,
    CHARMAP_UNICODE = 2,
    CHARMAP_SJIS = 3,
    CHARMAP_BIG5 = 4,
    CHARMAP_WANSUNG = 5,
    CHARMAP_JOHAB = 6,
    CHARMAP_ADOBESTANDARD = 7,
    CHARMAP_ADOBEEXPERT = 8,
    CHARMAP_ADOBECUSTOM = 9,
    CHARMAP_ADOBELATIN1 = 10,
    CHARMAP_OLDLATIN2 = 11,
    CHARMAP_APPLEROMAN = 12,
};
// A colour of font_render that asks for coverage: the target is a 1-bit mask or an 8-bit alpha channel.
constexpr int64_t FONT_COVERAGE = -1;

// A font's name whole: a path the system takes, or the virtual name of a font linked into an applet that
// lies at such a path. font_open refuses a longer one.
constexpr int FONT_NAME_SIZE = QMOS_VIRTUAL_NAME_SIZE;
constexpr int FONT_CHARMAP_MAX = 32;

// One open font, zero-filled by font_open and freed by font_close.
struct fontkindinfo {
    char name[FONT_NAME_SIZE];      // what the engine reports (file, family and style, or the name asked)
    char opened_by[FONT_NAME_SIZE]; // the name under which the text engine asked for it
    int size;                       // as asked: pixels, or points with usepoints
    int height, baseline;           // current line height and top-to-baseline distance, after scaling
    int unscaled_height, unscaled_baseline;
    unsigned kind;      // FONTKIND_*
    int scalable;       // 1 for the system and TrueType kinds: only they follow font_set_scale
    int antialias;      // 1 when the engine can draw anti-aliased
    unsigned usepoints; // nonzero: size is in points at the screen's resolution
    unsigned engine;    // FONTENGINE_* asked
    unsigned charmap;   // CHARMAP_* selected (TrueType)
    uint8_t charmaps[FONT_CHARMAP_MAX]; // the face's charmaps as CHARMAP_* ids (TrueType)
    int charmap_count;
    double scale_x, scale_y;
    qmVectorFontNode *vector_fonts;
    qmBitmap *color_bitmap;  // colour bitmap fonts: one 8-bit pen per glyph pixel
    uint32_t *color_palette; // colour bitmap fonts: 256 colours 0xRRGGBB
    int palette_depth;
    void *engine_data;
};

// The measure of a text: the pen advance, the line height, and the ink box relative to the pen's start
// on the baseline (top negative above the baseline); right and bottom are the last inked column and row.
struct qmTextExtent {
    int advance;
    int height;
    int left, top, right, bottom;
};

// Opens a font: name, size, engine (FONTENGINE_*), cache (glyph caching of the TrueType engine),
// usepoints, charmap, linked (the name may be a virtual name of a font linked into the applet). 0 and
// *out, or 1000, 1386 (FreeType, which the TrueType engine and the system fonts start on their first
// font, cannot start), 1045 or 1009 (linked fonts), or 1064 with "Cannot open font %s with size %d!"
// filled in as the error text (also for a name that does not fit FONT_NAME_SIZE).
int font_open(const char *name, int size, int engine, int cache, int usepoints, int charmap, int linked,
              fontkindinfo **out);
// The built-in "topaz" (made on the first call; FreeType is not started for it); 0, or 1000.
int font_default(fontkindinfo **out);
// Frees the font; nothing for null or "topaz".
void font_close(fontkindinfo *font);
// Called by font_close for a font that has vector fonts, before it goes (the vector paths fill it).
extern void (*font_close_hook)(fontkindinfo *font);
// Program end: frees "topaz", the FreeType library instance and the font list.
void font_shutdown();

// Draws the text (byte length) at x, y (the top-left of the line) onto the target: with colour
// FONT_COVERAGE coverage into a mask or an alpha channel, else in the 0xRRGGBB colour onto an RGB
// bitmap, never outside the clip rectangle or the target. A null font is "topaz". 0 or an error code.
int font_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length, int style,
                int encoding, const qmClipRect *clip, int64_t colour);
// font_render's coverage into bare 8-bit rows (base, bytes per row, width x height) rather than a
// handle, for the fonts that can (the TrueType engine): a covered pixel takes the glyph's level, or 255
// for a monochrome glyph. ERR_WRONGUSAGE for the other fonts, which draw through font_render.
int font_render_plane(fontkindinfo *font, uint8_t *base, int bytes_per_row, int width, int height, int x,
                      int y, const char *text, int length, int style, int encoding, const qmClipRect *clip);
int font_extent(fontkindinfo *font, const char *text, int length, int style, int encoding, qmTextExtent *out);
// Whether the text's glyphs keep within what the font's glyph data holds: for a bitmap font, no kerning
// or step wider than the row of all its glyphs and a baseline within its height, as any intact font
// has (a damaged one may step thousands of pixels past glyphs that fill none of them); always for other
// fonts. 0, or 1000 when the text cannot be converted.
int font_steps_within(fontkindinfo *font, const char *text, int length, int encoding, bool *within);
// Ignored by fonts that are not scalable and when the scale is the stored one.
void font_set_scale(fontkindinfo *font, double scale_x, double scale_y);
// 1 when the engine draws that style (2, 4 or 8) itself: only the system fonts.
int font_engine_styles(const fontkindinfo *font, int style);
void font_free_glyph_cache(fontkindinfo *font);
// The kerning of a NUL-terminated two-character text in pixels; 0 but for TrueType fonts.
int font_kerning(fontkindinfo *font, const char *text, int encoding);
// The FreeType face of a TrueType font (an FT_Face), null for other kinds.
void *font_ft_face(const fontkindinfo *font);

// The Amiga ".font" file of a name: the added font paths, the current directory, then "Fonts/". 1 and
// the path in the buffer, or 0 (also for an absolute name).
int font_find_amiga_file(const char *name, char *path, int size);

// UTF-8 text to code points: into the caller's buffer when it holds 4 x length bytes, else into a new
// array (*allocated 1; free with text_codepoints_free). 0, or 1003 when utf8 is 0, the text is not
// well formed, or the array cannot be allocated; callers then take the text one code point per byte.
int text_to_codepoints(const char *text, int length, int utf8, uint32_t *buffer, size_t buffer_size,
                       uint32_t **out, int *count, int *allocated);
void text_codepoints_free(uint32_t *array);

// --- the font path list: directories the text library's AddFontPath adds, searched first ---

// Appends a directory (its full path); a path equal, in any case, to one in the list is ignored. Drops
// the font list so that the next scan includes it. 0, or 1000.
int font_path_add(const char *path);
// 1 when the list holds the path (compared in any case).
int font_path_known(const char *path);
// The paths in the order added: the index-th, or null past the end.
const char *font_path_at(int index);
void font_paths_free();
