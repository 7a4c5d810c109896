// Curves for the shape renderer through FreeType's stroker at radius 0: border 0 of a closed sub-path
// is the path itself, with the stroker's own subdivision of the cubic pieces, which sets the control
// box that measuring reports. Rings are stroked from that outline with round caps and joins.
#include "shapes/vector_shapes.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "draw/draw_options.h"
#include "draw/ft_library.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Pixels become FreeType's 26.6 units, 64 to the pixel, cut toward zero: 2.3 gives 147.2 and so
// 147. NaN becomes 0 and the infinities the ends of the clamp.
FT_Pos to26_6(double v) {
    if (!(v == v)) return 0;
    return FT_Pos(std::clamp(v * 64, -1.0e12, 1.0e12));
}

FT_Vector vec(double x, double y) {
    return FT_Vector{to26_6(x), to26_6(y)};
}

// A line uses just the first of the three points. Running out of memory is kept in the path's
// failed mark, which makes stroke_path_end leave before it feeds the stroker and shape_outline
// return 0.
void add(qmStrokePath *p, int cubic, FT_Vector a, FT_Vector b, FT_Vector c) {
    try {
        p->segments.push_back({cubic, {a, b, c}});
    } catch (const std::bad_alloc &) {
        p->failed = true;
    }
}

// A null matrix counts as the identity, so shape_outline tests this before it reads the four
// numbers.
bool identity(const double *m) {
    return !m || (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1);
}

// Whether the stroker draws anything of the segments: it passes over a line that stays on its point
// and a cubic whose points all lie less than 2/64 pixel apart. A sub-path of nothing else leaves the
// borders empty, and ending it then reads in front of them.
bool stroker_moves(const qmStrokePath *p) {
    auto small = [](FT_Pos d) { return d > -2 && d < 2; };
    FT_Vector at = p->start;
    for (const qmStrokePath::Segment &s : p->segments) {
        const FT_Vector &to = s.p[s.cubic ? 2 : 0];
        if (s.cubic ? !(small(at.x - s.p[0].x) && small(at.y - s.p[0].y) && small(s.p[0].x - s.p[1].x) &&
                        small(s.p[0].y - s.p[1].y) && small(s.p[1].x - to.x) && small(s.p[1].y - to.y))
                    : (to.x != at.x || to.y != at.y))
            return true;
        // A segment that is passed over still moves the point the next one is measured from.
        at = to;
    }
    return false;
}

} // namespace

// An outline of the stroker's border 0 (or both borders); false when memory ran out.
bool stroker_export(FT_Stroker stroker, bool both, FT_Outline *out) {
    // The counts come first because the outline must have room for every point before the export
    // writes into it.
    FT_UInt points = 0, contours = 0;
    const FT_Error e = both ? FT_Stroker_GetCounts(stroker, &points, &contours)
                            : FT_Stroker_GetBorderCounts(stroker, FT_STROKER_BORDER_LEFT, &points, &contours);
    if (e || FT_Outline_New(ft_library(), points, FT_Int(contours), out)) return false;
    // FT_Outline_New sets both counts to the full capacity, and the export appends behind them.
    // Without this reset it would write past the arrays. From here on the caller owns the outline
    // and frees it with FT_Outline_Done.
    out->n_points = 0, out->n_contours = 0;
    if (both)
        FT_Stroker_Export(stroker, out);
    else
        FT_Stroker_ExportBorder(stroker, FT_STROKER_BORDER_LEFT, out);
    return true;
}

// FT_Matrix lists xx, xy, yx, yy, so the two middle values change places: x' = m[0]x + m[2]y and
// y' = m[1]x + m[3]y. Factors become 16.16 (1.5 gives 98304), held inside the 32-bit range, with
// NaN as 0.
FT_Matrix ft_matrix(const double m[4]) {
    auto fix = [](double v) { return FT_Fixed(v == v ? std::clamp(v * 65536, -2.0e9, 2.0e9) : 0); };
    return FT_Matrix{fix(m[0]), fix(m[2]), fix(m[1]), fix(m[3])};
}

// Segments of an earlier sub-path are dropped, but the failed mark is not cleared: one failure
// lasts for the whole path.
void stroke_path_begin(qmStrokePath *p, double x, double y) {
    p->segments.clear();
    p->start = vec(x, y);
    p->open = true;
    p->current_x = x, p->current_y = y;
}

// Points are compared in 26.6 units, and a dropped step leaves the current point where it was, so
// tiny steps add up instead of getting lost: from 0, a line to 0.01 is dropped and the next one to
// 0.02 reaches unit 1 and is kept.
void stroke_path_line(qmStrokePath *p, double x, double y) {
    const FT_Vector to = vec(x, y), at = vec(p->current_x, p->current_y);
    if (to.x == at.x && to.y == at.y) return;
    add(p, 0, to, {}, {});
    p->current_x = x, p->current_y = y;
}

void stroke_path_cubic(qmStrokePath *p, double x1, double y1, double x2, double y2, double x, double y) {
    // a curve that does not leave its point (a radius of 0) is nothing; the stroker trips over it
    const FT_Vector a = vec(x1, y1), b = vec(x2, y2), e = vec(x, y), c = vec(p->current_x, p->current_y);
    auto same = [](FT_Vector u, FT_Vector v) { return u.x == v.x && u.y == v.y; };
    // All three points must match; a curve that leaves its point and returns to it is kept.
    if (same(a, c) && same(b, c) && same(e, c)) return;
    add(p, 1, a, b, e);
    p->current_x = x, p->current_y = y;
}

// Segments are gathered first and reach the stroker here in one go, because the trimming and the
// checks below need the complete sub-path before FT_Stroker_BeginSubPath. Without a begin since
// the last end, the call does nothing.
void stroke_path_end(qmStrokePath *p, int closed) {
    if (!p->open) return;
    p->open = false;
    if (p->failed || !p->stroker) return;
    // a closing line back to the start is the stroker's own
    while (closed && !p->segments.empty() && !p->segments.back().cubic &&
           p->segments.back().p[0].x == p->start.x && p->segments.back().p[0].y == p->start.y)
        p->segments.pop_back();
    // FreeType's stroker cannot count the borders of a sub-path without segments
    if (p->segments.empty()) {
        p->failed = true;
        return;
    }
    if (!stroker_moves(p)) {
        // a sub-path that stays on its point (within the stroker's precision) adds nothing
        p->segments.clear();
        return;
    }
    FT_Stroker_BeginSubPath(p->stroker, &p->start, !closed);
    for (qmStrokePath::Segment &s : p->segments)
        if (s.cubic)
            FT_Stroker_CubicTo(p->stroker, &s.p[0], &s.p[1], &s.p[2]);
        else
            FT_Stroker_LineTo(p->stroker, &s.p[0]);
    FT_Stroker_EndSubPath(p->stroker);
    p->segments.clear();
}

// Adds the arc between the angles a and b (radians, a not above b) as cubics of at most half a
// turn each, halving longer spans. Forward runs from a to b, otherwise from b to a. A full turn
// gives two cubics.
void arc_to_curves(qmStrokePath *p, double xc, double yc, double r, double ry, double a, double b,
                   int forward) {
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(r) || !std::isfinite(ry)) return;
    // Whole turns are taken off until at most two are left, which bounds the recursion: a span of
    // 5 PI becomes 3 PI.
    if (b - a > 4 * PI) b -= std::ceil((b - a - 4 * PI) / (2 * PI)) * 2 * PI;
    if (b - a > PI) {
        const double mid = (a + b) / 2;
        if (forward) {
            arc_to_curves(p, xc, yc, r, ry, a, mid, 1);
            arc_to_curves(p, xc, yc, r, ry, mid, b, 1);
        } else {
            // Backwards the upper half comes first, so that each piece starts where the last one
            // ended.
            arc_to_curves(p, xc, yc, r, ry, mid, b, 0);
            arc_to_curves(p, xc, yc, r, ry, a, mid, 0);
        }
        return;
    }
    if (a == b) return;
    const double s = forward ? a : b, e = forward ? b : a;
    // The usual handle length for a cubic along an arc, as a multiple of the radius: 4/3 for half
    // a turn. Going backwards e - s is negative, which turns the handles round as well.
    const double h = 4.0 / 3.0 * std::tan((e - s) / 4);
    // The ellipse is a circle of radius r with its y values scaled by k. With r at 0 every point
    // falls on the centre, whatever ry is, and stroke_path_cubic drops the piece if the path is
    // already there.
    const double k = r != 0 ? ry / r : 0;
    const double cs = std::cos(s), ss = std::sin(s), ce = std::cos(e), se = std::sin(e);
    stroke_path_cubic(p, xc + r * cs - h * r * ss, yc + k * (r * ss + h * r * cs), xc + r * ce + h * r * se,
                      yc + k * (r * se - h * r * ce), xc + r * ce, yc + k * r * se);
}

// Angles are in degrees and grow clockwise on screen, as y points down. A pie starts at the
// centre, runs out to the arc and returns; join asks for a line from the current point to the
// arc's start.
void arc_outline(qmStrokePath *p, double xc, double yc, double rx, double ry, double start, double end,
                 int clockwise, int begin, int join, int pie) {
    double a = start * PI / 180, b = end * PI / 180;
    if (!std::isfinite(a) || !std::isfinite(b)) return;
    // reduced by arithmetic: the end comes within one turn of the start in the arc's direction
    if (clockwise && b < a) b += std::ceil((a - b) / (2 * PI)) * 2 * PI;
    // Counter-clockwise from 0 to 90, the end becomes -270, so the arc covers the other three
    // quarters.
    if (!clockwise && b > a) b -= std::ceil((b - a) / (2 * PI)) * 2 * PI;
    const double k = rx != 0 ? ry / rx : 0;
    const double sx = xc + rx * std::cos(a), sy = yc + k * rx * std::sin(a);
    const double fx = pie ? xc : sx, fy = pie ? yc : sy;
    if (begin) stroke_path_begin(p, fx, fy);
    if (fx != sx || fy != sy || join) stroke_path_line(p, sx, sy);
    if (clockwise)
        arc_to_curves(p, xc, yc, rx, ry, a, b, 1);
    else
        arc_to_curves(p, xc, yc, rx, ry, b, a, 0);
    // When the sub-path started at the centre and is closed, stroke_path_end removes this line
    // again and the stroker closes the pie itself.
    if (pie) stroke_path_line(p, xc, yc);
}

// Corners are percentages of half the shorter side, 0 being square: a 100 by 60 box with corner 50
// gets a radius of 30 * 50 / 100 = 15. Other values are held to 1..100, and a box without width or
// height stays square.
void box_outline(qmStrokePath *p, double x1, double y1, double x2, double y2, const int *corners) {
    const double w = std::trunc(x2 - x1), h = std::trunc(y2 - y1);
    const double r = std::min(w, h) / 2;
    double rad[4] = {0, 0, 0, 0};
    if (w != 0 && h != 0 && corners)
        for (int k = 0; k < 4; k++)
            if (corners[k]) rad[k] = r * std::clamp(corners[k], 1, 100) / 100;
    const double ra = rad[0], rb = rad[1], rc = rad[2], rd = rad[3];
    // Starting behind the top left arc lets that arc come first; the last line runs along the top
    // edge back to this point.
    stroke_path_begin(p, x1 + ra, y1);
    // a top left, b bottom left, c bottom right, d top right: counter-clockwise on screen
    if (ra) arc_to_curves(p, x1 + ra, y1 + ra, ra, ra, PI, 1.5 * PI, 0);
    stroke_path_line(p, x1, y2 - rb);
    if (rb) arc_to_curves(p, x1 + rb, y2 - rb, rb, rb, 0.5 * PI, PI, 0);
    stroke_path_line(p, x2 - rc, y2);
    if (rc) arc_to_curves(p, x2 - rc, y2 - rc, rc, rc, 0, 0.5 * PI, 0);
    stroke_path_line(p, x2, y1 + rd);
    if (rd) arc_to_curves(p, x2 - rd, y1 + rd, rd, rd, 1.5 * PI, 2 * PI, 0);
    stroke_path_line(p, x1 + ra, y1);
}

// On 1 the caller owns the outline and must free it; on 0 there is nothing to free. The position
// is not normalized here: shape_coverage moves the outline to its frame.
int shape_outline(const qmShapeCoverage *c, int start, int end, int clockwise, FT_Outline *out) {
    FT_Library lib = ft_library();
    if (!lib) return 0;
    // Padding is added on each side: with 3, a width of 100 becomes 106 and a radius of 20 becomes
    // 23.
    const int pad = c->padding;
    const double w = double(c->width) + 2.0 * pad, h = double(c->height) + 2.0 * pad;
    const double rx = double(c->radius_x) + pad, ry = double(c->radius_y) + pad;
    qmStrokePath path;
    if (FT_Stroker_New(lib, &path.stroker)) return 0;
    if (c->kind == SHAPE_BOX)
        box_outline(&path, 0, 0, w, h, c->corners);
    else
        arc_outline(&path, rx, rx, rx, ry, start, end, clockwise, 1, 0, !(start == 0 && end == 360));
    stroke_path_end(&path, 1);
    bool ok = !path.failed && stroker_export(path.stroker, false, out);
    if (ok && !identity(c->matrix)) {
        // The matrix is applied before the ring is stroked, so it scales the shape but not the
        // line width.
        FT_Matrix fm = ft_matrix(c->matrix);
        FT_Outline_Transform(out, &fm);
    }
    if (ok && !c->filled) {
        // The stroker takes half the width in 26.6 units, hence 32 per pixel: a width of 3 gives
        // 96, or 1.5 pixels to each side. Setting it also rewinds the stroker, which clears the
        // borders of the first pass.
        FT_Stroker_Set(path.stroker, FT_Fixed(c->line_width) * 32, FT_STROKER_LINECAP_ROUND,
                       FT_STROKER_LINEJOIN_ROUND, 0);
        FT_Stroker_ParseOutline(path.stroker, out, 0);
        // The path outline has been read by now and must be freed before the same variable
        // receives the ring.
        FT_Outline_Done(lib, out);
        ok = stroker_export(path.stroker, true, out);
    }
    FT_Stroker_Done(path.stroker);
    return ok ? 1 : 0;
}

// Without pixels it measures and stores the image size; with pixels it draws coverage bytes into
// them. Both go through the same outline and frame, so a drawn image fits its measured size.
int shape_coverage(qmShapeCoverage *c) {
    FT_Library lib = ft_library();
    if (!lib) return 0;
    int start = c->start_angle, end = c->end_angle, clockwise = c->clockwise;
    // The same sector is traced from its other end: clockwise 270 to 90 becomes counter-clockwise
    // 90 to 270, which arc_outline runs from 90 down to -90.
    if (c->kind == SHAPE_ARC && ((clockwise && end < start) || (!clockwise && start < end))) {
        std::swap(start, end);
        clockwise = !clockwise;
    }
    FT_BBox frame;
    // A partial arc takes its frame from the full ellipse, so the image keeps the full size and
    // the sector its place in it.
    bool partial = c->kind == SHAPE_ARC && !(start == 0 && end == 360);
    if (partial) {
        FT_Outline full;
        if (!shape_outline(c, 0, 360, 1, &full)) return 0;
        FT_Outline_Get_CBox(&full, &frame);
        FT_Outline_Done(lib, &full);
    }
    FT_Outline o;
    if (!shape_outline(c, start, end, clockwise, &o)) return 0;
    if (!partial) FT_Outline_Get_CBox(&o, &frame);
    FT_Outline_Translate(&o, -frame.xMin, -frame.yMin);
    // a part of the image: whole pixels, so that the part's pixels are the whole image's
    if (c->pixels) FT_Outline_Translate(&o, -FT_Pos(c->origin_x) * 64, -FT_Pos(c->origin_y) * 64);
    if (!c->pixels) {
        // Rounded outward to whole pixels: xMin -10 and xMax 650 give 11 - (-1) = 12.
        c->image_width = int(((frame.xMax + 63) >> 6) - (frame.xMin >> 6));
        c->image_height = int(((frame.yMax + 63) >> 6) - (frame.yMin >> 6));
    } else if (c->image_width > 0 && c->image_height > 0) {
        FT_Bitmap bm = {};
        bm.rows = unsigned(c->image_height);
        bm.width = unsigned(c->image_width);
        // FreeType's y points up. The negative pitch puts y = 0 in the first row of the buffer and
        // lets rows go down with growing y, as in the shape's coordinates.
        bm.pitch = -c->bytes_per_row;
        bm.buffer = c->pixels;
        bm.num_grays = 256;
        bm.pixel_mode = FT_PIXEL_MODE_GRAY;
        FT_Outline_Get_Bitmap(lib, &o, &bm);
    }
    FT_Outline_Done(lib, &o);
    return 0;
}

namespace {

// The matrix and corners are borrowed, so the request and its options must outlive the result.
qmShapeCoverage coverage_of(const qmShapeRequest *r, int padding) {
    qmShapeCoverage c = {};
    c.kind = r->kind == SHAPE_BOX ? SHAPE_BOX : r->kind == SHAPE_ARC ? SHAPE_ARC : SHAPE_ELLIPSE;
    // A radius of 0 falls back to half the size in whole pixels: a width of 15 gives 7.
    c.radius_x = r->radiusx ? r->radiusx : r->width / 2;
    c.radius_y = r->radiusy ? r->radiusy : r->height / 2;
    c.start_angle = r->kind == SHAPE_ARC ? r->startangle : 0;
    c.end_angle = r->kind == SHAPE_ARC ? r->endangle : 360;
    c.width = r->width, c.height = r->height;
    c.clockwise = r->kind == SHAPE_ARC ? r->clockwise : 1;
    c.padding = padding;
    c.matrix = r->drawoptions ? r->drawoptions->matrix : nullptr;
    c.corners = r->corners;
    // A padded shape is filled even when its fill style is 0.
    c.filled = r->fillstyle != 0 || padding != 0;
    c.line_width = r->drawstate ? std::max(1, r->drawstate->linewidth) : 1;
    return c;
}

} // namespace

void shape_measure(const qmShapeRequest *r, int padding, int *width, int *height) {
    qmShapeCoverage c = coverage_of(r, padding);
    // If no outline can be made, these values stay and the size is 1 by 1.
    c.image_width = c.image_height = 1;
    shape_coverage(&c);
    *width = std::max(1, c.image_width);
    *height = std::max(1, c.image_height);
}

// The padding must be the one used for measuring, or the frame differs. The origin picks the part
// of the whole image that lands at the first pixel.
void shape_render(const qmShapeRequest *r, int padding, uint8_t *pixels, int bytes_per_row, int width,
                  int height, int origin_x, int origin_y) {
    qmShapeCoverage c = coverage_of(r, padding);
    c.pixels = pixels, c.bytes_per_row = bytes_per_row;
    c.image_width = width, c.image_height = height;
    c.origin_x = origin_x, c.origin_y = origin_y;
    shape_coverage(&c);
}
