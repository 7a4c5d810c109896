// Curtains, bars, quarters, lines and reveals: bands that open from the centre or close from the edges,
// a grid of growing bars, quarters filling in opposite directions, single lines in interleaved order,
// and a wipe from one edge. All are brought to a frame by replaying, so a run starts over whenever
// stepno is 0; d, the step size, is kept in `speed`.
#include "fx/fx_pieces.h"

namespace {

// Two positions: the curtains' edges, the lines' indices, or one position in `a`.
struct Edges {
    int64_t a, b;
};

// The curtains and reveals along the width move columns; the others move rows.
bool moves_columns(int type) {
    return type == 24 || type == 25 || type == 30 || type == 31;
}

Edges *edges_of(qmEffect *e) {
    return static_cast<Edges *>(e->priv);
}

int set_up(qmEffect *e, int64_t d, int steps) {
    if (!fx_private_setup<Edges>(e)) return ERR_MEM;
    e->speed = int(d);
    e->steps = steps;
    return 0;
}

int end_frame(qmEffect *e, int err) {
    fx_step_flush(e);
    return err;
}

} // namespace

// VOPENCURTAIN, HOPENCURTAIN: two bands of d + 1 moving out from the middle (a: upper or left edge,
// b: lower or right edge).
int fx_open_curtain_step(qmEffect *e, int *finished) {
    const bool columns = moves_columns(e->type);
    const int64_t len = columns ? e->width : e->height, half = len / 2;
    if (!finished) {
        const int64_t d = std::min<int64_t>(fx_step_size(e->speed, int(len), 140, 60, 320), len / 4);
        return set_up(e, d, fx_step_count(int(len - (half - 1) - d - 1), int(d + 1), 0));
    }
    Edges *s = edges_of(e);
    if (!s) return ERR_WRONGUSAGE;
    const int64_t d = e->speed;
    if (e->stepno == 0) s->a = half, s->b = half - 1;
    if (s->b >= len - d - 1) {
        s->b = len - d - 1;
        *finished = 1;
    }
    if (s->a < d) s->a = d;
    int err = fx_band(e, columns, s->b, d + 1);
    if (!err) err = fx_band(e, columns, s->a - d, d + 1);
    s->a -= d + 1, s->b += d + 1;
    return end_frame(e, err);
}

// VCLOSECURTAIN, HCLOSECURTAIN: two bands of d + 1 moving in from the edges.
int fx_close_curtain_step(qmEffect *e, int *finished) {
    const bool columns = moves_columns(e->type);
    const int64_t len = columns ? e->width : e->height, half = len / 2;
    if (!finished) {
        int64_t d = fx_step_size(e->speed, int(len), 140, 60, 320);
        if (d > half) d = 1;
        return set_up(e, d, fx_step_count(int(half), int(d + 1), 0));
    }
    Edges *s = edges_of(e);
    if (!s) return ERR_WRONGUSAGE;
    const int64_t d = e->speed;
    if (e->stepno == 0) s->a = 0, s->b = len - 1;
    if (s->a >= half) {
        s->a = half;
        *finished = 1;
    }
    int err = fx_band(e, columns, s->a, d + 1);
    if (!err) err = fx_band(e, columns, s->b - d, d + 1);
    s->a += d + 1, s->b -= d + 1;
    return end_frame(e, err);
}

// BARS on a grid of 16-pixel cells: first vertical bars grow to the right in every column block, then
// horizontal bars grow downwards in every row block; the blocks' remainder appears whole at once. Each
// frame draws only what its bars grew by (a: t, b: the previous frame's t, -1 before the first), which
// leaves the same picture as drawing the whole bars again.
int fx_bars_step(qmEffect *e, int *finished) {
    if (!finished) {
        const int64_t d = std::min(fx_step_size(e->speed, 16, 16, 8, 40), 8);
        return set_up(e, d, fx_step_count(23, int(d + 1), 0));
    }
    Edges *s = edges_of(e);
    if (!s) return ERR_WRONGUSAGE;
    const int64_t d = e->speed, w = e->width, h = e->height;
    if (e->stepno == 0) s->a = 0, s->b = -1;
    if (s->a > 22) {
        s->a = 23;
        *finished = 1;
    }
    const int64_t t = s->a, before = s->b;
    int err = 0;
    if (t <= 8) {
        const int64_t from = before < 0 ? 0 : before + 1;
        for (int64_t c = 0; c < w / 16 && !err; ++c)
            err = fx_piece(e, 16 * c + from, 0, t + 1 - from, h);
        if (!err && before < 0) err = fx_piece(e, 16 * (w / 16), 0, w % 16, h);
    } else {
        const bool first = before <= 8;
        const int64_t from = first ? 0 : before - 7;
        for (int64_t r = 0; r < h / 16 && !err; ++r)
            err = fx_piece(e, 0, 16 * r + from, w, t - 7 - from);
        if (!err && first) err = fx_piece(e, 0, 16 * (h / 16), w, h % 16);
    }
    s->b = s->a;
    s->a += d + 1;
    return end_frame(e, err);
}

// QUARTERS: the left half fills downwards in both of its quarters, the right half (with the last
// column of an odd width) upwards, d + 1 rows a frame.
int fx_quarters_step(qmEffect *e, int *finished) {
    const int64_t w = e->width, h = e->height, w2 = w / 2, h2 = h / 2;
    if (!finished) {
        const int64_t d = std::min<int64_t>(fx_step_size(e->speed, int(w), 70, 30, 200), h / 4);
        return set_up(e, d, fx_step_count(int((h - 1) - h2 - d), int(d + 1), 0));
    }
    Edges *s = edges_of(e);
    if (!s) return ERR_WRONGUSAGE;
    const int64_t d = e->speed, end = (h - 1) - h2 - d;
    if (e->stepno == 0) s->a = 0;
    if (s->a >= end) {
        s->a = end;
        *finished = 1;
    }
    const int64_t p = s->a;
    int err = fx_piece(e, 0, p, w2, d + 1);
    if (!err) err = fx_piece(e, 0, h2 + p, w2, d + 1);
    // the right quarters and an odd width's last column share their rows: one piece each
    if (!err) err = fx_piece(e, w2, (h - 1) - h2 - p - d, w - w2, d + 1);
    if (!err) err = fx_piece(e, w2, (h - 1) - p - d, w - w2, d + 1);
    s->a += d + 1;
    return end_frame(e, err);
}

// REVEALLEFT, REVEALTOP wipe from the leading edge, REVEALRIGHT, REVEALBOTTOM from the far edge.
int fx_reveal_step(qmEffect *e, int *finished) {
    const bool columns = moves_columns(e->type);
    const bool backwards = e->type == 31 || e->type == 33;
    const int64_t len = columns ? e->width : e->height;
    if (!finished) {
        int64_t d = fx_step_size(e->speed, int(len), 70, 30, 200);
        if (d > len / 2) d = 1;
        return set_up(e, d, fx_step_count(int(len - d - 1), int(d + 1), 0));
    }
    Edges *s = edges_of(e);
    if (!s) return ERR_WRONGUSAGE;
    const int64_t d = e->speed;
    int err = 0;
    if (!backwards) {
        if (e->stepno == 0) s->a = 0;
        if (s->a >= len - d - 1) {
            s->a = len - d - 1;
            *finished = 1;
        }
        err = fx_band(e, columns, s->a, d + 1);
        s->a += d + 1;
    } else {
        if (e->stepno == 0) s->a = len - 1;
        if (s->a <= d) {
            s->a = d;
            *finished = 1;
        }
        err = fx_band(e, columns, s->a - d, d + 1);
        s->a -= d + 1;
    }
    return end_frame(e, err);
}

// HLINES, VLINES: one line a frame, the even ones from the leading edge, then the others from the far
// edge (a: the counter, raised by two a frame).
int fx_lines_step(qmEffect *e, int *finished) {
    const bool columns = e->type == 37;
    const int64_t len = columns ? e->width : e->height;
    if (!finished) return set_up(e, e->speed, fx_step_count(int(2 * len), 2, 0));
    Edges *s = edges_of(e);
    if (!s) return ERR_WRONGUSAGE;
    if (e->stepno == 0) s->a = 0;
    const int64_t n = s->a;
    if (n >= 2 * len) *finished = 1;
    const int64_t line = n < len ? n : std::min(2 * len + 1 - n, len - 1);
    const int err = fx_band(e, columns, line, 1);
    s->a += 2;
    return end_frame(e, err);
}

// HLINES2, VLINES2: two lines a frame, the even ones rising from the leading edge while the odd ones
// fall from the far edge (a: rising, b: falling index).
int fx_lines2_step(qmEffect *e, int *finished) {
    const bool columns = e->type == 34;
    const int64_t len = columns ? e->width : e->height;
    if (!finished) return set_up(e, e->speed, fx_step_count(int(len), 2, 0));
    Edges *s = edges_of(e);
    if (!s) return ERR_WRONGUSAGE;
    if (e->stepno == 0) s->a = 0, s->b = (len - 1) - len % 2;
    if (s->a >= len) {
        s->a = len - 1;
        *finished = 1;
    }
    if (s->b < 0) s->b = 0;
    int err = fx_band(e, columns, s->a, 1);
    if (!err) err = fx_band(e, columns, s->b, 1);
    s->a += 2, s->b -= 2;
    return end_frame(e, err);
}
