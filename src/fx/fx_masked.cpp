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

// The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 shifted right by 5.
bool mask_bit(const uint8_t *row, int x) {
    return (row[x >> 3] >> (7 - (x & 7))) & 1;
}

// The piece into the target layer's work images, shown unless the output waits for the flush.
void layer_piece(qmEffect *e, const qmFxPicture *img, int sx, int sy, int dx, int dy, int w, int h,
                 int flags) {
    // The work images change either way and only the refresh is held back. With fxblit,
    // fx_step_flush then refreshes the whole layer once per step; norefresh is what fx_seek sets
    // while it replays steps.
    if (e->fxblit || e->norefresh) flags |= FXB_NOSHOW;
    fx_layer_blit_picture(e, *img, sx, sy, dx, dy, w, h, flags);
}

// The masked piece with its destination in 64 bits, so that far areas never wrap.
void masked_piece(qmEffect *e, const qmFxPicture *img, int sx, int sy, int64_t dx, int64_t dy, int width,
                  int height, qmBitmap *work, qmBitmap *work_plane, int draw_flags, int layer_flags) {
    if (!e || !img || width <= 0 || height <= 0) return;
    // This branch comes before the test of the work images because it never uses them, so both may
    // be null in real-time mode.
    if (e->realtime) {
        // Layer positions count from the effect's corner: with e->x = 100, a dx of 130 becomes 30.
        int64_t lx = sx, ly = sy, tx = dx - e->x, ty = dy - e->y, w = width, h = height;
        if (!fx_clip_pair(&lx, &ly, &tx, &ty, &w, &h, img->width, img->height, e->width, e->height)) return;
        layer_piece(e, img, int(lx), int(ly), int(tx), int(ty), int(w), int(h), layer_flags);
        return;
    }
    if (!work && !work_plane) return;
    int64_t lx = sx, ly = sy, tx = dx, ty = dy, w = width, h = height;
    // Cutting at the left or top edge moves the source along: sx = 0, dx = -20, width 50 becomes
    // sx = 20, dx = 0, width 30. What is left lies inside picture and display, so the casts to int
    // below lose nothing.
    if (!fx_clip_pair(&lx, &ly, &tx, &ty, &w, &h, img->width, img->height, e->dispwidth, e->dispheight))
        return;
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
    // Pixels that the mask, alpha or pen leaves out keep what the work images hold, which is why
    // the old picture has to go in first. Without an old picture they keep their earlier content.
    draw_image(e->state, img->bitmap, int(lx), int(ly), work, work_plane, dpal, ddepth, 0, 0, pw, ph,
               img->width, img->height, wb->width, wb->height, 0, img->mask, img->alpha, img->chunky,
               img->palette, img->pen, -1, -1, -1, nullptr);
    const qmClipRegion *clip = d && d->bgpic ? d->bgpic->clip_region : nullptr;
    // Transparency was settled in the work images, so no mask, alpha or pen is passed here. The
    // caller's draw_flags and the clip region apply only to this last draw.
    draw_image(e->state, work, 0, 0, nullptr, nullptr, nullptr, 0, int(tx), int(ty), pw, ph, wb->width,
               wb->height, e->dispwidth, e->dispheight, draw_flags, nullptr, nullptr, work_plane, dpal, -1,
               -1, -1, -1, clip);
}

} // namespace

void fx_masked_piece(qmEffect *e, const qmFxPicture *img, int sx, int sy, int dx, int dy, int width,
                     int height, qmBitmap *work, qmBitmap *work_plane, int draw_flags, int layer_flags) {
    masked_piece(e, img, sx, sy, dx, dy, width, height, work, work_plane, draw_flags, layer_flags);
}

void fx_masked_area_piece(qmEffect *e, const qmFxPicture *img, int x, int y, int width, int height,
                          qmBitmap *work, qmBitmap *work_plane, int draw_flags, int layer_flags) {
    // e->x is read below, before masked_piece makes its own null test.
    if (!e) return;
    // In real-time mode masked_piece takes the effect position off again, so the piece lands at
    // (x, y) of the layer.
    masked_piece(e, img, x, y, int64_t(e->x) + x, int64_t(e->y) + y, width, height, work, work_plane,
                 draw_flags, layer_flags);
}

void fx_masked_old_picture(qmEffect *e, qmBitmap *work, qmBitmap *work_plane) {
    if (!e || (!e->oldbitmap && !e->oldchunky)) return;
    // This picture carries no mask, alpha or pen, so it covers the area completely.
    const qmFxPicture old = fx_old_picture(e);
    fx_masked_area_piece(e, &old, 0, 0, e->width, e->height, work, work_plane, e->drawflags, 0);
}

// Each mode changes bits one way only, so the result depends on what the mask held before: over a
// clear mask, mode 1 with pen 3 turns pixels 3 5 3 into bits 0 1 0. Any mode other than 1 clears.
void mask_from_pen(int pen, qmBitmap *chunky, qmBitmap *mask, int width, int height, int mode) {
    if (!chunky || !mask || width <= 0 || height <= 0) return;
    width = std::min({width, chunky->width, mask->width});
    height = std::min({height, chunky->height, mask->height});
    gfxb::PlaneLock p(chunky, 0), m(mask, 1);
    // A mask row holds eight pixels per byte, a pen row one: width 20 needs 3 mask bytes but 20
    // pen bytes. Shorter rows would be overrun, so nothing is drawn.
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
    // Any nonzero value becomes true, so that it can be compared with a single mask bit below. A
    // set bit with inv true compares equal and writes 0; a clear one copies the source byte.
    const bool inv = inverted != 0;
    for (int y = 0; y < height; ++y) {
        uint8_t *tr = t.base + int64_t(y) * t.bpr;
        const uint8_t *mr = m.base + int64_t(y) * m.bpr;
        const uint8_t *sr = s.base + int64_t(y) * s.bpr;
        for (int x = 0; x < width; ++x)
            tr[x] = mask_bit(mr, x) != inv ? sr[x] : 0;
    }
}
