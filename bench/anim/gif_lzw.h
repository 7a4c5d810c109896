// GIF files for the anim benchmarks: the tests' GIF writer fed by a real LZW encoder (variable code
// width, clear when the table is full), so that decoders see what encoders write rather than literal
// codes; frames have their own rectangle, disposal and transparent pen.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "libs/anim/gif_maker.h"

namespace animbench {

using animtest::Bytes;
using animtest::GifFrameSpec;

// LZW codes of the pens (minimum code size 8), packed least significant bit first.
inline Bytes gif_lzw(const std::vector<uint8_t> &pens) {
    constexpr int CLEAR = 256, EOI = 257;
    // child[code][byte] holds the code of that string, valid only in the generation it was made in
    struct Entry {
        uint32_t generation;
        uint16_t code;
    };
    std::vector<Entry> child(size_t(4096) * 256, Entry{0, 0});
    uint32_t generation = 1;
    Bytes out;
    uint32_t acc = 0;
    int bits = 0, width = 9, max_code = EOI;
    auto put = [&](int code) {
        acc |= uint32_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    };
    put(CLEAR);
    int current = -1;
    for (uint8_t p : pens) {
        if (current < 0) {
            current = p;
            continue;
        }
        Entry &e = child[size_t(current) * 256 + p];
        if (e.generation == generation) {
            current = e.code;
            continue;
        }
        put(current);
        e = {generation, uint16_t(++max_code)};
        if (max_code >= (1 << width) && width < 12) width++;
        if (max_code == 4095) {
            put(CLEAR);
            generation++;
            width = 9;
            max_code = EOI;
        }
        current = p;
    }
    if (current >= 0) put(current);
    put(EOI);
    if (bits > 0) out.push_back(uint8_t(acc));
    return out;
}

// The benchmark's anim: a full first frame, then frames of half the size that move over it, each with
// a transparent pen in a diagonal pattern and the disposals 1, 2 and 3 in turn.
inline Bytes bench_gif(int width, int height, int count) {
    std::vector<uint32_t> palette(256);
    for (int i = 0; i < 256; i++)
        palette[size_t(i)] = uint32_t(i * 37 % 256) << 16 | uint32_t(i * 91 % 256) << 8 | uint32_t(255 - i);
    std::vector<GifFrameSpec> frames;
    for (int n = 0; n < count; n++) {
        GifFrameSpec f;
        f.delay = 4;
        const bool full = n == 0;
        f.width = full ? width : width / 2;
        f.height = full ? height : height / 2;
        f.left = full ? 0 : n * 7 % (width - f.width);
        f.top = full ? 0 : n * 5 % (height - f.height);
        f.disposal = full ? 1 : 1 + n % 3;
        f.transparent = full ? -1 : 255;
        f.pens.resize(size_t(f.width) * f.height);
        for (int y = 0; y < f.height; y++)
            for (int x = 0; x < f.width; x++) {
                uint8_t p = uint8_t((x / 6 + y / 5 + (x * y >> 10) + n * 3) % 250);
                if (!full && (x + 2 * y + n) % 9 < 3) p = 255;
                f.pens[size_t(y) * f.width + x] = p;
            }
        frames.push_back(std::move(f));
    }
    return animtest::make_gif(width, height, palette, frames, 0, gif_lzw);
}

} // namespace animbench
