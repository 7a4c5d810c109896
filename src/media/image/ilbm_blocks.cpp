// The ILBM building blocks that the picture reader shares with the anim and video readers: BODY
// decoding (raw and ByteRun1), planes to pens or 24-bit pixels, HAM decoding and the palette helpers.
#include <cstring>
#include <vector>

#include "media/image/codec_io.h"
#include "media/image/ilbm.h"

namespace {

// Where plane p of image row y lies in a planar buffer.
inline uint8_t *plane_row(uint8_t *buffer, int y, int p, int height, int planes, int row_bytes) {
    if (planes <= 8) return buffer + (size_t(p) * height + y) * row_bytes;
    return buffer + (size_t(y) * planes + p) * row_bytes;
}

// Decodes ByteRun1 codes until n bytes came out; the first keep of them go to out (null: none). Bytes
// a code puts past n are consumed and dropped. False when the stream ends first.
bool unpack(ByteSource &src, uint8_t *out, size_t n, size_t keep) {
    size_t done = 0;
    while (done < n) {
        const int c = src.get();
        if (c < 0) return false;
        const int code = int8_t(c);
        if (code >= 0) {
            const size_t k = size_t(code) + 1;
            const size_t stored = done >= keep ? 0 : (k < keep - done ? k : keep - done);
            if (stored && !src.read(out + done, stored)) return false;
            if (!src.skip(k - stored)) return false;
            done += k;
        } else if (code != -128) {
            const size_t k = size_t(1 - code);
            const int v = src.get();
            if (v < 0) return false;
            const size_t stored = done >= keep ? 0 : (k < keep - done ? k : keep - done);
            if (stored) std::memset(out + done, v, stored);
            done += k;
        }
    }
    return true;
}

// Eight plane bytes (plane p at byte p) in, eight pens out (pixel i at byte i, plane p at bit p):
// an 8 x 8 bit transpose, then the byte order reversed since pixel 0 sits in bit 7 of each plane byte.
inline uint64_t planes_to_pens8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x = x ^ t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x = x ^ t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x = x ^ t ^ (t << 28);
    return __builtin_bswap64(x);
}

// The byte at column offset `at` of `count` plane rows `stride` apart, plane p at byte p.
inline uint64_t gather(const uint8_t *first, size_t stride, int count, size_t at) {
    uint64_t x = 0;
    for (int p = 0; p < count; p++)
        x |= uint64_t(first[p * stride + at]) << (8 * p);
    return x;
}

} // namespace

int ilbm_body_read_raw(qmStream *stream, uint8_t *buffer, int width, int height, int planes, int masking,
                       int pbm) {
    ByteSource src(stream);
    if (pbm) {
        for (int y = 0; y < height; y++) {
            if (!src.read(buffer + size_t(y) * width, size_t(width))) return 0;
            if (width & 1) src.skip(1); // a missing pad byte at the very end costs nothing
        }
        return 1;
    }
    const int rb = ilbm_plane_row_bytes(width);
    for (int y = 0; y < height; y++) {
        for (int p = 0; p < planes; p++)
            if (!src.read(plane_row(buffer, y, p, height, planes, rb), size_t(rb))) return 0;
        if (masking == 1 && !src.skip(size_t(rb))) return 0;
    }
    return 1;
}

int ilbm_body_read_byterun1(qmStream *stream, uint8_t *buffer, int width, int height, int planes, int masking,
                            int pbm) {
    ByteSource src(stream);
    if (pbm) {
        const size_t even = size_t(width + (width & 1));
        for (int y = 0; y < height; y++)
            if (!unpack(src, buffer + size_t(y) * width, even, size_t(width))) return 0;
        return 1;
    }
    const int rb = ilbm_plane_row_bytes(width);
    for (int y = 0; y < height; y++) {
        for (int p = 0; p < planes; p++)
            if (!unpack(src, plane_row(buffer, y, p, height, planes, rb), size_t(rb), size_t(rb))) return 0;
        if (masking == 1 && !unpack(src, nullptr, size_t(rb), 0)) return 0;
    }
    return 1;
}

int ilbm_body_read_byterun1_24(qmStream *stream, uint8_t *buffer, int width, int height, int masking) {
    ByteSource src(stream);
    const size_t row = size_t(24) * ilbm_plane_row_bytes(width);
    const size_t coded = row + (masking == 1 ? size_t(ilbm_plane_row_bytes(width)) : 0);
    for (int y = 0; y < height; y++)
        if (!unpack(src, buffer + y * row, coded, row)) return 0;
    return 1;
}

void planar_to_chunky(const uint8_t *planar, int width, int height, int planes, int plane_row_bytes,
                      void *output, int output_row_bytes) {
    if (planes >= 1 && planes <= 8) {
        uint8_t *out = static_cast<uint8_t *>(output);
        const size_t plane_size = size_t(height) * plane_row_bytes;
        for (int y = 0; y < height; y++) {
            const uint8_t *row = planar + size_t(y) * plane_row_bytes;
            uint8_t *dst = out + size_t(y) * width;
            for (int x = 0; x < width; x += 8) {
                const uint64_t pens = planes_to_pens8(gather(row, plane_size, planes, size_t(x / 8)));
                const int n = width - x < 8 ? width - x : 8;
                std::memcpy(dst + x, &pens, size_t(n)); // little-endian: the lowest byte is pixel x
            }
        }
    } else if (planes == 24) {
        uint8_t *out = static_cast<uint8_t *>(output);
        const size_t rb = size_t(plane_row_bytes);
        for (int y = 0; y < height; y++) {
            const uint8_t *row = planar + size_t(y) * 24 * rb;
            uint8_t *dst = out + size_t(y) * output_row_bytes;
            for (int x = 0; x < width; x += 8) {
                const size_t at = size_t(x / 8);
                const uint64_t r = planes_to_pens8(gather(row, rb, 8, at));
                const uint64_t g = planes_to_pens8(gather(row + 8 * rb, rb, 8, at));
                const uint64_t b = planes_to_pens8(gather(row + 16 * rb, rb, 8, at));
                const int n = width - x < 8 ? width - x : 8;
                for (int i = 0; i < n; i++) {
                    // the bytes 0, R, G, B in memory order (a little-endian word)
                    const uint32_t word = uint32_t((r >> (8 * i)) & 0xFF) << 8 |
                                          uint32_t((g >> (8 * i)) & 0xFF) << 16 |
                                          uint32_t((b >> (8 * i)) & 0xFF) << 24;
                    std::memcpy(dst + size_t(x + i) * 4, &word, 4);
                }
            }
        }
    }
}

namespace {

template <int Shift>
void ham_decode(const uint8_t *pens, uint32_t *output, const uint32_t *palette, int width, int height) {
    constexpr int value_bits = Shift;
    constexpr int value_mask = (1 << value_bits) - 1;
    constexpr int lift = 8 - value_bits;
    for (int y = 0; y < height; y++) {
        uint32_t colour = 0;
        const uint8_t *row = pens + size_t(y) * width;
        uint32_t *dst = output + size_t(y) * width;
        for (int x = 0; x < width; x++) {
            const int v = row[x];
            const uint32_t part = uint32_t((v & value_mask) << lift);
            switch (v >> value_bits) {
            case 0: colour = palette[v]; break;
            case 1: colour = (colour & 0xFFFF00) | part; break;
            case 2: colour = (colour & 0x00FFFF) | part << 16; break;
            case 3: colour = (colour & 0xFF00FF) | part << 8; break;
            default: break; // HAM6 pens of 64 and up keep the colour
            }
            dst[x] = colour;
        }
    }
}

} // namespace

void ham6_decode(const uint8_t *pens, uint32_t *output, const uint32_t *palette, int width, int height) {
    ham_decode<4>(pens, output, palette, width, height);
}

void ham8_decode(const uint8_t *pens, uint32_t *output, const uint32_t *palette, int width, int height) {
    ham_decode<6>(pens, output, palette, width, height);
}

void chunky_to_argb(const uint8_t *pens, uint32_t *output, const uint32_t *palette, int width, int height) {
    const size_t n = size_t(width) * height;
    for (size_t i = 0; i < n; i++)
        output[i] = palette[pens[i]];
}

void ilbm_expand_ehb(uint32_t *palette, int depth) {
    if (depth < 1 || depth > 8) return; // deeper pictures have no half-bright entries within 256
    const int n = 1 << depth, half = n / 2;
    for (int i = half; i < n; i++)
        palette[i] = (palette[i - half] >> 1) & 0x7F7F7F;
}
