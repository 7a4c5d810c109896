/*
 * Puts a new size, position and images into a layer's shown state and reports the area to redraw.
 * The order matters: the state takes placement and images first, images derived from them are
 * remade or dropped next, and the damage comes last, from the old and new rectangles. A layer
 * without a shown state is left untouched.
 */
#include "display/layer_content.h"

#include "display/layer_state.h"
#include "os/qmos.h"

void layer_update_geometry(qmVmState *L, qmLayer *layer, qmLayerRect *old, int x, int y, int width, int height,
                           qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky, uint32_t *palette,
                           int depth, int transparent_pen, int flags) {
    qmLayerState *s = layer ? layer->shown_state : nullptr;
    if (!s) return;
    layer->depth = depth;
    layer->transparent_pen = transparent_pen;
    s->width = width, s->height = height;
    if (layer->content_type != OBJ_LINE) {
        // The anchor is a fraction of the basis size, not of the new width: x 300, basis 200 and
        // anchor 0.5 give 200.
        s->x = x - int(s->basis_width * layer->anchor_x);
        s->y = y - int(s->basis_height * layer->anchor_y);
    } else if (!(flags & CONTENT_DISPLAY_PASS)) {
        s->x = x, s->y = y;
    }
    if (bitmap || mask || alpha) {
        // When all four handles are the ones already held, nothing is freed, or the images being
        // set would be lost.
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
    if (old->width == -1) *old = {nx, ny, width, height, old->no_damage};

    if (layer_services.async_uses && layer_services.async_uses(layer)) {
        if (layer_services.async_layer_gone) layer_services.async_layer_gone(L, layer);
    } else {
        qmImageSet &t = s->transformed;
        if (t.bitmap) free_bitmap(t.bitmap), t.bitmap = alloc_bitmap(width, height, 0, nullptr);
        if (t.chunky) free_chunky(t.chunky), t.chunky = alloc_chunky(width, height, 1);
        // The bitmap has to be remade before this, because the new mask is allocated against it.
        if (t.mask) free_mask(t.mask), t.mask = alloc_mask(t.bitmap, width, height, 1, nullptr, 0);
        if (t.alpha) free_alpha(t.alpha), t.alpha = alloc_alpha(width, height, 1, nullptr, 0);
        layer_state_drop_filtered(s);
    }
    displayarrayinfo *d = current_display;
    if (!d || layer->hidden || layer->held_back || old->no_damage) return;
    // One rectangle spans both places: old x 10, width 20 and new x 25, width 30 give x 10, width
    // 45.
    const int x1 = old->x < nx ? old->x : nx, y1 = old->y < ny ? old->y : ny;
    const int x2 = old->x + old->width > nx + width ? old->x + old->width : nx + width;
    const int y2 = old->y + old->height > ny + height ? old->y + old->height : ny + height;
    damage_list_append(&d->damage, x1, y1, x2 - x1, y2 - y1, 1);
}
