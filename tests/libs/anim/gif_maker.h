// GIF files written by the tests: literal LZW codes, and a graphic control block per frame with its
// delay, disposal and transparent pen.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace animtest {

using Bytes = std::vector<uint8_t>;

inline void le16(Bytes &b, int v) {
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8 & 0xFF));
}

// One frame: its rectangle on the screen, its pens, delay (hundredths), disposal and transparent pen.
struct GifFrameSpec {
    int left, top, width, height;
    std::vector<uint8_t> pens;
    int delay = 0;
    int disposal = 1;
    int transparent = -1;
};

// The LZW data of a frame's pens at minimum code size 8: 9-bit codes written literally, with a clear
// code every 250 literals, before the table would widen them.
inline Bytes literal_codes(const std::vector<uint8_t> &pens) {
    Bytes codes;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](int code) {
        acc |= uint32_t(code) << bits;
        bits += 9;
        while (bits >= 8) {
            codes.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    put(256);
    int run = 0;
    for (uint8_t p : pens) {
        if (run == 250) put(256), run = 0;
        put(p);
        run++;
    }
    put(257);
    if (bits > 0) codes.push_back(uint8_t(acc));
    return codes;
}

// A GIF89a with a 256-entry global table; each frame's LZW data comes from the encoder.
inline Bytes make_gif(int width, int height, const std::vector<uint32_t> &palette,
                      const std::vector<GifFrameSpec> &frames, int background = 0,
                      Bytes (*encode)(const std::vector<uint8_t> &) = literal_codes) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    le16(b, width), le16(b, height);
    b.push_back(0xF7); // global table of 256 entries
    b.push_back(uint8_t(background));
    b.push_back(0);
    for (int i = 0; i < 256; i++) {
        const uint32_t c = size_t(i) < palette.size() ? palette[size_t(i)] : 0;
        b.push_back(uint8_t(c >> 16)), b.push_back(uint8_t(c >> 8)), b.push_back(uint8_t(c));
    }
    for (const GifFrameSpec &f : frames) {
        b.insert(b.end(), {0x21, 0xF9, 4});
        b.push_back(uint8_t(f.disposal << 2 | (f.transparent >= 0 ? 1 : 0)));
        le16(b, f.delay);
        b.push_back(uint8_t(f.transparent >= 0 ? f.transparent : 0));
        b.push_back(0);
        b.push_back(0x2C);
        le16(b, f.left), le16(b, f.top), le16(b, f.width), le16(b, f.height);
        b.push_back(0);
        const Bytes codes = encode(f.pens);
        b.push_back(8);
        for (size_t at = 0; at < codes.size(); at += 255) {
            const size_t n = std::min<size_t>(255, codes.size() - at);
            b.push_back(uint8_t(n));
            b.insert(b.end(), codes.begin() + long(at), codes.begin() + long(at + n));
        }
        b.push_back(0);
    }
    b.push_back(0x3B);
    return b;
}

} // namespace animtest
