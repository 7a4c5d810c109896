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

// The free pieces as a tree of bit sets: level 0 holds a bit per piece, each level above a bit per word
// below that still has one set, up to a single word. The nearest free piece at or below j is found
// with at most two word looks per level (a level covers 64 times the one below), so a look-up or a take
// costs a handful of instructions in memory of n / 8 bytes.
class FreePieces {
  public:
    explicit FreePieces(int n) {
        int64_t bits = n;
        do {
            const int64_t words = (bits + 63) / 64;
            std::vector<uint64_t> level(size_t(words), ~uint64_t(0));
            if (bits % 64) level.back() = (uint64_t(1) << (bits % 64)) - 1;
            levels.push_back(std::move(level));
            bits = words;
        } while (bits > 1);
    }
    bool is_free(int j) const { return levels[0][size_t(j) >> 6] >> (j & 63) & 1; }
    // The free piece at or below j, or -1.
    int free_at_or_below(int j) const { return int(below(0, j)); }
    void take(int j) {
        int64_t i = j;
        for (auto &level : levels) {
            uint64_t &word = level[size_t(i >> 6)];
            word &= ~(uint64_t(1) << (i & 63));
            if (word) return;
            i >>= 6;
        }
    }

  private:
    std::vector<std::vector<uint64_t>> levels;
    static int64_t top_bit(uint64_t w) { return 63 - __builtin_clzll(w); }
    int64_t below(size_t l, int64_t i) const {
        if (i < 0) return -1;
        const std::vector<uint64_t> &level = levels[l];
        const int64_t w = i >> 6;
        if (const uint64_t bits = level[size_t(w)] & (~uint64_t(0) >> (63 - (i & 63))))
            return w * 64 + top_bit(bits);
        if (l + 1 == levels.size()) return -1;
        const int64_t v = below(l + 1, w - 1);
        return v < 0 ? -1 : v * 64 + top_bit(level[size_t(v)]);
    }
};

} // namespace

int fx_puzzle_order(int *order, int n) {
    try {
        FreePieces pieces(n);
        // A draw looks above only when every piece up to it is taken: the nearest free piece above is
        // then the lowest free piece of all, which only ever moves up.
        int lowest = 0;
        for (int i = 0; i < n; ++i) {
            const int j0 = int(double(n) * drand48());
            int j = pieces.free_at_or_below(j0);
            if (j < 0) {
                while (!pieces.is_free(lowest))
                    ++lowest;
                j = lowest;
            }
            order[i] = j;
            pieces.take(j);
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
        Puzzle *st = fx_private_setup<Puzzle>(e);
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
        fx_piece(e, k % st->cols * ps, k / st->cols * ps, ps, ps);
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
        Diagonal *st = fx_private_setup<Diagonal>(e);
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
        fx_piece(e, P - (i + 1) * s, i * s, s, s);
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
            fx_piece(e, g.fixed, st->pos, W / 7 + 1, s);
        else
            fx_piece(e, st->pos, g.fixed, s, H / 6 + 1);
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
        Spiral *st = fx_private_setup<Spiral>(e);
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
