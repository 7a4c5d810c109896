// Vector paths: a star of 1,000 line segments over a 1920 x 1080 picture, filled and stroked 5 pixels
// wide with round joins, through draw_path (the built-in engine's coverage and the colour image) and,
// on the same path, cairo on an ARGB32 surface; a plotted curve of 400,000 segments, which the engine
// draws in parts; and the difference between a path drawn whole and the same path forced into parts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "draw/draw_options.h"
#include "gfx/image_set.h"
#include "os/qmos.h"
#include "vector/builtin_engine.h"
#include "vector/draw_path.h"
#include "vector/outline_parts.h"

#ifdef QM_HAVE_CAIRO
#include <cairo.h>
#endif

namespace {

constexpr int W = 1920, H = 1080, POINTS = 1000;

std::vector<std::pair<double, double>> star() {
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < POINTS; i++) {
        const double a = 2 * M_PI * i / POINTS, r = (i & 1) ? 250 : 530;
        pts.push_back({960 + r * std::cos(a), 540 + r * std::sin(a)});
    }
    return pts;
}

qmPath *star_path() {
    const qmidinfo none = {0, nullptr};
    qmPathStyle style = {};
    style.miterlimit = 10;
    qmPath *p = path_new(&none, 1, &style);
    const auto pts = star();
    for (size_t i = 0; i < pts.size(); i++) {
        const qmPathValue v[3] = {
            {0, 0, 0, nullptr}, {1, 0, pts[i].first, nullptr}, {1, 0, pts[i].second, nullptr}};
        path_append_to(p, i ? PATH_LINETO : PATH_MOVETO, 3, v);
    }
    path_append_to(p, PATH_CLOSEPATH, 0, nullptr);
    return p;
}

void draw(benchmark::State &state, bool filled) {
    qmPath *p = star_path();
    qmPathLayerState s = {};
    s.buffer = p->buffer, s.capacity = p->capacity;
    s.style = *p->style;
    s.style.linejoin = filled ? 0 : 1;
    s.style.drawstate.fillstyle = filled ? 1 : 0;
    s.style.drawstate.formstyle = 16; // anti-aliased
    s.style.drawstate.linewidth = 5;
    s.colour = 0xFF8000;
    // the option templates start with the identity matrix
    draw_options_module_init();
    qmDrawOptions o = {};
    init_draw_options(&o, nullptr, 0, 0, 0, 0);
    for (auto _ : state) {
        qmPathImage img;
        if (draw_path(nullptr, nullptr, 0, 0, 0, &s, 1, &o, nullptr, 0, &img, 0))
            state.SkipWithError("draw_path");
        benchmark::DoNotOptimize(img.width);
        free_image_parts(&img.images.bitmap, &img.images.mask, &img.images.alpha, &img.images.chunky,
                         nullptr);
    }
    path_release(nullptr, p);
}

void BM_DrawPathFilled(benchmark::State &state) {
    draw(state, true);
}
void BM_DrawPathStrokedRound5(benchmark::State &state) {
    draw(state, false);
}
BENCHMARK(BM_DrawPathFilled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawPathStrokedRound5)->Unit(benchmark::kMillisecond);

// Building a long path: 10^5 LineTo records appended one by one to an empty path (a script's loop of
// LineTo calls), the buffer growing as it must.
void BM_PathAppend100k(benchmark::State &state) {
    const qmidinfo none = {0, nullptr};
    qmPathStyle style = {};
    for (auto _ : state) {
        qmPath *p = path_new(&none, 1, &style);
        for (int i = 0; i < 100000; i++) {
            const qmPathValue v[3] = {
                {0, 0, 0, nullptr}, {1, 0, double(i % 1000), nullptr}, {1, 0, double(i / 1000), nullptr}};
            if (path_append_to(p, i ? PATH_LINETO : PATH_MOVETO, 3, v)) state.SkipWithError("append");
        }
        benchmark::DoNotOptimize(p->end);
        path_release(nullptr, p);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_PathAppend100k)->Unit(benchmark::kMillisecond);

// The engine's coverage alone: one DrawPath into a plain 8-bit plane of the picture's size.
void engine(benchmark::State &state, bool filled, int antialias = 1) {
    qmPath *p = star_path();
    qmVectorStyle style = vector_style_of(p->style, antialias);
    style.linejoin = filled ? 0 : 1;
    std::vector<uint8_t> plane(size_t(W) * H);
    qmPathDrawArgs a = {};
    a.path = p->buffer, a.style = &style;
    a.filled = filled, a.linewidth = 5;
    a.pixels = plane.data(), a.bytesperrow = W, a.width = W, a.height = H;
    uint64_t sum = 0;
    for (auto _ : state) {
        std::fill(plane.begin(), plane.end(), 0);
        if (!inbuilt_draw_path(&a)) state.SkipWithError("DrawPath");
        benchmark::DoNotOptimize(plane.data());
    }
    for (uint8_t v : plane)
        sum += v;
    state.counters["area"] = double(sum) / 255;
    if (filled) {
        const auto pts = star();
        double twice = 0;
        for (size_t i = 0; i < pts.size(); i++) {
            const auto &[x0, y0] = pts[i];
            const auto &[x1, y1] = pts[(i + 1) % pts.size()];
            twice += x0 * y1 - x1 * y0;
        }
        state.counters["star_area"] = std::fabs(twice) / 2;
    }
    path_release(nullptr, p);
}
void BM_EngineFilled(benchmark::State &state) {
    engine(state, true);
}
void BM_EngineStrokedRound5(benchmark::State &state) {
    engine(state, false);
}
// without anti-aliasing (palette targets): FreeType's one-bit renderer
void BM_EngineFilledMonochrome(benchmark::State &state) {
    engine(state, true, 0);
}
BENCHMARK(BM_EngineFilled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFilledMonochrome)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineStrokedRound5)->Unit(benchmark::kMillisecond);

// Plotted curves of 400,000 line segments, more than one FreeType outline holds, so that the engine
// draws them in parts: a closed Lissajous figure over the picture, and an open trace of a signal from
// its left to its right edge; filled, and stroked 3 pixels wide with round joins. Arguments: the curve
// (0 Lissajous, 1 trace), filled. Run one alone (--benchmark_filter) under /usr/bin/time -v for the
// peak memory of cutting it into parts.
void BM_EngineLongCurve(benchmark::State &state) {
    constexpr int SEGMENTS = 400000;
    const bool trace = state.range(0), filled = state.range(1);
    const qmidinfo none = {0, nullptr};
    qmPathStyle ps = {};
    ps.miterlimit = 10;
    qmPath *p = path_new(&none, 1, &ps);
    for (int i = 0; i <= SEGMENTS; i++) {
        const double t = 2 * M_PI * i / SEGMENTS;
        const double x = trace ? 10 + 1900 * t / (2 * M_PI) : 960 + 900 * std::sin(3 * t);
        const double y = trace ? 540 + 400 * std::sin(37 * t) + 100 * std::sin(t * 123457.0)
                               : 540 + 500 * std::sin(4 * t + 0.3);
        const qmPathValue v[3] = {{0, 0, 0, nullptr}, {1, 0, x, nullptr}, {1, 0, y, nullptr}};
        path_append_to(p, i ? PATH_LINETO : PATH_MOVETO, 3, v);
    }
    if (!trace) path_append_to(p, PATH_CLOSEPATH, 0, nullptr);
    qmVectorStyle style = vector_style_of(p->style, 1);
    style.linejoin = 1;
    std::vector<uint8_t> plane(size_t(W) * H);
    qmPathDrawArgs a = {};
    a.path = p->buffer, a.style = &style;
    a.filled = filled, a.linewidth = 3;
    a.pixels = plane.data(), a.bytesperrow = W, a.width = W, a.height = H;
    for (auto _ : state) {
        std::fill(plane.begin(), plane.end(), 0);
        if (!inbuilt_draw_path(&a)) state.SkipWithError("DrawPath");
        benchmark::DoNotOptimize(plane.data());
    }
    uint64_t sum = 0;
    for (uint8_t v : plane)
        sum += v;
    state.counters["area"] = double(sum) / 255;
    path_release(nullptr, p);
}
BENCHMARK(BM_EngineLongCurve)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond);

// A closed curve plotted as 90 cubic pieces whose last point lands 1/64 pixel short of its start,
// drawn whole and forced into parts of at most 256 points: the largest difference in grey levels and
// the pixels that differ, within 8 pixels of the start point and elsewhere (along the seams). Arguments:
// filled, anti-aliased.
void BM_PartsAgainstWhole(benchmark::State &state) {
    const int filled = int(state.range(0)), aa = int(state.range(1));
    const qmidinfo none = {0, nullptr};
    qmPathStyle ps = {};
    ps.miterlimit = 4;
    qmPath *p = path_new(&none, 1, &ps);
    auto at = [](double t, double *x, double *y) {
        const double r = 30 + 9 * std::sin(5 * t);
        *x = 45 + r * std::cos(t), *y = 45 + r * std::sin(t);
    };
    double x0, y0;
    at(0, &x0, &y0);
    const qmPathValue m[3] = {{0, 0, 0, nullptr}, {1, 0, x0, nullptr}, {1, 0, y0, nullptr}};
    path_append_to(p, PATH_MOVETO, 3, m);
    for (int i = 1; i <= 90; i++) {
        const double t0 = 2 * M_PI * (i - 1) / 90, t1 = 2 * M_PI * i / 90;
        double c[6];
        at(t0 + (t1 - t0) / 3, &c[0], &c[1]);
        at(t0 + 2 * (t1 - t0) / 3, &c[2], &c[3]);
        at(t1, &c[4], &c[5]);
        if (i == 90) c[4] = x0 + 1.0 / 64, c[5] = y0;
        qmPathValue v[7] = {{0, 0, 0, nullptr}};
        for (int k = 0; k < 6; k++)
            v[k + 1] = {1, 0, c[k], nullptr};
        path_append_to(p, PATH_CURVETO, 7, v);
    }
    path_append_to(p, PATH_CLOSEPATH, 0, nullptr);
    qmVectorStyle style = vector_style_of(p->style, aa);
    qmPathExtentsArgs e = {};
    e.path = p->buffer, e.style = &style, e.filled = filled, e.linewidth = 6;
    inbuilt_get_path_extents(&e);
    const int w = int(std::ceil(e.x2) - std::floor(e.x1)), h = int(std::ceil(e.y2) - std::floor(e.y1));
    auto draw = [&](unsigned limit) {
        outline_part_points = limit;
        std::vector<uint8_t> plane(size_t(w) * size_t(h), 0);
        qmPathDrawArgs a = {};
        a.path = p->buffer, a.style = &style, a.filled = filled, a.linewidth = 6;
        a.pixels = plane.data(), a.bytesperrow = w, a.width = w, a.height = h;
        if (!inbuilt_draw_path(&a)) state.SkipWithError("DrawPath");
        outline_part_points = FT_OUTLINE_POINTS_MAX;
        return plane;
    };
    std::vector<uint8_t> whole, parts;
    for (auto _ : state) {
        whole = draw(FT_OUTLINE_POINTS_MAX);
        parts = draw(256);
    }
    int start_max = 0, start_px = 0, rest_max = 0, rest_px = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int d = std::abs(int(whole[size_t(y) * size_t(w) + size_t(x)]) -
                                   parts[size_t(y) * size_t(w) + size_t(x)]);
            const bool near = std::hypot(x + 0.5 + e.x1 - x0, y + 0.5 + e.y1 - y0) < 8;
            (near ? start_max : rest_max) = std::max(near ? start_max : rest_max, d);
            (near ? start_px : rest_px) += d != 0;
        }
    state.counters["start_max"] = start_max, state.counters["start_px"] = start_px;
    state.counters["seams_max"] = rest_max, state.counters["seams_px"] = rest_px;
    path_release(nullptr, p);
}
BENCHMARK(BM_PartsAgainstWhole)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

#ifdef QM_HAVE_CAIRO
void cairo_star(benchmark::State &state, bool filled) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t *cr = cairo_create(surface);
    const auto pts = star();
    for (auto _ : state) {
        cairo_new_path(cr);
        for (size_t i = 0; i < pts.size(); i++)
            (i ? cairo_line_to : cairo_move_to)(cr, pts[i].first, pts[i].second);
        cairo_close_path(cr);
        cairo_set_source_rgb(cr, 1, 0.5, 0);
        if (filled) {
            cairo_fill(cr);
        } else {
            cairo_set_line_width(cr, 5);
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            cairo_stroke(cr);
        }
        cairo_surface_flush(surface);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}
void BM_CairoFilled(benchmark::State &state) {
    cairo_star(state, true);
}
void BM_CairoStrokedRound5(benchmark::State &state) {
    cairo_star(state, false);
}
BENCHMARK(BM_CairoFilled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoStrokedRound5)->Unit(benchmark::kMillisecond);
#endif

} // namespace
