// display_blit: hands finished pixels to the display adapter or the built-in blit, scales them first
// through two reused work bitmaps when a consumer cannot scale, converts palette images for consumers
// that take none, and tells the satellites.
#include "display/display_blit.h"

#include <cstring>

#include "display/builtin.h"
#include "display/display_backend.h"
#include "display/video_seams.h"
#include "gfx/clip.h"
#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "os/qmos_timer.h"

namespace {

// At most one of these two is held at a time, because work_bitmap frees the other kind before it
// makes the one asked for. The kept one outlives the blit and stays owned here, so whoever gets
// the pointer must not free it.
qmBitmap *work_rgb = nullptr;
qmBitmap *work_pens = nullptr;

// The work bitmap of the kind asked, at width x height; the other kind is freed. Null when it cannot be
// made.
qmBitmap *work_bitmap(bool chunky, int width, int height) {
    qmBitmap *&keep = chunky ? work_pens : work_rgb;
    qmBitmap *&other = chunky ? work_rgb : work_pens;
    // The other bitmap is of the opposite kind to the one asked for, so the two free functions are
    // swapped here compared with the size check below.
    if (other) {
        chunky ? free_bitmap(other) : free_chunky(other);
        other = nullptr;
    }
    // Only an exact size match is reused: after a blit scaled to 800x600, one scaled to 640x480
    // frees the bitmap and makes a new one.
    if (keep && (keep->width != width || keep->height != height)) {
        chunky ? free_chunky(keep) : free_bitmap(keep);
        keep = nullptr;
    }
    if (!keep) keep = chunky ? alloc_chunky(width, height, 0) : alloc_bitmap(width, height, 0, nullptr);
    return keep;
}

// A new RGB bitmap of the chunky rectangle (and a 1-bit mask of the pixels that are not the transparent
// pen when one is given). 0 or an error code.
int chunky_to_rgb(qmBitmap *pens, int sx, int sy, int width, int height, const uint32_t *palette, int pen,
                  qmBitmap **out, qmBitmap **out_mask) {
    *out = nullptr;
    if (out_mask) *out_mask = nullptr;
    if (!image_size_ok(width, height)) return ERR_BITMAP;
    qmBitmap *bm = alloc_bitmap(width, height, 0, nullptr);
    if (!bm) return ERR_BITMAP;
    blit_chunky_to_bitmap(pens, sx, sy, bm, 0, 0, width, height, palette, -1, nullptr);
    // A mask is made only when the caller has a transparent pen and a place for the mask; a pen of
    // -1 means that there is none.
    if (pen >= 0 && out_mask) {
        qmBitmap *mask = alloc_mask(bm, width, height, 1, nullptr, 0);
        if (!mask) {
            free_bitmap(bm);
            return ERR_ALLOCMASK;
        }
        uint8_t *src = nullptr, *dst = nullptr;
        int sbpr = 0, dbpr = 0;
        void *st = lock_plane(pens, &src, &sbpr, 0);
        void *dt = lock_plane(mask, &dst, &dbpr, 1);
        // The leftmost pixel is the high bit: x = 10 lands in byte 1 as 0x80 >> 2 = 0x20. Bits are
        // only ever set here, so the mask has to start out all zero. Row offsets are worked out in
        // 64 bits so that large bitmaps do not overflow an int.
        if (st && dt)
            for (int y = 0; y < height; y++)
                for (int x = 0; x < width; x++)
                    if (src[int64_t(sy + y) * sbpr + sx + x] != pen) dst[int64_t(y) * dbpr + x / 8] |= uint8_t(0x80 >> (x & 7));
        if (dt) unlock_plane(dt);
        if (st) unlock_plane(st);
        *out_mask = mask;
    }
    *out = bm;
    return 0;
}

// One image as a satellite may see it.
struct SatImage {
    // One of rgb and pens is set and the other is null: display_blit fills pens only when it was
    // given no RGB source.
    qmBitmap *rgb;
    qmBitmap *pens;
    int sx, sy, dx, dy, w, h;
    qmBitmap *converted; // RGB copy of pens for satellites without palette images, made once
    qmBitmap *video_mask;
    // Set before the mask is asked for, so a null answer is remembered and the next satellite does
    // not ask again.
    bool video_mask_tried;
};

// What sat_prepare and sat_finish share during one notification pass. The block, the lock and the
// tokens are renewed for each satellite, while the converted copies and video masks inside the two
// images last for the whole pass.
struct SatPass {
    SatImage unscaled, scaled;
    bool have_scaled;
    const uint32_t *palette;
    displayarrayinfo *display;
    bool want_video_mask;
    qmBitmapLock lock;
    void *plane_token;
    void *mask_token;
    qmSatelliteBlit block;
};

// Picks the image this satellite sees, then the most direct form it can be handed over in, and
// locks pixels where the form needs it. A failure sets *stop and returns null, which ends the pass
// for the satellites that follow as well.
void *sat_prepare(dispsatelliteinfo *s, void *user, int *stop) {
    auto *p = static_cast<SatPass *>(user);
    SatImage &im = (s->unscaled || !p->have_scaled) ? p->unscaled : p->scaled;
    qmSatelliteBlit &b = p->block;
    b = {};
    qmBitmap *image = im.rgb;
    bool palette_kind = false;
    if (!image && im.pens) {
        if (s->palette_images) {
            palette_kind = true;
        } else {
            // The whole pen bitmap is converted, not just the rectangle, so im.sx and im.sy stay
            // valid in the copy and later satellites can share it.
            if (!im.converted &&
                chunky_to_rgb(im.pens, 0, 0, im.pens->width, im.pens->height, p->palette, -1, &im.converted, nullptr)) {
                *stop = 1;
                return nullptr;
            }
            image = im.converted;
        }
    }
    qmBitmap *img = image ? image : im.pens;
    if (p->want_video_mask && !im.video_mask_tried) {
        im.video_mask_tried = true;
        if (video_seams.area_mask) im.video_mask = video_seams.area_mask(img->width, img->height, p->display);
    }
    b.width = img->width;
    b.height = img->height;
    b.sx = im.sx, b.sy = im.sy, b.dx = im.dx, b.dy = im.dy, b.w = im.w, b.h = im.h;
    b.palette = p->palette;
    // Cleared before the first lock is tried, so that neither the failure path nor sat_finish can
    // unlock something left from the satellite before.
    p->plane_token = p->mask_token = nullptr;
    p->lock = {};
    // The order of the cases matters: palette pixels first, then video bitmaps if the adapter has
    // them, then adapter bitmaps, and locked RGB pixels last. Kinds 2 and 3 pass the inner bitmap
    // and take no lock; row counts bytes for kind 4 but pixels for kind 1.
    if (palette_kind) {
        uint8_t *base = nullptr;
        int bpr = 0;
        p->plane_token = lock_plane(im.pens, &base, &bpr, 0);
        if (!p->plane_token) {
            *stop = 1;
            return nullptr;
        }
        b.image = base, b.kind = 4, b.row = bpr, b.pixfmt = PIXFMT_LUT8;
    } else if (image->video && (gfxa::flags() & DISPADAPTER_VIDEOBITMAPS)) {
        b.image = bitmap_inner(image), b.kind = 2;
    } else if (gfxa::all_bitmaps()) {
        b.image = bitmap_inner(image), b.kind = 3;
    } else {
        if (!lock_bitmap(image, LOCK_READONLY, &p->lock)) {
            *stop = 1;
            return nullptr;
        }
        b.image = p->lock.base, b.kind = 1, b.row = p->lock.pixels_per_row, b.pixfmt = p->lock.pixfmt;
    }
    if (im.video_mask) {
        uint8_t *base = nullptr;
        int bpr = 0;
        p->mask_token = lock_plane(im.video_mask, &base, &bpr, 0);
        if (!p->mask_token) {
            // No callback follows a failed prepare, and so no sat_finish: the pixel lock taken
            // above has to be released here.
            if (p->plane_token) unlock_plane(p->plane_token);
            if (p->lock.token) unlock_bitmap(&p->lock);
            *stop = 1;
            return nullptr;
        }
        b.video_mask = base, b.video_mask_bpr = bpr;
    }
    return &b;
}

// Ends the locks once the callback has returned, so the pixel and mask pointers in the block are
// good only during that callback.
void sat_finish(dispsatelliteinfo *, void *user) {
    auto *p = static_cast<SatPass *>(user);
    if (p->mask_token) unlock_plane(p->mask_token);
    if (p->plane_token) unlock_plane(p->plane_token);
    if (p->lock.token) unlock_bitmap(&p->lock);
    p->mask_token = p->plane_token = nullptr;
    p->lock = {};
}

// Frees only what the pass made itself. The rgb and pens bitmaps belong to the caller of
// display_blit or are the kept work bitmap.
void free_sat_image(SatImage &im) {
    if (im.converted) free_bitmap(im.converted);
    if (im.video_mask) free_mask(im.video_mask);
    im.converted = im.video_mask = nullptr;
}

// Needs an installed adapter, since ad is used unchecked. Pens go to the adapter as they are if it
// takes palette pixels; otherwise a temporary RGB copy is drawn in their place. Returns 0, or the
// error of that conversion.
int adapter_blit(qmBitmap *src, qmBitmap *pens, int sx, int sy, displayarrayinfo *d, int dx, int dy, int w, int h,
                 int scaled_w, int scaled_h, int flags, qmBitmap *mask, qmBitmap *alpha, const uint32_t *palette,
                 int pen, const qmVideoTransform *transform) {
    qmPluginInfo *ad = display_adapter();
    qmBitmap *converted = nullptr, *converted_mask = nullptr;
    bool palette_source = false;
    if (!src && pens) {
        if (gfxa::flags() & DISPADAPTER_CHUNKYBLIT) {
            palette_source = true;
        } else {
            // Just the rectangle is converted, so a source at 40,30 in the pens lies at 0,0 in the
            // copy. That is why sx and sy are reset, and why the new mask, which has the same
            // origin, replaces the caller's.
            const int code = chunky_to_rgb(pens, sx, sy, w, h, palette, pen, &converted, &converted_mask);
            if (code) return code;
            src = converted;
            if (converted_mask) mask = converted_mask;
            sx = sy = 0;
        }
    }
    qmBitmap *source = palette_source ? pens : src;
    if (!source) return 0;
    qmAdapterBlit block = {};
    block.srcx = sx, block.srcy = sy, block.dstx = dx, block.dsty = dy, block.width = w, block.height = h;
    block.scaledwidth = scaled_w, block.scaledheight = scaled_h;
    block.smooth = d->smooth_scale;
    block.mask = mask ? bitmap_inner(mask) : nullptr;
    block.alpha = alpha ? bitmap_inner(alpha) : nullptr;
    double matrix[4];
    block.level = -1;
    if (transform) {
        if (transform->matrix) {
            // The adapter gets a pointer to this copy on the stack, which is gone once the
            // function returns.
            std::memcpy(matrix, transform->matrix, sizeof matrix);
            block.matrix = matrix;
        }
        block.anchorx = transform->anchor_x;
        block.anchory = transform->anchor_y;
        block.level = transform->level;
    }
    // Palette and pen go along whenever the adapter takes palette pixels, even if this source is
    // RGB; QM_BLT_PALETTE is what marks a palette source.
    if (gfxa::flags() & DISPADAPTER_CHUNKYBLIT) {
        block.palette = palette;
        block.transparentpen = pen;
    }
    uint32_t call_flags = 0;
    if (source->video) call_flags |= QM_BLT_SRCVIDEO;
    if (flags & BLIT_SCALED_HERE) call_flags |= 0x20;
    if (palette_source) call_flags |= QM_BLT_PALETTE;
    gfxa::call<qmBltBitMapFunc>(ad->BltBitMap, bitmap_inner(source), d->platform_data,
                                static_cast<const qmAdapterBlit *>(&block), call_flags, static_cast<void *>(nullptr));
    // The copies are freed as soon as the call returns, so the adapter can use them only during
    // it.
    if (converted) free_bitmap(converted);
    if (converted_mask) free_mask(converted_mask);
    return 0;
}

} // namespace

// Decides first whether to scale here, then draws through the adapter or the built-in blit, and
// tells the satellites last. The result is the built-in blit's, or a conversion error on the
// adapter path; 0 also covers cases where nothing was drawn, such as a closed display with an
// adapter that does not draw closed ones.
int display_blit(qmBitmap *src, int sx, int sy, displayarrayinfo *d, int dx, int dy, int w, int h, int scaled_w,
                 int scaled_h, int flags, qmBitmap *mask, qmBitmap *alpha, qmBitmap *pens, const uint32_t *palette,
                 int pen, const qmVideoTransform *transform) {
    if (!d) return 0;
    display_finish_held();
    // A direct blit goes straight to the built-in code, past the adapter, the work bitmaps and the
    // satellites.
    if (flags & BLIT_DIRECT) return display_builtin_blit(src, sx, sy, d, dx, dy, w, h, scaled_w, scaled_h, pens, palette, flags);
    bool satellites = false, want_scaled = false;
    if (!(flags & BLIT_NO_SATELLITES)) {
        for (dispsatelliteinfo *s = d->satellites; s; s = s->next) {
            satellites = true;
            // One satellite that wants scaled images is enough to have the image scaled here.
            if (!s->unscaled) want_scaled = true;
        }
    }
    qmPluginInfo *ad = display_adapter();
    const bool adapter_scales = ad && (gfxa::flags() & DISPADAPTER_SCALES);
    bool scale_here = false;
    // Without an adapter or satellites a scaled size does not lead here: a 640x480 image meant for
    // 1280x960 goes unscaled to the built-in blit together with the target size.
    if (scaled_w > 0 && scaled_h > 0) scale_here = (ad && !adapter_scales) || (satellites && want_scaled);
    qmBitmap *image = src ? src : pens;
    qmBitmap *scaled = nullptr;
    if (scale_here && image) {
        const bool chunky = !src;
        scaled = work_bitmap(chunky, scaled_w, scaled_h);
        if (!scaled) return 0;
        qmBitmap *ob = nullptr, *om = nullptr, *oa = nullptr, *op = nullptr;
        // The whole image is scaled, not just the changed rectangle. A 16x16 change in a 640x480
        // image shown at 1280x960 therefore becomes a blit of all 1280x960 pixels from 0,0 to 0,0.
        if (scale_image_set(src, nullptr, nullptr, chunky ? pens : nullptr, 0, 0, chunky ? nullptr : scaled,
                            chunky ? scaled : nullptr, image->width, image->height, scaled_w, scaled_h,
                            d->smooth_scale, d, &ob, &om, &oa, &op) != 0)
            return 0;
        flags |= BLIT_SCALED_HERE;
    }
    int result = 0;
    if (!ad) {
        // With hardware double buffering the hook presents the display instead of a blit, and only
        // while it is open; satellites are still told below.
        if (d->hw_double_buffer) {
            if (d->open) gfxhook_screen_blit(d);
        } else if (scaled) {
            result = display_builtin_blit(src ? scaled : nullptr, 0, 0, d, 0, 0, scaled_w, scaled_h, scaled_w, scaled_h,
                                          src ? nullptr : scaled, palette, flags);
        } else {
            result = display_builtin_blit(src, sx, sy, d, dx, dy, w, h, scaled_w, scaled_h, pens, palette, flags);
        }
    } else if (d->open || ((gfxa::flags() & DISPADAPTER_DRAW_CLOSED) && d->platform_data)) {
        int code;
        // An adapter that cannot scale gets the finished work bitmap, with 0 as scaled size. One
        // that can gets the original and scales it itself, so BLIT_SCALED_HERE, which may be set
        // only for the satellites' sake, is taken out of its flags.
        if (scaled && !adapter_scales)
            code = adapter_blit(src ? scaled : nullptr, src ? nullptr : scaled, 0, 0, d, 0, 0, scaled_w, scaled_h, 0, 0,
                                flags, nullptr, nullptr, palette, pen, transform);
        else
            code = adapter_blit(src, pens, sx, sy, d, dx, dy, w, h, scaled_w, scaled_h, flags & ~BLIT_SCALED_HERE,
                                mask, alpha, palette, pen, transform);
        // A failed conversion returns before the satellites are told of the blit.
        if (code) return code;
    }
    // This does not depend on the display being open: satellites get the image even if nothing was
    // drawn in a window.
    if (satellites && image) {
        SatPass p = {};
        // The unscaled entry keeps the caller's rectangle, whereas the scaled one covers the whole
        // work bitmap at 0,0.
        p.unscaled = {src, src ? nullptr : pens, sx, sy, dx, dy, w, h, nullptr, nullptr, false};
        if (scaled) {
            p.have_scaled = true;
            p.scaled = {src ? scaled : nullptr, src ? nullptr : scaled, 0, 0, 0, 0, scaled_w, scaled_h, nullptr, nullptr,
                        false};
        }
        p.palette = palette;
        p.display = d;
        p.want_video_mask = !ad && !(flags & BLIT_NO_VIDEO_MASK);
        notify_satellites_with(d, SATEVENT_BLIT, sat_prepare, sat_finish, &p);
        // The copies and masks were shared by the satellites of this pass, so they can go only
        // after the last callback.
        free_sat_image(p.unscaled);
        free_sat_image(p.scaled);
    }
    return result;
}

// Gives the screen bitmap to a caller that wants to draw into it without display_blit, or null
// when some condition rules that out. After drawing, the caller reports the area through
// display_screen_changed.
qmBitmap *display_direct_screen(displayarrayinfo *d, int width, int height) {
    if (!d || d->open != 1 || have_display_adapter()) return nullptr;
    qmBitmap *screen = d->screen_bitmap;
    if (!screen || screen->kind != BMKIND_RGB || screen->width != width || screen->height != height)
        return nullptr;
    // Satellites, for one, hear of blits only through display_blit and would miss direct drawing.
    // The refresh_rect slot is tested here because display_screen_changed calls it without a
    // check.
    if (d->satellites || d->double_buffer || d->hw_double_buffer || d->refresh_bracket || d->auto_scale ||
        d->layer_scale || d->letterbox_left || d->letterbox_top || d->back_pens || d->out_mask ||
        d->out_alpha || d->out_pens || !display_backend.refresh_rect)
        return nullptr;
    if (video_seams.recording && video_seams.recording()) return nullptr;
    if (video_seams.attached && video_seams.attached(d)) return nullptr;
    return screen;
}

// Only for a display that display_direct_screen has just accepted, since an empty refresh_rect
// slot would be called as it is.
void display_screen_changed(displayarrayinfo *d, int x, int y, int width, int height) {
    display_backend.refresh_rect(d, x, y, width, height);
}

// A display with a pen back buffer and a background picture gets the frame remapped to that
// picture's palette; others get it as RGB. No scaled size is passed in either case, so frames
// drawn this way are not scaled.
void display_blit_frame(qmBitmap *frame, int sx, int sy, displayarrayinfo *d, int dx, int dy, int w, int h) {
    if (d->back_pens && d->bgpic) {
        const uint32_t *pal = display_services.bgpic_palette ? display_services.bgpic_palette(d->bgpic) : nullptr;
        // Without a palette to remap to, the frame is dropped silently.
        if (!image_size_ok(w, h) || !pal) return;
        qmBitmap *pens = alloc_chunky(w, h, 1);
        if (!pens) return;
        qmRemapRequest r = {};
        r.src = frame, r.sx = sx, r.sy = sy, r.dst = pens, r.width = w, r.height = h;
        r.transparent_pen = -1, r.dst_palette = pal, r.dst_depth = d->out_depth > 0 ? d->out_depth : 8;
        r.dither_mode = -1;
        remap_to_chunky(&r);
        // The pens hold just the rectangle, so the source starts at 0,0 and no longer at sx, sy.
        display_blit(nullptr, 0, 0, d, dx, dy, w, h, 0, 0, 0x820, nullptr, nullptr, pens, pal, -1, nullptr);
        free_chunky(pens);
        return;
    }
    display_blit(frame, sx, sy, d, dx, dy, w, h, 0, 0, 0x820, nullptr, nullptr, nullptr, nullptr, -1, nullptr);
}

// --- video frames ---

int display_queue_video_frame(displayarrayinfo *d, qmVideoDrawing *video, qmBitmap *frame, int x, int y, int width,
                              int height, void **layer_slot) {
    auto *n = static_cast<videoframelist *>(qmos_alloc(int(sizeof(videoframelist)), 1));
    // On this error the frame still belongs to the caller; once queued, it belongs to the list.
    if (!n) return ERR_MEM;
    n->video = video, n->frame = frame, n->x = x, n->y = y, n->width = width, n->height = height;
    // The slot's address is kept, not its content: whether the frame goes to a layer is decided
    // when it is drawn, so the slot must live until then.
    n->layer_slot = layer_slot;
    qmos_lock_mutex(d->frame_lock);
    // Appending at the end keeps the frames in the order they were queued.
    videoframelist **tail = &d->pending_frames;
    while (*tail) tail = &(*tail)->next;
    *tail = n;
    qmos_unlock_mutex(d->frame_lock);
    // Called after the unlock, so the woken main loop does not have to wait for this thread to let
    // go of the queue.
    qmos_wake_main_loop();
    return 0;
}

namespace {
// Frees the whole chain from n on, frames included. Whoever has handed a frame on must set
// n->frame to null first, or it would be freed under its new owner.
void free_frames(videoframelist *n) {
    while (n) {
        videoframelist *next = n->next;
        if (n->frame) free_bitmap(n->frame);
        qmos_free(n);
        n = next;
    }
}
} // namespace

void display_free_video_frames(displayarrayinfo *d) {
    if (!d->frame_lock) {
        free_frames(d->pending_frames);
        d->pending_frames = nullptr;
        return;
    }
    // The lock is held until the list is empty, so no other thread can append to a node that is
    // being freed.
    qmos_lock_mutex(d->frame_lock);
    free_frames(d->pending_frames);
    d->pending_frames = nullptr;
    qmos_unlock_mutex(d->frame_lock);
}

// Draws the queued frames display by display and stops at the first display with an error;
// displays after it in the list keep their queues for the next call.
int display_draw_video_frames(qmVmState *L) {
    display_finish_held(L);
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        if (!d->frame_lock) continue;
        qmos_lock_mutex(d->frame_lock);
        // The queue is taken off under the lock and drawn without it, so other threads can go on
        // queueing meanwhile; what they add waits for the next call.
        videoframelist *queue = d->pending_frames;
        d->pending_frames = nullptr;
        qmos_unlock_mutex(d->frame_lock);
        int error = 0;
        while (queue) {
            videoframelist *n = queue;
            queue = n->next;
            // Cut from the rest because free_frames follows next and would free the frames still
            // to be drawn.
            n->next = nullptr;
            // After an error the remaining frames of this display are freed undrawn.
            if (error) {
                free_frames(n);
                continue;
            }
            // A slot that is given but holds null counts as no layer, and the frame is drawn on
            // the display below.
            if (n->layer_slot && *n->layer_slot) {
                if (video_seams.frame_to_layer) {
                    // the layer takes the frame over, also when it fails
                    error = video_seams.frame_to_layer(L, d, n->layer_slot, n->frame, n->x, n->y, n->width, n->height);
                    n->frame = nullptr;
                }
            } else {
                bool owned_by_video = false;
                if (have_display_adapter() && n->video) {
                    // With an adapter the video keeps its latest frame, so the one before is freed
                    // here, unless it is the same bitmap queued again.
                    if (n->video->frame && n->video->frame != n->frame) free_bitmap(n->video->frame);
                    n->video->frame = n->frame;
                    n->video->x = n->x, n->video->y = n->y, n->video->width = n->width, n->video->height = n->height;
                    n->video->busy = 0;
                    owned_by_video = true;
                }
                // display_blit_frame does not scale, so on an auto-scaled display the region is
                // refreshed instead, with the display's back buffers as output for the time of the
                // call.
                if (d->auto_scale && d->scaled_width > 0 && d->scaled_height > 0 && have_display_adapter()) {
                    displayarrayinfo *saved_current = current_display;
                    qmBitmap *saved[4] = {d->out_bitmap, d->out_mask, d->out_alpha, d->out_pens};
                    uint32_t *saved_palette = d->out_palette;
                    const int saved_kind = d->out_kind, saved_video = d->out_video, saved_depth = d->out_depth;
                    current_display = d;
                    d->out_kind = OUTPUT_DISPLAY;
                    d->out_bitmap = d->back_bitmap, d->out_mask = d->out_alpha = nullptr, d->out_pens = d->back_pens;
                    if (n->video) n->video->busy = 1;
                    if (video_seams.refresh_region)
                        video_seams.refresh_region(L, d, n->x, n->y, n->width, n->height, 0x10);
                    if (n->video) n->video->busy = 0;
                    current_display = saved_current;
                    d->out_bitmap = saved[0], d->out_mask = saved[1], d->out_alpha = saved[2], d->out_pens = saved[3];
                    // The palette, out_video and out_depth were not changed above; they are
                    // restored as well in case the refresh alters them.
                    d->out_palette = saved_palette;
                    d->out_kind = saved_kind, d->out_video = saved_video, d->out_depth = saved_depth;
                } else if (n->frame && d->screen_bitmap) {
                    int sx = 0, sy = 0, x = n->x, y = n->y, w = n->width, h = n->height;
                    // The rectangle is clipped to the sizes of the frame and the screen bitmap.
                    // The adapter case below has no screen bitmap to clip to and passes place and
                    // size on unchanged.
                    if (clip_blit64(sx, sy, x, y, w, h, n->frame->width, n->frame->height, d->screen_bitmap->width,
                                    d->screen_bitmap->height))
                        display_blit_frame(n->frame, sx, sy, d, x, y, w, h);
                } else if (n->frame && have_display_adapter()) {
                    display_blit_frame(n->frame, 0, 0, d, n->x, n->y, n->width, n->height);
                }
                // The frame was still needed for drawing, so the node gives it up only now, before
                // free_frames would free the video's bitmap.
                if (owned_by_video) n->frame = nullptr;
            }
            free_frames(n);
        }
        if (error) return error;
    }
    return 0;
}

// Both pointers are cleared, so a second call does nothing and the next scaled blit makes a new
// work bitmap.
void display_free_blit_work() {
    if (work_rgb) free_bitmap(work_rgb);
    if (work_pens) free_chunky(work_pens);
    work_rgb = work_pens = nullptr;
}

// Null until an RGB image has been scaled here. The bitmap stays owned by this code and is gone
// after a scaled blit of another size or of pens.
qmBitmap *display_blit_work_rgb() {
    return work_rgb;
}
// The counterpart for pens: null again as soon as an RGB image is scaled.
qmBitmap *display_blit_work_pens() {
    return work_pens;
}
