// Slide and card move whole pictures across the area (the old one out, the new one in); split, quad
// rectangles, up-and-down and swiss draw growing pieces of the new image over the old picture.
#include <algorithm>
#include <cstdint>

#include "display/display.h"
#include "draw/draw_image.h"
#include "engine/errcodes.h"
#include "fx/fx_pieces.h"
#include "fx/fx_scaled.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layers.h"

namespace {

// A step of at least 1 keeps each frame moving and keeps quadrect_step from dividing by zero; the
// upper limit is 30 pixels a frame, whatever fx_step_size returns.
int clamp_step(int s) {
    return std::clamp(s, 1, 30);
}

// A picture that slide and card move: the new image with its transparency, or the old picture.
struct Picture {
    qmBitmap *bitmap, *chunky, *mask, *alpha;
    const uint32_t *palette;
    // Pen of a palette picture that is left transparent; -1 stands for none.
    int pen;
};

Picture new_picture(const qmEffect *e) {
    return {e->bitmap, e->chunky, e->mask, e->alpha, e->palette, e->pen};
}

// The old picture carries no mask, no alpha and pen -1, so it is drawn opaque.
Picture old_picture(const qmEffect *e) {
    return {e->oldbitmap, e->oldchunky, nullptr, nullptr, e->oldpalette, -1};
}

// Cuts a copy from (sx, sy) of a source sw x sh to (dx, dy) of a target tw x th; false when empty.
bool cut(int64_t &sx, int64_t &sy, int64_t &dx, int64_t &dy, int64_t &w, int64_t &h, int64_t sw, int64_t sh,
         int64_t tw, int64_t th) {
    // A negative source start moves the target start on by the same amount and shortens the piece.
    // The zeroing must come last, since the two assignments before it still read the old value.
    if (sx < 0) dx -= sx, w += sx, sx = 0;
    if (sy < 0) dy -= sy, h += sy, sy = 0;
    // The same cut for a target start left of the edge. A 100 wide picture at dx = -10 gets sx =
    // 10, w = 90 and dx = 0, so its first ten columns drop out.
    if (dx < 0) sx -= dx, w += dx, dx = 0;
    if (dy < 0) sy -= dy, h += dy, dy = 0;
    // After the starts are settled, the size is limited by what is left on both sides; it may come
    // out zero or negative, which the return value reports.
    w = std::min({w, sw - sx, tw - dx});
    h = std::min({h, sh - sy, th - dy});
    return w > 0 && h > 0;
}

// The old picture's piece in the target layer's work images, opaque there.
void old_into_layer(qmEffect *e, int sx, int sy, int dx, int dy, int w, int h) {
    qmImageSet &t = e->layer->shown_state->transformed;
    // Pixels are copied straight across when both sides are of the same kind; for a mixed pair
    // draw_image does the work, with the layer's images as its target.
    if (e->oldbitmap && t.bitmap)
        blit_rect_copy(e->oldbitmap, nullptr, sx, sy, t.bitmap, nullptr, dx, dy, w, h);
    else if (e->oldchunky && t.chunky)
        blit_rect_copy(nullptr, e->oldchunky, sx, sy, nullptr, t.chunky, dx, dy, w, h);
    else if (e->oldbitmap || e->oldchunky)
        draw_image(e->state, e->oldbitmap, sx, sy, t.bitmap, t.chunky,
                   e->layer->shown_state->transformed_palette, e->depth, dx, dy, w, h, e->width, e->height,
                   e->width, e->height, DRAW_TARGETONLY | DRAW_NOSPRITES | DRAW_NOCLIPREGION, nullptr,
                   nullptr, e->oldchunky, e->oldpalette, -1, -1, -1, -1, nullptr);
    // The moved piece replaces whatever transparency the layer had there, and the effect's own
    // layer planes are set along with it. The mask is touched only when the layer has no alpha
    // plane.
    if (t.alpha) {
        fill_plane_rect(t.alpha, dx, dy, w, h, 255);
        if (e->layeralpha) fill_plane_rect(e->layeralpha, dx, dy, w, h, 255);
    } else if (t.mask) {
        fill_mask_rect(t.mask, dx, dy, w, h, MASKVISIBLE);
        if (e->layermask) fill_mask_rect(e->layermask, dx, dy, w, h, MASKVISIBLE);
    }
}

// Piece (sx, sy, w, h) of a picture drawn at (dx, dy) of the area. In real-time layer mode nothing is
// shown: the frame shows the whole area once it is complete (show_frame).
void draw_moved(qmEffect *e, bool old, int64_t sx, int64_t sy, int64_t dx, int64_t dy, int64_t w, int64_t h) {
    if (e->realtime) {
        if (!e->layer || !e->layer->shown_state) return;
        // In layer mode source and target both have the size of the area, so whatever moves past
        // its edge is cut off here.
        if (!cut(sx, sy, dx, dy, w, h, e->width, e->height, e->width, e->height)) return;
        if (old)
            old_into_layer(e, int(sx), int(sy), int(dx), int(dy), int(w), int(h));
        else
            fx_layer_blit(e, int(sx), int(sy), int(dx), int(dy), int(w), int(h),
                          FXB_NOSHOW | (e->reverse ? FXB_ERASE : 0));
        return;
    }
    const Picture p = old ? old_picture(e) : new_picture(e);
    if (!p.bitmap && !p.chunky) return;
    // The area's offset is added before the cut, because the target is now the whole output and
    // its size is the limit.
    dx += e->x, dy += e->y;
    if (!cut(sx, sy, dx, dy, w, h, e->width, e->height, e->dispwidth, e->dispheight)) return;
    displayarrayinfo *d = current_display;
    const qmClipRegion *clip = d && d->bgpic ? d->bgpic->clip_region : nullptr;
    draw_image(e->state, p.bitmap, int(sx), int(sy), nullptr, nullptr, nullptr, 0, int(dx), int(dy), int(w),
               int(h), e->width, e->height, e->dispwidth, e->dispheight, e->drawflags, p.mask, p.alpha,
               p.chunky, p.palette, p.pen, -1, -1, -1, clip);
}

// A frame of moved pictures in real-time layer mode is shown whole, unless the step flush does it.
void show_frame(qmEffect *e) {
    // Seeking, a held refresh, a styled layer and fxblit each suppress the refresh here.
    if (e->realtime && e->phase != 2 && !e->norefresh && !e->layerstyled && !e->fxblit)
        fx_layer_refresh(e, 0, 0, e->width, e->height, 0);
}

// The end of a frame: phase 2 neither shows nor counts.
void end_frame(qmEffect *e) {
    if (e->phase == 2) return;
    show_frame(e);
    fx_step_flush(e);
}

// ---- slide (101 to 104) ----

// A fill of the area's rectangle (x, y, w, h), the area lying at (ax, ay) of the output.
void fill_area(qmEffect *e, int ax, int ay, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour,
               int pen) {
    // The rectangle is clipped to the area in 64 bits before it is narrowed to int. Callers may
    // therefore pass strips that reach over an edge or are empty; an empty one draws nothing.
    const int64_t x1 = std::max<int64_t>(x, 0), y1 = std::max<int64_t>(y, 0);
    const int64_t x2 = std::min<int64_t>(x + w, e->width), y2 = std::min<int64_t>(y + h, e->height);
    if (x2 > x1 && y2 > y1)
        fx_fill_rect(e, int(ax + x1), int(ay + y1), int(x2 - x1), int(y2 - y1), colour, pen, FXB_NOSHOW);
}

// p is the way covered over both halves, 0 to twice the side; lastx and lasty are where the
// picture stood in the frame before, from which the next uncovered strip is worked out.
struct Slide {
    int p, lastx, lasty;
};

// The way P runs over twice the side S. Up to S the old picture leaves through one edge, and from
// there to 2 * S the new one comes in through the same edge. A null finished asks for the setup
// only, here as in the other step functions.
int slide_step(qmEffect *e, int *finished) {
    const bool horizontal = e->type == 101 || e->type == 102;
    const int W = e->width, H = e->height, S = horizontal ? W : H;
    if (!finished) {
        if (!fx_private_setup<Slide>(e)) return ERR_MEM;
        // A parameter of -1 becomes colour 0, so the uncovered strips are black.
        if (e->parameter == -1) e->parameter = 0;
        e->speed = clamp_step(fx_step_size(e->speed, S, 60, 30, 120));
        static_cast<Slide *>(e->priv)->p = e->speed;
        // The first frame already stands one step in, so only 2 * S - speed is left to count.
        e->steps = fx_step_count(2 * S - e->speed, e->speed, 0);
        return 0;
    }
    Slide *st = static_cast<Slide *>(e->priv);
    const int s = e->speed;
    const bool seek = e->phase == 2;
    // A seek works its position out from the frame number instead of the stored one. The product
    // is taken in 64 bits and capped at the end of the way.
    if (seek) st->p = int(std::min<int64_t>(int64_t(s) * e->stepno, 2 * int64_t(S)));
    int64_t P = st->p;
    // each frame draws the moving picture whole: the old one only while it is still shown
    if (e->bgpicemu) fx_redraw_behind(e, P <= S ? 3 : 2);
    const bool done = P >= 2 * int64_t(S);
    if (done) P = 2 * int64_t(S), *finished = 1;
    // The distance of the moving picture from its resting place grows to S and shrinks again. With
    // S = 100, P = 30 puts the old picture 30 pixels off, P = 130 the new one 70 pixels off, and P
    // = 200 leaves the new one in place.
    const int64_t back = P <= S ? P : 2 * int64_t(S) - P;
    int64_t dx = 0, dy = 0, vw = W, vh = H;
    switch (e->type) {
    case 101: dx = back, vw = W - dx; break;
    case 102: dx = -back, vw = P <= W ? W - P : W; break;
    case 103: dy = back, vh = H - dy; break;
    default: dy = -back, vh = P <= H ? H - P : H; break;
    }
    // the colour of the uncovered strips; a palette picture takes its pen nearest to it
    const uint32_t colour = uint32_t(e->parameter) & 0xFFFFFF;
    const bool old_moves = P <= S;
    const int pen =
        fx_fill_pen(colour, old_moves ? e->oldpalette : e->palette, old_moves ? e->olddepth : e->depth);
    // Layer images start at the area's own corner, while the display needs the area's position
    // added.
    const int fx0 = e->realtime ? 0 : e->x, fy0 = e->realtime ? 0 : e->y;
    // After a seek the last frame drawn may be any other one, so the whole area is filled rather
    // than just the newest strip.
    if (seek) fill_area(e, fx0, fy0, 0, 0, W, H, colour, pen);
    if (done) {
        draw_moved(e, false, 0, 0, 0, 0, W, H);
    } else if (old_moves) {
        if (!seek) {
            switch (e->type) {
            // Only the strip uncovered since the last frame is filled. With s = 10 and P = 30 the
            // picture stood at 20, so columns 20 to 29 take the colour and the picture follows at
            // 30.
            case 101: fill_area(e, fx0, fy0, st->lastx, st->lasty, s, H, colour, pen); break;
            // Moving left uncovers the right side instead: with W = 100, s = 10 and P = 30 the
            // strip is columns 70 to 79, and those from 80 on were filled before.
            case 102: fill_area(e, fx0, fy0, W - P, 0, s, H, colour, pen); break;
            case 103: fill_area(e, fx0, fy0, st->lastx, st->lasty, W, s, colour, pen); break;
            default: fill_area(e, fx0, fy0, 0, H - P, W, s, colour, pen); break;
            }
        }
        // At P = S the old picture has left entirely and one of the two sizes is zero, so nothing
        // is drawn.
        if (vw > 0 && vh > 0) draw_moved(e, true, 0, 0, dx, dy, W, H);
    } else {
        // the old picture has just left: what it covered last becomes the colour (a strip of it may
        // lie beyond where the new image enters)
        if (!seek && P - s <= S) {
            const int64_t lx = st->lastx, ly = st->lasty;
            switch (e->type) {
            case 101: fill_area(e, fx0, fy0, lx, 0, W - lx, H, colour, pen); break;
            case 102: fill_area(e, fx0, fy0, 0, 0, W + lx, H, colour, pen); break;
            case 103: fill_area(e, fx0, fy0, 0, ly, W, H - ly, colour, pen); break;
            default: fill_area(e, fx0, fy0, 0, 0, W, H + ly, colour, pen); break;
            }
        }
        if (vw > 0 && vh > 0) draw_moved(e, false, 0, 0, dx, dy, W, H);
    }
    st->lastx = int(dx), st->lasty = int(dy);
    // The stored position is one step ahead of the frame just drawn, also after a seek, so that
    // normal playing goes on from there.
    st->p = int(std::min<int64_t>(P + s, INT32_MAX));
    end_frame(e);
    return 0;
}

// ---- card (111, 112) ----

int card_step(qmEffect *e, int *finished) {
    // Both pictures move vertically by the same amount B in opposite directions, out to half the
    // height and back. What changes halfway is which one lies in front: first the old, then the
    // new.
    const int W = e->width, H = e->height;
    if (!finished) {
        int *p = fx_private_setup<int>(e);
        if (!p) return ERR_MEM;
        // The step is chosen from the larger side, but the way it covers is the height.
        e->speed = clamp_step(fx_step_size(e->speed, std::max(W, H), 60, 30, 120));
        *p = e->speed;
        e->steps = fx_step_count(H - e->speed, e->speed, 0);
        return 0;
    }
    int *p = static_cast<int *>(e->priv);
    const int s = e->speed;
    if (e->phase == 2) *p = int(std::min<int64_t>(int64_t(s) * e->stepno, H));
    if (e->bgpicemu) fx_redraw_behind(e, 3); // both pictures' pieces cover the area each frame
    int64_t P = *p;
    // At the end B becomes 0: the new image fills the whole height, and the old picture's piece
    // has no height and is dropped by cut.
    if (P >= H) P = H, *finished = 1;
    const bool first_half = P < H / 2;
    // With H = 100, P = 30 and P = 70 both give B = 30, once on the way out and once on the way
    // back.
    const int64_t B = first_half ? P : H - P;
    if (e->type == 111) {
        if (first_half) {
            // With H = 100 and B = 30 the old picture lies in front, 30 lower, and the new one, 30
            // higher, shows its rows 30 to 59 in the gap above.
            draw_moved(e, false, 0, B, 0, 0, W, B);
            draw_moved(e, true, 0, 0, 0, B, W, H - B);
        } else {
            // Now the new image lies in front with its rows 30 to 99 at the top, and the old one
            // shows rows 40 to 69 in the 30 rows left below.
            draw_moved(e, false, 0, B, 0, 0, W, H - B);
            draw_moved(e, true, 0, H - 2 * B, 0, H - B, W, B);
        }
    } else if (first_half) {
        // Type 112 is the mirror image: the old picture goes up and the new one down.
        draw_moved(e, true, 0, B, 0, 0, W, H - B);
        draw_moved(e, false, 0, H - 2 * B, 0, H - B, W, B);
    } else {
        draw_moved(e, true, 0, B, 0, 0, W, B);
        draw_moved(e, false, 0, 0, 0, B, W, H - B);
    }
    *p = int(std::min<int64_t>(P + s, INT32_MAX));
    end_frame(e);
    return 0;
}

// ---- up-and-down (110) ----

struct UpDown {
    int p, lastsweep;
};

// Four sweeps of the height uncover eight columns in pairs, one column from the top and its
// partner from the bottom.
int updown_step(qmEffect *e, int *finished) {
    const int W = e->width, H = e->height;
    if (!finished) {
        if (!fx_private_setup<UpDown>(e)) return ERR_MEM;
        e->speed = clamp_step(fx_step_size(e->speed, std::max(W, H), 60, 30, 120));
        e->steps = fx_step_count(4 * H, e->speed, 0);
        return 0;
    }
    UpDown *st = static_cast<UpDown *>(e->priv);
    // Frame 0 clears the state, so a run can be replayed from its start.
    if (e->stepno == 0) *st = {};
    // A column is one pixel wider than an eighth so that eight of them reach across: W = 100 gives
    // 13 each, 104 together.
    const int64_t s = e->speed, colw = W / 8 + 1, P = st->p;
    const auto column = [&](int64_t c, int64_t row) { fx_piece(e, c * colw, row, colw, s + 2); };
    int down = 0, up = 1;
    if (P >= H) {
        const int64_t r = P / H, t = P % H;
        if (r != st->lastsweep) column(0, t), column(1, 0);
        // The pairs of later sweeps as {down, up}; the last entry only keeps the index in range,
        // since the fourth sweep's end finishes the run.
        static constexpr int sweeps[4][2] = {{3, 2}, {4, 5}, {7, 6}, {0, 1}};
        const int64_t k = std::min<int64_t>(r, 4) - 1;
        down = sweeps[k][0], up = sweeps[k][1];
        if (r >= 4) {
            fx_piece(e, 0, 0, W, H);
            *finished = 1;
        } else if (r != st->lastsweep) {
            st->lastsweep = int(r);
            // A sweep rarely starts exactly at row 0. With H = 100 and s = 30 the second one
            // starts at P = 120, so t = 20, and these two pieces fill the rows at both ends that
            // would be skipped.
            column(down, 0);
            column(up, H - s - 1);
        }
    }
    const int64_t t = P % std::max(H, 1);
    column(down, t);
    // The upward row stops at 0: with H = 100 and s = 30, t = 0 gives row 69 and t = 90 gives row
    // 0.
    column(up, std::max<int64_t>(H - t - s, 1) - 1);
    st->p = int(std::min<int64_t>(P + s, INT32_MAX));
    fx_step_flush(e);
    return 0;
}

// ---- split (108 horizontal, 109 vertical) ----

struct Split {
    int a, b;
};

// Each half of the area opens from its own middle, one edge running outwards to either side, so
// four bands of s pixels are drawn a frame.
int split_step(qmEffect *e, int *finished) {
    const bool horizontal = e->type == 108;
    const int W = e->width, H = e->height, Q = (horizontal ? W : H) / 4;
    if (!finished) {
        if (!fx_private_setup<Split>(e)) return ERR_MEM;
        e->speed = clamp_step(fx_step_size(e->speed, std::max(W, H), 120, 60, 240));
        e->steps = fx_step_count(Q + e->speed, e->speed, 1);
        return 0;
    }
    Split *st = static_cast<Split *>(e->priv);
    const int s = e->speed;
    // Both start one step off so that the first frame's update lands on Q. With a side of 100 and
    // s = 10, a goes 25, 15, 5, 0 and b 25, 35, 45.
    if (e->stepno == 0) st->a = Q + s, st->b = Q - s;
    st->a -= s;
    const int b = st->b + s;
    if (st->a <= 0) st->a = 0, *finished = 1;
    const int side = horizontal ? W : H;
    st->b = std::min(b, side / 2);
    for (const int64_t offset : {int64_t(0), int64_t(side / 2 + side % 2)}) {
        for (const int64_t edge : {int64_t(st->a), int64_t(b)}) {
            if (horizontal)
                fx_piece(e, edge + offset, 0, s, H);
            else
                fx_piece(e, 0, edge + offset, W, s);
        }
    }
    // The whole image at the end covers what the bands leave over, such as the middle line of an
    // odd side.
    if (*finished) fx_piece(e, 0, 0, W, H);
    fx_step_flush(e);
    return 0;
}

// ---- quad rectangles (107) ----

struct Quadrect {
    // pw and ph are the rectangle's size in the frame before, acc the way so far, base the way at
    // which the second pass began, and second whether it has.
    int pw, ph, acc, base, second;
};

int quadrect_step(qmEffect *e, int *finished) {
    const int W = e->width, H = e->height, M = std::max(W, H), m = std::min(W, H);
    if (!finished) {
        if (!fx_private_setup<Quadrect>(e)) return ERR_MEM;
        e->speed = clamp_step(fx_step_size(e->speed, M, 120, 60, 240));
        // count(M, s) frames, but the frame that starts the second pass never ends the run: when it
        // already reaches M (a step of half the larger side or more) one frame more is drawn
        const int count = fx_step_count(M, e->speed, 1);
        // The frame, counted from 1, in which the way reaches M / 2, rounded up: M = 100 and a
        // step of 30 give 2.
        const int64_t second_pass = std::max<int64_t>(1, (M / 2 + int64_t(e->speed) - 1) / e->speed);
        e->steps = second_pass >= count ? count + 1 : count;
        return 0;
    }
    Quadrect *st = static_cast<Quadrect *>(e->priv);
    if (e->stepno == 0) *st = {};
    const int64_t halfW = W / 2, halfH = H / 2;
    st->acc = int(std::min<int64_t>(int64_t(st->acc) + e->speed, INT32_MAX));
    const int64_t u = int64_t(st->acc) - st->base;
    // The shorter side grows in proportion to the longer one: 200 x 100 with u = 20 gives 11. At
    // least 1 keeps the rectangle from vanishing.
    const int64_t f = std::max<int64_t>(1, int64_t(double(m) / double(M) * double(u) + 1.0));
    const int64_t width = W >= H ? u : f;
    const int64_t cw = std::min(halfW, width);
    const int64_t ch = width >= halfW ? halfH : (W < H ? u : f);
    const int64_t pw = st->pw, ph = st->ph;
    // Only the ring around the last rectangle is drawn. Growing from 20 to 40 wide makes a = 11,
    // one more than needed, so rounding down leaves no gap.
    const int64_t a = (cw - pw) / 2 + 1, b = (ch - ph) / 2 + 1;
    const auto quadrant = [&](int64_t F, int64_t G) {
        fx_piece(e, F, G, a, ch);
        fx_piece(e, F + a, G, pw, b);
        fx_piece(e, F + cw - a, G, a, ch);
        fx_piece(e, F + a, G + ch - b, pw, b);
    };
    const int64_t F = (halfW - cw) / 2 + (st->second ? halfW : 0), G = (halfH - ch) / 2;
    quadrant(F, G);
    const int64_t shift = halfW + W % 2;
    // The diagonal partner: the first pass opens top left and bottom right, the second top right
    // and bottom left.
    quadrant(st->second ? F - shift : F + shift, G + halfH + H % 2);
    if (st->acc >= M / 2 && !st->second) {
        // The second pass starts again from size zero, with its growth measured from the way
        // reached here.
        st->base = st->acc, st->second = 1, st->pw = st->ph = 0;
    } else if (st->acc < M) {
        st->pw = int(cw), st->ph = int(ch);
    } else {
        *finished = 1;
        fx_piece(e, 0, 0, W, H);
    }
    fx_step_flush(e);
    return 0;
}

// ---- swiss (106) ----

struct Swiss {
    int acc, pv, pu;
};

int swiss_step(qmEffect *e, int *finished) {
    const int W = e->width, H = e->height, M = std::max(W, H), m = std::min(W, H);
    if (!finished) {
        if (!fx_private_setup<Swiss>(e)) return ERR_MEM;
        e->speed = clamp_step(fx_step_size(e->speed, M, 120, 60, 240));
        e->steps = fx_step_count(M / 2, e->speed, 1);
        return 0;
    }
    Swiss *st = static_cast<Swiss *>(e->priv);
    if (e->stepno == 0) *st = {};
    st->acc = int(std::min<int64_t>(int64_t(st->acc) + e->speed, INT32_MAX));
    const int64_t acc = st->acc;
    // u is the corners' height and v their width; the longer side takes the way itself and the
    // shorter one its share.
    const int64_t f = std::max<int64_t>(1, int64_t(double(m) / double(M) * double(acc) + 1.0));
    const int64_t u = W < H ? acc : f, v = W >= H ? acc : f, pu = st->pu, pv = st->pv;
    if (acc < M / 2) {
        // Each corner draws just the L-shaped growth in two pieces. On 200 x 100 with acc going
        // from 20 to 40 this is 20 x 21 at (20, 0), then 40 x 10 at (0, 11).
        fx_piece(e, pv, 0, v - pv, u); // top left
        fx_piece(e, 0, pu, v, u - pu);
        fx_piece(e, 0, H - u, v, u - pu); // bottom left
        fx_piece(e, pv, H - pu, v - pv, pu);
        fx_piece(e, W - v, H - u, v, u - pu); // bottom right
        fx_piece(e, W - v, H - pu, v - pv, pu);
        fx_piece(e, W - v, 0, v - pv, u); // top right
        fx_piece(e, W - v, pu, v, u - pu);
    } else {
        *finished = 1;
        fx_piece(e, 0, 0, W, H);
    }
    st->pv = int(v), st->pu = int(u);
    fx_step_flush(e);
    return 0;
}

} // namespace

// Both the setup call and the frames come through here; a type without a case is refused.
int fx_slide_step(qmEffect *e, int *finished) {
    switch (e->type) {
    case 101:
    case 102:
    case 103:
    case 104: return slide_step(e, finished);
    case 106: return swiss_step(e, finished);
    case 107: return quadrect_step(e, finished);
    case 108:
    case 109: return split_step(e, finished);
    case 110: return updown_step(e, finished);
    case 111:
    case 112: return card_step(e, finished);
    default: return ERR_WRONGUSAGE;
    }
}
