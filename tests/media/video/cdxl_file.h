// Builds CDXL files for the video tests: equal chunks of a 32-byte header, a 12-bit palette, planes
// and 8-bit sound, with room left at the end of each chunk when asked.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cdxl_test {

struct CdxlSpec {
    int width = 16, height = 2, depth = 4;
    int info = 0; // low four bits 1: HAM
    int palette_entries = 16;
    int sound = 0;      // bytes per chunk
    int extra = 0;      // bytes after the sound
    int chunk_size = 0; // 0: exactly what the parts need plus extra
    int frames = 3;
};

inline int row_bytes(int width) {
    return ((width + 15) >> 3) & 0x3FFE;
}

inline int chunk_bytes(const CdxlSpec &s) {
    return s.chunk_size
               ? s.chunk_size
               : 32 + s.palette_entries * 2 + row_bytes(s.width) * s.height * s.depth + s.sound + s.extra;
}

// pens[frame][y * width + x]; palette entries 0x0RGB; sound byte of frame f, sample i: f * 7 + i.
struct CdxlContent {
    std::vector<std::vector<int>> pens;
    std::vector<uint16_t> palette;
};

inline void put_be(std::string &out, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        out[at + i] = char(v >> (8 * (bytes - 1 - i)));
}

inline std::string make_cdxl(const CdxlSpec &s, const CdxlContent &c) {
    const int size = chunk_bytes(s), rb = row_bytes(s.width);
    std::string out;
    for (int f = 0; f < s.frames; f++) {
        // laid out in full, then cut to the chunk size (a test may give a size too small for its parts)
        const int full = 32 + s.palette_entries * 2 + rb * s.height * s.depth + s.sound + s.extra;
        std::string chunk(size_t(full > size ? full : size), '\0');
        chunk[0] = 1;
        chunk[1] = char(s.info);
        put_be(chunk, 2, uint32_t(size), 4);
        put_be(chunk, 6, uint32_t(f ? size : 0), 4);
        put_be(chunk, 14, uint32_t(s.width), 2);
        put_be(chunk, 16, uint32_t(s.height), 2);
        chunk[19] = char(s.depth);
        put_be(chunk, 20, uint32_t(s.palette_entries * 2), 2);
        put_be(chunk, 22, uint32_t(s.sound), 2);
        size_t at = 32;
        for (int i = 0; i < s.palette_entries; i++, at += 2)
            put_be(chunk, at, i < int(c.palette.size()) ? c.palette[i] : 0, 2);
        const std::vector<int> &pens =
            c.pens.empty() ? std::vector<int>() : c.pens[size_t(f) % c.pens.size()];
        for (int p = 0; p < s.depth; p++)
            for (int y = 0; y < s.height; y++)
                for (int x = 0; x < s.width && !pens.empty(); x++)
                    if (pens[size_t(y) * s.width + x] >> p & 1)
                        chunk[at + size_t(p) * rb * s.height + size_t(y) * rb + x / 8] |=
                            char(0x80 >> (x % 8));
        at += size_t(rb) * s.height * s.depth;
        for (int i = 0; i < s.sound && at + i < chunk.size(); i++)
            chunk[at + i] = char(f * 7 + i);
        chunk.resize(size_t(size));
        out += chunk;
    }
    return out;
}

// The end-to-end video: three pictures of 16 x 4 at 20 a second, picture f pen f + 1 everywhere, with
// the palette 0x000, 0xF80, 0x0AF, 0x5F5 and sound bytes a chunk.
inline std::string three_pictures(int sound) {
    CdxlSpec s;
    s.width = 16, s.height = 4, s.depth = 2, s.palette_entries = 4, s.sound = sound;
    s.extra = 15360 - chunk_bytes(s);
    CdxlContent c;
    c.palette = {0x000, 0xF80, 0x0AF, 0x5F5};
    for (int f = 0; f < 3; f++)
        c.pens.push_back(std::vector<int>(64, f + 1));
    return make_cdxl(s, c);
}

} // namespace cdxl_test
