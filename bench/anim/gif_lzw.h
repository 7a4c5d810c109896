// GIF files for the anim benchmarks: a real LZW encoder (variable code width, clear when the table is
// full) and frames with their own rectangle, disposal and transparent pen, so that decoders see what
// encoders write rather than literal codes.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace animbench {

using Bytes = std::vector<uint8_t>;

struct GifFrame {
    int left, top, width, height;
    std::vector<uint8_t> pens;
    int delay = 4;
    int disposal = 1;
    int transparent = -1;
};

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

inline void gif_le16(Bytes &b, int v) {
    b.push_back(uint8_t(v & 0xFF));
    b.push_back(uint8_t(v >> 8 & 0xFF));
}

// A GIF89a with a 256-colour global table.
inline Bytes gif_file(int width, int height, const uint32_t palette[256],
                      const std::vector<GifFrame> &frames) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
    gif_le16(b, width), gif_le16(b, height);
    b.push_back(0xF7);
    b.push_back(0);
    b.push_back(0);
    for (int i = 0; i < 256; i++)
        b.push_back(uint8_t(palette[i] >> 16)), b.push_back(uint8_t(palette[i] >> 8)),
            b.push_back(uint8_t(palette[i]));
    // loop forever, as anims on the web do
    const uint8_t loop[] = {0x21, 0xFF, 11,  'N', 'E', 'T', 'S', 'C', 'A', 'P',
                            'E',  '2',  '.', '0', 3,   1,   0,   0,   0};
    b.insert(b.end(), loop, loop + sizeof loop);
    for (const GifFrame &f : frames) {
        b.insert(b.end(), {0x21, 0xF9, 4});
        b.push_back(uint8_t(f.disposal << 2 | (f.transparent >= 0 ? 1 : 0)));
        gif_le16(b, f.delay);
        b.push_back(uint8_t(f.transparent >= 0 ? f.transparent : 0));
        b.push_back(0);
        b.push_back(0x2C);
        gif_le16(b, f.left), gif_le16(b, f.top), gif_le16(b, f.width), gif_le16(b, f.height);
        b.push_back(0);
        b.push_back(8);
        const Bytes codes = gif_lzw(f.pens);
        for (size_t at = 0; at < codes.size(); at += 255) {
            const size_t n = codes.size() - at < 255 ? codes.size() - at : 255;
            b.push_back(uint8_t(n));
            b.insert(b.end(), codes.begin() + long(at), codes.begin() + long(at + n));
        }
        b.push_back(0);
    }
    b.push_back(0x3B);
    return b;
}

// The benchmark's anim: a full first frame, then frames of half the size that move over it, each with
// a transparent pen in a diagonal pattern and the disposals 1, 2 and 3 in turn.
inline Bytes bench_gif(int width, int height, int count) {
    uint32_t palette[256];
    for (int i = 0; i < 256; i++)
        palette[i] = uint32_t(i * 37 % 256) << 16 | uint32_t(i * 91 % 256) << 8 | uint32_t(255 - i);
    std::vector<GifFrame> frames;
    for (int n = 0; n < count; n++) {
        GifFrame f;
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
    return gif_file(width, height, palette, frames);
}

} // namespace animbench
