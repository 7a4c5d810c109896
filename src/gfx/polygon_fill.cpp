// Scanline polygon fill of 1-bit masks: for each scanline the crossings of the non-horizontal edges
// that cross it, sorted, filled pairwise. Arithmetic runs in wide integers and doubles so that any int
// coordinates are safe, and spans are clipped to the mask, so callers need not keep the polygon inside it.
#include "gfx/polygon_fill.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Sets bits x0..x1 (inclusive, already inside the row) of one mask row.
void fill_span(uint8_t *row, int x0, int x1) {
    const int b0 = x0 >> 3, b1 = x1 >> 3;
    const uint8_t first = uint8_t(0xFF >> (x0 & 7));
    const uint8_t last = uint8_t(0xFF << (7 - (x1 & 7)));
    if (b0 == b1) {
        row[b0] |= first & last;
        return;
    }
    row[b0] |= first;
    if (b1 > b0 + 1) std::memset(row + b0 + 1, 0xFF, size_t(b1 - b0 - 1));
    row[b1] |= last;
}

// The crossing of the edge (xtop, ytop) -> (xbot, ybot) with scanline y, clamped to -1..width: values
// beyond the row stay beyond it, so clipped spans come out the same.
int crossing(int64_t y, int64_t xtop, int64_t ytop, int64_t xbot, int64_t ybot, int width) {
    // single-precision division as the scanline rule has it; the product of two differences of ints
    // needs up to 65 bits, and 128 keep it exact up to its one rounding to float
    const float f = float(__int128(y - ytop) * (xbot - xtop)) / float(ybot - ytop);
    const double x = std::trunc(double(xtop) + 0.5 + double(f));
    if (x < -1.0) return -1;
    if (x > double(width)) return width;
    return int(x);
}

void sort_ints(int *v, int n) {
    if (n > 32) {
        std::sort(v, v + n);
        return;
    }
    for (int i = 1; i < n; i++) {
        const int t = v[i];
        int j = i - 1;
        for (; j >= 0 && v[j] > t; j--)
            v[j + 1] = v[j];
        v[j + 1] = t;
    }
}

} // namespace

void polygon_mask_scanfill(uint8_t *mask, int bytes_per_row, int width, int height, int *scratch,
                           const qmPoint *points, int count) {
    if (count < 2 || width <= 0 || height <= 0 || !mask || !scratch || !points) return;
    int ymin = points[0].y, ymax = points[0].y;
    for (int i = 1; i < count; i++) {
        ymin = std::min(ymin, points[i].y);
        ymax = std::max(ymax, points[i].y);
    }
    const int first = std::max(ymin, 0), last = std::min(ymax, height - 1);
    if (first > last) return;
    // Each edge crosses the scanlines of its half-open span [top, bottom); on the polygon's last
    // scanline also the edges that end there. Edges enter an active list when the scanlines reach their
    // tops and leave it past their span, so a scanline looks only at the edges that cross it: a tall
    // mask with many points no longer costs rows x points. The list keeps the polygon's order, in which
    // neighbouring edges give neighbouring crossings and the sort of a row has little to do.
    struct Edge {
        int64_t xtop, ytop, xbot, ybot, end; // end: the first scanline the edge no longer crosses
        int order;                           // place in the polygon
    };
    std::vector<Edge> edges;
    edges.reserve(size_t(count));
    for (int i = 0; i < count; i++) {
        const qmPoint &a = points[i == 0 ? count - 1 : i - 1], &b = points[i];
        if (a.y == b.y) continue;
        const qmPoint &top = a.y < b.y ? a : b, &bot = a.y < b.y ? b : a;
        const int64_t end = bot.y == ymax ? int64_t(bot.y) + 1 : int64_t(bot.y);
        if (end <= first || top.y > last) continue; // crosses none of the rows filled
        edges.push_back({top.x, top.y, bot.x, bot.y, end, i});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) { return a.ytop < b.ytop; });
    std::vector<const Edge *> active;
    const auto by_order = [](const Edge *a, const Edge *b) { return a->order < b->order; };
    size_t next = 0;
    for (int y = first; y <= last; y++) {
        for (; next < edges.size() && edges[next].ytop <= y; next++)
            active.insert(std::upper_bound(active.begin(), active.end(), &edges[next], by_order), &edges[next]);
        int n = 0;
        size_t kept = 0;
        for (const Edge *e : active) {
            if (e->end <= y) continue;
            active[kept++] = e;
            scratch[n++] = crossing(y, e->xtop, e->ytop, e->xbot, e->ybot, width);
        }
        active.resize(kept);
        if (n == 0 && next == edges.size()) break; // nothing crosses this row or any below it
        sort_ints(scratch, n);
        n &= ~1; // an odd count (degenerate input) drops the last crossing
        uint8_t *row = mask + int64_t(y) * bytes_per_row;
        for (int i = 0; i < n; i += 2) {
            const int x0 = std::max(scratch[i], 0), x1 = std::min(scratch[i + 1], width - 1);
            if (x0 <= x1) fill_span(row, x0, x1);
        }
    }
}
