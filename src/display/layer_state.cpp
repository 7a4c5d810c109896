/*
 * Runs a layer's filters over its images and keeps the filtered result cached in the layer state.
 * layer_build_filter_cache fetches the layer's image, copies it, filters the copy through the
 * operation table and stores it; the cache then stands until layer_state_drop_filtered frees it.
 * layer_invalidate_image is the way back after a change: it either has the state rebuilt or drops
 * what was derived and adds damage. layer_state_install must run before the compositor and
 * renderer can reach the filters through their service tables.
 */
#include "display/layer_state.h"

#include <cstring>

#include "display/composite.h"
#include "display/render_object.h"
#include "gfx/image_set.h"
#include "gfx/kernels.h"
#include "os/qmos.h"

namespace {

// Holds a bitmap lock for one scope, so the early returns in the operations still unlock. A null
// bitmap or a failed lock leaves ok false, and then nothing is unlocked.
struct RgbLock {
    qmBitmapLock l = {};
    bool ok = false;
    explicit RgbLock(qmBitmap *bm) { ok = bm && lock_bitmap(bm, 0, &l); }
    ~RgbLock() {
        if (ok) unlock_bitmap(&l);
    }
};

void op_grayscale(const qmFilterSlot *, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    RgbLock b(bitmap);
    // The kernel walks 32-bit pixels, so a bitmap with another pixel size is left as it was.
    if (!b.ok || b.l.bytes_per_pixel != 4) return;
    grey_pixels32(static_cast<uint32_t *>(b.l.base), width, height, b.l.pixfmt, b.l.pixels_per_row, 0);
}

void op_invert(const qmFilterSlot *, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    RgbLock b(bitmap);
    if (!b.ok || b.l.bytes_per_pixel != 4) return;
    invert_pixels32(static_cast<uint32_t *>(b.l.base), width, height, b.l.pixels_per_row);
}

void op_tint(const qmFilterSlot *slot, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    RgbLock b(bitmap);
    if (!b.ok || b.l.bytes_per_pixel != 4) return;
    qmTintJob j = {};
    j.pixels = b.l.base, j.width = width, j.height = height;
    // Only the low 24 bits of the argument are colour: 0xFF336699 becomes 0x336699.
    j.colour = uint32_t(slot->args[0]) & 0xFFFFFF, j.level = slot->args[1];
    j.pixels_per_row = b.l.pixels_per_row, j.format = b.l.pixfmt;
    tint_pixels32(&j);
}

// Flips move pixels, so mask and plane must turn with the picture. For palette images the plane is
// the index image and bitmap is null.
void op_xflip(const qmFilterSlot *, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height) {
    flip_image_set(bitmap, mask, plane, width, height, 1);
}
void op_yflip(const qmFilterSlot *, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height) {
    flip_image_set(bitmap, mask, plane, width, height, 0);
}

// A mask alone does not count as an image.
bool has_images(const qmImageSet &s) { return s.bitmap || s.alpha || s.chunky; }

// These types show a section of a larger source, which is why the cache copy starts at part_x,
// part_y for them.
bool is_part_type(int t) { return t == OBJ_BRUSHPART || t == OBJ_BGPICPART || t == OBJ_VIDEO; }

void render_filters(const qmFilterBlock *block, qmImageSet *images, uint32_t *palette, int width, int height) {
    apply_layer_filters(block, images->bitmap, images->mask, images->alpha, images->chunky, palette, width, height, 0);
}

// Moves the 256 palette words into a 256 x 1 bitmap (in) or back (out).
bool palette_copy(uint32_t *palette, qmBitmap **wrap, int in) {
    // Only the inward call allocates; the outward one reuses that bitmap, and the caller frees it.
    if (in) *wrap = alloc_bitmap(256, 1, 0, nullptr);
    if (!*wrap) return false;
    RgbLock b(*wrap);
    if (!b.ok || b.l.bytes_per_pixel != 4) {
        if (in) free_bitmap(*wrap), *wrap = nullptr;
        return false;
    }
    auto *px = static_cast<uint32_t *>(b.l.base);
    // Going out, the top byte of each palette word is kept: 0x80112233 with a filtered colour of
    // 0x445566 becomes 0x80445566.
    for (int i = 0; i < 256; i++) {
        if (in)
            px[i] = argb_to_pix32(b.l.pixfmt, palette[i]);
        else
            palette[i] = (palette[i] & 0xFF000000u) | (pix32_to_rgb(b.l.pixfmt, px[i]) & 0xFFFFFF);
    }
    return true;
}

} // namespace

// Indexed like the slots of a filter block, so the order must match. The second value decides the
// treatment of palette images: left alone, run over the 256 colours, or run over the indices. The
// third marks filters that still run when only geometric ones are wanted.
qmFilterEntry layer_filter_ops[FILTER_COUNT] = {
    {nullptr, FILTER_PAL_SKIP, 0},      // blur
    {nullptr, FILTER_PAL_SKIP, 0},      // charcoal
    {nullptr, FILTER_PAL_PALETTE, 0},   // contrast
    {nullptr, FILTER_PAL_SKIP, 0},      // edge
    {nullptr, FILTER_PAL_SKIP, 0},      // emboss
    {nullptr, FILTER_PAL_PALETTE, 0},   // gamma
    {op_grayscale, FILTER_PAL_PALETTE, 0},
    {op_invert, FILTER_PAL_PALETTE, 0},
    {nullptr, FILTER_PAL_PALETTE, 0},   // modulate
    {nullptr, FILTER_PAL_SKIP, 0},      // monochrome
    {nullptr, FILTER_PAL_SKIP, 0},      // oilpaint
    {nullptr, FILTER_PAL_IMAGE, 1},     // pixelate
    {nullptr, FILTER_PAL_SKIP, 0},      // sepiatone
    {nullptr, FILTER_PAL_SKIP, 0},      // sharpen
    {nullptr, FILTER_PAL_PALETTE, 0},   // solarize
    {nullptr, FILTER_PAL_IMAGE, 1},     // swirl
    {op_tint, FILTER_PAL_PALETTE, 0},
    {nullptr, FILTER_PAL_IMAGE, 1},     // waterripple
    {op_xflip, FILTER_PAL_IMAGE, 1},
    {op_yflip, FILTER_PAL_IMAGE, 1},
    {nullptr, FILTER_PAL_SKIP, 0},      // quantize
};

void apply_layer_filters(const qmFilterBlock *block, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha,
                         qmBitmap *chunky, uint32_t *palette, int width, int height, int geometric_only) {
    if (!block) return;
    // a palette image: its palette as a 256 x 1 true-colour image for the palette-wise filters
    qmBitmap *wrap = nullptr;
    // If the palette cannot be wrapped, no filter runs at all, not even a flip. Without a palette,
    // wrap stays null and only the index-wise filters run.
    if (chunky && palette && !palette_copy(palette, &wrap, 1)) return;
    bool done[FILTER_COUNT] = {};
    // Higher priorities run first and equal ones in table order: tint at 200 runs before invert at
    // 100. A priority above 255 runs in the first round, a negative one never.
    for (int p = 255; p >= 0; p--) {
        for (int i = 0; i < FILTER_COUNT; i++) {
            const qmFilterSlot &slot = block->slot[i];
            if (done[i] || !slot.enabled || slot.priority < p) continue;
            // Set before the operation is checked, so a slot is handled once although its priority
            // test holds in all later rounds.
            done[i] = true;
            const qmFilterEntry &e = layer_filter_ops[i];
            if (!e.op || (geometric_only && !e.geometric)) continue;
            if (chunky) {
                if (e.palette == FILTER_PAL_PALETTE && wrap)
                    e.op(&slot, wrap, nullptr, nullptr, 256, 1);
                else if (e.palette == FILTER_PAL_IMAGE)
                    e.op(&slot, nullptr, mask, chunky, width, height);
            } else {
                e.op(&slot, bitmap, mask, alpha, width, height);
            }
        }
    }
    if (wrap) {
        // The filters changed only the wrapped colours; without this step the palette would keep
        // its old ones.
        palette_copy(palette, &wrap, 0);
        free_bitmap(wrap);
    }
}

void layer_state_drop_filtered(qmLayerState *state) {
    if (!state) return;
    free_image_parts(&state->filtered.bitmap, &state->filtered.mask, &state->filtered.alpha, &state->filtered.chunky,
                     nullptr);
    qmos_free(state->filtered_palette);
    state->filtered_palette = nullptr;
}

void layer_build_filter_cache(qmVmState *L, qmLayer *layer, qmLayerState *state, int transformed_allowed) {
    // An existing cache is never refreshed here: after a change it has to be dropped first.
    if (!layer || !state || !filters_any_on(&layer->filters) || has_images(state->filtered)) return;
    qmImageSet set = {};
    const uint32_t *palette = nullptr;
    int depth = 0, pen = -1, w = 0, h = 0;
    const int flags = transformed_allowed ? LAYERIMAGE_TRANSFORMED : 0;
    if (layer_get_image(L, layer, state, -1, flags, &set, &palette, &depth, &pen, &w, &h)) return;
    const int px = is_part_type(layer->content_type) && !set.chunky ? state->part_x : 0;
    const int py = is_part_type(layer->content_type) && !set.chunky ? state->part_y : 0;
    qmImageSet c = {};
    uint32_t *pal = nullptr;
    // The filters write in place, so they get a copy and the layer's own images stay unfiltered.
    if (copy_image_set(set.bitmap, set.mask, set.alpha, set.chunky, palette, px, py, state->width, state->height, 0,
                       0, nullptr, nullptr, &c.bitmap, &c.mask, &c.alpha, &c.chunky, &pal))
        return;
    // Palette-wise filters overwrite the palette too, so the copy needs its own 1024 bytes, 256
    // words of 4.
    if (c.chunky && !pal && palette) {
        pal = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!pal) {
            free_image_parts(&c.bitmap, &c.mask, &c.alpha, &c.chunky, nullptr);
            return;
        }
        std::memcpy(pal, palette, 1024);
    }
    apply_layer_filters(&layer->filters, c.bitmap, c.mask, c.alpha, c.chunky, pal, state->width, state->height, 0);
    // The state owns the copy and its palette from here on.
    state->filtered = c;
    state->filtered_palette = pal;
}

void layer_invalidate_image(qmVmState *L, qmLayerState *state, qmLayer *layer, int drop_shadow) {
    (void)state;
    const double *m = layer->options.matrix;
    const bool transformed = !(m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1);
    displayarrayinfo *d = current_display;
    const bool scaled = d && d->layer_scale && d->scaled_width && d->scaled_height &&
                        (d->scaled_width != d->width || d->scaled_height != d->height);
    // Transformed or scaled images must be made anew from the source, so the whole state is
    // rebuilt and the steps below are skipped.
    if ((transformed || scaled) && layer_services.build_state) {
        layer_services.build_state(L, layer, LAYER_PASS_LOGICAL, layer->has_filters, 0);
        return;
    }
    qmLayerState *states[3];
    // The layer's state pointers may share one state; going through the distinct ones frees its
    // images once.
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++) {
        qmLayerState *s = states[i];
        // Border and filter cache always go, the shadow only on request.
        if (drop_shadow) free_image_parts(nullptr, nullptr, &s->shadow_alpha, &s->shadow_chunky, nullptr);
        free_image_parts(nullptr, nullptr, &s->border_alpha, &s->border_chunky, nullptr);
        qmos_free(s->border_palette);
        s->border_palette = nullptr;
        layer_state_drop_filtered(s);
    }
    if (d && layer->shown_state) layer_add_damage(L, &d->damage, layer, layer->shown_state);
}

void layer_state_install() {
    composite_services.build_filter_cache = layer_build_filter_cache;
    render_lookups.apply_filters = render_filters;
}
