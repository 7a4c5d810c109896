// Puzzle draws square pieces of the new image in a random order, diagonal a staircase of squares from
// the top-left corner to the bottom-right, and spiral strips along a 7 x 6 grid from the outside in.
#include "fx/fx_puzzle.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/errcodes.h"
#include "fx/fx_pieces.h"

namespace {

// Disjoint sets over 0..n with union by rank and path halving; each set carries the one free index it
// stands for (the run of taken indices joined to its free neighbour).
struct FreeForest {
    std::vector<int> parent, label;
    std::vector<uint8_t> rank;
    explicit FreeForest(int n) : parent(size_t(n) + 1), label(size_t(n) + 1), rank(size_t(n) + 1) {
        for (int i = 0; i <= n; ++i)
            parent[size_t(i)] = label[size_t(i)] = i;
    }
    int root(int i) {
        while (parent[size_t(i)] != i) {
            parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
            i = parent[size_t(i)];
        }
        return i;
    }
    int free_of(int i) { return label[size_t(root(i))]; }
    // Index `taken` joins the set of `into`, whose free index the union keeps.
    void take(int taken, int into) {
        int a = root(taken), b = root(into);
        const int keep = label[size_t(b)];
        if (a == b) return;
        if (rank[size_t(a)] < rank[size_t(b)]) std::swap(a, b);
        parent[size_t(b)] = a;
        if (rank[size_t(a)] == rank[size_t(b)]) ++rank[size_t(a)];
        label[size_t(a)] = keep;
    }
};

} // namespace

int fx_puzzle_order(int *order, int n) {
    try {
        // below: index k + 1 stands for piece k, 0 for "none free below"; above: index k for piece k, n
        // for "none free above"
        FreeForest below(n), above(n);
        for (int i = 0; i < n; ++i) {
            const int j0 = int(double(n) * drand48());
            int j = below.free_of(j0 + 1) - 1;
            if (j < 0) j = above.free_of(j0 + 1);
            order[i] = j;
            below.take(j + 1, j);
            above.take(j, j + 1);
        }
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    return 0;
}

namespace {

// ---- puzzle (82) ----

struct Puzzle {
    int index, n, cols, rows;
    int *order;
};

int puzzle_step(qmEffect *e, int *finished) {
    if (!finished) {
        Puzzle *st = fx_alloc_private<Puzzle>(e);
        if (!st) return ERR_MEM;
        const int ps = std::max(5, fx_step_size(e->speed, e->width, 20, 10, 30));
        e->speed = ps;
        const int64_t cols = e->width / ps + 1, rows = e->height / ps + 1, n = cols * rows;
        if (n > INT32_MAX / int64_t(sizeof(int))) return ERR_MEM;
        st->cols = int(cols), st->rows = int(rows), st->n = int(n);
        if (!(st->order = static_cast<int *>(qmos_alloc(int(n * int64_t(sizeof(int))), 0)))) return ERR_MEM;
        if (int err = fx_puzzle_order(st->order, st->n)) return err;
        e->steps = fx_step_count(st->n - 1, 1, 0);
        return 0;
    }
    Puzzle *st = static_cast<Puzzle *>(e->priv);
    if (e->stepno == 0) st->index = 0;
    if (st->index + 1 >= st->n) *finished = 1;
    if (st->index < st->n) {
        const int64_t k = st->order[st->index++], ps = e->speed;
        fx_draw_piece(e, k % st->cols * ps, k / st->cols * ps, ps, ps);
    }
    fx_step_flush(e);
    return 0;
}

void puzzle_release(qmEffect *e, int) {
    if (auto *st = static_cast<Puzzle *>(e->priv)) {
        qmos_free(st->order);
        st->order = nullptr;
    }
}

// ---- diagonal (83) ----

struct Diagonal {
    int p, k;
};

int diagonal_step(qmEffect *e, int *finished) {
    const int W = e->width, H = e->height;
    if (!finished) {
        Diagonal *st = fx_alloc_private<Diagonal>(e);
        if (!st) return ERR_MEM;
        int s = fx_step_size(e->speed, W, 60, 20, 130);
        if (s <= 0 || s > W / 4) s = 1;
        e->speed = st->p = s;
        e->steps = fx_step_count(W + H - s, s, 0);
        return 0;
    }
    Diagonal *st = static_cast<Diagonal *>(e->priv);
    const int64_t s = e->speed;
    if (e->stepno == 0) st->p = int(s);
    int64_t P = st->p;
    if (P >= int64_t(W) + H) P = int64_t(W) + H, *finished = 1;
    // the row count stays from earlier runs: a replay only adds squares left of the area
    st->k = int(std::min<int64_t>(int64_t(st->k) + 1, H / s + 1));
    for (int64_t i = 0; i < st->k; ++i)
        fx_draw_piece(e, P - (i + 1) * s, i * s, s, s);
    st->p = int(std::min<int64_t>(P + s, INT32_MAX));
    fx_step_flush(e);
    return 0;
}

// ---- spiral (105) ----

struct Spiral {
    int pos, seg, dry;
};

struct Segment {
    bool column;    // a column moves along y, a row along x
    int64_t fixed;  // the column's x or the row's y
    int64_t start;  // where the position starts
    int64_t end;    // where it ends
    bool ascending; // towards larger positions
};

Segment spiral_segment(int seg, int64_t W, int64_t H, int64_t s) {
    const int64_t G = W / 7 + 1, R = H / 6 + 1;
    switch (seg) {
    case 0: return {true, W - G, 0, H - 1, true};
    case 1: return {false, H - R, W - G - s, 0, false};
    case 2: return {true, 0, H - R - s, 0, false};
    case 3: return {false, 0, G, W - G, true};
    case 4: return {true, W - 2 * G, R, H - R, true};
    case 5: return {false, H - 2 * R, W - 2 * G - s, G, false};
    case 6: return {true, G, H - 2 * R - s, R, false};
    case 7: return {false, R, 2 * G, W - 2 * G, true};
    case 8: return {true, W - 3 * G, 2 * R, H - 2 * R, true};
    case 9: return {false, 3 * R, W - 3 * G - s, 2 * G, false};
    case 10: return {true, 2 * G, 3 * R - s, 2 * R, false};
    default: return {false, 2 * R, 3 * G, W - 3 * G, true};
    }
}

// One step of the spiral: the piece at the position (unless dry), then the next position. True after
// the last piece.
bool spiral_advance(qmEffect *e, Spiral *st) {
    const int64_t W = e->width, H = e->height, s = e->speed;
    const Segment g = spiral_segment(st->seg, W, H, s);
    if (!st->dry) {
        if (g.column)
            fx_draw_piece(e, g.fixed, st->pos, W / 7 + 1, s);
        else
            fx_draw_piece(e, st->pos, g.fixed, s, H / 6 + 1);
    }
    if (st->pos == g.end) {
        if (st->seg == 11) return true;
        ++st->seg;
        st->pos = int(spiral_segment(st->seg, W, H, s).start);
    } else {
        st->pos =
            int(g.ascending ? std::min<int64_t>(st->pos + s, g.end) : std::max<int64_t>(st->pos - s, g.end));
    }
    return false;
}

int spiral_step(qmEffect *e, int *finished) {
    if (!finished) {
        Spiral *st = fx_alloc_private<Spiral>(e);
        if (!st) return ERR_MEM;
        const int speeds[3] = {10, 15, 5};
        e->speed = e->speed <= -1 && e->speed >= -3 ? speeds[-e->speed - 1] : std::clamp(e->speed, 1, 30);
        // the frame count from a run that draws nothing
        st->dry = 1;
        int count = 1;
        while (!spiral_advance(e, st))
            ++count;
        e->steps = count;
        *st = {};
        return 0;
    }
    Spiral *st = static_cast<Spiral *>(e->priv);
    // a replay starts the spiral again
    if (e->stepno == 0) *st = {};
    if (spiral_advance(e, st)) *finished = 1;
    fx_step_flush(e);
    return 0;
}

} // namespace

int fx_puzzle_step(qmEffect *e, int *finished) {
    switch (e->type) {
    case 82: return puzzle_step(e, finished);
    case 83: return diagonal_step(e, finished);
    case 105: return spiral_step(e, finished);
    default: return ERR_WRONGUSAGE;
    }
}

void fx_puzzle_release(qmEffect *e, int final) {
    if (e->type == 82) puzzle_release(e, final);
}
