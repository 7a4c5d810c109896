// The engine's own scan converter against FreeType's renderer on the same outlines (random polygons
// reaching far outside the plane, both fill rules), against the area of a circle and its samples, and on
// outlines whose coordinates are far too large for a plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "draw/ft_library.h"
#include "vector/scan_convert.h"

namespace {

// Draws FreeType outlines through scan_convert_outline and its one-bit variant and checks the
// bytes they leave in a plane. Coordinates are FreeType's 26.6 fixed point, 64 units to a pixel.
// ScanOutline owns the FT_Outline for its scope; a test sets the fill rule in the outline's flags
// before drawing, since the outline carries that rule to both renderers. scan_ours and
// scan_freetype return planes of the same layout, so they compare byte by byte. Where FreeType is
// not the reference, the expected values come from areas, point samples or winding numbers.
struct ScanOutline {
    FT_Outline o{};
    ScanOutline(const std::vector<FT_Vector> &pts, const std::vector<char> &tags, std::vector<short> ends) {
        EXPECT_EQ(FT_Outline_New(ft_library(), FT_UInt(pts.size()), FT_Int(ends.size()), &o), 0);
        for (size_t i = 0; i < pts.size(); i++)
            o.points[i] = pts[i], o.tags[i] = tags.empty() ? FT_CURVE_TAG_ON : tags[i];
        // Each entry is the index of a contour's last point, not a count: {3, 7} makes two
        // contours of four points.
        for (size_t i = 0; i < ends.size(); i++)
            o.contours[i] = ends[i];
    }
    ~ScanOutline() { FT_Outline_Done(ft_library(), &o); }
};

std::vector<uint8_t> scan_ours(const FT_Outline &o, int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h), 0);
    EXPECT_TRUE(scan_convert_outline(&o, px.data(), w, w, h));
    return px;
}

std::vector<uint8_t> scan_freetype(FT_Outline &o, int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h), 0);
    FT_Bitmap bm = {};
    // The negative pitch makes FreeType store outline row 0 first, so byte y * w + x means the
    // same pixel here as in scan_ours, with no flip.
    bm.rows = unsigned(h), bm.width = unsigned(w), bm.pitch = -w, bm.buffer = px.data();
    bm.num_grays = 256, bm.pixel_mode = FT_PIXEL_MODE_GRAY;
    FT_Outline_Get_Bitmap(ft_library(), &o, &bm);
    return px;
}

TEST(ScanConvert, MatchesFreeTypeOnRandomPolygons) {
    // A fixed seed repeats the same polygons on each run, so the case number in a failure is
    // enough to find it again.
    std::mt19937 rng(52);
    for (int iter = 0; iter < 400; iter++) {
        const int w = 1 + int(rng() % 60), h = 1 + int(rng() % 60), n = 3 + int(rng() % 14);
        // points up to twice the plane's size beyond each side, two contours for overlaps
        std::vector<FT_Vector> pts;
        // For w = 10 the x values run from -1280 to 1919, that is from -20 to just under 30
        // pixels. The cast to the signed FT_Pos comes before the subtraction, which would wrap
        // around in unsigned arithmetic.
        for (int i = 0; i < n; i++)
            pts.push_back({FT_Pos(rng() % unsigned(w * 64 * 5)) - w * 128,
                           FT_Pos(rng() % unsigned(h * 64 * 5)) - h * 128});
        ScanOutline s(pts, {}, {short(n / 2), short(n - 1)});
        // The flag is or-ed in because FT_Outline_New has set the owner bit in the same word;
        // without that bit FT_Outline_Done would not free the arrays.
        if (iter & 1) s.o.flags |= FT_OUTLINE_EVEN_ODD_FILL;
        const std::vector<uint8_t> ours = scan_ours(s.o, w, h), theirs = scan_freetype(s.o, w, h);
        for (size_t i = 0; i < ours.size(); i++)
            ASSERT_LE(std::abs(ours[i] - theirs[i]), 3) << "case " << iter << " pixel " << i;
    }
}

TEST(ScanConvert, FillRulesOnOverlapsAndReversedContours) {
    // two copies of the same square, the second drawn the other way round, and a third copy
    const std::vector<FT_Vector> sq = {{0, 0}, {640, 0}, {640, 640}, {0, 640}};
    const std::vector<FT_Vector> rev = {{0, 0}, {0, 640}, {640, 640}, {640, 0}};
    struct Case {
        std::vector<FT_Vector> pts;
        std::vector<short> ends;
        bool even_odd;
        int inside;
    } cases[] = {
        {sq, {3}, false, 255},
        {rev, {3}, false, 255},
        {rev, {3}, true, 255},
        {[&] {
             // Winding number 2 inside: not zero, so the nonzero rule fills it.
             auto v = sq;
             v.insert(v.end(), sq.begin(), sq.end());
             return v;
         }(),
         {3, 7},
         false,
         255},
        {[&] {
             // The same winding number 2 is even, so the even-odd rule leaves a hole.
             auto v = sq;
             v.insert(v.end(), sq.begin(), sq.end());
             return v;
         }(),
         {3, 7},
         true,
         0},
        {[&] {
             // The opposite directions add up to 1 - 1 = 0, which is empty under the nonzero rule.
             auto v = sq;
             v.insert(v.end(), rev.begin(), rev.end());
             return v;
         }(),
         {3, 7},
         false,
         0},
        {[&] {
             // Three copies give winding number 3, which is odd and filled again.
             auto v = sq;
             for (int k = 0; k < 2; k++)
                 v.insert(v.end(), sq.begin(), sq.end());
             return v;
         }(),
         {3, 7, 11},
         true,
         255},
    };
    for (size_t c = 0; c < std::size(cases); c++) {
        ScanOutline s(cases[c].pts, {}, cases[c].ends);
        if (cases[c].even_odd) s.o.flags |= FT_OUTLINE_EVEN_ODD_FILL;
        const std::vector<uint8_t> ours = scan_ours(s.o, 12, 12);
        // The square covers pixels 0 to 9 both ways, so (5, 5) lies inside and (11, 11) outside.
        // Its edges fall on pixel borders, which is why the planes must match exactly below.
        EXPECT_EQ(ours[5 * 12 + 5], cases[c].inside) << c;
        EXPECT_EQ(ours[11 * 12 + 11], 0) << c;
        EXPECT_EQ(ours, scan_freetype(s.o, 12, 12)) << c;
    }
}

TEST(ScanConvert, CircleOfCubicsCoversItsArea) {
    // four quarter arcs of radius 20 around (25, 25), control points at 0.5523 of the radius
    const double r = 20, k = 0.5522847498 * r, c = 25;
    auto v = [](double x, double y) {
        return FT_Vector{FT_Pos(std::lround(x * 64)), FT_Pos(std::lround(y * 64))};
    };
    const std::vector<FT_Vector> pts = {v(c + r, c),     v(c + r, c + k), v(c + k, c + r), v(c, c + r),
                                        v(c - k, c + r), v(c - r, c + k), v(c - r, c),     v(c - r, c - k),
                                        v(c - k, c - r), v(c, c - r),     v(c + k, c - r), v(c + r, c - k)};
    std::vector<char> tags;
    // Points 0, 3, 6 and 9 are on the curve, each followed by its two control points; the last
    // pair leads back to point 0.
    for (int i = 0; i < 12; i++)
        tags.push_back(i % 3 == 0 ? FT_CURVE_TAG_ON : FT_CURVE_TAG_CUBIC);
    ScanOutline s(pts, tags, {11});
    const std::vector<uint8_t> ours = scan_ours(s.o, 50, 50);
    double sum = 0;
    for (uint8_t p : ours)
        sum += p;
    // The area is about 1256.6 pixels, so the sum may be off by about 3.8.
    EXPECT_NEAR(sum / 255, M_PI * r * r, M_PI * r * r * 0.003);
    // each pixel against the circle sampled 32 x 32 times inside it
    int worst = 0;
    for (int y = 0; y < 50; y++)
        for (int x = 0; x < 50; x++) {
            int in = 0;
            for (int sy = 0; sy < 32; sy++)
                for (int sx = 0; sx < 32; sx++) {
                    const double px = x + (sx + 0.5) / 32 - c, py = y + (sy + 0.5) / 32 - c;
                    in += px * px + py * py < r * r;
                }
            // All 1,024 samples inside give 255, and 512 give 127.
            worst = std::max(worst, std::abs(ours[size_t(y) * 50 + size_t(x)] - in * 255 / 1024));
        }
    EXPECT_LE(worst, 3);
}

TEST(ScanConvert, HugeCoordinatesAndWideRowsStayInBounds) {
    // a square far larger than the plane covers all of it; bytes past the width are not touched
    const FT_Pos big = FT_Pos(1) << 31;
    for (const bool even_odd : {false, true}) {
        ScanOutline s({{-big, -big}, {big, -big}, {big, big}, {-big, big}}, {}, {3});
        if (even_odd) s.o.flags |= FT_OUTLINE_EVEN_ODD_FILL;
        // Rows are 16 bytes apart but only 13 wide; the 9s in columns 13 to 15 must survive.
        std::vector<uint8_t> px(size_t(16) * 7, 9);
        ASSERT_TRUE(scan_convert_outline(&s.o, px.data(), 16, 13, 7));
        for (int y = 0; y < 7; y++)
            for (int x = 0; x < 16; x++)
                EXPECT_EQ(px[size_t(y) * 16 + size_t(x)], x < 13 ? 255 : 9) << x << "," << y;
    }
    // a sliver from far left to far right crossing the plane's middle row
    ScanOutline s({{-big, 3 * 64}, {big, 3 * 64}, {big, 4 * 64}, {-big, 4 * 64}}, {}, {3});
    const std::vector<uint8_t> px = scan_ours(s.o, 9, 7);
    for (int y = 0; y < 7; y++)
        EXPECT_EQ(px[size_t(y) * 9 + 4], y == 3 ? 255 : 0) << y;
}

} // namespace

namespace {

// Winding number of the closed polygon around (x, y), pixels; sets near when the point lies within
// 0.01 pixel of an edge (where rounding may decide either way).
int winding_at(const std::vector<FT_Vector> &pts, double x, double y, bool *near) {
    int w = 0;
    for (size_t i = 0; i < pts.size(); i++) {
        const double x0 = pts[i].x / 64.0, y0 = pts[i].y / 64.0;
        const double x1 = pts[(i + 1) % pts.size()].x / 64.0, y1 = pts[(i + 1) % pts.size()].y / 64.0;
        const double len = std::hypot(x1 - x0, y1 - y0);
        // Position along the edge of the point nearest to (x, y), clamped to its ends; an edge of
        // no length uses its start.
        const double t =
            len > 0 ? std::clamp(((x - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) / (len * len), 0.0, 1.0) : 0;
        // Only ever set, never cleared, so the caller starts it at false.
        if (std::hypot(x0 + t * (x1 - x0) - x, y0 + t * (y1 - y0) - y) < 0.01) *near = true;
        // Counting an end at exactly y as below makes a vertex shared by two rising edges cross
        // once, not twice. It also skips horizontal edges, which would divide by zero below.
        if ((y0 <= y) != (y1 <= y)) {
            const double cx = x0 + (y - y0) * (x1 - x0) / (y1 - y0);
            // Only crossings to the right of the point count, +1 where y grows along the edge and
            // -1 where it falls.
            if (cx > x) w += y1 > y0 ? 1 : -1;
        }
    }
    return w;
}

} // namespace

TEST(ScanConvert, MonochromeSetsThePixelsWhoseCentresAreInside) {
    std::mt19937 rng(7);
    for (int iter = 0; iter < 300; iter++) {
        const int w = 1 + int(rng() % 40), h = 1 + int(rng() % 40), n = 3 + int(rng() % 10);
        std::vector<FT_Vector> pts;
        for (int i = 0; i < n; i++)
            pts.push_back({FT_Pos(rng() % unsigned(w * 64 * 3)) - w * 64,
                           FT_Pos(rng() % unsigned(h * 64 * 3)) - h * 64});
        ScanOutline s(pts, {}, {short(n - 1)});
        const bool even_odd = iter & 1;
        if (even_odd) s.o.flags |= FT_OUTLINE_EVEN_ODD_FILL;
        // Starting from 7 shows that pixels outside the shape are written too, as 0.
        std::vector<uint8_t> px(size_t(w) * size_t(h), 7);
        ASSERT_TRUE(scan_convert_outline_mono(&s.o, px.data(), w, w, h));
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                bool near = false;
                const int wn = winding_at(pts, x + 0.5, y + 0.5, &near);
                if (near) continue;
                // The lowest bit also gives the parity of a negative winding number: -1 & 1 is 1.
                const bool inside = even_odd ? (wn & 1) : wn != 0;
                ASSERT_EQ(px[size_t(y) * size_t(w) + size_t(x)], inside ? 255 : 0)
                    << "case " << iter << " at " << x << "," << y;
            }
    }
}

TEST(ScanConvert, LongOutlinesAreDrawnWhole) {
    // a star of 1,000 points: FreeType's one-bit renderer gives up on it; ours covers its area
    std::vector<FT_Vector> pts;
    double twice = 0;
    for (int i = 0; i < 1000; i++) {
        const double a = 2 * M_PI * i / 1000, r = (i & 1) ? 250 : 530;
        pts.push_back({FT_Pos((530 + r * std::cos(a)) * 64), FT_Pos((530 + r * std::sin(a)) * 64)});
    }
    for (size_t i = 0; i < pts.size(); i++) {
        const FT_Vector &p = pts[i], &q = pts[(i + 1) % pts.size()];
        // Shoelace sum over the points as truncated to 1/64 pixel, so it measures the outline
        // really drawn; 4096 is 64 * 64, units to square pixels.
        twice += (double(p.x) * double(q.y) - double(q.x) * double(p.y)) / 4096;
    }
    // The sign of the sum depends only on the direction of the contour.
    const double area = std::fabs(twice) / 2;
    ScanOutline s(pts, {}, {999});
    for (const bool mono : {false, true}) {
        std::vector<uint8_t> px(size_t(1060) * 1060, 0);
        ASSERT_TRUE(
            (mono ? scan_convert_outline_mono : scan_convert_outline)(&s.o, px.data(), 1060, 1060, 1060));
        double sum = 0;
        for (uint8_t p : px)
            sum += p;
        // The area is about 416,000 pixels, so 0.2% allows roughly 830, also for the one-bit
        // plane, where each pixel counts whole or not at all.
        EXPECT_NEAR(sum / 255, area, area * 0.002) << mono;
    }
}
