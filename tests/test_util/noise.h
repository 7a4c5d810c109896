// Pictures of noise for tests that move pictures around whole: no compression shrinks them, so their
// size in a file is known beforehand, and every pixel differs from its neighbours.
#pragma once
#include <cstdint>
#include <vector>

namespace test_util {

// width x height 0xAARRGGBB words from the seed, with alpha from 1 to 255 (a fully transparent pixel may
// lose its colour on the way, so none is made).
inline std::vector<uint32_t> noise_argb(int width, int height, uint32_t seed) {
    std::vector<uint32_t> argb(size_t(width) * size_t(height));
    for (uint32_t &w : argb) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t rgb = (seed >> 8) & 0xFFFFFFu;
        seed = seed * 1103515245u + 12345u;
        w = (1 + (seed >> 16) % 255) << 24 | rgb;
    }
    return argb;
}

} // namespace test_util
