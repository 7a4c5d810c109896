// Planar YUV 4:2:0 frames to pixels of a display format, at the frame's size or scaled by nearest
// neighbour, with the fixed integer coefficients of the studio-range conversion.
#include <algorithm>
#include <cstring>
#include <memory>

#include "gfx/fx_kernels.h"
#include "gfx/kernels_internal.h"

namespace {

inline int clamp255(int v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Writes the colour (0x00RRGGBB) at p in the frame's packing; other combinations write nothing.
inline void put(uint8_t *p, uint32_t c, int format, int bpp) {
    const uint32_t r = c >> 16 & 255, g = c >> 8 & 255, b = c & 255;
    uint32_t v;
    switch (bpp) {
    case 4:
        switch (format) {
        case PIXFMT_ARGB32: v = c; break;
        case PIXFMT_BGRA32: v = b << 24 | g << 16 | r << 8; break;
        case PIXFMT_RGBA32: v = c << 8; break;
        case PIXFMT_ABGR32: v = b << 16 | g << 8 | r; break;
        default: return;
        }
        std::memcpy(p, &v, 4);
        return;
    case 3:
        if (format == PIXFMT_RGB24)
            p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b);
        else if (format == PIXFMT_BGR24)
            p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r);
        return;
    case 2: {
        if (format < 0 || format > 7) return;
        const uint16_t w = uint16_t(rgb565_to_pix16(format, (r >> 3) << 11 | (g >> 2) << 5 | b >> 3));
        std::memcpy(p, &w, 2);
        return;
    }
    default: return;
    }
}

inline uint8_t *row_start(const qmYuvFrame *f, int r) {
    return static_cast<uint8_t *>(f->output) + int64_t(r) * f->output_ppr * f->bytes_per_pixel;
}

// The display format's fast path: red and blue from tables over (Y, V) and (Y, U), green from the
// chroma part computed once per chroma sample; the same integer formulas, so the same bytes.
struct YuvTables {
    uint8_t red[256][256];  // [V][Y]
    uint8_t blue[256][256]; // [U][Y]
    YuvTables() {
        for (int c = 0; c < 256; c++)
            for (int y = 0; y < 256; y++) {
                red[c][y] = uint8_t(clamp255((1904000 * y + 2609823 * c - 363703744) / 1635200));
                blue[c][y] = uint8_t(clamp255((952000 * y + 1649289 * c - 225932192) / 817600));
            }
    }
};

const YuvTables &tables() {
    static const std::unique_ptr<YuvTables> t(new YuvTables());
    return *t;
}

inline uint32_t fast_rgb(const uint8_t *r_row, const uint8_t *b_row, int g_part, int y) {
    const int g = clamp255((3827562 * y + g_part) / 3287200);
    return uint32_t(r_row[y]) << 16 | uint32_t(g) << 8 | b_row[y];
}

inline int green_part(int u, int v) {
    return -2672387 * v - 1287801 * u + 447306710;
}

bool fast_format(const qmYuvFrame *f) {
    return f->bytes_per_pixel == 4 && f->format == PIXFMT_ARGB32 &&
           std::strcmp(gfx_fast_path_level(), "generic");
}

} // namespace

uint32_t yuv_to_rgb(int y, int u, int v) {
    const int r = clamp255((1904000 * y + 2609823 * v - 363703744) / 1635200);
    const int g = clamp255((3827562 * y - 2672387 * v - 1287801 * u + 447306710) / 3287200);
    const int b = clamp255((952000 * y + 1649289 * u - 225932192) / 817600);
    return uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
}

void yuv420_to_pixels(const qmYuvFrame *f) {
    const int W = f->source_width, H = f->source_height, bpp = f->bytes_per_pixel;
    if (W <= 0 || H <= 0 || bpp <= 0) return;
    const bool fast = fast_format(f);
    const YuvTables *t = fast ? &tables() : nullptr;
    for (int r = 0; r < H; r++) {
        const uint8_t *Y = f->planes[0] + int64_t(r) * f->strides[0];
        const uint8_t *U = f->planes[1] + int64_t(r >> 1) * f->strides[1];
        const uint8_t *V = f->planes[2] + int64_t(r >> 1) * f->strides[2];
        uint8_t *out = row_start(f, r);
        if (t) {
            auto *o = reinterpret_cast<uint32_t *>(out);
            for (int c = 0; c < W; c++) {
                const int u = U[c >> 1], v = V[c >> 1];
                o[c] = fast_rgb(t->red[v], t->blue[u], green_part(u, v), Y[c]);
            }
            continue;
        }
        for (int c = 0; c < W; c++, out += bpp)
            put(out, yuv_to_rgb(Y[c], U[c >> 1], V[c >> 1]), f->format, bpp);
    }
}

void yuv420_scale_to_pixels(const qmYuvFrame *f) {
    const int W = f->source_width, H = f->source_height, TW = f->target_width, TH = f->target_height;
    const int bpp = f->bytes_per_pixel;
    if (W <= 0 || H <= 0 || TW <= 0 || TH <= 0 || bpp <= 0) return;
    const int64_t step = int64_t(float(W) / float(TW) * 65536.0f);
    const YuvTables *t = fast_format(f) ? &tables() : nullptr;
    const float row_step = float(H) / float(TH);
    float sum = 0;
    for (int r = 0; r < TH; r++, sum += row_step) {
        // single-precision steps can reach the height on the last rows
        const int sr = std::min(int(sum), H - 1);
        const uint8_t *Y = f->planes[0] + int64_t(sr) * f->strides[0];
        const uint8_t *U = f->planes[1] + int64_t(sr >> 1) * f->strides[1];
        const uint8_t *V = f->planes[2] + int64_t(sr >> 1) * f->strides[2];
        uint8_t *out = row_start(f, r);
        int64_t acc = 0;
        if (t) {
            auto *o = reinterpret_cast<uint32_t *>(out);
            for (int c = 0; c < TW; c++, acc += step) {
                const int yc = std::min(int(acc >> 16), W - 1), cc = std::min(int(acc >> 17), (W - 1) >> 1);
                const int u = U[cc], v = V[cc];
                o[c] = fast_rgb(t->red[v], t->blue[u], green_part(u, v), Y[yc]);
            }
            continue;
        }
        for (int c = 0; c < TW; c++, acc += step, out += bpp) {
            const int yc = std::min(int(acc >> 16), W - 1), cc = std::min(int(acc >> 17), (W - 1) >> 1);
            put(out, yuv_to_rgb(Y[yc], U[cc], V[cc]), f->format, bpp);
        }
    }
}
