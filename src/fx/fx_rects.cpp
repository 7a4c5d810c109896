// Growing and shrinking rectangles: RECT (38 to 46) uncovers the new image inside a rectangle that grows
// from an anchor until it covers the area; RECTBACK (88 to 96) draws it from the outside in around a
// rectangle that shrinks towards the opposite anchor. Sides are computed in 64 bits before clipping.
#include <algorithm>
#include <cstdint>

#include "engine/errcodes.h"
#include "fx/fx_pieces.h"
#include "fx/transition.h"
#include "os/qmos.h"

int fx_rect_step(qmEffect *effect, int *finished);
int fx_rectback_step(qmEffect *effect, int *finished);

namespace {

// Where a rectangle sits on one axis: at the start edge, centred, or at the end edge.
enum Align : uint8_t { START, MIDDLE, END };
struct Anchor {
    Align h, v;
};

// Centre, north, north-east, east, south-east, south, south-west, west, north-west.
constexpr Anchor anchors[9] = {{MIDDLE, MIDDLE}, {MIDDLE, START}, {END, START},    {END, MIDDLE}, {END, END},
                               {MIDDLE, END},    {START, END},    {START, MIDDLE}, {START, START}};

// RECTBACK leaves its rectangle at the anchor opposite to the RECT effect of the same number.
Anchor rectback_anchor(int k) {
    return k == 0 ? anchors[0] : anchors[(k - 1 + 4) % 8 + 1];
}

struct Rect {
    int64_t x, y, w, h;
};

struct RectState {
    int64_t along; // long side of the current rectangle
    int64_t prevx, prevy;
};

struct Geometry {
    int64_t W, H, M, m;
};

Geometry geometry(const qmEffect *e) {
    const int64_t W = std::max(e->width, 0), H = std::max(e->height, 0);
    return {W, H, std::max(W, H), std::min(W, H)};
}

// The short side of a rectangle with long side L.
int64_t short_side(const Geometry &g, int64_t L) {
    return g.M > 0 ? L * g.m / g.M + 1 : 1;
}

// w x h for a long side L and short side s.
void sides(const Geometry &g, int64_t L, int64_t s, int64_t *w, int64_t *h) {
    if (g.W >= g.H)
        *w = L, *h = s;
    else
        *w = s, *h = L;
}

// Position on one axis; a widened centred rectangle keeps equal margins.
int64_t place(Align a, int64_t area, int64_t *size, bool widen) {
    switch (a) {
    case START: return 0;
    case END: return area - *size;
    case MIDDLE:
    default:
        if (widen && (area - *size) % 2 != 0) *size += 1;
        return (area - *size) / 2;
    }
}

Rect placed(const Geometry &g, Anchor a, int64_t L, int64_t s, bool widen) {
    Rect r = {};
    sides(g, L, s, &r.w, &r.h);
    r.x = place(a.h, g.W, &r.w, widen);
    r.y = place(a.v, g.H, &r.h, widen);
    return r;
}

// A piece of the new image at the same place of the area, cut to the area first.
void piece(qmEffect *e, const Geometry &g, int64_t x, int64_t y, int64_t w, int64_t h) {
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    w = std::min(w, g.W - x);
    h = std::min(h, g.H - y);
    if (w <= 0 || h <= 0) return;
    fx_draw_new(e, int(x), int(y), int(w), int(h));
}

// outer minus inner (inner lies inside outer) as up to four bands; `reach` pixels of the inner
// rectangle go with each band.
void ring(qmEffect *e, const Geometry &g, const Rect &o, const Rect &i, int64_t reach) {
    if (i.w <= 0 || i.h <= 0) {
        piece(e, g, o.x, o.y, o.w, o.h);
        return;
    }
    if (i.y > o.y) piece(e, g, o.x, o.y, o.w, i.y - o.y + reach);
    if (i.y + i.h < o.y + o.h) piece(e, g, o.x, i.y + i.h - reach, o.w, o.y + o.h - (i.y + i.h) + reach);
    if (i.x > o.x) piece(e, g, o.x, i.y, i.x - o.x + reach, i.h);
    if (i.x + i.w < o.x + o.w) piece(e, g, i.x + i.w - reach, i.y, o.x + o.w - (i.x + i.w) + reach, i.h);
}

int setup(qmEffect *e, bool back) {
    const Geometry g = geometry(e);
    int64_t d = fx_step_size(e->speed, int(g.M), 70, 30, 200);
    if (d < 1 || d > g.M / 4) d = 1;
    auto *s = fx_private_setup<RectState>(e);
    if (!s) return ERR_MEM;
    s->along = back ? g.M - d : d;
    e->speed = int(d);
    e->steps = fx_step_count(int(g.M - d), int(d), 0);
    return 0;
}

} // namespace

int fx_rect_step(qmEffect *e, int *finished) {
    if (!finished) return setup(e, false);
    auto *s = static_cast<RectState *>(e->priv);
    const Geometry g = geometry(e);
    const Anchor a = anchors[std::clamp(e->type - 38, 0, 8)];
    const int64_t d = e->speed, L = s->along;
    Rect cur = {0, 0, g.W, g.H};
    if (L < g.M)
        cur = placed(g, a, L, std::max<int64_t>(1, short_side(g, L)), true);
    else
        *finished = 1;
    // before the first frame nothing was uncovered (a widened empty rectangle is still empty)
    const Rect prev = L - d > 0 ? placed(g, a, L - d, short_side(g, L - d), true) : Rect{};
    ring(e, g, cur, prev, 0);
    s->along = L + d;
    fx_step_flush(e);
    return 0;
}

int fx_rectback_step(qmEffect *e, int *finished) {
    if (!finished) return setup(e, true);
    auto *s = static_cast<RectState *>(e->priv);
    const Geometry g = geometry(e);
    const Anchor a = rectback_anchor(std::clamp(e->type - 88, 0, 8));
    const int64_t d = e->speed, L = s->along;
    Rect cur = {0, 0, 0, 0};
    if (L < 1)
        *finished = 1;
    else
        cur = placed(g, a, L, std::max<int64_t>(1, short_side(g, L)), false);
    Rect prev = {s->prevx, s->prevy, 0, 0};
    sides(g, L + d, short_side(g, L + d), &prev.w, &prev.h);
    ring(e, g, prev, cur, 1);
    s->prevx = cur.x, s->prevy = cur.y;
    s->along = L - d;
    fx_step_flush(e);
    return 0;
}
