// Outlines of the shape kinds in 16.16 units: the angle tables and point buffers, elliptical arcs
// in whole-degree steps, rounded boxes turned about their anchor, and the small geometric helpers
// (point transforms, shadow margins, corner levels) that other drawing code shares.
#include "shapes/outlines.h"

#include <algorithm>
#include <cmath>

#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "os/qmos.h"
#include "runtime/command.h"

// Builds outlines by sampling curves from two angle tables and writing the points into a buffer
// the caller passes. shape_outline_points chooses by the request's kind; circles, ellipses, arcs
// and the corners of rounded boxes go through arc_outline_points, which reads the tables, so
// shape_tables_init has to succeed first. A curve is turned about its middle, rounded to whole
// pixels and then moved by one offset, so that the turn comes out about the anchor. The transform,
// shadow and corner helpers work on their arguments alone and need no tables.
qmOutlinePoint *shape_point_buffers[6] = {};
double *draw_sin_table = nullptr;
double *draw_cos_table = nullptr;
double reference_rotations[7][4] = {};
int line_based_shapes = 0;
int (*line_based_shapes_source)() = nullptr;

namespace {

constexpr double FIX = 65536.0;
constexpr double DEG = 0.017453292519943295;

// The comparison is exact, so a matrix with even a tiny residue of sine counts as a rotation. Null
// counts as the identity.
bool identity(const double *m) {
    return !m || (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1);
}

// Rounds a 16.16 value to a whole pixel, ties to even.
double round_pixel(double v) {
    return std::nearbyint(v / FIX) * FIX;
}

// a mod 360 into 0..359, by arithmetic whatever the size of a.
int64_t mod360(int64_t a) {
    // The remainder takes the sign of a, so -90 stays -90 here and the next line makes it 270.
    const int64_t r = a % 360;
    return r < 0 ? r + 360 : r;
}

} // namespace

// Buffers that already exist are kept, so a call after a failure allocates just what is still
// null.
int shape_tables_init() {
    for (auto &b : shape_point_buffers)
        if (!b && !(b = static_cast<qmOutlinePoint *>(
                        qmos_alloc(sizeof(qmOutlinePoint) * SHAPE_POINT_CAPACITY, 1))))
            return ERR_MEM;
    if (!draw_sin_table && !(draw_sin_table = static_cast<double *>(qmos_alloc(sizeof(double) * 361, 0))))
        return ERR_MEM;
    if (!draw_cos_table && !(draw_cos_table = static_cast<double *>(qmos_alloc(sizeof(double) * 361, 0))))
        return ERR_MEM;
    // Entry i holds the angle 360 - i, which flips the sign of the sine: entry 90 is sin 270 = -1.
    // With y growing downwards, rising indices therefore run counter-clockwise on screen, and 90
    // is the top.
    for (int n = 360; n >= 0; n--) {
        draw_sin_table[360 - n] = std::sin(n * DEG);
        draw_cos_table[360 - n] = std::cos(n * DEG);
    }
    return 0;
}

// The pointers go back to null because shape_tables_init takes a non-null pointer as already
// allocated.
void shape_tables_free() {
    for (auto &b : shape_point_buffers) {
        qmos_free(b);
        b = nullptr;
    }
    qmos_free(draw_sin_table);
    qmos_free(draw_cos_table);
    draw_sin_table = draw_cos_table = nullptr;
}

void build_reference_rotations() {
    const double angles[7] = {90, 180, 270, 360, -90, -180, -270};
    for (int i = 0; i < 7; i++) {
        make_transform(reference_rotations[i], 0, 0, 1, 1, 1, 1, angles[i]);
        gfx_add_reference_rotation(angles[i], reference_rotations[i]);
    }
}

bool shapes_use_vector_curves() {
    // Once the callback is set it decides alone, and line_based_shapes is ignored.
    const int legacy = line_based_shapes_source ? line_based_shapes_source() : line_based_shapes;
    return !legacy && check_applet_version(6, 0);
}

int outline_step(double rx, double ry) {
    // Half a pixel is added before rounding to nearest, ties to even: a radius of 2 gives 2.5,
    // then 2 and a step of 90, while 9 gives 9.5, then 10 and a step of 18. Each step divides 90,
    // so quarter arcs end on a full step.
    const double r = std::nearbyint((std::max(rx, ry) + 32768) / FIX);
    return r < 3 ? 90 : r < 10 ? 30 : r < 15 ? 18 : 5;
}

int arc_outline_points(int start, int end, qmOutlinePoint *buf, double cx, double cy, double rx, double ry,
                       const double *m, double anchor_x, double anchor_y, int close_centre, int with_box,
                       int fixed) {
    if (!fixed) cx *= FIX, cy *= FIX, rx *= FIX, ry *= FIX;
    const int step = outline_step(rx, ry);
    int64_t a = std::min(start, end), b = std::max(start, end);
    // Lifts a negative start by whole turns, keeping the span: -90..90 becomes 270..450. The
    // 64-bit type keeps the negation from overflowing.
    if (a < 0) {
        const int64_t k = (-a + 359) / 360;
        a += k * 360, b += k * 360;
    }
    // Brings the end down to 360 or less, so 270..450 becomes -90..90. The start may go negative
    // again, which point() allows for.
    if (b > 360) {
        const int64_t k = (b - 1) / 360;
        a -= k * 360, b -= k * 360;
    }
    // With the span capped at a full turn, the angles lie in -359..360, and adding 360 to a
    // negative one keeps the index inside the 361 entries.
    if (b - a > 360) a = 0, b = 360;
    const bool rotate = !identity(m);
    const double t0 = rotate ? m[0] : 1, t1 = rotate ? m[1] : 0, t2 = rotate ? m[2] : 0,
                 t3 = rotate ? m[3] : 1;
    auto point = [&](int64_t angle) {
        const int i = int(angle < 0 ? angle + 360 : angle);
        const double u = rx * draw_cos_table[i], v = ry * draw_sin_table[i];
        return qmOutlinePoint{round_pixel(cx + t0 * u + t2 * v), round_pixel(cy + t1 * u + t3 * v)};
    };
    int n = 0;
    // The box is taken over the whole turned ellipse, not just the arc, with the same step and
    // rounding as the outline.
    if (with_box) {
        double x0 = 6.5536e9, y0 = 6.5536e9, x1 = -6.5536e9, y1 = -6.5536e9;
        for (int t = 0; t <= 360; t += step) {
            const qmOutlinePoint p = point(t);
            x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
        }
        buf[n++] = {x0, y0};
        buf[n++] = {x1, y1};
    }
    const int first = n;
    // Running past b by less than a step and clamping makes the exact end angle the last sample:
    // 0..7 in steps of 5 gives 0, 5, 7.
    for (int64_t t = a; t < b + step; t += step) {
        const qmOutlinePoint p = point(std::min(t, b));
        // Neighbouring samples of a small curve can round to the same pixel. The test against
        // first keeps an arc point from being compared with a box entry.
        if (n > first && buf[n - 1].x == p.x && buf[n - 1].y == p.y) continue;
        buf[n++] = p;
    }
    // A partial arc becomes a pie slice through its centre; a full turn gets no centre point.
    if (close_centre && b - a < 360) buf[n++] = {cx, cy};
    // If all samples fell on one pixel and no centre was added, the point is doubled, so an
    // outline has at least two vertices.
    if (n - first == 1) {
        buf[n] = buf[n - 1];
        n++;
    }
    // Adds the difference between turning the centre about the anchor and about the middle of a
    // box 2r + 1 pixels wide. With radii of 5, matrix {0, 1, -1, 0} and anchor 0, 0, the centre
    // goes to -5 instead of 6, so dx is -11 pixels and dy 0. At anchor 0.5, 0.5 the shift is zero.
    // The box entries move too.
    if (rotate) {
        const double px = 2 * rx + FIX, py = 2 * ry + FIX;
        const double hx = px / 2, hy = py / 2, fx = px * anchor_x, fy = py * anchor_y;
        const double xx = hx + t0 * (cx - hx) + t2 * (cy - hy), xy = hy + t1 * (cx - hx) + t3 * (cy - hy);
        const double yx = fx + t0 * (cx - fx) + t2 * (cy - fy), yy = fy + t1 * (cx - fx) + t3 * (cy - fy);
        const double dx = yx - xx, dy = yy - xy;
        for (int i = 0; i < n; i++)
            buf[i].x += dx, buf[i].y += dy;
    }
    return n;
}

namespace {

int rounded_box(int w, int h, const qmShapeRequest *req, qmOutlinePoint *buf) {
    const double W = FIX * w, H = FIX * h;
    const qmDrawOptions *o = req->drawoptions;
    const double *m = o && !identity(o->matrix) ? o->matrix : nullptr;
    const double base = std::min(W, H) / 2;
    double r[4];
    // Levels are percentages of half the shorter side: 50 on a 200 x 100 box gives a radius of 25
    // pixels. A level of 0 beside rounded corners counts as 1, so a radius is zero only when the
    // box has no width or height.
    for (int k = 0; k < 4; k++)
        r[k] = base * std::clamp(req->corners[k], 1, 100) / 100;
    // Corners run top left, bottom left, bottom right, top right, counter-clockwise like the arcs,
    // so the pieces join without crossing. Subtracting one pixel puts the far edges on the last
    // column and row.
    const double cx[4] = {r[0], r[1], W - FIX - r[2], W - FIX - r[3]};
    const double cy[4] = {r[0], H - FIX - r[1], H - FIX - r[2], r[3]};
    const int from[4] = {90, 180, 270, 0};
    const double mx = W / 2, my = H / 2;
    auto turn = [&](double x, double y, double ox, double oy) {
        if (!m) return qmOutlinePoint{x, y};
        return qmOutlinePoint{ox + m[0] * (x - ox) + m[2] * (y - oy), oy + m[1] * (x - ox) + m[3] * (y - oy)};
    };
    int n = 0;
    for (int k = 0; k < 4; k++) {
        const qmOutlinePoint c = turn(cx[k], cy[k], mx, my);
        if (r[k] == 0) {
            buf[n++] = {round_pixel(c.x), round_pixel(c.y)};
            continue;
        }
        // The centre has already been turned about the box's middle, so the arc turns only about
        // itself; anchor 0.5, 0.5 suppresses its own anchor shift.
        n += arc_outline_points(from[k], from[k] + 90, buf + n, c.x, c.y, r[k], r[k], m, 0.5, 0.5, 0, 0, 1);
    }
    if (n && (buf[n - 1].x != buf[0].x || buf[n - 1].y != buf[0].y)) buf[n++] = buf[0];
    if (m) {
        // the box turns about its anchor rather than its middle: (I - M)(anchor - middle)
        const double ax = o->anchorx * W - mx, ay = o->anchory * H - my;
        const double dx = ax - (m[0] * ax + m[2] * ay), dy = ay - (m[1] * ax + m[3] * ay);
        for (int i = 0; i < n; i++)
            buf[i].x += dx, buf[i].y += dy;
    }
    return n;
}

} // namespace

int shape_outline_points(int width, const qmShapeRequest *req, int height, qmOutlinePoint *buf) {
    const qmDrawOptions *o = req->drawoptions;
    const double *m = o ? o->matrix : nullptr;
    const double ax = o ? o->anchorx : 0, ay = o ? o->anchory : 0;
    switch (req->kind) {
    case SHAPE_BOX: {
        const int *c = req->corners;
        if (c[0] || c[1] || c[2] || c[3]) return rounded_box(width, height, req, buf);
        // The corners are pixel positions, so a width of 10 ends at 9. The matrix is not applied
        // to a plain box here, unlike a rounded one.
        const double W = FIX * width - FIX, H = FIX * height - FIX;
        buf[0] = {0, 0}, buf[1] = {W, 0}, buf[2] = {W, H}, buf[3] = {0, H}, buf[4] = {0, 0};
        return 5;
    }
    case SHAPE_CIRCLE:
    case SHAPE_ELLIPSE: {
        // Integer halving: a width of 11 gives centre and radius 5, covering columns 0 to 10.
        const double hx = width / 2, hy = height / 2;
        int n = arc_outline_points(0, 360, buf, hx, hy, hx, hy, m, ax, ay, 1, 0, 0);
        if (n && (buf[n - 1].x != buf[0].x || buf[n - 1].y != buf[0].y)) buf[n++] = buf[0];
        return n;
    }
    case SHAPE_ARC: {
        const double hx = width / 2, hy = height / 2;
        int64_t s = req->startangle, e = req->endangle;
        // Puts the end of the sweep a positive distance from its start in the chosen direction.
        // Clockwise 270 to 90 becomes 270..450; counter-clockwise 0 to 90 becomes 360 down to 90,
        // the other 270 degrees.
        if (req->clockwise) {
            if (e < s) e = s + mod360(e - s);
        } else if (s < e) {
            s = e + mod360(s - e);
        }
        // script angles grow clockwise on screen; the outline's grow counter-clockwise
        const int64_t lo = -std::max(s, e), hi = -std::min(s, e);
        // a span of a full turn or more is the full ellipse; otherwise bring both into int range
        int a0 = 0, a1 = 360;
        // The shift is a multiple of 360 that leaves a0 in 0..359: -450..-270 becomes 270..450.
        if (hi - lo < 360) {
            const int64_t shift = lo - mod360(lo);
            a0 = int(lo - shift), a1 = int(hi - shift);
        }
        int n = arc_outline_points(a0, a1, buf, hx, hy, hx, hy, m, ax, ay, 1, 1, 0);
        // Entries 0 and 1 are the box, so the outline closes on entry 2, its first vertex.
        if (n > 2 && (buf[n - 1].x != buf[2].x || buf[n - 1].y != buf[2].y)) buf[n++] = buf[2];
        return n;
    }
    case SHAPE_LINE:
    case SHAPE_POLYGON: {
        // Points beyond the cap are dropped, and the outline is neither turned nor closed.
        const int n = std::min(req->pointcount, SHAPE_POINT_CAPACITY - 1);
        if (n <= 0 || !req->points) return 0;
        for (int i = 0; i < n; i++)
            buf[i] = {req->points[i].x * FIX, req->points[i].y * FIX};
        return n;
    }
    default: return 0;
    }
}

void transform_int_points(const double m[4], double anchor_x, double anchor_y, int width, int height,
                          qmIntPoint *points, int count, int normalise, int *min_x, int *min_y,
                          int *out_width, int *out_height) {
    // Truncating the anchor to a whole pixel keeps the offsets integral. The turned offsets are
    // truncated towards zero as well, so 1.5 and -1.5 land one pixel either side of the anchor.
    const int ax = int(std::trunc(width * anchor_x)), ay = int(std::trunc(height * anchor_y));
    int x0 = 100000, y0 = 100000, x1 = -100000, y1 = -100000;
    for (int i = 0; i < count; i++) {
        const double dx = double(points[i].x) - ax, dy = double(points[i].y) - ay;
        points[i].x = int(std::trunc(m[0] * dx + m[2] * dy)) + ax;
        points[i].y = int(std::trunc(m[1] * dx + m[3] * dy)) + ay;
        x0 = std::min(x0, points[i].x), y0 = std::min(y0, points[i].y);
        x1 = std::max(x1, points[i].x), y1 = std::max(y1, points[i].y);
    }
    if (normalise)
        for (int i = 0; i < count; i++)
            points[i].x -= x0, points[i].y -= y0;
    // The minimum is the one from before normalising, so a caller can put the points back. With a
    // count of 0 the starting bounds come through: minimum 100000, width -199999.
    if (min_x) *min_x = x0;
    if (min_y) *min_y = y0;
    if (out_width) *out_width = x1 + 1 - x0;
    if (out_height) *out_height = y1 + 1 - y0;
}

void transform_points(const double m[4], double width, double height, double anchor_x, double anchor_y,
                      qmOutlinePoint *points, int count, int normalise, int fixed, double *min_x,
                      double *min_y, double *out_width, double *out_height) {
    const double ax = width * anchor_x, ay = height * anchor_y;
    double x0 = 6.5536e9, y0 = 6.5536e9, x1 = -6.5536e9, y1 = -6.5536e9;
    for (int i = 0; i < count; i++) {
        const double dx = points[i].x - ax, dy = points[i].y - ay;
        points[i].x = m[0] * dx + m[2] * dy + ax;
        points[i].y = m[1] * dx + m[3] * dy + ay;
        x0 = std::min(x0, points[i].x), y0 = std::min(y0, points[i].y);
        x1 = std::max(x1, points[i].x), y1 = std::max(y1, points[i].y);
    }
    if (normalise)
        for (int i = 0; i < count; i++)
            points[i].x -= x0, points[i].y -= y0;
    // Sizes include the last pixel, so one pixel is added in the unit of the points: 0 to 9 *
    // 65536 gives 10 * 65536 when fixed.
    const double one = fixed ? FIX : 1;
    if (min_x) *min_x = x0;
    if (min_y) *min_y = y0;
    if (out_width) *out_width = x1 - x0 + one;
    if (out_height) *out_height = y1 - y0 + one;
}

// A diagonal direction sets two margins and a straight one sets one; the others are written as 0.
void shadow_margins(int size, int direction, int *left, int *top, int *right, int *bottom) {
    const int d = direction;
    if (left) *left = size && (d == SHDWSOUTHWEST || d == SHDWWEST || d == SHDWNORTHWEST) ? size : 0;
    if (top) *top = size && (d == SHDWNORTH || d == SHDWNORTHEAST || d == SHDWNORTHWEST) ? size : 0;
    if (right) *right = size && (d == SHDWNORTHEAST || d == SHDWEAST || d == SHDWSOUTHEAST) ? size : 0;
    if (bottom) *bottom = size && (d == SHDWSOUTHEAST || d == SHDWSOUTH || d == SHDWSOUTHWEST) ? size : 0;
}

void grow_by_shadow(int direction, int size, int *width, int *height) {
    if (direction < 0 || direction > 7) return;
    // Diagonals pass both tests and grow both sides; an east or west shadow adds only width, a
    // north or south one only height.
    if (direction != SHDWEAST && direction != SHDWWEST) *height += size;
    if (direction != SHDWNORTH && direction != SHDWSOUTH) *width += size;
}

// A 0 stays 0, and four of them make shape_outline_points take the square box. An unclamped
// negative level would count as rounded there.
int *clamp_corner_levels(int levels[4]) {
    for (int k = 0; k < 4; k++)
        levels[k] = std::clamp(levels[k], 0, 100);
    return levels;
}
