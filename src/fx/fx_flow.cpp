// Effects that move picture content: FLOW (70 to 73) runs the new image in from an edge with its last
// settled row or column stretched over the rest of the area, PUSH (78 to 81) slides the new image in
// while it pushes the old picture out, and the gates (74 to 77) open the old picture or close the new
// image like two doors. All of them can draw any frame directly (phase 2). Positions are 64-bit.
#include <algorithm>
#include <cstdint>

#include "display/display.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "fx/transition.h"
#include "gfx/blit.h"
#include "layers/layers.h"
#include "os/qmos.h"

int fx_flow_step(qmEffect *effect, int *finished);
void fx_flow_release(qmEffect *effect, int final);
int fx_push_step(qmEffect *effect, int *finished);
int fx_gate_step(qmEffect *effect, int *finished);

namespace {

// The direction of motion: whole rows moving along the height, or whole columns along the width;
// `mirror` counts from the far edge. Positions along the motion run from 0 to N, across it 0 to C.
struct Axis {
    bool rows, mirror;
    int64_t N, C;
};

Axis axis(const qmEffect *e, bool rows, bool mirror) {
    const int64_t W = std::max(e->width, 0), H = std::max(e->height, 0);
    return rows ? Axis{true, mirror, H, W} : Axis{false, mirror, W, H};
}

struct Rect {
    int64_t x, y, w, h;
};

// The area rectangle of the positions [a, a + len) along the motion.
Rect span(const Axis &ax, int64_t a, int64_t len) {
    const int64_t lo = ax.mirror ? ax.N - a - len : a;
    return ax.rows ? Rect{0, lo, ax.C, len} : Rect{lo, 0, len, ax.C};
}

// A source's positions [from, from + len) moved to [to, to + len), cut to the area on both sides.
bool clip_move(const Axis &ax, int64_t *from, int64_t *to, int64_t *len) {
    if (*to < 0) *from -= *to, *len += *to, *to = 0;
    if (*from < 0) *to -= *from, *len += *from, *from = 0;
    *len = std::min({*len, ax.N - *from, ax.N - *to});
    return *len > 0;
}

// A picture drawn as pieces: the new image (with or without its transparency), the old picture, or
// the flow's work image.
struct Source {
    qmBitmap *bitmap, *chunky;
    const uint32_t *palette;
    qmBitmap *mask, *alpha;
    int pen;
};

Source opaque_new(const qmEffect *e) {
    return {e->bitmap, e->chunky, e->palette, nullptr, nullptr, -1};
}

Source old_picture(const qmEffect *e) {
    return {e->oldbitmap, e->oldchunky, e->oldpalette, nullptr, nullptr, -1};
}

const uint32_t *display_palette() {
    return current_display && current_display->bgpic ? current_display->bgpic->palette : nullptr;
}

// The layer's work images take a piece of `s` (the engine's layer blit reads the effect's new image).
void layer_piece(qmEffect *e, const Source &s, const Rect &from, const Rect &to, int flags) {
    qmBitmap *bitmap = e->bitmap, *chunky = e->chunky, *mask = e->mask, *alpha = e->alpha;
    const int pen = e->pen;
    e->bitmap = s.bitmap, e->chunky = s.chunky, e->mask = s.mask, e->alpha = s.alpha, e->pen = s.pen;
    fx_layer_blit(e, int(from.x), int(from.y), int(to.x), int(to.y), int(to.w), int(to.h), flags);
    e->bitmap = bitmap, e->chunky = chunky, e->mask = mask, e->alpha = alpha, e->pen = pen;
}

// A piece of `s` (area coordinates, already inside the area) on the display, cut to the display.
void display_piece(qmEffect *e, const Source &s, Rect from, const Rect &to) {
    int64_t tx = int64_t(e->x) + to.x, ty = int64_t(e->y) + to.y, w = to.w, h = to.h;
    if (tx < 0) from.x -= tx, w += tx, tx = 0;
    if (ty < 0) from.y -= ty, h += ty, ty = 0;
    w = std::min(w, e->dispwidth - tx);
    h = std::min(h, e->dispheight - ty);
    if (w <= 0 || h <= 0) return;
    displayarrayinfo *d = current_display;
    const qmClipRegion *clip = d && d->bgpic ? d->bgpic->clip_region : nullptr;
    draw_image(e->state, s.bitmap, int(from.x), int(from.y), nullptr, nullptr, nullptr, 0, int(tx), int(ty),
               int(w), int(h), e->width, e->height, e->dispwidth, e->dispheight, e->drawflags, s.mask,
               s.alpha, s.chunky, s.palette, s.pen, -1, -1, -1, clip);
}

// The positions [from, from + len) of `s` drawn at [to, to + len): into the layer in real-time layer
// mode (with `flags`), else on the display.
void put(qmEffect *e, const Axis &ax, const Source &s, int64_t from, int64_t to, int64_t len, int flags) {
    if (!clip_move(ax, &from, &to, &len)) return;
    const Rect a = span(ax, from, len), b = span(ax, to, len);
    if (e->realtime)
        layer_piece(e, s, a, b, flags);
    else
        display_piece(e, s, a, b);
}

// The flush of a frame that redrew the whole area: the whole target layer in real-time layer mode.
void whole_flush(qmEffect *e) {
    if (!e->realtime) {
        fx_step_flush(e);
        return;
    }
    if (!e->norefresh && e->layer && e->layer->shown_state)
        fx_layer_refresh(e, 0, 0, e->layer->shown_state->width, e->layer->shown_state->height, FXB_WHOLE);
    e->stepno++;
}

int alloc_state(qmEffect *e, size_t size) {
    if (!(e->priv = qmos_alloc(int(size), 1))) return ERR_MEM;
    return 0;
}

// ---- flow ----

struct FlowState {
    qmBitmap *work, *workchunky; // display mode: the area as it is drawn
    int64_t p;                   // rows settled after the next frame (from the flow's own edge)
};

bool flow_rows(int type) {
    return type == 70 || type == 71;
}
bool flow_mirror(int type) {
    return type == 71 || type == 73;
}

bool transparent(const qmEffect *e) {
    return e->mask || e->alpha || (e->chunky && e->pen >= 0);
}

// Draws a rectangle of the new image (with its transparency) into the work image.
void work_draw(qmEffect *e, const FlowState *st, const Rect &from, const Rect &to) {
    const displayarrayinfo *d = current_display;
    draw_image(e->state, e->bitmap, int(from.x), int(from.y), st->work, st->workchunky, display_palette(),
               d && d->bgpic ? d->bgpic->depth : 24, int(to.x), int(to.y), int(to.w), int(to.h), e->width,
               e->height, e->width, e->height, DRAW_NOCLIPREGION | DRAW_NOSPRITES | DRAW_TARGETONLY, e->mask,
               e->alpha, e->chunky, e->palette, e->pen, -1, -1, -1, nullptr);
}

void work_copy(const FlowState *st, const Rect &from, const Rect &to) {
    blit_rect_copy(st->work, st->workchunky, int(from.x), int(from.y), st->work, st->workchunky, int(to.x),
                   int(to.y), int(to.w), int(to.h));
}

// The new image's rows [a, b) in place (flow positions).
void settle(qmEffect *e, FlowState *st, const Axis &ax, int64_t a, int64_t b) {
    int64_t from = a, to = a, len = b - a;
    if (!clip_move(ax, &from, &to, &len)) return;
    const Rect r = span(ax, from, len);
    if (e->realtime)
        fx_layer_blit(e, int(r.x), int(r.y), int(r.x), int(r.y), int(r.w), int(r.h),
                      FXB_NOSHOW | FXB_NOSECOND);
    else
        work_draw(e, st, r, r);
}

// Every row of [row + 1, end) becomes a copy of the settled row `row`.
void streak(qmEffect *e, FlowState *st, const Axis &ax, int64_t row, int64_t end) {
    if (row < 0 || row >= ax.N) return;
    end = std::min(end, ax.N);
    const Rect src = span(ax, row, 1);
    if (e->realtime || transparent(e)) {
        // each row goes through the new image's transparency on its own
        for (int64_t i = row + 1; i < end; ++i) {
            const Rect dst = span(ax, i, 1);
            if (e->realtime)
                fx_layer_blit(e, int(src.x), int(src.y), int(dst.x), int(dst.y), int(dst.w), int(dst.h),
                              FXB_NOSHOW | FXB_NOSECOND);
            else
                work_draw(e, st, src, dst);
        }
        return;
    }
    // opaque: the work image copies its own settled rows, doubling the run each time
    for (int64_t have = 1, at = row + 1; at < end;) {
        const int64_t k = std::min(have, end - at);
        work_copy(st, span(ax, row, k), span(ax, at, k));
        at += k, have += k;
    }
}

// Shows the rows [a, N): the work image on the display, or the layer.
void flow_show(qmEffect *e, FlowState *st, const Axis &ax, int64_t a) {
    int64_t from = a, to = a, len = ax.N - a;
    if (!clip_move(ax, &from, &to, &len)) return;
    const Rect r = span(ax, from, len);
    if (e->realtime) {
        if (!e->norefresh) fx_layer_refresh(e, int(r.x), int(r.y), int(r.w), int(r.h), 0);
        return;
    }
    display_piece(e, {st->work, st->workchunky, display_palette(), nullptr, nullptr, -1}, r, r);
}

void erase_layer(qmEffect *e, int flags) {
    fx_layer_blit(e, 0, 0, 0, 0, e->width, e->height, FXB_ERASE | flags);
}

int flow_setup(qmEffect *e) {
    const Axis ax = axis(e, flow_rows(e->type), flow_mirror(e->type));
    if (int err = alloc_state(e, sizeof(FlowState))) return err;
    auto *st = static_cast<FlowState *>(e->priv);
    if (!e->realtime) {
        const displayarrayinfo *d = current_display;
        const int chunky = d && d->back_pens && !d->back_bitmap;
        if (int err = alloc_chunky_or_bitmap(e->width, e->height, chunky, &st->work, &st->workchunky))
            return err;
    }
    int64_t d = ax.rows ? fx_step_size(e->speed, e->height, 50, 20, 120)
                        : fx_step_size(e->speed, e->width, 30, 10, 80);
    d = std::clamp<int64_t>(d, 1, 30);
    st->p = e->reverse ? ax.N - d : d;
    e->speed = int(d);
    e->steps = fx_step_count(int(e->reverse ? ax.N - 2 * d : ax.N - d), int(d), 0);
    return 0;
}

// Phase 2: the state after frame `stepno`, drawn without showing.
void flow_seek(qmEffect *e, FlowState *st, const Axis &ax, int64_t d) {
    const int64_t n = std::max(e->stepno, 0), m = std::min(d * n, ax.N);
    if (!e->reverse) {
        if (m <= 0) {
            // frame 0: nothing settled yet (no row -1 to copy); the layer is still empty
            if (e->realtime) erase_layer(e, FXB_NOSHOW);
        } else {
            settle(e, st, ax, 0, m);
            streak(e, st, ax, m - 1, ax.N);
        }
        st->p = m + d;
        return;
    }
    // a hide: the streaks cover the last m rows; after its last frame the layer is gone
    if (n >= e->steps || m >= ax.N) {
        erase_layer(e, FXB_NOSHOW);
    } else {
        settle(e, st, ax, 0, ax.N - m);
        streak(e, st, ax, ax.N - m - 1, ax.N);
    }
    st->p = ax.N - m - d;
}

} // namespace

int fx_flow_step(qmEffect *e, int *finished) {
    if (!finished) return flow_setup(e);
    auto *st = static_cast<FlowState *>(e->priv);
    const Axis ax = axis(e, flow_rows(e->type), flow_mirror(e->type));
    const int64_t d = e->speed;
    if (e->phase == 2) {
        flow_seek(e, st, ax, d);
        return 0;
    }
    int64_t p = st->p;
    if (e->reverse && e->realtime) {
        if (p <= d) {
            *finished = 1;
            erase_layer(e, (e->fxblit || e->norefresh) ? FXB_NOSHOW : 0);
        } else {
            settle(e, st, ax, p - d, p);
            streak(e, st, ax, p - 1, ax.N);
            flow_show(e, st, ax, p - d);
            st->p = p - d;
        }
        fx_step_flush(e);
        return 0;
    }
    if (p >= ax.N) p = ax.N, *finished = 1;
    if (!e->realtime && transparent(e)) {
        // the band and the streaks go over the old picture
        const Rect r = span(ax, std::max<int64_t>(p - d, 0), ax.N - std::max<int64_t>(p - d, 0));
        fx_blit_clipped(e->oldbitmap, e->oldchunky, int(r.x), int(r.y), st->work, st->workchunky, int(r.x),
                        int(r.y), int(r.w), int(r.h), e->width, e->height, e->width, e->height);
    }
    settle(e, st, ax, p - d, p);
    streak(e, st, ax, p - 1, ax.N);
    flow_show(e, st, ax, p - d);
    st->p = p + d;
    fx_step_flush(e);
    return 0;
}

void fx_flow_release(qmEffect *e, int) {
    auto *st = static_cast<FlowState *>(e->priv);
    if (st) free_image_parts(&st->work, nullptr, nullptr, &st->workchunky, nullptr);
}

// ---- push ----

namespace {
struct PushState {
    int64_t p;
};
} // namespace

int fx_push_step(qmEffect *e, int *finished) {
    const bool rows = e->type == 80 || e->type == 81, forward = e->type == 78 || e->type == 80;
    const Axis ax = axis(e, rows, false);
    if (!finished) {
        if (int err = alloc_state(e, sizeof(PushState))) return err;
        const int64_t d = fx_step_size(e->speed, int(ax.N), 40, 10, 100);
        static_cast<PushState *>(e->priv)->p = d;
        e->speed = int(d);
        e->steps = fx_step_count(int(ax.N - d), int(d), 0);
        return 0;
    }
    auto *st = static_cast<PushState *>(e->priv);
    if (e->bgpicemu) fx_redraw_behind(e, 3); // both pictures are drawn whole below
    const int64_t d = e->speed, D = ax.N;
    int64_t p = e->phase == 2 ? d * std::max(e->stepno, 0) : st->p;
    bool last = false;
    if (p >= D) p = D, last = true;
    // PUSHLEFT and PUSHTOP move towards the far edge, the others back towards the start
    put(e, ax, opaque_new(e), 0, forward ? p - D : D - p, D, FXB_NOSHOW);
    put(e, ax, old_picture(e), 0, forward ? p : -p, D, FXB_NOSHOW);
    st->p = p + d;
    if (e->phase == 2) return 0;
    if (last) *finished = 1;
    whole_flush(e);
    return 0;
}

// ---- gates ----

namespace {

struct GateState {
    int64_t u, l; // the upper and lower (left and right) edges
};

} // namespace

int fx_gate_step(qmEffect *e, int *finished) {
    const bool rows = e->type == 74 || e->type == 75, open = e->type == 74 || e->type == 76;
    const Axis ax = axis(e, rows, false);
    const int64_t N = ax.N, N2 = N / 2, Nc = N2 + N % 2, Nm = N - N2;
    if (!finished) {
        if (int err = alloc_state(e, sizeof(GateState))) return err;
        auto *st = static_cast<GateState *>(e->priv);
        const int64_t d = fx_step_size(e->speed, int(N), 80, 30, 200);
        e->speed = int(d);
        if (open) {
            st->u = Nc - d, st->l = N + d - Nc;
            e->steps = fx_step_count(int(std::max<int64_t>(Nc - d, -1)), int(d), 0);
        } else {
            st->u = d, st->l = N - d;
            e->steps = fx_step_count(int(std::max<int64_t>(N2 - d, -1)), int(d), 0);
            if (e->realtime) put(e, ax, old_picture(e), 0, 0, N, FXB_NOSHOW);
        }
        return 0;
    }
    auto *st = static_cast<GateState *>(e->priv);
    const int64_t d = e->speed;
    const bool seek = e->phase == 2;
    // a re-composed picture that the frame draws only in part makes the frame redraw in full
    const int redrawn = e->bgpicemu ? fx_redraw_behind(e, 3) : 0;
    const bool old_again = !open && (redrawn & 1);
    const bool full = seek || (open && (redrawn & 2)) || old_again;
    const int flags = (full || e->fxblit || e->norefresh) ? FXB_NOSHOW : 0;
    const Source fresh = opaque_new(e), old = old_picture(e);
    if (seek && e->stepno <= 0) {
        // frame 0: the gate is still shut on the old picture
        put(e, ax, old, 0, 0, N, flags);
        st->u = open ? Nc - d : d, st->l = open ? N + d - Nc : N - d;
        return 0;
    }
    bool last = false;
    if (open) {
        if (seek) st->u = Nc - d * e->stepno, st->l = N + d * e->stepno - Nc;
        int64_t u = st->u, l = st->l;
        if (l >= N || u <= 0) l = N, u = 0, last = true;
        if (full) {
            put(e, ax, fresh, u, u, l - u + 1, flags);
        } else {
            put(e, ax, fresh, u, u, d, flags);
            put(e, ax, fresh, l - d, l - d, d, flags);
        }
        // the two leaves of the old picture, moved apart
        put(e, ax, old, 0, u - N2, N2, flags);
        put(e, ax, old, N2, l, N - N2, flags);
        st->u = u - d, st->l = l + d;
    } else {
        if (seek) {
            put(e, ax, old, 0, 0, N, flags);
            st->u = d * e->stepno, st->l = N - st->u;
        }
        int64_t u = st->u, l = st->l;
        if (Nm >= l || u >= N2) l = Nm, u = N2, last = true;
        if (old_again) put(e, ax, old, u, u, l - u + 1, flags); // the gap between the leaves
        if (last) {
            put(e, ax, fresh, 0, 0, N, flags);
        } else {
            put(e, ax, fresh, 0, u - N2, N2, flags);
            put(e, ax, fresh, N2, l, N - N2, flags);
        }
        st->u = u + d, st->l = l - d;
    }
    if (seek) return 0;
    if (last) *finished = 1;
    if (full)
        whole_flush(e);
    else
        fx_step_flush(e);
    return 0;
}
