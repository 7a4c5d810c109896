// The filter table by slot and its order of application, the filtered, border and shadow caches,
// and the building of a layer's logical and shown states (the layer's own transform, then the
// display's layer scale), with the slots this code fills at start.
#include "layers/layer_state.h"

#include <cmath>
#include <cstring>

#include "display/geometry.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "gfx/kernels.h"
#include "imageops/imageops.h"
#include "layers/composite.h"
#include "layers/layer_content.h"
#include "layers/render_object.h"
#include "os/qmos.h"

namespace {

// Declared ahead because layer_invalidate_image calls display_scaled before the block that defines
// these helpers.
void scale_factors(double *sx, double *sy);
bool display_scaled();
int build_state_service(qmVmState *L, qmLayer *layer, int pass, int has_filters, int no_damage);
void rebuild_filter_cache_service(qmVmState *L, qmLayer *layer);
int source_images_service(qmVmState *L, qmLayer *layer, int frame, qmImageSet *set, const uint32_t **palette,
                          int *depth, int *pen, int *width, int *height);

// Holds a bitmap lock for one scope. A null bitmap or a failed lock leaves ok false, so callers
// test ok before they touch l, and the destructor unlocks only what was really locked.
struct RgbLock {
    qmBitmapLock l = {};
    bool ok = false;
    explicit RgbLock(qmBitmap *bm) { ok = bm && lock_bitmap(bm, 0, &l); }
    ~RgbLock() {
        if (ok) unlock_bitmap(&l);
    }
};

// Like invert and tint, this works on 4-byte pixels alone and leaves a bitmap of another depth, or
// one that can't be locked, unchanged. For a palette image the same function runs on the 256 x 1
// palette bitmap made by palette_copy.
void op_grayscale(const qmFilterSlot *, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    RgbLock b(bitmap);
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
    // The colour is cut to its low 24 bits, so a value such as 0xFF102030 tints with 0x102030; the
    // strength travels separately in args[1].
    j.colour = uint32_t(slot->args[0]) & 0xFFFFFF, j.level = slot->args[1];
    j.pixels_per_row = b.l.pixels_per_row, j.format = b.l.pixfmt;
    tint_pixels32(&j);
}

// All planes go into one call so that the picture and its transparency are mirrored together. The
// last argument is what separates this from op_yflip: 1 here, 0 there.
void op_xflip(const qmFilterSlot *, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height) {
    flip_image_set(bitmap, mask, plane, width, height, 1);
}
void op_yflip(const qmFilterSlot *, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width, int height) {
    flip_image_set(bitmap, mask, plane, width, height, 0);
}

// The image operations behind the other slots, with the filters' arguments (floats in fargs, integers
// and levels in args, in the filter's order).
void op_blur(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *alpha, int width, int height) {
    // The second number is derived from the filter's single argument as a third of it: 6 is passed
    // on as 6 and 2.
    convolve_bitmap('b', bitmap, alpha, width, height, f->fargs[0], f->fargs[0] / 3.0, nullptr);
}
void op_charcoal(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *alpha, int width,
                 int height) {
    charcoal_bitmap(bitmap, alpha, width, height, f->fargs[0], f->fargs[0] / 3.0);
}
void op_contrast(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    contrast_bitmap(bitmap, width, height, f->args[0], f->args[1], nullptr);
}
void op_edge(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *alpha, int width, int height) {
    convolve_bitmap('g', bitmap, alpha, width, height, f->fargs[0], 0, nullptr);
}
void op_emboss(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *alpha, int width, int height) {
    convolve_bitmap('e', bitmap, alpha, width, height, f->fargs[0], 1, nullptr);
}
void op_sharpen(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *alpha, int width, int height) {
    convolve_bitmap('s', bitmap, alpha, width, height, f->fargs[0], 1, nullptr);
}
void op_gamma(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    gamma_bitmap(bitmap, width, height, f->fargs[0], f->fargs[1], f->fargs[2]);
}
// An argument of 100 becomes the neutral factor 1.0, and 150 becomes 1.5.
void op_modulate(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    // the filter's percentages as the operation's factors
    modulate_bitmap(bitmap, width, height, f->fargs[0] / 100.0, f->fargs[1] / 100.0, f->fargs[2] / 100.0);
}
void op_monochrome(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    monochrome_bitmap(bitmap, width, height, f->args[0]);
}
void op_oilpaint(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    oil_paint_bitmap(bitmap, width, height, f->fargs[0]);
}
// The third bitmap is called plane because its role varies: apply_layer_filters passes the alpha
// channel for a true-colour image, but the pen pixels, with a null bitmap, for a palette image.
// Swirl, ripple and the flips are called the same way.
void op_pixelate(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width,
                 int height) {
    pixelate_bitmap(bitmap, mask, plane, width, height, f->args[0]);
}
void op_sepia(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    sepia_bitmap(bitmap, width, height, f->args[0]);
}
void op_solarize(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *, qmBitmap *, int width, int height) {
    solarize_bitmap(bitmap, width, height, f->args[0]);
}
void op_swirl(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width,
              int height) {
    swirl_bitmap(bitmap, mask, plane, width, height, f->args[0]);
}
void op_ripple(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *plane, int width,
               int height) {
    water_ripple_bitmap(bitmap, mask, plane, width, height, f->args[0], f->args[1], f->args[2], f->fargs[0],
                        f->fargs[1]);
}
void op_quantize(const qmFilterSlot *f, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, int width,
                 int height) {
    if (!bitmap) return;
    qmQuantizeRequest q = {};
    q.bitmap = bitmap, q.width = width, q.height = height, q.count = f->args[0], q.dither = f->args[1];
    // The request starts zeroed and 0 is a usable pen and colour number, so these fields need an
    // explicit -1.
    q.transparent_colour = -1, q.src_transparent_pen = -1, q.wanted_pen = -1, q.mask = mask, q.alpha = alpha;
    q.alpha_threshold = -1;
    quantize_to_palette_bitmap(&q);
}

// Composition's hard shadow: the shadow pen over the opaque pens of the rectangle.
qmBitmap *hard_shadow_service(const qmImageSet *set, int transparent_pen, int x, int y, int w, int h,
                              int pen) {
    // Only an image with pen pixels gets a shadow here; a null set or a true-colour image yields
    // null.
    return set && set->chunky ? make_chunky_shadow(set->chunky, x, y, transparent_pen, w, h, pen) : nullptr;
}

// A border plane (alpha channel or palette pixels) through the layer's geometric filters, on a copy.
void geometric_filters_service(qmVmState *, qmLayer *layer, qmBitmap **plane) {
    if (!layer || !plane || !*plane) return;
    qmBitmap *p = *plane;
    // The kind decides twice: which role the plane takes in the copy and the filter call, and
    // which release function fits the old plane at the end.
    const bool pens = p->kind == BMKIND_CHUNKY;
    qmBitmap *alpha = nullptr, *chunky = nullptr;
    // If the copy fails, *plane is left as it was, so the caller keeps an unfiltered but valid
    // plane.
    if (copy_image_set(nullptr, nullptr, pens ? nullptr : p, pens ? p : nullptr, nullptr, 0, 0, p->width,
                       p->height, 0, 0, nullptr, nullptr, nullptr, nullptr, &alpha, &chunky, nullptr))
        return;
    // The final 1 restricts the run to filters that move pixels, so the plane follows the shape of
    // the filtered image without having its values recoloured. With no palette given, palette_copy
    // isn't involved either.
    apply_layer_filters(&layer->filters, nullptr, nullptr, alpha, chunky, nullptr, p->width, p->height, 1);
    // The old plane is released only after the filtered copy exists, and the caller's pointer is
    // then switched to that copy, which the caller owns from here on.
    if (pens)
        free_chunky(p);
    else
        free_alpha(p);
    *plane = pens ? chunky : alpha;
}

// A mask alone doesn't count, since it carries no picture.
bool has_images(const qmImageSet &s) { return s.bitmap || s.alpha || s.chunky; }

bool is_part_type(int t) { return t == OBJ_BRUSHPART || t == OBJ_BGPICPART || t == OBJ_VIDEO; }

// Unlike geometric_filters_service this runs the colour filters too, and it changes the given
// images and palette in place.
void render_filters(const qmFilterBlock *block, qmImageSet *images, uint32_t *palette, int width, int height) {
    apply_layer_filters(block, images->bitmap, images->mask, images->alpha, images->chunky, palette, width, height, 0);
}

// Moves the 256 palette words into a 256 x 1 bitmap (in) or back (out).
bool palette_copy(uint32_t *palette, qmBitmap **wrap, int in) {
    // Going in, the bitmap is created here and handed to the caller, who frees it after the copy
    // back.
    if (in) *wrap = alloc_bitmap(256, 1, 0, nullptr);
    if (!*wrap) return false;
    RgbLock b(*wrap);
    if (!b.ok || b.l.bytes_per_pixel != 4) {
        if (in) free_bitmap(*wrap), *wrap = nullptr;
        return false;
    }
    auto *px = static_cast<uint32_t *>(b.l.base);
    for (int i = 0; i < 256; i++) {
        // Coming back, only the 24 colour bits are replaced and the top byte of the palette word
        // is kept: 0x80112233 whose colour was filtered to 0x445566 becomes 0x80445566.
        if (in)
            px[i] = argb_to_pix32(b.l.pixfmt, palette[i]);
        else
            palette[i] = (palette[i] & 0xFF000000u) | (pix32_to_rgb(b.l.pixfmt, px[i]) & 0xFFFFFF);
    }
    return true;
}

} // namespace

// Indexed by filter number, so the rows must stay in the order of the slots in qmFilterBlock. The
// second field says how a palette image is treated: through its palette, through its pen pixels,
// or not at all. The third marks the filters that move pixels; those have to run on border planes
// as well, and each of them uses the pen-pixel mode.
qmFilterEntry layer_filter_ops[FILTER_COUNT] = {
    {op_blur, FILTER_PAL_SKIP, 0},         {op_charcoal, FILTER_PAL_SKIP, 0},
    {op_contrast, FILTER_PAL_PALETTE, 0},  {op_edge, FILTER_PAL_SKIP, 0},
    {op_emboss, FILTER_PAL_SKIP, 0},       {op_gamma, FILTER_PAL_PALETTE, 0},
    {op_grayscale, FILTER_PAL_PALETTE, 0}, {op_invert, FILTER_PAL_PALETTE, 0},
    {op_modulate, FILTER_PAL_PALETTE, 0},  {op_monochrome, FILTER_PAL_SKIP, 0},
    {op_oilpaint, FILTER_PAL_SKIP, 0},     {op_pixelate, FILTER_PAL_IMAGE, 1},
    {op_sepia, FILTER_PAL_SKIP, 0},        {op_sharpen, FILTER_PAL_SKIP, 0},
    {op_solarize, FILTER_PAL_PALETTE, 0},  {op_swirl, FILTER_PAL_IMAGE, 1},
    {op_tint, FILTER_PAL_PALETTE, 0},      {op_ripple, FILTER_PAL_IMAGE, 1},
    {op_xflip, FILTER_PAL_IMAGE, 1},       {op_yflip, FILTER_PAL_IMAGE, 1},
    {op_quantize, FILTER_PAL_SKIP, 0},
};

// Works in place on whatever planes are given. A non-null chunky selects the palette-image path,
// where bitmap and alpha are ignored; otherwise bitmap, mask and alpha are filtered together.
void apply_layer_filters(const qmFilterBlock *block, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha,
                         qmBitmap *chunky, uint32_t *palette, int width, int height, int geometric_only) {
    if (!block) return;
    // a palette image: its palette as a 256 x 1 true-colour image for the palette-wise filters
    qmBitmap *wrap = nullptr;
    // If the palette can't be wrapped, no filter runs at all, not even those that would need only
    // the pen pixels.
    if (chunky && palette && !palette_copy(palette, &wrap, 1)) return;
    bool done[FILTER_COUNT] = {};
    // Runs the filters from the highest priority down, with equal priorities in slot order. Blur
    // (slot 0) and contrast (slot 2) at 100 and tint (slot 16) at 200 run as tint, blur, contrast:
    // tint when p reaches 200, the other two in one sweep at p 100.
    for (int p = 255; p >= 0; p--) {
        for (int i = 0; i < FILTER_COUNT; i++) {
            const qmFilterSlot &slot = block->slot[i];
            if (done[i] || !slot.enabled || slot.priority < p) continue;
            // A slot's priority stays at or above p for the rest of the countdown, so without this
            // mark the filter would run again in each later round. It is set before the skip
            // below, so a skipped slot is settled as well.
            done[i] = true;
            const qmFilterEntry &e = layer_filter_ops[i];
            if (!e.op || (geometric_only && !e.geometric)) continue;
            if (chunky) {
                // Palette-wise filters need the wrapped palette and are passed over when none was
                // given. Filters in the skip mode match neither branch, so they leave a palette
                // image unchanged.
                if (e.palette == FILTER_PAL_PALETTE && wrap)
                    e.op(&slot, wrap, nullptr, nullptr, 256, 1);
                else if (e.palette == FILTER_PAL_IMAGE)
                    e.op(&slot, nullptr, mask, chunky, width, height);
            } else {
                e.op(&slot, bitmap, mask, alpha, width, height);
            }
        }
    }
    // The colours are written back once, after the last filter, so successive palette filters
    // build on each other inside the wrap.
    if (wrap) {
        palette_copy(palette, &wrap, 0);
        free_bitmap(wrap);
    }
}

// Emptying the cache is also what requests a new one: layer_build_filter_cache returns early as
// long as filtered holds images.
void layer_state_drop_filtered(qmLayerState *state) {
    if (!state) return;
    free_image_parts(&state->filtered.bitmap, &state->filtered.mask, &state->filtered.alpha, &state->filtered.chunky,
                     nullptr);
    qmos_free(state->filtered_palette);
    state->filtered_palette = nullptr;
}

// Fills the state's filtered cache once. It does nothing when no filter is on or the cache is
// already filled, and each failure on the way leaves the cache empty rather than half built.
void layer_build_filter_cache(qmVmState *L, qmLayer *layer, qmLayerState *state, int transformed_allowed) {
    if (!layer || !state || !filters_any_on(&layer->filters) || has_images(state->filtered)) return;
    qmImageSet set = {};
    const uint32_t *palette = nullptr;
    int depth = 0, pen = -1, w = 0, h = 0;
    const int flags = transformed_allowed ? LAYERIMAGE_TRANSFORMED : 0;
    if (layer_get_image(L, layer, state, -1, flags, &set, &palette, &depth, &pen, &w, &h)) return;
    // a transformed image is of the part alone
    const bool whole =
        is_part_type(layer->content_type) && !set.chunky && set.bitmap != state->transformed.bitmap;
    // For a part layer the untransformed true-colour image is the whole source picture, so the
    // copy starts at the part's corner: with part_x 40 and width 64 it takes columns 40 to 103. A
    // transformed bitmap already begins at the part, and adding the offset would shift it a second
    // time.
    const int px = whole ? state->part_x : 0;
    const int py = whole ? state->part_y : 0;
    qmImageSet c = {};
    uint32_t *pal = nullptr;
    // The images belong to the layer or its source object, and the filters write in place, so they
    // must work on a copy.
    if (copy_image_set(set.bitmap, set.mask, set.alpha, set.chunky, palette, px, py, state->width, state->height, 0,
                       0, nullptr, nullptr, &c.bitmap, &c.mask, &c.alpha, &c.chunky, &pal))
        return;
    // The copy may come back without a palette of its own. Palette-wise filters overwrite the
    // palette, so the borrowed one is duplicated first: 256 words of 4 bytes, 1024 in all.
    if (c.chunky && !pal && palette) {
        pal = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (!pal) {
            free_image_parts(&c.bitmap, &c.mask, &c.alpha, &c.chunky, nullptr);
            return;
        }
        std::memcpy(pal, palette, 1024);
    }
    apply_layer_filters(&layer->filters, c.bitmap, c.mask, c.alpha, c.chunky, pal, state->width, state->height, 0);
    // The state now owns the images and the palette; layer_state_drop_filtered releases them.
    state->filtered = c;
    state->filtered_palette = pal;
}

// To be called after a layer's source pixels or filters changed. A transformed or scaled layer
// shows a derived picture, which has to be built again; otherwise it is enough to drop the caches
// made from the pixels and mark the shown area as damaged.
void layer_invalidate_image(qmVmState *L, qmLayerState *state, qmLayer *layer, int drop_shadow) {
    (void)state;
    const double *m = layer->options.matrix;
    const bool transformed = !(m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1);
    displayarrayinfo *d = current_display;
    const bool scaled = display_scaled();
    if ((transformed || scaled) && layer_services.build_state) {
        // Asking for the logical pass covers a scaled display too, because layer_build_state
        // follows it with the display pass when this picture is on show.
        layer_services.build_state(L, layer, LAYER_PASS_LOGICAL, layer->has_filters, 0);
        return;
    }
    qmLayerState *states[3];
    // The source, logical and shown pointers may name the same state, so the list holds each state
    // once and its caches are dropped once.
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++) {
        qmLayerState *s = states[i];
        // The shadow is spared unless the caller asks, whereas the border and filtered caches
        // always go.
        if (drop_shadow) free_image_parts(nullptr, nullptr, &s->shadow_alpha, &s->shadow_chunky, nullptr);
        layer_state_drop_border(s);
        layer_state_drop_filtered(s);
    }
    if (d && layer->shown_state) layer_add_damage(L, &d->damage, layer, layer->shown_state);
}

// Optional replacement for layer_render_content in layer_build_state. It receives the BUILD_
// flags, not the CONTENT_ flags translated from them, and null selects the built-in renderer.
int (*layer_render_content_slot)(qmVmState *L, qmLayer *layer, qmLayerState *target, const qmDrawOptions *options,
                                 int flags) = nullptr;

namespace {

// The current display's layer factors; 1, 1 when it does not scale its layers (the other modes scale
// the composed picture).
void scale_factors(double *sx, double *sy) {
    display_layer_factors(current_display, sx, sy);
}

bool display_scaled() {
    double sx, sy;
    scale_factors(&sx, &sy);
    return sx != 1 || sy != 1;
}

int build_state_service(qmVmState *L, qmLayer *layer, int pass, int has_filters, int no_damage) {
    // A shown pass requested through the service doesn't damage the area of the previous shown
    // state, only that of the new one.
    int flags = pass == LAYER_PASS_SHOWN ? BUILD_DISPLAY_PASS | BUILD_NO_PREVIOUS : 0;
    if (has_filters) flags |= BUILD_HAS_FILTERS;
    if (no_damage) flags |= BUILD_NO_DAMAGE;
    return layer_build_state(L, layer, nullptr, flags);
}

// The images of the object a layer shows, through the renderer's lookups (objects pending free too).
int source_images_service(qmVmState *L, qmLayer *layer, int frame, qmImageSet *set, const uint32_t **palette,
                          int *depth, int *pen, int *width, int *height) {
    const int type = layer->content_type;
    // a text object's layer shows the object's rendered images unless it is transformed
    if (type == OBJ_TEXTOBJECT && layer_content_services.text_object_source)
        return layer_content_services.text_object_source(L, layer, set, palette, depth, pen, width, height);
    // Other content types have no object image to lend and are refused.
    if (type != OBJ_BRUSH && type != OBJ_BRUSHPART && type != OBJ_ANIM && type != OBJ_BGPICPART)
        return ERR_WRONGUSAGE;
    if (!render_lookups.find) return ERR_WRONGUSAGE;
    // A negative frame stands for the one the layer's source state is on, or 0 when there is no
    // such state.
    if (frame < 0) frame = layer->source_state ? layer->source_state->frame : 0;
    qmRenderSource src = {};
    // Set before the lookup because the zeroed value would name pen 0 as transparent.
    src.transparent_pen = -1;
    if (int err = render_lookups.find(L, type, &layer->source, frame, 2, &src)) return err;
    if (src.owned) {
        // decoded for the call: nothing would free it, so a layer cannot borrow it
        free_image_parts(&src.images.bitmap, &src.images.mask, &src.images.alpha, &src.images.chunky, nullptr);
        return ERR_WRONGUSAGE;
    }
    *set = src.images;
    *palette = src.palette;
    *pen = src.transparent_pen;
    *depth = render_source_depth(src);
    *width = src.width, *height = src.height;
    return 0;
}

// The caches of all the layer's states become stale together, but only the shown state is filtered
// again at once; the others stay empty until a cache is requested for them.
void rebuild_filter_cache_service(qmVmState *L, qmLayer *layer) {
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++) layer_state_drop_filtered(states[i]);
    if (layer->shown_state) layer_build_filter_cache(L, layer, layer->shown_state, 1);
}

} // namespace

// Builds a fresh state from source_state and puts it into the logical or shown slot only once it
// is complete, so an error in a pass leaves that pass's slot as it was. The source state is read
// but never changed, which keeps repeated transforms from adding up.
int layer_build_state(qmVmState *L, qmLayer *layer, qmLayerState *state, int flags) {
    (void)state;
    qmLayerState *src = layer ? layer->source_state : nullptr;
    if (!src) return ERR_WRONGUSAGE;
    const bool display_pass = flags & BUILD_DISPLAY_PASS;
    // A copy, because the display's factors are multiplied in below; in the layer's own options
    // they would compound with each pass.
    qmDrawOptions o = layer->options;
    // text under a scale and a turn is rendered again at that size and angle, not resampled
    const int type = layer->content_type;
    if ((type == OBJ_TEXTOBJECT || type == OBJ_TEXTOUT || type == OBJ_PRINT) &&
        (o.matrix[1] != 0 || o.matrix[2] != 0)) {
        double a = 1, dd = 1;
        int angle = 0;
        // Only the combination of a scale and a turn needs this; a plain turn keeps the options as
        // they are. The matrix {1.732, -1, 1, 1.732} resolves to scales 2 and 2 and angle 30,
        // which replace scalex, scaley and rotate.
        if (layer_text_scale_rotation(o.matrix, &a, &dd, &angle) && angle != 0 &&
            (std::fabs(a - 1) > 0.0001 || std::fabs(dd - 1) > 0.0001))
            o.scalex = a, o.scaley = dd, o.rotate = angle;
    }
    double sx = 1, sy = 1;
    scale_factors(&sx, &sy);
    if (display_pass) {
        // The display's scale comes after the layer's own transform, so it must act on shown x and
        // y, whatever the turn. Elements 0 and 2 feed x, 1 and 3 feed y: a quarter turn {0, -1, 1,
        // 0} with sx 2 and sy 3 becomes {0, -3, 2, 0}. The scale options are multiplied along so
        // that they agree with the matrix.
        o.matrix[0] *= sx, o.matrix[2] *= sx, o.scalex *= sx;
        o.matrix[1] *= sy, o.matrix[3] *= sy, o.scaley *= sy;
        if (current_display) o.smoothscale = current_display->smooth_scale;
    }
    // Tested after the display's factors are in and before anything is allocated, so a matrix that
    // can't be used leaves nothing to release.
    if (!matrix_usable(o.matrix)) return ERR_WRONGUSAGE;

    auto *clone = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    if (!clone) return ERR_MEM;
    // Geometry, part and frame are taken from the source state, not from the previous derived
    // state, so each build starts from untransformed values.
    clone->given_x = src->given_x, clone->given_y = src->given_y;
    clone->basis_width = src->basis_width, clone->basis_height = src->basis_height;
    clone->part_x = src->part_x, clone->part_y = src->part_y;
    clone->frame = src->frame;
    clone->anim_words[0] = src->anim_words[0], clone->anim_words[1] = src->anim_words[1];
    if (display_pass) {
        // The shown position is the logical one converted to display units. Without a logical
        // state the source state supplies it.
        const qmLayerState *logical = layer->logical_state ? layer->logical_state : src;
        // a line is placed by its end points, not by an anchor
        const bool line = layer->content_type == OBJ_LINE;
        clone->given_x = geometry_to_shown(line ? logical->x : logical->given_x, sx);
        clone->given_y = geometry_to_shown(line ? logical->y : logical->given_y, sy);
    }
    if (src->clip) {
        if (!display_pass && layer->no_clip_transform) {
            // The region is shared with the source state here and clip_private stays unset; only a
            // region transformed for this state is marked as its own.
            clone->clip = src->clip;
        } else {
            clone->clip = transform_clip_region(src->clip, layer->anchor_x, layer->anchor_y, &o, o.matrix, display_pass,
                                                layer->no_clip_transform);
            if (!clone->clip) {
                // At this point the clone owns nothing, so freeing its memory is enough; after
                // rendering, layer_state_free has to release its contents too.
                qmos_free(clone);
                return ERR_MEM;
            }
            clone->clip_private = 1;
        }
    }
    // a logical pass on the shown picture of a scaled display is followed by the display pass, which
    // then records the damage
    displayarrayinfo *d = current_display;
    const bool display_due = !display_pass && d && d->bgpic && layers_current_bgpic() == d->bgpic && display_scaled();
    // Saved before BUILD_NO_DAMAGE is added on the next line, so the following display pass gets
    // the caller's own choice about damage and not the silence imposed on this pass.
    const int carried = flags & (BUILD_NO_DAMAGE | BUILD_HAS_FILTERS);
    if (display_due) flags |= BUILD_NO_DAMAGE;
    int cflags = CONTENT_RERENDER;
    if (display_pass) cflags |= CONTENT_DISPLAY_PASS;
    if (flags & BUILD_HAS_FILTERS) cflags |= CONTENT_PIXEL_FILTERS;
    const int err = layer_render_content_slot
                        ? layer_render_content_slot(L, layer, clone, &o, flags)
                        : layer_render_content(L, layer, layer_index_of(layer), nullptr, clone, nullptr, &o, cflags);
    if (err) {
        layer_state_free(layer->content_type, clone); // the previous states stay
        return err;
    }
    qmLayerState **slot = display_pass ? &layer->shown_state : &layer->logical_state;
    qmLayerState *old = *slot;
    // The area the old state covered is damaged as well as the new one further down, since a layer
    // that moved or shrank uncovers what was behind it.
    if (d && !(flags & BUILD_NO_DAMAGE) && old && !(display_pass && (flags & BUILD_NO_PREVIOUS)))
        layer_add_damage(L, &d->damage, layer, old);
    *slot = clone;
    // When both slots shared the old logical state, the shown slot has to move along, or it would
    // point at a state that is freed below.
    if (!display_pass && layer->shown_state == old) layer->shown_state = clone;
    // The old state may still be the source state or sit in the other slot. This test relies on
    // both slots having been updated already.
    if (old && old != src && old != layer->logical_state && old != layer->shown_state)
        layer_state_free(layer->content_type, old);
    if (d && !(flags & BUILD_NO_DAMAGE)) layer_add_damage(L, &d->damage, layer, clone);
    // The nested call is a display pass, for which display_due is false, so the recursion ends
    // after one level.
    if (display_due) {
        // a failing display pass leaves the new logical state with the shown slot pointing at it
        return layer_build_state(L, layer, nullptr, BUILD_DISPLAY_PASS | carried);
    }
    return 0;
}

// Tries the whole degrees in turn and accepts the first whose rotation, with one positive scale
// per matrix row, reproduces m. A mirrored matrix such as {-1, 0, 0, 1} fits no angle: the first
// row needs 180 degrees and the second needs 0.
bool layer_text_scale_rotation(const double m[4], double *a, double *d, int *angle) {
    // cosine and sine of the whole degrees 0 to 360
    static double cos_deg[361], sin_deg[361];
    static bool made = false;
    if (!made) {
        for (int i = 0; i <= 360; i++) {
            double c = 0, s = 0;
            // Multiples of 90 get exact values in place of the tiny rounding residue of cos and
            // sin: 270 gives case 3, sine -1, and 360 gives 4 % 4, case 0, cosine 1. Other degrees
            // map to -1 and take the default.
            switch (i % 90 == 0 ? (i / 90) % 4 : -1) {
            case 0: c = 1; break;
            case 1: s = 1; break;
            case 2: c = -1; break;
            case 3: s = -1; break;
            default: c = std::cos(i * M_PI / 180), s = std::sin(i * M_PI / 180);
            }
            cos_deg[i] = c, sin_deg[i] = s;
        }
        made = true;
    }
    for (int i = 0; i <= 360; i++) {
        // the matrix of a scale (a, d) and a turn by i: {a cos, -a sin, d sin, d cos}
        const double r[4] = {cos_deg[i], -sin_deg[i], sin_deg[i], cos_deg[i]};
        double ratios[2][2];
        int counts[2] = {0, 0};
        bool fits = true;
        for (int k = 0; k < 4 && fits; k++) {
            // Where the rotation has a zero, the matrix must have one too. Such an entry yields no
            // ratio, because dividing by it would be meaningless.
            if (std::fabs(r[k]) < 1e-12)
                fits = std::fabs(m[k]) < 0.0001;
            else
                ratios[k / 2][counts[k / 2]++] = m[k] / r[k];
        }
        // the signs of the matrix match those of the turn: both scales are positive
        for (int p = 0; p < 2 && fits; p++) {
            if (!counts[p]) fits = false;
            for (int k = 0; k < counts[p] && fits; k++) fits = ratios[p][k] > 0;
            // Both entries of a row must give the same scale. For a row {1.732, -1}, 45 degrees
            // gives 2.449 and 1.414 and is rejected, while 30 degrees gives 2 and 2.
            if (fits && counts[p] == 2) fits = std::fabs(ratios[p][0] - ratios[p][1]) <= 0.0001;
        }
        if (!fits) continue;
        *a = ratios[0][0], *d = ratios[1][0], *angle = i % 360;
        return true;
    }
    // Without a match the outputs aren't written, so the caller's starting values remain.
    return false;
}

// Rebuilds the shown state alone, from the present logical state, and records no damage. The
// result code is dropped; on failure the previous shown state stays in place.
void layer_retransform(qmVmState *L, qmLayer *layer) {
    layer_build_state(L, layer, nullptr, BUILD_DISPLAY_PASS | BUILD_NO_DAMAGE);
}

// Rebuilds the shown states of a picture's layers as if it were on the given display. It stops at
// the first error, and layers already rebuilt keep their new states.
int layers_retransform_all(qmVmState *L, displayarrayinfo *display, qmBGPic *pic) {
    if (!display || !pic) return 0;
    displayarrayinfo *saved_display = current_display;
    qmBGPic *saved_pic = display->bgpic;
    // layer_build_state takes its scale and smoothing from current_display, so the display is
    // switched for the loop and both pointers are put back afterwards, also after an error.
    current_display = display;
    display->bgpic = pic;
    int err = 0;
    for (qmLayer *l = layer_first(pic); l && !err; l = layer_following(l))
        if (l->content_type != OBJ_NOOBJECT) err = layer_build_state(L, l, nullptr, BUILD_DISPLAY_PASS | BUILD_NO_DAMAGE);
    display->bgpic = saved_pic;
    current_display = saved_display;
    return err;
}

namespace {

// A shown plane may be the very bitmap of the logical or loaded image, so it is released only when
// neither uses it. The slot is cleared in either case.
void free_unshared(qmBitmap **slot, qmBitmap *a, qmBitmap *b, void (*release)(qmBitmap *)) {
    if (*slot && *slot != a && *slot != b) release(*slot);
    *slot = nullptr;
}

} // namespace

// Returns a picture to unscaled display: the shown images become the logical ones, then each layer
// gives up its separate shown state.
int layers_reset_display_scale(qmVmState *L, displayarrayinfo *display, qmBGPic *pic,
                               int (*recreate_buffers)(qmVmState *L, displayarrayinfo *display)) {
    if (!pic) return 0;
    free_unshared(&pic->shown.bitmap, pic->logical.bitmap, pic->loaded.bitmap, free_bitmap);
    free_unshared(&pic->shown.mask, pic->logical.mask, pic->loaded.mask, free_mask);
    free_unshared(&pic->shown.alpha, pic->logical.alpha, pic->loaded.alpha, free_alpha);
    free_unshared(&pic->shown.chunky, pic->logical.chunky, pic->loaded.chunky, free_chunky);
    // This copies pointers, not pixels, so from here the shown and logical images are the same
    // bitmaps.
    pic->shown = pic->logical;
    pic->shown_width = pic->logical_width, pic->shown_height = pic->logical_height;
    // Called once the picture has its unscaled size; an error returns before any layer has been
    // touched.
    if (recreate_buffers) {
        if (int err = recreate_buffers(L, display)) return err;
    }
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l)) {
        qmLayerState *shown = l->shown_state, *logical = l->logical_state ? l->logical_state : l->source_state;
        // Such a layer has no shown state of its own, so there is nothing to free or replace.
        if (!shown || shown == logical || shown == l->source_state) {
            if (l->effect && !(shown && (shown->transformed.bitmap || shown->transformed.chunky)) &&
                layer_services.async_uses && layer_services.async_uses(l) && layer_services.async_layer_gone)
                layer_services.async_layer_gone(L, l);
            continue;
        }
        // Noted before the shown state is freed, because the replacement images below depend on
        // which planes it had.
        const bool had_mask = shown->transformed.mask, had_alpha = shown->transformed.alpha;
        const bool had_bitmap = shown->transformed.bitmap, had_chunky = shown->transformed.chunky;
        layer_state_free(l->content_type, shown);
        l->shown_state = logical;
        if (layer_services.async_uses && layer_services.async_uses(l)) {
            // The logical state gets new planes of the same kinds, without copying pixels, and
            // only if it has no transformed images yet.
            if (layer_services.async_layer_gone) layer_services.async_layer_gone(L, l);
        } else if ((had_mask || had_alpha || had_bitmap || had_chunky) && logical && !has_images(logical->transformed)) {
            // drawing into the layer goes on at the logical size
            qmImageSet &t = logical->transformed;
            // A width or height of zero or less is raised to 1, so the allocations get a real
            // size.
            const int w = logical->width > 0 ? logical->width : 1, h = logical->height > 0 ? logical->height : 1;
            if (had_chunky) {
                t.chunky = alloc_chunky(w, h, 1);
                logical->transformed_palette = static_cast<uint32_t *>(qmos_alloc(1024, 1));
            } else {
                t.bitmap = alloc_bitmap(w, h, 0, nullptr);
            }
            // Alpha takes precedence over a mask. The mask is allocated with t.bitmap as an
            // argument, so the bitmap has to be made first.
            if (had_alpha) t.alpha = alloc_alpha(w, h, 1, nullptr, 0);
            else if (had_mask) t.mask = alloc_mask(t.bitmap, w, h, 1, nullptr, 0);
        }
    }
    return 0;
}

void layer_state_install() {
    // plain assignments: calling it again (every display opener does) changes nothing
    composite_services.build_filter_cache = layer_build_filter_cache;
    render_lookups.apply_filters = render_filters;
    layer_services.build_state = build_state_service;
    layer_services.rebuild_filter_cache = rebuild_filter_cache_service;
    // These two are filled only when empty, so a lookup installed earlier is kept, while the other
    // slots are overwritten.
    if (!render_lookups.find) render_lookups.find = render_find_object;
    if (!composite_services.source_images) composite_services.source_images = source_images_service;
    composite_services.make_shadow_alpha = make_shadow_alpha;
    composite_services.hard_shadow = hard_shadow_service;
    composite_services.geometric_filters = geometric_filters_service;
    imageops_install();
}

void layer_state_drop_border(qmLayerState *state) {
    if (!state) return;
    free_image_parts(nullptr, nullptr, &state->border_alpha, &state->border_chunky, nullptr);
    qmos_free(state->border_palette);
    state->border_palette = nullptr;
}

// Drops cached images in every distinct state of the layer. The bits add up: 1 for shadow, 2 for
// border, 4 for filtered, so 5 drops shadow and filtered images. Each bit acts only while the
// layer has the matching feature on.
void layer_drop_caches(qmLayer *layer, int bits) {
    if (!layer) return;
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; i++) {
        qmLayerState *s = states[i];
        if ((bits & 1) && layer->shadow.on)
            free_image_parts(nullptr, nullptr, &s->shadow_alpha, &s->shadow_chunky, nullptr);
        if ((bits & 2) && layer->border.on) layer_state_drop_border(s);
        // Here the condition is geometric filters, not filters in general: with colour filters
        // alone the filtered cache stays.
        if ((bits & 4) && layer->geometric_filters) layer_state_drop_filtered(s);
    }
}
