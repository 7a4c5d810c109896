// Layer content by object kind: new content from a renderer, re-rendering by the renderer of the
// layer's kind, video frames that replace a video layer, and the conversion of a layer's content into
// a private, layer-owned object that drawing can select.
#include "layers/layer_content.h"
#include "layers/content_dispatch.h"

#include <cstring>
#include <string>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "layers/layer_state.h"
#include "layers/layer_table.h"
#include "layers/render_object.h"
#include "os/qmos.h"

// Changes what a layer shows while keeping its place and settings. The kind-specific work goes out
// through the function pointers in layer_content_services and through render_object, so the
// pointers have to be set before the paths that need them can succeed. Drawing code re-renders
// into a given state, a video frame replaces the whole layer, and a conversion first turns
// rendered content into a brush and then makes the layer's object its own. The paths share the
// global current_display and the layer's source, logical and shown states, which may be one and
// the same record, so images are detached or freed once per distinct record.
qmLayerContentServices layer_content_services;

// Works on the shown state alone and does nothing without one. The order matters: position and
// images are settled first, then the caches are resized to them, and the damage comes last because
// it needs the final position.
void layer_update_geometry(qmVmState *L, qmLayer *layer, qmLayerRect *old, int x, int y, int width, int height,
                           qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky, uint32_t *palette,
                           int depth, int transparent_pen, int flags) {
    qmLayerState *s = layer ? layer->shown_state : nullptr;
    if (!s) return;
    layer->depth = depth;
    layer->transparent_pen = transparent_pen;
    s->width = width, s->height = height;
    if (layer->content_type != OBJ_LINE) {
        // The given point is the anchor, so the stored corner lies back from it by a share of the
        // basis size, cut to an integer. With x 100, basis_width 51 and anchor_x 0.5 the offset is
        // int(25.5) = 25 and s->x becomes 75.
        s->x = x - int(s->basis_width * layer->anchor_x);
        s->y = y - int(s->basis_height * layer->anchor_y);
    } else if (!(flags & CONTENT_DISPLAY_PASS)) {
        s->x = x, s->y = y;
    }
    if (bitmap || mask || alpha) {
        if (s->images.bitmap != bitmap || s->images.mask != mask || s->images.alpha != alpha ||
            s->images.chunky != chunky)
            free_image_parts(&s->images.bitmap, &s->images.mask, &s->images.alpha, &s->images.chunky, nullptr);
        s->images = {bitmap, mask, alpha, chunky};
        if (s->palette != palette) qmos_free(s->palette);
        s->palette = palette;
    }
    const int nx = s->x, ny = s->y;
    qmLayerRect unset = {nx, ny, width, height, 0};
    if (!old) old = &unset;
    // A width of -1 marks a record the caller has not filled. It takes the new rectangle, so only
    // that is damaged, and the caller's no_damage choice survives. This writes into the caller's
    // record.
    if (old->width == -1) *old = {nx, ny, width, height, old->no_damage};

    // While an asynchronous user holds the layer, its caches are left alone and the user is told
    // instead.
    if (layer_services.async_uses && layer_services.async_uses(layer)) {
        if (layer_services.async_layer_gone) layer_services.async_layer_gone(L, layer);
    } else {
        qmImageSet &t = s->transformed;
        // Only the parts that existed are made again, at the new size. The bitmap must come before
        // the mask, whose allocation is handed the new bitmap.
        if (t.bitmap) free_bitmap(t.bitmap), t.bitmap = alloc_bitmap(width, height, 0, nullptr);
        if (t.chunky) free_chunky(t.chunky), t.chunky = alloc_chunky(width, height, 1);
        if (t.mask) free_mask(t.mask), t.mask = alloc_mask(t.bitmap, width, height, 1, nullptr, 0);
        if (t.alpha) free_alpha(t.alpha), t.alpha = alloc_alpha(width, height, 1, nullptr, 0);
        layer_state_drop_filtered(s);
    }
    displayarrayinfo *d = current_display;
    if (!d || layer->hidden || layer->held_back || old->no_damage) return;
    // One box around the old and the new rectangle, so the place the layer left is recomposed too.
    // An old rectangle at x 10 and a new one at x 25, both 20 wide, give x1 = 10 and x2 = 45, a
    // width of 35.
    const int x1 = old->x < nx ? old->x : nx, y1 = old->y < ny ? old->y : ny;
    const int x2 = old->x + old->width > nx + width ? old->x + old->width : nx + width;
    const int y2 = old->y + old->height > ny + height ? old->y + old->height : ny + height;
    damage_list_append(&d->damage, x1, y1, x2 - x1, y2 - y1, 1);
}

namespace {

// Calls visit with every picture once (the displays' pictures when the bgpic library gave no walk);
// stops when it returns true.
template <typename F> bool any_bgpic(F visit) {
    if (layer_content_services.next_bgpic) {
        for (qmBGPic *p = layer_content_services.next_bgpic(nullptr); p; p = layer_content_services.next_bgpic(p))
            if (visit(p)) return true;
        return false;
    }
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (d->bgpic && visit(d->bgpic)) return true;
    return false;
}

// A mask alone does not count, since it only shapes an image and has no pixels to show.
bool has_images(const qmImageSet &s) { return s.bitmap || s.alpha || s.chunky; }

} // namespace

// Kinds with a served renderer draw straight into target; the others are turned into a
// render_object request built from the source state and target's given position. Kinds that
// neither path handles return 0 with nothing done.
int layer_render_content(qmVmState *L, qmLayer *layer, int position, qmBitmap *frame, qmLayerState *target,
                         qmLayerRect *rect, const qmDrawOptions *options, int flags) {
    if (!layer || !target || !options || !layer->source_state) return ERR_WRONGUSAGE;
    // The address is compared, not the contents: passing the layer's own options means no work,
    // while an equal copy of them still renders.
    if (options == &layer->options) return 0;
    if (filters_any_pixel_on(&layer->filters)) flags |= CONTENT_PIXEL_FILTERS;
    qmLayerState *src = layer->source_state;
    const int type = layer->content_type;
    (void)position; // the layer itself names the place a replacement goes

    if (layer_rendered_kind(type) && layer_kind_render_served(type))
        return layer_content_services.render(L, layer, target, target->given_x, target->given_y, options, rect, flags);
    // A rendered kind whose renderer is not served gets past here only when the caller asks for
    // CONTENT_RERENDER.
    if (!layer_image_kind(type) && !(layer_rendered_kind(type) && (flags & CONTENT_RERENDER))) return 0;

    qmRenderRequest r = {};
    r.L = L;
    r.layer = layer;
    r.layer_state = target;
    r.kind = type;
    r.id = layer->source;
    r.frame = type == OBJ_ANIM ? src->frame : 0;
    r.source_x = src->part_x, r.source_y = src->part_y;
    r.x = target->given_x, r.y = target->given_y;
    // The basis size is preferred because width and height can already carry a transform; they
    // serve only where no positive basis is recorded.
    r.width = src->basis_width > 0 ? src->basis_width : src->width;
    r.height = src->basis_height > 0 ? src->basis_height : src->height;
    r.options = options;
    r.bitmap = frame;
    if (type == OBJ_VIDEO && !frame && !(flags & CONTENT_RERENDER)) {
        // the source state's frame moves to the new layer; the states that share it let go of it
        r.bitmap = src->images.bitmap;
        qmLayerState *states[3];
        // Up to three records can point at the same bitmap. Each lets go of it, or freeing the old
        // layer's states would also free the frame that the request now carries.
        const int n = layer_distinct_states(layer, states);
        for (int i = 0; i < n; i++)
            if (states[i]->images.bitmap == r.bitmap) states[i]->images.bitmap = nullptr;
    } else if (type == OBJ_BGPICPART && src->images.bitmap && !(flags & CONTENT_RERENDER)) {
        // Unlike the video frame, this bitmap is only lent to the request: the source state keeps
        // its pointer.
        r.bitmap = src->images.bitmap;
    }
    // Only the flags named here reach render_object. The pixel filter flag added above is for the
    // kind's own renderer.
    r.flags = flags & (RENDER_RERENDER | RENDER_FROM_LAYER | CONTENT_HIDDEN | CONTENT_KEEP_POSITIONS |
                       CONTENT_KEEP_FILTERS);
    return render_object(&r);
}

// Takes over frame: a call rejected before rendering frees it here, and after a failed render it
// is freed only if the request does not report it as taken, which avoids a double free. On success
// *layer_slot is changed to the new layer, so callers must drop older pointers to the layer.
int video_layer_show_frame(qmVmState *L, displayarrayinfo *display, qmLayer **layer_slot, qmBitmap *frame) {
    qmLayer *layer = layer_slot ? *layer_slot : nullptr;
    if (!display || !layer || layer->content_type != OBJ_VIDEO) {
        if (frame) free_bitmap(frame);
        return ERR_WRONGUSAGE;
    }
    // the picture that holds the layer: the display's, else the one of the list that has it
    qmBGPic *pic = display->bgpic;
    auto holds = [layer](qmBGPic *p) {
        for (qmLayer *l = p ? layer_first(p) : nullptr; l; l = layer_following(l))
            if (l == layer) return true;
        return false;
    };
    if (!holds(pic)) {
        pic = nullptr;
        any_bgpic([&](qmBGPic *p) { return holds(p) ? (pic = p, true) : false; });
    }
    if (!pic) {
        if (frame) free_bitmap(frame);
        return ERR_WRONGUSAGE;
    }

    // The renderer and layer_refresh work on current_display, so the display is switched to the
    // layer's picture for the duration. Every return after this point has to call restore first,
    // or later drawing would go to the wrong picture.
    displayarrayinfo *saved_display = current_display;
    qmBGPic *saved_pic = display->bgpic;
    const int saved_layers = display->layers_on, saved_kind = display->out_kind;
    current_display = display;
    display->layers_on = 1;
    // With this output kind a damaged rectangle is redrawn at once by add_damage_rect instead of
    // being collected in the list.
    display->out_kind = OUTPUT_DISPLAY;
    display->bgpic = pic;
    auto restore = [&]() {
        display->bgpic = saved_pic;
        display->layers_on = saved_layers;
        display->out_kind = saved_kind;
        current_display = saved_display;
    };

    // what the new layer takes back from this one; the whole name, however long
    const qmLayer old = *layer;
    // The struct copy above holds only the name's pointer, which is no use once the replaced layer
    // is gone, so the characters are copied as well. The flag below tells an empty name from none.
    const std::string name = layer->name ? layer->name : "";
    const bool named = layer->name != nullptr;
    // The request points at this local copy, so the options stay valid while the layer they came
    // from is being replaced.
    const qmDrawOptions options = layer->options;
    const int position = layer_index_of(layer);
    int flags = CONTENT_REPLACE | CONTENT_KEEP_POSITIONS | CONTENT_KEEP_FILTERS;
    if (layer->hidden) flags |= CONTENT_HIDDEN;

    qmRenderRequest r = {};
    qmLayerState *src = layer->source_state;
    r.L = L;
    r.layer = layer;
    r.layer_state = src;
    r.kind = OBJ_VIDEO;
    r.id = layer->source;
    r.bitmap = frame;
    r.source_x = src ? src->part_x : 0, r.source_y = src ? src->part_y : 0;
    r.x = src ? src->given_x : 0, r.y = src ? src->given_y : 0;
    r.width = src ? src->basis_width : 0, r.height = src ? src->basis_height : 0;
    r.options = &options;
    r.flags = flags;
    (void)position;
    const int err = render_object(&r);
    if (err) {
        if (frame && !r.frame_taken) free_bitmap(frame);
        restore();
        return err;
    }
    qmLayer *made = r.made_layer;
    if (!made) {
        restore();
        return ERR_WRONGUSAGE;
    }
    // From here on old is read and layer is not, since the replacement may have ended the old
    // layer's life.
    made->hidden = old.hidden;
    made->transparency = old.transparency;
    made->shadow = old.shadow;
    made->shadow_fade = old.shadow_fade;
    made->border = old.border;
    made->border_fade = old.border_fade;
    made->palette_mode = old.palette_mode;
    made->draw_pen = old.draw_pen;
    made->dither_mode = old.dither_mode;
    made->geometric_filters = old.geometric_filters;
    made->filters = old.filters;
    *layer_slot = made;
    int result = 0;
    if (named) {
        qmos_free(made->name);
        // One byte more than the length, for the closing zero. If the allocation fails the new
        // layer stays in place without a name, is still refreshed, and the caller gets ERR_MEM.
        made->name = static_cast<char *>(qmos_alloc(int(name.size() + 1), 0));
        if (made->name)
            std::memcpy(made->name, name.c_str(), name.size() + 1);
        else
            result = ERR_MEM;
        layer_list_changed();
    }
    // a synchronous bgpic transition shows the layers itself when it ends
    const bool sync_effect = redraw_services.transition_in_progress && redraw_services.transition_in_progress();
    // Only the picture the display had on entry is redrawn; a layer found in another picture is
    // changed without touching the window. This must run before restore, while current_display is
    // still the target.
    if (pic == saved_pic && !sync_effect) layer_refresh(L, made, 1);
    restore();
    return result;
}

namespace {

// A chunky image as an RGB bitmap and a mask of the pixels that are not the transparent pen.
int expand_chunky(qmBitmap *chunky, const uint32_t *palette, int pen, int w, int h, qmImageSet *out) {
    // The result holds new images that the caller owns; the chunky source is left as it was. No
    // mask is made for a negative pen, since no pixel is transparent then.
    static const uint32_t grey[256] = {};
    qmBitmap *rgb = alloc_bitmap(w, h, 0, nullptr);
    qmBitmap *mask = pen >= 0 ? alloc_mask(rgb, w, h, 1, nullptr, 0) : nullptr;
    if (!rgb || (pen >= 0 && !mask)) {
        if (rgb) free_bitmap(rgb);
        if (mask) free_mask(mask);
        return ERR_BITMAP;
    }
    blit_chunky_to_bitmap(chunky, 0, 0, rgb, 0, 0, w, h, palette ? palette : grey, -1, nullptr);
    if (mask) {
        uint8_t *cb = nullptr, *mb = nullptr;
        int cbpr = 0, mbpr = 0;
        void *ct = lock_plane(chunky, &cb, &cbpr, 0);
        void *mt = lock_plane(mask, &mb, &mbpr, 1);
        if (ct && mt)
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    if (cb[int64_t(y) * cbpr + x] != pen) mb[int64_t(y) * mbpr + (x >> 3)] |= uint8_t(0x80 >> (x & 7));
        if (ct) unlock_plane(ct);
        if (mt) unlock_plane(mt);
    }
    *out = {rgb, mask, nullptr, nullptr};
    return 0;
}

// Another layer of some picture shows the object.
bool shown_elsewhere(const qmLayer *layer, uint64_t type_bits) {
    auto count = [&](qmBGPic *p) {
        // The range test comes first because shifting a 64-bit value by a negative count or by 64
        // and more is undefined. Both id and handle must match for the object to be the same.
        for (qmLayer *l = p ? layer_first(p) : nullptr; l; l = layer_following(l))
            if (l != layer && l->content_type >= 0 && l->content_type < 64 && (type_bits >> l->content_type & 1) &&
                l->source.id == layer->source.id && l->source.handle == layer->source.handle)
                return true;
        return false;
    };
    // The current picture is asked first and then left out of the walk, so it is not searched
    // twice.
    qmBGPic *current = layers_current_bgpic();
    if (count(current)) return true;
    return any_bgpic([&](qmBGPic *p) { return p != current && count(p); });
}

// Rendered content becomes a BRUSH layer of a new layer-owned brush made from its images.
int rendered_to_brush(qmVmState *L, qmLayer *layer) {
    const qmLayerContentServices &cs = layer_content_services;
    if (!cs.brush_from_images) return ERR_WRONGUSAGE;
    qmLayerState *src = layer->source_state;
    qmImageSet taken = {};
    int w = src->width, h = src->height;
    // Tells who owns taken: true means its parts still belong to the source state, except a bitmap
    // filled in below, so an error must not free them. False means they were made for this call
    // and must be freed on error.
    bool from_state = false;
    if (layer->content_type == OBJ_TEXTOBJECT) {
        if (!cs.text_object_images) return ERR_WRONGUSAGE;
        if (int err = cs.text_object_images(L, layer, &taken, &w, &h)) return err;
    } else {
        if (!has_images(src->images)) {
            // render the content untransformed into the source state first
            if (!layer_kind_render_served(layer->content_type)) return ERR_WRONGUSAGE;
            // The transform is cleared in a copy, so the layer keeps its own while the brush gets
            // the plain image.
            qmDrawOptions plain = layer->options;
            matrix_identity(plain.matrix);
            plain.scalex = plain.scaley = 1;
            plain.rotate = 0;
            plain.has_transform = 0;
            if (int err = cs.render(L, layer, src, src->given_x, src->given_y, &plain, nullptr, CONTENT_RERENDER))
                return err;
            // Read again, because rendering can have changed the state's size.
            w = src->width, h = src->height;
        }
        if (w <= 0 || h <= 0) return ERR_BITMAP;
        if (src->images.chunky) {
            if (int err = expand_chunky(src->images.chunky, src->palette, layer->transparent_pen, w, h, &taken))
                return err;
        } else {
            taken = {src->images.bitmap, src->images.mask, src->images.alpha, nullptr};
            from_state = true;
            if (!taken.bitmap) {
                taken.bitmap = alloc_bitmap(w, h, 0, nullptr);
                if (!taken.bitmap) return ERR_BITMAP;
                // A state with only an alpha channel has no colours, and the brush gets a bitmap
                // of one solid value to go with it.
                fill_bitmap_rect(taken.bitmap, 0, 0, w, h, uint32_t(layer->transparent_pen));
            }
        }
    }
    // the new source state: the same head, no images, caches or tail
    auto *fresh = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    if (!fresh) {
        if (!from_state) free_image_parts(&taken.bitmap, &taken.mask, &taken.alpha, &taken.chunky, nullptr);
        else if (taken.bitmap != src->images.bitmap) free_bitmap(taken.bitmap);
        return ERR_MEM;
    }
    qmidinfo brush = {};
    if (int err = cs.brush_from_images(L, &taken, w, h, &brush)) {
        // the layer keeps its content; only what was made here goes
        qmos_free(fresh);
        if (!from_state)
            free_image_parts(&taken.bitmap, &taken.mask, &taken.alpha, &taken.chunky, nullptr);
        else if (taken.bitmap != src->images.bitmap)
            free_bitmap(taken.bitmap);
        return err;
    }
    // The brush holds these images now. Without clearing the pointers, freeing the source state
    // below would destroy them.
    if (from_state) src->images.bitmap = src->images.mask = src->images.alpha = nullptr;
    // The clip moves over together with its ownership mark and is cleared in the old state, so
    // that it is not released with it.
    fresh->clip = src->clip;
    fresh->clip_private = src->clip_private;
    src->clip = nullptr;
    src->clip_private = 0;
    fresh->given_x = src->given_x, fresh->given_y = src->given_y;
    fresh->basis_width = src->basis_width, fresh->basis_height = src->basis_height;
    fresh->x = src->x, fresh->y = src->y;
    fresh->anchored_x = src->anchored_x, fresh->anchored_y = src->anchored_y;
    fresh->width = w, fresh->height = h;
    fresh->border_x = src->border_x, fresh->border_y = src->border_y;
    fresh->border_width = src->border_width, fresh->border_height = src->border_height;
    // free every state, then show the brush through the fresh one
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    // This has to come after the last read from src and before content_type changes, as the
    // freeing depends on the old kind.
    for (int i = 0; i < n; i++) layer_state_free(layer->content_type, states[i]);
    layer->source_state = layer->logical_state = layer->shown_state = fresh;
    layer->content_type = OBJ_BRUSH;
    layer->source = brush;
    // Transparency now lies in the brush's own mask or alpha, so no pen is set aside.
    layer->transparent_pen = -1;
    return 0;
}

// Gives the layer an object no other layer shows, then has it opened for drawing into out. The
// copy is stored in the layer before make_private runs, so if that fails the layer already refers
// to the copy.
int private_object(qmVmState *L, qmLayer *layer, int kind, uint64_t type_bits, int frame, qmLayerImages *out) {
    const qmLayerContentServices &cs = layer_content_services;
    if (!cs.layer_owned || !cs.private_copy || !cs.make_private) return ERR_WRONGUSAGE;
    if (!cs.layer_owned(L, kind, &layer->source) || shown_elsewhere(layer, type_bits)) {
        qmidinfo copy = {};
        if (int err = cs.private_copy(L, kind, &layer->source, &copy)) return err;
        layer->source = copy;
    }
    return cs.make_private(L, kind, &layer->source, frame, out);
}

} // namespace

// On an error after the start, out may hold no images, as it is emptied first. The frame number
// matters only for an anim layer.
int layer_convert_to_brush(qmVmState *L, qmLayer *layer, int frame, qmLayerImages *out) {
    if (!layer || !out || !layer->source_state) return ERR_WRONGUSAGE;
    *out = {};
    out->transparent_pen = -1;
    if (layer_services.async_uses && layer_services.async_uses(layer)) return ERR_RENDERADLAYER;
    const int type = layer->content_type;
    if (type == OBJ_VIDEO) return ERR_VIDEOLAYER;
    if (layer_rendered_kind(type)) {
        if (int err = rendered_to_brush(L, layer)) return err;
    }
    // Reads the kind from the layer again, not from type: a rendered layer has just become
    // OBJ_BRUSH and takes that case.
    switch (layer->content_type) {
    case OBJ_BRUSH:
    case OBJ_BRUSHPART:
        // Both kinds count as users of the brush, so a brush part on another layer also forces a
        // private copy.
        return private_object(L, layer, LAYER_OBJ_BRUSH, (uint64_t(1) << OBJ_BRUSH) | (uint64_t(1) << OBJ_BRUSHPART),
                              0, out);
    case OBJ_ANIM: return private_object(L, layer, LAYER_OBJ_ANIM, uint64_t(1) << OBJ_ANIM, frame, out);
    case OBJ_BGPICPART: {
        qmLayerState *s = layer->source_state;
        if (has_images(s->images)) {
            // The images are lent, not copied: they stay the source state's, and drawing into them
            // changes the layer directly.
            out->set = s->images;
            out->palette = s->palette;
            out->depth = layer->depth;
            out->transparent_pen = layer->transparent_pen;
            out->width = s->width, out->height = s->height;
            return 0;
        }
        return private_object(L, layer, LAYER_OBJ_BGPIC, uint64_t(1) << OBJ_BGPICPART, 0, out);
    }
    default: return ERR_WRONGUSAGE;
    }
}
