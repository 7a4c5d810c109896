// Flood fill kernels. Both fills keep their pending work on a growable heap stack: the boundary fill
// walks its runs depth first in the order a recursive fill would (row above before row below), and
// the seed fill is the scan-line fill with a stack of segments. Nothing is ever dropped: a stack that
// cannot grow ends the fill with 1000.
#include "gfx/flood_fill.h"

#include <cstring>

#include "engine/errcodes.h"
#include "gfx/pixfmt.h"
#include "os/qmos.h"

namespace {

// A stack of plain records on qmos_alloc memory that doubles when full.
template <class T> struct HeapStack {
    T *items = nullptr;
    int count = 0, capacity = 0;
    ~HeapStack() { qmos_free(items); }
    bool push(const T &v) {
        if (count == capacity) {
            const int64_t grown = capacity ? int64_t(capacity) * 2 : 256;
            if (grown * int64_t(sizeof(T)) > 0x7FFFFFFF) return false;
            auto *n = static_cast<T *>(qmos_alloc(int(grown * int64_t(sizeof(T))), 0));
            if (!n) return false;
            if (count) std::memcpy(n, items, size_t(count) * sizeof(T));
            qmos_free(items);
            items = n;
            capacity = int(grown);
        }
        items[count++] = v;
        return true;
    }
};

struct Access {
    qmFloodFill *f;
    uint8_t *row(int y) const {
        const int64_t bpr = f->kind == 1 ? f->pixels_per_row : int64_t(f->pixels_per_row) * f->kind;
        return static_cast<uint8_t *>(f->pixels) + int64_t(y) * bpr;
    }
    uint32_t get(int x, int y) const { return load_pixel_value(row(y) + int64_t(x) * f->kind, f->kind); }
    void set(int x, int y, uint32_t v) const {
        uint8_t *p = row(y) + int64_t(x) * f->kind;
        switch (f->kind) {
        case 1: *p = uint8_t(v); break;
        case 2: {
            const uint16_t s = uint16_t(v);
            std::memcpy(p, &s, 2);
            break;
        }
        case 3: p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v); break;
        default: std::memcpy(p, &v, 4); break;
        }
        if (f->mark_plane) f->mark_plane[int64_t(y) * f->mark_bytes_per_row + x] = f->mark_byte;
    }
};

// One run being worked on: its row and ends, which neighbour row is being scanned, where, and the
// ready flag of that scan.
struct Run {
    int y, left, right;
    int phase; // 0 the row above, 1 the row below, 2 done
    int x;
    int ready;
};

int boundary_fill(qmFloodFill *f, int sx, int sy, uint32_t mask) {
    const Access a{f};
    const uint32_t border = f->border & mask, fill = f->fill & mask;
    const int x_end = f->x0 + f->width - 1, y_end = f->y0 + f->height - 1;
    auto blocked = [&](int x, int y) { return (a.get(x, y) & mask) == border; };
    // paints the run through (x, y); false when nothing was painted
    auto paint = [&](int x, int y, Run *out) {
        if (x < f->x0 || blocked(x, y)) return false;
        int left = x;
        for (int i = x; i >= f->x0 && !blocked(i, y); --i) {
            a.set(i, y, f->fill);
            left = i;
        }
        int right = x;
        for (int i = x + 1; i <= x_end && !blocked(i, y); ++i) {
            a.set(i, y, f->fill);
            right = i;
        }
        *out = Run{y, left, right, 0, left, 1};
        return true;
    };
    HeapStack<Run> stack;
    Run first;
    if (!paint(sx, sy, &first)) return 0;
    if (!stack.push(first)) return ERR_MEM;
    while (stack.count) {
        Run &r = stack.items[stack.count - 1];
        if (r.phase == 2) {
            stack.count--;
            continue;
        }
        const int ny = r.phase == 0 ? r.y - 1 : r.y + 1;
        if ((r.phase == 0 && r.y <= f->y0) || (r.phase == 1 && r.y >= y_end) || r.x > r.right) {
            r.phase++;
            r.x = r.left;
            r.ready = 1;
            continue;
        }
        const int x = r.x++;
        const bool open = !blocked(x, ny) && (a.get(x, ny) & mask) != fill;
        if (!open) {
            r.ready = 1;
            continue;
        }
        if (!r.ready) continue;
        r.ready = 0;
        Run child;
        if (paint(x, ny, &child) && !stack.push(child)) return ERR_MEM;
    }
    return 0;
}

struct Segment {
    int y, left, right, direction;
};

} // namespace

int seed_fill(qmFloodFill *f, int x, int y) {
    const Access a{f};
    const int w = f->width, h = f->height;
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    const uint32_t s = a.get(x, y), v = f->fill;
    if (s == v) return 0;
    HeapStack<Segment> stack;
    auto push = [&](int sy, int l, int r, int d) {
        if (sy + d < 0 || sy + d >= h) return true;
        return stack.push(Segment{sy, l, r, d});
    };
    if (!push(y, x, x, 1) || !push(y + 1, x, x, -1)) return ERR_MEM;
    while (stack.count) {
        const Segment seg = stack.items[--stack.count];
        const int ny = seg.y + seg.direction, l = seg.left, r = seg.right, d = seg.direction;
        int cx = l;
        for (; cx >= 0 && a.get(cx, ny) == s; --cx)
            a.set(cx, ny, v);
        int left;
        if (cx >= l) goto skip;
        left = cx + 1;
        if (left < l && !push(ny, left, l - 1, -d)) return ERR_MEM;
        cx = l + 1;
        do {
            for (; cx < w && a.get(cx, ny) == s; ++cx)
                a.set(cx, ny, v);
            if (!push(ny, left, cx - 1, d)) return ERR_MEM;
            if (cx > r + 1 && !push(ny, r + 1, cx - 1, -d)) return ERR_MEM;
        skip:
            for (++cx; cx <= r && a.get(cx, ny) != s; ++cx) {
            }
            left = cx;
        } while (cx <= r);
    }
    return 0;
}

int flood_fill_span(qmFloodFill *f, int x, int y, uint32_t compare_mask) {
    if (f->seed_mode) return seed_fill(f, x, y);
    return boundary_fill(f, x, y, compare_mask);
}

int flood_fill_span16(qmFloodFill *f, int x, int y) {
    if (f->seed_mode) return seed_fill(f, x, y);
    return boundary_fill(f, x, y, 0xFFFF);
}

int flood_fill_span8(qmFloodFill *f, int x, int y) {
    if (f->seed_mode) return seed_fill(f, x, y);
    return boundary_fill(f, x, y, 0xFF);
}
