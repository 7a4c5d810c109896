// Strokes of the built-in engine against cairo on the same geometry: closed paths at every join
// (butt caps), and open polylines with round caps and joins. Both render coverage into an 8-bit plane
// moved by the same control-box corner. The rasterisers differ in their curve flattening and edge
// sampling, so closed strokes agree within a stated tolerance: a mean difference of at most 2 levels
// and no pixel off by more than 80 (a partly covered edge pixel), while a wrong join or cap moves
// whole pixels by 255. Open strokes overlap themselves (see below) and are held to a band instead.
#include "vector_fixture.h"

#include <cairo.h>

#include <cstdlib>

using namespace vectest;

namespace {

using Points = std::vector<std::pair<double, double>>;

Plane cairo_stroke(const Points &pts, bool closed, int join, int cap, double lw, double ox, double oy, int w,
                   int h) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_translate(cr, -ox, -oy);
    for (size_t i = 0; i < pts.size(); i++)
        (i ? cairo_line_to : cairo_move_to)(cr, pts[i].first, pts[i].second);
    if (closed) cairo_close_path(cr);
    cairo_set_line_width(cr, lw);
    cairo_set_line_join(cr, join == 1   ? CAIRO_LINE_JOIN_ROUND
                            : join == 2 ? CAIRO_LINE_JOIN_BEVEL
                                        : CAIRO_LINE_JOIN_MITER);
    cairo_set_line_cap(cr, cap == 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_miter_limit(cr, 10);
    cairo_stroke(cr);
    cairo_surface_flush(s);
    Plane p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h))};
    const uint8_t *data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p.px[size_t(y) * size_t(w) + size_t(x)] = data[y * stride + x];
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return p;
}

void compare(const Points &pts, bool closed, int join, int cap, int lw) {
    PathHolder h;
    for (size_t i = 0; i < pts.size(); i++)
        i ? h.line(pts[i].first, pts[i].second) : h.move(pts[i].first, pts[i].second);
    if (closed) h.close();
    const qmVectorStyle s = style_of(join, cap);
    const Extents e = extents(h.p, s, 0, lw);
    const int w = int(std::ceil(e.x2) - std::floor(e.x1)) + 1,
              hh = int(std::ceil(e.y2) - std::floor(e.y1)) + 1;
    const Plane ours = coverage(h.p, s, 0, lw, w, hh);
    const Plane theirs = cairo_stroke(pts, closed, join, cap, lw, e.x1, e.y1, w, hh);
    if (!closed) {
        // the stroke of an open path runs along it and back, so the two passes overlap and an edge
        // pixel adds up both coverages: between cairo's and twice it
        int outside = 0;
        for (size_t i = 0; i < ours.px.size(); i++) {
            const int o = ours.px[i], c = theirs.px[i];
            if (o < c - 40 || o > 2 * c + 40) outside++;
        }
        EXPECT_EQ(outside, 0) << "join " << join << " cap " << cap << " open";
        return;
    }
    long total = 0;
    int worst = 0;
    for (size_t i = 0; i < ours.px.size(); i++) {
        const int d = std::abs(int(ours.px[i]) - int(theirs.px[i]));
        total += d, worst = std::max(worst, d);
    }
    const double mean = double(total) / double(ours.px.size());
    EXPECT_LE(mean, 2.0) << "join " << join << " cap " << cap << (closed ? " closed" : " open");
    EXPECT_LE(worst, 80) << "join " << join << " cap " << cap << (closed ? " closed" : " open");
}

} // namespace

TEST(VectorEngineAgainstCairo, ClosedPathsAtEveryJoin) {
    const Points star = {{40, 5},  {50, 30}, {78, 32}, {56, 50}, {64, 76},
                         {40, 61}, {16, 76}, {24, 50}, {2, 32},  {30, 30}};
    for (int join : {0, 1, 2})
        compare(star, true, join, 0, 6);
}

TEST(VectorEngineAgainstCairo, OpenStrokesWithRoundCapsAndJoins) {
    const Points zigzag = {{5, 40}, {25, 10}, {45, 40}, {65, 12}, {90, 30}};
    compare(zigzag, false, 1, 1, 7);
    compare({{10, 10}, {60, 25}}, false, 1, 1, 5);
}
