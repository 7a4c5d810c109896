// The commit of a style application: filters, palette keys, shadow and border are compared with the
// layer's, the appearance is stored, and then the layer is either moved or transformed again, changed
// in place (pen swap, recolour), or made again from its content; finally its bounds become damage.
#include <algorithm>
#include <cstring>

#include "draw/draw_image.h"
#include "draw/layer_filters.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/async_draw.h"
#include "layers/layer_state.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layer_style_internal.h"
#include "os/qmos.h"

namespace layerstyle {

namespace {

bool rendered_content(int type) {
    return is_text(type) || is_shape(type) || type == OBJ_VECTORPATH;
}

bool alpha_only(const qmLayerState *s) {
    return s && s->images.alpha && !s->images.bitmap && !s->images.chunky;
}

// A pen beyond the depth of a picture in palette mode.
bool pen_out_of_range(int pen) {
    const qmBGPic *pic = layers_current_bgpic();
    return pic && pic->depth >= 1 && pic->depth <= 8 && (pen < 0 || pen >= 1 << pic->depth);
}

// Every pixel of the old pen becomes the new one; with the transparent pen equal to the new pen, the
// new pen's pixels become the old one (the two swap).
void swap_pens(qmLayer *layer, int old_pen, int new_pen) {
    const bool both = layer->transparent_pen == new_pen;
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++) {
        qmBitmap *plane = states[i]->images.chunky;
        if (!plane) continue;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *token = lock_plane(plane, &base, &bpr, 1);
        if (!token) continue;
        for (int y = 0; y < plane->height; y++) {
            uint8_t *row = base + int64_t(y) * bpr;
            for (int x = 0; x < plane->width; x++) {
                if (row[x] == uint8_t(old_pen))
                    row[x] = uint8_t(new_pen);
                else if (both && row[x] == uint8_t(new_pen))
                    row[x] = uint8_t(old_pen);
            }
        }
        unlock_plane(token);
    }
    if (layer->transparent_pen == new_pen) layer->transparent_pen = old_pen;
}

// The new colour on the existing images: entry 1 of each palette, the tail's colour, and for an image
// that is only an alpha channel the transparent-pen word the composition colours it with.
void recolour(qmLayer *layer, uint32_t colour) {
    if (colour > 0xFFFFFF) layer->transparency = int(colour >> 24);
    colour &= 0xFFFFFF;
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++)
        if (states[i]->palette) states[i]->palette[1] = colour;
    qmLayerState *src = layer->source_state;
    if (is_text(layer->content_type))
        reinterpret_cast<qmTextLayerStyle *>(src)->style.color = colour;
    else if (is_shape(layer->content_type))
        reinterpret_cast<qmShapeLayerState *>(src)->color = colour;
    else if (layer->content_type == OBJ_VECTORPATH)
        reinterpret_cast<qmPathLayerState *>(src)->colour = colour;
    if (alpha_only(layer->shown_state)) layer->transparent_pen = int(colour);
}

// Step 7: ignoreanchor places the top-left corner; an axis that was not given keeps its positions.
void place_ignoring_anchor(qmVmState *L, Work &w, qmLayer *layer) {
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    struct Saved {
        int given, placed, anchored;
    } sx[3], sy[3];
    for (int i = 0; i < n; i++) {
        sx[i] = {states[i]->given_x, states[i]->x, states[i]->anchored_x};
        sy[i] = {states[i]->given_y, states[i]->y, states[i]->anchored_y};
    }
    layer_move_anchored(layer, L, layer->source_state, w.x_given ? w.x : 100000, w.y_given ? w.y : 100000,
                        w.x_given, w.y_given, w.pos_flags, 1);
    for (int i = 0; i < n; i++) {
        if (!w.x_given)
            states[i]->given_x = sx[i].given, states[i]->x = sx[i].placed,
            states[i]->anchored_x = sx[i].anchored;
        if (!w.y_given)
            states[i]->given_y = sy[i].given, states[i]->y = sy[i].placed,
            states[i]->anchored_y = sy[i].anchored;
    }
}

} // namespace

void add_bounds(qmVmState *L, qmLayer *layer) {
    if (layer->shown_state) layer_add_damage(L, &layers_damage, layer, layer->shown_state);
}

void store_appearance(qmLayer *layer, const qmLayer &c) {
    layer->hidden = c.hidden;
    layer->transparency = c.transparency;
    layer->shadow = c.shadow;
    layer->border = c.border;
    layer->palette_mode = c.palette_mode;
    layer->dither_mode = c.dither_mode;
    layer->draw_pen = c.draw_pen;
    layer->geometric_filters = c.geometric_filters;
    layer->filters = c.filters;
    layer->has_filters = filters_any_pixel_on(&c.filters);
    layer->anchor_x = c.anchor_x, layer->anchor_y = c.anchor_y;
}

void resolve_matrix(qmDrawOptions *o, int basis_width, int basis_height) {
    if (o->has_transform) {
        std::memcpy(o->matrix, o->transform, sizeof o->matrix);
        return;
    }
    make_transform(o->matrix, o->width, o->height, basis_width, basis_height, o->scalex, o->scaley,
                   o->rotate);
}

void tell_async_changed(qmVmState *, qmLayer *layer) {
    if (!layer_services.async_uses || !layer_services.async_uses(layer)) return;
    for (qmAsyncDraw *a = asyncdraw_first(); a; a = a->next)
        if (a->query) a->query(ADQ_LAYER_CHANGED, layer, a->user_data);
}

int commit_style(qmVmState *L, Work &w) {
    qmLayer *layer = w.layer;
    qmLayer &c = w.copy;
    // a colour on existing text, shape or path images: in place when they are palette pixels or an
    // alpha channel alone (and text carries no formatting), else the content is rendered again
    if (w.colour_given && !w.rebuild) {
        const qmLayerState *shown = layer->shown_state;
        const bool text_plain = !is_text(w.old_type) ||
                                !reinterpret_cast<const qmTextLayerStyle *>(layer->source_state)->tags_seen;
        if (rendered_content(w.old_type) && shown && (shown->images.chunky || alpha_only(shown)) &&
            text_plain)
            w.recolour = true;
        else
            w.rebuild = true;
    }

    // 1. filters
    w.filters_changed = std::memcmp(&c.filters, &layer->filters, sizeof c.filters) != 0;
    if (w.filters_changed) {
        qmLayerState *states[3];
        const int n = layer_distinct_states(layer, states);
        for (int i = 0; i < n; i++)
            layer_state_drop_filtered(states[i]);
        w.style_changed = true;
    }
    const bool pixel_filters = filters_any_pixel_on(&c.filters);
    if (pixel_filters) {
        const qmLayerState *shown = layer->shown_state;
        if (alpha_only(shown) || (shown && shown->images.chunky && rendered_content(w.old_type) &&
                                  c.palette_mode == PALETTEMODE_REMAP))
            w.rebuild = true;
    }
    c.geometric_filters = filters_any_geometric_on(&c.filters);

    // 2. palette keys
    const int old_pen = layer->draw_pen;
    if (w.palette_keys) {
        w.style_changed = true;
        if (c.draw_pen != old_pen && rendered_content(w.old_type) && c.palette_mode == PALETTEMODE_PEN &&
            !w.rebuild && !w.geometry) {
            if (is_text(w.old_type) &&
                reinterpret_cast<const qmTextLayerStyle *>(layer->source_state)->tags_seen)
                w.rebuild = true;
            else
                w.pen_swap = true;
        }
    }

    // 3 and 4. shadow and border: their caches go, the old bounds become damage
    const bool shadow_changed = std::memcmp(&c.shadow, &layer->shadow, sizeof c.shadow) != 0;
    if (shadow_changed || w.filters_changed) {
        layer_drop_shadow_cache(layer, &c);
        add_bounds(L, layer);
        w.style_changed = true;
        if (c.shadow.pen != layer->shadow.pen && pen_out_of_range(c.shadow.pen)) return ERR_PENRANGE;
    }
    const bool border_changed = std::memcmp(&c.border, &layer->border, sizeof c.border) != 0;
    if (border_changed || w.filters_changed) {
        qmLayerState *states[3];
        const int n = layer_distinct_states(layer, states);
        for (int i = 0; i < n; i++)
            layer_state_drop_border(states[i]);
        add_bounds(L, layer);
        w.style_changed = true;
        if (c.border.pen != layer->border.pen && pen_out_of_range(c.border.pen)) return ERR_PENRANGE;
    }

    // 5. the appearance (put back when the layer cannot be transformed or made again)
    const qmLayer before = *layer;
    store_appearance(layer, c);

    // 6. moved or transformed; changed in place; or made again
    qmLayerState *src = layer->source_state;
    if ((w.geometry || w.position_given || w.clip_changed) && !w.rebuild) {
        if (w.recolour) recolour(layer, w.colour);
        add_bounds(L, layer);
        if (w.clip_changed && src->clip &&
            (layer->logical_state != src || (layer->shown_state && layer->shown_state != src)))
            w.geometry = true;
        if (w.position_given && !(w.ignore_anchor && w.geometry))
            layer_move_anchored(layer, L, src, w.x, w.y, w.x_given, w.y_given, w.pos_flags, w.ignore_anchor);
        if (!w.geometry) {
            layer->options = c.options;
            if (w.filters_changed) tell_async_changed(L, layer);
            return 0;
        }
        resolve_matrix(&c.options, src->basis_width, src->basis_height);
        layer->options = c.options;
        if (int err = layer_build_state(L, layer, src, layer->has_filters ? BUILD_HAS_FILTERS : 0)) {
            layer->options = before.options;
            store_appearance(layer, before);
            return err;
        }
    } else if (!w.rebuild && (w.pen_swap || w.style_changed || w.recolour)) {
        if (w.pen_swap) swap_pens(layer, old_pen, c.draw_pen);
        if (w.recolour) recolour(layer, w.colour);
        if (w.filters_changed) tell_async_changed(L, layer);
    } else if (w.rebuild) {
        qmLayer *made = nullptr;
        if (int err = rebuild_layer(L, w, &made)) {
            store_appearance(layer, before);
            return err;
        }
        layer = made;
    } else {
        return 0;
    }

    // 7 and 8
    if (w.ignore_anchor && w.position_given) place_ignoring_anchor(L, w, layer);
    add_bounds(L, layer);
    return 0;
}

} // namespace layerstyle

using namespace layerstyle;

void layer_drop_shadow_cache(qmLayer *layer, qmLayer *copy) {
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++) {
        qmLayerState *s = states[i];
        if (s->shadow_alpha) free_alpha(s->shadow_alpha);
        if (s->shadow_chunky) free_chunky(s->shadow_chunky);
        s->shadow_alpha = s->shadow_chunky = nullptr;
    }
    if (copy && copy != layer) {
        const int m = layer_distinct_states(copy, states);
        for (int i = 0; i < m; i++)
            states[i]->shadow_alpha = states[i]->shadow_chunky = nullptr;
    }
}
