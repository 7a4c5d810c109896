// The TrueType engine's glyphs: loading a code point's glyph (from the cache, or with synthetic bold
// and italic, anti-aliased or monochrome), the pen advances with kerning, drawing coverage into masks
// and alpha channels or colour onto RGB bitmaps, measuring, and kerning pairs.
#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/glyph_bitmap.h"
#include "text/fonts/truetype.h"

#include FT_OUTLINE_H
#include FT_SYNTHESIS_H

namespace {

// A glyph image and its advance; the image belongs to the cache or to the walk that loaded it.
struct Glyph {
    FT_BitmapGlyph image = nullptr;
    FT_Pos advance = 0; // 1/64 pixel at the face's size
    bool owned = false;
    Glyph() = default;
    Glyph(const Glyph &) = delete;
    Glyph &operator=(const Glyph &) = delete;
    ~Glyph() {
        if (owned && image) FT_Done_Glyph(reinterpret_cast<FT_Glyph>(image));
    }
};

// The open fonts from the least to the most recently used, and what their caches hold together.
qmTTFont *oldest = nullptr, *newest = nullptr;
size_t glyph_bytes = 0;

size_t image_bytes(FT_Glyph glyph) {
    const FT_Bitmap &bm = reinterpret_cast<FT_BitmapGlyph>(glyph)->bitmap;
    return sizeof(FT_BitmapGlyphRec) + size_t(bm.rows) * size_t(bm.pitch < 0 ? -bm.pitch : bm.pitch);
}

// Empties the caches of the fonts unused for longest, other than keep, until the images fit the
// budget.
void fit_budget(const qmTTFont *keep) {
    for (qmTTFont *f = oldest; f && glyph_bytes > TT_GLYPH_BUDGET; f = f->newer)
        if (f != keep && f->cache_bytes) tt_drop_cache(f);
}

// Moves the font to the recently used end; its own cache goes too when it alone is past the budget
// (no image of it is in use between walks).
void start_walk(qmTTFont *tt) {
    if (tt != newest) {
        tt_untrack(tt);
        tt_track(tt);
    }
    fit_budget(tt);
    if (glyph_bytes > TT_GLYPH_BUDGET) tt_drop_cache(tt);
}

// glyph_index when the table cannot answer: a code from 256 on, one not looked up yet, or another
// charmap than the table's.
FT_UInt look_up_index(qmTTFont *tt, uint32_t code) {
    if (code >= 256) return FT_Get_Char_Index(tt->face, code);
    if (tt->indexed_charmap != tt->face->charmap) {
        std::fill(std::begin(tt->char_index), std::end(tt->char_index), 0);
        tt->indexed_charmap = tt->face->charmap;
    }
    FT_UInt &known = tt->char_index[code];
    if (!known) known = FT_Get_Char_Index(tt->face, code) + 1;
    return known - 1;
}

// The glyph index of a code point in the face's charmap, from the table for codes below 256.
inline FT_UInt glyph_index(qmTTFont *tt, uint32_t code) {
    if (code < 256 && tt->indexed_charmap == tt->face->charmap && tt->char_index[code])
        return tt->char_index[code] - 1;
    return look_up_index(tt, code);
}

// The kerning of a pair in 1/64 pixel at the face's size, as FreeType fits it to the pixel grid that
// the hinted advances keep to; 0 when it gives none.
int64_t pair_kerning(qmTTFont *tt, FT_UInt left, FT_UInt right) {
    const auto lookup = [&] {
        FT_Vector k;
        return FT_Get_Kerning(tt->face, left, right, FT_KERNING_DEFAULT, &k) ? int64_t(0) : int64_t(k.x);
    };
    if (left > 0xFFFF || right > 0xFFFF || !right) return lookup();
    const uint32_t key = left << 16 | right;
    auto &slot = tt->kern_cache[(key * 2654435761u) >> 22];
    if (slot.key != key) {
        const int64_t kerning = lookup();
        if (kerning != int32_t(kerning)) return kerning;
        slot.key = key;
        slot.kerning = int32_t(kerning);
    }
    return slot.kerning;
}

bool load_glyph(qmTTFont *tt, uint32_t code, FT_UInt index, int style, Glyph &out) {
    const bool aa = (style & FONTSTYLE_ANTIALIAS) != 0;
    // only plain glyphs are kept: emboldened and slanted ones are made each time
    const bool cacheable = code < 256 && tt->cache_enabled && !(style & (FONTSTYLE_BOLD | FONTSTYLE_ITALIC));
    qmTTCacheEntry *entry = cacheable ? &tt->cache[aa ? 1 : 0][code] : nullptr;
    if (entry && entry->glyph) {
        out.image = reinterpret_cast<FT_BitmapGlyph>(entry->glyph);
        out.advance = entry->advance;
        return true;
    }
    FT_Face face = tt->face;
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_AUTOHINT)) return false;
    FT_GlyphSlot slot = face->glyph;
    if (style & FONTSTYLE_BOLD) FT_GlyphSlot_Embolden(slot);
    if ((style & FONTSTYLE_ITALIC) && slot->format == FT_GLYPH_FORMAT_OUTLINE) {
        const FT_Matrix shear = {0x10000, 0x6000, 0, 0x10000}; // xy 0.375
        FT_Outline_Transform(&slot->outline, &shear);
    }
    if (slot->format != FT_GLYPH_FORMAT_BITMAP &&
        FT_Render_Glyph(slot, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO))
        return false;
    FT_Glyph glyph;
    if (FT_Get_Glyph(slot, &glyph)) return false;
    out.image = reinterpret_cast<FT_BitmapGlyph>(glyph);
    // the metrics stay untransformed by a scale, which the pen applies itself
    out.advance = slot->metrics.horiAdvance;
    const size_t bytes = image_bytes(glyph);
    if (entry && bytes <= TT_GLYPH_BUDGET / 16) {
        entry->glyph = glyph;
        entry->advance = out.advance;
        tt->cache_bytes += bytes;
        glyph_bytes += bytes;
        fit_budget(tt);
    } else {
        out.owned = true;
    }
    return true;
}

// The pen advance in whole pixels: the glyph's advance at the size the face is set to (the one its
// image is drawn at, so that the pen keeps the spacing of the images), with the kerning of the next
// glyph, rounded to the pixel (hinted advances are whole pixels already; an emboldened one is not),
// then scaled.
int pixel_advance(qmTTFont *tt, const fontkindinfo *font, int64_t advance, FT_UInt index, FT_UInt next) {
    FT_Face face = tt->face;
    if (FT_HAS_KERNING(face) && next) advance += pair_kerning(tt, index, next);
    const int64_t pixels = (advance + 32) >> 6;
    return int(std::clamp(double(pixels) * font->scale_x, -1e6, 1e6));
}

// pixel_advance, kept per pair of glyph indices with the left glyph's advance: a text walk meets the
// same pairs over and over, and the scale stays until the glyph cache is emptied.
inline int pair_advance(qmTTFont *tt, const fontkindinfo *font, int64_t advance, FT_UInt index,
                        FT_UInt next) {
    const uint32_t key = index << 16 | next;
    if (index > 0xFFFF || next > 0xFFFF || !key || advance != int32_t(advance))
        return pixel_advance(tt, font, advance, index, next);
    auto &slot = tt->advance_cache[(key * 2654435761u) >> 22];
    if (slot.key != key || slot.advance != advance) {
        slot.pixels = pixel_advance(tt, font, advance, index, next);
        slot.key = key;
        slot.advance = int32_t(advance);
    }
    return slot.pixels;
}

// text_as_codepoints into a buffer that only grows: bytes that are code points as they stand (ASCII,
// any byte outside UTF-8) are copied without the general conversion.
bool as_codepoints(const char *text, int length, int encoding, std::vector<uint32_t> &codes) {
    if (length > 0 && length <= 4096) {
        if (codes.capacity() < size_t(length)) return text_as_codepoints(text, length, encoding, codes);
        codes.resize(size_t(length)); // no larger than before: nothing new is filled
        const auto *bytes = reinterpret_cast<const unsigned char *>(text);
        int i = 0;
        for (; i < length && (encoding != ENCODING_UTF8 || bytes[i] < 0x80); i++)
            codes[size_t(i)] = bytes[i];
        if (i == length) return true;
    }
    return text_as_codepoints(text, length, encoding, codes);
}

// Calls f(glyph, code point, pen) for each glyph that loads, moving the pen by its advance; the pen
// at the end.
template <typename F>
int walk(fontkindinfo *font, const char *text, int length, int style, int encoding, int x, F f,
         bool *memory) {
    auto *tt = static_cast<qmTTFont *>(font->engine_data);
    // text is walked on the main thread only, and never inside another walk: one buffer serves all
    static thread_local std::vector<uint32_t> codes;
    *memory = !as_codepoints(text, length, encoding, codes);
    start_walk(tt);
    // the cache entries the glyphs of this style would be kept in (load_glyph's rule), or null: a glyph
    // found there is taken without a call
    const bool plain = tt->cache_enabled && !(style & (FONTSTYLE_BOLD | FONTSTYLE_ITALIC));
    const qmTTCacheEntry *kept = plain ? tt->cache[(style & FONTSTYLE_ANTIALIAS) ? 1 : 0] : nullptr;
    int pen = x;
    const size_t n = codes.size();
    FT_UInt index = n ? glyph_index(tt, codes[0]) : 0;
    for (size_t i = 0; i < n; i++) {
        const uint32_t code = codes[i];
        const FT_UInt next = i + 1 < n ? glyph_index(tt, codes[i + 1]) : 0;
        Glyph g;
        if (kept && code < 256 && kept[code].glyph) {
            g.image = reinterpret_cast<FT_BitmapGlyph>(kept[code].glyph);
            g.advance = kept[code].advance;
        } else if (!load_glyph(tt, code, index, style, g)) { // a glyph that fails is left out
            index = next;
            continue;
        }
        f(g.image, code, pen);
        // the pen stops far beyond any image rather than wrapping around on a long, hugely scaled text
        const int64_t moved = int64_t(pen) + pair_advance(tt, font, g.advance, index, next);
        pen = int(std::clamp<int64_t>(moved, -(int64_t(1) << 30), int64_t(1) << 30));
        index = next;
    }
    return pen;
}

bool drawable(const FT_Bitmap &bm) {
    return bm.buffer && bm.pitch > 0 && bm.width > 0 && bm.rows > 0 &&
           (bm.pixel_mode == FT_PIXEL_MODE_MONO || bm.pixel_mode == FT_PIXEL_MODE_GRAY);
}

} // namespace

void tt_drop_cache(qmTTFont *tt) {
    for (auto &mode : tt->cache)
        for (qmTTCacheEntry &e : mode) {
            if (e.glyph) FT_Done_Glyph(e.glyph);
            e = {};
        }
    std::memset(tt->advance_cache, 0, sizeof tt->advance_cache);
    glyph_bytes -= tt->cache_bytes;
    tt->cache_bytes = 0;
}

size_t tt_glyph_bytes() {
    return glyph_bytes;
}

void tt_track(qmTTFont *tt) {
    tt->older = newest, tt->newer = nullptr;
    (newest ? newest->newer : oldest) = tt;
    newest = tt;
}

void tt_untrack(qmTTFont *tt) {
    if (!tt->older && !tt->newer && oldest != tt) return; // never counted in
    (tt->older ? tt->older->newer : oldest) = tt->newer;
    (tt->newer ? tt->newer->older : newest) = tt->older;
    tt->older = tt->newer = nullptr;
}

void tt_free_glyph_cache(fontkindinfo *font) {
    if (font->engine_data) tt_drop_cache(static_cast<qmTTFont *>(font->engine_data));
}

namespace {

// Eight coverage bytes (those of keep) onto eight target bytes: each nonzero one replaces its target.
inline void over_word(const uint8_t *src, uint8_t *dst, uint64_t keep) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full, high = 0x8080808080808080ull;
    uint64_t c, d;
    std::memcpy(&c, src, 8);
    std::memcpy(&d, dst, 8);
    c &= keep;
    const uint64_t set = ((((c & low7) + low7) | c) & high) >> 7; // 1 in each nonzero byte
    d = (d & ~(set * 0xFF)) | c;
    std::memcpy(dst, &d, 8);
}

// Coverage of one glyph, clipped to b, into 8-bit rows or a 1-bit mask: a covered pixel takes the
// glyph's level (255 for a monochrome glyph), or sets the mask bit.
void glyph_coverage_into(const FT_Bitmap &bm, const qmGlyphBlock &b, uint8_t *base, int bpr, bool mask) {
    if (!mask && bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
        // in locals: the stores below may alias anything a pointer reaches
        const int w = b.w, h = b.h, dx = b.dx;
        const int64_t pitch = bm.pitch;
        const uint8_t *src = bm.buffer + int64_t(b.sy) * pitch + b.sx;
        const uint8_t *end = bm.buffer + int64_t(bm.rows) * pitch;
        uint8_t *dst = base + int64_t(b.dy) * bpr + dx;
        // eight pixels a word: each nonzero level byte replaces the target's byte. A row's last word may
        // reach past the glyph's pixels (masked off: the target's bytes there are written back as they
        // were) where both the glyph's bytes and the target's row reach that far: in every row but the
        // glyph's last few (whose pitch is about its width), unless the glyph ends at the target's edge.
        const int words = (w + 7) / 8;
        const int64_t left = end - src; // the glyph's bytes from the first row on
        int64_t wide = 0;               // rows read whole words
        if (dx + words * 8 <= bpr && left >= words * 8)
            wide = std::min<int64_t>(h, (left - words * 8) / pitch + 1);
        const uint64_t last = (w & 7) ? (uint64_t(1) << (8 * (w & 7))) - 1 : ~uint64_t(0);
        int row = 0;
        for (; row < wide; row++, src += pitch, dst += bpr)
            for (int k = 0; k < words; k++)
                over_word(src + 8 * k, dst + 8 * k, k + 1 == words ? last : ~uint64_t(0));
        for (; row < h; row++, src += pitch, dst += bpr) {
            int col = 0;
            for (; col + 8 <= w; col += 8)
                over_word(src + col, dst + col, ~uint64_t(0));
            for (; col < w; col++)
                dst[col] = src[col] ? src[col] : dst[col];
        }
        return;
    }
    for (int row = 0; row < b.h; row++) {
        uint8_t *dst = base + int64_t(b.dy + row) * bpr;
        for (int col = 0; col < b.w; col++) {
            const uint8_t c = glyph_coverage(bm, b.sy + row, b.sx + col);
            if (!c) continue;
            const int d = b.dx + col;
            if (mask)
                dst[d >> 3] |= uint8_t(0x80 >> (d & 7));
            else
                dst[d] = c;
        }
    }
}

// Walks the text's glyphs from the pen at (x, y) and hands draw each drawable glyph with its block cut to
// a width x height target (and clip); ERR_MEM when a glyph could not be made.
template <typename Draw>
int walk_placed(fontkindinfo *font, const char *text, int length, int style, int encoding, int x, int y,
                int width, int height, const qmClipRect *clip, Draw &&draw) {
    const int top = y + font->baseline;
    // the part of the target that may be drawn: a glyph inside it needs no cutting
    int64_t x0 = 0, y0 = 0, x1 = width, y1 = height;
    if (clip) {
        x0 = std::max<int64_t>(x0, clip->x), y0 = std::max<int64_t>(y0, clip->y);
        x1 = std::min<int64_t>(x1, int64_t(clip->x) + clip->width);
        y1 = std::min<int64_t>(y1, int64_t(clip->y) + clip->height);
    }
    bool memory = false;
    walk(
        font, text, length, style, encoding, x,
        [&](FT_BitmapGlyph image, uint32_t, int pen) {
            const FT_Bitmap &bm = image->bitmap;
            if (!drawable(bm)) return;
            qmGlyphBlock b{0, 0, pen + image->left, top - image->top, int(bm.width), int(bm.rows)};
            if ((b.dx >= x0 && b.dy >= y0 && int64_t(b.dx) + b.w <= x1 && int64_t(b.dy) + b.h <= y1) ||
                clip_glyph(b, clip, width, height))
                draw(bm, b);
        },
        &memory);
    return memory ? ERR_MEM : 0;
}

// Glyph coverage into a plane of bytes (mask: into a mask plane, as glyph_coverage_into takes it).
int coverage_into_plane(fontkindinfo *font, uint8_t *base, int bpr, int width, int height, int x, int y,
                        const char *text, int length, int style, int encoding, const qmClipRect *clip,
                        bool mask) {
    return walk_placed(
        font, text, length, style, encoding, x, y, width, height, clip,
        [&](const FT_Bitmap &bm, const qmGlyphBlock &b) { glyph_coverage_into(bm, b, base, bpr, mask); });
}

} // namespace

int tt_render_plane(fontkindinfo *font, uint8_t *base, int bpr, int width, int height, int x, int y,
                    const char *text, int length, int style, int encoding, const qmClipRect *clip) {
    return coverage_into_plane(font, base, bpr, width, height, x, y, text, length, style, encoding, clip,
                               false);
}

int tt_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length, int style,
              int encoding, const qmClipRect *clip, int64_t colour) {
    if (colour == FONT_COVERAGE) {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *token = lock_plane(target, &base, &bpr, 1);
        if (!token) return ERR_LOCKBMAP;
        const int err = coverage_into_plane(font, base, bpr, target->width, target->height, x, y, text,
                                            length, style, encoding, clip, target->kind == BMKIND_MASK);
        unlock_plane(token);
        return err;
    }
    return walk_placed(font, text, length, style, encoding, x, y, target->width, target->height, clip,
                       [&](const FT_Bitmap &bm, const qmGlyphBlock &b) {
                           if (bm.pixel_mode == FT_PIXEL_MODE_GRAY)
                               blit_pixels_to_bitmap(nullptr, b.sx, b.sy, target, b.dx, b.dy, b.w, b.h,
                                                     uint32_t(colour), 1, nullptr, 255, nullptr, 0, nullptr,
                                                     bm.buffer, bm.pitch);
                           else
                               stamp_mask_on_bitmap(nullptr, b.sx, b.sy, target, b.dx, b.dy, b.w, b.h,
                                                    uint32_t(colour), bm.buffer, bm.pitch);
                       });
}

int tt_extent(fontkindinfo *font, const char *text, int length, int style, int encoding, qmTextExtent *out) {
    *out = {};
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    bool memory = false;
    const int end = walk(
        font, text, length, style, encoding, 0,
        [&](FT_BitmapGlyph image, uint32_t code, int pen) {
            const FT_Bitmap &bm = image->bitmap;
            if (code == ' ' || bm.width == 0 || bm.rows == 0) return; // the space moves the pen only
            x0 = std::min(x0, pen + image->left);
            x1 = std::max(x1, pen + image->left + int(bm.width));
            y0 = std::min(y0, -image->top);
            y1 = std::max(y1, int(bm.rows) - image->top);
        },
        &memory);
    out->advance = end;
    out->height = font->height;
    if (x0 == INT_MAX) {
        out->right = out->bottom = -1; // no ink
        return memory ? ERR_MEM : 0;
    }
    out->left = x0;
    out->top = y0;
    out->right = x1 - 1;
    out->bottom = y1 - 1;
    return memory ? ERR_MEM : 0;
}

int tt_kerning(fontkindinfo *font, const char *text, int encoding) {
    auto *tt = static_cast<qmTTFont *>(font->engine_data);
    FT_Face face = tt->face;
    std::vector<uint32_t> codes;
    const int length = int(strnlen(text, 255));
    if (!FT_HAS_KERNING(face) || !text_as_codepoints(text, length, encoding, codes) || codes.size() != 2)
        return 0;
    const FT_UInt left = FT_Get_Char_Index(face, codes[0]), right = FT_Get_Char_Index(face, codes[1]);
    if (!left || !right) return 0;
    // what the pen moves by between the two: whole pixels at the face's size
    return int((pair_kerning(tt, left, right) + 32) >> 6);
}
