// Drawing and measuring with the system's fonts: the text is laid out as one line (unhinted advances,
// the style's face, an underline from the face's metrics), measured by its ink, and drawn either
// straight into an alpha channel or through a coverage buffer put onto the target in one of three ways.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "native/qmos_image.h"
#include "text/fonts/font_engines.h"
#include "text/fonts/glyph_bitmap.h"
#include "text/fonts/system_font.h"

namespace {

struct Placed {
    FT_BitmapGlyph image;
    int x; // the pen, rounded
};

// One laid-out line: its glyphs, its end, its ink box (y down from the baseline, exclusive ends).
struct Line {
    std::vector<Placed> glyphs;
    double end = 0;
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    int under_y = 0, under_h = 0; // the underline's rows below the baseline, when drawn
    ~Line() {
        for (Placed &p : glyphs)
            FT_Done_Glyph(reinterpret_cast<FT_Glyph>(p.image));
    }
    void grow(int ax0, int ay0, int ax1, int ay1) {
        if (ax0 >= ax1 || ay0 >= ay1) return;
        x0 = std::min(x0, ax0), y0 = std::min(y0, ay0), x1 = std::max(x1, ax1), y1 = std::max(y1, ay1);
    }
    bool empty() const { return x0 == INT_MAX; }
};

// The text as code points by the program's mode (the encoding argument is not consulted). 0, or 1590
// for text that is not well-formed UTF-8.
int decode(const char *text, int length, std::vector<uint32_t> &out) {
    out.clear();
    if (length <= 0) return 0;
    if (!text_utf8_mode) {
        for (int i = 0; i < length; i++)
            out.push_back(static_cast<unsigned char>(text[i]));
        return 0;
    }
    if (!utf8_validate_count(text, size_t(length), nullptr)) return ERR_COREFOUNDATION;
    for (const char *p = text, *end = text + length; p < end;) {
        uint32_t cp;
        const int n = utf8_read_char(p, end, &cp);
        if (n <= 0) break;
        out.push_back(cp);
        p += n;
    }
    return 0;
}

// Grows the line's ink box by the glyph's covered pixels (a bitmap may carry blank margins).
void grow_by_ink(Line &line, FT_BitmapGlyph image, int x) {
    const FT_Bitmap &bm = image->bitmap;
    if (!bm.buffer || bm.pitch <= 0) return;
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    for (int r = 0; r < int(bm.rows); r++)
        for (int c = 0; c < int(bm.width); c++)
            if (glyph_coverage(bm, r, c))
                x0 = std::min(x0, c), x1 = std::max(x1, c), y0 = std::min(y0, r), y1 = std::max(y1, r);
    if (x0 == INT_MAX) return;
    const int left = x + image->left, top = -image->top;
    line.grow(left + x0, top + y0, left + x1 + 1, top + y1 + 1);
}

int lay_out(fontkindinfo *font, const char *text, int length, int style, Line &line) {
    std::vector<uint32_t> codes;
    try {
        if (const int rc = decode(text, length, codes)) return rc;
        FT_Face face = os_font_face(font, style);
        const bool aa = (style & FONTSTYLE_ANTIALIAS) != 0;
        const FT_Int32 flags = FT_LOAD_NO_HINTING | (aa ? FT_LOAD_DEFAULT : FT_LOAD_TARGET_MONO);
        double pen = 0;
        line.glyphs.reserve(codes.size()); // no throw once a glyph is held
        for (const uint32_t code : codes) {
            if (FT_Load_Char(face, code, flags)) continue;
            FT_GlyphSlot slot = face->glyph;
            if (slot->format != FT_GLYPH_FORMAT_BITMAP &&
                FT_Render_Glyph(slot, aa ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO))
                continue;
            FT_Glyph glyph;
            if (FT_Get_Glyph(slot, &glyph)) continue;
            const auto image = reinterpret_cast<FT_BitmapGlyph>(glyph);
            const int x = int(std::lround(pen));
            line.glyphs.push_back({image, x});
            grow_by_ink(line, image, x);
            pen += slot->linearHoriAdvance / 65536.0;
        }
        line.end = pen;
        if ((style & FONTSTYLE_UNDERLINED) && face->units_per_EM) {
            const double ppem_y = face->size->metrics.y_ppem;
            const double position = -face->underline_position * ppem_y / face->units_per_EM;
            line.under_h =
                std::max(1, int(std::lround(face->underline_thickness * ppem_y / face->units_per_EM)));
            line.under_y = int(std::lround(position - line.under_h / 2.0));
            line.grow(0, line.under_y, int(std::lround(pen)), line.under_y + line.under_h);
        }
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    return 0;
}

// Composes the line's coverage onto 8-bit rows of width x height, its origin at (ox, baseline):
// source over what is there.
void compose(const Line &line, uint8_t *rows, int bpr, int width, int height, int ox, int baseline) {
    auto put = [&](int x, int y, uint8_t c) {
        if (!c || x < 0 || y < 0 || x >= width || y >= height) return;
        uint8_t &d = rows[int64_t(y) * bpr + x];
        d = uint8_t(c + d * (255 - c) / 255);
    };
    for (const Placed &p : line.glyphs) {
        const FT_Bitmap &bm = p.image->bitmap;
        if (!bm.buffer || bm.pitch <= 0) continue;
        for (int r = 0; r < int(bm.rows); r++)
            for (int c = 0; c < int(bm.width); c++)
                put(ox + p.x + p.image->left + c, baseline - p.image->top + r, glyph_coverage(bm, r, c));
    }
    for (int r = 0; r < line.under_h; r++)
        for (int x = 0; x < int(std::lround(line.end)); x++) // under the advance
            put(ox + x, baseline + line.under_y + r, 255);
}

} // namespace

int os_font_extent(fontkindinfo *font, const char *text, int length, int style, qmTextExtent *out) {
    *out = {};
    Line line;
    if (const int rc = lay_out(font, text, length, style, line)) return rc;
    out->advance = int(std::lround(line.end));
    out->height = font->height;
    if (line.empty()) {
        out->right = out->bottom = -1;
        return 0;
    }
    out->left = line.x0;
    out->top = line.y0;
    out->right = line.x1 - 1;
    out->bottom = line.y1 - 1;
    return 0;
}

int os_font_render(fontkindinfo *font, qmBitmap *target, int x, int y, const char *text, int length,
                   int style, const qmClipRect *clip, int64_t colour) {
    Line line;
    if (const int rc = lay_out(font, text, length, style, line)) return rc;
    const bool aa = (style & FONTSTYLE_ANTIALIAS) != 0;
    if (line.empty()) return 0;

    if (aa && colour == FONT_COVERAGE && clip && clip->x == 0 && clip->y == 0) {
        // straight into the alpha channel: the ink starts at its left edge, whatever x is
        uint8_t *base;
        int bpr;
        void *token = lock_plane(target, &base, &bpr, 1);
        if (!token) return ERR_LOCKBMAP;
        const int w = std::min(clip->width, target->width), h = std::min(clip->height, target->height);
        compose(line, base, bpr, w, h, -line.x0, clip->height - (font->height - font->baseline));
        unlock_plane(token);
        return 0;
    }
    // through a buffer as wide as the ink's right end and as high as the line
    const int width = line.x1, height = font->height;
    if (width <= 0 || height <= 0) return 0;
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size_t(width) * size_t(height), 0);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    compose(line, buffer.data(), width, width, height, 0, font->baseline);
    qmGlyphBlock b{0, 0, x, y, width, height};
    if (!clip_glyph(b, clip, target->width, target->height)) return 0;
    if (colour != FONT_COVERAGE) {
        blit_pixels_to_bitmap(nullptr, b.sx, b.sy, target, b.dx, b.dy, b.w, b.h, uint32_t(colour), 1, nullptr,
                              255, nullptr, 0, nullptr, buffer.data(), width);
    } else if (target->kind == BMKIND_MASK) {
        qmos_coverage_to_mask(buffer.data(), b.sx, b.sy, target, b.dx, b.dy, b.w, b.h, width);
    } else if (aa) {
        qmos_coverage_to_alpha(buffer.data(), b.sx, b.sy, target, b.dx, b.dy, b.w, b.h, width);
    } else {
        // an 8-bit plane takes the monochrome coverage as bytes, as the other engines write it: the
        // covered pixels set, the others left as they are
        uint8_t *base;
        int bpr;
        void *token = lock_plane(target, &base, &bpr, 1);
        if (!token) return ERR_LOCKBMAP;
        for (int row = 0; row < b.h; row++) {
            const uint8_t *src = &buffer[size_t(b.sy + row) * size_t(width) + size_t(b.sx)];
            uint8_t *dst = base + int64_t(b.dy + row) * bpr + b.dx;
            for (int col = 0; col < b.w; col++)
                if (src[col]) dst[col] = src[col];
        }
        unlock_plane(token);
    }
    return 0;
}
