// An uncompressed RGBA PNG written by the tests themselves, for readers and loaders that take PNG files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace test_util {

// An RGBA PNG of 8 bits per channel from 0xAARRGGBB pixels, its pixel data in stored (uncompressed)
// deflate blocks, so that the tests need no encoder of the program's.
inline std::string png_rgba(int width, int height, const std::vector<uint32_t> &argb) {
    auto crc32 = [](const std::string &bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; k++)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
        }
        return ~c;
    };
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto chunk = [&](const char *type, const std::string &data) {
        const std::string body = type + data;
        return be32(uint32_t(data.size())) + body + be32(crc32(body));
    };
    std::string raw;
    for (int y = 0; y < height; y++) {
        raw += '\0'; // no filter
        for (int x = 0; x < width; x++) {
            const uint32_t p = argb[size_t(y) * size_t(width) + size_t(x)];
            raw += {char(p >> 16), char(p >> 8), char(p), char(p >> 24)};
        }
    }
    std::string z = "\x78\x01";
    for (size_t at = 0; at == 0 || at < raw.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z += char(at + n == raw.size() ? 1 : 0);
        z += {char(n), char(n >> 8), char(~n), char(~n >> 8)};
        z += raw.substr(at, n);
    }
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw)
        a = (a + c) % 65521, b = (b + a) % 65521;
    z += be32((b << 16) | a);
    const std::string ihdr =
        be32(uint32_t(width)) + be32(uint32_t(height)) + std::string("\x08\x06\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

} // namespace test_util
