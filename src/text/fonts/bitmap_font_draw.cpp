// Drawing and measuring with Amiga bitmap fonts: 8-bit text, one glyph per byte (the last glyph for
// bytes outside the font's range), kerning and spacing from the font's tables, one-plane glyphs as
// mask bits or stamped in a colour, colour glyphs as pens or in their own palette. Every write is cut
// to the target (and, where the caller gives one, the clip rectangle).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "text/fonts/bitmap_font.h"
#include "text/fonts/font_engines.h"

namespace {

struct Glyph {
    int offset, width;
    int kern, advance;
};

Glyph glyph_of(const qmBitmapFont *bf, unsigned char c) {
    const int index = (c < bf->lo || c > bf->hi) ? bf->count - 1 : c - bf->lo;
    const uint32_t loc = bf->locations[index];
    Glyph g;
    g.offset = int(loc >> 16);
    g.width = int(loc & 0xFFFF);
    g.kern = bf->kerning ? bf->kerning[index] : 0;
    g.advance = bf->spacing ? bf->spacing[index] : bf->xsize;
    return g;
}

// Far beyond any image: a long text in a font whose tables step far stops its pen here rather than
// wrapping around.
constexpr int64_t PEN_LIMIT = int64_t(1) << 30;

int clamp_pen(int64_t pen) {
    return int(std::clamp(pen, -PEN_LIMIT, PEN_LIMIT));
}

// Calls f(glyph, pen) for each character, the pen already moved by the glyph's kerning; the pen at the
// end.
template <typename F> int for_each_glyph(const qmBitmapFont *bf, const std::vector<char> &text, int x, F f) {
    int pen = x;
    for (const char ch : text) {
        const Glyph g = glyph_of(bf, static_cast<unsigned char>(ch));
        pen = clamp_pen(int64_t(pen) + g.kern);
        f(g, pen);
        pen = clamp_pen(int64_t(pen) + g.advance);
    }
    return pen;
}

// Sets the glyph's bits in a 1-bit mask (or 255 in an 8-bit plane), within the target.
int or_glyph_bits(const qmBitmapFont *bf, qmBitmap *target, const std::vector<char> &text, int x, int y) {
    uint8_t *base;
    int bpr;
    void *token = lock_plane(target, &base, &bpr, 1);
    if (!token) return ERR_LOCKBMAP;
    const bool mask = target->kind == BMKIND_MASK;
    for_each_glyph(bf, text, x, [&](const Glyph &g, int pen) {
        qmGlyphBlock b{g.offset, 0, pen, y, g.width, bf->height};
        if (!clip_glyph(b, nullptr, target->width, target->height)) return;
        for (int row = 0; row < b.h; row++) {
            const uint8_t *src = bf->glyph_data + int64_t(b.sy + row) * bf->modulo;
            uint8_t *dst = base + int64_t(b.dy + row) * bpr;
            for (int col = 0; col < b.w; col++) {
                const int s = b.sx + col, d = b.dx + col;
                if (!(src[s >> 3] & (0x80 >> (s & 7)))) continue;
                if (mask)
                    dst[d >> 3] |= uint8_t(0x80 >> (d & 7));
                else
                    dst[d] = 255;
            }
        }
    });
    unlock_plane(token);
    return 0;
}

} // namespace

int bitmap_font_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length,
                       int encoding, const qmClipRect *clip, int64_t colour) {
    const auto *bf = static_cast<const qmBitmapFont *>(font->engine_data);
    std::vector<char> bytes;
    if (!text_as_latin1(text, length, encoding, bytes)) return ERR_MEM;
    if (font->kind == FONTKIND_BITMAP && colour == FONT_COVERAGE)
        return or_glyph_bits(bf, target, bytes, x, y); // the caller sized the mask: no clip rectangle
    for_each_glyph(bf, bytes, x, [&](const Glyph &g, int pen) {
        qmGlyphBlock b{g.offset, 0, pen, y, g.width, bf->height};
        if (!clip_glyph(b, clip, target->width, target->height)) return;
        if (font->kind == FONTKIND_BITMAP)
            stamp_mask_on_bitmap(bf->mask, b.sx, b.sy, target, b.dx, b.dy, b.w, b.h, uint32_t(colour),
                                 nullptr, 0);
        else if (colour != FONT_COVERAGE)
            // colour fonts keep their own colours
            blit_chunky_to_bitmap(font->color_bitmap, b.sx, b.sy, target, b.dx, b.dy, b.w, b.h,
                                  font->color_palette, 0, nullptr);
        else if (target->kind == BMKIND_MASK)
            plane_to_mask(font->color_bitmap, b.sx, b.sy, target, b.dx, b.dy, b.w, b.h, 0, 0, 0);
        else
            blit_plane(font->color_bitmap, b.sx, b.sy, target, b.dx, b.dy, b.w, b.h, 10, 0);
    });
    return 0;
}

int bitmap_font_extent(fontkindinfo *font, const char *text, int length, int encoding, qmTextExtent *out) {
    const auto *bf = static_cast<const qmBitmapFont *>(font->engine_data);
    std::vector<char> bytes;
    if (!text_as_latin1(text, length, encoding, bytes)) return ERR_MEM;
    *out = {};
    out->height = bf->height;
    out->top = -bf->baseline;
    out->bottom = bf->height - bf->baseline - 1;
    const int n = int(bytes.size());
    if ((bf->flags & TF_PROPORTIONAL) || bf->spacing || bf->kerning) {
        int low = INT_MAX, high = INT_MIN;
        // the steps are drawing's: the x size where the font has no spacing table
        out->advance = for_each_glyph(bf, bytes, 0, [&](const Glyph &g, int pen) {
            low = std::min(low, pen);
            high = std::max(high, pen + g.width);
        });
        out->left = n ? low : 0;
        out->right = n ? high - 1 : -1;
    } else {
        out->advance = clamp_pen(int64_t(n) * bf->xsize);
        out->left = 0;
        out->right = out->advance - 1;
    }
    return 0;
}

int bitmap_font_steps_within(fontkindinfo *font, const char *text, int length, int encoding, bool *within) {
    const auto *bf = static_cast<const qmBitmapFont *>(font->engine_data);
    std::vector<char> bytes;
    if (!text_as_latin1(text, length, encoding, bytes)) return ERR_MEM;
    const int row = bf->modulo * 8; // every glyph of the font side by side
    *within = bf->baseline <= bf->height && std::all_of(bytes.begin(), bytes.end(), [&](char ch) {
                  const Glyph g = glyph_of(bf, static_cast<unsigned char>(ch));
                  return std::abs(g.kern) <= row && std::abs(g.advance) <= row;
              });
    return 0;
}
