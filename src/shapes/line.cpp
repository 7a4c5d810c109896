// The line renderer: thin plain lines straight into an off-screen target, other lines (thick,
// anti-aliased, translucent, with thin arrowheads) through work images, and thick lines with
// arrowheads as one filled outline that the shape renderer draws; and the axis clipper.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "display/positions.h"
#include "draw/clip_region.h"
#include "draw/draw_options.h"
#include "draw/layer_filters.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/palette_pen.h"
#include "layers/damage.h"
#include "objects/output.h"
#include "shapes/coverage.h"
#include "shapes/pens.h"
#include "shapes/render_output.h"

namespace {

constexpr double THICK_WING = 0.3, THIN_WING = 0.25;
constexpr double THIN_LENGTH = 12.125917503663214; // 3 / sin 0.25

bool is_identity(const double *m) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1;
}

int sat(double v) {
    if (!(v == v)) return 0;
    return int(std::clamp(std::trunc(v), double(INT32_MIN), double(INT32_MAX)));
}

struct P {
    double x, y;
};

// Where the segment a-b meets the segment c-d; false when they do not (or are parallel).
bool meet(P a, P b, P c, P d, P *out) {
    const double rx = b.x - a.x, ry = b.y - a.y, sx = d.x - c.x, sy = d.y - c.y;
    const double den = rx * sy - ry * sx;
    if (den == 0) return false;
    const double t = ((c.x - a.x) * sy - (c.y - a.y) * sx) / den;
    const double u = ((c.x - a.x) * ry - (c.y - a.y) * rx) / den;
    if (!(t >= 0 && t <= 1 && u >= 0 && u <= 1)) return false;
    *out = {a.x + t * rx, a.y + t * ry};
    return true;
}

// The wings of an arrow at tip pointing along angle a (radians), each truncated.
void wings(P tip, double a, double spread, double length, P *w1, P *w2) {
    *w1 = {std::trunc(tip.x - std::cos(a + spread) * length),
           std::trunc(tip.y - std::sin(a + spread) * length)};
    *w2 = {std::trunc(tip.x - std::cos(a - spread) * length),
           std::trunc(tip.y - std::sin(a - spread) * length)};
}

} // namespace

void thin_arrow_wings(int fx, int fy, int tx, int ty, int out[4]) {
    P w1, w2;
    wings({double(tx), double(ty)}, std::atan2(double(ty) - fy, double(tx) - fx), THIN_WING, THIN_LENGTH, &w1,
          &w2);
    out[0] = sat(w1.x), out[1] = sat(w1.y), out[2] = sat(w2.x), out[3] = sat(w2.y);
}

int thick_arrow_outline(int x1, int y1, int x2, int y2, int t, int arrowhead, qmOutlinePoint *out, int *box_x,
                        int *box_y, int *box_width, int *box_height) {
    const P s = {double(x1), double(y1)}, e = {double(x2), double(y2)};
    const double length = 6.0 * t * 0.5 / 0.29552020666133955;
    P ew1, ew2, sw1 = {}, sw2 = {};
    wings(e, std::atan2(e.y - s.y, e.x - s.x), THICK_WING, length, &ew1, &ew2);
    // a line shorter than its arrow does not meet the wings: the body starts and ends at the start
    P end_base = s, start_base = s;
    meet(s, e, ew1, ew2, &end_base);
    const bool both = arrowhead == 2;
    if (both) {
        wings(s, std::atan2(s.y - e.y, s.x - e.x), THICK_WING, length, &sw1, &sw2);
        meet(e, s, sw1, sw2, &start_base);
    }
    const double dx = end_base.x - start_base.x, dy = end_base.y - start_base.y;
    const double len = std::hypot(dx, dy);
    // a body of no length is no band: the arrow is drawn alone
    const P n = len > 0 ? P{std::trunc(t * dy / len), std::trunc(-t * dx / len)} : P{0, 0};
    const P pts[11] = {{start_base.x + n.x, start_base.y + n.y},
                       {end_base.x + n.x, end_base.y + n.y},
                       ew1,
                       e,
                       ew2,
                       {end_base.x - n.x, end_base.y - n.y},
                       {start_base.x - n.x, start_base.y - n.y},
                       sw1,
                       s,
                       sw2,
                       {0, 0}};
    const int count = both ? 10 : 7;
    double x0 = pts[0].x, y0 = pts[0].y, xm = x0, ym = y0;
    for (int i = 0; i < count; i++) {
        x0 = std::min(x0, pts[i].x), y0 = std::min(y0, pts[i].y);
        xm = std::max(xm, pts[i].x), ym = std::max(ym, pts[i].y);
    }
    for (int i = 0; i < count; i++)
        out[i] = {pts[i].x - x0, pts[i].y - y0};
    out[count] = out[0];
    *box_x = sat(x0), *box_y = sat(y0);
    *box_width = sat(xm - x0 + 1), *box_height = sat(ym - y0 + 1);
    return count + 1;
}

int clip_line_to_range(int *p1, int *q1, int *p2, int *q2, int lo, int hi) {
    // in doubles, so that steep slopes cannot overflow; the results saturate to the int range
    double a = *p1, b = *q1, c = *p2, d = *q2;
    auto slope = [&] { return (d - b) / (c - a); };
    if (a < lo) {
        if (c < lo) return 0;
        const double k = slope();
        b = b - (a - lo) * k, a = lo;
        if (c > hi) d = d + k * (hi - c), c = hi;
    } else if (a > hi) {
        if (c > hi) return 0;
        const double k = slope();
        b = b + (hi - a) * k, a = hi;
        if (c < lo) d = d - k * (c - lo), c = lo;
    } else if (c > hi) {
        d = d + (hi - c) * slope(), c = hi;
    } else if (c < lo) {
        d = d - (c - lo) * slope(), c = lo;
    }
    *p1 = sat(a), *q1 = sat(b), *p2 = sat(c), *q2 = sat(d);
    return 1;
}

namespace {

// A thin plain line straight into the selected object's images, clipped to its clip region or size.
int direct_line(qmVmState *L, int x1, int y1, int x2, int y2, uint32_t colour, int level, int palette_mode,
                const qmDrawState *state) {
    (void)L;
    displayarrayinfo *d = current_display;
    const qmBGPic *pic = current_output_bgpic;
    const qmClipRegion *clip = pic ? pic->clip_region : nullptr;
    int x0 = 0, y0 = 0, w = pic ? pic->logical_width : 0, h = pic ? pic->logical_height : 0;
    if (clip) x0 = clip->x, y0 = clip->y, w = clip->width, h = clip->height;
    qmCoverageJob j = {};
    if (!thin_line_job(x1, y1, x2, y2, x0, y0, w, h, colour, &j)) return 0;
    x1 = j.x1, y1 = j.y1, x2 = j.x2, y2 = j.y2;
    j.clip = clip;
    if (d->out_kind == OUTPUT_MASK) {
        // the mask takes the bits the current mask mode gives
        const int mode = d->out_bitmap ? 2 : get_mask_mode();
        if (d->out_mask) {
            struct Bits {
                qmBitmap *mask;
                int mode;
            } bits = {d->out_mask, mode};
            auto plot = [](void *c, int x, int y) {
                const Bits *b = static_cast<const Bits *>(c);
                write_pixel(b->mask, x, y, uint32_t(b->mode), 1);
            };
            thin_line_pixels(x1, y1, x2, y2, 0, 0, plot, &bits);
        }
        return 0;
    }
    if (d->out_bitmap) {
        j.bitmap = d->out_bitmap, j.alpha = d->out_alpha, j.level = level;
    } else if (d->out_pens) {
        const int pen = palette_mode == PALETTEMODE_PEN
                            ? state->drawpen
                            : palette_nearest_pen(colour & 0xFFFFFF, d->out_palette, d->out_depth);
        j.pens = d->out_pens, j.level = pen ^ 255;
    } else if (d->out_alpha) {
        const int a = get_alpha_intensity();
        j.alpha = d->out_alpha, j.level = (a == -1 ? 255 - level : a) ^ 255;
    }
    if (int err = fill_coverage(&j)) return err;
    if (d->double_buffer) {
        const int lx = std::min(x1, x2), ly = std::min(y1, y2);
        display_mark_dirty(lx, ly, std::abs(x2 - x1) + 1, std::abs(y2 - y1) + 1);
    }
    return 0;
}

} // namespace

int render_line(qmVmState *L, int position, qmLayer *layer, qmDrawState *state, int x, int y, int x1, int y1,
                int x2, int y2, uint32_t colour, int thickness, int arrowhead, int palette_mode,
                const qmDrawOptions *options, qmDrawTags *tags, int flags) {
    displayarrayinfo *d = current_display;
    int level = int(colour >> 24);
    int antialias = (state->formstyle & FORM_ANTIALIAS) != 0;
    const bool layers = d && d->layers_on;
    if (palette_mode == PALETTEMODE_PEN && output_in_palette_mode(d, current_output_bgpic, 0)) {
        level = antialias = 0;
        colour &= 0xFFFFFF;
        if (!layers && tags) tags->transparency = 0;
    }
    if (unsigned(arrowhead) > 2) return ERR_WRONGUSAGE;
    qmDrawOptions opts = {};
    if (options)
        opts = *options;
    else
        opts.matrix[0] = opts.matrix[3] = 1;
    const bool redraw = flags & RENDER_SHAPE_REDRAW;
    const bool deferred = layers && !redraw && !is_identity(opts.matrix);
    int t = thickness;
    if (!deferred && !is_identity(opts.matrix))
        t = int(std::clamp(std::nearbyint(double(t) * std::fabs(opts.matrix[0])), -1e9, 1e9));
    t = std::clamp(t, 1, 64);

    if (arrowhead && t >= 2) {
        qmOutlinePoint pts[11];
        int bx, by, bw, bh;
        const int n = thick_arrow_outline(x1, y1, x2, y2, t, arrowhead, pts, &bx, &by, &bw, &bh);
        state->fillstyle = FILL_COLOR;
        const qmLineArgs line = {x1, y1, x2, y2, t, arrowhead};
        return render_shape_points(L, position, layer, state, SHAPE_LINE, bx, by, bw, bh, &line, pts, n,
                                   colour, palette_mode, &opts, tags, flags);
    }

    if (d && (d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA) &&
        current_output_bgpic && !current_output_bgpic->modified)
        if (int err = bind_output_device(L)) return err;
    x1 = resolve_x(x1, 1, 0, opts.anchorx), y1 = resolve_y(y1, 1, 0, opts.anchory);
    x2 = resolve_x(x2, 1, 0, opts.anchorx), y2 = resolve_y(y2, 1, 0, opts.anchory);
    if (!deferred && !is_identity(opts.matrix)) {
        // in doubles: end points near both ends of the int range are more than an int apart
        const double bw = std::fabs(double(x2) - x1), bh = std::fabs(double(y2) - y1);
        const double ax = std::min(x1, x2) + std::trunc(bw * opts.anchorx);
        const double ay = std::min(y1, y2) + std::trunc(bh * opts.anchory);
        const double *m = opts.matrix;
        auto turn = [&](int *px, int *py) {
            const double dx = *px - ax, dy = *py - ay;
            *px = sat(ax + m[0] * dx + m[2] * dy), *py = sat(ay + m[1] * dx + m[3] * dy);
        };
        turn(&x1, &y1);
        turn(&x2, &y2);
    }

    // thin plain lines go straight into an off-screen target
    const bool object =
        d && (d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA);
    const bool effects = (flags & RENDER_SHAPE_EFFECTS) || (tags && tags_need_compositing(tags));
    const bool plain = t == 1 && !arrowhead && !antialias && !layers && !effects && shape_direct_routes;
    // a brush drawn with its own mask (combo mode) has the mask follow the general route's image
    const bool own_mask = d && d->out_kind == OUTPUT_BRUSH && d->out_mask;
    if (plain && object && !d->out_video && !own_mask)
        return direct_line(L, x1, y1, x2, y2, colour, level, palette_mode, state);
    if (plain && !level && d && d->out_kind == OUTPUT_DISPLAY) {
        const int done = thin_line_on_display(x1, y1, x2, y2, colour);
        if (done >= 0) return done;
    }

    // work images over the line's box, widened by thin arrows and by a thick pen
    int64_t lx = std::min(x1, x2), ly = std::min(y1, y2), hx = std::max(x1, x2), hy = std::max(y1, y2);
    int arrow_wings[2][4] = {};
    const int arrows[2][4] = {{x1, y1, x2, y2}, {x2, y2, x1, y1}};
    for (int a = 0; a < 2 && t == 1; a++) {
        if (arrowhead < a + 1) break;
        thin_arrow_wings(arrows[a][0], arrows[a][1], arrows[a][2], arrows[a][3], arrow_wings[a]);
        for (int k = 0; k < 4; k += 2) {
            lx = std::min<int64_t>(lx, arrow_wings[a][k]), hx = std::max<int64_t>(hx, arrow_wings[a][k]);
            ly = std::min<int64_t>(ly, arrow_wings[a][k + 1]),
            hy = std::max<int64_t>(hy, arrow_wings[a][k + 1]);
        }
    }
    if (t >= 2) lx -= t / 2, ly -= t / 2, hx += t - t / 2, hy += t - t / 2;
    // drawn straight into the output device, only the part of the line's box on the target needs work
    // images; the line is cut to it (a layer keeps the whole line, to move and redraw)
    Cut cut = {0, 0, int(std::min<int64_t>(hx - lx + 1, INT32_MAX)),
               int(std::min<int64_t>(hy - ly + 1, INT32_MAX))};
    const bool direct = !deferred && d && !layers && d->out_kind != OUTPUT_BGPIC &&
                        !(flags & (RENDER_SHAPE_REDRAW | RENDER_SHAPE_RECREATE | RENDER_SHAPE_NO_DRAW)) &&
                        !(tags && filters_any_on(&tags->filters));
    if (direct && cut_area_large(hx - lx + 1, hy - ly + 1)) {
        if (!on_target(d, lx, ly, &cut)) return 0;
        lx += cut.x, ly += cut.y, hx = lx + cut.w - 1, hy = ly + cut.h - 1;
    }
    if (!image_size_ok(hx - lx + 1, hy - ly + 1)) return ERR_BITMAP;
    qmShapeRequest r = {};
    r.kind = SHAPE_LINE;
    r.x = x, r.y = y;
    r.shapex = int(lx), r.shapey = int(ly);
    r.areawidth = r.width = int(hx - lx + 1), r.areaheight = r.height = int(hy - ly + 1);
    r.linex1 = x1, r.liney1 = y1, r.linex2 = x2, r.liney2 = y2;
    r.thickness = t, r.arrowhead = arrowhead;
    r.color = colour & 0xFFFFFF, r.alpha = level, r.antialias = antialias;
    r.fillstyle = FILL_COLOR;
    r.drawstate = state, r.drawoptions = &opts, r.drawtags = tags;
    r.palettemode = palette_mode, r.insertpos = position;
    if (redraw) r.redrawpos = position, r.redrawlayer = layer;
    qmShapeWork work;
    if (!deferred) {
        const bool rgb = (tags && filters_any_pixel_on(&tags->filters)) || (flags & RENDER_SHAPE_EFFECTS);
        if (int err = make_shape_work(L, &r, r.areawidth, r.areaheight, !rgb, flags, &work)) return err;
        qmCoverageJob j = {};
        j.width = r.areawidth, j.height = r.areaheight;
        j.colour = r.color;
        j.level = work.set.chunky ? work.shape_level : level;
        j.antialias = antialias;
        j.bitmap = work.set.bitmap, j.alpha = work.set.alpha, j.pens = work.set.chunky;
        j.line = 1, j.thickness = t;
        // end points off a cut box may lie beyond the int range from its corner: fill_coverage cuts the
        // line to its mask, and the few pixels of saturation lie far outside it
        auto rel = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
        j.x1 = rel(x1 - lx), j.y1 = rel(y1 - ly), j.x2 = rel(x2 - lx), j.y2 = rel(y2 - ly);
        if (int err = fill_coverage(&j)) return err;
        for (int a = 0; a < 2 && t == 1 && arrowhead > a; a++) {
            const int *w = arrow_wings[a];
            const qmOutlinePoint tri[4] = {
                {double(arrows[a][2] - lx) * 65536, double(arrows[a][3] - ly) * 65536},
                {double(w[0] - lx) * 65536, double(w[1] - ly) * 65536},
                {double(w[2] - lx) * 65536, double(w[3] - ly) * 65536},
                {double(arrows[a][2] - lx) * 65536, double(arrows[a][3] - ly) * 65536}};
            qmCoverageJob p = j;
            p.line = 0, p.thickness = 0, p.points = tri, p.count = 4;
            if (int err = fill_coverage(&p)) return err;
        }
        if (!antialias && !level)
            if (int err = shape_work_to_mask(&work)) return err;
    } else {
        r.shapex = x, r.shapey = y;
    }
    return shape_output(L, &r, &work, deferred, flags);
}
