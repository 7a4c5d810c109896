// The shape renderer: a request becomes one image set of the whole drawn area (shape, border and
// shadow), made through point outlines and coverage, the curve back end, or plain rectangles, and is
// then drawn into the output device, handed to a new shape layer, or stored in the layer being redrawn.
#include "shapes/renderer.h"
#include "shapes/render_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "draw/layer_filters.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "layers/damage.h"
#include "layers/layer_content.h"
#include "layers/render_object.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "shapes/compose.h"
#include "shapes/coverage.h"
#include "shapes/outlines.h"
#include "shapes/pens.h"
#include "shapes/vector_shapes.h"

namespace {
qmLayerState *redraw_target = nullptr;
qmLayerRect *redraw_rect = nullptr;
} // namespace

void shape_redraw_begin(qmLayerState *target, qmLayerRect *rect) {
    redraw_target = target, redraw_rect = rect;
}
void shape_redraw_end() {
    redraw_target = nullptr, redraw_rect = nullptr;
}

namespace {

constexpr double FIX = 65536.0;

bool is_identity(const double *m) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1;
}

// The size drawing is clipped to: the selected object's, else the display's picture (not its window,
// which may show the picture scaled).
void output_size(const displayarrayinfo *d, int *w, int *h) {
    const bool object = d && d->out_kind != OUTPUT_DISPLAY && d->out_kind != OUTPUT_BGPIC;
    if (object && current_output_bgpic) {
        *w = current_output_bgpic->logical_width, *h = current_output_bgpic->logical_height;
    } else {
        const qmDisplayGeometry g = display_geometry(d);
        *w = d ? g.logical_width : 0, *h = d ? g.logical_height : 0;
    }
}

} // namespace

void shape_shadow_offset(int direction, int size, int *dx, int *dy) {
    *dx = *dy = 0;
    switch (direction) {
    case SHDWNORTH: *dy = -size; break;
    case SHDWNORTHEAST: *dx = size, *dy = -size; break;
    case SHDWEAST: *dx = size; break;
    case SHDWSOUTHEAST: *dx = size, *dy = size; break;
    case SHDWSOUTH: *dy = size; break;
    case SHDWSOUTHWEST: *dx = -size, *dy = size; break;
    case SHDWWEST: *dx = -size; break;
    default: *dx = -size, *dy = -size; break;
    }
}

namespace {

// Whether the shape's image goes straight into the output device as it is drawn now, so that only its
// part on the target needs work images: not into layers (a layer keeps its whole image to move and to
// redraw), not with filters (they read pixels beyond the target's edge), not for gradient and texture
// fills (laid over the whole box).
bool cuts_to_target(const displayarrayinfo *d, const qmShapeRequest *r, int flags) {
    return d && !d->layers_on && d->out_kind != OUTPUT_BGPIC &&
           !(flags & (RENDER_SHAPE_REDRAW | RENDER_SHAPE_RECREATE | RENDER_SHAPE_NO_DRAW)) &&
           r->fillstyle != FILL_GRADIENT && r->fillstyle != FILL_TEXTURE &&
           !(r->drawtags && filters_any_on(&r->drawtags->filters));
}

} // namespace

int64_t shape_cut_area = int64_t(1) << 24;

bool cut_area_large(int64_t w, int64_t h) {
    return !image_size_ok(w, h) || w * h > shape_cut_area;
}

bool on_target(const displayarrayinfo *d, int64_t x, int64_t y, Cut *area) {
    int ow = 0, oh = 0;
    output_size(d, &ow, &oh);
    // beyond the target's edges by 16 pixels: the fill of a mask's edge rows and columns can differ
    // from the whole shape's within a few pixels of where the mask was cut
    const int64_t x0 = std::clamp<int64_t>(-x - 16, 0, area->w);
    const int64_t y0 = std::clamp<int64_t>(-y - 16, 0, area->h);
    const int64_t x1 = std::clamp<int64_t>(ow - x + 16, 0, area->w);
    const int64_t y1 = std::clamp<int64_t>(oh - y + 16, 0, area->h);
    if (x0 >= x1 || y0 >= y1) return false;
    *area = {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
    return true;
}

Cut plane_part(const Cut &cut, bool cut_down, int x, int y, int w, int h, int reach) {
    if (!cut_down) return {0, 0, w, h};
    auto span = [reach](int64_t at, int64_t size, int64_t from, int64_t length, int *lo, int *n) {
        const int64_t a = std::clamp<int64_t>(from - at - reach, 0, size - 1);
        const int64_t b = std::clamp<int64_t>(from + length - at + reach, a + 1, size);
        *lo = int(a), *n = int(b - a);
    };
    Cut p;
    span(x, w, cut.x, cut.w, &p.x, &p.w);
    span(y, h, cut.y, cut.h, &p.y, &p.h);
    return p;
}

namespace {

bool plain_box(const qmShapeRequest *r) {
    return r->kind == SHAPE_BOX && !r->usepoints &&
           !(r->corners[0] || r->corners[1] || r->corners[2] || r->corners[3]);
}

// The area of a plain box: the border around it and the shadow beside it.
void plain_box_area(qmShapeRequest *r) {
    prepare_shape_request(r);
    const int b = r->hasborder ? r->bordersize : 0, s = r->hasshadow ? r->shadowsize : 0;
    const int d = r->shadowdir;
    int64_t w = int64_t(r->width) + 2 * b, h = int64_t(r->height) + 2 * b;
    int64_t x = int64_t(r->x) - b, y = int64_t(r->y) - b;
    if (s) {
        if (d != SHDWNORTH && d != SHDWSOUTH) w += s;
        if (d != SHDWEAST && d != SHDWWEST) h += s;
        if (d == SHDWSOUTHWEST || d == SHDWWEST || d == SHDWNORTHWEST) x -= s;
        if (d == SHDWNORTH || d == SHDWNORTHEAST || d == SHDWNORTHWEST) y -= s;
    }
    auto sat = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
    r->areawidth = r->boxwidth = r->outlinewidth = sat(w);
    r->areaheight = r->boxheight = r->outlineheight = sat(h);
    r->areax = r->shapex = sat(x), r->areay = r->shapey = sat(y);
    int sl = 0, st = 0;
    shadow_margins(s, d, &sl, &st, nullptr, nullptr);
    r->outlinedx = b + sl, r->outlinedy = b + st;
    r->outlinewidth = r->width, r->outlineheight = r->height;
}

// An RGB image of w x h with the body's gradient or texture over the outline's box at (x, y).
int body_source(qmVmState *L, const qmShapeRequest *r, int w, int h, int x, int y, qmBitmap **out) {
    *out = nullptr;
    if (r->fillstyle != FILL_GRADIENT && r->fillstyle != FILL_TEXTURE) return 0;
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    if (!bm) return ERR_BITMAP;
    int err = 0;
    const int ow = std::max(1, r->outlinewidth), oh = std::max(1, r->outlineheight);
    if (r->fillstyle == FILL_GRADIENT)
        fill_bitmap_gradient(bm, x, y, ow, oh, &r->drawstate->gradient);
    else
        err = fill_rect_texture(L, bm, nullptr, x, y, ow, oh, r->drawstate, r->drawoptions);
    if (err) {
        free_bitmap(bm);
        return err;
    }
    *out = bm;
    return 0;
}

// What the coverage passes draw into: the work images over the part of the drawn area from (cx, cy) on.
struct Targets {
    qmBitmap *bitmap, *alpha, *pens;
    int pen_mode;
    int shape_level, shadow_level, border_level; // what a pen plane receives instead of levels
    int cx, cy;                                  // where the work images start in the drawn area
    int width, height;                           // their size
};

// x and y are in the drawn area; the mask of w x h is cut to the work images by fill_coverage.
int coverage_pass(const Targets &t, const qmOutlinePoint *points, int count, int x, int y, int w, int h,
                  uint32_t colour, int level, int pen_level, int antialias, int thickness, qmBitmap *source) {
    qmCoverageJob j = {};
    j.x = x - t.cx, j.y = y - t.cy, j.width = w, j.height = h;
    j.points = points, j.count = count;
    j.colour = colour & 0xFFFFFF;
    j.level = t.pens ? pen_level : level;
    j.antialias = antialias;
    j.thickness = thickness;
    j.bitmap = t.bitmap, j.alpha = t.alpha, j.pens = t.pens;
    j.source = source;
    return fill_coverage(&j);
}

// Shape, border and shadow through point outlines: three coverage passes into the work images.
int render_outlines(qmVmState *L, qmShapeRequest *r, const Targets &t, const qmOutlinePoint *sp, int sn,
                    const qmOutlinePoint *bp, int bn, int bw, int bh) {
    // an arc's box entries are no vertices: as such they would fill a triangle out to the box's corners
    const int skip = outline_box_entries(r->kind);
    sp += skip, sn = std::max(0, sn - skip);
    if (bn) bp += skip, bn = std::max(0, bn - skip);
    const int aw = r->areawidth, ah = r->areaheight;
    const int thickness = r->fillstyle == FILL_NONE ? std::max(1, r->drawstate->linewidth) : 0;
    int sdx = 0, sdy = 0;
    shape_shadow_offset(r->shadowdir, r->shadowsize, &sdx, &sdy);
    int sl = 0, st = 0;
    shadow_margins(r->hasshadow ? r->shadowsize : 0, r->shadowdir, &sl, &st, nullptr, nullptr);
    int err = 0;
    if (r->hasshadow) {
        // the shadow is the outermost outline (the border's when there is one) moved by the margins
        const bool border = r->hasborder && bn;
        const int x = (border ? sl : r->outlinedx) + sdx, y = (border ? st : r->outlinedy) + sdy;
        err = coverage_pass(t, border ? bp : sp, border ? bn : sn, x, y, border ? bw : aw, border ? bh : ah,
                            r->shadowcolor, r->shadowalpha, t.shadow_level, r->antialias, 0, nullptr);
    }
    if (!err && r->hasborder && bn)
        err = coverage_pass(t, bp, bn, sl, st, bw, bh, r->bordercolor, r->borderalpha, t.border_level,
                            r->antialias, 0, nullptr);
    if (err) return err;
    qmBitmap *source = nullptr;
    if (t.bitmap &&
        (err = body_source(L, r, t.width, t.height, r->outlinedx - t.cx, r->outlinedy - t.cy, &source)))
        return err;
    // the body's outline box sits at the outline offset; its mask spans the rest of the area
    err = coverage_pass(t, sp, sn, r->outlinedx, r->outlinedy, aw - r->outlinedx, ah - r->outlinedy, r->color,
                        r->alpha, t.shape_level, r->antialias, thickness, source);
    if (source) free_bitmap(source);
    return err;
}

// A plain box: its rectangles straight into the work images.
int render_rectangles(qmVmState *L, qmShapeRequest *r, const Targets &t) {
    const int b = r->hasborder ? r->bordersize : 0;
    const int bx = r->outlinedx - b, by = r->outlinedy - b;
    // rectangles in the drawn area, cut to the work images
    auto box = [&](int x, int y, int w, int h, uint32_t colour, int level, int pen_level, int filled) {
        fill_box_planes(x - t.cx, t.bitmap, y - t.cy, w, h, nullptr, t.alpha, colour, level, filled);
        if (t.pens) fill_box_planes(x - t.cx, nullptr, y - t.cy, w, h, nullptr, t.pens, 0, pen_level, filled);
    };
    if (r->hasshadow) {
        int dx = 0, dy = 0;
        shape_shadow_offset(r->shadowdir, r->shadowsize, &dx, &dy);
        box(bx + dx, by + dy, r->width + 2 * b, r->height + 2 * b, r->shadowcolor, r->shadowalpha,
            t.shadow_level, 1);
    }
    if (b)
        box(bx, by, r->width + 2 * b, r->height + 2 * b, r->bordercolor, r->borderalpha, t.border_level, 1);
    box(r->outlinedx, r->outlinedy, r->width, r->height, r->color, r->alpha, t.shape_level,
        r->fillstyle != FILL_NONE);
    // gradients and textures are laid over the whole box: their work images are never cut
    if (t.bitmap && (r->fillstyle == FILL_GRADIENT || r->fillstyle == FILL_TEXTURE)) {
        if (r->fillstyle == FILL_GRADIENT)
            fill_bitmap_gradient(t.bitmap, r->outlinedx, r->outlinedy, r->width, r->height,
                                 &r->drawstate->gradient);
        else if (int err = fill_rect_texture(L, t.bitmap, nullptr, r->outlinedx, r->outlinedy, r->width,
                                             r->height, r->drawstate, r->drawoptions))
            return err;
    }
    return 0;
}

// Curves and rounded boxes of the vector back end: body and border planes, then composed. Each plane is
// rendered over the part of it that can land on the work images, at its place or the shadow's.
int render_curves(qmVmState *L, qmShapeRequest *r, const Targets &t, int bw, int bh) {
    const int sw = std::max(1, r->outlinewidth), sh = std::max(1, r->outlineheight);
    bw = std::max(1, bw), bh = std::max(1, bh);
    int sl = 0, st = 0, dx = 0, dy = 0;
    shadow_margins(r->hasshadow ? r->shadowsize : 0, r->shadowdir, &sl, &st, nullptr, nullptr);
    shape_shadow_offset(r->shadowdir, r->shadowsize, &dx, &dy);
    const int reach = r->hasshadow ? r->shadowsize : 0;
    const Cut cut = {t.cx, t.cy, t.width, t.height};
    const bool cut_down = t.cx || t.cy || t.width != r->areawidth || t.height != r->areaheight;
    const int outer_x = r->hasborder ? sl : r->outlinedx, outer_y = r->hasborder ? st : r->outlinedy;
    const Cut sp = plane_part(cut, cut_down, r->outlinedx, r->outlinedy, sw, sh, reach);
    const Cut bp = plane_part(cut, cut_down, outer_x, outer_y, bw, bh, reach);
    qmBitmap *source = nullptr;
    // gradients and textures are laid over the whole box: their work images are never cut
    if (t.bitmap)
        if (int err = body_source(L, r, sp.w, sp.h, -sp.x, -sp.y, &source)) return err;
    qmBitmap *shape = alloc_alpha(sp.w, sp.h, 1, nullptr, 0), *border = nullptr;
    if (!shape) {
        if (source) free_bitmap(source);
        return ERR_ALLOCALPHA;
    }
    auto plane_render = [&](qmBitmap *plane, int padding, const Cut &p) -> int {
        uint8_t *base = nullptr;
        int bpr = 0;
        void *token = lock_plane(plane, &base, &bpr, 1);
        if (!token) return ERR_LOCKBMAP;
        shape_render(r, padding, base, bpr, p.w, p.h, p.x, p.y);
        unlock_plane(token);
        return 0;
    };
    int err = plane_render(shape, 0, sp);
    if (!err && r->hasborder) {
        border = alloc_alpha(bp.w, bp.h, 1, nullptr, 0);
        err = border ? plane_render(border, r->bordersize, bp) : ERR_ALLOCALPHA;
    }
    if (!err) {
        qmComposeJob j = {};
        j.shape = shape, j.border = border;
        j.pixels = t.bitmap, j.alpha = t.alpha;
        j.has_shadow = r->hasshadow, j.has_border = r->hasborder;
        const Cut &outer = r->hasborder ? bp : sp;
        j.outer_x = outer_x + outer.x - t.cx, j.outer_y = outer_y + outer.y - t.cy;
        j.inner_x = r->outlinedx + sp.x - t.cx, j.inner_y = r->outlinedy + sp.y - t.cy;
        j.shadow_x = j.outer_x + dx, j.shadow_y = j.outer_y + dy;
        j.border_width = bp.w, j.border_height = bp.h, j.shape_width = sp.w, j.shape_height = sp.h;
        j.target_width = t.width, j.target_height = t.height;
        j.shape_colour = r->color, j.shadow_colour = r->shadowcolor, j.border_colour = r->bordercolor;
        j.shadow_level = r->shadowalpha, j.border_level = r->borderalpha, j.shape_level = r->alpha;
        j.shape_source = source;
        compose_shape_images(&j, nullptr);
    }
    if (source) free_bitmap(source);
    free_alpha(shape);
    if (border) free_alpha(border);
    return err;
}

// The layer record of a rendered request.
void fill_layer_record(const qmShapeRequest *r, qmShapeLayerState *s) {
    std::memset(s, 0, sizeof *s);
    s->x = r->x, s->y = r->y;
    s->drawstate = *r->drawstate;
    s->shape.kind = r->kind;
    s->shape.width = r->width, s->shape.height = r->height;
    std::memcpy(s->shape.corners, r->corners, sizeof r->corners);
    s->shape.radiusx = r->radiusx, s->shape.radiusy = r->radiusy;
    s->shape.startangle = r->startangle, s->shape.endangle = r->endangle;
    s->shape.clockwise = r->clockwise;
    s->shape.points = r->points, s->shape.pointcount = r->pointcount;
    s->shape.antialias = (r->drawstate->formstyle & FORM_ANTIALIAS) != 0;
    s->shape.filled = r->drawstate->fillstyle != FILL_NONE;
    s->linex1 = r->linex1, s->liney1 = r->liney1, s->linex2 = r->linex2, s->liney2 = r->liney2;
    s->thickness = r->thickness, s->arrowhead = r->arrowhead;
    s->color = r->color | uint32_t(r->alpha) << 24;
}

// The transparent pen of palette pixels, or the colour an alpha channel alone is drawn with.
int work_pen(const qmShapeWork &w, const qmShapeRequest *r) {
    if (w.set.chunky) return w.transparent_pen;
    return w.set.bitmap ? -1 : int(r->color & 0xFFFFFF);
}

// Draws the images at (x, y) into the output device through the central draw routine.
void draw_direct(qmVmState *L, const qmShapeWork &w, int x, int y, int width, int height, uint32_t colour) {
    displayarrayinfo *d = current_display;
    if (!d) return;
    const bool object = d->out_kind != OUTPUT_DISPLAY && d->out_kind != OUTPUT_BGPIC;
    // a display that scales its layers shows nothing of its picture drawn at another scale; a selected
    // object is drawn whatever the display's scale
    double fx = 1, fy = 1;
    display_layer_factors(d, &fx, &fy);
    if (!object && (fx != 1 || fy != 1)) return;
    const bool layer_scaled = display_geometry(d).mode == SCALEMODE_LAYER;
    int ow = 0, oh = 0;
    output_size(d, &ow, &oh);
    if (d->double_buffer && !d->hw_double_buffer && !layer_scaled) display_mark_dirty(x, y, width, height);
    const qmImageSet &s = w.set;
    const int pen = s.chunky ? w.transparent_pen : s.bitmap ? -1 : int(colour & 0xFFFFFF);
    const qmClipRegion *clip = current_output_bgpic ? current_output_bgpic->clip_region : nullptr;
    draw_image(L, s.bitmap, 0, 0, object ? d->out_bitmap : nullptr, nullptr, nullptr, 0, x, y, width, height,
               width, height, ow, oh, 140 | (object ? DRAW_NOSPRITES : 0), s.mask, s.alpha, s.chunky,
               w.palette, pen, -1, -1, -1, clip);
}

} // namespace

int render_shape(qmShapeRequest *r, qmVmState *L, int flags) {
    displayarrayinfo *d = current_display;
    qmDrawOptions options = {};
    if (r->drawoptions)
        options = *r->drawoptions;
    else
        options.matrix[0] = options.matrix[3] = 1;
    r->drawoptions = &options;
    if (flags & RENDER_SHAPE_RECREATE) draw_transform_resolve(&options, r->width, r->height);
    if (d && (d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA) &&
        current_output_bgpic && !current_output_bgpic->modified)
        if (int err = bind_output_device(L)) return err;
    r->x = resolve_x(r->x, r->width, 0, options.anchorx);
    r->y = resolve_y(r->y, r->height, 0, options.anchory);

    qmDrawState state = *r->drawstate;
    r->drawstate = &state;
    qmDrawTags local_tags = draw_tags_template();
    if (!r->drawtags) r->drawtags = &local_tags;
    const bool layers = d && d->layers_on;
    const bool redraw = flags & RENDER_SHAPE_REDRAW;
    if (layers && !(flags & (RENDER_SHAPE_REDRAW | RENDER_SHAPE_RECREATE)))
        if (int err = effects_to_layer_tags(&state, r->drawtags, r->palettemode, &r->color)) return err;

    // a new transformed shape with layers: the layer engine renders it with its transform
    const bool deferred = layers && !redraw && !is_identity(options.matrix);
    double matrix[4];
    std::memcpy(matrix, options.matrix, sizeof matrix);
    if (deferred) {
        matrix_identity(options.matrix);
    } else {
        const double f = std::fabs(options.matrix[0]);
        if (!is_identity(options.matrix)) {
            state.shadowsize = int(std::clamp(std::nearbyint(state.shadowsize * f), 1.0, 64.0));
            state.linewidth = int(std::clamp(std::nearbyint(state.linewidth * f), 1.0, 1e9));
        }
        state.bordersize = std::clamp(state.bordersize, 1, 64);
        if (unsigned(state.shadowdir) >= 8) state.shadowdir = SHDWSOUTHEAST;
        if (unsigned(state.fillstyle) >= 4) state.fillstyle = FILL_NONE;
    }

    // geometry
    const qmOutlinePoint *sp = nullptr, *bp = nullptr;
    int sn = 0, bn = 0, bw = 0, bh = 0;
    const bool plain = plain_box(r);
    if (plain) {
        plain_box_area(r);
    } else {
        generate_shape_outlines(r, &bw, &bh, &sp, &sn, &bp, &bn);
        const int lw = state.linewidth;
        if (r->usepoints && state.fillstyle == FILL_NONE && lw >= 2) {
            for (int *v : {&r->areawidth, &r->areaheight, &r->outlinewidth, &r->outlineheight, &r->boxwidth,
                           &r->boxheight})
                *v = int(std::min<int64_t>(int64_t(*v) + lw, INT32_MAX));
            const double shift = double(lw & ~1) / 2 * FIX;
            auto *pts = const_cast<qmOutlinePoint *>(sp);
            for (int i = 0; i < sn; i++)
                pts[i].x += shift, pts[i].y += shift;
        }
    }
    if (state.fillstyle == FILL_NONE && state.linewidth > 1)
        r->shapex -= state.linewidth / 2, r->shapey -= state.linewidth / 2;
    if (deferred) std::memcpy(options.matrix, matrix, sizeof matrix);
    if (plain && !deferred) {
        const int x = r->shapex - int(std::trunc(r->width * options.anchorx));
        const int y = r->shapey - int(std::trunc(r->height * options.anchory));
        const int done = plain_box_direct(L, r, x, y, flags);
        if (done >= 0) return done;
    }

    // rendering
    qmShapeWork work;
    if (!deferred) {
        // drawn straight into the output device, only the part on the target needs work images
        Cut cut = {0, 0, r->areawidth, r->areaheight};
        if (cut_area_large(cut.w, cut.h) && cuts_to_target(d, r, flags)) {
            // where shape_output draws the images
            const bool anchored = r->kind != SHAPE_LINE || r->usepoints;
            const double ax = anchored ? std::trunc(r->width * options.anchorx) : 0;
            const double ay = anchored ? std::trunc(r->height * options.anchory) : 0;
            if (!on_target(d, int64_t(r->shapex) - int64_t(ax), int64_t(r->shapey) - int64_t(ay), &cut))
                return 0;
        }
        const int aw = cut.w, ah = cut.h;
        const bool alpha_only = (r->fillstyle == FILL_NONE || r->fillstyle == FILL_COLOR) && !r->hasborder &&
                                !r->hasshadow && !(flags & RENDER_SHAPE_EFFECTS) &&
                                !tags_need_compositing(r->drawtags);
        if (int err = make_shape_work(L, r, aw, ah, alpha_only, flags, &work)) return err;
        Targets t = {};
        t.bitmap = work.set.bitmap, t.alpha = work.set.alpha, t.pens = work.set.chunky;
        t.shape_level = work.shape_level, t.shadow_level = work.shadow_level,
        t.border_level = work.border_level;
        t.cx = cut.x, t.cy = cut.y, t.width = aw, t.height = ah;
        int err = 0;
        if (plain)
            err = render_rectangles(L, r, t);
        else if (r->usepoints)
            err = render_outlines(L, r, t, sp, sn, bp, bn, bw, bh);
        else
            err = render_curves(L, r, t, bw, bh);
        if (err) return err;
        const bool opaque =
            !r->alpha && !(r->hasborder && r->borderalpha) && !(r->hasshadow && r->shadowalpha);
        if (opaque && !r->antialias)
            if (int err = shape_work_to_mask(&work)) return err;
        // the images are the cut part: they go where it lies
        r->shapex += cut.x, r->shapey += cut.y, r->areawidth = aw, r->areaheight = ah;
    }
    return shape_output(L, r, &work, deferred, flags);
}

int shape_work_to_mask(qmShapeWork *w) {
    qmImageSet &s = w->set;
    if (!s.bitmap || !s.alpha) return 0;
    qmBitmap *mask = alloc_mask(s.bitmap, s.alpha->width, s.alpha->height, 1, nullptr, 0);
    if (!mask) return ERR_ALLOCMASK;
    plane_to_mask(s.alpha, 0, 0, mask, 0, 0, s.alpha->width, s.alpha->height, MASKVANILLACOPY, 0, 0);
    free_alpha(s.alpha);
    s.alpha = nullptr, s.mask = mask;
    return 0;
}

void qmShapeWork::release() {
    free_image_parts(&set.bitmap, &set.mask, &set.alpha, &set.chunky, nullptr);
    qmos_free(palette);
    palette = nullptr;
}

int make_shape_work(qmVmState *L, const qmShapeRequest *r, int aw, int ah, int alpha_only, int flags,
                    qmShapeWork *work) {
    return make_shape_work_for(L, r, aw, ah, alpha_only, flags, current_display, current_output_bgpic, work);
}

int make_shape_work_for(qmVmState *L, const qmShapeRequest *r, int aw, int ah, int alpha_only, int flags,
                        displayarrayinfo *display, const qmBGPic *picture, qmShapeWork *work) {
    if (!image_size_ok(aw, ah)) return ERR_BITMAP;
    const qmDrawState &state = *r->drawstate;
    qmPenPlaneRequest pr = {};
    pr.display = display, pr.picture = picture;
    pr.width = aw, pr.height = ah;
    pr.palette_mode = r->palettemode;
    pr.colour = r->color | uint32_t(r->alpha) << 24;
    pr.shadow_colour = r->shadowcolor | uint32_t(r->shadowalpha) << 24;
    pr.border_colour = r->bordercolor | uint32_t(r->borderalpha) << 24;
    pr.draw_pen = state.drawpen, pr.shadow_pen = state.shadowpen, pr.border_pen = state.borderpen;
    pr.has_shadow = r->hasshadow, pr.has_border = r->hasborder;
    pr.fillstyle = r->fillstyle;
    pr.texture = &state.texturebrush;
    pr.tags = r->drawtags;
    pr.flags = flags & RENDER_SHAPE_EFFECTS;
    // anti-aliased edges need levels; pens are all or nothing
    pr.no_pens = r->antialias;
    qmPenPlane plane = {};
    if (int err = prepare_pen_plane(L, &pr, &plane)) return err;
    if (plane.plane) {
        work->set.chunky = plane.plane, work->palette = plane.palette;
        work->transparent_pen = plane.background_pen;
        work->shape_level = plane.shape_level, work->shadow_level = plane.shadow_level,
        work->border_level = plane.border_level;
        if (plane.pen_mode && picture && picture->depth >= 1 && picture->depth <= 8)
            work->depth = picture->depth;
        return 0;
    }
    if (!alpha_only && !(work->set.bitmap = alloc_bitmap(aw, ah, 0, nullptr))) return ERR_BITMAP;
    if (!(work->set.alpha = alloc_alpha(aw, ah, 1, nullptr, 0))) return ERR_ALLOCALPHA;
    return 0;
}

int shape_output(qmVmState *L, qmShapeRequest *r, qmShapeWork *work, int deferred, int flags) {
    displayarrayinfo *d = current_display;
    const qmDrawOptions &options = *r->drawoptions;
    const int aw = r->areawidth, ah = r->areaheight;
    const int depth = work->set.chunky ? work->depth : 0;
    if (flags & RENDER_SHAPE_REDRAW) {
        qmLayer *layer = static_cast<qmLayer *>(r->redrawlayer);
        if (!layer) return ERR_WRONGUSAGE;
        qmLayerState *target = redraw_target ? redraw_target : layer->shown_state;
        if (target && target != layer->shown_state) {
            // a state of the layer's own (its untransformed source) takes the images as they are
            layer_state_free_images(target);
            target->images = work->set;
            target->palette = work->palette;
            target->width = aw, target->height = ah;
            target->x = r->shapex, target->y = r->shapey;
            layer->depth = depth;
            layer->transparent_pen = work_pen(*work, r);
        } else {
            layer_update_geometry(L, layer, redraw_rect, r->shapex, r->shapey, aw, ah, work->set.bitmap,
                                  work->set.mask, work->set.alpha, work->set.chunky, work->palette, depth,
                                  work_pen(*work, r), 0);
            // the layer engine takes RGB, mask or alpha images; palette pixels alone go in here
            qmLayerState *shown = layer->shown_state;
            if (shown && work->set.chunky && shown->images.chunky != work->set.chunky) {
                free_image_parts(&shown->images.bitmap, &shown->images.mask, &shown->images.alpha,
                                 &shown->images.chunky, nullptr);
                shown->images = work->set;
                if (shown->palette != work->palette) qmos_free(shown->palette);
                shown->palette = work->palette;
            }
        }
        work->hand_over();
        return 0;
    }
    if (d && d->layers_on) {
        qmShapeLayerState record;
        fill_layer_record(r, &record);
        const int pos = (flags & RENDER_SHAPE_RECREATE) ? r->insertpos : -1;
        const int x = deferred ? r->x : r->shapex, y = deferred ? r->y : r->shapey;
        const int w = deferred ? r->width : aw, h = deferred ? r->height : ah;
        qmImageSet images = work->set;
        uint32_t *palette = work->palette;
        const int pen = work_pen(*work, r);
        work->hand_over();
        if (int err = insert_shape_layer(L, r->kind, x, y, w, h, &options, r->drawtags, &images, palette,
                                         &record, pos, depth, pen, flags | RENDER_SHAPE_INSERTED))
            return err;
        if (deferred || tags_need_compositing(r->drawtags) ||
            (flags & (RENDER_SHAPE_RECREATE | RENDER_SHAPE_NO_DRAW)))
            return 0;
        // the new top layer is shown at once
        layer_show_new_top(L, d, current_output_bgpic);
        return 0;
    }
    if (flags & (RENDER_SHAPE_RECREATE | RENDER_SHAPE_NO_DRAW)) return 0;
    // a thin line's end points were resolved about the anchor already
    const bool anchored = r->kind != SHAPE_LINE || r->usepoints;
    const int x = r->shapex - (anchored ? int(std::trunc(r->width * options.anchorx)) : 0);
    const int y = r->shapey - (anchored ? int(std::trunc(r->height * options.anchory)) : 0);
    if (r->drawtags)
        if (int err = apply_draw_tags_effects(r->drawtags, &work->set.bitmap, &work->set.mask,
                                              &work->set.alpha, work->set.chunky, work->palette, aw, ah))
            return err;
    if (d && d->out_kind == OUTPUT_BGPIC) {
        if (qmLayer *top = current_output_bgpic ? layer_last(current_output_bgpic) : nullptr)
            layer_add_damage(L, &d->damage, top, top->shown_state);
        return 0;
    }
    draw_direct(L, *work, x, y, aw, ah, r->color);
    return 0;
}
