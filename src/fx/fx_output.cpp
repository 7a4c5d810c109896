// How a step's frame reaches the screen: pieces of the new image drawn straight to the display, or
// into the target layer's work images in real-time layer mode and re-composed there; the step flush,
// fills, and seeking to a frame by replaying or by asking the step directly.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "display/display.h"
#include "display/refresh.h"
#include "draw/draw_image.h"
#include "fx/fx_internal.h"
#include "fx/fx_picture.h"
#include "gfx/bitmap_locks.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/damage.h"
#include "layers/layers.h"

namespace {

// Cuts a copy from a source of sw x sh to a target of tw x th at both edges of both; 64-bit sums so that
// positions near the limits of int clip to nothing. False when nothing is left.
bool clip_pair(int64_t *sx, int64_t *sy, int64_t *dx, int64_t *dy, int64_t *w, int64_t *h, int64_t sw,
               int64_t sh, int64_t tw, int64_t th) {
    if (*sx < 0) *dx -= *sx, *w += *sx, *sx = 0;
    if (*sy < 0) *dy -= *sy, *h += *sy, *sy = 0;
    if (*dx < 0) *sx -= *dx, *w += *dx, *dx = 0;
    if (*dy < 0) *sy -= *dy, *h += *dy, *dy = 0;
    *w = std::min({*w, sw - *sx, tw - *dx});
    *h = std::min({*h, sh - *sy, th - *dy});
    return *w > 0 && *h > 0;
}

// Cuts a rectangle to 0, 0, width x height.
bool clip_rect(int64_t *x, int64_t *y, int64_t *w, int64_t *h, int64_t width, int64_t height) {
    if (*x < 0) *w += *x, *x = 0;
    if (*y < 0) *h += *y, *y = 0;
    *w = std::min(*w, width - *x);
    *h = std::min(*h, height - *y);
    return *w > 0 && *h > 0;
}

// Cuts the piece to the effect area (source and target may lie apart, as in seeks).
bool clip_to_area(const qmEffect *e, int *sx, int *sy, int *dx, int *dy, int *w, int *h) {
    int64_t lx = *sx, ly = *sy, tx = *dx, ty = *dy, ww = *w, hh = *h;
    if (!clip_pair(&lx, &ly, &tx, &ty, &ww, &hh, e->width, e->height, e->width, e->height)) return false;
    *sx = int(lx), *sy = int(ly), *dx = int(tx), *dy = int(ty), *w = int(ww), *h = int(hh);
    return true;
}

displayarrayinfo *display() {
    return current_display;
}

const uint32_t *display_palette(displayarrayinfo *d) {
    return d && d->bgpic ? d->bgpic->palette : nullptr;
}

// The pixels of a piece of the new image into the work images: a plain copy, or with `through` only
// where the new image is opaque: through its mask (or, for palette pixels, its transparent pen), or,
// for an alpha channel, stamped where the alpha is not 0 (the work alpha carries the opacity).
void copy_pixels(qmEffect *e, qmImageSet &t, const uint32_t *work_palette, int sx, int sy, int dx, int dy,
                 int w, int h, bool through) {
    if (through && t.chunky && e->chunky && (e->mask || e->pen >= 0)) {
        draw_chunky_to_chunky(e->chunky, sx, sy, t.chunky, dx, dy, w, h, e->palette, work_palette, 8, e->pen,
                              0, PALETTEMODE_PEN, -1, e->mask, nullptr);
    } else if (through && t.bitmap && e->bitmap && e->mask) {
        blit_bitmap_masked(e->bitmap, sx, sy, t.bitmap, dx, dy, w, h, e->mask);
    } else if (through && t.bitmap && e->bitmap && e->alpha) {
        blit_pixels_to_bitmap(e->alpha, sx, sy, t.bitmap, dx, dy, w, h, 0, 0, nullptr, 255, nullptr, 0,
                              e->bitmap, nullptr, 0);
    } else {
        blit_rect_copy(e->bitmap, e->chunky, sx, sy, t.bitmap, t.chunky, dx, dy, w, h);
    }
}

} // namespace

bool fx_clip_pair(int64_t *sx, int64_t *sy, int64_t *dx, int64_t *dy, int64_t *w, int64_t *h, int64_t sw,
                  int64_t sh, int64_t tw, int64_t th) {
    return clip_pair(sx, sy, dx, dy, w, h, sw, sh, tw, th);
}

bool fx_visible_area(const qmEffect *e, int *x, int *y, int *width, int *height) {
    int64_t ax = 0, ay = 0, w = e->width, h = e->height, tx = int64_t(e->x), ty = int64_t(e->y);
    const bool seen =
        e->realtime ? clip_rect(&ax, &ay, &w, &h, e->width, e->height)
                    : clip_pair(&ax, &ay, &tx, &ty, &w, &h, e->width, e->height, e->dispwidth, e->dispheight);
    if (!seen) ax = ay = w = h = 0;
    *x = int(ax), *y = int(ay), *width = int(w), *height = int(h);
    return seen;
}

void fx_blit_clipped(qmBitmap *src, qmBitmap *src_plane, int sx, int sy, qmBitmap *dst, qmBitmap *dst_plane,
                     int dx, int dy, int width, int height, int src_width, int src_height, int dst_width,
                     int dst_height) {
    int64_t lx = sx, ly = sy, tx = dx, ty = dy, w = width, h = height;
    if (!clip_pair(&lx, &ly, &tx, &ty, &w, &h, src_width, src_height, dst_width, dst_height)) return;
    blit_rect_copy(src, src_plane, int(lx), int(ly), dst, dst_plane, int(tx), int(ty), int(w), int(h));
}

bool fx_refresh_fast_path = true;

namespace {

// True when every pixel of the piece (work-image coordinates) is opaque: the work alpha all 255, the
// work mask all set, or, for palette pixels without a plane, no pixel of the layer's transparent pen.
bool piece_opaque(const qmImageSet &t, int pen, int x, int y, int w, int h) {
    if (t.alpha || t.mask) {
        gfxb::PlaneLock p(t.alpha ? t.alpha : t.mask, 0);
        if (!p.ok()) return false;
        for (int r = y; r < y + h; ++r) {
            const uint8_t *row = p.base + int64_t(r) * p.bpr;
            for (int c = x; c < x + w;) {
                if (!t.alpha && !(c & 7) && c + 8 <= x + w) { // a whole byte of the mask at once
                    if (row[c >> 3] != 0xFF) return false;
                    c += 8;
                    continue;
                }
                if (t.alpha ? row[c] != 255 : !(row[c >> 3] >> (7 - (c & 7)) & 1)) return false;
                ++c;
            }
        }
    }
    if (t.bitmap || (t.chunky && pen < 0)) return true;
    if (!t.chunky) return false;
    gfxb::PlaneLock p(t.chunky, 0);
    if (!p.ok()) return false;
    for (int r = y; r < y + h; ++r)
        if (std::memchr(p.base + int64_t(r) * p.bpr + x, pen, size_t(w))) return false;
    return true;
}

// A visible layer above the target, its border and shadow included, reaches into the rectangle.
bool covered_from_above(qmVmState *L, qmLayer *layer, int x, int y, int w, int h) {
    for (qmLayer *l = layer_following(layer); l; l = layer_following(l)) {
        if (l->content_type == OBJ_NOOBJECT || l->hidden || l->held_back || !l->shown_state) continue;
        int bx, by, bw, bh;
        layer_bounds(L, l, l->shown_state, &bx, &by, &bw, &bh);
        if (rects_overlap(x, y, w, h, bx, by, bw, bh)) return true;
    }
    return false;
}

// The layer's work pixels go to the output as they are: RGB onto an RGB picture, or palette pixels
// onto a palette picture of the same palette.
bool same_output(const displayarrayinfo *d, const qmLayer *layer, const qmImageSet &t,
                 const uint32_t *palette) {
    const bool pens_out = d->work_pens || d->back_pens;
    if (!pens_out) return t.bitmap != nullptr;
    const uint32_t *out = display_palette(const_cast<displayarrayinfo *>(d));
    return !t.bitmap && t.chunky && !layer->own_palette && palette && out &&
           std::memcmp(palette, out, 1024) == 0;
}

// A styled layer in real-time mode: its shadow and filtered images follow the work images (its border
// too when the effect shapes it), and the fades of shadow and border follow the effect's progress.
void style_frame(qmEffect *e, qmLayer *layer) {
    fx_drop_style_caches(e, layer);
    if (e->noborderfade) return;
    if (fx_is_blending(e->type)) {
        layer->shadow_fade = layer->border_fade = std::clamp(e->blend, 0, 255) + 1;
        return;
    }
    int64_t v = e->steps > 0 ? int64_t(e->stepno) * 255 / e->steps : 255;
    v = std::clamp<int64_t>(v, 0, 255);
    layer->border_fade = int(e->reverse ? 255 - v : v) + 1;
}

} // namespace

void fx_layer_refresh(qmEffect *e, int x, int y, int width, int height, int flags) {
    displayarrayinfo *d = display();
    qmLayer *layer = e->layer;
    if (!d || !layer || !layer->shown_state) return;
    qmLayerState *s = layer->shown_state;
    const qmImageSet &t = s->transformed;
    const bool styled =
        layer->shadow.on || layer->border.on || layer->has_filters || layer->geometric_filters;
    int64_t sx = x, sy = y, rx = int64_t(s->x) + x, ry = int64_t(s->y) + y, rw = width, rh = height;
    if (styled) {
        if (e->layerprepared) style_frame(e, layer);
        int bx, by, bw, bh;
        layer_bounds(e->state, layer, s, &bx, &by, &bw, &bh);
        rx = bx, ry = by, rw = bw, rh = bh;
    }
    if (!clip_rect(&rx, &ry, &rw, &rh, e->dispwidth, e->dispheight)) return;
    qmBitmap *work = d->work_bitmap, *work_pens = d->work_pens;
    const bool show = !e->scaled || (flags & FXB_WHOLE);
    // the piece straight from the work images when composing could not change it: opaque, on top, with
    // nothing of the layer's own (transparency level, clip region, style) to add
    const qmBitmap *img = t.bitmap ? t.bitmap : t.chunky;
    sx += rx - (int64_t(s->x) + x), sy += ry - (int64_t(s->y) + y);
    int64_t cx = sx, cy = sy, tx = rx, ty = ry, cw = rw, chh = rh;
    const bool fast =
        fx_refresh_fast_path && !styled && img && !layer->hidden && !layer->held_back &&
        !layer->transparency && !s->clip && d->bgpic && layers_output_kind(d) == OUTPUT_DISPLAY &&
        same_output(d, layer, t, s->transformed_palette) &&
        fx_clip_pair(&cx, &cy, &tx, &ty, &cw, &chh, img->width, img->height, e->dispwidth, e->dispheight) &&
        cx == sx && cy == sy && cw == rw && chh == rh &&
        piece_opaque(t, layer->transparent_pen, int(sx), int(sy), int(rw), int(rh)) &&
        !covered_from_above(e->state, layer, int(rx), int(ry), int(rw), int(rh)) &&
        !(display_services.bgpic_overlaps_sprite &&
          display_services.bgpic_overlaps_sprite(d->bgpic, int(rx), int(ry), int(rw), int(rh)));
    if (fast && (work || work_pens)) {
        // through the work picture, so that it keeps what the window shows
        blit_rect_copy(work ? t.bitmap : nullptr, work ? nullptr : t.chunky, int(sx), int(sy), work,
                       work_pens, int(rx), int(ry), int(rw), int(rh));
    } else if (fast) {
        refresh_rect(t.bitmap, int(sx), int(sy), d, int(rx), int(ry), int(rw), int(rh),
                     t.bitmap ? nullptr : t.chunky, s->transformed_palette, 0);
        return;
    } else if (display_services.composite_region) {
        display_services.composite_region(e->state, d, int(rx), int(ry), int(rw), int(rh), 0);
    }
    if (show && (work || work_pens))
        refresh_rect(work, int(rx), int(ry), d, int(rx), int(ry), int(rw), int(rh), work_pens,
                     display_palette(d), 1);
}

void fx_layer_blit(qmEffect *e, int sx, int sy, int dx, int dy, int width, int height, int flags) {
    if (!e->layer || !e->layer->shown_state) return;
    qmImageSet &t = e->layer->shown_state->transformed;
    if (!clip_to_area(e, &sx, &sy, &dx, &dy, &width, &height)) return;
    const bool second = !(flags & FXB_NOSECOND);
    if (flags & FXB_ERASE) {
        if (t.alpha) {
            const int v = (flags & FXB_OPAQUE) ? 255 : 0;
            fill_plane_rect(t.alpha, dx, dy, width, height, v);
            if (second && e->layeralpha) fill_plane_rect(e->layeralpha, dx, dy, width, height, v);
        } else if (t.mask) {
            const int mode = (flags & FXB_OPAQUE) ? MASKVISIBLE : MASKINVISIBLE;
            fill_mask_rect(t.mask, dx, dy, width, height, mode);
            if (second && e->layermask) fill_mask_rect(e->layermask, dx, dy, width, height, mode);
        }
    } else {
        const int mask_mode = (flags & FXB_ADD) ? MASKOR : MASKVANILLACOPY;
        if (e->mask && t.mask) {
            blit_mask(e->mask, sx, sy, t.mask, dx, dy, width, height, mask_mode, nullptr, 0);
            if (second && e->layermask) fill_mask_rect(e->layermask, dx, dy, width, height, MASKVISIBLE);
        } else if (e->alpha && t.alpha) {
            blit_plane(e->alpha, sx, sy, t.alpha, dx, dy, width, height, flags & FXB_ADD, 0);
            if (second && e->layeralpha) fill_plane_rect(e->layeralpha, dx, dy, width, height, 255);
        } else if (t.mask) {
            if (e->chunky && e->pen >= 0)
                plane_to_mask(e->chunky, sx, sy, t.mask, dx, dy, width, height, mask_mode, 0, e->pen);
            else
                fill_mask_rect(t.mask, dx, dy, width, height, MASKVISIBLE);
            if (second && e->layermask) fill_mask_rect(e->layermask, dx, dy, width, height, MASKVISIBLE);
        } else if (t.alpha) {
            fill_plane_rect(t.alpha, dx, dy, width, height, 255);
            if (second && e->layeralpha) fill_plane_rect(e->layeralpha, dx, dy, width, height, 255);
        }
        copy_pixels(e, t, e->layer->shown_state->transformed_palette, sx, sy, dx, dy, width, height,
                    flags & FXB_THROUGH);
    }
    if (!(flags & FXB_NOSHOW)) fx_layer_refresh(e, dx, dy, width, height, flags);
}

namespace {

// The one routine behind the pictures: a transparent pen belongs to palette pixels only.
qmFxPicture picture_of(const qmEffect *e, qmBitmap *bitmap, qmBitmap *chunky, qmBitmap *mask, qmBitmap *alpha,
                       const uint32_t *palette, int pen) {
    return {bitmap, chunky, mask, alpha, palette, chunky ? pen : -1, e->width, e->height};
}

} // namespace

qmFxPicture fx_new_picture(const qmEffect *e, bool transparency) {
    if (!transparency) return picture_of(e, e->bitmap, e->chunky, nullptr, nullptr, e->palette, -1);
    return picture_of(e, e->bitmap, e->chunky, e->mask, e->alpha, e->palette, e->pen);
}

qmFxPicture fx_old_picture(const qmEffect *e) {
    return picture_of(e, e->oldbitmap, e->oldchunky, nullptr, nullptr, e->oldpalette, -1);
}

void fx_layer_blit_picture(qmEffect *e, const qmFxPicture &pic, int sx, int sy, int dx, int dy, int width,
                           int height, int flags) {
    // fx_layer_blit draws from the new image's fields: they stand for this picture meanwhile
    qmBitmap *bitmap = e->bitmap, *mask = e->mask, *alpha = e->alpha, *chunky = e->chunky;
    uint32_t *palette = e->palette;
    const int pen = e->pen;
    e->bitmap = pic.bitmap, e->mask = pic.mask, e->alpha = pic.alpha, e->chunky = pic.chunky;
    e->palette = const_cast<uint32_t *>(pic.palette);
    e->pen = pic.chunky ? pic.pen : -1;
    fx_layer_blit(e, sx, sy, dx, dy, width, height, flags);
    e->bitmap = bitmap, e->mask = mask, e->alpha = alpha, e->chunky = chunky;
    e->palette = palette, e->pen = pen;
}

int fx_draw_new(qmEffect *e, int sx, int sy, int width, int height) {
    if (e->realtime) {
        int flags = (e->norefresh || e->layerstyled || e->fxblit) ? FXB_NOSHOW : 0;
        if (e->reverse) flags |= FXB_ERASE;
        fx_layer_blit(e, sx, sy, sx, sy, width, height, flags);
        return 0;
    }
    // the piece on the display, cut to the area and to the display
    int64_t lx = sx, ly = sy, w = width, h = height;
    if (!clip_rect(&lx, &ly, &w, &h, e->width, e->height)) return 0;
    int64_t tx = e->x + lx, ty = e->y + ly;
    if (!clip_pair(&lx, &ly, &tx, &ty, &w, &h, e->width, e->height, e->dispwidth, e->dispheight)) return 0;
    displayarrayinfo *d = display();
    const qmClipRegion *clip = d && d->bgpic ? d->bgpic->clip_region : nullptr;
    draw_image(e->state, e->bitmap, int(lx), int(ly), nullptr, nullptr, nullptr, 0, int(tx), int(ty), int(w),
               int(h), e->width, e->height, e->dispwidth, e->dispheight, e->drawflags, e->mask, e->alpha,
               e->chunky, e->palette, e->pen, -1, -1, -1, clip);
    return 0;
}

void fx_step_flush(qmEffect *e) {
    if (!e->norefresh) {
        displayarrayinfo *d = display();
        if (e->layerstyled || (e->fxblit && e->realtime)) {
            if (e->layer && e->layer->shown_state)
                fx_layer_refresh(e, 0, 0, e->layer->shown_state->width, e->layer->shown_state->height,
                                 FXB_WHOLE);
        } else if (e->scaled && d) {
            refresh_rect(d->work_bitmap, 0, 0, d, 0, 0, e->dispwidth, e->dispheight, d->work_pens,
                         display_palette(d), 1);
        } else if (e->fxblit && d) {
            fx_blit(e->state, e->x, e->y, d, e->x, e->y, e->width, e->height);
        }
    }
    e->stepno++;
}

void fx_fill_rect(qmEffect *e, int x, int y, int width, int height, uint32_t colour, int pen, int flags) {
    if (width <= 0 || height <= 0) return;
    if (e->realtime) {
        if (!e->layer || !e->layer->shown_state) return;
        qmImageSet &t = e->layer->shown_state->transformed;
        int sx = x, sy = y;
        if (!clip_to_area(e, &sx, &sy, &x, &y, &width, &height)) return;
        if (t.chunky)
            fill_plane_rect(t.chunky, x, y, width, height, pen);
        else if (t.bitmap)
            fill_bitmap_rect(t.bitmap, x, y, width, height, colour);
        if (!(flags & FXB_NOSHOW)) fx_layer_refresh(e, x, y, width, height, flags);
        return;
    }
    displayarrayinfo *d = display();
    if (!d) return;
    int64_t rx = x, ry = y, rw = width, rh = height;
    if (!clip_rect(&rx, &ry, &rw, &rh, e->dispwidth, e->dispheight)) return;
    qmBitmap *rgb = nullptr, *pens = nullptr;
    if (e->scaled && !e->chunkyout)
        rgb = d->work_bitmap, pens = d->work_pens;
    else if (e->fxblit)
        rgb = d->back_bitmap, pens = d->back_pens;
    if (rgb)
        fill_bitmap_rect(rgb, int(rx), int(ry), int(rw), int(rh), colour);
    else if (pens)
        fill_plane_rect(pens, int(rx), int(ry), int(rw), int(rh), pen);
    else
        draw_image(e->state, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, int(rx), int(ry), int(rw), int(rh),
                   int(rw), int(rh), e->dispwidth, e->dispheight, e->drawflags & ~DRAW_NOREFRESH, nullptr,
                   nullptr, nullptr, nullptr, int(colour | 0xFF000000u), -1, -1, -1, nullptr);
}

int fx_seek(int count, qmEffect *e, int force) {
    if (count < 0) count = 0;
    if (count > e->steps) count = e->steps;
    int finished = 0;
    if (fx_seeks_directly(e->type)) {
        e->phase = 2;
        e->stepno = count;
        const int err = e->step(e, &finished);
        e->phase = 1;
        return err;
    }
    // the layer's transformed set holds work images only when the effect gave it some (a scroll moves
    // the layer with its own images, which must stay as they are)
    qmImageSet *t =
        e->layerprepared && e->layer && e->layer->shown_state ? &e->layer->shown_state->transformed : nullptr;
    if (!force && count == e->stepno && t) {
        // the work images again from the progress planes and the new image
        if (t->mask && e->layermask) {
            blit_mask(e->layermask, 0, 0, t->mask, 0, 0, e->width, e->height, MASKVANILLACOPY, nullptr, 0);
            if (e->mask) blit_mask(e->mask, 0, 0, t->mask, 0, 0, e->width, e->height, MASKAND, nullptr, 0);
        } else if (t->alpha && e->layeralpha) {
            blit_plane(e->layeralpha, 0, 0, t->alpha, 0, 0, e->width, e->height, 0, 0);
        }
        blit_rect_copy(e->bitmap, e->chunky, 0, 0, t->bitmap, t->chunky, 0, 0, e->width, e->height);
        return 0;
    }
    if (t)
        fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height,
                      e->reverse ? FXB_ERASE | FXB_NOSHOW | FXB_OPAQUE : FXB_ERASE | FXB_NOSHOW);
    e->norefresh = 1;
    e->stepno = 0;
    int err = 0;
    for (int i = 0; i < count && !err; ++i)
        err = e->step(e, &finished);
    e->stepno = count;
    e->norefresh = 0;
    return err;
}
