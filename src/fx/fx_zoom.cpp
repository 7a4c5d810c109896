// Stretch and zoom (55 to 69): the new image scaled into a rectangle growing from an edge, a middle
// line or a corner; zoom in and zoom out (118, 119): the old picture shrinking to the centre or
// magnified toward it, then the new image from there; strange push (99, 100): the new image sliding in
// from both sides at once on alternate rows. Every member draws any frame directly (phase 2).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "fx/fx_pieces.h"
#include "fx/fx_scaled.h"
#include "fx/transition.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layers.h"
#include "os/qmos.h"

namespace {

struct Rect64 {
    int64_t x, y, w, h;
    bool empty() const { return w <= 0 || h <= 0; }
};

// The standard flags of a piece drawn into the layer by these effects.
int piece_flags(const qmEffect *e) {
    return (e->norefresh || e->layerstyled || e->fxblit || e->phase == 2) ? FXB_NOSHOW : 0;
}

// --- stretch and zoom ---

struct Stretch {
    int64_t p;
    Rect64 last; // the rectangle drawn last
    int rising;  // P grows
};

bool falls_on_show(int type) {
    return type == 56 || type == 58;
}

int64_t stretch_size(const qmEffect *e) {
    switch (e->type) {
    case 55:
    case 56:
    case 60: return e->width;
    case 57:
    case 58:
    case 59: return e->height;
    default: return std::max(e->width, e->height);
    }
}

// The rectangle of a rectangle side (extent) `g` along the moving dimension.
Rect64 stretch_rect(const qmEffect *e, int64_t g) {
    const int64_t W = e->width, H = e->height;
    if (g <= 0) return {0, 0, 0, 0};
    switch (e->type) {
    case 55: return {0, 0, g, H};
    case 56: return {W - g, 0, g, H};
    case 57: return {0, 0, W, g};
    case 58: return {0, H - g, W, g};
    case 59: return {0, (H - g) / 2, W, g};
    case 60: return {(W - g) / 2, 0, g, H};
    default: break;
    }
    const int64_t mx = std::max(W, H), mn = std::min(W, H);
    const int64_t small = std::max<int64_t>(int64_t(std::floor(double(mn) / double(mx) * double(g))), 1);
    const int64_t w = W >= H ? g : small, h = W >= H ? small : g;
    const int64_t cx = (W - w) / 2, cy = (H - h) / 2, rx = W - w, by = H - h;
    switch (e->type) {
    case 61: return {cx, cy, w, h};
    case 62: return {cx, 0, w, h};
    case 63: return {rx, 0, w, h};
    case 64: return {rx, cy, w, h};
    case 65: return {rx, by, w, h};
    case 66: return {cx, by, w, h};
    case 67: return {0, by, w, h};
    case 68: return {0, cy, w, h};
    default: return {0, 0, w, h};
    }
}

// Makes the layer transparent where `last` is and `cur` is not (cur lies inside last).
void erase_between(qmEffect *e, const Rect64 &last, const Rect64 &cur, int flags) {
    flags |= FXB_ERASE;
    if (last.empty()) return;
    if (cur.empty()) {
        fx_layer_blit(e, int(last.x), int(last.y), int(last.x), int(last.y), int(last.w), int(last.h), flags);
        return;
    }
    const Rect64 strips[4] = {
        {last.x, last.y, last.w, cur.y - last.y},
        {last.x, cur.y + cur.h, last.w, last.y + last.h - cur.y - cur.h},
        {last.x, cur.y, cur.x - last.x, cur.h},
        {cur.x + cur.w, cur.y, last.x + last.w - cur.x - cur.w, cur.h},
    };
    for (const Rect64 &r : strips)
        if (!r.empty()) fx_layer_blit(e, int(r.x), int(r.y), int(r.x), int(r.y), int(r.w), int(r.h), flags);
}

int stretch_step(qmEffect *e, int *finished) {
    const int64_t S = stretch_size(e);
    if (!finished) {
        auto *st = fx_private_setup<Stretch>(e);
        if (!st) return ERR_MEM;
        const int s = fx_step_size(e->speed, int(S), 30, 10, 80);
        e->speed = s;
        st->rising = falls_on_show(e->type) == bool(e->reverse);
        st->p = st->rising ? s : S - s;
        st->last = e->reverse ? Rect64{0, 0, e->width, e->height} : Rect64{0, 0, 0, 0};
        e->steps = fx_step_count(int(S - s), s, 0);
        return 0;
    }
    auto *st = static_cast<Stretch *>(e->priv);
    const int64_t s = e->speed;
    if (e->phase == 2) st->p = st->rising ? s * e->stepno : S - s * e->stepno;
    // the side of the rectangle along the moving dimension
    int64_t g = falls_on_show(e->type) ? S - st->p : st->p;
    g = std::clamp<int64_t>(g, 0, S);
    bool done = false;
    if (!e->reverse && g >= S) done = true;
    if (e->reverse && g < 1) done = true, g = 0;
    const Rect64 cur = stretch_rect(e, g);
    const int flags = piece_flags(e);
    if (e->realtime) {
        if (e->phase == 2)
            fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_ERASE | FXB_NOSHOW);
        else if (e->reverse)
            erase_between(e, st->last, cur, flags);
    }
    int err = 0;
    if (!cur.empty())
        err = fx_draw_scaled(e, fx_new_picture(e, true), 0, 0, e->width, e->height, cur.x, cur.y, cur.w,
                             cur.h, flags, FXS_OVER_OLD);
    st->last = cur;
    st->p += st->rising ? s : -s;
    if (err || e->phase == 2) return err;
    *finished = done;
    if (!cur.empty() || e->reverse)
        fx_step_flush(e);
    else
        e->stepno++;
    return 0;
}

// --- zoom in and zoom out ---

struct ZoomInOut {
    int64_t p;
    Rect64 last;
};

int zoominout_step(qmEffect *e, int *finished) {
    const int64_t W = e->width, H = e->height, mx = std::max(W, H), mn = std::min(W, H);
    if (!finished) {
        auto *z = fx_private_setup<ZoomInOut>(e);
        if (!z) return ERR_MEM;
        const int s = fx_step_size(e->speed, int(mx), 60, 30, 120);
        e->speed = s;
        z->p = s;
        z->last = {0, 0, W, H};
        e->steps = fx_step_count(int(2 * mx - s), s, 0);
        if (e->type == 118 && e->parameter == -1) e->parameter = 0;
        return 0;
    }
    auto *z = static_cast<ZoomInOut *>(e->priv);
    const int64_t s = e->speed;
    if (e->phase == 2) z->p = s * e->stepno;
    bool done = false;
    Rect64 cur = {0, 0, W, H};
    if (z->p >= 2 * mx) {
        z->p = 2 * mx, done = true;
    } else {
        const int64_t g = std::max<int64_t>(std::llabs(mx - z->p), 1);
        const int64_t small =
            std::max<int64_t>(int64_t(std::floor(double(g) * double(mn) / double(mx) + 1)), 1);
        cur.w = W >= H ? g : small, cur.h = W >= H ? small : g;
        cur.x = (W - cur.w) / 2, cur.y = (H - cur.h) / 2;
    }
    const bool old_shown = z->p <= mx;
    const qmFxPicture pic = old_shown ? fx_old_picture(e) : fx_new_picture(e, false);
    const int flags = piece_flags(e);
    int err = 0;
    if (e->type == 118) {
        const uint32_t colour = fx_fill_colour(e->parameter);
        const int depth = old_shown ? e->olddepth : e->depth;
        const int pen =
            fx_fill_pen(colour, pic.palette ? pic.palette : e->palette, pic.palette ? depth : e->depth);
        if (e->phase == 2) {
            fx_fill_rect(e, 0, 0, int(W), int(H), colour, pen, FXB_NOSHOW);
        } else {
            // the border between the last rectangle and this one; also when the new image first shows
            // smaller than the old picture's last rectangle, which must not stay behind
            const Rect64 &l = z->last;
            const Rect64 strips[4] = {
                {l.x, l.y, cur.x - l.x + 1, l.h},
                {l.x, l.y, l.w, cur.y - l.y + 1},
                {cur.x + cur.w - 1, l.y, l.x + l.w - cur.w - cur.x + 1, l.h},
                {l.x, cur.y + cur.h - 1, l.w, l.y + l.h - cur.h - cur.y + 1},
            };
            for (const Rect64 &r : strips)
                if (!r.empty()) fx_fill_rect(e, int(r.x), int(r.y), int(r.w), int(r.h), colour, pen, flags);
        }
        z->last = cur;
        err = fx_draw_scaled(e, pic, 0, 0, int(W), int(H), cur.x, cur.y, cur.w, cur.h, flags);
    } else {
        err = fx_draw_scaled(e, pic, int(cur.x), int(cur.y), int(cur.w), int(cur.h), 0, 0, W, H, flags);
    }
    z->p += s;
    if (err || e->phase == 2) return err;
    *finished = done;
    fx_step_flush(e);
    return 0;
}

// --- strange push ---

struct StrangePush {
    int64_t p;
    qmBitmap *work, *work_pens;   // display mode: the old picture with the pieces drawn over it
    qmBitmap *mask[2], *alpha[2]; // the row halves of the new image's transparency
};

void free_halves(StrangePush *sp) {
    for (int i = 0; i < 2; ++i) {
        if (sp->mask[i]) free_mask(sp->mask[i]), sp->mask[i] = nullptr;
        if (sp->alpha[i]) free_alpha(sp->alpha[i]), sp->alpha[i] = nullptr;
    }
}

void strangepush_release(qmEffect *e, int) {
    auto *sp = static_cast<StrangePush *>(e->priv);
    free_halves(sp);
    free_image_parts(&sp->work, nullptr, nullptr, &sp->work_pens, nullptr);
}

// The two row halves of the new image's transparency: half 0 keeps the odd rows, half 1 the even rows.
// An alpha channel is halved beside the mask, since the layer blits pixels through the mask.
int strangepush_masks(qmEffect *e) {
    auto *sp = static_cast<StrangePush *>(e->priv);
    free_halves(sp);
    const int w = e->width, h = e->height;
    for (int half = 0; half < 2; ++half) {
        qmBitmap *m = alloc_mask(e->bitmap, w, h, 1, nullptr, 0);
        if (!m) return ERR_ALLOCMASK;
        sp->mask[half] = m;
        if (e->mask)
            blit_mask(e->mask, 0, 0, m, 0, 0, w, h, MASKVANILLACOPY, nullptr, 0);
        else if (e->chunky && e->pen >= 0)
            plane_to_mask(e->chunky, 0, 0, m, 0, 0, w, h, MASKVANILLACOPY, 0, e->pen);
        else
            fill_mask_rect(m, 0, 0, w, h, MASKVISIBLE);
        if (e->alpha) {
            if (!(sp->alpha[half] = alloc_alpha(w, h, 1, nullptr, 0))) return ERR_ALLOCALPHA;
            blit_plane(e->alpha, 0, 0, sp->alpha[half], 0, 0, w, h, 0, 0);
        }
        for (int y = half; y < h; y += 2) {
            fill_mask_rect(m, 0, y, w, 1, MASKINVISIBLE);
            if (sp->alpha[half]) fill_plane_rect(sp->alpha[half], 0, y, w, 1, 0);
        }
    }
    return 0;
}

// A piece of the new image through a row half, into the layer or the work picture, cut to the part
// of the area that can be seen (the row halves follow the source rows, which move with the cut).
void strangepush_piece(qmEffect *e, StrangePush *sp, int half, int64_t sx, int64_t sy, int64_t dx, int64_t dy,
                       int64_t w, int64_t h, const Rect64 &seen) {
    int64_t vx = dx - seen.x, vy = dy - seen.y;
    if (!fx_clip_pair(&sx, &sy, &vx, &vy, &w, &h, e->width, e->height, seen.w, seen.h)) return;
    dx = vx + seen.x, dy = vy + seen.y;
    if (e->realtime) {
        const qmFxPicture through = {e->bitmap,  e->chunky, sp->mask[half], sp->alpha[half],
                                     e->palette, -1,        e->width,       e->height};
        fx_layer_blit_picture(e, through, int(sx), int(sy), int(dx), int(dy), int(w), int(h),
                              FXB_ADD | FXB_THROUGH | FXB_NOSHOW);
        return;
    }
    draw_image(e->state, e->bitmap, int(sx), int(sy), sp->work, sp->work_pens, e->oldpalette,
               sp->work_pens ? fx_old_depth(e) : 24, int(dx), int(dy), int(w), int(h), e->width, e->height,
               e->width, e->height, DRAW_TARGETONLY | DRAW_NOSPRITES | DRAW_NOCLIPREGION, sp->mask[half],
               sp->alpha[half], e->chunky, e->palette, -1, -1, -1, -1, nullptr);
}

int strangepush_step(qmEffect *e, int *finished) {
    const int64_t W = e->width, H = e->height, S = e->type == 99 ? W : H;
    if (!finished) {
        auto *sp = fx_private_setup<StrangePush>(e);
        if (!sp) return ERR_MEM;
        int64_t s = fx_step_size(e->speed, int(S), 60, 30, 120);
        if (s <= 0) s = 2;
        if (s & 1) s = s + 1 > INT32_MAX ? s - 1 : s + 1;
        e->speed = int(s);
        if (!e->realtime) {
            const bool pens = e->oldchunky && !e->oldbitmap;
            if (alloc_chunky_or_bitmap(int(W), int(H), pens, &sp->work, &sp->work_pens))
                return pens ? ERR_ALLOCCHUNKY : ERR_BITMAP;
            blit_rect_copy(e->oldbitmap, e->oldchunky, 0, 0, sp->work, sp->work_pens, 0, 0, int(W), int(H));
        }
        if (int err = strangepush_masks(e)) return err;
        sp->p = e->reverse ? S - s : s;
        e->steps = fx_step_count(int(S - s), int(s), 0);
        return 0;
    }
    auto *sp = static_cast<StrangePush *>(e->priv);
    const int64_t s = e->speed;
    if (e->phase == 2) {
        if (int err = strangepush_masks(e)) return err;
        sp->p = e->reverse ? S - s * e->stepno : s * e->stepno;
    }
    bool done = false;
    if (!e->reverse && sp->p >= S) sp->p = S, done = true;
    if (e->reverse && sp->p <= 0) sp->p = 0, done = true;
    const int64_t p = sp->p;
    // a display frame shows only the work picture's visible part: the rest is left as it is
    int vx, vy, vw, vh;
    fx_visible_area(e, &vx, &vy, &vw, &vh);
    const Rect64 seen = {vx, vy, vw, vh};
    if (e->realtime)
        fx_layer_blit(e, 0, 0, 0, 0, int(W), int(H), FXB_ERASE | FXB_NOSHOW);
    else if ((e->mask || e->alpha || (e->chunky && e->pen >= 0)) && !seen.empty())
        blit_rect_copy(e->oldbitmap, e->oldchunky, vx, vy, sp->work, sp->work_pens, vx, vy, vw, vh);
    if (e->type == 99) {
        strangepush_piece(e, sp, 0, W - p, 0, 0, 0, p, H, seen);
        strangepush_piece(e, sp, 1, 0, 0, W - p, 0, p, H, seen);
    } else {
        strangepush_piece(e, sp, 0, 0, H - p, 0, 0, W, p, seen);
        strangepush_piece(e, sp, 1, 0, 0, 0, H - p, W, p, seen);
    }
    if (e->realtime) {
        // the pieces were drawn unseen; the area shows once both are in
        if (!e->norefresh && !e->layerstyled && !e->fxblit && e->phase != 2)
            fx_layer_refresh(e, 0, 0, int(W), int(H), 0);
    } else if (e->phase != 2) {
        fx_draw_opaque(e, sp->work, sp->work_pens, e->oldpalette, 0, 0, W, H);
    }
    sp->p += e->reverse ? -s : s;
    if (e->phase == 2) return 0;
    *finished = done;
    fx_step_flush(e);
    return 0;
}

} // namespace

int fx_stretch_step(qmEffect *e, int *finished) {
    return stretch_step(e, finished);
}

int fx_zoominout_step(qmEffect *e, int *finished) {
    return zoominout_step(e, finished);
}

int fx_strangepush_step(qmEffect *e, int *finished) {
    return strangepush_step(e, finished);
}

void fx_strangepush_release(qmEffect *e, int final) {
    strangepush_release(e, final);
}
