// draw_path: a path command buffer becomes coverage planes through the engine's DrawPath (the fill,
// the stroke of its border, the shadow), coloured like the shape renderer's curves, and then drawn,
// handed to a new vector-path layer, stored in the layer being re-rendered, or returned as images.
#include "vector/draw_path.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "charset/encoding.h"
#include "display/display.h"
#include "display/geometry.h"
#include "display/positions.h"
#include "draw/draw_options.h"
#include "draw/layer_filters.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"
#include "layers/render_object.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "plugins/plugins.h"
#include "shapes/compose.h"
#include "shapes/outlines.h"
#include "shapes/pens.h"
#include "shapes/render_output.h"
#include "vector/builtin_engine.h"
#include "vector/vector_fonts.h"

const qmPluginInfo *current_vector_engine = nullptr;
int force_path_use = 0;

namespace {

bool is_identity(const double *m) {
    return !m || (m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1);
}

const qmPluginInfo *engine_of(const qmPathLayerState *s) {
    return s->engine ? s->engine : builtin_vector_engine();
}

bool measure(const qmPathLayerState *s, int filled, int line_width, double dx, double dy,
             const double *matrix, double out[4]) {
    const qmVectorStyle style = vector_style_of(&s->style, 0);
    qmPathExtentsArgs a = {};
    a.path = s->buffer, a.style = &style;
    a.filled = filled, a.linewidth = line_width;
    a.dx = dx, a.dy = dy;
    a.matrix = matrix;
    const qmPluginInfo *e = engine_of(s);
    plugin_call(e, e->GetPathExtents, &a);
    out[0] = a.x1, out[1] = a.y1, out[2] = a.x2, out[3] = a.y2;
    return true;
}

} // namespace

void path_extents(const qmPathLayerState *s, int filled, int line_width, const double *matrix,
                  double out[4]) {
    measure(s, filled, line_width, 0, 0, matrix, out);
}

namespace {

int span(double lo, double hi) {
    const double v = std::ceil(hi) - std::floor(lo);
    return std::isfinite(v) ? int(std::clamp(v, 0.0, 1.0e9)) : 0;
}

// |hi - lo| + extra, truncated.
int distance(double lo, double hi, double extra) {
    const double v = std::fabs(hi - lo) + extra;
    return std::isfinite(v) ? int(std::clamp(v, 0.0, 1.0e9)) : 0;
}

// Every Text record's font bound to the drawing engine; the record then names that engine's node.
int bind_fonts(qmPathLayerState *s) {
    const qmPluginInfo *e = engine_of(s);
    uint8_t *p = s->buffer;
    int64_t left = s->capacity;
    while (left > 0) {
        const int64_t n = path_record_size(p, left);
        if (!n || path_get_int(p) == PATH_END) break;
        if (path_get_int(p) == PATH_TEXT) {
            fontkindinfo *font = font_of_vector_font(uint32_t(path_get_int(p + 4)));
            if (!font) return ERR_VFONT;
            uint32_t index = 0;
            if (int err = vector_font_bind(font, e, &index)) return err;
            path_put_int(p + 4, int32_t(index));
        }
        p += n, left -= n;
    }
    return 0;
}

// Coverage into pens: full coverage takes the pen, the rest stays as it is.
int coverage_to_pens(qmBitmap *coverage, qmBitmap *pens, int x, int y, int w, int h, int pen) {
    gfxb::PlaneLock c(coverage, 0), t(pens, 1);
    if (!c.ok() || !t.ok()) return ERR_LOCKBMAP;
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++) {
            const int tx = x + col, ty = y + row;
            if (tx < 0 || ty < 0 || tx >= pens->width || ty >= pens->height) continue;
            if (c.base[size_t(row) * size_t(c.bpr) + size_t(col)] == 255)
                t.base[size_t(ty) * size_t(t.bpr) + size_t(tx)] = uint8_t(pen);
        }
    return 0;
}

// The fill plane laid over the border plane at the offset (the larger coverage wins).
int merge_planes(qmBitmap *fill, qmBitmap *border, int x, int y, int w, int h) {
    gfxb::PlaneLock f(fill, 0), b(border, 1);
    if (!f.ok() || !b.ok()) return ERR_LOCKBMAP;
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++) {
            const int tx = x + col, ty = y + row;
            if (tx < 0 || ty < 0 || tx >= border->width || ty >= border->height) continue;
            uint8_t &d = b.base[size_t(ty) * size_t(b.bpr) + size_t(tx)];
            d = std::max(d, f.base[size_t(row) * size_t(f.bpr) + size_t(col)]);
        }
    return 0;
}

struct Planes {
    qmBitmap *fill = nullptr, *border = nullptr, *source = nullptr;
    ~Planes() {
        if (fill) free_alpha(fill);
        if (border) free_alpha(border);
        if (source) free_bitmap(source);
    }
};

// A cleared plane with one DrawPath in it, over the part p of the path's image; offsets are the first
// and second pairs (the part's corner becomes the first pair, for the built-in engine alone).
int pass(const qmPathLayerState *s, int filled, int lw, const double *m, const double offsets[4],
         const Cut &p, int antialias, qmBitmap **out) {
    if (!image_size_ok(p.w, p.h)) return ERR_ALLOCALPHA;
    *out = alloc_alpha(p.w, p.h, 1, nullptr, 0);
    if (!*out) return ERR_ALLOCALPHA;
    double pairs[4] = {offsets[0], offsets[1], offsets[2], offsets[3]};
    if (p.x || p.y) pairs[0] = p.x, pairs[1] = p.y;
    const int rc = render_path_coverage(s, filled, lw, m, pairs, *out, p.w, p.h, antialias);
    if (rc < 0) return -rc;
    return rc ? 0 : ERR_DRAWPATH;
}

// A layer's own copy of the state: the buffer and the dashes are its own.
int clone_state(const qmPathLayerState *s, qmPathLayerState **out) {
    auto *c = static_cast<qmPathLayerState *>(qmos_alloc(sizeof(qmPathLayerState), 1));
    if (!c) return ERR_MEM;
    *c = *s;
    c->head = {};
    c->buffer = static_cast<uint8_t *>(qmos_alloc(size_t(std::max<int64_t>(s->capacity, 4)), 1));
    if (!c->buffer || !copy_path_style_dashes(&s->style, &c->style)) {
        qmos_free(c->buffer);
        qmos_free(c);
        return ERR_MEM;
    }
    if (s->capacity > 0) std::memcpy(c->buffer, s->buffer, size_t(s->capacity));
    c->capacity = std::max<int64_t>(s->capacity, 4);
    *out = c;
    return 0;
}

} // namespace

qmVectorStyle vector_style_of(const qmPathStyle *s, int antialias) {
    qmVectorStyle v = {};
    v.linejoin = s->linejoin, v.linecap = s->linecap, v.fillrule = s->fillrule;
    v.antialias = antialias ? 1 : 0;
    v.dashoffset = s->dashoffset, v.dashes = s->dashes, v.dashcount = s->dashcount;
    v.miterlimit = s->miterlimit;
    return v;
}

int render_path_coverage(const qmPathLayerState *s, int filled, int lw, const double *m,
                         const double offsets[4], qmBitmap *plane, int w, int h, int antialias) {
    gfxb::PlaneLock lock(plane, 1);
    if (!lock.ok()) return -ERR_LOCKBMAP;
    const qmVectorStyle style = vector_style_of(&s->style, antialias);
    qmPathDrawArgs a = {};
    a.path = s->buffer, a.style = &style;
    a.filled = filled, a.linewidth = lw;
    a.pixels = lock.base, a.bytesperrow = lock.bpr;
    a.width = w, a.height = h;
    a.x1 = offsets[0], a.y1 = offsets[1];
    a.x2 = offsets[2], a.y2 = offsets[3];
    a.matrix = m;
    const qmPluginInfo *e = engine_of(s);
    return plugin_call(e, e->DrawPath, &a) ? 1 : 0;
}

const qmPluginInfo *find_vector_engine(const char *name) {
    if (!name) return nullptr;
    if (text_compare_nocase(name, "default") == 0) return builtin_vector_engine();
    char file[PLUGIN_NAME_SIZE];
    std::snprintf(file, sizeof file, "%s", name);
    const size_t n = std::strlen(file);
    if (n < 4 || text_compare_nocase(file + n - 4, ".qmp") != 0) {
        const size_t at = std::min(n, sizeof file - 5);
        std::memcpy(file + at, ".qmp", 5);
    }
    for (qmPluginNode *p = plugin_list(); p; p = p->next)
        if (p->handle && (p->mask & PLUGINCAPS_VECTOR) && text_compare_nocase(p->name, file) == 0)
            return plugin_get_info(p->handle);
    return nullptr;
}

bool measures_in_layout1(const qmPluginInfo *engine) {
    const qmPluginInfo *e = engine ? engine : builtin_vector_engine();
    return e->extflags[5] & 1; // capability bit 5: VECTOR
}

bool is_inbuilt_vector_engine(const qmPluginInfo *engine) {
    return !engine || engine == builtin_vector_engine();
}

int draw_path(qmVmState *L, qmLayer *layer, int position, int x, int y, qmPathLayerState *s, int palette_mode,
              const qmDrawOptions *given_options, qmDrawTags *given_tags, int flags, qmPathImage *image,
              int options_index) {
    if (!s->buffer) return ERR_EMPTYPATH;
    displayarrayinfo *d = current_display;
    // the target: the caller's output for images, unless it asks for the current one
    const bool given_target = image && !image->use_current_output;
    displayarrayinfo *td = given_target ? image->target_display : d;
    const qmBGPic *tp = given_target ? image->target_picture : current_output_bgpic;
    qmDrawState ds = s->style.drawstate;
    const bool pens = output_in_palette_mode(td, tp, 0);
    if (pens) ds.formstyle &= ~FORM_ANTIALIAS;
    if (int err = bind_fonts(s)) return err;

    qmDrawOptions o = {};
    qmDrawTags local_tags = draw_tags_template();
    qmDrawTags *tags = given_tags ? given_tags : &local_tags;
    if (!image && d &&
        (d->out_kind == OUTPUT_BRUSH || d->out_kind == OUTPUT_MASK || d->out_kind == OUTPUT_ALPHA) &&
        current_output_bgpic && !current_output_bgpic->modified)
        if (int err = bind_output_device(L)) return err;
    const bool layers = !image && d && d->layers_on;
    uint32_t colour = s->colour;
    // the style's border, shadow and line width become the layer's; the options parsed below start
    // from the templates, so these are laid over them again there
    qmDrawTags style_effects = {};
    const bool to_layer = layers && !(flags & (DRAWPATH_RECREATE | DRAWPATH_REDRAW));
    if (to_layer)
        if (int err = effects_to_layer_tags(&ds, &style_effects, palette_mode, &colour)) return err;
    if (to_layer) merge_style_effects(tags, style_effects);

    const bool filled = ds.fillstyle != FILL_NONE;
    const bool bordered = filled && (ds.formstyle & FORM_BORDER) && ds.bordersize > 0;
    const bool shadowed = filled && (ds.formstyle & FORM_SHADOW) && ds.shadowsize > 0;
    const bool plain = filled && !bordered;
    const int outer_lw = bordered ? 2 * ds.bordersize : std::max(1, ds.linewidth);

    // Engines of the built-in layout measure pixel boxes (ceil - floor); the others are sized from
    // their extents' distances, their fill measured against the outer box's corner.
    const bool layout1 = measures_in_layout1(s->engine);
    double outer[4] = {0, 0, 0, 0}, fill[4];
    measure(s, plain, outer_lw, 0, 0, nullptr, outer);
    std::memcpy(fill, outer, sizeof fill);
    int ow, oh, fw, fh, fox = 0, foy = 0; // fox, foy: the fill box's corner inside the outer box
    if (layout1) {
        if (!plain) {
            fill[0] = fill[1] = fill[2] = fill[3] = 0;
            measure(s, 1, 1, 0, 0, nullptr, fill);
        }
        ow = span(outer[0], outer[2]), oh = span(outer[1], outer[3]);
        fw = span(fill[0], fill[2]), fh = span(fill[1], fill[3]);
        if (!plain && (fw == 0 || fh == 0)) fw = ow, fh = oh;
        fox = int(std::floor(fill[0]) - std::floor(outer[0]));
        foy = int(std::floor(fill[1]) - std::floor(outer[1]));
    } else {
        ow = distance(outer[0], outer[2], 0.5), oh = distance(outer[1], outer[3], 0.5);
        if (!plain) {
            fill[0] = fill[1] = fill[2] = fill[3] = 0;
            measure(s, 1, 1, -outer[0], -outer[1], nullptr, fill);
            if (fill[0] == 0 && fill[1] == 0 && fill[2] == 0 && fill[3] == 0)
                measure(s, 0, 1, -outer[0], -outer[1], nullptr, fill);
            fox = distance(0, fill[0], 0) * (fill[0] < 0 ? -1 : 1);
            foy = distance(0, fill[1], 0) * (fill[1] < 0 ? -1 : 1);
        }
        fw = distance(fill[0], fill[2], 0), fh = distance(fill[1], fill[3], 0);
    }
    if (ow == 0 || oh == 0) return ERR_EMPTYPATH;

    if (given_options) {
        o = *given_options;
    } else if (image) {
        init_draw_options(&o, tags, 0, 0, 0, 0);
    } else {
        const int index = options_index > 0 ? options_index : vm_get_top(L) + 1;
        if (int err = parse_draw_options(L, index, fw, fh, 0, 0, 0, &o, tags, DOPT_FROM_TEMPLATES))
            return err;
        if (to_layer) merge_style_effects(tags, style_effects);
        if (pens && !layers) tags->transparency = 0;
    }
    if (flags & DRAWPATH_RECREATE) draw_transform_resolve(&o, fw, fh);
    const bool deferred = layers && !(flags & DRAWPATH_REDRAW) && !is_identity(o.matrix);
    double matrix[4];
    std::memcpy(matrix, o.matrix, sizeof matrix);
    const bool transformed = !deferred && !is_identity(matrix);

    x = resolve_x(x, fw, 0, o.anchorx);
    y = resolve_y(y, fh, 0, o.anchory);
    s->head.given_x = x, s->head.given_y = y;
    s->head.width = fw, s->head.height = fh;

    // the engine draws the outer box from its top-left; a transform turns the path about its anchor
    double origin_x = std::floor(outer[0]), origin_y = std::floor(outer[1]);
    int iw = ow, ih = oh;
    int place_x = 0, place_y = 0; // where the image's top-left lies relative to the untransformed one
    const double *m = nullptr;
    // the offset pairs of the outer and the fill plane
    double outer_pairs[4] = {0, 0, origin_x, origin_y};
    double fill_pairs[4] = {0, 0, std::floor(fill[0]), std::floor(fill[1])};
    if (!layout1) {
        const double corner[4] = {0, 0, outer[0], outer[1]};
        std::memcpy(outer_pairs, corner, sizeof corner);
        std::memcpy(fill_pairs, corner, sizeof corner);
        fill_pairs[0] = fox, fill_pairs[1] = foy;
    }
    if (transformed && !layout1) {
        // the host turns the outer box's corners; the engine gets that box's top-left against the
        // untransformed corner as its first pair
        double bx = 0, by = 0, tw = 1, th = 1;
        transformed_box_bounds(0, 0, ow, oh, o.anchorx, o.anchory, matrix, &bx, &by, &tw, &th);
        iw = std::max(1, distance(0, tw, 0)), ih = std::max(1, distance(0, th, 0));
        place_x = int(std::floor(bx)), place_y = int(std::floor(by));
        outer_pairs[0] = fill_pairs[0] = bx, outer_pairs[1] = fill_pairs[1] = by;
        fill_pairs[2] = outer[0], fill_pairs[3] = outer[1];
        m = matrix;
        if (image) image->origin_x = outer[0] + bx, image->origin_y = outer[1] + by;
    } else if (transformed) {
        const double ax = fill[0] + (fill[2] - fill[0]) * o.anchorx,
                     ay = fill[1] + (fill[3] - fill[1]) * o.anchory;
        double t[4] = {0, 0, 0, 0};
        measure(s, plain, outer_lw, -ax, -ay, matrix, t);
        iw = std::max(1, span(t[0], t[2])), ih = std::max(1, span(t[1], t[3]));
        place_x = int(std::floor(t[0]) + (ax - std::floor(outer[0])));
        place_y = int(std::floor(t[1]) + (ay - std::floor(outer[1])));
        origin_x = ax, origin_y = ay;
        const double pairs[4] = {0, 0, ax, ay};
        std::memcpy(outer_pairs, pairs, sizeof pairs);
        std::memcpy(fill_pairs, pairs, sizeof pairs);
        m = matrix;
        if (image) image->origin_x = t[0], image->origin_y = t[1];
    }

    qmShapeRequest r = {};
    r.kind = SHAPE_BOX;
    r.drawstate = &ds;
    r.drawoptions = &o;
    r.drawtags = tags;
    r.palettemode = palette_mode;
    r.color = colour;
    r.keepcolors = image ? 1 : 0;
    prepare_shape_request(&r);
    r.hasborder = bordered, r.hasshadow = shadowed;
    // pens are drawn opaque
    if (image && pens && palette_mode != PALETTEMODE_REMAP) r.alpha = r.borderalpha = r.shadowalpha = 0;
    int aw = iw, ah = ih;
    if (shadowed) grow_by_shadow(ds.shadowdir, ds.shadowsize, &aw, &ah);
    int sl = 0, st = 0, sdx = 0, sdy = 0;
    shadow_margins(shadowed ? ds.shadowsize : 0, ds.shadowdir, &sl, &st, nullptr, nullptr);
    shape_shadow_offset(ds.shadowdir, ds.shadowsize, &sdx, &sdy);

    // where a transform puts the image's top-left against the untransformed one; in a display pass
    // of a scaled display that shift is in the display's pixels
    if ((flags & DRAWPATH_SCALED_OFFSET) && d) {
        double fx = 1, fy = 1;
        display_layer_factors(d, &fx, &fy);
        place_x = geometry_to_shown(place_x, fx), place_y = geometry_to_shown(place_y, fy);
    }
    const int left = x - int(std::trunc(fw * o.anchorx)) - sl + place_x;
    const int top = y - int(std::trunc(fh * o.anchory)) - st + place_y;

    // A large path drawn straight into the output device is rendered over the part of its image on the
    // target only (shape_cut_area): the built-in engine renders such parts; gradients, textures and
    // filters want the whole image, and layers keep it.
    Cut cut = {0, 0, aw, ah};
    if (cut_area_large(aw, ah) && !image && !layers && !deferred && d && d->out_kind != OUTPUT_BGPIC &&
        !(flags & (DRAWPATH_REDRAW | DRAWPATH_RECREATE | DRAWPATH_NO_DRAW)) && layout1 &&
        is_inbuilt_vector_engine(s->engine) && ds.fillstyle != FILL_GRADIENT &&
        ds.fillstyle != FILL_TEXTURE && !filters_any_on(&tags->filters) && !(flags & DRAWPATH_EFFECTS))
        if (!on_target(d, left, top, &cut)) return 0;
    const bool cut_down = cut.x || cut.y || cut.w != aw || cut.h != ah;

    qmShapeWork work;
    const bool alpha_only = (ds.fillstyle == FILL_NONE || ds.fillstyle == FILL_COLOR) && !bordered &&
                            !shadowed && !(flags & DRAWPATH_EFFECTS) && !tags_need_compositing(tags);
    const int aa = (ds.formstyle & FORM_ANTIALIAS) ? 1 : 0;
    if (!deferred) {
        if (image && pens) {
            // a palette target: its pens, or the pixels and palette the pen plane chooses
            if (int err = make_shape_work_for(L, &r, aw, ah, 0, flags & DRAWPATH_EFFECTS, td, tp, &work))
                return err;
        } else if (image) {
            // images for a true-colour target: RGB with an alpha channel
            if (!image_size_ok(aw, ah) || !(work.set.bitmap = alloc_bitmap(aw, ah, 1, nullptr)))
                return ERR_BITMAP;
            if (!(work.set.alpha = alloc_alpha(aw, ah, 1, nullptr, 0))) return ERR_ALLOCALPHA;
        } else if (int err =
                       make_shape_work(L, &r, cut.w, cut.h, alpha_only, flags & DRAWPATH_EFFECTS, &work)) {
            return err;
        }
        Planes pl;
        // a transformed fill plane is as large as the border plane and lies on it
        const int mx = transformed ? 0 : fox, my = transformed ? 0 : foy;
        const int reach = shadowed ? ds.shadowsize : 0;
        // each plane over its part that lands on the work images (the whole plane unless cut down)
        const int pw = bordered || shadowed ? (transformed ? iw : fw) : iw;
        const int ph = bordered || shadowed ? (transformed ? ih : fh) : ih;
        const int inner_x = sl + (bordered ? mx : 0), inner_y = st + (bordered ? my : 0);
        const Cut fp = plane_part(cut, cut_down, inner_x, inner_y, pw, ph, reach);
        const Cut bp = plane_part(cut, cut_down, sl, st, iw, ih, reach);
        int err = 0;
        if (bordered || shadowed) {
            // the fill alone; with a border, the stroke of the border laid under it
            err = pass(s, 1, 1, m, fill_pairs, fp, aa, &pl.fill);
            if (!err && bordered) err = pass(s, 0, outer_lw, m, outer_pairs, bp, aa, &pl.border);
            if (!err && bordered)
                err = merge_planes(pl.fill, pl.border, mx + fp.x - bp.x, my + fp.y - bp.y, fp.w, fp.h);
        } else {
            err = pass(s, plain, outer_lw, m, outer_pairs, fp, aa, &pl.fill);
        }
        if (err) return err;
        const int shape_w = pl.fill->width, shape_h = pl.fill->height;
        // the planes' places on the work images
        const int fx = inner_x + fp.x - cut.x, fy = inner_y + fp.y - cut.y;
        const int bx = sl + bp.x - cut.x, by = st + bp.y - cut.y;
        const int ox = bordered ? bx : fx, oy = bordered ? by : fy;
        if (work.set.chunky) {
            if (shadowed)
                err = coverage_to_pens(bordered ? pl.border : pl.fill, work.set.chunky, ox + sdx, oy + sdy,
                                       bordered ? bp.w : shape_w, bordered ? bp.h : shape_h,
                                       work.shadow_level ^ 255);
            if (!err && bordered)
                err =
                    coverage_to_pens(pl.border, work.set.chunky, bx, by, bp.w, bp.h, work.border_level ^ 255);
            if (!err)
                err = coverage_to_pens(pl.fill, work.set.chunky, fx, fy, shape_w, shape_h,
                                       work.shape_level ^ 255);
            if (err) return err;
        } else {
            if (work.set.bitmap && (ds.fillstyle == FILL_GRADIENT || ds.fillstyle == FILL_TEXTURE)) {
                if (!(pl.source = alloc_bitmap(shape_w, shape_h, 0, nullptr))) return ERR_BITMAP;
                if (ds.fillstyle == FILL_GRADIENT)
                    fill_bitmap_gradient(pl.source, 0, 0, shape_w, shape_h, &ds.gradient);
                else if ((err = fill_rect_texture(L, pl.source, nullptr, 0, 0, shape_w, shape_h, &ds, &o)))
                    return err;
            }
            qmComposeJob j = {};
            j.shape = pl.fill, j.border = pl.border;
            j.pixels = work.set.bitmap, j.alpha = work.set.alpha;
            j.has_shadow = shadowed, j.has_border = bordered;
            j.outer_x = ox, j.outer_y = oy;
            j.inner_x = fx, j.inner_y = fy;
            j.shadow_x = ox + sdx, j.shadow_y = oy + sdy;
            j.border_width = bp.w, j.border_height = bp.h, j.shape_width = shape_w, j.shape_height = shape_h;
            j.target_width = cut.w, j.target_height = cut.h;
            j.shape_colour = r.color, j.shadow_colour = r.shadowcolor, j.border_colour = r.bordercolor;
            j.shadow_level = r.shadowalpha, j.border_level = r.borderalpha, j.shape_level = r.alpha;
            j.shape_source = pl.source;
            compose_shape_images(&j, nullptr);
        }
    }

    // output
    const int pen = work.set.chunky ? work.transparent_pen : work.set.bitmap ? -1 : int(r.color);
    if (image) {
        image->images = work.set;
        image->palette = work.palette;
        image->transparent_pen = pen;
        image->offset_x = bordered ? fox : 0;
        image->offset_y = bordered ? foy : 0;
        image->width = aw, image->height = ah;
        work.hand_over();
        return 0;
    }
    r.areawidth = cut.w, r.areaheight = cut.h;
    r.width = r.height = 0; // the anchor was applied above
    r.shapex = left + cut.x, r.shapey = top + cut.y;
    if (flags & DRAWPATH_REDRAW) {
        r.redrawlayer = layer;
        return shape_output(L, &r, &work, 0, RENDER_SHAPE_REDRAW);
    }
    if (layers) {
        qmPathLayerState *c = nullptr;
        if (int err = clone_state(s, &c)) return err;
        c->head.given_x = x, c->head.given_y = y;
        c->head.basis_width = fw, c->head.basis_height = fh;
        qmImageSet set = work.set;
        uint32_t *palette = work.palette;
        const int depth = work.set.chunky ? work.depth : 0;
        work.hand_over();
        path_tail_adopt(c);
        const qmidinfo id = {0, nullptr};
        const int pos = (flags & DRAWPATH_RECREATE) ? position : -1;
        const int lx = deferred ? x : left, ly = deferred ? y : top;
        const int lw = deferred ? fw : aw, lh = deferred ? fh : ah;
        if (int err =
                create_layer(L, OBJ_VECTORPATH, &id, lx, ly, lw, lh, &o, tags, &set, palette, &c->head, pos,
                             (flags | DRAWPATH_INSERTED) & (LAYER_HIDDEN | LAYER_MAKE_SHOWN | LAYER_REPLACE),
                             depth, pen, nullptr))
            return err;
        if (deferred || tags_need_compositing(tags) || (flags & (DRAWPATH_RECREATE | DRAWPATH_NO_DRAW)))
            return 0;
        layer_show_new_top(L, d, current_output_bgpic);
        return 0;
    }
    if (flags & (DRAWPATH_RECREATE | DRAWPATH_NO_DRAW)) return 0;
    return shape_output(L, &r, &work, 0, 0);
}
