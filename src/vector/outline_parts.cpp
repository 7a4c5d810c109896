// Outlines of paths in parts. The stroker is fed every sub-path as the shape renderer collects it; what
// one outline cannot hold is made again in groups of whole sub-paths, a sub-path too large alone cut
// into pieces: its fill as fans from its start (the lines to and back from the start cancel between
// neighbouring pieces), its stroke as pieces that overlap by one segment, stroked with butt ends, that
// segment stroked alone and taken away, and the caps of its two ends added as FreeType draws them.
#include "vector/outline_parts.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "draw/ft_library.h"

unsigned outline_part_points = FT_OUTLINE_POINTS_MAX;

void qmPathOutline::clear() {
    FT_Library lib = ft_library();
    for (Part &p : parts)
        FT_Outline_Done(lib, &p.outline);
    parts.clear();
}

void qmPathOutline::transform(const FT_Matrix &m) {
    for (Part &p : parts)
        FT_Outline_Transform(&p.outline, &m);
}

void qmPathOutline::translate(FT_Pos dx, FT_Pos dy) {
    for (Part &p : parts)
        FT_Outline_Translate(&p.outline, dx, dy);
}

FT_BBox qmPathOutline::cbox() const {
    FT_BBox box = {0, 0, 0, 0};
    bool any = false;
    for (const Part &p : parts) {
        if (p.sign < 0 || p.outline.n_points <= 0) continue;
        FT_BBox b;
        FT_Outline_Get_CBox(&p.outline, &b);
        if (!any) {
            box = b;
            any = true;
            continue;
        }
        box.xMin = std::min(box.xMin, b.xMin), box.yMin = std::min(box.yMin, b.yMin);
        box.xMax = std::max(box.xMax, b.xMax), box.yMax = std::max(box.yMax, b.yMax);
    }
    return box;
}

namespace {

using Segment = qmStrokePath::Segment;

FT_Vector end_of(const Segment &s) {
    return s.p[s.cubic ? 2 : 0];
}

bool same(const FT_Vector &a, const FT_Vector &b) {
    return a.x == b.x && a.y == b.y;
}

// A stroker as made (radius 0: the fill) or set to a stroke style; rewound by setting it again, or, as
// made, by making it anew (setting it would change its miter limit).
struct Stroker {
    FT_Stroker s = nullptr;
    const qmStrokeStyle *style;
    explicit Stroker(const qmStrokeStyle *stroke_style) : style(stroke_style) { rewind(); }
    ~Stroker() {
        if (s) FT_Stroker_Done(s);
    }
    Stroker(const Stroker &) = delete;
    Stroker &operator=(const Stroker &) = delete;
    bool rewind() {
        if (style && s) {
            FT_Stroker_Set(s, style->radius, style->cap, style->join, style->miter);
            return true;
        }
        if (s) FT_Stroker_Done(s);
        s = nullptr;
        FT_Library lib = ft_library();
        if (!lib || FT_Stroker_New(lib, &s)) s = nullptr;
        if (s && style) FT_Stroker_Set(s, style->radius, style->cap, style->join, style->miter);
        return s != nullptr;
    }
};

// The segments into the stroker as the shape renderer replays a collected sub-path.
bool feed(FT_Stroker st, const FT_Vector &start, const Segment *segments, size_t count, bool closed) {
    qmStrokePath p;
    p.stroker = st;
    p.start = start;
    p.open = true;
    p.segments.assign(segments, segments + count);
    stroke_path_end(&p, closed);
    return !p.failed;
}

// 1 when one outline holds what the stroker has (border 0 alone, or both), 0 when not, -1 on an error.
int fits(FT_Stroker st, bool both) {
    FT_UInt points = 0, contours = 0;
    const FT_Error e = both ? FT_Stroker_GetCounts(st, &points, &contours)
                            : FT_Stroker_GetBorderCounts(st, FT_STROKER_BORDER_LEFT, &points, &contours);
    if (e) return -1;
    return points <= outline_part_points && contours <= outline_part_points ? 1 : 0;
}

bool add(qmPathOutline *out, const FT_Outline &o, int sign) {
    try {
        out->parts.push_back({o, sign});
        return true;
    } catch (const std::bad_alloc &) {
        FT_Outline o2 = o;
        FT_Outline_Done(ft_library(), &o2);
        return false;
    }
}

// What the stroker holds becomes a part (none when it holds no points); the stroker is rewound.
bool take(Stroker &st, bool both, int sign, qmPathOutline *out) {
    FT_UInt points = 0, contours = 0;
    const FT_Error e = both ? FT_Stroker_GetCounts(st.s, &points, &contours)
                            : FT_Stroker_GetBorderCounts(st.s, FT_STROKER_BORDER_LEFT, &points, &contours);
    if (e) return false;
    if (points) {
        FT_Outline o;
        if (!stroker_export(st.s, both, &o) || !add(out, o, sign)) return false;
    }
    return st.rewind();
}

void drop_parts(qmPathOutline *out, size_t keep) {
    FT_Library lib = ft_library();
    while (out->parts.size() > keep) {
        FT_Outline_Done(lib, &out->parts.back().outline);
        out->parts.pop_back();
    }
}

// Items fed in groups that one outline holds, each group a part; an item too large alone goes to
// split, which makes its own parts and leaves the stroker empty.
template <typename Feed, typename Split>
bool grouped(Stroker &st, bool both, size_t count, Feed feed_item, Split split, qmPathOutline *out) {
    size_t begin = 0;
    for (size_t i = 0; i < count; i++) {
        if (!feed_item(i)) return false;
        int fit = fits(st.s, both);
        if (fit < 0) return false;
        if (fit) continue;
        if (!st.rewind()) return false;
        if (i > begin) {
            for (size_t j = begin; j < i; j++)
                if (!feed_item(j)) return false;
            if (!take(st, both, 1, out) || !feed_item(i)) return false;
            if ((fit = fits(st.s, both)) < 0) return false;
            if (fit) {
                begin = i;
                continue;
            }
            if (!st.rewind()) return false;
        }
        if (!split(i)) return false;
        begin = i + 1;
    }
    return begin < count ? take(st, both, 1, out) : true;
}

// The fill of a sub-path too large for one outline, in pieces of at most `size` segments: a closed one
// as fans from its start, each piece running from the start to where it begins, along its segments and
// back; an open one encloses nothing, so its pieces are open sub-paths of their own.
bool fill_pieces(Stroker &st, const qmSubPath &s, qmPathOutline *out) {
    const size_t n = s.segments.size();
    size_t size = 256;
    std::vector<Segment> piece;
    for (size_t a = 0; a < n;) {
        const size_t b = std::min(n, a + size);
        const FT_Vector from = a ? end_of(s.segments[a - 1]) : s.start;
        piece.clear();
        if (s.closed && a) piece.push_back(Segment{0, {from, {0, 0}, {0, 0}}});
        piece.insert(piece.end(), s.segments.begin() + ptrdiff_t(a), s.segments.begin() + ptrdiff_t(b));
        if (!feed(st.s, s.closed ? s.start : from, piece.data(), piece.size(), s.closed)) return false;
        const int fit = fits(st.s, false);
        if (fit < 0) return false;
        if (!fit) {
            if (!st.rewind() || size == 1) return false;
            size /= 2;
            continue;
        }
        if (!take(st, false, 1, out)) return false;
        a = b;
    }
    return true;
}

// The contour of the sub-path's fill outline that the stroke widens, as the stroker at radius 0 leaves
// it: a closed sub-path as it runs, the line back to its start the contour's implicit closing edge; an
// open one there and back, the last line back to its start likewise left to the closing edge. A
// closing edge is widened only when the contour is parsed as closed; a curve back to the start always.
void contour_of(const qmSubPath &s, bool parse_open, std::vector<Segment> *out) {
    std::vector<Segment> &q = *out;
    q.assign(s.segments.begin(), s.segments.end());
    if (s.closed) {
        while (!q.empty() && !q.back().cubic && same(q.back().p[0], s.start))
            q.pop_back();
    } else {
        for (size_t i = s.segments.size(); i-- > 0;) {
            const Segment &g = s.segments[i];
            const FT_Vector from = i ? end_of(s.segments[i - 1]) : s.start;
            if (i == 0 && !g.cubic) break;
            q.push_back(g.cubic ? Segment{1, {g.p[1], g.p[0], from}} : Segment{0, {from, {0, 0}, {0, 0}}});
        }
    }
    if (!parse_open && !q.empty() && !same(end_of(q.back()), s.start))
        q.push_back(Segment{0, {s.start, {0, 0}, {0, 0}}});
}

// Unit direction of a segment leaving from (at its start) or arriving at (at its end), by the first of
// its points that lies apart; false when none does.
bool direction(const FT_Vector &from, const Segment &g, bool at_end, double *ux, double *uy) {
    FT_Vector cand[3];
    int n = 0;
    if (!g.cubic) {
        cand[n++] = {g.p[0].x - from.x, g.p[0].y - from.y};
    } else if (!at_end) {
        for (int i = 0; i < 3; i++)
            cand[n++] = {g.p[i].x - from.x, g.p[i].y - from.y};
    } else {
        cand[n++] = {g.p[2].x - g.p[1].x, g.p[2].y - g.p[1].y};
        cand[n++] = {g.p[2].x - g.p[0].x, g.p[2].y - g.p[0].y};
        cand[n++] = {g.p[2].x - from.x, g.p[2].y - from.y};
    }
    for (int i = 0; i < n; i++) {
        const double x = double(cand[i].x), y = double(cand[i].y), len = std::hypot(x, y);
        if (len >= 2) {
            *ux = x / len, *uy = y / len;
            return true;
        }
    }
    return false;
}

// Twice the area the outline's points enclose, control points taken as corners (y up: positive when
// they run anticlockwise).
double signed_area(const FT_Outline &o) {
    double area = 0;
    int first = 0;
    for (int c = 0; c < o.n_contours; c++) {
        const int last = o.contours[c];
        for (int i = first; i <= last; i++) {
            const FT_Vector &a = o.points[i], &b = o.points[i == last ? first : i + 1];
            area += double(a.x) * double(b.y) - double(b.x) * double(a.y);
        }
        first = last + 1;
    }
    return area;
}

// A cap as the stroker draws one at p reaching out along (ux, uy): a square, or a half circle of two
// quarter arcs, closed along its base; running clockwise (y up) or not, as the stroke's outlines run.
bool cap_part(const FT_Vector &p, double ux, double uy, const qmStrokeStyle &st, bool clockwise,
              qmPathOutline *out) {
    if (st.cap == FT_STROKER_LINECAP_BUTT) return true;
    const double r = double(st.radius), nx = -uy, ny = ux, k = 0.5522847498307936;
    const double px = double(p.x), py = double(p.y);
    struct Pt {
        double x, y;
        char tag;
    };
    std::vector<Pt> pts;
    if (st.cap == FT_STROKER_LINECAP_SQUARE) {
        pts = {{px + r * nx, py + r * ny, FT_CURVE_TAG_ON},
               {px + r * nx + r * ux, py + r * ny + r * uy, FT_CURVE_TAG_ON},
               {px - r * nx + r * ux, py - r * ny + r * uy, FT_CURVE_TAG_ON},
               {px - r * nx, py - r * ny, FT_CURVE_TAG_ON}};
    } else {
        pts = {{px + r * nx, py + r * ny, FT_CURVE_TAG_ON},
               {px + r * nx + k * r * ux, py + r * ny + k * r * uy, FT_CURVE_TAG_CUBIC},
               {px + r * ux + k * r * nx, py + r * uy + k * r * ny, FT_CURVE_TAG_CUBIC},
               {px + r * ux, py + r * uy, FT_CURVE_TAG_ON},
               {px + r * ux - k * r * nx, py + r * uy - k * r * ny, FT_CURVE_TAG_CUBIC},
               {px - r * nx + k * r * ux, py - r * ny + k * r * uy, FT_CURVE_TAG_CUBIC},
               {px - r * nx, py - r * ny, FT_CURVE_TAG_ON}};
    }
    // (n, u) turns clockwise in the plane of the outline (y up) as the points run
    if (!clockwise) std::reverse(pts.begin(), pts.end());
    FT_Outline o;
    if (FT_Outline_New(ft_library(), FT_UInt(pts.size()), 1, &o)) return false;
    for (size_t i = 0; i < pts.size(); i++) {
        o.points[i] = {FT_Pos(std::lround(pts[i].x)), FT_Pos(std::lround(pts[i].y))};
        o.tags[i] = pts[i].tag;
    }
    o.contours[0] = short(pts.size() - 1);
    return add(out, o, 1);
}

// The stroke of one contour too large for one outline. Pieces of at most `size` segments share their
// last segment with the next piece, so that every joint lies inside a piece; each piece is stroked
// with butt ends and each shared segment once more alone, taken away. A contour parsed as closed wraps
// round to its first segment; one parsed as open gets the caps of its two ends.
bool stroke_pieces(Stroker &butt, const FT_Vector &start, const std::vector<Segment> &q, bool cyclic,
                   const qmStrokeStyle &style, qmPathOutline *out) {
    const size_t m = q.size(), total = cyclic ? m + 1 : m, mark = out->parts.size();
    auto seg = [&](size_t i) -> const Segment & { return q[i % m]; };
    auto from = [&](size_t i) { return i == 0 ? start : end_of(q[(i - 1) % m]); };
    std::vector<Segment> piece;
    for (size_t size = 128; size >= 2; size /= 2) {
        drop_parts(out, mark);
        bool fitted = true;
        for (size_t a = 0; fitted;) {
            const size_t b = std::min(total, a + size);
            piece.clear();
            for (size_t i = a; i < b; i++)
                piece.push_back(seg(i));
            if (!feed(butt.s, from(a), piece.data(), piece.size(), false)) return false;
            const int fit = fits(butt.s, true);
            if (fit < 0 || (!fit && !butt.rewind())) return false;
            if (!fit) {
                fitted = false;
                break;
            }
            if (!take(butt, true, 1, out)) return false;
            const bool last = b == total;
            // the segment this piece shares with the next, or, round a closed contour, with the first
            const size_t shared = last ? 0 : b - 1;
            if (!last || cyclic) {
                if (!feed(butt.s, from(shared), &seg(shared), 1, false) || !take(butt, true, -1, out))
                    return false;
            }
            if (last) break;
            a = b - 1;
        }
        if (!fitted) continue;
        if (cyclic || style.cap == FT_STROKER_LINECAP_BUTT || out->parts.size() == mark) return true;
        const bool clockwise = signed_area(out->parts[mark].outline) < 0;
        double ux = 0, uy = 0;
        if (direction(start, q.front(), false, &ux, &uy) && !cap_part(start, -ux, -uy, style, clockwise, out))
            return false;
        if (direction(from(m - 1), q.back(), true, &ux, &uy) &&
            !cap_part(end_of(q.back()), ux, uy, style, clockwise, out))
            return false;
        return true;
    }
    return false;
}

bool fill_parts(const std::vector<qmSubPath> &subs, qmPathOutline *out) {
    Stroker st(nullptr);
    if (!st.s) return false;
    auto feed_item = [&](size_t i) {
        const qmSubPath &s = subs[i];
        return feed(st.s, s.start, s.segments.data(), s.segments.size(), s.closed);
    };
    auto split = [&](size_t i) { return fill_pieces(st, subs[i], out); };
    return grouped(st, false, subs.size(), feed_item, split, out);
}

bool stroke_parts(const std::vector<qmSubPath> &subs, bool parse_open, const qmStrokeStyle &style,
                  qmPathOutline *out) {
    qmStrokeStyle butt_style = style;
    butt_style.cap = FT_STROKER_LINECAP_BUTT;
    Stroker st(&style), butt(&butt_style);
    if (!st.s || !butt.s) return false;
    std::vector<Segment> q;
    auto feed_item = [&](size_t i) {
        contour_of(subs[i], parse_open, &q);
        return q.empty() || feed(st.s, subs[i].start, q.data(), q.size(), !parse_open);
    };
    auto split = [&](size_t i) {
        contour_of(subs[i], parse_open, &q);
        return q.empty() || stroke_pieces(butt, subs[i].start, q, !parse_open, style, out);
    };
    return grouped(st, true, subs.size(), feed_item, split, out);
}

} // namespace

bool sub_paths_outline(const std::vector<qmSubPath> &subs, bool even_odd, const qmStrokeStyle *stroke,
                       bool parse_open, qmPathOutline *out) {
    out->clear();
    FT_Library lib = ft_library();
    try {
        // the one outline of paths that fit, made as it always was
        Stroker st(nullptr);
        if (!st.s) return false;
        for (const qmSubPath &s : subs)
            if (!feed(st.s, s.start, s.segments.data(), s.segments.size(), s.closed)) return false;
        int fit = fits(st.s, false);
        if (fit < 0) return false;
        if (fit) {
            FT_Outline o;
            if (!stroker_export(st.s, false, &o)) return false;
            if (even_odd) o.flags |= FT_OUTLINE_EVEN_ODD_FILL;
            if (!stroke) {
                out->even_odd = even_odd;
                return add(out, o, 1);
            }
            FT_Stroker_Set(st.s, stroke->radius, stroke->cap, stroke->join, stroke->miter);
            FT_Stroker_ParseOutline(st.s, &o, parse_open);
            FT_Outline_Done(lib, &o);
            if ((fit = fits(st.s, true)) < 0) return false;
            if (fit) return stroker_export(st.s, true, &o) && add(out, o, 1);
        }
        out->even_odd = !stroke && even_odd;
        const bool ok = stroke ? stroke_parts(subs, parse_open, *stroke, out) : fill_parts(subs, out);
        if (!ok) out->clear();
        return ok;
    } catch (const std::bad_alloc &) {
        out->clear();
        return false;
    }
}
