// Making a layer again from the content a style table described: the renderer of the (new) content
// type makes a new layer in the old one's place (which goes with it), and the new layer takes the
// old one's appearance, name and group. On failure the old layer stays as it was.
#include <algorithm>
#include <cstring>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "layers/layer_content.h"
#include "layers/layer_table.h"
#include "layers/render_object.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layer_style_internal.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "shapes/pens.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"

namespace layerstyle {

namespace {

// Narrows a 64-bit sum by saturating, so 2147483647 + 10 stays at 2147483647 and does not wrap to
// a negative position.
int clamp_int(int64_t v) {
    return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The given position after the position keys (the current one for an axis not given, or with
// ignoreanchor, which places the layer afterwards).
void new_position(const Work &w, int *x, int *y) {
    const qmLayerState *s = w.layer->source_state;
    *x = s->given_x, *y = s->given_y;
    if (w.ignore_anchor) return;
    // Turns one key value into a position. With the relative flag it is an offset; otherwise 95001
    // to 104999 is an offset around 100000, so 100010 moves by +10 and 99990 by -10, and other
    // values are absolute.
    auto axis = [](int current, int v, bool relative) {
        if (relative) return clamp_int(int64_t(current) + v);
        if (v >= 95001 && v <= 104999) return clamp_int(int64_t(current) + (v - 100000));
        return v;
    };
    if (w.x_given) *x = axis(*x, w.x, w.pos_flags & LAYERPOS_XREL);
    if (w.y_given) *y = axis(*y, w.y, w.pos_flags & LAYERPOS_YREL);
    *x = std::clamp(*x, -POSITION_LIMIT, POSITION_LIMIT),
    *y = std::clamp(*y, -POSITION_LIMIT, POSITION_LIMIT);
}

// Renders the text from a private clone of its state, then creates the layer from the resulting
// image. The clone is freed here if rendering fails; once tracked it is no longer this function's
// to free.
int make_text(qmVmState *L, Work &w, int position, int x, int y, const qmDrawOptions *o, int flags) {
    qmTextLayerStyle r = w.text;
    if (w.colour_given) {
        // A colour above 0xFFFFFF carries transparency in its top byte: 0x80FF0000 sets 128 and
        // leaves 0xFF0000. It goes into w.copy so that store_appearance later brings it to the new
        // layer; a smaller colour leaves the transparency alone.
        if (w.colour > 0xFFFFFF) w.copy.transparency = int(w.colour >> 24);
        r.style.color = w.colour & 0xFFFFFF;
    }
    // A print layer placed by its cursor ignores the position worked out from the keys.
    if (w.type == OBJ_PRINT && w.print_cursor) x = r.left_margin, y = r.cursor_y;
    r.head.given_x = x, r.head.given_y = y;
    qmTextLayerStyle *clone = text_layer_state_clone(&r);
    if (!clone) return ERR_MEM;
    displayarrayinfo *d = current_display;
    const qmBGPic *pic = current_output_bgpic ? current_output_bgpic : layers_current_bgpic();
    qmTextTarget target{d, pic, 0, 0};
    // Pens are used only if the layer asks for them and the output is itself in palette mode.
    target.palette = w.copy.palette_mode == PALETTEMODE_PEN && output_in_palette_mode(d, pic, 0);
    clone->style.pen = w.copy.draw_pen;
    qmTextImage img{};
    int scaled = 0;
    if (int err = text_render_scaled(L, clone, 0, target, 1, w.type == OBJ_PRINT, o, 0, &img, &scaled)) {
        text_layer_state_free(clone);
        return err;
    }
    // The basis is the size of the rendered image, so it can't be filled in before the rendering.
    clone->head.given_x = x, clone->head.given_y = y;
    clone->head.basis_width = img.width, clone->head.basis_height = img.height;
    const qmImageSet images{img.bitmap, img.mask, img.alpha, img.chunky};
    const qmidinfo none{};
    text_request_track(clone, true); // the layer engine frees it with its tail from here
    // The image may start away from the given position: given 100 with an origin of -2 puts the
    // layer at 98, while given_x stays 100. A chunky image is passed as 8 bits with its
    // transparent pen, others as 32 bits with -1.
    return create_layer(L, w.type, &none, x + img.origin_x, y + img.origin_y, img.width, img.height, o,
                        nullptr, &images, img.palette, &clone->head, position,
                        LAYER_MAKE_SHOWN | LAYER_REPLACE | flags, img.chunky ? 8 : 32,
                        img.chunky ? img.transparent_pen : -1, nullptr);
}

// Hands the shape to the renderer of its type. It works on a local copy of the state, so the
// colour and the moved line ends don't reach w.shape.
int make_shape(qmVmState *L, Work &w, int position, int x, int y, const qmDrawOptions *o, int flags) {
    qmShapeLayerState s = w.shape;
    if (w.colour_given) s.color = w.colour;
    qmDrawState state = s.drawstate;
    state.drawpen = w.copy.draw_pen;
    const int pm = w.copy.palette_mode;
    const int f = RENDER_SHAPE_RECREATE | flags;
    const qmShapeData &d = s.shape;
    switch (w.type) {
    case SHAPE_BOX: {
        int corners[4] = {d.corners[0], d.corners[1], d.corners[2], d.corners[3]};
        return render_box(L, position, w.layer, &state, x, y, d.width, d.height, s.color, corners, pm, o,
                          nullptr, f);
    }
    case SHAPE_CIRCLE:
    case SHAPE_ELLIPSE:
        // A circle passes radiusx for both radii; its radiusy is not read.
        return render_ellipse(L, position, w.layer, &state, w.type, x, y, d.radiusx,
                              w.type == SHAPE_CIRCLE ? d.radiusx : d.radiusy, s.color, pm, o, nullptr, f);
    case SHAPE_ARC:
        return render_arc(L, position, w.layer, &state, x, y, d.radiusx, d.radiusy, d.startangle, d.endangle,
                          s.color, d.clockwise, pm, o, nullptr, f);
    case SHAPE_POLYGON:
        if (!d.points || d.pointcount < 2) return ERR_WRONGUSAGE;
        return render_shape_points(L, position, w.layer, &state, SHAPE_POLYGON, x, y, d.width, d.height,
                                   nullptr, d.points, d.pointcount, s.color, pm, o, nullptr, f);
    case SHAPE_LINE: {
        if (!w.line_points) {
            // the end points follow the layer's move
            const qmLayerState *src = w.layer->source_state;
            // Both ends shift by the distance the layer moves: from x 10 to 25, linex1 and linex2
            // each grow by 15. The differences are taken in 64 bits and the results clamped.
            const int64_t dx = int64_t(x) - src->given_x, dy = int64_t(y) - src->given_y;
            s.linex1 = clamp_int(s.linex1 + dx), s.linex2 = clamp_int(s.linex2 + dx);
            s.liney1 = clamp_int(s.liney1 + dy), s.liney2 = clamp_int(s.liney2 + dy);
        }
        // A line is placed by the top-left corner of its end points, not by x and y, which count
        // just for the shift above. A thickness below 1 is drawn as 1.
        return render_line(L, position, w.layer, &state, std::min(s.linex1, s.linex2),
                           std::min(s.liney1, s.liney2), s.linex1, s.liney1, s.linex2, s.liney2, s.color,
                           std::max(s.thickness, 1), s.arrowhead, pm, o, nullptr, f);
    }
    default: return ERR_WRONGUSAGE;
    }
}

int make_path(qmVmState *L, Work &w, int position, int x, int y, const qmDrawOptions *o, int flags) {
    qmPathLayerState p = w.path;
    if (!p.buffer) return ERR_WRONGUSAGE;
    p.style.drawstate.drawpen = w.copy.draw_pen;
    return draw_path(L, nullptr, position, x, y, &p, w.copy.palette_mode, o, nullptr,
                     DRAWPATH_RECREATE | flags, nullptr, 0);
}

// Builds a render request for pictures, anims and videos. It takes no position, since the request
// names the layer itself.
int make_image(qmVmState *L, Work &w, int x, int y, const qmDrawOptions *o, int flags) {
    qmRenderRequest r = {};
    r.L = L;
    r.layer = w.layer;
    r.kind = w.type;
    r.id = w.id;
    r.frame = w.type == OBJ_ANIM ? w.frame : 0;
    r.source_x = w.part_x, r.source_y = w.part_y;
    r.x = x, r.y = y;
    r.width = w.part_w, r.height = w.part_h;
    r.options = o;
    r.flags = RENDER_FROM_LAYER | RENDER_FIND_PENDING | flags;
    if (w.type == OBJ_VIDEO) {
        // the new layer shows a copy of the picture now shown; the old layer keeps its own on failure
        const qmLayerState *s = w.layer->source_state;
        qmBitmap *frame = s ? s->images.bitmap : nullptr;
        if (!frame) return ERR_WRONGUSAGE;
        if (int err =
                copy_image_set(frame, nullptr, nullptr, nullptr, nullptr, 0, 0, frame->width, frame->height,
                               0, 0, nullptr, nullptr, &r.bitmap, nullptr, nullptr, nullptr, nullptr))
            return err;
        const int err = render_object(&r);
        // The copied bitmap belongs to this function until the renderer sets frame_taken; freeing
        // it after that would release it twice.
        if (err && !r.frame_taken) free_bitmap(r.bitmap);
        return err;
    }
    // A whole brush or anim takes its size from the source, replacing the part size. The lookup
    // returns 0 when it succeeds; if it fails, the request keeps the part size. Images handed over
    // as owned are freed at once, as just the size is needed.
    if (w.type == OBJ_ANIM || w.type == OBJ_BRUSH) {
        qmRenderSource src = {};
        if (render_lookups.find && !render_lookups.find(L, w.type, &w.id, r.frame, 2, &src)) {
            r.width = src.width, r.height = src.height;
            if (src.owned)
                free_image_parts(&src.images.bitmap, &src.images.mask, &src.images.alpha, &src.images.chunky,
                                 nullptr);
        }
    }
    return render_object(&r);
}

// The basis the content will have, for a matrix made from sizes.
void content_basis(const Work &w, int *bw, int *bh) {
    *bw = w.layer->source_state->basis_width, *bh = w.layer->source_state->basis_height;
    // Types not handled below keep the layer's current basis.
    const qmShapeData &d = w.shape.shape;
    if (w.type == SHAPE_BOX || w.type == SHAPE_POLYGON) *bw = d.width, *bh = d.height;
    // A radius counts from a centre pixel, so 10 gives a basis of 21. The 64-bit sum is capped at
    // INT32_MAX.
    if (w.type == SHAPE_CIRCLE || w.type == SHAPE_ELLIPSE || w.type == SHAPE_ARC) {
        *bw = int(std::min<int64_t>(2 * int64_t(d.radiusx) + 1, INT32_MAX));
        *bh = int(
            std::min<int64_t>(2 * int64_t(w.type == SHAPE_CIRCLE ? d.radiusx : d.radiusy) + 1, INT32_MAX));
    }
    if (w.type == OBJ_BRUSHPART || w.type == OBJ_BGPICPART || w.type == OBJ_BRUSH)
        *bw = w.part_w, *bh = w.part_h;
}

} // namespace

// Runs in a fixed order: position and matrix first, then a copy of what must outlive the old
// layer, then the new content, and last the appearance. On success *made is the new layer; on an
// error it is not touched.
int rebuild_layer(qmVmState *L, Work &w, qmLayer **made) {
    qmLayer *layer = w.layer;
    qmBGPic *pic = layers_current_bgpic();
    const int position = layer_index_of(layer);
    if (!pic || position < 1) return ERR_WRONGUSAGE;
    // the content of a group call or of an unchanged type comes from the layer itself
    if (!w.type_change && !w.id_given) w.id = layer->source;
    int x = 0, y = 0;
    new_position(w, &x, &y);
    qmDrawOptions o = w.copy.options;
    o.anchorx = w.copy.anchor_x, o.anchory = w.copy.anchor_y;
    int bw = 0, bh = 0;
    content_basis(w, &bw, &bh);
    // The matrix may depend on the basis size, so content_basis has to run before this.
    resolve_matrix(&o, bw, bh);
    // what the new layer takes over from this one
    const qmLayer old = *layer;
    // The replaced layer goes away with its name, so the name is duplicated beforehand. Doing it
    // this early also means that running out of memory returns before anything is drawn or
    // replaced.
    char *name = nullptr;
    if (layer->name) {
        const size_t n = std::strlen(layer->name);
        name = static_cast<char *>(qmos_alloc(int(n + 1), 0));
        if (!name) return ERR_MEM;
        std::memcpy(name, layer->name, n + 1);
    }
    const int flags = layer->hidden ? LAYER_HIDDEN : 0;
    // The old bounds must be recorded while the old layer still exists.
    add_bounds(L, layer);
    int err = 0;
    if (is_text(w.type))
        err = make_text(L, w, position, x, y, &o, flags);
    else if (is_shape(w.type))
        err = make_shape(L, w, position, x, y, &o, flags);
    else if (w.type == OBJ_VECTORPATH)
        err = make_path(L, w, position, x, y, &o, flags);
    else if (w.type == OBJ_TEXTOBJECT)
        err = text_object_display(L, position, &o, &w.id, x, y, nullptr, 8 | flags, 0);
    else
        err = make_image(L, w, x, y, &o, flags);
    // The new layer is found by its place in the picture. If the old pointer is still there,
    // nothing was replaced, and that counts as a failure even when err is 0.
    qmLayer *now = layer_by_pos(pic, position);
    if (err || !now || now == layer) {
        qmos_free(name);
        return err ? err : ERR_WRONGUSAGE;
    }
    // This comes after the content is made, as w.copy may have gained a transparency from the text
    // colour.
    store_appearance(now, w.copy);
    now->global_transparency = old.global_transparency;
    std::memcpy(now->group, old.group, sizeof now->group);
    // A name the new layer already has is released first; then the duplicate passes into its
    // ownership and must not be freed here.
    qmos_free(now->name);
    now->name = name;
    layer_list_changed();
    if (now->content_type == OBJ_VIDEO && layer_services.video_layer_replaced)
        layer_services.video_layer_replaced(layer, now);
    *made = now;
    return 0;
}

} // namespace layerstyle
