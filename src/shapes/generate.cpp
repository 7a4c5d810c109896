// The outline generator: derives the colour, border and shadow fields of a request, builds the shape
// outline and the border outline around it (a larger shape of the same kind, or a mitred offset of a
// polygon), turns both about the anchor under a transform, and places shape, border and shadow in
// the drawn area.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "display/display.h"
#include "draw/draw_options.h"
#include "gfx/blit.h"
#include "objects/output.h"
#include "shapes/outlines.h"
#include "shapes/pens.h"
#include "shapes/vector_shapes.h"

namespace {

// Outline coordinates are doubles in units of 1/65536 pixel, while widths, extensions and offsets
// of the request are whole pixels; each crossing between the two multiplies or divides by this.
constexpr double FIX = 65536.0;

bool identity(const double *m) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1;
}

// A size or position in pixels from a double, saturated so that absurd geometry stays in int range
// (the renderer refuses such areas against the maximum image size before allocating).
int sat(double v) {
    // Only NaN differs from itself, and clamping would let it through to an undefined conversion
    // to int. The limits are a quarter of the 32-bit range, so the sum of two results still fits.
    if (!(v == v)) return 0;
    return int(std::clamp(std::nearbyint(v), -1073741824.0, 1073741823.0));
}

struct Box {
    // The box starts inside out at 100000 pixels either way, so the first point within that range
    // sets both corners. With no points it stays inverted.
    double x0 = 6.5536e9, y0 = 6.5536e9, x1 = -6.5536e9, y1 = -6.5536e9;
    void add(double x, double y) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
};

Box bounds(const qmOutlinePoint *p, int n) {
    Box b;
    for (int i = 0; i < n; i++)
        b.add(p[i].x, p[i].y);
    return b;
}

void shift(qmOutlinePoint *p, int n, double dx, double dy) {
    for (int i = 0; i < n; i++)
        p[i].x += dx, p[i].y += dy;
}

// The matrix is stored by columns: m[0] and m[1] say where the x axis goes, m[2] and m[3] the y
// axis. With {0, 1, -1, 0} a point one unit right of the anchor lands one unit below it.
qmOutlinePoint turn(const double *m, qmOutlinePoint p, double ax, double ay) {
    const double dx = p.x - ax, dy = p.y - ay;
    return {ax + m[0] * dx + m[2] * dy, ay + m[1] * dx + m[3] * dy};
}

void turn_all(const double *m, qmOutlinePoint *p, int n, double ax, double ay) {
    for (int i = 0; i < n; i++)
        p[i] = turn(m, p[i], ax, ay);
}

bool same(qmOutlinePoint a, qmOutlinePoint b) {
    return a.x == b.x && a.y == b.y;
}

qmOutlinePoint unit(double x, double y) {
    const double l = std::hypot(x, y);
    // A zero vector stays zero instead of dividing by zero; the corner test of polygon_border then
    // sees a sine of 0 and takes the corner as straight.
    return l > 0 ? qmOutlinePoint{x / l, y / l} : qmOutlinePoint{0, 0};
}

// The border of a line or polygon: every vertex moved outward along the bisector of its corner by the
// border size over the sine of half the corner angle (a mitre without limit), or the enlarged bounding
// rectangle when some corner is straight. Fills buffers 2, 3 (the result), 4, 5 and 6; returns the
// border's point count with its size and the extension to the left and top.
int polygon_border(const qmShapeRequest *r, int bs, int *shape_n, double *ext_x, double *ext_y, double *bw,
                   double *bh) {
    // The caller relies on this layout: the shape rounded to whole pixels in buffer 1, the border
    // in buffer 2. The other buffers are scratch, and bisect first holds the deduplicated points
    // and later the corner offsets.
    qmOutlinePoint *rounded = shape_point_buffers[1], *border = shape_point_buffers[2];
    qmOutlinePoint *bisect = shape_point_buffers[3], *runs = shape_point_buffers[4],
                   *raw = shape_point_buffers[5];
    const int n = shape_outline_points(r->width, r, r->height, raw);
    for (int i = 0; i < n; i++)
        rounded[i] = {std::nearbyint(raw[i].x / FIX) * FIX, std::nearbyint(raw[i].y / FIX) * FIX};
    *shape_n = n;
    // Twice the signed area, which gives the winding direction. The last point is taken as a
    // closing copy, so the edge from the one before it wraps to point 0. A square (0,0), (1,0),
    // (1,1), (0,1), (0,0) sums to 2, so o is 1.
    double sum = 0;
    for (int i = 0; i + 1 < n; i++) {
        const int next = i == n - 2 ? 0 : i + 1;
        sum += raw[next].y * raw[i].x - raw[next].x * raw[i].y;
    }
    const int o = n >= 2 && sum > 0 ? 1 : -1;
    // without closing copies and repeated vertices
    int m = n;
    while (m > 1 && same(raw[m - 1], raw[0]))
        m--;
    int k = 0;
    for (int i = 0; i < m; i++)
        if (!k || !same(raw[i], bisect[k - 1])) bisect[k++] = raw[i];
    // without the inner vertices of horizontal and vertical runs
    int c = 0;
    // A vertex in the middle of an axis-aligned run would count as a straight corner and turn the
    // whole border into a rectangle. Slanted runs are not thinned here and do end that way.
    for (int i = 0; i < k && k > 2; i++) {
        const qmOutlinePoint p = bisect[(i + k - 1) % k], v = bisect[i], q = bisect[(i + 1) % k];
        if ((p.x == v.x && v.x == q.x) || (p.y == v.y && v.y == q.y)) continue;
        runs[c++] = v;
    }
    // Two points never enter the loop above, and points all on one horizontal or vertical line are
    // all dropped by it, so the deduplicated list is used instead. Its corners fold back on
    // themselves and lead to the rectangle.
    if (c < 2) {
        std::memcpy(runs, bisect, sizeof *runs * size_t(k));
        c = k;
    }
    const double b = bs * FIX;
    bool straight = c < 2;
    for (int i = 0; i < c && !straight; i++) {
        const qmOutlinePoint q = runs[(i + c - 1) % c], p = runs[i], nx = runs[(i + 1) % c];
        const qmOutlinePoint e1 = unit(p.x - q.x, p.y - q.y), e2 = unit(p.x - nx.x, p.y - nx.y);
        const double s = e1.x * e2.y - e1.y * e2.x;
        // The offset grows without bound as a corner closes to a spike, and a flat corner has no
        // usable bisector. The negated comparison also catches NaN. One such corner discards the
        // offsets already computed for the others.
        if (!(std::fabs(s) >= 0.001)) {
            straight = true;
            break;
        }
        // Both unit vectors point from a neighbour to the corner, so their dot product is the
        // cosine of the corner angle and this is the sine of half of it.
        const double half = std::sqrt(std::max(0.0, (1 - (e1.x * e2.x + e1.y * e2.y)) / 2));
        const qmOutlinePoint d = unit(e1.x + e2.x, e1.y + e2.y);
        // The bisector points away from both neighbours, which is outward at a convex corner and
        // inward at a reflex one, hence the flip. For corner (10,0) of a 10-pixel square with
        // border 2, s is -1, o is 1 and half is 0.707, so the corner moves to (12,-2).
        const double sign = (o < 0 && s > 0) || (o > 0 && s < 0) ? 1 : -1;
        bisect[i] = {sign * d.x * b / half, sign * d.y * b / half};
        border[i] = {p.x + bisect[i].x, p.y + bisect[i].y};
    }
    int bn = c;
    if (straight) {
        const Box e = bounds(raw, n);
        const double wp = std::nearbyint((e.x1 - e.x0) / FIX) * FIX,
                     hp = std::nearbyint((e.y1 - e.y0) / FIX) * FIX;
        border[0] = {-b, -b}, border[1] = {wp + b, -b}, border[2] = {wp + b, hp + b},
        border[3] = {-b, hp + b};
        bn = 4;
    }
    // Closing the outline takes one more point than there are corners, and the returned count
    // includes it.
    border[bn++] = border[0];
    for (int i = 0; i < bn; i++)
        border[i] = {std::nearbyint(border[i].x / FIX) * FIX, std::nearbyint(border[i].y / FIX) * FIX};
    const Box e = bounds(border, bn);
    // The border is moved to start at 0,0; the distance moved becomes the extension. The sizes
    // count pixels at both ends, so points at 0 and 14 give 15.
    shift(border, bn, -e.x0, -e.y0);
    *ext_x = std::fabs(e.x0) / FIX, *ext_y = std::fabs(e.y0) / FIX;
    *bw = std::nearbyint((e.x1 - e.x0) / FIX) + 1, *bh = std::nearbyint((e.y1 - e.y0) / FIX) + 1;
    return bn;
}

} // namespace

void prepare_shape_request(qmShapeRequest *r) {
    const qmDrawState *s = r->drawstate;
    r->fillstyle = s->fillstyle;
    // The top byte is the translucent level and must be read before the mask clears it: 0x80FF0000
    // gives alpha 128 and colour 0xFF0000. A second call on the same request would read 0 unless
    // the colour is set again.
    r->alpha = int(r->color >> 24);
    r->color &= 0xFFFFFF;
    const bool filled = s->fillstyle != FILL_NONE;
    r->hasborder = r->bordersize = r->borderalpha = 0;
    if ((s->formstyle & FORM_BORDER) && filled) {
        r->bordersize = s->bordersize;
        // A size of zero or less turns the border off but stays in bordersize, so the size counts
        // only together with hasborder. The shadow follows the same rule.
        r->hasborder = r->bordersize > 0;
        r->borderalpha = int(s->bordercolor >> 24);
    }
    r->bordercolor = s->bordercolor & 0xFFFFFF;
    r->hasshadow = r->shadowsize = r->shadowalpha = 0;
    if ((s->formstyle & FORM_SHADOW) && filled) {
        r->shadowsize = s->shadowsize;
        r->hasshadow = r->shadowsize > 0;
        r->shadowalpha = int(s->shadowcolor >> 24);
    }
    r->shadowdir = s->shadowdir;
    r->shadowcolor = s->shadowcolor & 0xFFFFFF;
    r->antialias = (s->formstyle & FORM_ANTIALIAS) != 0;
    // Palette output drops all translucency, unless the request keeps its colours or remaps them.
    // Without layers this also writes to the caller's own tags.
    if (!r->keepcolors && r->palettemode != PALETTEMODE_REMAP &&
        output_in_palette_mode(current_display, current_output_bgpic, 0)) {
        r->alpha = r->borderalpha = r->shadowalpha = 0;
        if (r->drawtags && current_display && !current_display->layers_on) r->drawtags->transparency = 0;
    }
}

void generate_shape_outlines(qmShapeRequest *r, int *border_width, int *border_height,
                             const qmOutlinePoint **shape_points, int *shape_count,
                             const qmOutlinePoint **border_points, int *border_count) {
    // This must come first, because whether there is a border or shadow is settled here and
    // everything below depends on it.
    prepare_shape_request(r);
    qmOutlinePoint **B = shape_point_buffers;
    const qmDrawOptions *o = r->drawoptions;
    const double *m = o && !identity(o->matrix) ? o->matrix : nullptr;
    const double ax = o ? o->anchorx : 0, ay = o ? o->anchory : 0;
    const int kind = r->kind;
    const bool poly = kind == SHAPE_LINE || kind == SHAPE_POLYGON;
    const bool rounded =
        kind == SHAPE_BOX && (r->corners[0] || r->corners[1] || r->corners[2] || r->corners[3]);
    // The points of these kinds are taken as already turned about the shape's own anchor, so
    // applying the matrix again below would turn them twice.
    const bool prerotated = rounded || kind == SHAPE_CIRCLE || kind == SHAPE_ELLIPSE || kind == SHAPE_ARC;
    const int w = r->width, h = r->height;
    const int bs = r->hasborder ? r->bordersize : 0;

    // border outline
    int bn = 0, sn = 0;
    double ext_x = 0, ext_y = 0, bw = 0, bh = 0;
    if (r->hasborder) {
        if (poly) {
            bn = polygon_border(r, bs, &sn, &ext_x, &ext_y, &bw, &bh);
        } else {
            // a shape as wide as the int range keeps its border box there too
            const auto grown = [bs](int side) {
                return int(std::min<int64_t>(int64_t(side) + 2 * bs, INT_MAX));
            };
            bn = shape_outline_points(grown(w), r, grown(h), B[2]);
            ext_x = ext_y = bs, bw = w + 2.0 * bs, bh = h + 2.0 * bs;
        }
    }
    const double abx = ax * bw * FIX, aby = ay * bh * FIX; // the border box's anchor, before normalising
    double bnx = 0, bny = 0;
    // bnx and bny remember how far the turned border was moved to reach 0,0, so that the shape can
    // later be placed relative to it.
    if (m && bn) {
        if (!prerotated) turn_all(m, B[2], bn, abx, aby);
        const Box e = bounds(B[2], bn);
        shift(B[2], bn, -e.x0, -e.y0);
        bnx = e.x0, bny = e.y0;
        bw = std::nearbyint((e.x1 - e.x0) / FIX + 1), bh = std::nearbyint((e.y1 - e.y0) / FIX + 1);
    }

    // shape outline
    qmOutlinePoint *S = B[0];
    if (poly && r->hasborder) {
        S = B[1];
    } else {
        sn = shape_outline_points(w, r, h, B[0]);
        if (r->hasborder) {
            std::memcpy(B[1], B[0], sizeof *S * size_t(sn));
            S = B[1];
        }
    }
    double snx = 0, sny = 0, ow = w, oh = h, omx = 0, omy = 0, odx = ext_x, ody = ext_y;
    if (m) {
        const double asx = ax * w * FIX, asy = ay * h * FIX;
        // Its corner relates the turned shape to the requested position, whatever the border does.
        // An outline spanning 10 by 4 pixels, turned a quarter about its centre (5,2), spans x 3
        // to 7 and y -3 to 7, so snx is 3 pixels and sny -3.
        Box own; // the shape turned about its own anchor
        for (int i = 0; i < sn; i++) {
            const qmOutlinePoint p = prerotated ? S[i] : turn(m, S[i], asx, asy);
            own.add(p.x, p.y);
        }
        snx = own.x0, sny = own.y0;
        if (!r->hasborder) {
            if (!prerotated) turn_all(m, S, sn, asx, asy);
        } else if (prerotated) {
            // about the border box's anchor instead: M ext + (I - M)(Ab - As)
            const double ex = ext_x * FIX, ey = ext_y * FIX, dx = abx - asx, dy = aby - asy;
            // Moves the turning point from the shape's anchor to the border's, so both turn as one
            // body. With a centred anchor dx equals ex, the matrix terms cancel and the shift is
            // just the border size.
            const double tx = m[0] * ex + m[2] * ey + dx - (m[0] * dx + m[2] * dy);
            const double ty = m[1] * ex + m[3] * ey + dy - (m[1] * dx + m[3] * dy);
            shift(S, sn, tx, ty);
        } else {
            // The shape must sit inside the border before the turn, as the anchor used is that of
            // the unturned border box.
            shift(S, sn, ext_x * FIX, ext_y * FIX);
            turn_all(m, S, sn, abx, aby);
        }
        const Box e = bounds(S, sn);
        shift(S, sn, -e.x0, -e.y0);
        ow = std::nearbyint((e.x1 - e.x0) / FIX + 1), oh = std::nearbyint((e.y1 - e.y0) / FIX + 1);
        if (r->hasborder) {
            omx = e.x0 / FIX - ext_x, omy = e.y0 / FIX - ext_y;
            // Shape and border were each moved to 0,0 on their own; the difference of the two
            // moves restores the distance between their corners.
            odx = (e.x0 - bnx) / FIX, ody = (e.y0 - bny) / FIX;
        } else {
            odx = ody = 0;
        }
    }

    // the vector back end measures its curves itself
    const bool vector = !r->usepoints && !(kind == SHAPE_BOX && !rounded);
    if (vector) {
        int mw = 1, mh = 1;
        shape_measure(r, 0, &mw, &mh);
        ow = mw, oh = mh;
        if (r->hasborder) {
            int vw = 1, vh = 1;
            shape_measure(r, bs, &vw, &vh);
            bw = vw, bh = vh;
        }
    }

    // shadow and placement
    const int ss = r->hasshadow ? r->shadowsize : 0, d = r->shadowdir;
    int sl = 0, st = 0;
    shadow_margins(ss, d, &sl, &st, nullptr, nullptr);
    const double box_w = r->hasborder ? bw : ow, box_h = r->hasborder ? bh : oh;
    // A shadow straight up or down adds no width, and one straight to the side adds no height; a
    // diagonal one adds its size to both.
    const int grow_w = ss && d != SHDWNORTH && d != SHDWSOUTH ? ss : 0;
    const int grow_h = ss && d != SHDWEAST && d != SHDWWEST ? ss : 0;
    r->boxwidth = sat(box_w + grow_w), r->boxheight = sat(box_h + grow_h);
    // The request's position is that of the shape itself, so border and shadow margin reach out
    // from it. With x 100, border 2 and left margin 3 the area starts at 95, outlinedx is 5, and
    // the shape is back at 100.
    r->areax = sat(r->x - ext_x - sl), r->areay = sat(r->y - ext_y - st);
    r->outlinewidth = sat(ow), r->outlineheight = sat(oh);
    r->outlinedx = sat(odx + sl), r->outlinedy = sat(ody + st);
    if (!m) {
        r->shapex = r->areax, r->shapey = r->areay;
        r->outlineminx = r->outlineminy = 0;
        // Shape and border were measured separately for the vector back end, so the area takes the
        // larger of the two.
        r->areawidth = vector ? sat(std::max(ow, r->hasborder ? bw : 0.0) + grow_w) : r->boxwidth;
        r->areaheight = vector ? sat(std::max(oh, r->hasborder ? bh : 0.0) + grow_h) : r->boxheight;
    } else {
        r->outlineminx = sat(omx), r->outlineminy = sat(omy);
        // Subtracting the offset inside the area makes shapex plus outlinedx land on the turned
        // shape's left edge.
        r->shapex = sat(r->x + snx / FIX - (odx + sl));
        r->shapey = sat(r->y + sny / FIX - (ody + st));
        r->areawidth = sat(std::max(ow, r->hasborder ? bw : 0.0) + grow_w);
        r->areaheight = sat(std::max(oh, r->hasborder ? bh : 0.0) + grow_h);
    }
    // The results point into the shared buffers and last only until these are filled again.
    // Without a border its count is 0 and the content of buffer 2 means nothing.
    if (shape_points) *shape_points = S;
    if (shape_count) *shape_count = sn;
    if (border_points) *border_points = B[2];
    if (border_count) *border_count = bn;
    if (border_width) *border_width = sat(bw);
    if (border_height) *border_height = sat(bh);
}
