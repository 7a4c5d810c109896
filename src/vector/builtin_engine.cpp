// The built-in vector engine: records become stroker sub-paths (each collected until it ends open or
// closed), glyph contours are added as closed sub-paths, and the stroker's border 0 at radius 0 is
// the fill outline; strokes parse each sub-path's contour of it again at half the line width (closed
// for a closed sub-path, as the last sub-path ended for an open one).
#include "vector/builtin_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include FT_STROKER_H
#include FT_SIZES_H

#include "draw/ft_library.h"
#include "shapes/vector_shapes.h"
#include "vector/outline_parts.h"
#include "vector/paths.h"
#include "vector/scan_convert.h"
#include "vector/vector_fonts.h"

namespace {

constexpr double PI = 3.14159265358979323846;
// Points must stay inside 26.6 values of 32 bits.
constexpr double COORD_LIMIT = 33554431.0;
// An engine entry point is handed a buffer without its size: the host's buffers end with a 0 word.
constexpr int64_t UNBOUNDED = INT64_MAX / 2;

// NaN and infinities fail too. At the limit, 33554431 * 64 = 2147483584 is still below 2^31.
bool in_range(double v) {
    return std::isfinite(v) && std::fabs(v) <= COORD_LIMIT;
}

// A null matrix counts as the identity, so callers may dereference the matrix whenever this
// returns false.
bool identity(const double *m) {
    return !m || (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1);
}

// State of one walk over the records: sp collects the current sub-path, and end() moves it to
// subs. (cx, cy) is the current point, (sx, sy) the point ClosePath goes back to. bad is never
// reset, and it stops the walk; last_open tells how the latest sub-path ended, which the stroking
// step needs.
struct Builder {
    qmStrokePath sp;
    std::vector<qmSubPath> subs; // what the stroker is fed, once the walk is done
    double cx = 0, cy = 0, sx = 0, sy = 0;
    bool bad = false;
    bool last_open = false;

    void check(double x, double y) {
        if (!in_range(x) || !in_range(y)) bad = true;
    }
    // Does nothing without an open sub-path, so callers needn't test first; last_open then keeps
    // its earlier value.
    void end(bool closed) {
        if (!sp.open) return;
        sp.open = false;
        // a sub-path without segments (a lone point) adds nothing
        if (!sp.segments.empty()) {
            subs.push_back({sp.start, std::move(sp.segments), closed});
            // A moved-from vector has an unspecified state; clearing it makes it ready for the
            // next sub-path.
            sp.segments.clear();
        }
        last_open = !closed;
    }
};

// Glyph contours into the builder as closed sub-paths.
struct GlyphSink {
    Builder *b;
    double x = 0, y = 0; // last point, pixels
};

// FreeType's 26.6 fixed point to pixels: 96 becomes 1.5.
double px(FT_Pos v) {
    return double(v) / 64;
}

// FreeType reports no end of a contour, so each move closes the one before; add_text closes the
// last. A nonzero return from any of these callbacks would abort the decomposition.
int glyph_move(const FT_Vector *to, void *user) {
    auto *g = static_cast<GlyphSink *>(user);
    g->b->end(true);
    g->x = px(to->x), g->y = px(to->y);
    stroke_path_begin(&g->b->sp, g->x, g->y);
    return 0;
}
int glyph_line(const FT_Vector *to, void *user) {
    auto *g = static_cast<GlyphSink *>(user);
    g->x = px(to->x), g->y = px(to->y);
    stroke_path_line(&g->b->sp, g->x, g->y);
    return 0;
}
int glyph_conic(const FT_Vector *c, const FT_Vector *to, void *user) {
    auto *g = static_cast<GlyphSink *>(user);
    const double cx = px(c->x), cy = px(c->y), ex = px(to->x), ey = px(to->y);
    // The same quadratic curve as a cubic: each control point lies two thirds of the way from an
    // end to the conic's control point. With 0, 3, 6 on one axis, the controls become 2 and 4. The
    // start is the sink's last point, so that is updated only afterwards.
    stroke_path_cubic(&g->b->sp, g->x + 2.0 / 3 * (cx - g->x), g->y + 2.0 / 3 * (cy - g->y),
                      ex + 2.0 / 3 * (cx - ex), ey + 2.0 / 3 * (cy - ey), ex, ey);
    g->x = ex, g->y = ey;
    return 0;
}
int glyph_cubic(const FT_Vector *c1, const FT_Vector *c2, const FT_Vector *to, void *user) {
    auto *g = static_cast<GlyphSink *>(user);
    g->x = px(to->x), g->y = px(to->y);
    stroke_path_cubic(&g->b->sp, px(c1->x), px(c1->y), px(c2->x), px(c2->y), g->x, g->y);
    return 0;
}

// The next code point of NUL-terminated UTF-8: one byte below 0x80, whole three- and four-byte
// sequences, and every other byte of 0x80 or above with the byte after it as a two-byte sequence.
// 0 at the end.
uint32_t next_char(const uint8_t *&s) {
    const uint32_t c = s[0];
    if (!c) return 0;
    if (c < 0x80) {
        s++;
        return c;
    }
    // The terminating 0 is no continuation byte, and && stops at the first failure, so these tests
    // never read past the end of the text.
    auto cont = [&](int i) { return (s[i] & 0xC0) == 0x80; };
    if (c >= 0xF0 && c <= 0xF7 && cont(1) && cont(2) && cont(3)) {
        const uint32_t v = ((c & 7) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
        s += 4;
        return v;
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
        const uint32_t v = ((c & 0xF) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
        s += 3;
        return v;
    }
    // A lead byte right before the terminator ends the text; stepping two bytes would jump over
    // the 0.
    if (!s[1]) return 0;
    const uint32_t v = ((c & 0x1F) << 6) | (s[1] & 0x3Fu);
    s += 2;
    return v;
}

// Sets the text with its origin at the builder's current point and leaves that point behind the
// last advance. The caller must have ended any open sub-path, as the first glyph's move would
// close it.
void add_text(Builder &b, FT_Face face, int size, const uint8_t *text) {
    if (size <= 0 || size > 32767) return;
    // a size object of our own, so that the font engine's size of the shared face stays as it was
    FT_Size own = nullptr, previous = face->size;
    if (FT_New_Size(face, &own) || FT_Activate_Size(own)) {
        if (own) FT_Done_Size(own);
        return;
    }
    // At 72 dpi a point is a pixel, so size 20 is passed as 1280 in 26.6 units; the width of 0
    // means the same as the height.
    if (!FT_Set_Char_Size(face, 0, FT_F26Dot6(size) * 64, 72, 72)) {
        const FT_Outline_Funcs funcs = {glyph_move, glyph_line, glyph_conic, glyph_cubic, 0, 0};
        // Fonts have y pointing up, paths have it pointing down; 0x10000 is 1.0 in 16.16.
        const FT_Matrix flip = {0x10000, 0, 0, -0x10000};
        while (const uint32_t ch = next_char(text)) {
            // Embedded bitmaps are refused because only outlines can join the path. A glyph that
            // fails to load ends the text, but those before it stay.
            if (FT_Load_Glyph(face, FT_Get_Char_Index(face, ch), FT_LOAD_NO_BITMAP)) break;
            FT_GlyphSlot slot = face->glyph;
            if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
                // The flip has to come before the translation, or the pen position would be
                // mirrored as well.
                FT_Outline_Transform(&slot->outline, &flip);
                FT_Outline_Translate(&slot->outline, FT_Pos(b.cx * 64), FT_Pos(b.cy * 64));
                GlyphSink sink{&b};
                FT_Outline_Decompose(&slot->outline, &funcs, &sink);
                b.end(true);
            }
            // Glyphs without an outline still advance the pen. The pen stays a double, so the
            // truncation to 1/64 pixel in the translation doesn't add up from glyph to glyph.
            b.cx += double(slot->advance.x) / 64;
            b.check(b.cx, b.cy);
            if (b.bad) break;
        }
    }
    // The previous size is made active again before ours is freed, so that the shared face isn't
    // left with a size chosen by FreeType.
    FT_Activate_Size(previous);
    FT_Done_Size(own);
}

// Adds the offset to absolute points only. Relative ones (nonzero flag at p + 4) follow the point
// before them, and of arcs and boxes only the centre or corner moves, not the radii, angles or
// extents.
void translate_record(uint8_t *p, int kind, double dx, double dy) {
    auto move = [&](uint8_t *at, int pairs) {
        for (int i = 0; i < pairs; i++) {
            path_put_double(at + 16 * i, path_get_double(at + 16 * i) + dx);
            path_put_double(at + 16 * i + 8, path_get_double(at + 16 * i + 8) + dy);
        }
    };
    switch (kind) {
    case PATH_MOVETO:
    case PATH_LINETO:
        if (!path_get_int(p + 4)) move(p + 8, 1);
        break;
    case PATH_CURVETO:
        if (!path_get_int(p + 4)) move(p + 8, 3);
        break;
    case PATH_ARC:
    case PATH_BOX: move(p + 4, 1); break;
    default: break;
    }
}

// Has two modes: with a null outline the records are changed in place and nothing is built;
// otherwise the buffer is only read, and the builder's sub-paths go to sub_paths_outline at the
// end.
bool walk_path(uint8_t *buffer, int64_t size, double dx, double dy, const qmVectorStyle *style,
               int line_width, int filled, qmPathOutline *outline, double *out_x, double *out_y) {
    if (outline && !ft_library()) return false;
    Builder b;
    int64_t at = 0;
    while (at < size && !b.bad) {
        uint8_t *p = buffer + at;
        const int64_t n = path_record_size(p, size - at);
        // A record size of 0 is treated like the end record, which also keeps the loop from
        // standing still.
        const int kind = n ? path_get_int(p) : PATH_END;
        if (kind == PATH_END) break;
        // Advanced before the record is handled, since MoveTo looks at the record after it through
        // this position.
        at += n;
        if (!outline) {
            translate_record(p, kind, dx, dy);
            continue;
        }
        // Relative points are added to the current point, which already contains (dx, dy) from
        // earlier absolute points; adding the offset again would count it twice.
        auto point = [&](const uint8_t *q, bool rel, double *x, double *y) {
            *x = path_get_double(q) + (rel ? b.cx : dx);
            *y = path_get_double(q + 8) + (rel ? b.cy : dy);
            b.check(*x, *y);
        };
        switch (kind) {
        case PATH_MOVETO: {
            double x, y;
            point(p + 8, path_get_int(p + 4) != 0, &x, &y);
            // Leaves only the switch; the loop's own condition then ends the walk. The same goes
            // for the other tests of bad below.
            if (b.bad) break;
            b.end(false);
            const int64_t m = path_record_size(buffer + at, size - at);
            const int next = m ? path_get_int(buffer + at) : PATH_END;
            // A move right before the end or a text starts no sub-path. Otherwise a closed
            // triangle followed by a last MoveTo would set last_open and be treated as if its path
            // ended open. The current point moves in either case, as text starts there.
            if (next != PATH_END && next != PATH_TEXT) stroke_path_begin(&b.sp, x, y);
            b.cx = b.sx = x, b.cy = b.sy = y;
            break;
        }
        case PATH_LINETO: {
            double x, y;
            point(p + 8, path_get_int(p + 4) != 0, &x, &y);
            if (b.bad) break;
            // Without an open sub-path there is nothing to draw from, so the point becomes the
            // start of a new one.
            if (b.sp.open) {
                stroke_path_line(&b.sp, x, y);
            } else {
                stroke_path_begin(&b.sp, x, y);
                b.sx = b.cx, b.sy = b.cy;
            }
            b.cx = x, b.cy = y;
            break;
        }
        case PATH_CURVETO: {
            const bool rel = path_get_int(p + 4) != 0;
            double v[6];
            // All three pairs of a relative curve refer to the point before the curve, because the
            // current point changes only after the loop.
            for (int i = 0; i < 3; i++)
                point(p + 8 + 16 * i, rel, &v[2 * i], &v[2 * i + 1]);
            if (b.bad) break;
            if (!b.sp.open) {
                // A curve without a sub-path starts at its own first control point.
                stroke_path_begin(&b.sp, v[0], v[1]);
                b.sx = v[0], b.sy = v[1];
            }
            stroke_path_cubic(&b.sp, v[0], v[1], v[2], v[3], v[4], v[5]);
            b.cx = v[4], b.cy = v[5];
            break;
        }
        case PATH_CLOSEPATH:
            if (b.sp.open) {
                b.end(true);
                b.cx = b.sx, b.cy = b.sy;
            }
            break;
        case PATH_ARC: {
            const double xc = path_get_double(p + 4) + dx, yc = path_get_double(p + 12) + dy;
            const double ra = path_get_double(p + 20), rb = path_get_double(p + 28);
            double start = path_get_double(p + 36), end = path_get_double(p + 44);
            const int clockwise = path_get_int(p + 52);
            // Two opposite corners of the full ellipse's box cover every point of the arc,
            // whatever its angles.
            b.check(xc + std::fabs(ra), yc + std::fabs(rb));
            b.check(xc - std::fabs(ra), yc - std::fabs(rb));
            if (!std::isfinite(start) || !std::isfinite(end)) b.bad = true;
            if (b.bad) break;
            // the same arc with its start brought into one turn
            const double shift = start - std::fmod(start, 360.0);
            start -= shift, end -= shift;
            const bool open = b.sp.open;
            arc_outline(&b.sp, xc, yc, ra, rb, start, end, clockwise, !open, open, 0);
            // Only an arc that opens the sub-path sets the point ClosePath returns to; one that
            // continues a sub-path keeps the earlier start. The ratio k is 0 for a zero radius to
            // avoid the division.
            if (!open) {
                const double a = start * PI / 180, k = ra != 0 ? rb / ra : 0;
                b.sx = xc + ra * std::cos(a), b.sy = yc + k * ra * std::sin(a);
            }
            b.cx = b.sp.current_x, b.cy = b.sp.current_y;
            break;
        }
        case PATH_BOX: {
            const double x1 = path_get_double(p + 4) + dx, y1 = path_get_double(p + 12) + dy;
            const double x2 = x1 + path_get_double(p + 20), y2 = y1 + path_get_double(p + 28);
            b.check(x1, y1), b.check(x2, y2);
            if (b.bad) break;
            int levels[4];
            for (int i = 0; i < 4; i++)
                levels[i] = path_get_int(p + 36 + 4 * i);
            // A box is a closed sub-path of its own, so whatever was open ends here as open.
            b.end(false);
            box_outline(&b.sp, x1, y1, x2, y2, levels);
            b.end(true);
            const double w = std::trunc(x2 - x1), h = std::trunc(y2 - y1);
            // The current point ends up after the first corner's rounding on the top edge: for a
            // 100 by 40 box at level 50, 40 / 2 * 50 / 100 = 10 pixels right of x1.
            const double ra =
                w != 0 && h != 0 && levels[0] ? std::min(w, h) / 2 * std::clamp(levels[0], 1, 100) / 100 : 0;
            b.cx = x1 + ra, b.cy = y1;
            break;
        }
        case PATH_TEXT: {
            b.end(false);
            const qmVectorFontNode *node = vector_font_node(uint32_t(path_get_int(p + 4)));
            // The handle is an FT_Face only in nodes of this engine; casting another engine's
            // handle would be invalid. Text without such a node is skipped and the walk goes on.
            if (node && node->handle && node->engine == builtin_vector_engine())
                add_text(b, static_cast<FT_Face>(node->handle), path_get_int(p + 8), p + 12);
            b.last_open = false;
            break;
        }
        default: break; // NewSubPath and kind 4 change nothing
        }
    }
    if (!outline) {
        if (out_x) *out_x = b.cx;
        if (out_y) *out_y = b.cy;
        return true;
    }
    // A sub-path still being collected here was never closed, so it ends as open, and last_open
    // becomes true.
    b.end(false);
    if (b.bad || b.sp.failed) return false;
    qmStrokeStyle stroke = {};
    if (!filled) {
        const int cap = style && style->linecap >= 0 && style->linecap <= 2 ? style->linecap : 0;
        const int j = style ? style->linejoin : 0;
        stroke.join = j == 1   ? FT_STROKER_LINEJOIN_ROUND
                      : j == 2 ? FT_STROKER_LINEJOIN_BEVEL
                               : FT_STROKER_LINEJOIN_MITER_FIXED;
        // The limit in 16.16: 10 becomes 655360. NaN needs its own test because clamp passes it
        // through, and converting NaN or an out-of-range double to an integer is undefined.
        const double limit = style ? style->miterlimit * 65536 : 0;
        stroke.miter = std::isnan(limit) ? 0 : FT_Fixed(std::clamp(limit, -2147483647.0, 2147483647.0));
        // Half the line width in 26.6 units, hence 32 per pixel: width 3 gives 96, or 1.5 pixels.
        // The upper bound keeps the product at 2^25 or less.
        stroke.radius = FT_Fixed(std::clamp(line_width, 0, 1 << 20)) * 32;
        stroke.cap = FT_Stroker_LineCap(cap);
    }
    if (!sub_paths_outline(b.subs, style && style->fillrule == 1, filled ? nullptr : &stroke, b.last_open,
                           outline))
        return false;
    if (out_x) *out_x = b.cx;
    if (out_y) *out_y = b.cy;
    return true;
}

} // namespace

bool path_to_outline(uint8_t *buffer, int64_t size, double dx, double dy, const qmVectorStyle *style,
                     int line_width, int filled, qmPathOutline *outline, double *out_x, double *out_y) {
    try {
        return walk_path(buffer, size, dx, dy, style, line_width, filled, outline, out_x, out_y);
    } catch (const std::bad_alloc &) {
        // Memory failures in the vectors become an ordinary false here, so callers have one kind
        // of failure to handle.
        return false;
    }
}

// The offset is applied before the matrix, so a caller can put the fixed point of a rotation at
// the origin. The result is the control box, which can be larger than the curves themselves. On
// failure the box fields aren't written.
int inbuilt_get_path_extents(qmPathExtentsArgs *a) {
    qmPathOutline o;
    auto *buffer = static_cast<uint8_t *>(const_cast<void *>(a->path));
    if (!buffer || !path_to_outline(buffer, UNBOUNDED, a->dx, a->dy, a->style, a->linewidth, a->filled, &o,
                                    nullptr, nullptr))
        return 0;
    if (!identity(a->matrix)) o.transform(ft_matrix(a->matrix));
    const FT_BBox box = o.cbox();
    a->x1 = double(box.xMin) / 64, a->y1 = double(box.yMin) / 64;
    a->x2 = double(box.xMax) / 64, a->y2 = double(box.yMax) / 64;
    return 1;
}

int inbuilt_draw_path(qmPathDrawArgs *a) {
    qmPathOutline o;
    auto *buffer = static_cast<uint8_t *>(const_cast<void *>(a->path));
    // The second pair is subtracted, which makes that point the origin the matrix turns about.
    if (!buffer || !path_to_outline(buffer, UNBOUNDED, -a->x2, -a->y2, a->style, a->linewidth, a->filled, &o,
                                    nullptr, nullptr))
        return 0;
    if (!identity(a->matrix)) o.transform(ft_matrix(a->matrix));
    const FT_BBox box = o.cbox();
    o.translate(-box.xMin, -box.yMin);
    // a part of the image from the pixel of the first pair on (whole pixels, so that the part's pixels
    // are those of the whole image)
    const double part_x = a->x1, part_y = a->y1; // the record's doubles lie at 4-byte offsets
    if (std::isfinite(part_x) && std::isfinite(part_y) && (part_x != 0 || part_y != 0))
        o.translate(-FT_Pos(std::clamp(part_x, -COORD_LIMIT, COORD_LIMIT)) * 64,
                    -FT_Pos(std::clamp(part_y, -COORD_LIMIT, COORD_LIMIT)) * 64);
    // With no plane to fill, a path that could be built still counts as success.
    if (!(a->width > 0 && a->height > 0 && a->pixels)) return 1;
    // Our own converters: FreeType's anti-aliased one splits its band again for every few hundred
    // cells, which long outlines crossing many rows pay for over and over, and its one-bit one gives up
    // on them (a 1,000-point star overflows its pool) and leaves the plane nearly empty.
    std::vector<qmChain> chains;
    try {
        chains = o.chains();
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // Without a style the one-bit converter is used.
    const bool aa = a->style && a->style->antialias;
    return (aa ? scan_convert_chains : scan_convert_chains_mono)(
               chains.data(), chains.size(), o.even_odd, a->pixels, a->bytesperrow, a->width, a->height)
               ? 1
               : 0;
}

int inbuilt_translate_path(qmPathTranslateArgs *a) {
    if (!a->path) return 0;
    // The null outline selects translation; style, width and fill play no part in that mode, and
    // it has no failing branch, so the result is ignored.
    path_to_outline(static_cast<uint8_t *>(a->path), UNBOUNDED, a->dx, a->dy, nullptr, 0, 1, nullptr, nullptr,
                    nullptr);
    return 1;
}

// Builds a whole outline just for the point, as a null one would translate the path instead. It
// asks for the fill, so no stroke is made; x and y stay unwritten on failure.
int inbuilt_get_current_point(const void *path, const qmVectorStyle *style, double *x, double *y) {
    qmPathOutline o;
    return path && path_to_outline(static_cast<uint8_t *>(const_cast<void *>(path)), UNBOUNDED, 0, 0, style,
                                   1, 1, &o, x, y)
               ? 1
               : 0;
}

// The face itself serves as the engine's font, so freeing the font must do nothing: the face still
// belongs to whoever opened it.
void *inbuilt_create_vector_font(void *face) {
    return face;
}

void inbuilt_free_vector_font(void *) {}

// FreeType reads from the given memory without copying it, so the block must outlive the face, up
// to inbuilt_close_font.
void *inbuilt_open_font(const void *memory, int size) {
    FT_Library lib = ft_library();
    FT_Face face = nullptr;
    if (!lib || !memory || size <= 0 ||
        FT_New_Memory_Face(lib, static_cast<const FT_Byte *>(memory), FT_Long(size), 0, &face))
        return nullptr;
    return face;
}

int inbuilt_close_font(void *face) {
    return face ? FT_Done_Face(static_cast<FT_Face>(face)) : 0;
}

void free_freetype_library() {
    ft_library_done();
}

qmPluginInfo *builtin_vector_engine() {
    // Filled once, on the first call. The address stays the same for the whole run, and callers
    // compare it to recognise this engine.
    static qmPluginInfo engine = [] {
        qmPluginInfo e = {};
        e.capabilities = PLUGINCAPS_VECTOR;
        e.name = e.modulename = "default";
        e.codekind = 0;
        e.extflags[5] = 1; // capability bit 5: VECTOR
        e.GetPathExtents = inbuilt_get_path_extents;
        e.DrawPath = inbuilt_draw_path;
        e.TranslatePath = inbuilt_translate_path;
        e.GetCurrentPoint = inbuilt_get_current_point;
        e.CreateVectorFont = inbuilt_create_vector_font;
        e.FreeVectorFont = inbuilt_free_vector_font;
        e.OpenFont = inbuilt_open_font;
        e.CloseFont = inbuilt_close_font;
        return e;
    }();
    return &engine;
}
