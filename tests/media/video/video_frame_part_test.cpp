// A part of a picture's scaling made without the whole: each pixel is the one the nearest method or
// the smoothed method takes for that place of the whole scaled picture, and a part beyond the scaled
// size writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "display/pixel_util.h"
#include "media/video/video_frames.h"

namespace video_frame_part {
namespace {

TEST(VideoFramePart, NearestPixelsAreThoseOfTheWholeScalingAtThePartsPlace) {
    const int sw = 3, sh = 3, dw = 7, dh = 8, x0 = 2, y0 = 3, w = 4, h = 5;
    std::vector<uint32_t> src(size_t(sw) * sh);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = 0xFF000000u | uint32_t(i * 0x111111);
    std::vector<uint32_t> part(size_t(w) * h);
    scale_words_part(src.data(), sw, sh, sw, dw, dh, x0, y0, part.data(), w, h, w, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const int u = testpx::nearest_column(x0 + x, sw, dw), v = testpx::nearest_row(y0 + y, sh, dh);
            EXPECT_EQ(part[size_t(y) * w + x], src[size_t(v) * sw + u]) << x << ", " << y;
        }
}

// Black and white side by side, smoothed to 5 wide: the positions step a quarter of the way, so the
// last three pixels are the blends at one half and three quarters, then white.
TEST(VideoFramePart, SmoothedPixelsBlendAtThePartsPositions) {
    const uint32_t src[2] = {0x000000, 0xFFFFFF};
    uint32_t part[3] = {};
    scale_words_part(src, 2, 1, 2, 5, 1, 2, 0, part, 3, 1, 3, 1);
    EXPECT_EQ(part[0], 0x7F7F7Fu); // 255 * 32,768 / 65,536, rounded down
    EXPECT_EQ(part[1], 0xBFBFBFu); // 255 * 49,152 / 65,536
    EXPECT_EQ(part[2], 0xFFFFFFu);
}

TEST(VideoFramePart, APartBeyondTheScaledSizeWritesNothing) {
    const uint32_t src[4] = {1, 2, 3, 4};
    for (int smooth : {0, 1}) {
        uint32_t part[4] = {9, 9, 9, 9};
        scale_words_part(src, 2, 2, 2, 4, 4, 3, 0, part, 2, 2, 2, smooth);
        scale_words_part(src, 2, 2, 2, 4, 4, -1, 0, part, 2, 2, 2, smooth);
        for (uint32_t p : part)
            EXPECT_EQ(p, 9u) << smooth;
    }
}

} // namespace
} // namespace video_frame_part
