// Byte blits between 8-bit planes under their modes, plain pixel copies, and the mixing blits that
// draw a colour or a source through a coverage buffer onto RGB pixels.
#include <algorithm>
#include <cstring>

#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// Two byte ranges of equal length overlap only when each starts before the other ends. Ranges that
// merely touch count as apart, and two equal pointers overlap. The copy routines ask this before
// memcpy, which is undefined on overlapping ranges.
inline bool rows_overlap(const void *a, const void *b, int64_t bytes) {
    const auto *pa = static_cast<const uint8_t *>(a), *pb = static_cast<const uint8_t *>(b);
    return pa < pb + bytes && pb < pa + bytes;
}

} // namespace

// The mode is chosen once per row, so the inner loops carry no mode test. In modes 1 to 6, 9 and
// 12 a zero source byte leaves the target byte as it was.
void byte_blit_kernel(const qmPlaneBlit *b) {
    const int v = b->value;
    // The low byte of the value has two uses: mode 6 writes it, while modes 10 and 11 compare the
    // source with it.
    const uint8_t key = uint8_t(v & 255);
    for (int y = 0; y < b->height; y++) {
        // The row offset is multiplied in 64 bits, since row times stride could overflow an int on
        // a large plane.
        const uint8_t *s = b->src + int64_t(b->src_y + y) * b->src_bpr + b->src_x;
        uint8_t *d = b->dst + int64_t(b->dst_y + y) * b->dst_bpr + b->dst_x;
        const int w = b->width;
        switch (b->mode) {
        case 1:
            for (int x = 0; x < w; x++)
                if (s[x]) d[x] = s[x];
            break;
        case 2: // the inverted byte where the source is set
            for (int x = 0; x < w; x++)
                if (s[x]) d[x] = uint8_t(~s[x]);
            break;
        case 3:
            for (int x = 0; x < w; x++)
                if (s[x]) d[x] = 255;
            break;
        case 4: // the source scaled by the value
            // With a value of 128 a source byte of 200 gives 25600 / 255 = 100. The division
            // truncates, so a small value can write 0 where the source was set.
            for (int x = 0; x < w; x++)
                if (s[x]) d[x] = uint8_t(v * s[x] / 255);
            break;
        case 6:
            for (int x = 0; x < w; x++)
                if (s[x]) d[x] = key;
            break;
        // The intersection of both planes: the source byte stays only where the target was set
        // too, and the target is cleared everywhere else in the rectangle.
        case 7:
            for (int x = 0; x < w; x++)
                d[x] = (s[x] && d[x]) ? s[x] : 0;
            break;
        case 8: // the larger byte
            for (int x = 0; x < w; x++)
                d[x] = std::max(s[x], d[x]);
            break;
        // Lays the source over the target as coverage, so the result is never below either byte.
        case 9:
            for (int x = 0; x < w; x++) {
                const uint32_t sv = s[x];
                if (sv == 0) continue;
                if (sv == 255) {
                    d[x] = 255;
                    continue;
                }
                // Adding 127 rounds to nearest: source 128 over target 128 gives (32640 + 16256 +
                // 127) / 255 = 192. The largest possible sum, 65025 + 127, still divides to 255.
                const uint32_t r = (sv * 255 + uint32_t(d[x]) * (255 - sv) + 127) / 255;
                d[x] = uint8_t(r > 255 ? 255 : r);
            }
            break;
        // Here the key byte is the transparent one instead of 0, so zero bytes are copied unless
        // the key is 0.
        case 10:
            for (int x = 0; x < w; x++)
                if (s[x] != key) d[x] = s[x];
            break;
        case 11: {
            // The value packs two bytes: for 0x1234 the source is compared with 0x34 and 0x12 is
            // written.
            const uint8_t out = uint8_t((v >> 8) & 255);
            for (int x = 0; x < w; x++)
                if (s[x] != key) d[x] = out;
            break;
        }
        case 12: {
            // The table is indexed from the corner of the rectangle, not by source or target
            // position, so it needs height rows of at least width bytes.
            const uint8_t *t = b->table + int64_t(y) * b->table_bpr;
            for (int x = 0; x < w; x++)
                if (s[x]) d[x] = t[x];
            break;
        }
        default:
            // A negative width would turn into a huge size_t in the memcpy below.
            if (w <= 0) break;
            if (!rows_overlap(s, d, w))
                std::memcpy(d, s, size_t(w));
            else
                for (int x = 0; x < w; x++)
                    d[x] = s[x];
            break;
        }
    }
}

namespace {

// A row of 2 to 64 bytes apart from its target, in two fixed-size moves that may overlap each other:
// narrow rectangles (the strips beside a moved sprite) copy many short rows, where a call per row
// would cost more than the copy.
inline void copy_short_row(uint8_t *d, const uint8_t *s, size_t n) {
    // For 40 bytes the moves cover 0..31 and 8..39. The shared bytes are written twice with the
    // same values, because the source lies apart from the target. Each branch needs n to be at
    // least its move size, or the second move would start before the row.
    if (n >= 32) {
        std::memcpy(d, s, 32), std::memcpy(d + n - 32, s + n - 32, 32);
    } else if (n >= 16) {
        std::memcpy(d, s, 16), std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(d, s, 8), std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4), std::memcpy(d + n - 4, s + n - 4, 4);
    } else {
        // Takes n of 2 or 3: for 3 the moves cover bytes 0..1 and 1..2.
        std::memcpy(d, s, 2), std::memcpy(d + n - 2, s + n - 2, 2);
    }
}

template <typename T> void copy_pixels(const qmRgbBlit *b) {
    if (b->width <= 0) return;
    // The strides count pixels, but the overlap test and the moves count bytes.
    const int64_t bytes = int64_t(b->width) * int64_t(sizeof(T));
    for (int y = 0; y < b->height; y++) {
        const T *s = at<T>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        T *d = at<T>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        // Tested per row, as only the two rows of one step have to be apart for memcpy.
        const bool apart = !rows_overlap(s, d, bytes);
        if (apart && bytes <= 64)
            copy_short_row(reinterpret_cast<uint8_t *>(d), reinterpret_cast<const uint8_t *>(s),
                           size_t(bytes));
        else if (apart)
            std::memcpy(d, s, size_t(bytes));
        else
            for (int x = 0; x < b->width; x++)
                d[x] = s[x];
    }
}

} // namespace

void copy_pixels32(const qmRgbBlit *b) {
    copy_pixels<uint32_t>(b);
}
// A single 16-bit pixel makes a row of 2 bytes, the least that copy_short_row can take.
void copy_pixels16(const qmRgbBlit *b) {
    copy_pixels<uint16_t>(b);
}

namespace {

// The new target alpha of modes 2 and 3 where it was not 0.
inline uint8_t mixed_alpha(int F, int w, int level) {
    // Moves the old alpha F towards the coverage w by w / 256, then scales by the level. F = 100,
    // w = 200 and level 255 give 100 + (20000 >> 8) = 178.
    return uint8_t((F + (((w - F) * w) >> 8)) * level / 255);
}

} // namespace

void mix_pixels32(const qmMixBlit *b) {
    gfx_kernels.mix32(b);
}

// Mode 0 stencils, mode 1 blends, and modes 2 and 3 blend while also updating the target's alpha
// plane. Coverage and source are read at the source position, pixels and alpha at the target
// position. The colour and the source pixels must already be in the target's format, since they
// are stored unconverted.
void mix_pixels32_generic(const qmMixBlit *b) {
    const int f = b->format;
    for (int y = 0; y < b->height; y++) {
        const uint8_t *cov =
            b->mode != 3 ? b->coverage + int64_t(b->src_y + y) * b->coverage_bpr + b->src_x : nullptr;
        const uint16_t *cov16 =
            b->mode == 3 ? b->coverage16 + int64_t(b->src_y + y) * b->coverage16_wpr + b->src_x : nullptr;
        // Mode 3 ignores a source bitmap and paints with the colour alone.
        const uint32_t *s =
            b->src && b->mode != 3 ? at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        uint32_t *d = at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        uint8_t *fa = (b->mode == 2 || b->mode == 3)
                          ? b->dst_alpha + int64_t(b->dst_y + y) * b->dst_alpha_bpr + b->dst_x
                          : nullptr;
        for (int x = 0; x < b->width; x++) {
            const uint32_t S = s ? s[x] : b->colour;
            switch (b->mode) {
            case 0:
                if (cov[x]) d[x] = S;
                break;
            case 1: {
                const int w = cov[x];
                if (w == 0) break;
                d[x] = w == 255 ? S : from_rgb(f, blend_rgb(to_rgb(f, S), to_rgb(f, d[x]), w));
                break;
            }
            case 2:
            case 3: {
                // Mode 3 coverage is 16 bits wide: the zero test and the first alpha use the whole
                // value, the blend only its low byte. In mode 2 the two are the same.
                const int whole = b->mode == 3 ? cov16[x] : cov[x];
                if (whole == 0) break;
                const int w = whole & 255;
                const int F = fa[x];
                // A target alpha of 0 means the stored colour does not count, so it is replaced
                // without blending. Coverage 128 at level 200 stores alpha 25600 / 255 = 100.
                if (F == 0) {
                    d[x] = S;
                    fa[x] = uint8_t(whole * b->level / 255);
                    break;
                }
                if (w == 255)
                    d[x] = S;
                else if (w != 0)
                    d[x] = from_rgb(f, blend_rgb(to_rgb(f, S), to_rgb(f, d[x]), w));
                fa[x] = mixed_alpha(F, w, b->level);
                break;
            }
            default: break;
            }
        }
    }
}

// Pixels pass through R5G6B5 only when they are blended; stencilled and fully covered pixels are
// stored as they come.
void mix_pixels16(const qmMixBlit *b) {
    const int f = b->format;
    // modes 1 and 2 blend the fields widened to 8 bits and truncate them back; mode 3 at their own width
    auto blend8 = [](uint32_t s, uint32_t d, int w) {
        // Widening leaves the low bits 0, so a full field is 248 here, or 252 for green, and the
        // shift back returns 31 or 63.
        const uint32_t r = uint32_t(blend_channel(int((s >> 11) << 3), int((d >> 11) << 3), w)) >> 3;
        const uint32_t g = uint32_t(blend_channel(int((s >> 5 & 63) << 2), int((d >> 5 & 63) << 2), w)) >> 2;
        const uint32_t bl = uint32_t(blend_channel(int((s & 31) << 3), int((d & 31) << 3), w)) >> 3;
        return r << 11 | g << 5 | bl;
    };
    for (int y = 0; y < b->height; y++) {
        const uint8_t *cov =
            b->mode != 3 ? b->coverage + int64_t(b->src_y + y) * b->coverage_bpr + b->src_x : nullptr;
        const uint16_t *cov16 =
            b->mode == 3 ? b->coverage16 + int64_t(b->src_y + y) * b->coverage16_wpr + b->src_x : nullptr;
        const uint16_t *s =
            b->src && b->mode != 3 ? at<uint16_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        uint16_t *d = at<uint16_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        uint8_t *fa = (b->mode == 2 || b->mode == 3)
                          ? b->dst_alpha + int64_t(b->dst_y + y) * b->dst_alpha_bpr + b->dst_x
                          : nullptr;
        for (int x = 0; x < b->width; x++) {
            // Only the low 16 bits of the colour make a pixel.
            const uint32_t S = s ? s[x] : (b->colour & 0xFFFF);
            switch (b->mode) {
            case 0:
                if (cov[x]) d[x] = uint16_t(S);
                break;
            case 1: {
                const int w = cov[x];
                if (w == 0) break;
                d[x] = uint16_t(w == 255 ? S
                                         : rgb565_to_pix16(f, blend8(pix16_to_rgb565(f, S),
                                                                     pix16_to_rgb565(f, d[x]), w)));
                break;
            }
            case 2:
            case 3: {
                const int whole = b->mode == 3 ? cov16[x] : cov[x];
                if (whole == 0) break;
                const int w = whole & 255;
                const int F = fa[x];
                if (F == 0) {
                    d[x] = uint16_t(S);
                    fa[x] = uint8_t(whole * b->level / 255);
                    break;
                }
                if (w == 255) {
                    d[x] = uint16_t(S);
                } else if (w != 0) {
                    // Both colours must be in R5G6B5 before the blend, as the two blend routines
                    // split the fields at fixed bit positions.
                    const uint32_t sc = pix16_to_rgb565(f, S), dc = pix16_to_rgb565(f, d[x]);
                    d[x] =
                        uint16_t(rgb565_to_pix16(f, b->mode == 3 ? blend_565(sc, dc, w) : blend8(sc, dc, w)));
                }
                fa[x] = mixed_alpha(F, w, b->level);
                break;
            }
            default: break;
            }
        }
    }
}
