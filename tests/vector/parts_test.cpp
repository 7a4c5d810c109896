// Paths drawn in parts against the same paths drawn whole: a lowered limit of points per part (the
// fuzz target's switch) cuts small paths into parts and strokes their sub-paths in windows of a few
// segments, whose coverage must be the whole drawing's (exact without anti-aliasing, within one level
// with it), for chosen paths and random ones; and closed sub-paths keep their closing side when the
// path ends with an open one, whole and in parts.
#include "vector_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "text/fonts/fonts.h"
#include "vector/outline_parts.h"
#include "vector/vector_fonts.h"

using namespace vectest;

namespace {

struct Limit {
    explicit Limit(unsigned points) { outline_part_points = points; }
    ~Limit() { outline_part_points = FT_OUTLINE_POINTS_MAX; }
};

// The path's coverage in a w x h plane, drawn with the given limit of points per part.
Plane draw_with(unsigned limit, const qmPath *p, const qmVectorStyle &s, int filled, int lw, int w, int h) {
    Limit l(limit);
    return coverage(p, s, filled, lw, w, h);
}

struct Difference {
    int worst = 0, pixels = 0;
};
Difference compare(const Plane &a, const Plane &b) {
    Difference d;
    for (size_t i = 0; i < a.px.size(); i++) {
        const int v = std::abs(int(a.px[i]) - int(b.px[i]));
        d.worst = std::max(d.worst, v);
        d.pixels += v != 0;
    }
    return d;
}

// Distance from (x, y) to the segment from a to b.
double distance(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    const double t = len2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / len2, 0.0, 1.0) : 0;
    return std::hypot(ax + t * dx - x, ay + t * dy - y);
}

// A closed curve plotted as cubic pieces whose last point lands 1/64 pixel short of its start, as
// a curve computed in floating point does.
void plotted_curve(PathHolder &h, double cx, double cy, int pieces) {
    auto at = [&](double t, double *x, double *y) {
        const double r = 30 + 9 * std::sin(5 * t);
        *x = cx + r * std::cos(t), *y = cy + r * std::sin(t);
    };
    double x0, y0;
    at(0, &x0, &y0);
    h.move(x0, y0);
    for (int i = 1; i <= pieces; i++) {
        const double t0 = 2 * M_PI * (i - 1) / pieces, t1 = 2 * M_PI * i / pieces;
        double x1, y1, x2, y2, x3, y3;
        at(t0 + (t1 - t0) / 3, &x1, &y1);
        at(t0 + 2 * (t1 - t0) / 3, &x2, &y2);
        at(t1, &x3, &y3);
        if (i == pieces) x3 = x0 + 1.0 / 64, y3 = y0;
        h.add(PATH_CURVETO, {PathHolder::I(0), PathHolder::D(x1), PathHolder::D(y1), PathHolder::D(x2),
                             PathHolder::D(y2), PathHolder::D(x3), PathHolder::D(y3)});
    }
    h.close();
}

} // namespace

// A closed triangle followed by an open line: every side of the triangle is stroked, whichever way
// round it runs, drawn whole and in parts, with and without anti-aliasing.
TEST(VectorParts, ClosedSubPathKeepsItsClosingSideBeforeAnOpenOne) {
    const double lw = 4, r = lw / 2;
    for (const bool clockwise : {true, false}) {
        const double tri[3][2] = {{10, 10}, {clockwise ? 60.0 : 10.0, clockwise ? 10.0 : 50.0}, {60, 50}};
        PathHolder h;
        h.move(tri[0][0], tri[0][1]).line(tri[1][0], tri[1][1]).line(tri[2][0], tri[2][1]).close();
        h.move(10, 70).line(60, 70);
        for (const unsigned limit : {unsigned(FT_OUTLINE_POINTS_MAX), 12u}) {
            for (const int aa : {1, 0}) {
                // round joins keep the stroke within half its width of the path
                const qmVectorStyle s = style_of(1, 0, 0, aa);
                Limit l(limit);
                const Extents e = extents(h.p, s, 0, int(lw));
                const int w = int(std::ceil(e.x2) - std::floor(e.x1)),
                          hh = int(std::ceil(e.y2) - std::floor(e.y1));
                const Plane got = draw_with(limit, h.p, s, 0, int(lw), w, hh);
                // pixel centres within r - 1 of a side's middle part are covered; those farther than
                // r + 1 from every side and from the line are not
                int missing = 0, stray = 0;
                for (int y = 0; y < hh; y++)
                    for (int x = 0; x < w; x++) {
                        // the engine moves the control box's corner to the plane's origin
                        const double px = x + 0.5 + e.x1, py = y + 0.5 + e.y1;
                        double nearest = distance(px, py, 10, 70, 60, 70);
                        for (int k = 0; k < 3; k++) {
                            const double *a = tri[k], *b = tri[(k + 1) % 3];
                            const double d = distance(px, py, a[0], a[1], b[0], b[1]);
                            nearest = std::min(nearest, d);
                            const double mx = (a[0] + b[0]) / 2, my = (a[1] + b[1]) / 2;
                            const double half = std::hypot(b[0] - a[0], b[1] - a[1]) / 4;
                            // full coverage, within a level or two of rounding with anti-aliasing
                            if (d < r - 1 && std::hypot(px - mx, py - my) < half)
                                missing += got.at(x, y) < (aa ? 250 : 255);
                        }
                        if (nearest > r + 1) stray += got.at(x, y) != 0;
                    }
                EXPECT_EQ(missing, 0) << (clockwise ? "clockwise" : "anticlockwise") << " limit " << limit
                                      << (aa ? " anti-aliased" : "");
                EXPECT_EQ(stray, 0) << (clockwise ? "clockwise" : "anticlockwise") << " limit " << limit;
            }
        }
    }
}

// Paths that fit one outline, forced into parts of a few points: the pixels of the whole drawing.
TEST(VectorParts, PartsDrawWhatTheWholeDraws) {
    fontkindinfo *font = nullptr;
    ASSERT_EQ(font_open("Bitstream Vera Sans", 20, FONTENGINE_INBUILT, 0, 0, 0, 0, &font), 0);
    uint32_t font_index = 0;
    ASSERT_EQ(vector_font_bind(font, builtin_vector_engine(), &font_index), 0);
    struct Case {
        const char *name;
        std::function<void(PathHolder &)> build;
    } cases[] = {
        {"plotted closed curve ending 1/64 off its start",
         [](PathHolder &h) { plotted_curve(h, 45, 45, 90); }},
        {"zigzag polyline, open",
         [](PathHolder &h) {
             h.move(5, 40);
             for (int i = 1; i <= 60; i++)
                 h.line(5 + i * 1.2, i % 2 ? 12 + (i % 7) : 68 - (i % 5));
         }},
        {"closed and open sub-paths, arcs, boxes and text",
         [font_index](PathHolder &h) {
             h.move(10, 10).line(70, 12).line(40, 60).close();
             h.arc(45, 45, 25, 18, 30, 300, 1);
             h.box(20, 20, 40, 30, 100, 0, 40, 0);
             h.move(5, 80).line(80, 5);
             h.move(8, 66).add(PATH_TEXT,
                               {PathHolder::I(int(font_index)), PathHolder::I(20), {2, 0, 0, "Qe&"}});
             h.move(70, 70).line(75, 40).line(80, 70);
         }},
        {"random curves in a small square",
         [](PathHolder &h) {
             unsigned seed = 11;
             auto next = [&] {
                 return double((seed = seed * 1103515245 + 12345) >> 16 & 0xFFFF) / 65535 * 24;
             };
             h.move(0, 0);
             for (int i = 0; i < 80; i++)
                 h.add(PATH_CURVETO,
                       {PathHolder::I(0), PathHolder::D(next()), PathHolder::D(next()), PathHolder::D(next()),
                        PathHolder::D(next()), PathHolder::D(next()), PathHolder::D(next())});
             h.close();
         }},
    };
    struct Style {
        int filled, lw, join, cap, rule;
    } styles[] = {{1, 1, 0, 0, 0}, {1, 1, 0, 0, 1}, {0, 1, 0, 0, 0}, {0, 5, 0, 2, 0},
                  {0, 6, 1, 1, 0}, {0, 3, 2, 0, 0}, {0, 8, 0, 1, 0}};
    for (const Case &c : cases) {
        PathHolder h;
        c.build(h);
        for (const Style &st : styles) {
            for (const int aa : {0, 1}) {
                const qmVectorStyle s = style_of(st.join, st.cap, st.rule, aa, 4);
                const Extents e = extents(h.p, s, st.filled, st.lw);
                const int w = int(std::ceil(e.x2) - std::floor(e.x1)),
                          hh = int(std::ceil(e.y2) - std::floor(e.y1));
                ASSERT_GT(w, 0) << c.name;
                const Plane whole = draw_with(FT_OUTLINE_POINTS_MAX, h.p, s, st.filled, st.lw, w, hh);
                for (const unsigned limit : {9u, 300u}) {
                    Limit l(limit);
                    EXPECT_EQ(extents(h.p, s, st.filled, st.lw), e) << c.name << " limit " << limit;
                    const Difference d = compare(draw_with(limit, h.p, s, st.filled, st.lw, w, hh), whole);
                    const std::string what = std::string(c.name) + (st.filled ? " filled" : " stroked") +
                                             " width " + std::to_string(st.lw) + " join " +
                                             std::to_string(st.join) + " cap " + std::to_string(st.cap) +
                                             " rule " + std::to_string(st.rule) + " limit " +
                                             std::to_string(limit) + (aa ? " anti-aliased" : "");
                    EXPECT_LE(d.worst, aa ? 1 : 0) << what << ": " << d.pixels << " pixels differ";
                }
            }
        }
    }
    free_vector_fonts();
    font_close(font);
}

// Random sub-paths of lines and cubics, open and closed, some of their segments shorter than the
// stroker's 2/64 pixel, in random styles: the same pixels whole and in parts.
TEST(VectorParts, RandomPathsDrawAsWhole) {
    unsigned seed = 5;
    auto next = [&] { return (seed = seed * 1103515245 + 12345) >> 16 & 0x7FFF; };
    auto coordinate = [&](double at) {
        const double reach = next() % 4 == 0 ? 0.03 : 20;
        return at + (double(next() % 2001) / 1000 - 1) * reach;
    };
    for (int round = 0; round < 60; round++) {
        PathHolder h;
        for (int sub = 1 + int(next() % 3); sub > 0; sub--) {
            double x = next() % 60, y = next() % 60;
            h.move(x, y);
            for (int n = 1 + int(next() % 40); n > 0; n--) {
                if (next() % 3 == 0) {
                    const double x1 = coordinate(x), y1 = coordinate(y), x2 = coordinate(x),
                                 y2 = coordinate(y);
                    x = coordinate(x), y = coordinate(y);
                    h.add(PATH_CURVETO,
                          {PathHolder::I(0), PathHolder::D(x1), PathHolder::D(y1), PathHolder::D(x2),
                           PathHolder::D(y2), PathHolder::D(x), PathHolder::D(y)});
                } else {
                    x = coordinate(x), y = coordinate(y);
                    h.line(x, y);
                }
            }
            if (next() % 2) h.close();
        }
        const int filled = next() % 4 == 0, lw = int(next() % 10), aa = int(next() % 2);
        const qmVectorStyle s =
            style_of(int(next() % 4), int(next() % 3), int(next() % 2), aa, 1 + next() % 8);
        const unsigned limit = 8 + next() % 64;
        const Extents e = extents(h.p, s, filled, lw);
        const int w = int(std::ceil(e.x2) - std::floor(e.x1)), hh = int(std::ceil(e.y2) - std::floor(e.y1));
        if (w <= 0 || hh <= 0) continue;
        {
            Limit l(limit);
            EXPECT_EQ(extents(h.p, s, filled, lw), e) << "round " << round;
        }
        const Difference d = compare(draw_with(limit, h.p, s, filled, lw, w, hh),
                                     draw_with(FT_OUTLINE_POINTS_MAX, h.p, s, filled, lw, w, hh));
        EXPECT_LE(d.worst, aa ? 1 : 0) << "round " << round << ": " << d.pixels << " pixels differ";
    }
}
