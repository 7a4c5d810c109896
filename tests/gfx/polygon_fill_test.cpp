// Polygon fill of 1-bit masks, checked against a plain reference of the scanline rule: crossings at
// trunc(xtop + 0.5 + f) with f a single-precision quotient, sorted, filled pairwise, and only bits
// inside the mask stored.
#include "gfx/polygon_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

struct Mask {
    int width, height, bpr;
    std::vector<uint8_t> bytes;
    Mask(int w, int h) : width(w), height(h), bpr((w + 7) / 8 + 1), bytes(size_t(bpr) * h, 0) {}
    bool bit(int x, int y) const { return bytes[size_t(y) * bpr + x / 8] >> (7 - x % 8) & 1; }
    void set(int x, int y) { bytes[size_t(y) * bpr + x / 8] |= uint8_t(0x80 >> (x % 8)); }
    std::string row(int y) const {
        std::string s;
        for (int x = 0; x < width; x++)
            s += bit(x, y) ? '#' : '.';
        return s;
    }
};

void fill(Mask &m, const std::vector<qmPoint> &pts) {
    std::vector<int> scratch(pts.size() + 1);
    polygon_mask_scanfill(m.bytes.data(), m.bpr, m.width, m.height, scratch.data(), pts.data(),
                          int(pts.size()));
}

// The scanline rule written out directly; coordinates may lie anywhere, bits outside the mask are
// not stored.
Mask reference(int w, int h, const std::vector<qmPoint> &p) {
    Mask m(w, h);
    const int n = int(p.size());
    if (n < 2) return m;
    int64_t ymin = p[0].y, ymax = p[0].y;
    for (const qmPoint &q : p)
        ymin = std::min<int64_t>(ymin, q.y), ymax = std::max<int64_t>(ymax, q.y);
    for (int64_t y = std::max<int64_t>(ymin, 0); y <= std::min<int64_t>(ymax, h - 1); y++) {
        std::vector<double> xs;
        for (int i = 0; i < n; i++) {
            qmPoint a = p[(i + n - 1) % n], b = p[i];
            if (a.y == b.y) continue;
            if (a.y > b.y) std::swap(a, b);
            const bool inner = a.y <= y && y < b.y, last = y == ymax && a.y < y && y <= b.y;
            if (!inner && !last) continue;
            const float f = float(__int128(y - a.y) * (int64_t(b.x) - a.x)) / float(int64_t(b.y) - a.y);
            xs.push_back(std::trunc(double(a.x) + 0.5 + double(f)));
        }
        std::sort(xs.begin(), xs.end());
        for (size_t i = 0; i + 1 < xs.size(); i += 2)
            for (double x = std::max(xs[i], 0.0); x <= std::min(xs[i + 1], double(w - 1)); x++)
                m.set(int(x), int(y));
    }
    return m;
}

void expect_same(const Mask &got, const Mask &want) {
    for (int y = 0; y < got.height; y++)
        ASSERT_EQ(got.row(y), want.row(y)) << "row " << y;
}

TEST(PolygonFill, TriangleRows) {
    Mask m(8, 6);
    fill(m, {{0, 0}, {4, 0}, {0, 4}});
    // the last scanline gets only the two edges ending at (0, 4)
    const char *rows[] = {"#####...", "####....", "###.....", "##......", "#.......", "........"};
    for (int y = 0; y < 6; y++)
        EXPECT_EQ(m.row(y), rows[y]) << "row " << y;
}

TEST(PolygonFill, NothingForFewerThanTwoPointsAndRefillIsStable) {
    Mask m(8, 8);
    fill(m, {});
    fill(m, {{3, 3}});
    EXPECT_EQ(std::count(m.bytes.begin(), m.bytes.end(), 0), long(m.bytes.size()));

    const std::vector<qmPoint> poly = {{1, 1}, {6, 2}, {5, 7}, {2, 5}};
    fill(m, poly);
    const std::vector<uint8_t> once = m.bytes;
    fill(m, poly);
    EXPECT_EQ(m.bytes, once);
    expect_same(m, reference(8, 8, poly));
}

// Bits already set stay set: the fill only ever adds.
TEST(PolygonFill, KeepsExistingBits) {
    Mask m(16, 4);
    m.set(15, 3);
    fill(m, {{0, 0}, {3, 0}, {3, 1}, {0, 1}});
    EXPECT_TRUE(m.bit(15, 3));
    EXPECT_EQ(m.row(0), "####............");
}

TEST(PolygonFill, MatchesTheScanlineRuleOnRandomPolygons) {
    std::mt19937 rng(1234);
    struct Case {
        const char *name;
        int w, h, lo, hi, max_points;
    } cases[] = {
        {"inside", 37, 29, 0, 28, 12},
        {"reaching out of the mask", 21, 17, -30, 50, 9},
        {"many points", 64, 48, 0, 47, 60},
        // edges entering and leaving the active list at every row, some above and below the mask
        {"tall and narrow", 9, 300, -40, 340, 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::uniform_int_distribution<int> coord(c.lo, c.hi), count(2, c.max_points);
        for (int round = 0; round < 300; round++) {
            std::vector<qmPoint> poly(size_t(count(rng)));
            for (qmPoint &q : poly)
                q = {coord(rng), coord(rng)};
            Mask m(c.w, c.h);
            fill(m, poly);
            expect_same(m, reference(c.w, c.h, poly));
            if (HasFatalFailure()) return;
        }
    }
}

// Coordinates near the int limits neither overflow nor write outside the mask.
TEST(PolygonFill, ExtremeCoordinatesStayInTheMask) {
    const std::vector<std::vector<qmPoint>> polys = {
        {{-2000000000, -2000000000}, {2000000000, 0}, {-2000000000, 2000000000}},
        {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MAX}},
        {{5, INT32_MIN}, {6, INT32_MAX}, {4, 3}},
        // crossings whose product needs more than 64 bits
        {{INT32_MIN, INT32_MIN}, {INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MAX}},
        {{INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}, {INT32_MAX, 5}},
    };
    for (const auto &poly : polys) {
        Mask m(13, 7);
        fill(m, poly);
        expect_same(m, reference(13, 7, poly));
    }
    Mask full(13, 7);
    fill(full, polys[1]);
    for (int y = 0; y < 7; y++)
        EXPECT_EQ(full.row(y), std::string(13, '#'));
}

} // namespace
