// Border images of shape layers: the request is built on a zeroed draw state with the layer's
// transform (times the display's scale), generated as point outlines or measured by the curve back
// end, and filled into a plane whose size is checked against the maximum image size first: a sharp
// mitre may reach far beyond the shape.
#include "shapes/border_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/display.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "os/qmos.h"
#include "plugins/host_hooks.h"
#include "shapes/coverage.h"
#include "shapes/outlines.h"
#include "shapes/vector_shapes.h"

// Makes the border of a layer as an image of its own, and fills plug-in polygons with the same
// coverage code. compose_shape_border picks the shape, lets make_shape_border_image build its
// border and hands the planes, palette and offsets to the layer state. host_fill_polygon skips the
// outline step and sends a plug-in's points straight to fill_coverage. shapes_install puts both
// into their slots. While the pointer below is null, only the box of an image layer can get a
// border from the composition.
const qmShapeData *(*shape_layer_data)(const qmLayer *, const qmLayerState *) = nullptr;

namespace {

// Outline coordinates are doubles in units of 1/65536 pixel: pixel 2.5 is stored as 163840.
constexpr double FIX = 65536.0;

// True for shapes with a curve in them; a box counts as soon as one corner is non-zero.
bool vector_kind(const qmShapeData *s) {
    return s->kind == SHAPE_CIRCLE || s->kind == SHAPE_ELLIPSE || s->kind == SHAPE_ARC ||
           (s->kind == SHAPE_BOX && (s->corners[0] || s->corners[1] || s->corners[2] || s->corners[3]));
}

} // namespace

int make_shape_border_image(displayarrayinfo *d, const qmLayer *layer, const qmShapeData *shape,
                            uint32_t colour, int pen, int opacity, int border_size, qmShapeBorderImage *out,
                            const qmLayerState *layer_state) {
    *out = {};
    // Stays 255 for an alpha image; the pen branch replaces it with 0 or 1.
    out->transparent_pen = 255;
    qmDrawState state = {};
    // A copy, because the matrix is replaced by the one for the requested state while the layer
    // keeps its own.
    qmDrawOptions options = layer->options;
    layer_state_matrix(d, layer, layer_state, options.matrix);
    qmShapeRequest r = {};
    r.kind = shape->kind;
    r.width = shape->width, r.height = shape->height;
    std::memcpy(r.corners, shape->corners, sizeof r.corners);
    r.radiusx = shape->radiusx, r.radiusy = shape->radiusy;
    r.startangle = shape->startangle, r.endangle = shape->endangle, r.clockwise = shape->clockwise;
    r.points = shape->points, r.pointcount = shape->pointcount;
    r.usepoints = 1;
    r.palettemode = layer->palette_mode;
    r.keepcolors = 1;
    r.drawstate = &state;
    r.drawoptions = &options;
    state.formstyle = shape->antialias ? FORM_ANTIALIAS : 0;
    int lw = 0;
    // A filled shape gets an outline grown by border_size. An unfilled one is drawn again as a
    // wider line, whose band shows on both sides of the original.
    if (shape->filled) {
        state.fillstyle = FILL_COLOR;
        state.formstyle |= FORM_BORDER;
        state.bordersize = border_size;
    } else {
        state.fillstyle = FILL_NONE;
        // Twice the border size goes in because half of the line lies on each side of the outline.
        // The minimum of 2 keeps lw / 2 at 1 or more.
        lw = std::max(2,
                      border_transform_offset(options.matrix, shape->width, shape->height, 2 * border_size));
        state.linewidth = lw;
    }
    const qmOutlinePoint *sp = nullptr, *bp = nullptr;
    int sn = 0, bn = 0, bw = 0, bh = 0;
    // Runs for the curve case too: it is the one call given r itself, and the offsets stored in
    // out are read from r afterwards.
    generate_shape_outlines(&r, &bw, &bh, &sp, &sn, &bp, &bn);
    const bool vector = shape->antialias && vector_kind(shape) && shapes_use_vector_curves();
    int64_t w, h;
    const qmOutlinePoint *pts = nullptr;
    int n = 0;
    double dx = 0;
    if (vector) {
        int vw, vh;
        // The fill style is set in a copy, so r keeps what the outline step left in it.
        qmShapeRequest m = r;
        m.fillstyle = shape->filled ? FILL_COLOR : FILL_NONE;
        shape_measure(&m, shape->filled ? border_size : 0, &vw, &vh);
        w = vw, h = vh;
    } else if (!shape->filled) {
        // The outline begins with entries that are not part of the path; they are skipped, and the
        // count stops at 0 if there is nothing after them.
        pts = sp + outline_box_entries(shape->kind), n = std::max(0, sn - outline_box_entries(shape->kind));
        // The line reaches half its width beyond the outline: an area 100 wide with lw 8 gives an
        // image 108 wide, its points moved by 4 pixels. The 64-bit sum cannot overflow before the
        // size check.
        w = int64_t(r.areawidth) + lw, h = int64_t(r.areaheight) + lw;
        dx = (lw / 2) * FIX;
    } else {
        pts = bp + outline_box_entries(shape->kind), n = std::max(0, bn - outline_box_entries(shape->kind));
        w = bw, h = bh;
    }
    // A pen plane holds neither partial coverage nor a level, so either need leads to an alpha
    // channel.
    const bool alpha_image = shape->antialias || opacity != 255;
    // Must come before the narrowing to int below. Nothing is allocated yet, so returning directly
    // leaves nothing to free.
    if (!image_size_ok(w, h)) return alpha_image ? ERR_ALLOCALPHA : ERR_ALLOCCHUNKY;
    out->x = shape->filled ? r.outlinedx : lw / 2;
    out->y = shape->filled ? r.outlinedy : lw / 2;
    out->width = int(w), out->height = int(h);
    qmOutlinePoint *moved = nullptr;
    if (dx != 0 && n > 0) {
        // The outline is const here, so the shift goes into a private copy, which has to live
        // until fill_coverage is done. Only the widened line sets dx.
        moved = static_cast<qmOutlinePoint *>(qmos_alloc(sizeof *moved * size_t(n), 0));
        if (!moved) return ERR_MEM;
        for (int i = 0; i < n; i++)
            moved[i] = {pts[i].x + dx, pts[i].y + dx};
        pts = moved;
    }
    qmCoverageJob job = {};
    job.width = out->width, job.height = out->height;
    job.points = pts, job.count = n;
    // A filled shape passes 0, since its points already trace the grown border.
    job.thickness = shape->filled ? 0 : lw;
    int err = 0;
    if (alpha_image) {
        out->alpha = alloc_alpha(out->width, out->height, 1, nullptr, 0);
        if (!out->alpha) {
            err = ERR_ALLOCALPHA;
        } else if (vector) {
            uint8_t *base;
            int bpr;
            if (void *t = lock_plane(out->alpha, &base, &bpr, 1)) {
                qmShapeRequest m = r;
                m.fillstyle = shape->filled ? FILL_COLOR : FILL_NONE;
                shape_render(&m, shape->filled ? border_size : 0, base, bpr, out->width, out->height);
                unlock_plane(t);
            } else {
                err = ERR_LOCKBMAP;
            }
        } else {
            job.alpha = out->alpha;
            job.antialias = shape->antialias;
            job.level = 0;
            err = fill_coverage(&job);
        }
    } else {
        // A remapped image brings its own palette with the border colour in entry 1, so it is
        // drawn with pen 1 whatever pen was asked for.
        const bool remap = layer->palette_mode == PALETTEMODE_REMAP;
        const int drawn = remap ? 1 : pen;
        // The background pen must differ from the drawn one, or the border would vanish with it:
        // drawing in pen 0 makes 1 transparent, any other pen leaves 0.
        out->transparent_pen = drawn == 0 ? 1 : 0;
        out->palette = static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1));
        if (!out->palette) {
            err = ERR_MEM;
        } else {
            if (remap)
                out->palette[1] = colour & 0xFFFFFF;
            else if (layer->own_palette)
                std::memcpy(out->palette, layer->own_palette, 256 * sizeof(uint32_t));
            else if (d && d->bgpic && d->bgpic->palette)
                std::memcpy(out->palette, d->bgpic->palette, 256 * sizeof(uint32_t));
            out->pens = alloc_chunky(out->width, out->height, drawn != 0);
            if (!out->pens) {
                err = ERR_ALLOCCHUNKY;
            } else {
                if (drawn == 0) fill_plane_rect(out->pens, 0, 0, out->width, out->height, 1);
                job.pens = out->pens;
                // The pen travels in the level field with its bits flipped: pen 3 goes in as 252.
                job.level = drawn ^ 255;
                job.plain_fill = shape->filled;
                err = fill_coverage(&job);
            }
        }
    }
    qmos_free(moved);
    // A failed fill or allocation must not leave the caller half an image. The palette is passed
    // through a local void pointer, so out->palette has to be cleared separately or it would still
    // point at freed memory.
    if (err) {
        void *palette = out->palette;
        free_image_parts(nullptr, nullptr, &out->alpha, &out->pens, &palette);
        out->palette = nullptr;
    }
    return err;
}

namespace {

// The composition's border of a shape layer, or (box_width above 0) of a rotated image layer whose
// transformed image is box_width x box_height: the border of its untransformed box, turned alike.
int compose_shape_border(qmVmState *, displayarrayinfo *d, qmLayer *layer, qmLayerState *s, int box_width,
                         int box_height) {
    qmShapeData box = {};
    const qmShapeData *shape = nullptr;
    if (box_width > 0 && box_height > 0) {
        box.kind = SHAPE_BOX;
        // The untransformed size is preferred because make_shape_border_image applies the layer's
        // matrix itself; the transformed size would be turned and scaled twice.
        box.width = s->basis_width > 0 ? s->basis_width : box_width;
        box.height = s->basis_height > 0 ? s->basis_height : box_height;
        box.filled = 1;
        // Anti-aliasing would force an alpha channel, but a display with work pens needs a pen
        // plane.
        box.antialias = !(d && d->work_pens);
        shape = &box;
    } else if (shape_layer_data) {
        shape = shape_layer_data(layer, s);
    }
    if (!shape || layer->border.size <= 0) return ERR_WRONGUSAGE;
    const bool palette = d && d->work_pens;
    qmShapeBorderImage img;
    // true colour: an alpha channel at full value, which the composition scales by the border's level
    if (int err = make_shape_border_image(d, layer, shape, layer->border.color, layer->border.pen,
                                          palette ? 255 : 0, layer->border.size, &img, s))
        return err;
    // Replaces the offsets found for the outline: a border image 120 wide around a transformed
    // image 100 wide gets x = 10.
    if (box_width > 0) {
        // the box's border and the transformed image share their middle
        img.x = (img.width - box_width) / 2, img.y = (img.height - box_height) / 2;
    }
    s->border_alpha = img.alpha;
    s->border_chunky = img.pens;
    qmos_free(s->border_palette);
    s->border_palette = img.palette;
    if (img.pens) s->border_pen = layer->border.pen;
    s->border_x = img.x, s->border_y = img.y;
    s->border_width = img.width, s->border_height = img.height;
    return 0;
}

// Graphics host slot 31: a polygon of points (pixels) into a plug-in's raw buffer.
int host_fill_polygon(const qmPluginPoint *points, int count, int width, int height, uint32_t colour,
                      uint32_t flags, const qmTagItem *tags) {
    (void)flags;
    // Buffer and row length have no usable default; if their tags are left out, the check below
    // refuses the call.
    int format = PIXFMT_ARGB32, antialias = 0, bpr = 0;
    void *buffer = nullptr;
    for (const qmTagItem *t = tags; t && t->tag; t++) {
        switch (t->tag) {
        case QM_FILLPOLYGON_PIXFMT: format = int(t->value); break;
        case QM_FILLPOLYGON_ANTIALIAS: antialias = t->value != 0; break;
        case QM_FILLPOLYGON_BUFFER: buffer = reinterpret_cast<void *>(t->value); break;
        case QM_FILLPOLYGON_BYTESPERROW: bpr = int(t->value); break;
        default: break;
        }
    }
    const int bpp = pixfmt_bytes(format);
    // The row length is compared in 64 bits: 640 pixels of 4 bytes need at least 2560 bytes per
    // row.
    if (!buffer || !points || count < 2 || count > 100000 || !image_size_ok(width, height) ||
        (bpp != 2 && bpp != 4) || bpr < int64_t(width) * bpp)
        return ERR_WRONGUSAGE;
    qmOutlinePoint *pts = static_cast<qmOutlinePoint *>(qmos_alloc(sizeof *pts * size_t(count), 0));
    if (!pts) return ERR_MEM;
    for (int i = 0; i < count; i++) {
        const double x = points[i].x, y = points[i].y;
        // Written as a negated comparison so that NaN is refused as well.
        if (!(std::fabs(x) <= QM_MAX_IMAGE_SIDE) || !(std::fabs(y) <= QM_MAX_IMAGE_SIDE)) {
            qmos_free(pts);
            return ERR_WRONGUSAGE;
        }
        pts[i] = {x * FIX, y * FIX};
    }
    qmCoverageJob job = {};
    job.width = width, job.height = height;
    job.points = pts, job.count = count;
    job.colour = colour & 0xFFFFFF;
    // The top byte of the colour is the level: 0x80FF0000 gives level 128 and colour 0xFF0000.
    job.level = int(colour >> 24);
    job.antialias = antialias;
    job.raw_pixels = buffer, job.raw_bytes_per_row = bpr, job.raw_format = format;
    job.raw_width = width, job.raw_height = height;
    const int err = fill_coverage(&job);
    qmos_free(pts);
    return err;
}

} // namespace

// Until this has run, neither slot leads here. It does not set shape_layer_data, which is filled
// separately.
void shapes_install() {
    composite_services.shape_border = compose_shape_border;
    host_fill_polygon_hook = host_fill_polygon;
}
