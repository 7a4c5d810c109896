// Long sub-paths of curves, as arcs, circles and smooth curves are made of: cut into windows at any
// segment, drawn at all, and with the pixels of the same path drawn whole. Small cases lower the points
// one stroker run may export, so that their sub-paths no longer fit one run and must be cut; the sizes
// users reach at FreeType's own limit are held to a short copy of the same repeating path drawn whole.
#include "vector_fixture.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "vector/outline_parts.h"
#include "vector/stroke_runs.h"

using namespace vectest;

namespace {

// Parts of `part` points (windows of part / 16 segments) and runs of at most `run` points.
struct Limits {
    Limits(unsigned part, unsigned run) { outline_part_points = part, stroke_run_points = run; }
    ~Limits() { outline_part_points = stroke_run_points = FT_OUTLINE_POINTS_MAX; }
};
constexpr unsigned whole_limit = FT_OUTLINE_POINTS_MAX;

PathHolder &curve(PathHolder &h, double x1, double y1, double x2, double y2, double x, double y) {
    return h.add(PATH_CURVETO, {PathHolder::I(0), PathHolder::D(x1), PathHolder::D(y1), PathHolder::D(x2),
                                PathHolder::D(y2), PathHolder::D(x), PathHolder::D(y)});
}

// An open wave of n cubic bumps dx wide, alternately up and down by `a` from y = y0.
void wave(PathHolder &h, int n, double dx, double y0 = 150, double a = 30) {
    h.move(10, y0);
    for (int i = 0; i < n; i++) {
        const double x = 10 + i * dx, y = i % 2 ? y0 + a : y0 - a;
        curve(h, x, y, x + dx, y, x + dx, y0);
    }
}

// A closed ring of n cubic bumps round a circle of radius r, alternately out and in by a.
void ring(PathHolder &h, int n, double cx, double cy, double r, double a) {
    auto at = [&](double t, double rr, double *x, double *y) {
        *x = cx + rr * std::cos(t), *y = cy + rr * std::sin(t);
    };
    double x0, y0;
    at(0, r, &x0, &y0);
    h.move(x0, y0);
    for (int i = 0; i < n; i++) {
        const double t0 = 2 * M_PI * i / n, t1 = 2 * M_PI * (i + 1) / n, rr = i % 2 ? r - a : r + a;
        double x1, y1, x2, y2, x3, y3;
        at(t0 + (t1 - t0) / 3, rr, &x1, &y1), at(t0 + 2 * (t1 - t0) / 3, rr, &x2, &y2);
        at(t1, r, &x3, &y3);
        curve(h, x1, y1, x2, y2, x3, y3);
    }
    h.close();
}

// n semicircles of radius r from Arc records, one sub-path, alternately above and below y = 50.
void semicircles(PathHolder &h, int n, double r) {
    for (int i = 0; i < n; i++)
        h.arc(10 + r + 2 * r * i, 50, r, r, 180, i % 2 ? 0 : 360, i % 2 ? 0 : 1);
}

struct Style {
    int filled, lw, join, cap;
};
std::string describe(const std::string &name, const Style &st, int aa) {
    return name + (st.filled ? " filled" : " stroked") + " width " + std::to_string(st.lw) + " join " +
           std::to_string(st.join) + " cap " + std::to_string(st.cap) + (aa ? " anti-aliased" : "");
}

// The path drawn with the given limits has the extents and the pixels of the path drawn whole.
void expect_as_whole(const PathHolder &h, const Style &st, unsigned part, unsigned run,
                     const std::string &what) {
    for (const int aa : {0, 1}) {
        const qmVectorStyle s = style_of(st.join, st.cap, 0, aa);
        const Extents e = extents(h.p, s, st.filled, st.lw);
        const int w = int(std::ceil(e.x2) - std::floor(e.x1)), hh = int(std::ceil(e.y2) - std::floor(e.y1));
        ASSERT_GT(w, 0) << what;
        const Plane whole = coverage(h.p, s, st.filled, st.lw, w, hh);
        Limits l(part, run);
        const std::string where =
            describe(what, st, aa) + " parts " + std::to_string(part) + " runs " + std::to_string(run);
        ASSERT_EQ(extents(h.p, s, st.filled, st.lw), e) << where;
        const Plane got = coverage(h.p, s, st.filled, st.lw, w, hh);
        int differ = 0;
        for (size_t i = 0; i < got.px.size(); i++)
            differ += got.px[i] != whole.px[i];
        EXPECT_EQ(differ, 0) << where << ": pixels differ";
    }
}

} // namespace

// Sub-paths of curves only (and a few lines among them), too long for one run: every segment boundary
// may start a window, so they draw, and draw what the whole path draws.
TEST(VectorLongRuns, CurveRunsDrawAsWhole) {
    struct Case {
        const char *name;
        std::function<void(PathHolder &)> build;
    } cases[] = {
        {"open wave", [](PathHolder &h) { wave(h, 48, 3, 40, 30); }},
        {"closed ring", [](PathHolder &h) { ring(h, 160, 60, 60, 45, 6); }},
        {"semicircles from arcs", [](PathHolder &h) { semicircles(h, 40, 4); }},
        {"whole circles from arcs",
         [](PathHolder &h) {
             for (int i = 0; i < 16; i++)
                 h.arc(30 + 3 * i, 30, 20, 14, 0, 360, i % 2);
         }},
        {"curves and lines",
         [](PathHolder &h) {
             wave(h, 20, 3, 40, 25);
             h.line(75, 70).line(80, 20);
             for (int i = 0; i < 20; i++)
                 curve(h, 80 - 3 * i, 10, 77 - 3 * i, 80, 77 - 3 * i, 45);
         }},
    };
    const Style styles[] = {{1, 0, 0, 0}, {0, 3, 0, 0}, {0, 5, 1, 1}, {0, 2, 2, 2}};
    for (const Case &c : cases) {
        PathHolder h;
        c.build(h);
        for (const Style &st : styles)
            expect_as_whole(h, st, 16 * 6, 900, c.name);
    }
}

namespace {

// Coverage of a path at its extents' size, and those extents.
struct Drawn {
    Extents e;
    Plane plane;
};
Drawn draw(const PathHolder &h, const qmVectorStyle &s, int filled, int lw) {
    const Extents e = extents(h.p, s, filled, lw);
    const int w = int(std::ceil(e.x2) - std::floor(e.x1)), hh = int(std::ceil(e.y2) - std::floor(e.y1));
    if (w <= 0 || hh <= 0) return {e, {0, 0, {}}};
    return {e, coverage(h.p, s, filled, lw, w, hh)};
}

// A path repeating itself every `period` pixels along x, drawn long (in windows, as it must be) and
// short (whole): the long drawing's columns are the short one's, its start, its end moved by the
// difference in length, and in between the same column of the short one's middle.
void expect_repeats(const Drawn &lng, const Drawn &sht, int period, const std::string &what) {
    ASSERT_GT(sht.plane.w, 4 * period) << what;
    ASSERT_EQ(lng.plane.h, sht.plane.h) << what;
    ASSERT_EQ((lng.plane.w - sht.plane.w) % period, 0) << what;
    EXPECT_EQ(lng.e.x1, sht.e.x1) << what;
    EXPECT_EQ(lng.e.y1, sht.e.y1) << what;
    EXPECT_EQ(lng.e.y2, sht.e.y2) << what;
    EXPECT_EQ(lng.e.x2 - sht.e.x2, lng.plane.w - sht.plane.w) << what;
    const int head = sht.plane.w / 2 - period, shift = lng.plane.w - sht.plane.w;
    int differ = 0;
    for (int x = 0; x < lng.plane.w; x++) {
        const int from = x < head ? x : x >= head + shift ? x - shift : head + (x - head) % period;
        for (int y = 0; y < lng.plane.h; y++)
            differ += lng.plane.at(x, y) != sht.plane.at(from, y);
    }
    EXPECT_EQ(differ, 0) << what << ": pixels differ";
}

} // namespace

// The sizes that outgrow what one FreeType outline holds: 600 bumps of a stroked wave and 700
// semicircles from Arc records match a short copy drawn whole, and a ring of 2,000 bumps fills its
// inside and nothing beyond its bumps. (Anti-aliased only: the small cases draw both ways.)
TEST(VectorLongRuns, LongCurveRunsDrawAtFullSize) {
    for (const int aa : {1}) {
        const qmVectorStyle s = style_of(0, 0, 0, aa);
        const std::string how = aa ? " anti-aliased" : "";
        {
            PathHolder lng, sht;
            wave(lng, 600, 2), wave(sht, 40, 2);
            expect_repeats(draw(lng, s, 0, 3), draw(sht, s, 0, 3), 4, "wave" + how);
        }
        {
            PathHolder lng, sht;
            semicircles(lng, 700, 5), semicircles(sht, 40, 5);
            expect_repeats(draw(lng, s, 0, 3), draw(sht, s, 0, 3), 20, "semicircles" + how);
        }
        PathHolder h;
        const double r = 100, a = 6;
        ring(h, 2000, 0, 0, r, a);
        const Drawn d = draw(h, s, 1, 0);
        ASSERT_GT(d.plane.w, 0) << "ring" << how;
        // bumps reach out and in by 3/4 of a
        int missing = 0, stray = 0;
        for (int y = 0; y < d.plane.h; y++)
            for (int x = 0; x < d.plane.w; x++) {
                const double dist = std::hypot(x + 0.5 + d.e.x1, y + 0.5 + d.e.y1);
                missing += dist < r - a - 1 && d.plane.at(x, y) != 255;
                stray += dist > r + a + 1 && d.plane.at(x, y) != 0;
            }
        EXPECT_EQ(missing, 0) << "ring" << how;
        EXPECT_EQ(stray, 0) << "ring" << how;
    }
}

// A sub-path just longer than a window whose last segments are curves is cut before them, at any joint
// it has: bumps between lines, ending in three bumps, open and closed, at lengths round the window's.
TEST(VectorLongRuns, SubPathJustPastAWindowIsCut) {
    const unsigned part = 16 * 16, window = part / 16;
    const unsigned run = 500;
    for (const bool closed : {false, true})
        for (const unsigned n : {window - 1, window, window + 1, window + 2, window + 3, window + 13}) {
            PathHolder h;
            h.move(10, 40);
            for (unsigned i = 0; i < n; i++) {
                const double x = 10 + 4 * i;
                if (i % 2 && i + 3 < n)
                    h.line(x + 4, 40);
                else
                    curve(h, x, i % 4 ? 20 : 60, x + 4, i % 4 ? 20 : 60, x + 4, 40);
            }
            if (closed) h.line(40, 80).close();
            for (const Style &st : {Style{1, 0, 0, 0}, Style{0, 3, 1, 0}})
                expect_as_whole(h, st, part, run,
                                std::string(closed ? "closed" : "open") + ", " + std::to_string(n) +
                                    " segments");
        }
}

// Sub-paths whose runs answer "too large" and "not settled" at joints far apart: stretches of segments
// the stroker passes over (zero-length lines, cubics within 1/64 pixel) hold no joint, and a straight
// tail adds no border points, so no joint in it settles. The search for each window's joint still ends
// (it once went back and forth between two joints for ever) and the windows draw the whole path.
TEST(VectorLongRuns, WindowSearchEndsWhateverTheRunsAnswer) {
    auto bumps = [](PathHolder &h, int n, double x0) {
        for (int i = 0; i < n; i++)
            curve(h, x0 + 4 * i, i % 2 ? 20 : 60, x0 + 4 * i + 4, i % 2 ? 20 : 60, x0 + 4 * i + 4, 40);
    };
    struct Case {
        const char *name;
        std::function<void(PathHolder &)> build;
    } cases[] = {
        {"bumps, zero-length lines, lines",
         [&](PathHolder &h) {
             h.move(10, 40);
             bumps(h, 24, 10);
             for (int i = 0; i < 30; i++)
                 h.line(106, 40);
             h.line(106, 70).line(10, 70).line(10, 50);
         }},
        {"bumps, then a straight tail",
         [&](PathHolder &h) {
             h.move(10, 40);
             bumps(h, 24, 10);
             for (int i = 1; i <= 40; i++)
                 h.line(106 - 2 * i, 75);
         }},
        {"lines, cubics that stay on their point, bumps",
         [&](PathHolder &h) {
             h.move(10, 80).line(10, 40);
             for (int i = 0; i < 30; i++)
                 curve(h, 10.01, 40, 10, 40.01, 10, 40);
             bumps(h, 24, 10);
             h.line(106, 80);
         }},
    };
    for (const Case &c : cases) {
        PathHolder h;
        c.build(h);
        for (const bool closed : {false, true}) {
            if (closed) h.close();
            for (const Style &st : {Style{1, 0, 0, 0}, Style{0, 3, 0, 0}, Style{0, 4, 1, 1}})
                expect_as_whole(h, st, 16 * 16, 500, std::string(c.name) + (closed ? ", closed" : ""));
        }
    }
}
