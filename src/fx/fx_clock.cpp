// Clock wipe, sun and star: the new image revealed inside a growing polygon (a hand sweeping
// clockwise from twelve, an ellipse, a five-pointed star) that is filled into a 1-bit effect mask and
// drawn through it. A hidden layer gets the polygon cut out of its work images instead.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "draw/clip_region.h"
#include "engine/errcodes.h"
#include "fx/fx_masked.h"
#include "fx/transition.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layers.h"
#include "os/qmos.h"

namespace {

// What the three effects share: the display-mode work images, the effect mask and, for a shown image
// with an alpha channel, the work alpha channel.
struct MaskStage {
    qmBitmap *work = nullptr, *plane = nullptr;
    qmBitmap *mask = nullptr;
    qmBitmap *alpha = nullptr;
};

struct ClockData {
    MaskStage m;
    int step = 1;
    int hand_x = 0, hand_y = 0, prev_x = 0, prev_y = 0;
    int segment = 0;
    qmPoint corners[4] = {}; // the corners the hand passed since the previous frame
    int corner_count = 0;
    int dry = 0;
};

struct ShapeData {
    MaskStage m;
    int step = 1;
    int64_t size = 0; // f
    int dry = 0;
    // the clipping passes alternate between these; each holds what clip_polygon_edge's contract asks
    // for the largest pass (count + 1 in, 2 x count out)
    std::vector<qmPoint> a, b;
    std::vector<int> fill_work;
};

bool hiding(const qmEffect *e) {
    return e->realtime && e->reverse;
}

qmImageSet *layer_work(qmEffect *e) {
    return e->layer && e->layer->shown_state ? &e->layer->shown_state->transformed : nullptr;
}

int stage_setup(qmEffect *e, MaskStage *m) {
    if (!e->realtime) {
        const bool pens = e->oldchunky && !e->oldbitmap;
        if (int err = alloc_chunky_or_bitmap(e->width, e->height, pens, &m->work, &m->plane)) return err;
    }
    m->mask = alloc_mask(nullptr, e->width, e->height, 1, nullptr, 0);
    if (!m->mask) return ERR_ALLOCMASK;
    if (e->alpha && !hiding(e)) {
        m->alpha = alloc_alpha(e->width, e->height, 1, nullptr, 0);
        if (!m->alpha) return ERR_ALLOCALPHA;
    }
    return 0;
}

void stage_free(MaskStage *m) {
    free_image_parts(&m->work, &m->mask, &m->alpha, &m->plane, nullptr);
}

void stage_clear(qmEffect *e, MaskStage *m) {
    fill_mask_rect(m->mask, 0, 0, e->width, e->height, MASKINVISIBLE);
    if (m->alpha) fill_plane_rect(m->alpha, 0, 0, e->width, e->height, 0);
}

// The layer flags of a piece: flag 8 joins in phase 2.
int piece_flags(const qmEffect *e) {
    return e->phase == 2 ? FXB_NOSECOND | FXB_NOSHOW : FXB_NOSECOND;
}

// The effect mask applied to the piece (x, y, w, h) of the area: drawn through it when showing, cut out
// of the layer when hiding.
void stage_draw(qmEffect *e, MaskStage *m, int x, int y, int w, int h) {
    const int W = e->width, H = e->height;
    if (hiding(e)) {
        qmImageSet *t = layer_work(e);
        if (!t) return;
        if (e->alpha && t->alpha) {
            alpha_through_mask(t->alpha, m->mask, e->alpha, W, H, 1);
        } else if (t->mask) {
            // the piece whole again, then the polygon cut out: a star that no longer covers a pixel
            // of an earlier one gives it back, as a shown star would hide it again
            fx_layer_blit(e, x, y, x, y, w, h, FXB_NOSHOW | FXB_NOSECOND);
            blit_mask(m->mask, 0, 0, t->mask, 0, 0, W, H, MASKINVISIBLE, nullptr, 0);
        }
        if (!e->fxblit && !e->norefresh && e->phase != 2) fx_layer_refresh(e, x, y, w, h, 0);
        return;
    }
    qmFxPicture img = fx_new_picture(e);
    if (e->chunky && e->pen >= 0) {
        mask_from_pen(e->pen, e->chunky, m->mask, W, H, 0);
        img.mask = m->mask;
    } else if (e->mask) {
        blit_mask(e->mask, 0, 0, m->mask, 0, 0, W, H, MASKAND, nullptr, 0);
        img.mask = m->mask;
    } else if (e->alpha && m->alpha) {
        alpha_through_mask(m->alpha, m->mask, e->alpha, W, H, 0);
        img.alpha = m->alpha;
        img.mask = nullptr;
    } else {
        img.mask = m->mask;
    }
    fx_masked_area_piece(e, &img, x, y, w, h, m->work, m->plane, e->drawflags, piece_flags(e));
}

// A seek starts from the state before the first frame: a hidden layer whole again, a shown one
// transparent, the display's area the old picture, and the masks cleared (kept when the set-up was
// repeated for a changed layer).
void stage_reset(qmEffect *e, MaskStage *m) {
    const int W = e->width, H = e->height;
    // a hidden layer starts whole: the new image with its own transparency
    if (hiding(e)) fx_layer_blit(e, 0, 0, 0, 0, W, H, FXB_NOSHOW | FXB_NOSECOND);
    if (e->resetup) return;
    if (e->realtime && !hiding(e)) {
        fx_layer_blit(e, 0, 0, 0, 0, W, H, FXB_ERASE | FXB_NOSHOW);
    } else if (!e->realtime) {
        fx_masked_old_picture(e, m->work, m->plane);
    }
    stage_clear(e, m);
}

// The end of a drawn phase-1 frame.
void frame_done(qmEffect *e) {
    fx_step_flush(e);
}

// --- clock wipe ---

// The hand's walk along the border: right along the top, down the right edge, left along the bottom,
// up the left edge and right again to just past twelve. A step may pass several corners on a small
// area; each is remembered for the next wedge.
void clock_walk(qmEffect *e, ClockData *c) {
    const int W = e->width, H = e->height;
    int &x = c->hand_x, &y = c->hand_y;
    for (;;) {
        if (c->segment == 0 && x >= W) {
            y = x - W + 1, x = W - 1, c->segment = 1;
            c->corners[c->corner_count++] = {W - 1, 0};
        } else if (c->segment == 1 && y >= H) {
            x = W + H - y - 2, y = H - 1, c->segment = 2;
            c->corners[c->corner_count++] = {W - 1, H - 1};
        } else if (c->segment == 2 && x < 0) {
            y = H + x - 1, x = 0, c->segment = 3;
            c->corners[c->corner_count++] = {0, H - 1};
        } else if (c->segment == 3 && y < 0) {
            x = -y, y = 0, c->segment = 4;
            c->corners[c->corner_count++] = {0, 0};
        } else if (c->segment == 4 && x > W / 2 + 1) {
            x = W / 2 + 1, c->segment = 5;
        } else {
            return;
        }
    }
}

void clock_advance(qmEffect *e, ClockData *c) {
    c->prev_x = c->hand_x, c->prev_y = c->hand_y;
    c->corner_count = 0;
    switch (c->segment) {
    case 0: c->hand_x += c->step; break;
    case 1: c->hand_y += c->step; break;
    case 2: c->hand_x -= c->step; break;
    case 3: c->hand_y -= c->step; break;
    case 4: c->hand_x += c->step; break;
    default: break;
    }
    clock_walk(e, c);
}

void clock_reset_hand(qmEffect *e, ClockData *c) {
    c->prev_x = e->width / 2, c->prev_y = 0;
    c->hand_x = e->width / 2 + c->step, c->hand_y = 0;
    c->segment = 0;
    c->corner_count = 0;
    clock_walk(e, c);
}

// One frame: the wedge since the previous frame (or, final, everything swept so far) into the mask and
// drawn; then the hand moves on. Returns whether this was the last frame.
bool clock_frame(qmEffect *e, ClockData *c, bool final) {
    const int W = e->width, H = e->height;
    qmPoint pts[12];
    int n = 0;
    pts[n++] = {W / 2, H / 2};
    if (final) {
        pts[n++] = {W / 2, 0};
        static constexpr int order[4][2] = {{1, 0}, {1, 1}, {0, 1}, {0, 0}};
        for (int i = 0; i < 4 && i < c->segment; ++i)
            pts[n++] = {order[i][0] ? W - 1 : 0, order[i][1] ? H - 1 : 0};
    } else {
        pts[n++] = {c->prev_x, c->prev_y};
        for (int i = 0; i < c->corner_count; ++i)
            pts[n++] = c->corners[i];
    }
    pts[n++] = {c->hand_x, c->hand_y};
    pts[n++] = {W / 2, H / 2};
    // the hand is back at twelve: the whole area has been swept, also where every wedge was flat (an
    // area one pixel high or wide has no polygon of any area)
    const bool last = c->segment == 5;
    if (!c->dry) {
        int work[12];
        fill_polygon_mask(c->m.mask, pts, n, work);
        if (last) fill_mask_rect(c->m.mask, 0, 0, W, H, MASKVISIBLE);
        int t = 0, o = 0;
        if (!final && !last) {
            t = W / 2, o = H / 2;
            for (int i = 0; i < n; ++i)
                t = std::min(t, pts[i].x), o = std::min(o, pts[i].y);
            t = std::max(t, 0), o = std::max(o, 0);
        }
        stage_draw(e, &c->m, t, o, W - t, H - o);
    }
    clock_advance(e, c);
    return last;
}

int clock_speed(int speed) {
    switch (speed) {
    case -1: return 10;
    case -2: return 15;
    case -3: return 5;
    default: return std::clamp(speed, 1, 30);
    }
}

} // namespace

int fx_clock_step(qmEffect *e, int *finished) {
    auto *c = static_cast<ClockData *>(e->priv);
    if (!finished) {
        void *mem = qmos_alloc(sizeof(ClockData), 1);
        if (!mem) return ERR_MEM;
        e->priv = c = new (mem) ClockData;
        if (int err = stage_setup(e, &c->m)) return err;
        c->step = e->speed = clock_speed(e->speed);
        clock_reset_hand(e, c);
        c->dry = 1;
        int count = 1;
        while (!clock_frame(e, c, false))
            ++count;
        c->dry = 0;
        e->steps = count;
        clock_reset_hand(e, c);
        e->stepno = 0;
        return 0;
    }
    if (e->phase == 2) {
        const int n = e->stepno;
        stage_reset(e, &c->m);
        clock_reset_hand(e, c);
        if (n <= 0) return 0;
        c->dry = 1;
        for (int i = 0; i < n - 1; ++i)
            clock_frame(e, c, false);
        c->dry = 0;
        clock_frame(e, c, true);
        e->stepno = n;
        return 0;
    }
    if (clock_frame(e, c, false)) *finished = 1;
    frame_done(e);
    return 0;
}

void fx_clock_release(qmEffect *e, int) {
    auto *c = static_cast<ClockData *>(e->priv);
    stage_free(&c->m);
    c->~ClockData();
}

namespace {

// --- sun and star ---

int shape_speed(const qmEffect *e) {
    return std::clamp(fx_step_size(e->speed, std::max(e->width, e->height), 12, 6, 24), 1, 100);
}

// Clips the polygon in s->a (count points) to the area; the result is in s->a.
int clip_to_area(qmEffect *e, ShapeData *s, int count) {
    const int limits[4] = {0, 0, e->width - 1, e->height - 1};
    for (int side = 0; side < 4 && count > 0; ++side) {
        count = clip_polygon_edge(count, s->a.data(), s->b.data(), limits[side], side);
        std::swap(s->a, s->b);
    }
    return count;
}

int shape_setup(qmEffect *e, ShapeData **out, int points) {
    void *mem = qmos_alloc(sizeof(ShapeData), 1);
    if (!mem) return ERR_MEM;
    auto *s = new (mem) ShapeData;
    e->priv = s;
    *out = s;
    if (int err = stage_setup(e, &s->m)) return err;
    // four passes, each out of at most twice its input
    const size_t most = size_t(points) * 16 + 1;
    try {
        s->a.resize(most), s->b.resize(most), s->fill_work.resize(most);
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    s->step = e->speed = shape_speed(e);
    return 0;
}

// The ellipse of size f clipped to the area: the point count (points in s->a).
int sun_polygon(qmEffect *e, ShapeData *s) {
    const int W = e->width, H = e->height;
    const double r = double(std::min(W, H)) / double(std::max(W, H));
    const int64_t f = s->size;
    const int64_t small = std::max<int64_t>(int64_t(std::floor(r * double(f) + 1)), 3);
    int64_t bw = W >= H ? f : small, bh = W >= H ? small : f;
    if (bw % 2 == 0) ++bw;
    if (bh % 2 == 0) ++bh;
    const int n =
        ellipse_arc_points(s->a.data(), ELLIPSE_ARC_MAX_POINTS, int(std::min<int64_t>(bw / 2, INT32_MAX)),
                           int(std::min<int64_t>(bh / 2, INT32_MAX)), 0, 360);
    const int64_t dx = (W - bw) / 2, dy = (H - bh) / 2;
    for (int i = 0; i < n; ++i) {
        s->a[size_t(i)].x = int(std::clamp<int64_t>(s->a[size_t(i)].x + dx, INT32_MIN / 2, INT32_MAX / 2));
        s->a[size_t(i)].y = int(std::clamp<int64_t>(s->a[size_t(i)].y + dy, INT32_MIN / 2, INT32_MAX / 2));
    }
    return clip_to_area(e, s, n);
}

// One sun frame at the current size; whether it is the last.
bool sun_frame(qmEffect *e, ShapeData *s) {
    const int W = e->width, H = e->height;
    const int n = sun_polygon(e, s);
    bool last = true;
    for (int i = 0; i < n && last; ++i) {
        const qmPoint p = s->a[size_t(i)];
        last = (p.x == 0 || p.x == W - 1) && (p.y == 0 || p.y == H - 1);
    }
    // an ellipse four times the area's larger side holds the whole area: a stop however the clipped
    // points come out
    if (s->size > 4 * int64_t(std::max(W, H)) + 16) last = true;
    if (!s->dry) {
        fill_polygon_mask(s->m.mask, s->a.data(), n, s->fill_work.data());
        // the ellipse holds the whole area now, also where it was flat (an area one pixel high or wide)
        if (last) fill_mask_rect(s->m.mask, 0, 0, W, H, MASKVISIBLE);
        stage_draw(e, &s->m, 0, 0, W, H);
    }
    s->size += s->step;
    return last;
}

// Phases 1 and 2 of sun and star: a frame at the current size, or the single frame of size s n + 10
// drawn over the reset area.
int shape_frames(qmEffect *e, ShapeData *s, int *finished, bool (*frame)(qmEffect *, ShapeData *)) {
    if (e->phase == 2) {
        stage_reset(e, &s->m);
        s->size = int64_t(s->step) * e->stepno + 10;
        if (e->stepno > 0)
            frame(e, s);
        else
            s->size = s->step + 10;
        return 0;
    }
    if (frame(e, s)) *finished = 1;
    frame_done(e);
    return 0;
}

} // namespace

int fx_sun_step(qmEffect *e, int *finished) {
    auto *s = static_cast<ShapeData *>(e->priv);
    if (finished) return shape_frames(e, s, finished, sun_frame);
    if (int err = shape_setup(e, &s, ELLIPSE_ARC_MAX_POINTS)) return err;
    s->size = s->step + 10;
    s->dry = 1;
    int count = 1;
    while (!sun_frame(e, s))
        ++count;
    s->dry = 0;
    e->steps = count;
    s->size = s->step + 10;
    return 0;
}

namespace {

// The star box for size f: g x h.
void star_box(const qmEffect *e, int64_t f, int64_t *g, int64_t *h) {
    const int W = e->width, H = e->height;
    if (W >= H) {
        *g = f;
        *h = std::max<int64_t>(int64_t(std::floor(double(f) * std::min(W, H) / std::max(W, H) + 1)), 1);
    } else {
        *g = std::max<int64_t>(int64_t(std::floor(double(f) * W / H + 1)), 1);
        *h = f;
    }
}

int star_count(const qmEffect *e, int s) {
    const int W = e->width, H = e->height;
    if (W >= H) return fx_step_count(4 * W - s - 10, s, 0);
    int count = 1;
    for (int64_t f = s + 10;; f += s, ++count) {
        int64_t g = 0, h = 0;
        star_box(e, f, &g, &h);
        if (g >= 4 * int64_t(W)) return count;
    }
}

// One star frame at the current size; whether it is the last.
bool star_frame(qmEffect *e, ShapeData *s) {
    const int W = e->width, H = e->height;
    int64_t g = 0, h = 0;
    star_box(e, s->size, &g, &h);
    s->size += s->step;
    if (g >= 4 * int64_t(W)) {
        if (hiding(e)) {
            if (qmImageSet *t = layer_work(e)) {
                if (t->alpha)
                    fill_plane_rect(t->alpha, 0, 0, W, H, 0);
                else if (t->mask)
                    fill_mask_rect(t->mask, 0, 0, W, H, MASKINVISIBLE);
                if (!e->fxblit && !e->norefresh && e->phase != 2) fx_layer_refresh(e, 0, 0, W, H, 0);
            }
        } else {
            const qmFxPicture img = fx_new_picture(e);
            fx_masked_area_piece(e, &img, 0, 0, W, H, s->m.work, s->m.plane, e->drawflags, piece_flags(e));
        }
        return true;
    }
    const int64_t l = (W - g) / 2, m = (H - h) / 2;
    auto px = [&](double v) { return int(l + int64_t(v)); };
    auto py = [&](double v) { return int(m + int64_t(v)); };
    const double gd = double(g), hd = double(h);
    const qmPoint star[11] = {
        {px(0), py(0.375 * hd)},
        {px(0.4 * gd), py(0.375 * hd)},
        {px(double(g / 2)), py(0)},
        {px(gd - double(int64_t(0.4 * gd))), py(0.375 * hd)},
        {px(double(g - 1)), py(0.375 * hd)},
        {px(gd - double(int64_t(0.3 * gd))), py(0.6 * hd)},
        {px(double(g - g / 5)), py(double(h - 1))},
        {px(double(g / 2)), py(double(h - h / 4))},
        {px(double(g / 5)), py(double(h - 1))},
        {px(0.3 * gd), py(0.6 * hd)},
        {px(0), py(0.375 * hd)},
    };
    std::copy(std::begin(star), std::end(star), s->a.begin());
    const int n = clip_to_area(e, s, 11);
    // each frame's star lies in its own box, which holds every earlier one: the mask is the star alone
    fill_mask_rect(s->m.mask, 0, 0, W, H, MASKINVISIBLE);
    fill_polygon_mask(s->m.mask, s->a.data(), n, s->fill_work.data());
    const int64_t x0 = std::max<int64_t>(l, 0), y0 = std::max<int64_t>(m, 0);
    const int64_t bw = std::min<int64_t>(g, W - x0), bh = std::min<int64_t>(h, H - y0);
    stage_draw(e, &s->m, int(x0), int(y0), int(std::max<int64_t>(bw, 0)), int(std::max<int64_t>(bh, 0)));
    return false;
}

} // namespace

int fx_star_step(qmEffect *e, int *finished) {
    auto *s = static_cast<ShapeData *>(e->priv);
    if (finished) return shape_frames(e, s, finished, star_frame);
    if (int err = shape_setup(e, &s, 11)) return err;
    s->size = s->step + 10;
    e->steps = star_count(e, s->step);
    return 0;
}

void fx_shape_release(qmEffect *e, int) {
    auto *s = static_cast<ShapeData *>(e->priv);
    stage_free(&s->m);
    s->~ShapeData();
}
