// What the text engine tests share: requests over the built-in fixed-width "topaz", the layout's runs
// as line texts, and reading rendered blocks back.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gfx/bitmap.h"
#include "os/qmos.h"
#include "text/engine/text_engine.h"
#include "text/engine/text_render.h"

namespace text_test {

// A request owning a copy of the text, freed with the fixture.
struct Request {
    qmTextLayerStyle r;
    explicit Request(const std::string &text, int encoding = 1) {
        text_request_init(&r);
        r.encoding = encoding;
        r.text = static_cast<char *>(qmos_alloc(int(text.size() + 1), 0));
        std::memcpy(r.text, text.c_str(), text.size() + 1);
    }
    ~Request() { text_request_free_parts(&r); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
};

class TextEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fontkindinfo *topaz = nullptr;
        ASSERT_EQ(font_default(&topaz), 0);
        height = topaz->height;
        baseline = topaz->baseline;
        qmTextExtent e;
        ASSERT_EQ(font_extent(topaz, "a", 1, 0, 0, &e), 0);
        cell = e.advance;
    }
    void TearDown() override { font_shutdown(); }

    // The layout's runs: the text of each line (by y, in order of x) and the x of each run.
    static std::map<int64_t, std::string> lines(const qmTextLayout &lo) {
        std::map<int64_t, std::string> out;
        std::vector<const qmTextRun *> runs;
        for (const qmTextRun &run : lo.runs)
            runs.push_back(&run);
        std::stable_sort(runs.begin(), runs.end(), [](auto *a, auto *b) { return a->x < b->x; });
        for (auto *run : runs)
            out[run->y] += run->bytes;
        return out;
    }
    int layout(Request &q, qmTextLayout *lo, int palette = 0, int record = 0) {
        return text_layout(nullptr, &q.r, 0, palette, record, 0, lo);
    }

    int height = 0, baseline = 0, cell = 0;
};

// Pixels of rendered planes.
inline uint8_t plane_at(qmBitmap *plane, int x, int y) {
    uint8_t *base;
    int bpr;
    void *token = lock_plane(plane, &base, &bpr, 0);
    EXPECT_NE(token, nullptr);
    const uint8_t v = plane->kind == BMKIND_MASK
                          ? (base[int64_t(y) * bpr + (x >> 3)] & (0x80 >> (x & 7))) ? 255 : 0
                          : base[int64_t(y) * bpr + x];
    unlock_plane(token);
    return v;
}
inline uint32_t rgb_at(qmBitmap *bm, int x, int y) {
    qmBitmapLock lock{};
    EXPECT_TRUE(lock_bitmap(bm, LOCK_READONLY, &lock));
    const auto *row = reinterpret_cast<const uint32_t *>(
        static_cast<const uint8_t *>(lock.base) + int64_t(y) * lock.pixels_per_row * lock.bytes_per_pixel);
    const uint32_t v = row[x] & 0xFFFFFF;
    unlock_bitmap(&lock);
    return v;
}
// The coverage of a rendered image: its alpha channel or its mask.
inline uint8_t coverage_at(const qmTextImage &img, int x, int y) {
    return img.alpha ? plane_at(img.alpha, x, y) : plane_at(img.mask, x, y);
}

} // namespace text_test
