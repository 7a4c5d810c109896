// Shape coverage against cairo on the same A8 targets: an anti-aliased filled circle and ring through
// the FreeType curve back end, and an anti-aliased 1,000-point star through fill_coverage at 1920 x
// 1080. Each pair times one shape from nothing to finished coverage.
#include <benchmark/benchmark.h>

#include <cairo.h>

#include <cmath>
#include <vector>

#include "draw/shapes/coverage.h"
#include "draw/shapes/vector_shapes.h"
#include "gfx/bitmap.h"

namespace {

constexpr int RADIUS = 200, RING = 12;

// A context on the surface with every pixel cleared, drawing over.
cairo_t *cleared(cairo_surface_t *s) {
    cairo_t *cr = cairo_create(s);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    return cr;
}

void finish(cairo_t *cr, cairo_surface_t *s) {
    cairo_destroy(cr);
    cairo_surface_flush(s);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(s));
}

void ours_curve(benchmark::State &state, int filled) {
    qmShapeCoverage c = {};
    c.kind = SHAPE_ELLIPSE, c.radius_x = c.radius_y = RADIUS, c.end_angle = 360, c.clockwise = 1;
    c.filled = filled, c.line_width = RING;
    shape_coverage(&c);
    const int bpr = (c.image_width + 3) & ~3;
    std::vector<uint8_t> plane(size_t(bpr) * size_t(c.image_height));
    for (auto _ : state) {
        std::fill(plane.begin(), plane.end(), 0);
        c.pixels = nullptr;
        shape_coverage(&c);
        c.pixels = plane.data(), c.bytes_per_row = bpr;
        shape_coverage(&c);
        benchmark::DoNotOptimize(plane.data());
    }
}

void cairo_curve(benchmark::State &state, int filled) {
    const int size = 2 * RADIUS + RING + 2;
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_A8, size, size);
    for (auto _ : state) {
        cairo_t *cr = cleared(s);
        cairo_arc(cr, size / 2.0, size / 2.0, RADIUS, 0, 2 * M_PI);
        if (filled) {
            cairo_fill(cr);
        } else {
            cairo_set_line_width(cr, RING);
            cairo_stroke(cr);
        }
        finish(cr, s);
    }
    cairo_surface_destroy(s);
}

void BM_Circle_Ours(benchmark::State &s) {
    ours_curve(s, 1);
}
void BM_Circle_Cairo(benchmark::State &s) {
    cairo_curve(s, 1);
}
void BM_Ring_Ours(benchmark::State &s) {
    ours_curve(s, 0);
}
void BM_Ring_Cairo(benchmark::State &s) {
    cairo_curve(s, 0);
}

constexpr int W = 1920, H = 1080, STAR = 1000;

std::vector<std::pair<double, double>> star() {
    std::vector<std::pair<double, double>> p;
    for (int i = 0; i < STAR; i++) {
        const double r = i % 2 ? 200 : 530, a = i * 2 * M_PI / STAR;
        p.emplace_back(W / 2.0 + r * std::sin(a), H / 2.0 - r * std::cos(a));
    }
    return p;
}

void BM_Star_Ours(benchmark::State &state) {
    std::vector<qmOutlinePoint> pts;
    for (auto &[x, y] : star())
        pts.push_back({x * 65536, y * 65536});
    std::vector<uint8_t> plane(size_t(W) * H);
    qmBitmap *alpha = alloc_alpha(W, H, 0, plane.data(), W);
    qmCoverageJob j = {};
    j.width = W, j.height = H, j.points = pts.data(), j.count = STAR, j.alpha = alpha, j.antialias = 1;
    for (auto _ : state) {
        std::fill(plane.begin(), plane.end(), 0);
        fill_coverage(&j);
        benchmark::DoNotOptimize(plane.data());
    }
    free_alpha(alpha);
}

void BM_Star_Cairo(benchmark::State &state) {
    const auto pts = star();
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_A8, W, H);
    for (auto _ : state) {
        cairo_t *cr = cleared(s);
        cairo_move_to(cr, pts[0].first, pts[0].second);
        for (const auto &[x, y] : pts)
            cairo_line_to(cr, x, y);
        cairo_close_path(cr);
        cairo_fill(cr);
        finish(cr, s);
    }
    cairo_surface_destroy(s);
}

} // namespace

BENCHMARK(BM_Circle_Ours);
BENCHMARK(BM_Circle_Cairo);
BENCHMARK(BM_Ring_Ours);
BENCHMARK(BM_Ring_Cairo);
BENCHMARK(BM_Star_Ours);
BENCHMARK(BM_Star_Cairo);
