// The masked piece of the mask-driven effects and the pen and alpha conversions of their masks. A
// display frame is composed off screen and drawn once, so that no half-built frame is ever seen.
#include "fx/fx_masked.h"

#include <algorithm>

#include "display/display.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "fx/transition.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layers.h"

namespace {

// Cuts the piece to the source (sw x sh) and the target (tw x th) on every side; 64-bit sums, so that
// far positions clip to nothing. False when nothing is left.
bool clip_piece(int64_t *sx, int64_t *sy, int64_t *dx, int64_t *dy, int64_t *w, int64_t *h, int64_t sw,
                int64_t sh, int64_t tw, int64_t th) {
    if (*sx < 0) *dx -= *sx, *w += *sx, *sx = 0;
    if (*sy < 0) *dy -= *sy, *h += *sy, *sy = 0;
    if (*dx < 0) *sx -= *dx, *w += *dx, *dx = 0;
    if (*dy < 0) *sy -= *dy, *h += *dy, *dy = 0;
    *w = std::min({*w, sw - *sx, tw - *dx});
    *h = std::min({*h, sh - *sy, th - *dy});
    return *w > 0 && *h > 0;
}

bool mask_bit(const uint8_t *row, int x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

void layer_piece(qmEffect *e, const qmFxImage *img, int sx, int sy, int dx, int dy, int w, int h, int flags) {
    if (!e->layer || !e->layer->shown_state) return;
    qmImageSet &t = e->layer->shown_state->transformed;
    if (e->fxblit || e->norefresh) flags |= FXB_NOSHOW;
    const bool second = !(flags & FXB_NOSECOND);
    if (flags & FXB_ERASE) {
        // the piece's transparency cleared (made opaque with FXB_OPAQUE)
        if (t.alpha) {
            const int v = (flags & FXB_OPAQUE) ? 255 : 0;
            fill_plane_rect(t.alpha, dx, dy, w, h, v);
            if (second && e->layeralpha) fill_plane_rect(e->layeralpha, dx, dy, w, h, v);
        } else if (t.mask) {
            const int mode = (flags & FXB_OPAQUE) ? MASKVISIBLE : MASKINVISIBLE;
            fill_mask_rect(t.mask, dx, dy, w, h, mode);
            if (second && e->layermask) fill_mask_rect(e->layermask, dx, dy, w, h, mode);
        }
    } else {
        if (t.mask) {
            if (img->mask)
                blit_mask(img->mask, sx, sy, t.mask, dx, dy, w, h,
                          (flags & FXB_ADD) ? MASKOR : MASKVANILLACOPY, nullptr, 0);
            else if (img->chunky && img->pen >= 0)
                plane_to_mask(img->chunky, sx, sy, t.mask, dx, dy, w, h, MASKVANILLACOPY, 0, img->pen);
            else
                fill_mask_rect(t.mask, dx, dy, w, h, MASKVISIBLE);
            if (second && e->layermask) fill_mask_rect(e->layermask, dx, dy, w, h, MASKVISIBLE);
        } else if (t.alpha) {
            if (img->alpha)
                blit_plane(img->alpha, sx, sy, t.alpha, dx, dy, w, h, flags & FXB_ADD, 0);
            else if (img->mask) {
                fill_plane_rect(t.alpha, dx, dy, w, h, 0);
                mask_to_plane(img->mask, sx, sy, t.alpha, dx, dy, w, h, 255);
            } else
                fill_plane_rect(t.alpha, dx, dy, w, h, 255);
            if (second && e->layeralpha) fill_plane_rect(e->layeralpha, dx, dy, w, h, 255);
        }
        if ((flags & FXB_THROUGH) && img->mask && img->bitmap && t.bitmap)
            blit_bitmap_masked(img->bitmap, sx, sy, t.bitmap, dx, dy, w, h, img->mask);
        else if (img->bitmap && t.bitmap)
            blit_rect_copy(img->bitmap, nullptr, sx, sy, t.bitmap, nullptr, dx, dy, w, h);
        else if (img->chunky && t.chunky)
            blit_rect_copy(nullptr, img->chunky, sx, sy, nullptr, t.chunky, dx, dy, w, h);
    }
    if (!(flags & FXB_NOSHOW)) fx_layer_refresh(e, dx, dy, w, h, flags);
}

} // namespace

qmFxImage fx_new_image(const qmEffect *e) {
    return {e->bitmap, e->chunky, e->mask, e->alpha, e->palette, e->pen, e->width, e->height};
}

void fx_masked_piece(qmEffect *e, const qmFxImage *img, int sx, int sy, int dx, int dy, int width, int height,
                     qmBitmap *work, qmBitmap *work_plane, int draw_flags, int layer_flags) {
    if (!e || !img || width <= 0 || height <= 0) return;
    if (e->realtime) {
        int64_t lx = sx, ly = sy, tx = int64_t(dx) - e->x, ty = int64_t(dy) - e->y, w = width, h = height;
        if (!clip_piece(&lx, &ly, &tx, &ty, &w, &h, img->width, img->height, e->width, e->height)) return;
        layer_piece(e, img, int(lx), int(ly), int(tx), int(ty), int(w), int(h), layer_flags);
        return;
    }
    if (!work && !work_plane) return;
    int64_t lx = sx, ly = sy, tx = dx, ty = dy, w = width, h = height;
    if (!clip_piece(&lx, &ly, &tx, &ty, &w, &h, img->width, img->height, e->dispwidth, e->dispheight)) return;
    // the work images hold the effect area: a piece larger than that is cut to it
    const qmBitmap *wb = work ? work : work_plane;
    w = std::min<int64_t>(w, wb->width), h = std::min<int64_t>(h, wb->height);
    const int pw = int(w), ph = int(h);
    displayarrayinfo *d = current_display;
    const uint32_t *dpal = d && d->bgpic ? d->bgpic->palette : nullptr;
    const int ddepth = d && d->bgpic ? d->bgpic->depth : 24;
    // the old picture under the destination (area coordinates), then the piece over it
    if (e->oldbitmap || e->oldchunky)
        fx_blit_clipped(e->oldbitmap, e->oldchunky, int(tx - e->x), int(ty - e->y), work, work_plane, 0, 0,
                        pw, ph, e->width, e->height, wb->width, wb->height);
    draw_image(e->state, img->bitmap, int(lx), int(ly), work, work_plane, dpal, ddepth, 0, 0, pw, ph,
               img->width, img->height, wb->width, wb->height, 0, img->mask, img->alpha, img->chunky,
               img->palette, img->pen, -1, -1, -1, nullptr);
    const qmClipRegion *clip = d && d->bgpic ? d->bgpic->clip_region : nullptr;
    draw_image(e->state, work, 0, 0, nullptr, nullptr, nullptr, 0, int(tx), int(ty), pw, ph, wb->width,
               wb->height, e->dispwidth, e->dispheight, draw_flags, nullptr, nullptr, work_plane, dpal, -1,
               -1, -1, -1, clip);
}

void mask_from_pen(int pen, qmBitmap *chunky, qmBitmap *mask, int width, int height, int mode) {
    if (!chunky || !mask || width <= 0 || height <= 0) return;
    width = std::min({width, chunky->width, mask->width});
    height = std::min({height, chunky->height, mask->height});
    gfxb::PlaneLock p(chunky, 0), m(mask, 1);
    if (!p.ok() || !m.ok() || int64_t(m.bpr) * 8 < width || p.bpr < width) return;
    for (int y = 0; y < height; ++y) {
        const uint8_t *pr = p.base + int64_t(y) * p.bpr;
        uint8_t *mr = m.base + int64_t(y) * m.bpr;
        for (int x = 0; x < width; ++x) {
            const uint8_t bit = uint8_t(0x80 >> (x & 7));
            if (mode == 1) {
                if (pr[x] != pen) mr[x >> 3] |= bit;
            } else if (pr[x] == pen) {
                mr[x >> 3] &= uint8_t(~bit);
            }
        }
    }
}

void alpha_through_mask(qmBitmap *target, qmBitmap *mask, qmBitmap *source, int width, int height,
                        int inverted) {
    if (!target || !mask || !source || width <= 0 || height <= 0) return;
    width = std::min({width, target->width, mask->width, source->width});
    height = std::min({height, target->height, mask->height, source->height});
    gfxb::PlaneLock t(target, 1), m(mask, 0), s(source, 0);
    if (!t.ok() || !m.ok() || !s.ok() || int64_t(m.bpr) * 8 < width || t.bpr < width || s.bpr < width) return;
    const bool inv = inverted != 0;
    for (int y = 0; y < height; ++y) {
        uint8_t *tr = t.base + int64_t(y) * t.bpr;
        const uint8_t *mr = m.base + int64_t(y) * m.bpr;
        const uint8_t *sr = s.base + int64_t(y) * s.bpr;
        for (int x = 0; x < width; ++x)
            tr[x] = mask_bit(mr, x) != inv ? sr[x] : 0;
    }
}
