// Paths of many records: a path of each record kind at every growth step of its buffer, up to paths
// whose outline holds more points than one FreeType outline can (it is then made in parts), filled and
// stroked with each cap; the parts alone are checked with a lowered limit on small paths. Expected
// pixels are those of the squares, discs and capsules the records trace.
#include "vg_fixture.h"

#include <cmath>
#include <functional>

#include "vector/outline_parts.h"
#include "vector/paths.h"

namespace {

constexpr uint32_t INK = 0xFF0000, PAPER = 0x404040;
const qmidinfo PATH1 = {1, nullptr};

qmPathValue I(int v) {
    return {0, v, 0, nullptr};
}
qmPathValue D(double v) {
    return {1, 0, v, nullptr};
}

void point(int kind, double x, double y) {
    const qmPathValue v[3] = {I(0), D(x), D(y)};
    ASSERT_EQ(path_append(&PATH1, kind, 3, v), 0);
}
// A straight cubic from (x0, y0) to (x1, y1), its control points at the thirds.
void straight_curve(double x0, double y0, double x1, double y1) {
    const qmPathValue v[7] = {I(0),
                              D(x0 + (x1 - x0) / 3),
                              D(y0 + (y1 - y0) / 3),
                              D(x0 + 2 * (x1 - x0) / 3),
                              D(y0 + 2 * (y1 - y0) / 3),
                              D(x1),
                              D(y1)};
    ASSERT_EQ(path_append(&PATH1, PATH_CURVETO, 7, v), 0);
}
void close_path() {
    ASSERT_EQ(path_append(&PATH1, PATH_CLOSEPATH, 0, nullptr), 0);
}

// The corners of the square 2..62, in the order a trace visits them from (2, 2).
constexpr double CORNERS[4][2] = {{62, 2}, {62, 62}, {2, 62}, {2, 2}};

// How a path of n records of one kind is built: a prefix, record i, a suffix.
struct Recipe {
    const char *name;
    std::function<void()> begin;
    std::function<void(int)> record;
    std::function<void()> end;
};

const Recipe SQUARE_RECIPES[] = {
    // lone points add nothing: a square after them
    {"MoveTo", [] {}, [](int i) { point(PATH_MOVETO, i % 50, i % 30); },
     [] {
         point(PATH_MOVETO, 2, 2);
         for (const auto &c : CORNERS)
             point(PATH_LINETO, c[0], c[1]);
         close_path();
     }},
    {"LineTo", [] { point(PATH_MOVETO, 2, 2); },
     [](int i) { point(PATH_LINETO, CORNERS[i % 4][0], CORNERS[i % 4][1]); }, [] { close_path(); }},
    {"CurveTo", [] { point(PATH_MOVETO, 2, 2); },
     [](int i) {
         const double *from = CORNERS[(i + 3) % 4], *to = CORNERS[i % 4];
         straight_curve(from[0], from[1], to[0], to[1]);
     },
     [] { close_path(); }},
    {"Box", [] {},
     [](int) {
         const qmPathValue v[8] = {D(2), D(2), D(60), D(60), I(0), I(0), I(0), I(0)};
         ASSERT_EQ(path_append(&PATH1, PATH_BOX, 8, v), 0);
     },
     [] {}},
};

// Circles of radius 30 about (32, 32), each closed.
const Recipe DISC_RECIPE = {"Arc", [] {},
                            [](int) {
                                const qmPathValue v[7] = {D(32), D(32), D(30), D(30), D(0), D(360), I(1)};
                                ASSERT_EQ(path_append(&PATH1, PATH_ARC, 7, v), 0);
                                close_path();
                            },
                            [] {}};

class LongPaths : public VectorTest {
  protected:
    void TearDown() override {
        outline_part_points = FT_OUTLINE_POINTS_MAX;
        VectorTest::TearDown();
    }
    void build(const Recipe &r, int n) {
        ASSERT_EQ(code("StartPath", {"1"}), 0);
        r.begin();
        for (int i = 0; i < n; i++)
            r.record(i);
        r.end();
    }
    // Record counts at which the buffer grows, and the counts just below: every step up to max_bytes.
    static std::vector<int> growth_steps(const Recipe &r, int64_t max_bytes) {
        std::vector<int> counts;
        qmPath *p = nullptr;
        r.begin();
        EXPECT_EQ(find_path(&PATH1, &p), 0);
        int64_t capacity = p->capacity;
        for (int n = 1; p->capacity <= max_bytes; n++) {
            r.record(n - 1);
            // the first block of an empty path is no growth
            if (p->capacity != capacity && capacity) counts.insert(counts.end(), {n - 1, n});
            capacity = p->capacity;
        }
        return counts;
    }
    std::vector<double> extents() {
        std::vector<double> v;
        for (const qmh::Value &x : run("GetPathExtents", {"1"}).values)
            v.push_back(x.n);
        return v;
    }
    // The path drawn into a 64 x 64 brush of PAPER: 0, or DrawPath's code.
    int draw() {
        select_brush(64, 64, PAPER);
        const int rc = code("DrawPath", {"1", "0", "0", std::to_string(INK)});
        EXPECT_EQ(end_output_selection(e.state(), d, 1), 0);
        return rc;
    }
    // Pixels that differ from want (which answers -1 for a pixel too near an edge to tell).
    int wrong_pixels(const std::function<int(double x, double y)> &want) {
        const std::vector<uint32_t> px = rgb_of(brush(1));
        int wrong = 0;
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 64; x++) {
                const int w = want(x + 0.5, y + 0.5);
                if (w >= 0) wrong += px[size_t(y) * 64 + size_t(x)] != (w ? INK : PAPER);
            }
        return wrong;
    }
};

// Inside the square from a to b (pixel centres never lie on its whole-pixel edges).
std::function<int(double, double)> square(double a, double b) {
    return [=](double x, double y) { return x > a && x < b && y > a && y < b ? 1 : 0; };
}
// Inside the closed curve of the two half-circle cubics that an Arc record of a whole turn becomes
// (h = 4/3 tan(pi / 4) = 4/3 for each); -1 within 0.1 of the curve.
std::function<int(double, double)> half_circle_disc(double xc, double yc, double r) {
    std::vector<std::pair<double, double>> poly;
    for (const double s : {0.0, M_PI}) {
        const double e = s + M_PI, h = 4.0 / 3;
        const double p[4][2] = {
            {xc + r * std::cos(s), yc + r * std::sin(s)},
            {xc + r * std::cos(s) - h * r * std::sin(s), yc + r * std::sin(s) + h * r * std::cos(s)},
            {xc + r * std::cos(e) + h * r * std::sin(e), yc + r * std::sin(e) - h * r * std::cos(e)},
            {xc + r * std::cos(e), yc + r * std::sin(e)}};
        for (int i = 0; i < 2000; i++) {
            const double t = i / 2000.0, u = 1 - t;
            const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
            poly.push_back({a * p[0][0] + b * p[1][0] + c * p[2][0] + d * p[3][0],
                            a * p[0][1] + b * p[1][1] + c * p[2][1] + d * p[3][1]});
        }
    }
    return [poly](double x, double y) {
        bool inside = false;
        double nearest = 1e9;
        for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
            const auto [xi, yi] = poly[i];
            const auto [xj, yj] = poly[j];
            if ((yi > y) != (yj > y) && x < xi + (y - yi) * (xj - xi) / (yj - yi)) inside = !inside;
            nearest = std::min(nearest, std::hypot(x - xi, y - yi));
        }
        return nearest < 0.1 ? -1 : inside ? 1 : 0;
    };
}
// Within radius r of the segment from (x0, y) to (x1, y); -1 within 0.1 of its edge.
std::function<int(double, double)> capsule(double x0, double x1, double y, double r) {
    return [=](double px, double py) {
        const double cx = std::clamp(px, x0, x1), dist = std::hypot(px - cx, py - y);
        return std::fabs(dist - r) < 0.1 ? -1 : dist < r ? 1 : 0;
    };
}

// Filled, a square traced by n records of each kind is the square, its extents 2, 2, 62, 62, at every
// step the buffer grows by, past the point where one FreeType outline holds its points.
TEST_F(LongPaths, FilledPathsOfEveryKindAtEveryGrowthStep) {
    draw_state.fillstyle = FILL_COLOR;
    for (const Recipe &r : SQUARE_RECIPES) {
        ASSERT_EQ(code("StartPath", {"1"}), 0);
        for (int n : growth_steps(r, int64_t(1) << 16)) {
            build(r, n);
            ASSERT_EQ(extents(), (std::vector<double>{2, 2, 62, 62})) << r.name << " x " << n;
            ASSERT_EQ(draw(), 0) << r.name << " x " << n;
            ASSERT_EQ(wrong_pixels(square(0, 60)), 0) << r.name << " x " << n;
        }
    }
}

// The case found by users: a few hundred curves, every point within 0..11. Before, an outline of more
// than 32,767 points came back empty (extents 0, 0, 0, 0, DrawPath 1394).
TEST_F(LongPaths, HundredsOfCurvesWithinElevenPixels) {
    for (const int n : {250, 300, 600}) {
        ASSERT_EQ(code("StartPath", {"1"}), 0);
        point(PATH_MOVETO, 0, 0);
        unsigned seed = 7;
        auto next = [&] { return double((seed = seed * 1103515245 + 12345) >> 16 & 0xFFFF) / 65535 * 11; };
        for (int i = 0; i < n; i++) {
            const qmPathValue v[7] = {I(0), D(next()), D(next()), D(next()), D(next()), D(next()), D(next())};
            ASSERT_EQ(path_append(&PATH1, PATH_CURVETO, 7, v), 0);
        }
        straight_curve(0, 0, 11, 11);
        close_path();
        for (const int fill : {FILL_COLOR, FILL_NONE}) {
            draw_state.fillstyle = fill;
            const std::vector<double> e = extents();
            ASSERT_EQ(e.size(), 4u);
            if (fill == FILL_COLOR) {
                EXPECT_EQ(e, (std::vector<double>{0, 0, 11, 11})) << n;
            } else {
                // a stroke of width 1 reaches at most the miter limit's 10 half-widths beyond the points
                EXPECT_TRUE(e[0] < 0 && e[0] >= -5 && e[1] < 0 && e[1] >= -5) << n;
                EXPECT_TRUE(e[2] > 11 && e[2] <= 16 && e[3] > 11 && e[3] <= 16) << n;
            }
            ASSERT_EQ(draw(), 0) << n << " fill style " << fill;
            const int size = int(std::ceil(e[2]) - std::floor(e[0]));
            EXPECT_EQ(wrong_pixels([&](double x, double y) { return x > size || y > size ? 0 : -1; }), 0);
            EXPECT_GT(count_colour(rgb_of(brush(1)), INK), size) << n << " fill style " << fill;
        }
    }
}

// Paths beyond one outline, drawn in parts, and the parts alone (a lowered limit cuts small paths):
// each as the square, ring, disc or capsule it traces, without and with anti-aliasing where its edges
// lie on whole pixels.
TEST_F(LongPaths, PartsDrawWhatTheWholeOutlineDraws) {
    auto square_trace = [](int laps, bool closed) {
        point(PATH_MOVETO, 2, 2);
        for (int i = 0; i < 4 * laps; i++)
            point(PATH_LINETO, CORNERS[i % 4][0], CORNERS[i % 4][1]);
        if (closed) close_path();
    };
    // from (10, 32) to (54, 32) and back, turns times
    auto back_and_forth = [](int turns) {
        point(PATH_MOVETO, 10, 32);
        for (int i = 0; i <= turns; i++)
            point(PATH_LINETO, i % 2 ? 10 : 54, 32);
    };
    struct Case {
        const char *name;
        unsigned limit; // points of one part
        int fill, width, cap, join, fillrule;
        bool whole_pixels; // also anti-aliased
        std::function<void()> path;
        std::function<int(double, double)> want; // in the path's own coordinates
    } cases[] = {
        {"filled square, parts", 60, FILL_COLOR, 1, 0, 0, 0, true, [&] { square_trace(40, true); },
         square(2, 62)},
        {"ring of width 2, parts", 60, FILL_NONE, 2, 0, 0, 0, true, [&] { square_trace(40, true); },
         [](double x, double y) { return square(1, 63)(x, y) && !square(3, 61)(x, y); }},
        {"even-odd: a square in a square, parts", 60, FILL_COLOR, 1, 0, 0, 1, true,
         [&] {
             square_trace(21, true);
             point(PATH_MOVETO, 12, 12);
             for (const double *c : {CORNERS[0], CORNERS[1], CORNERS[2]})
                 point(PATH_LINETO, c[0] == 62 ? 52 : 12, c[1] == 62 ? 52 : 12);
             close_path();
         },
         [](double x, double y) { return square(2, 62)(x, y) && !square(12, 52)(x, y); }},
        {"boxes, grouped", 60, FILL_COLOR, 1, 0, 0, 0, true,
         [] {
             for (int i = 0; i < 30; i++) {
                 const qmPathValue v[8] = {D(2), D(2), D(60), D(60), I(0), I(0), I(0), I(0)};
                 ASSERT_EQ(path_append(&PATH1, PATH_BOX, 8, v), 0);
             }
         },
         square(2, 62)},
        {"discs, grouped", 60, FILL_COLOR, 1, 0, 0, 0, false,
         [] {
             for (int i = 0; i < 10; i++)
                 DISC_RECIPE.record(i);
         },
         half_circle_disc(32, 32, 30)},
        {"butt caps, parts", 60, FILL_NONE, 8, 0, 0, 0, true, [&] { back_and_forth(40); },
         [](double x, double y) { return x > 10 && x < 54 && y > 28 && y < 36 ? 1 : 0; }},
        // parsed as open, the contour runs back to the end of the first line, where it gets its other cap
        {"square caps, parts", 60, FILL_NONE, 8, 2, 0, 0, true, [&] { back_and_forth(40); },
         [](double x, double y) { return x > 6 && x < 58 && y > 28 && y < 36 ? 1 : 0; }},
        {"round caps, parts", 60, FILL_NONE, 8, 1, 1, 0, false, [&] { back_and_forth(40); },
         capsule(10, 54, 32, 4)},
        {"round caps, beyond one outline", FT_OUTLINE_POINTS_MAX, FILL_NONE, 8, 1, 1, 0, false,
         [&] { back_and_forth(3000); }, capsule(10, 54, 32, 4)},
        // round joins: their half circles at the turns lie inside the square caps' ends
        {"square caps, beyond one outline", FT_OUTLINE_POINTS_MAX, FILL_NONE, 8, 2, 1, 0, true,
         [&] { back_and_forth(6000); },
         [](double x, double y) { return x > 6 && x < 58 && y > 28 && y < 36 ? 1 : 0; }},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(code("StartPath", {"1"}), 0);
        c.path();
        draw_state.fillstyle = c.fill;
        draw_state.linewidth = c.width;
        vector_settings.linecap = c.cap, vector_settings.linejoin = c.join,
        vector_settings.fillrule = c.fillrule;
        for (const int form : {int(FORM_NORMAL), int(FORM_ANTIALIAS)}) {
            if (form == FORM_ANTIALIAS && !c.whole_pixels) continue;
            draw_state.formstyle = form;
            outline_part_points = FT_OUTLINE_POINTS_MAX;
            const std::vector<double> whole = extents();
            outline_part_points = c.limit;
            const std::vector<double> e = extents();
            ASSERT_EQ(e.size(), 4u) << c.name;
            EXPECT_GT(e[2] - e[0], 1) << c.name;
            if (c.limit != FT_OUTLINE_POINTS_MAX) {
                EXPECT_EQ(e, whole) << c.name;
            }
            ASSERT_EQ(draw(), 0) << c.name;
            // the engine moves the box's top-left to the image's
            const double ox = e[0], oy = e[1];
            EXPECT_EQ(wrong_pixels([&](double x, double y) { return c.want(x + ox, y + oy); }), 0)
                << c.name << (form == FORM_ANTIALIAS ? ", anti-aliased" : "");
        }
        vector_settings_reset();
    }
}

} // namespace
