// The pixels of a PNG file as the built-in PNG reader gives them (0xAARRGGBB words, row by row), for
// tests that check what a command wrote.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/image/image_codec.h"
#include "runtime/streams.h"

namespace test_util {

// Empty when the file cannot be read or decoded; *alpha (when given) tells whether it has alpha.
inline std::vector<uint32_t> png_words(const std::string &path, int *width, int *height,
                                       int *alpha = nullptr) {
    std::vector<uint32_t> out;
    qmStream *s = open_stream(path.c_str(), STREAM_READ, nullptr);
    if (!s) return out;
    int depth = 0, error = 0, has_alpha = 0;
    void *pixels = nullptr;
    png_decode(s, 0, width, height, &depth, &pixels, nullptr, nullptr, &has_alpha, &error);
    close_stream(s);
    if (!error && pixels)
        out.assign(static_cast<uint32_t *>(pixels),
                   static_cast<uint32_t *>(pixels) + int64_t(*width) * *height);
    std::free(pixels);
    if (alpha) *alpha = has_alpha;
    return out;
}

} // namespace test_util
