// Flood fill kernels against a breadth-first reference: on random three-valued pictures in every
// pixel size both fills must paint exactly the 4-connected region, whatever its shape or depth, and
// the seed fill must mark what it paints.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "gfx/flood_fill.h"

namespace {

// Value v of the picture as stored in a pixel of that kind (32-bit pixels carry an opaque alpha byte
// that the compare mask removes).
uint32_t stored(int kind, uint32_t v) {
    return kind == 4 ? 0xFF000000u | v * 0x010101u : kind == 3 ? v * 0x010101u : v;
}

struct Picture {
    int kind, width, height;
    std::vector<uint8_t> bytes;
    Picture(int k, int w, int h) : kind(k), width(w), height(h), bytes(size_t(w) * h * k) {}
    void set(int x, int y, uint32_t v) {
        uint8_t *p = &bytes[(size_t(y) * width + x) * kind];
        if (kind == 3) {
            p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v);
        } else {
            std::memcpy(p, &v, size_t(kind));
        }
    }
    uint32_t get(int x, int y) const {
        const uint8_t *p = &bytes[(size_t(y) * width + x) * kind];
        if (kind == 3) return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        uint32_t v = 0;
        std::memcpy(&v, p, size_t(kind));
        return v;
    }
    qmFloodFill fill(uint32_t border, uint32_t value, int seed_mode) {
        qmFloodFill f = {};
        f.pixels = bytes.data();
        f.width = width, f.height = height, f.pixels_per_row = width, f.kind = kind;
        f.border = border, f.fill = value, f.seed_mode = seed_mode;
        return f;
    }
};

// The cells a fill must reach: 4-connected from the seed through cells that pass.
template <class Pass> std::vector<char> reference(int w, int h, int sx, int sy, Pass pass) {
    std::vector<char> in(size_t(w) * h, 0);
    std::deque<std::pair<int, int>> queue{{sx, sy}};
    in[size_t(sy) * w + sx] = 1;
    while (!queue.empty()) {
        auto [x, y] = queue.front();
        queue.pop_front();
        const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
        for (int i = 0; i < 4; ++i) {
            if (nx[i] < 0 || ny[i] < 0 || nx[i] >= w || ny[i] >= h) continue;
            char &c = in[size_t(ny[i]) * w + nx[i]];
            if (!c && pass(nx[i], ny[i])) {
                c = 1;
                queue.push_back({nx[i], ny[i]});
            }
        }
    }
    return in;
}

int run(qmFloodFill *f, int x, int y) {
    switch (f->kind) {
    case 1: return flood_fill_span8(f, x, y);
    case 2: return flood_fill_span16(f, x, y);
    case 3: return flood_fill_span(f, x, y, 0xFFFFFF);
    default: return flood_fill_span(f, x, y, 0x00FFFFFF);
    }
}

TEST(FloodFill, BothModesFillExactlyTheConnectedRegionInEveryPixelSize) {
    std::mt19937 rng(42);
    for (int kind : {1, 2, 3, 4})
        for (int seed_mode : {0, 1})
            for (int round = 0; round < 4; ++round) {
                const int w = 3 + int(rng() % 60), h = 3 + int(rng() % 60);
                Picture pic(kind, w, h);
                std::vector<uint32_t> values(size_t(w) * h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        // mostly open cells, so that regions are large and twisted
                        values[size_t(y) * w + x] = rng() % 5 == 0 ? 2 : rng() % 7 == 0 ? 1 : 0;
                        pic.set(x, y, stored(kind, values[size_t(y) * w + x]));
                    }
                const int sx = int(rng() % w), sy = int(rng() % h);
                const uint32_t seed = values[size_t(sy) * w + sx];
                qmFloodFill f =
                    pic.fill(stored(kind, 2) & 0x00FFFFFF, stored(kind, 3) & 0x00FFFFFF, seed_mode);
                if (seed_mode) f.fill = stored(kind, 3);
                ASSERT_EQ(run(&f, sx, sy), 0);
                std::vector<char> want;
                if (seed_mode)
                    want = reference(w, h, sx, sy,
                                     [&](int x, int y) { return values[size_t(y) * w + x] == seed; });
                else if (seed == 2)
                    want.assign(size_t(w) * h, 0);
                else
                    want =
                        reference(w, h, sx, sy, [&](int x, int y) { return values[size_t(y) * w + x] != 2; });
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const uint32_t got = pic.get(x, y) & (kind == 4 ? 0x00FFFFFFu : 0xFFFFFFFFu);
                        const uint32_t filled = stored(kind, 3) & (kind == 4 ? 0x00FFFFFFu : 0xFFFFFFFFu);
                        ASSERT_EQ(got == filled, want[size_t(y) * w + x] != 0)
                            << "kind " << kind << " seed mode " << seed_mode << " at " << x << "," << y;
                    }
            }
}

// A narrow region used to be filled only right of and below the seed; a long serpentine needs far
// more pending segments than a fixed stack of width x height / 4 would hold.
TEST(FloodFill, SeedFillReachesEveryCellOfNarrowAndWindingRegions) {
    Picture narrow(1, 3, 5);
    narrow.set(0, 0, 9); // one cell of another value
    qmFloodFill f = narrow.fill(0, 7, 1);
    ASSERT_EQ(seed_fill(&f, 2, 4), 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(narrow.get(x, y), x == 0 && y == 0 ? 9u : 7u) << x << "," << y;

    const int w = 401, h = 401;
    Picture maze(1, w, h);
    for (int y = 1; y < h; y += 2)
        for (int x = 0; x < w; ++x)
            if ((y / 2) % 2 ? x != 0 : x != w - 1) maze.set(x, y, 1); // walls with a gap at alternate ends
    std::vector<uint8_t> marks(size_t(w) * h, 0);
    qmFloodFill s = maze.fill(0, 5, 1);
    s.mark_plane = marks.data(), s.mark_bytes_per_row = w, s.mark_byte = 0xAB;
    ASSERT_EQ(seed_fill(&s, 0, 0), 0);
    qmFloodFill b = maze.fill(1, 6, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool open = maze.get(x, y) != 1;
            ASSERT_EQ(maze.get(x, y), open ? 5u : 1u) << x << "," << y;
            ASSERT_EQ(marks[size_t(y) * w + x], open ? 0xAB : 0) << x << "," << y;
        }
    // the boundary fill walks the same serpentine without recursion
    ASSERT_EQ(flood_fill_span8(&b, w / 2, h - 1), 0);
    for (int y = 0; y < h; y += 2)
        ASSERT_EQ(maze.get(w / 3, y), 6u) << y;
}

TEST(FloodFill, SeedOfTheFillValueOrOutsideChangesNothing) {
    Picture pic(2, 4, 4);
    const std::vector<uint8_t> before = pic.bytes;
    qmFloodFill f = pic.fill(0, 0, 1);
    EXPECT_EQ(seed_fill(&f, 1, 1), 0);
    f.fill = 3;
    EXPECT_EQ(seed_fill(&f, 4, 0), 0);
    EXPECT_EQ(seed_fill(&f, 0, -1), 0);
    EXPECT_EQ(pic.bytes, before);
}

} // namespace
