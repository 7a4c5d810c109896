// Polygon fill of a 1-bit mask: a 1,000-point star into a 1920 x 1080 mask, against pixman
// rasterising the same polygon, cut into trapezoids beforehand, into an a1 image; and a 2,000-point
// ellipse into a tall 64 x 30,000 mask.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gfx/polygon_fill.h"

#ifdef QM_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

constexpr int W = 1920, H = 1080, POINTS = 1000;

std::vector<qmPoint> star() {
    std::vector<qmPoint> p;
    for (int i = 0; i < POINTS; i++) {
        const double a = 2 * M_PI * i / POINTS, r = i % 2 ? 200.0 : 530.0;
        p.push_back({int(960 + r * std::cos(a)), int(540 + r * std::sin(a))});
    }
    return p;
}

// Fills the polygon into a width x height mask at every iteration.
void fill_each_time(benchmark::State &state, const std::vector<qmPoint> &p, int width, int height) {
    const int bpr = (width + 7) / 8, n = int(p.size());
    std::vector<uint8_t> mask(size_t(bpr) * height);
    std::vector<int> scratch(p.size());
    for (auto _ : state) {
        polygon_mask_scanfill(mask.data(), bpr, width, height, scratch.data(), p.data(), n);
        benchmark::DoNotOptimize(mask.data());
    }
}

void BM_PolygonFill_Star(benchmark::State &state) {
    fill_each_time(state, star(), W, H);
}
BENCHMARK(BM_PolygonFill_Star)->Unit(benchmark::kMicrosecond);

// A 2,000-point ellipse filling a 64 x 30,000 mask, as the sun transition fills one over a tall brush:
// each scanline is crossed by two edges of the 2,000.
void BM_PolygonFill_TallEllipse(benchmark::State &state) {
    constexpr int N = 2000;
    std::vector<qmPoint> p;
    for (int i = 0; i < N; i++) {
        const double a = 2 * M_PI * i / N;
        p.push_back({int(32 + 31 * std::cos(a)), int(15000 + 14999 * std::sin(a))});
    }
    fill_each_time(state, p, 64, 30000);
}
BENCHMARK(BM_PolygonFill_TallEllipse)->Unit(benchmark::kMicrosecond);

#ifdef QM_HAVE_PIXMAN
// The even-odd trapezoids of the polygon: between each two neighbouring vertex heights, the edges that
// span the band, ordered by their x in the band's middle and taken pairwise.
std::vector<pixman_trapezoid_t> trapezoids(const std::vector<qmPoint> &p) {
    std::vector<int> ys;
    for (const qmPoint &q : p)
        ys.push_back(q.y);
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::vector<pixman_trapezoid_t> traps;
    const size_t n = p.size();
    for (size_t k = 0; k + 1 < ys.size(); k++) {
        const int top = ys[k], bottom = ys[k + 1];
        const double mid = (top + bottom) / 2.0;
        std::vector<std::pair<double, size_t>> edges;
        for (size_t i = 0; i < n; i++) {
            const qmPoint a = p[i], b = p[(i + 1) % n];
            if (std::min(a.y, b.y) <= top && std::max(a.y, b.y) >= bottom)
                edges.push_back({a.x + (mid - a.y) * (b.x - a.x) / double(b.y - a.y), i});
        }
        std::sort(edges.begin(), edges.end());
        auto line = [&](size_t i) {
            const qmPoint a = p[i], b = p[(i + 1) % n];
            return pixman_line_fixed_t{{pixman_int_to_fixed(a.x), pixman_int_to_fixed(a.y)},
                                       {pixman_int_to_fixed(b.x), pixman_int_to_fixed(b.y)}};
        };
        for (size_t e = 0; e + 1 < edges.size(); e += 2)
            traps.push_back({pixman_int_to_fixed(top), pixman_int_to_fixed(bottom), line(edges[e].second),
                             line(edges[e + 1].second)});
    }
    return traps;
}

void BM_Pixman_Star_Trapezoids(benchmark::State &state) {
    const std::vector<pixman_trapezoid_t> traps = trapezoids(star());
    pixman_image_t *img = pixman_image_create_bits(PIXMAN_a1, W, H, nullptr, 0);
    for (auto _ : state) {
        pixman_add_trapezoids(img, 0, 0, int(traps.size()), traps.data());
        benchmark::DoNotOptimize(pixman_image_get_data(img));
    }
    state.counters["trapezoids"] = double(traps.size());
    pixman_image_unref(img);
}
BENCHMARK(BM_Pixman_Star_Trapezoids)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
