// Shape coverage against cairo on the same A8 targets: an anti-aliased filled circle and ring through
// the FreeType curve back end, and an anti-aliased 1,000-point star through fill_coverage at 1920 x
// 1080. Each pair times one shape from nothing to finished coverage.
// The scene: 10,000 random boxes, circles, 12-point polygons and 5-thick lines (10 to 200 pixels) with
// anti-aliasing, border and shadow, drawn by the draw library's renderer into a selected 1920 x 1080
// brush, beside cairo drawing the same shapes on an ARGB32 surface; BM_Scene_OursOverCairo draws both
// scenes in turn in every iteration and reports each one's time per shape and their ratio. And 10,000
// plain boxes beside pixman_fill on the same buffer.
#include <benchmark/benchmark.h>

#include <cairo.h>
#ifdef QM_HAVE_PIXMAN
#include <pixman.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "display/display.h"
#include "draw/draw_options.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "objects/bgpic.h"
#include "objects/output.h"
#include "shapes/border_image.h"
#include "shapes/coverage.h"
#include "shapes/outlines.h"
#include "shapes/renderer.h"
#include "shapes/vector_shapes.h"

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

constexpr int SCENE = 10000;

struct Shape {
    int kind; // 0 box, 1 circle, 2 polygon, 3 line
    int x, y, w, h;
    uint32_t colour;
    double pts[12][2];
};

// Four blocks of 2,500 shapes (boxes, circles, polygons, lines) from the multiplicative generator
// 48271 mod 2^31 - 1 with seed 7, drawn in the order width, height, x, y, colour, exactly as
// bench/draw/scene_applet.py writes the applet of the same scene.
std::vector<Shape> scene() {
    uint64_t x = 7;
    auto uni = [&](int lo, int hi) {
        x = x * 48271 % 2147483647;
        return lo + int(x % uint64_t(hi - lo + 1));
    };
    std::vector<Shape> v(SCENE);
    for (int i = 0; i < SCENE; i++) {
        Shape &s = v[size_t(i)];
        s.kind = i / (SCENE / 4);
        s.w = uni(10, 200), s.h = uni(10, 200);
        s.x = uni(-50, 1869), s.y = uni(-50, 1029);
        s.colour = uint32_t(uni(0, 0xFFFFFF));
        for (int k = 0; k < 12; k++) {
            const double a = k * 2 * M_PI / 12, r = k % 2 ? 0.5 : 0.25;
            s.pts[k][0] = s.w * (0.5 + r * std::cos(a)), s.pts[k][1] = s.h * (0.5 + r * std::sin(a));
        }
    }
    return v;
}

// The output device as SelectBrush leaves it: a 1920 x 1080 RGB brush.
struct BrushOutput {
    displayarrayinfo d = {};
    qmBGPic pic = {};
    qmBitmap *bm = nullptr;
    BrushOutput() {
        bm = alloc_bitmap(W, H, 1, nullptr);
        d.width = W, d.height = H;
        d.out_kind = OUTPUT_BRUSH, d.out_bitmap = bm;
        pic.logical_width = pic.shown_width = W, pic.logical_height = pic.shown_height = H;
        pic.transparent_pen = -1, pic.depth = 24, pic.modified = 1;
        current_display = &d, current_output_bgpic = &pic;
        draw_options_module_init();
        shape_tables_init();
        build_reference_rotations();
        shapes_install();
        draw_state_reset();
        draw_globals.palette_mode = PALETTEMODE_REMAP;
    }
    ~BrushOutput() {
        current_display = nullptr, current_output_bgpic = nullptr;
        shape_tables_free();
        draw_options_module_shutdown();
        free_bitmap(bm);
    }
};

void draw_ours(const std::vector<Shape> &shapes) {
    const qmDrawOptions o = draw_options_template();
    for (const Shape &s : shapes) {
        int corners[4] = {};
        switch (s.kind) {
        case 0:
            render_box(nullptr, 0, nullptr, &draw_state, s.x, s.y, s.w, s.h, s.colour, corners,
                       PALETTEMODE_REMAP, &o, nullptr, 0);
            break;
        case 1:
            render_ellipse(nullptr, 0, nullptr, &draw_state, SHAPE_CIRCLE, s.x, s.y, s.w / 2, s.w / 2,
                           s.colour, PALETTEMODE_REMAP, &o, nullptr, 0);
            break;
        case 2: {
            // placed as the Polygon command places it: at the rounded minimum, points moved to the exact one
            qmOutlinePoint p[13];
            double mx = 1e9, my = 1e9, hx = -1e9, hy = -1e9;
            for (int k = 0; k < 12; k++) {
                mx = std::min(mx, s.pts[k][0]), my = std::min(my, s.pts[k][1]);
                hx = std::max(hx, s.pts[k][0]), hy = std::max(hy, s.pts[k][1]);
            }
            for (int k = 0; k < 12; k++)
                p[k] = {s.pts[k][0] - mx, s.pts[k][1] - my};
            p[12] = p[0];
            const int w = int(std::lrint(hx) - std::lrint(mx) + 1),
                      h = int(std::lrint(hy) - std::lrint(my) + 1);
            render_shape_points(nullptr, 0, nullptr, &draw_state, SHAPE_POLYGON, s.x + int(std::lrint(mx)),
                                s.y + int(std::lrint(my)), w, h, nullptr, p, 13, s.colour, PALETTEMODE_REMAP,
                                &o, nullptr, 0);
            break;
        }
        default:
            render_line(nullptr, 0, nullptr, &draw_state, s.x, s.y, s.x, s.y, s.x + s.w, s.y + s.h, s.colour,
                        5, 0, PALETTEMODE_REMAP, &o, nullptr, 0);
        }
    }
}

// The same scene in cairo, drawn as the renderer draws it: for boxes, circles and polygons the
// shadow (the border's outline moved 4 south-east, in black at level $80, that is half opaque), the
// border (the shape grown by 2 in the border colour: a bigger box or circle, the polygon stroked 4
// wide under its fill, whose mitred corners are those of the renderer's border outline) and the
// body; lines take neither border nor shadow in the renderer, so cairo strokes them once, with round
// caps and 7 wide: the mask module's pen of thickness 5 covers 7 pixels across (a radius of 3).
void draw_cairo(cairo_t *cr, const std::vector<Shape> &shapes) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    auto path = [&](const Shape &s, double dx, double dy, double grow) {
        switch (s.kind) {
        case 0: cairo_rectangle(cr, s.x + dx - grow, s.y + dy - grow, s.w + 2 * grow, s.h + 2 * grow); break;
        case 1:
            cairo_new_sub_path(cr);
            cairo_arc(cr, s.x + dx + s.w / 2, s.y + dy + s.w / 2, s.w / 2 + grow, 0, 2 * M_PI);
            break;
        case 2:
            cairo_move_to(cr, s.x + dx + s.pts[0][0], s.y + dy + s.pts[0][1]);
            for (int k = 1; k < 12; k++)
                cairo_line_to(cr, s.x + dx + s.pts[k][0], s.y + dy + s.pts[k][1]);
            cairo_close_path(cr);
            break;
        default: cairo_move_to(cr, s.x + dx, s.y + dy); cairo_line_to(cr, s.x + dx + s.w, s.y + dy + s.h);
        }
    };
    auto draw = [&](const Shape &s, double dx, double dy, double grow) {
        path(s, dx, dy, grow);
        if (s.kind == 2 && grow > 0) {
            cairo_set_line_width(cr, 2 * grow);
            cairo_stroke_preserve(cr);
        }
        cairo_fill(cr);
    };
    for (const Shape &s : shapes) {
        if (s.kind == 3) {
            cairo_set_line_width(cr, 7);
            cairo_set_source_rgb(cr, (s.colour >> 16 & 255) / 255.0, (s.colour >> 8 & 255) / 255.0,
                                 (s.colour & 255) / 255.0);
            path(s, 0, 0, 0);
            cairo_stroke(cr);
            continue;
        }
        cairo_set_source_rgba(cr, 0, 0, 0, 127 / 255.0);
        draw(s, 4, 4, 2);
        cairo_set_source_rgb(cr, 0, 0x93 / 255.0, 0xDD / 255.0);
        draw(s, 0, 0, 2);
        cairo_set_source_rgb(cr, (s.colour >> 16 & 255) / 255.0, (s.colour >> 8 & 255) / 255.0,
                             (s.colour & 255) / 255.0);
        draw(s, 0, 0, 0);
    }
}

void scene_form() {
    draw_state.fillstyle = FILL_COLOR;
    draw_state.formstyle = FORM_NORMAL | FORM_ANTIALIAS | FORM_BORDER | FORM_SHADOW;
}

void BM_Scene_Ours(benchmark::State &state) {
    const auto shapes = scene();
    BrushOutput out;
    scene_form();
    for (auto _ : state) {
        draw_ours(shapes);
        benchmark::DoNotOptimize(out.bm);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SCENE);
}

void draw_cairo_scene(cairo_surface_t *s, const std::vector<Shape> &shapes) {
    cairo_t *cr = cairo_create(s);
    draw_cairo(cr, shapes);
    finish(cr, s);
}

void BM_Scene_Cairo(benchmark::State &state) {
    const auto shapes = scene();
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    for (auto _ : state)
        draw_cairo_scene(s, shapes);
    cairo_surface_destroy(s);
    state.SetItemsProcessed(int64_t(state.iterations()) * SCENE);
}

// Both scenes in every iteration, one after the other, so that the load of the machine falls on both
// alike: microseconds per shape of each and ours over cairo's.
void BM_Scene_OursOverCairo(benchmark::State &state) {
    const auto shapes = scene();
    BrushOutput out;
    scene_form();
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    double ours = 0, peer = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        draw_ours(shapes);
        benchmark::DoNotOptimize(out.bm);
        const auto t1 = clock::now();
        draw_cairo_scene(s, shapes);
        const auto t2 = clock::now();
        ours += std::chrono::duration<double, std::micro>(t1 - t0).count();
        peer += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    cairo_surface_destroy(s);
    const double n = double(state.iterations()) * SCENE;
    state.counters["ours_us_per_shape"] = ours / n;
    state.counters["cairo_us_per_shape"] = peer / n;
    state.counters["ours_over_cairo"] = peer > 0 ? ours / peer : 0;
}

void BM_PlainBoxes_Ours(benchmark::State &state) {
    const auto shapes = scene();
    BrushOutput out;
    draw_state.fillstyle = FILL_COLOR;
    const qmDrawOptions o = draw_options_template();
    for (auto _ : state) {
        for (const Shape &s : shapes) {
            int corners[4] = {};
            render_box(nullptr, 0, nullptr, &draw_state, s.x, s.y, s.w, s.h, s.colour, corners,
                       PALETTEMODE_REMAP, &o, nullptr, 0);
        }
        benchmark::DoNotOptimize(out.bm);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SCENE);
}

#ifdef QM_HAVE_PIXMAN
void BM_PlainBoxes_PixmanFill(benchmark::State &state) {
    const auto shapes = scene();
    std::vector<uint32_t> buffer(size_t(W) * H);
    for (auto _ : state) {
        for (const Shape &s : shapes) {
            // pixman_fill checks no bounds: the boxes are clipped as ours are
            const int x0 = std::max(s.x, 0), y0 = std::max(s.y, 0);
            const int x1 = std::min(s.x + s.w, W), y1 = std::min(s.y + s.h, H);
            if (x1 > x0 && y1 > y0) pixman_fill(buffer.data(), W, 32, x0, y0, x1 - x0, y1 - y0, s.colour);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SCENE);
}
BENCHMARK(BM_PlainBoxes_PixmanFill)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK(BM_Scene_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scene_Cairo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scene_OursOverCairo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainBoxes_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Circle_Ours);
BENCHMARK(BM_Circle_Cairo);
BENCHMARK(BM_Ring_Ours);
BENCHMARK(BM_Ring_Cairo);
BENCHMARK(BM_Star_Ours);
BENCHMARK(BM_Star_Cairo);
