// Signed-area scan conversion. Positions are in 1/256 pixel. An edge piece inside one cell adds its
// vertical extent (cover) and twice the area to its left (area) to that cell; kept as one running
// difference per cell (cover x 512 - area at the cell, + area at the next), a row's prefix sum is
// the accumulated area of each pixel. Curves are cut into lines first; edges are clipped to the
// plane, those left of it keeping their cover, and rows are done in bands that stay in cache, each
// from the edges of the chains that reach it (cut and clipped as for the whole plane, so that a band
// gets exactly its rows' share of every edge).
#include "vector/scan_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int SUB = 256;                // sub-pixel steps of one pixel
constexpr int64_t BAND_CELLS = 1 << 16; // cells of one band's accumulation rows
constexpr int64_t EDGE_ROWS = 128;      // rows whose edges are made at once
constexpr double FLAT = 1.0 / 64;       // largest distance of a cut curve from its lines, pixels
constexpr int MAX_PIECES = 256;

struct Edge {
    int32_t x0, y0, x1, y1; // y0 < y1, clipped to the plane
    int32_t sign;           // -1 when the edge ran toward larger y, +1 when back (FreeType's sense)
};

struct Sink {
    std::vector<Edge> edges;
    int64_t xmax, ymax;  // plane size in sub-pixels
    int64_t top, bottom; // the band's rows in sub-pixels: edges elsewhere are left out
    FT_Vector cur = {0, 0};

    // One edge in sub-pixels, clipped to the plane: rows above or below it add nothing, the parts
    // left of it run down its left side (their cover counts), the parts right of it its right side.
    void line(double x0, double y0, double x1, double y1) {
        if (y0 == y1) return;
        int32_t sign = -1;
        if (y0 > y1) std::swap(x0, x1), std::swap(y0, y1), sign = 1;
        // clipping keeps y within [y0, y1]: an edge that misses the band's rows adds nothing to them
        if (y1 <= double(std::max<int64_t>(top, 0)) || y0 >= double(std::min(bottom, ymax))) return;
        if (x0 >= 0 && x1 >= 0 && x0 <= double(xmax) && x1 <= double(xmax) && y0 >= 0 && y1 <= double(ymax) &&
            x0 == std::floor(x0) && x1 == std::floor(x1) && y0 == std::floor(y0) && y1 == std::floor(y1)) {
            edges.push_back({int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1), sign});
            return;
        }
        const double dx = x1 - x0, dy = y1 - y0;
        auto x_at = [&](double y) { return x0 + (y - y0) * dx / dy; };
        if (y0 < 0) x0 = x_at(0), y0 = 0;
        if (y1 > double(ymax)) x1 = x_at(double(ymax)), y1 = double(ymax);
        // cut where the edge crosses the plane's left and right sides
        double ys[4] = {y0, 0, 0, y1};
        int n = 1;
        for (const double side : {0.0, double(xmax)})
            if ((x0 < side) != (x1 < side) && dx != 0) {
                const double y = y0 + (side - x0) * dy / dx;
                if (y > y0 && y < y1) ys[n++] = y;
            }
        if (n == 3 && ys[2] < ys[1]) std::swap(ys[1], ys[2]);
        ys[n] = y1;
        const double x_first = x0, x_last = x1;
        for (int i = 0; i < n; i++) {
            const double ya = ys[i], yb = ys[i + 1];
            const double xa = i == 0 ? x_first : x_at(ys[i]), xb = i + 1 == n ? x_last : x_at(yb);
            auto clamp = [&](double v) { return int32_t(std::llround(std::clamp(v, 0.0, double(xmax)))); };
            const int32_t iya = int32_t(std::llround(ya)), iyb = int32_t(std::llround(yb));
            if (iya < iyb) edges.push_back({clamp(xa), iya, clamp(xb), iyb, sign});
        }
    }

    void line_to(const FT_Vector &to) {
        line(double(cur.x) * 4, double(cur.y) * 4, double(to.x) * 4, double(to.y) * 4);
        cur = to;
    }

    // Cuts a curve given by its control points (26.6) into n lines, or into one when the whole curve
    // lies where it can only add its end points' cover (above, below or beside the plane).
    void curve(const FT_Vector *p, int count) {
        double xmin = double(p[0].x), xmaxc = xmin, ymin = double(p[0].y), ymaxc = ymin, dd = 0;
        for (int i = 1; i < count; i++) {
            xmin = std::min(xmin, double(p[i].x)), xmaxc = std::max(xmaxc, double(p[i].x));
            ymin = std::min(ymin, double(p[i].y)), ymaxc = std::max(ymaxc, double(p[i].y));
        }
        // its lines stay within its points' rows
        if (ymaxc * 4 <= double(std::max<int64_t>(top, 0)) || ymin * 4 >= double(std::min(bottom, ymax))) {
            cur = p[count - 1];
            return;
        }
        for (int i = 0; i + 2 < count; i++)
            dd = std::max(dd, std::hypot(double(p[i].x) - 2.0 * double(p[i + 1].x) + double(p[i + 2].x),
                                         double(p[i].y) - 2.0 * double(p[i + 1].y) + double(p[i + 2].y)) /
                                  64);
        const bool outside =
            ymaxc * 4 <= 0 || ymin * 4 >= double(ymax) || xmaxc * 4 <= 0 || xmin * 4 >= double(xmax);
        // the chords of n equal steps stay within (0.75 for cubics, 0.25 for conics) x dd / n^2
        const double k = count == 4 ? 0.75 : 0.25;
        const int n = outside || !std::isfinite(dd)
                          ? 1
                          : std::clamp(int(std::ceil(std::sqrt(k * dd / FLAT))), 1, MAX_PIECES);
        double px = double(p[0].x) * 4, py = double(p[0].y) * 4;
        for (int i = 1; i <= n; i++) {
            double x, y;
            if (i == n) {
                x = double(p[count - 1].x) * 4, y = double(p[count - 1].y) * 4;
            } else {
                const double t = double(i) / n, u = 1 - t;
                if (count == 4) {
                    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
                    x = a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x;
                    y = a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y;
                } else {
                    const double a = u * u, b = 2 * u * t, c = t * t;
                    x = a * p[0].x + b * p[1].x + c * p[2].x;
                    y = a * p[0].y + b * p[1].y + c * p[2].y;
                }
                x = std::round(x * 4), y = std::round(y * 4);
            }
            line(px, py, x, y);
            px = x, py = y;
        }
        cur = p[count - 1];
    }
};

// The chain's lines and cubics into the sink.
void walk(const qmChain &c, Sink &s) {
    s.cur = c.points[0];
    for (size_t i = 1; i < c.count;) {
        if (!chain_control(c.tags[i])) {
            s.line_to(c.points[i++]);
            continue;
        }
        if (i + 2 >= c.count) return;
        const FT_Vector p[4] = {s.cur, c.points[i], c.points[i + 1], c.points[i + 2]};
        s.curve(p, 4);
        i += 3;
    }
}

int64_t floor_div(int64_t a, int64_t b) { // b > 0
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// The piece of an edge inside one row, from (xa, ya) to (xb, yb) with ya <= yb in [0, SUB], into the
// row's cells; sign is the edge's direction.
void row_piece(int64_t *cells, int64_t xa, int64_t ya, int64_t xb, int64_t yb, int64_t sign) {
    auto add = [&](int64_t ex, int64_t fx1, int64_t fx2, int64_t cover) {
        const int64_t area = cover * (fx1 + fx2) * sign;
        cells[ex] += cover * sign * 2 * SUB - area;
        cells[ex + 1] += area;
    };
    int64_t ex = xa / SUB;
    const int64_t ex_end = xb / SUB;
    const int64_t dyr = yb - ya;
    if (ex == ex_end) {
        add(ex, xa - ex * SUB, xb - ex * SUB, dyr);
        return;
    }
    // the y where the piece crosses each cell side, stepped without division: q + r / ddx
    const int64_t ddx = xb > xa ? xb - xa : xa - xb;
    const bool right = xb > xa;
    int64_t first = right ? (ex + 1) * SUB - xa : xa - ex * SUB;
    int64_t num = first * dyr;
    int64_t q = num / ddx, r = num % ddx;
    const int64_t lift = SUB * dyr / ddx, rem = SUB * dyr % ddx;
    int64_t y = ya, fx = xa - ex * SUB;
    while (ex != ex_end) {
        const int64_t ny = ya + q;
        add(ex, fx, right ? SUB : 0, ny - y);
        y = ny;
        ex += right ? 1 : -1;
        fx = right ? 0 : SUB;
        q += lift, r += rem;
        if (r >= ddx) r -= ddx, q++;
    }
    add(ex, fx, xb - ex * SUB, yb - y);
}

// The part of the edge inside rows [r0, r1).
void edge_rows(int64_t *band, int64_t stride, int64_t band_row0, const Edge &e, int64_t r0, int64_t r1) {
    const int64_t dx = int64_t(e.x1) - e.x0, dy = int64_t(e.y1) - e.y0;
    const int64_t first = std::max<int64_t>(e.y0 / SUB, r0),
                  last = std::min<int64_t>((e.y1 - 1) / SUB, r1 - 1);
    auto x_at = [&](int64_t y) { return e.x0 + floor_div((y - e.y0) * dx, dy); };
    int64_t ya = std::max<int64_t>(e.y0, first * SUB);
    int64_t xa = ya == e.y0 ? e.x0 : x_at(ya);
    for (int64_t row = first; row <= last; row++) {
        const int64_t yb = std::min<int64_t>(e.y1, (row + 1) * SUB);
        const int64_t xb = yb == e.y1 ? e.x1 : x_at(yb);
        row_piece(band + (row - band_row0) * stride, xa, ya - row * SUB, xb, yb - row * SUB, e.sign);
        xa = xb, ya = yb;
    }
}

// The chains cut into spans of a few segments, each with the rows it reaches (26.6), and taken in
// order of their tops: a band walks only the spans that reach it.
struct Bands {
    static constexpr size_t SPAN = 64; // segments of a span
    std::vector<qmChain> spans;
    std::vector<std::pair<FT_Pos, FT_Pos>> reach; // top, bottom of each span
    std::vector<size_t> order, active;
    size_t next = 0;
    Sink sink;

    Bands(const qmChain *c, size_t n, int width, int height) {
        for (size_t i = 0; i < n; i++)
            for (size_t from = 0; from + 1 < c[i].count;) {
                // a span ends after SPAN segments, at an on-curve point
                size_t to = from, segments = 0;
                while (to + 1 < c[i].count && segments < SPAN) {
                    to += chain_control(c[i].tags[to + 1]) ? 3 : 1;
                    segments++;
                }
                to = std::min(to, c[i].count - 1);
                FT_Pos top = c[i].points[from].y, bottom = top;
                for (size_t k = from + 1; k <= to; k++)
                    top = std::min(top, c[i].points[k].y), bottom = std::max(bottom, c[i].points[k].y);
                spans.push_back({c[i].points + from, c[i].tags + from, to - from + 1});
                reach.push_back({top, bottom});
                from = to;
            }
        order.resize(spans.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return reach[a].first < reach[b].first; });
        sink.xmax = int64_t(width) * SUB, sink.ymax = int64_t(height) * SUB;
    }
    // The edges of rows [row0, row1), clipped to the plane as the whole plane's are; bands come in
    // order from the top.
    std::vector<Edge> &edges(int64_t row0, int64_t row1) {
        sink.edges.clear();
        sink.top = row0 * SUB, sink.bottom = row1 * SUB;
        while (next < order.size() && double(reach[order[next]].first) * 4 < double(sink.bottom))
            active.push_back(order[next++]);
        size_t kept = 0;
        for (const size_t i : active) {
            // a span above the band is above every band after it
            if (double(reach[i].second) * 4 <= double(sink.top)) continue;
            active[kept++] = i;
            walk(spans[i], sink);
        }
        active.resize(kept);
        return sink.edges;
    }
};

// FreeType outlines as chains: each contour and its first point again.
struct OutlineChains {
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<qmChain> chains;
    explicit OutlineChains(const FT_Outline *o) {
        std::vector<size_t> starts;
        int first = 0;
        for (int c = 0; c < o->n_contours; first = o->contours[c++] + 1) {
            starts.push_back(points.size());
            for (int i = first; i <= o->contours[c]; i++)
                points.push_back(o->points[i]), tags.push_back(o->tags[i]);
            points.push_back(o->points[first]), tags.push_back(o->tags[first]);
        }
        starts.push_back(points.size());
        for (size_t c = 0; c + 1 < starts.size(); c++)
            chains.push_back({points.data() + starts[c], tags.data() + starts[c], starts[c + 1] - starts[c]});
    }
};

int64_t band_rows(int width, int height) {
    return std::clamp<int64_t>(BAND_CELLS / (int64_t(width) + 2), 1, height);
}

} // namespace

bool scan_convert_chains(const qmChain *chains, size_t count, bool even_odd, uint8_t *pixels,
                         int bytes_per_row, int width, int height) {
    if (width <= 0 || height <= 0 || !pixels) return true;
    try {
        Bands bands(chains, count, width, height);
        const int64_t stride = int64_t(width) + 2, rows = band_rows(width, height);
        // the edges of several bands are made at once: a span that reaches across bands is cut once
        const int64_t edge_rows_at_once = std::max(rows, EDGE_ROWS / rows * rows);
        std::vector<int64_t> band(size_t(stride * rows), 0);
        for (int64_t top = 0; top < height; top += edge_rows_at_once) {
            const std::vector<Edge> &edges =
                bands.edges(top, std::min<int64_t>(top + edge_rows_at_once, height));
            for (int64_t row0 = top; row0 < std::min<int64_t>(top + edge_rows_at_once, height);
                 row0 += rows) {
                const int64_t row1 = std::min<int64_t>(row0 + rows, height);
                for (const Edge &e : edges)
                    if (e.y1 > row0 * SUB && e.y0 < row1 * SUB)
                        edge_rows(band.data(), stride, row0, e, row0, row1);
                for (int64_t row = row0; row < row1; row++) {
                    int64_t *cells = band.data() + (row - row0) * stride;
                    uint8_t *out = pixels + row * int64_t(bytes_per_row);
                    int64_t acc = 0;
                    for (int x = 0; x < width; x++) {
                        acc += cells[x];
                        cells[x] = 0;
                        // the accumulated area in 1/256 of a pixel: even-odd folds it over two windings,
                        // non-zero takes its size; a reversed winding counts one level less, as
                        // FreeType's does
                        int64_t c = acc >> 9;
                        if (even_odd) {
                            if (c & 0x100) c = ~c;
                            out[x] = uint8_t(c & 0xFF);
                        } else {
                            if (c < 0) c = ~c;
                            out[x] = uint8_t(std::min<int64_t>(c, 255));
                        }
                    }
                    cells[width] = cells[width + 1] = 0;
                }
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool scan_convert_chains_mono(const qmChain *chains, size_t count, bool even_odd, uint8_t *pixels,
                              int bytes_per_row, int width, int height) {
    if (width <= 0 || height <= 0 || !pixels) return true;
    try {
        Bands bands(chains, count, width, height);
        const int64_t rows = std::max(band_rows(width, height), EDGE_ROWS);
        std::vector<Edge> active;
        std::vector<std::pair<int64_t, int32_t>> crossings; // x in sub-pixels, direction
        for (int64_t row0 = 0; row0 < height; row0 += rows) {
            const int64_t row1 = std::min<int64_t>(row0 + rows, height);
            std::vector<Edge> &edges = bands.edges(row0, row1);
            std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) { return a.y0 < b.y0; });
            active.clear();
            size_t next = 0;
            for (int64_t row = row0; row < row1; row++) {
                // the edges that span the row's centre line, and where they cross it
                const int64_t yc = row * SUB + SUB / 2;
                size_t kept = 0;
                for (const Edge &e : active)
                    if (e.y1 > yc) active[kept++] = e;
                active.resize(kept);
                while (next < edges.size() && edges[next].y0 <= yc) {
                    if (edges[next].y1 > yc) active.push_back(edges[next]);
                    next++;
                }
                crossings.clear();
                for (const Edge &e : active)
                    crossings.push_back(
                        {e.x0 + floor_div((yc - e.y0) * (int64_t(e.x1) - e.x0), int64_t(e.y1) - e.y0),
                         e.sign});
                std::sort(crossings.begin(), crossings.end());
                uint8_t *out = pixels + row * int64_t(bytes_per_row);
                std::memset(out, 0, size_t(width));
                int64_t winding = 0;
                for (size_t i = 0; i + 1 < crossings.size(); i++) {
                    winding += crossings[i].second;
                    if (even_odd ? !(winding & 1) : winding == 0) continue;
                    // the pixels whose centres lie between this crossing and the next
                    const int64_t from = std::max<int64_t>(0, (crossings[i].first - SUB / 2 + SUB - 1) / SUB);
                    const int64_t to =
                        std::min<int64_t>(width, (crossings[i + 1].first - SUB / 2 + SUB - 1) / SUB);
                    if (from < to) std::memset(out + from, 255, size_t(to - from));
                }
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool scan_convert_outline(const FT_Outline *outline, uint8_t *pixels, int bytes_per_row, int width,
                          int height) {
    try {
        const OutlineChains c(outline);
        return scan_convert_chains(c.chains.data(), c.chains.size(),
                                   outline->flags & FT_OUTLINE_EVEN_ODD_FILL, pixels, bytes_per_row, width,
                                   height);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool scan_convert_outline_mono(const FT_Outline *outline, uint8_t *pixels, int bytes_per_row, int width,
                               int height) {
    try {
        const OutlineChains c(outline);
        return scan_convert_chains_mono(c.chains.data(), c.chains.size(),
                                        outline->flags & FT_OUTLINE_EVEN_ODD_FILL, pixels, bytes_per_row,
                                        width, height);
    } catch (const std::bad_alloc &) {
        return false;
    }
}
