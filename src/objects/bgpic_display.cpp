// A picture on a display: making it the display's picture (through the display's attribute code when
// the display library runs, with the pictures before and after kept for transitions), the scaled shape
// of a display that scales its finished picture, and parts of a picture composed with its layers.
#include <cstring>

#include "display/display_options.h"
#include "display/refresh.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/kernels.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "objects/bgpic_images.h"
#include "objects/output.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

bool layer_scaled(const displayarrayinfo *d) {
    return d->layer_scale && d->scaled_width > 0 && d->scaled_height > 0;
}

bool has_layers_or_sprites(qmBGPic *pic) {
    return pic->shown_list || layer_first(pic);
}

// Without the display library the display simply takes the picture: its buffers are made anew, its
// own former picture is let go and the whole display is redrawn.
int take_picture(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    if (d->bgpic == pic) return 0;
    qmBGPic *old = d->bgpic;
    const int own = d->own_bgpic;
    if (int err = display_alloc_buffers(d, pic)) {
        if (old) display_alloc_buffers(d, old);
        return err;
    }
    d->bgpic = pic;
    d->own_bgpic = 0;
    if (d->out_kind == OUTPUT_DISPLAY && !d->double_buffer) current_output_bgpic = pic;
    if (old && own && display_services.free_bgpic) display_services.free_bgpic(L, old);
    bgpics_purge_freed(L);
    if (display_services.redraw_display) display_services.redraw_display(L, d, 0);
    return 0;
}

// The display's attribute code given {bgpic, x, y} as its first argument, which goes again afterwards:
// it resizes the window to the picture, keeps or moves it, and makes the buffers.
int apply_picture(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, int x, int y) {
    vm_check_stack(L, 4);
    vm_new_table(L);
    vm_push_string(L, "bgpic");
    push_object_id(L, &pic->header.id);
    vm_set_field(L, -3);
    if (x != 100000) {
        vm_push_string(L, "x");
        vm_push_number(L, x);
        vm_set_field(L, -3);
    }
    if (y != 100000) {
        vm_push_string(L, "y");
        vm_push_number(L, y);
        vm_set_field(L, -3);
    }
    vm_insert(L, 1);
    const int err = display_apply_attributes(L, 1, d, 0);
    vm_remove(L, 1);
    return err;
}

int show(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, int x, int y) {
    if (bgpic_display_hooks.apply) return bgpic_display_hooks.apply(L, d, pic, x, y);
    if (display_option_services.prepare_bgpic) {
        if (int err = apply_picture(L, d, pic, x, y)) return err;
        // a picture freed while it was shown goes now
        bgpics_purge_freed(L);
        return 0;
    }
    return take_picture(L, d, pic);
}

void free_capture(qmShowCapture *c) {
    free_image_parts(&c->after_bitmap, nullptr, nullptr, &c->after_pens, nullptr);
    free_image_parts(&c->before_bitmap, nullptr, nullptr, &c->before_pens, nullptr);
    qmos_free(c->before_palette);
    *c = {};
}

// What the display shows now: its picture composed with its layers, in a new image of the picture's
// shown size, scaled to width x height unless the display renders at its scaled size.
int capture_before(qmVmState *L, displayarrayinfo *d, qmShowCapture *c, int width, int height) {
    qmBGPic *cur = d->bgpic;
    if (!cur) return 0;
    const int w = cur->shown_width, h = cur->shown_height;
    const bool pens = cur->shown.chunky != nullptr;
    if (!image_size_ok(w, h)) return pens ? ERR_ALLOCCHUNKY : ERR_BITMAP;
    if (pens && cur->palette) {
        if (!(c->before_palette = static_cast<uint32_t *>(qmos_alloc(1024, 0)))) return ERR_MEM;
        std::memcpy(c->before_palette, cur->palette, 1024);
    }
    if (int err = alloc_chunky_or_bitmap(w, h, pens, &c->before_bitmap, &c->before_pens)) return err;
    c->before_depth = cur->depth;
    // the back buffer is the whole picture unless layers or sprites lie on it
    qmBitmap *src = d->back_bitmap, *src_pens = d->back_pens;
    if (has_layers_or_sprites(cur) && display_services.composite_region) {
        display_services.composite_region(L, d, 0, 0, w, h, 0);
        src = d->work_bitmap, src_pens = d->work_pens;
    }
    if (src || src_pens) blit_rect_copy(src, src_pens, 0, 0, c->before_bitmap, c->before_pens, 0, 0, w, h);
    if (layer_scaled(d) || (w == width && h == height)) return 0;
    qmBitmap *bm = nullptr, *pn = nullptr;
    if (int err = scale_image_set(c->before_bitmap, nullptr, nullptr, c->before_pens, 0, 0, nullptr, nullptr,
                                  w, h, width, height, 0, nullptr, &bm, nullptr, nullptr, &pn))
        return err;
    free_image_parts(&c->before_bitmap, nullptr, nullptr, &c->before_pens, nullptr);
    c->before_bitmap = bm, c->before_pens = pn;
    return 0;
}

// The new picture as the display has it now, copied; the old picture goes on the screen at once, so
// that the effect starts from it.
int capture_after(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, qmShowCapture *c) {
    const int w = pic->shown_width, h = pic->shown_height;
    qmBitmap *src = d->back_bitmap, *src_pens = d->back_pens;
    if (has_layers_or_sprites(pic)) {
        if (display_services.composite_region)
            display_services.composite_region(L, d, 0, 0, w, h, COMPOSE_BACK_BUFFER);
        src = d->work_bitmap, src_pens = d->work_pens;
    }
    if (c->before_bitmap || c->before_pens) {
        int bw = 0, bh = 0;
        if (c->before_bitmap)
            bw = c->before_bitmap->width, bh = c->before_bitmap->height;
        else
            bw = c->before_pens->width, bh = c->before_pens->height;
        refresh_rect(c->before_bitmap, 0, 0, d, 0, 0, bw, bh, c->before_pens, c->before_palette, 0);
    }
    if (int err = alloc_chunky_or_bitmap(w, h, src_pens != nullptr, &c->after_bitmap, &c->after_pens))
        return err;
    blit_rect_copy(src, src_pens, 0, 0, c->after_bitmap, c->after_pens, 0, 0, w, h);
    c->after_palette = pic->palette;
    c->after_depth = pic->depth;
    return 0;
}

} // namespace

int display_show_bgpic(qmVmState *L, const qmidinfo *id, int x, int y, qmShowCapture *capture) {
    qmBGPic *pic = nullptr;
    if (int err = find_bgpic(L, id, &pic, 0)) return err;
    displayarrayinfo *d = current_display;
    if (!d) return ERR_WRONGUSAGE;
    if (bgpic_display_hooks.recording && bgpic_display_hooks.recording(d) && bgpic_has_transparency(pic))
        return ERR_VIDRECTRANS;
    if (!capture) return show(L, d, pic, x, y);
    *capture = {};
    auto fail = [&](int code) {
        free_capture(capture);
        return code;
    };
    if (int err = capture_before(L, d, capture, pic->shown_width, pic->shown_height)) return fail(err);
    if (int err = show(L, d, pic, x, y)) return fail(err);
    if (int err = capture_after(L, d, pic, capture)) return fail(err);
    return 0;
}

int bgpic_part_image(qmVmState *L, qmBGPic *pic, int x, int y, int width, int height, qmBitmap **bitmap,
                     qmBitmap **pens, int *owned) {
    *bitmap = *pens = nullptr;
    *owned = 0;
    displayarrayinfo *d = current_display;
    qmCompositeTarget t = {};
    int flags = 0;
    if (d && d->bgpic == pic && !layer_scaled(d) && (d->work_bitmap || d->work_pens)) {
        t = {d->work_bitmap, d->work_pens, pic->palette, pic->depth};
    } else {
        const int w = pic->logical_width, h = pic->logical_height;
        const bool chunky = d ? !d->work_bitmap && d->work_pens : pic->logical.chunky != nullptr;
        if (!image_size_ok(w, h)) return chunky ? ERR_ALLOCCHUNKY : ERR_BITMAP;
        if (int err = alloc_chunky_or_bitmap(w, h, chunky, &t.bitmap, &t.pens)) return err;
        t.palette = pic->palette, t.depth = pic->depth;
        *owned = 1;
        // a picture away from its display may keep a shown set at the display's size: the part is
        // always taken at the logical size
        if ((d && layer_scaled(d)) || pic->shown_width != w || pic->shown_height != h)
            flags = COMPOSE_LOGICAL;
        if (!d) {
            // no display to compose with: the picture's own images
            blit_rect_copy(pic->logical.bitmap, pic->logical.chunky, 0, 0, t.bitmap, t.pens, 0, 0, w, h);
            *bitmap = t.bitmap, *pens = t.pens;
            return 0;
        }
    }
    composite_region(L, d, pic, &t, x, y, width, height, flags);
    *bitmap = t.bitmap, *pens = t.pens;
    return 0;
}

int display_scale_bgpic_shape(qmBGPic *pic, displayarrayinfo *d) {
    qmBitmap *mask = pic->loaded.mask, *temp = nullptr;
    const int w = pic->loaded_width, h = pic->loaded_height;
    if (!mask && pic->loaded.chunky && pic->transparent_pen != -1) {
        if (!(temp = alloc_mask(nullptr, w, h, 1, nullptr, 0))) return ERR_ALLOCMASK;
        plane_to_mask(pic->loaded.chunky, 0, 0, temp, 0, 0, w, h, MASKVISIBLE, 0, pic->transparent_pen);
        mask = temp;
    }
    if (!mask && !pic->loaded.alpha) return 0;
    qmBitmap *smask = nullptr, *salpha = nullptr;
    const int err = scale_image_set(nullptr, mask, pic->loaded.alpha, nullptr, 0, 0, nullptr, nullptr, w, h,
                                    d->scaled_width, d->scaled_height, d->smooth_scale, nullptr, nullptr,
                                    &smask, &salpha, nullptr);
    if (temp) free_mask(temp);
    if (err) return err;
    free_image_parts(nullptr, &d->window_mask, &d->window_alpha, nullptr, nullptr);
    d->window_mask = smask, d->window_alpha = salpha;
    return 0;
}

void bgpic_display_install() {
    // a part drawn into a selected picture (or any selected object) takes the target's images first
    if (!render_lookups.bind_output) render_lookups.bind_output = bind_output_device;
    // DisplayBGPicPart with layers: the part composed, then cut out at its own size for drawing
    render_lookups.compose_part = [](qmVmState *L, const qmidinfo *id, int sx, int sy, int w, int h,
                                     qmImageSet *out, int *copy) -> int {
        *out = {};
        *copy = 0;
        // as the render chain's lookup: -1 names the display's picture, and a layer may show a picture
        // whose free is pending
        qmBGPic *pic = nullptr;
        if (!id->handle && id->id == -1) {
            pic = current_display ? current_display->bgpic : nullptr;
            if (!pic) return ERR_WRONGUSAGE;
        } else if (int err = find_bgpic(L, id, &pic, FBG_PENDING)) {
            return err;
        }
        qmBitmap *bm = nullptr, *pens = nullptr;
        int owned = 0;
        if (int err = bgpic_part_image(L, pic, sx, sy, w, h, &bm, &pens, &owned)) return err;
        // always a copy: drawing the part onto the display writes the buffers it came from
        uint32_t *palette = nullptr;
        const int err = copy_image_set(bm, nullptr, nullptr, pens, nullptr, sx, sy, w, h, 0, 0, nullptr,
                                       nullptr, &out->bitmap, nullptr, nullptr, &out->chunky, &palette);
        qmos_free(palette);
        if (owned) free_image_parts(&bm, nullptr, nullptr, &pens, nullptr);
        if (err) return err;
        *copy = 1;
        return 0;
    };
}
