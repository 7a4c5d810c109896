// FreeType paints the built-in Vera Sans face for the dialogs. One face, loaded on first use, on a
// FreeType instance of its own: the dialogs outlive the font engines, which end the shared one.
#include "platform/embedded_font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>

#include "text/builtin_faces.h"

namespace {

FT_Library library = nullptr;
FT_Face face = nullptr;
bool failed = false;

FT_Face the_face(int px) {
    if (!face && !failed) {
        size_t size;
        const unsigned char *data = builtin_face_data(BUILTIN_FACE_SANS, &size);
        failed = FT_Init_FreeType(&library) != 0 ||
                 FT_New_Memory_Face(library, data, FT_Long(size), 0, &face) != 0;
        if (failed) return nullptr;
    }
    if (face) FT_Set_Pixel_Sizes(face, 0, FT_UInt(px));
    return face;
}

// The next code point of a UTF-8 text that ends at end; bad bytes read as themselves.
uint32_t next_code(const char *&p, const char *end) {
    const unsigned char c = static_cast<unsigned char>(*p++);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    uint32_t cp = extra == 3 ? c & 7 : extra == 2 ? c & 15 : extra == 1 ? c & 31 : c;
    for (; extra > 0; extra--) {
        if (p == end) return c;
        const unsigned char n = static_cast<unsigned char>(*p);
        if ((n & 0xC0) != 0x80) return c;
        cp = (cp << 6) | (n & 0x3F);
        p++;
    }
    return cp;
}

uint32_t blend(uint32_t dst, uint32_t rgb, unsigned a) {
    uint32_t out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        const unsigned d = (dst >> shift) & 0xFF, s = (rgb >> shift) & 0xFF;
        out |= ((s * a + d * (255 - a)) / 255) << shift;
    }
    return out;
}

} // namespace

int font_text_width(const char *utf8, int px) {
    return utf8 ? font_text_width(utf8, std::strlen(utf8), px, INT_MAX) : 0;
}

int font_text_width(const char *utf8, size_t n, int px, int limit) {
    FT_Face f = the_face(px);
    if (!f || !utf8) return 0;
    long w = 0;
    for (const char *p = utf8, *end = utf8 + n; p < end && w <= limit;)
        if (FT_Load_Char(f, next_code(p, end), FT_LOAD_DEFAULT) == 0) w += f->glyph->advance.x >> 6;
    return w > INT_MAX ? INT_MAX : int(w);
}

int font_line_height(int px) {
    FT_Face f = the_face(px);
    return f ? int((f->size->metrics.ascender - f->size->metrics.descender) >> 6) : px;
}

void font_draw_text(uint32_t *pixels, int width, int height, int pitch, int x, int y, const char *utf8,
                    size_t n, int px, uint32_t rgb) {
    FT_Face f = the_face(px);
    if (!f || !utf8) return;
    const int baseline = y + int(f->size->metrics.ascender >> 6);
    int pen = x;
    // a glyph may reach a little left of its pen: one em past the edge nothing shows any more
    for (const char *p = utf8, *end = utf8 + n; p < end && pen < width + px;) {
        if (FT_Load_Char(f, next_code(p, end), FT_LOAD_RENDER) != 0) continue;
        const FT_GlyphSlot g = f->glyph;
        const FT_Bitmap &bm = g->bitmap;
        for (unsigned row = 0; row < bm.rows; row++) {
            const int py = baseline - g->bitmap_top + int(row);
            if (py < 0 || py >= height) continue;
            uint32_t *line = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(pixels) + py * pitch);
            for (unsigned col = 0; col < bm.width; col++) {
                const int pxx = pen + g->bitmap_left + int(col);
                if (pxx < 0 || pxx >= width) continue;
                const unsigned a = bm.buffer[row * unsigned(bm.pitch) + col];
                if (a) line[pxx] = blend(line[pxx], rgb, a);
            }
        }
        pen += int(g->advance.x >> 6);
    }
}
