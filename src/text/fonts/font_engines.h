// What the dispatch (fonts.cpp) calls of the three engines, and the helpers they share: clipping a
// glyph's block to the clip rectangle and the target, reading a whole small file, and the text of a
// call as 8-bit characters or as code points.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/fonts/fonts.h"

struct qmClipRect;

// --- Amiga bitmap fonts (bitmap_font_load.cpp, bitmap_font_draw.cpp) ---

int bitmap_font_topaz(fontkindinfo **out); // 0 or 1000
// 1 when loaded (the record filled), 0 when not (nothing kept).
int bitmap_font_load(const char *file, int size, fontkindinfo *font, const char *name);
void bitmap_font_free(fontkindinfo *font);
void bitmap_font_free_topaz(fontkindinfo *font);
int bitmap_font_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length,
                       int encoding, const qmClipRect *clip, int64_t colour);
int bitmap_font_extent(fontkindinfo *font, const char *text, int length, int encoding, qmTextExtent *out);
int bitmap_font_steps_within(fontkindinfo *font, const char *text, int length, int encoding, bool *within);

// --- the TrueType engine (truetype_open.cpp, truetype_draw.cpp) ---

int tt_init(); // 0, or 1386
int tt_open(const char *name, int size, int cache, int charmap, fontkindinfo *font);
void tt_close(fontkindinfo *font);
int tt_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length, int style,
              int encoding, const qmClipRect *clip, int64_t colour);
int tt_render_plane(fontkindinfo *font, uint8_t *base, int bpr, int width, int height, int x, int y,
                    const char *text, int length, int style, int encoding, const qmClipRect *clip);
int tt_extent(fontkindinfo *font, const char *text, int length, int style, int encoding, qmTextExtent *out);
int tt_set_scale(fontkindinfo *font, double scale_x, double scale_y); // the new baseline
void tt_free_glyph_cache(fontkindinfo *font);
int tt_kerning(fontkindinfo *font, const char *text, int encoding);

// --- the system's fonts through fontconfig (system_font.cpp, system_font_draw.cpp) ---

int os_font_open(const char *name, int size, fontkindinfo *font);
void os_font_close(fontkindinfo *font);
int os_font_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length,
                   int style, const qmClipRect *clip, int64_t colour);
int os_font_extent(fontkindinfo *font, const char *text, int length, int style, qmTextExtent *out);

// --- shared helpers (font_util.cpp) ---

// A block of w x h source pixels at (sx, sy) to be written at (dx, dy). clip_glyph cuts it to the clip
// rectangle (when given) and to the target's size; false when nothing is left.
struct qmGlyphBlock {
    int sx, sy, dx, dy, w, h;
};
bool clip_glyph(qmGlyphBlock &b, const qmClipRect *clip, int target_width, int target_height);

// The whole file (or virtual file), when it opens and holds at most max bytes; a region of a container
// must lie inside its container. false otherwise.
bool read_small_file(const char *name, int64_t max, std::vector<uint8_t> &out);

// The text of a call as ISO 8859-1 bytes: UTF-8 converted ("?" for what has no 8-bit form), else the
// bytes as they are. false when out of memory.
bool text_as_latin1(const char *text, int length, int encoding, std::vector<char> &out);

// The text as code points: decoded UTF-8 when the encoding is UTF-8 and the text is well formed, else
// one code point per byte. false when out of memory.
bool text_as_codepoints(const char *text, int length, int encoding, std::vector<uint32_t> &out);

// 1 when the text ends in the ending, compared in any case (file name extensions).
bool ends_with_nocase(const char *text, const char *ending);

// 1 for a style name that adds nothing to the family: "regular", "plain", "normal", "book", "roman".
int is_plain_style(const char *style);

// Big-endian reads of a block whose bounds the caller checked.
inline uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline int be16(const uint8_t *p) {
    return p[0] << 8 | p[1];
}
