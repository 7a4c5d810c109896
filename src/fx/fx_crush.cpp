// Crush (120 to 123): the new image grows from an edge while the old picture is squeezed into the
// rest; flip coin (124 to 127): the old picture shrinks to a line and the new image grows out of it;
// turn down (128 to 131): one half of the picture folds over like a page. Every member draws any
// frame directly (phase 2).
#include <algorithm>
#include <cstdlib>

#include "engine/errcodes.h"
#include "fx/fx_pieces.h"
#include "fx/fx_scaled.h"
#include "fx/transition.h"
#include "os/qmos.h"

namespace {

struct Crush {
    int64_t p;
    int64_t px, py, pw, ph; // flip coin: the picture rectangle drawn last
    int redrawn;            // the pictures composed again for this frame (fx_redraw_behind)
};

// The moving dimension.
int64_t crush_size(const qmEffect *e) {
    switch (e->type) {
    case 120:
    case 121:
    case 126:
    case 127:
    case 130:
    case 131: return e->width;
    default: return e->height;
    }
}

// Pieces go unseen into the layer when the frame is shown whole or not at all.
int crush_flags(const qmEffect *e) {
    return (e->fxblit || e->norefresh || e->phase == 2) ? FXB_NOSHOW : 0;
}

int draw_whole(qmEffect *e, const qmFxPicture &pic, int64_t dx, int64_t dy, int64_t dw, int64_t dh) {
    return fx_draw_scaled(e, pic, 0, 0, e->width, e->height, dx, dy, dw, dh, crush_flags(e));
}

int crush_frame(qmEffect *e, Crush *c, bool *done) {
    const int64_t W = e->width, H = e->height, S = crush_size(e);
    if (c->p >= S) c->p = S, *done = true;
    const int64_t p = c->p;
    int64_t nx = 0, ny = 0, nw = W, nh = H, ox = 0, oy = 0, ow = W, oh = H;
    switch (e->type) {
    case 120: nw = p, ox = p, ow = W - p; break;
    case 121: nx = W - p, nw = p, ow = W - p; break;
    case 122: nh = p, oy = p, oh = H - p; break;
    default: ny = H - p, nh = p, oh = H - p; break;
    }
    if (int err = draw_whole(e, fx_new_picture(e, false), nx, ny, nw, nh)) return err;
    return draw_whole(e, fx_old_picture(e), ox, oy, ow, oh); // nothing when the rest is empty
}

struct Strip {
    int64_t x, y, w, h;
};

int flipcoin_frame(qmEffect *e, Crush *c, bool *done) {
    const int64_t W = e->width, H = e->height, S = crush_size(e);
    if (c->p >= 2 * S) c->p = 2 * S, *done = true;
    const int64_t p = c->p, ext = std::max<int64_t>(std::llabs(S - p), 1);
    int64_t x = 0, y = 0, w = W, h = H;
    switch (e->type) {
    case 124: y = (H - ext) / 2, h = ext; break;
    case 125: y = H - ext, h = ext; break;
    case 126: x = (W - ext) / 2, w = ext; break;
    default: x = W - ext, w = ext; break;
    }
    const bool old_shown = p <= S;
    const qmFxPicture pic = old_shown ? fx_old_picture(e) : fx_new_picture(e, false);
    const uint32_t colour = fx_fill_colour(e->parameter);
    // palette pictures fill with the nearest pen; the layer's work pixels hold the new image's pens
    const uint32_t *pal = pic.palette ? pic.palette : e->palette;
    const int pen = fx_fill_pen(colour, pal, pic.palette && old_shown ? e->olddepth : e->depth);
    const int flags = crush_flags(e);
    if (e->phase == 2) fx_fill_rect(e, 0, 0, int(W), int(H), colour, pen, FXB_NOSHOW);
    // the strips between the last picture rectangle and this one; also when the new image first shows
    // smaller than the old picture's last line, which must not stay behind
    if (e->phase != 2) {
        const int64_t px = c->px, py = c->py, pw = c->pw, ph = c->ph;
        Strip strips[2] = {};
        switch (e->type) {
        case 124:
            strips[0] = {px, py, pw, y - py + 1}, strips[1] = {px, ext + y - 1, pw, py + ph - ext - y + 1};
            break;
        case 125: strips[0] = {0, py, pw, ph - ext}; break;
        case 126:
            strips[0] = {px, py, x - px + 1, ph}, strips[1] = {ext + x - 1, py, px + pw - ext - x + 1, ph};
            break;
        default: strips[0] = {px, 0, pw - ext, ph}; break;
        }
        for (const Strip &r : strips)
            if (r.w > 0 && r.h > 0)
                fx_fill_rect(e, int(r.x), int(r.y), int(r.w), int(r.h), colour, pen, flags);
    }
    c->px = x, c->py = y, c->pw = w, c->ph = h;
    return draw_whole(e, pic, x, y, w, h);
}

// Turn down's P after n frames: n steps of s, except that the first half stops once at the middle line
// h (when a step would pass it), so later frames lie h + (n - k) s with k = h / s.
int64_t turndown_position(int64_t n, int64_t s, int64_t h) {
    const int64_t k = h / s;
    return k >= 1 && n >= k ? h + (n - k) * s : n * s;
}

int turndown_frame(qmEffect *e, Crush *c, bool *done) {
    const int64_t W = e->width, H = e->height, S = crush_size(e), h = S / 2, r = S % 2, s = e->speed;
    const bool rows = e->type == 128 || e->type == 129;
    const bool outer_first = e->type == 128 || e->type == 130; // the top (left) half turns
    const qmFxPicture nw = fx_new_picture(e, false), old = fx_old_picture(e);
    const int flags = crush_flags(e);
    // a piece of the picture: `count` rows (columns) from `first`, scaled to `size` at `at`
    const auto piece = [&](const qmFxPicture &pic, int64_t first, int64_t count, int64_t at, int64_t size) {
        if (rows) return fx_draw_scaled(e, pic, 0, int(first), int(W), int(count), 0, at, W, size, flags);
        return fx_draw_scaled(e, pic, int(first), 0, int(count), int(H), at, 0, size, H, flags);
    };
    // the first half at P: the new half unfolding from the outer edge over the old half, which folds
    // toward the middle line (on an odd size the old half reaches the unfolding part: no gap between)
    const auto first_half = [&](int64_t p) {
        if (int err = piece(nw, outer_first ? 0 : h, h, outer_first ? 0 : S - p, p)) return err;
        if (outer_first) return piece(old, 0, h, p, h - p);
        return piece(old, h, h, h, h - p + r); // nothing at P = h on an even size
    };
    if (c->p >= S) {
        c->p = S, *done = true;
        return draw_whole(e, nw, 0, 0, W, H);
    }
    if (c->p <= h && c->p + s > h) c->p = h;
    const int64_t p = c->p;
    if (e->phase == 2) {
        // what the frames before drew: the old picture, and the first half ended when it was passed
        if (int err = draw_whole(e, old, 0, 0, W, H)) return err;
        if (p > h && s <= h)
            if (int err = first_half(h)) return err;
    }
    // pictures composed again: what this frame leaves alone is drawn anew, unscaled, in place
    const auto flat = [&](const qmFxPicture &pic, int64_t first, int64_t count, int64_t at) {
        return count > 0 ? piece(pic, first, count, at, count) : 0;
    };
    if ((c->redrawn & 1) && p <= h)
        if (int err = outer_first ? flat(old, h, S - h, h) : flat(old, 0, h, 0)) return err;
    if ((c->redrawn & 1) && p > h)
        if (int err = outer_first ? flat(old, p, S - p, p) : flat(old, 0, S + r - p, 0)) return err;
    if ((c->redrawn & 2) && p > h)
        if (int err = outer_first ? flat(nw, 0, h, 0) : flat(nw, h, h, S - h)) return err;
    if (p <= h) return first_half(p);
    if (outer_first) return piece(nw, h, S - h, h, p - h);
    return piece(nw, 0, h + r, S + r - p, p - h);
}

template <int (*Frame)(qmEffect *, Crush *, bool *)> int scaling_step(qmEffect *e, int *finished) {
    const int64_t S = crush_size(e);
    if (!finished) {
        auto *c = fx_private_setup<Crush>(e);
        if (!c) return ERR_MEM;
        const int s = fx_step_size(e->speed, int(S), 60, 30, 120);
        e->speed = s;
        c->p = s;
        if (Frame == flipcoin_frame) {
            if (e->parameter == -1) e->parameter = 0;
            c->pw = e->width, c->ph = e->height;
            e->steps = fx_step_count(int(2 * S - s), s, 0);
        } else {
            e->steps = fx_step_count(int(S - s), s, 0);
        }
        // turn down folds over the old picture: the layer starts with all of it
        if (Frame == turndown_frame && e->realtime)
            return fx_draw_scaled(e, fx_old_picture(e), 0, 0, e->width, e->height, 0, 0, e->width, e->height,
                                  FXB_NOSHOW);
        return 0;
    }
    auto *c = static_cast<Crush *>(e->priv);
    if (e->phase == 2)
        c->p = Frame == turndown_frame ? turndown_position(e->stepno, e->speed, crush_size(e) / 2)
                                       : int64_t(e->speed) * e->stepno;
    // in an emulated picture transition the pictures may have changed; flip coin shows the old one
    // only in its first half
    c->redrawn = 0;
    if (e->bgpicemu) c->redrawn = fx_redraw_behind(e, Frame == flipcoin_frame && c->p > S ? 2 : 3);
    bool done = false;
    const int err = Frame(e, c, &done);
    c->p += e->speed;
    if (err || e->phase == 2) return err;
    *finished = done;
    fx_step_flush(e);
    return 0;
}

} // namespace

int fx_crush_step(qmEffect *e, int *finished) {
    return scaling_step<crush_frame>(e, finished);
}

int fx_flipcoin_step(qmEffect *e, int *finished) {
    return scaling_step<flipcoin_frame>(e, finished);
}

int fx_turndown_step(qmEffect *e, int *finished) {
    return scaling_step<turndown_frame>(e, finished);
}
