// Rotation and transformation kernels: inverse mapping of each target row under a 2x2 matrix with a
// translation, the row's span solved analytically so that no pixel outside the source is visited,
// with nearest or bilinear sampling; and quarter turns by plain index arithmetic. Every target pixel is
// sampled where its centre maps to: a sample at the corner would take a mirror's first column from
// beyond the edge and its last one twice, and put near-exact quarter turns on a pixel boundary.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfx/kernels_internal.h"
#include "gfx/scale.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

using gfxk::mask_bit;
using gfxk::set_mask_bit;

namespace {

// trunc(v) limited to [lo, hi] before the conversion, so that far samples of near-singular matrices
// stay defined.
inline int trunc_clamp(double v, int lo, int hi) {
    // NaN falls to lo; inside the range the conversion truncates toward zero
    return !(v > lo) ? (v > lo - 1 ? int(v) : lo) : v >= hi ? hi : int(v);
}

// floor(v) without the library call: exact below 2^52, where every double converts to int64 exactly
// after truncation; larger and non-finite values take the library's floor.
inline double floor_fast(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return std::floor(v);
    const double t = double(int64_t(v));
    return t > v ? t - 1.0 : t;
}

struct Inverse {
    double i00, i01, i10, i11, cx, cy;
};

// Where the centre of target pixel (x, y) comes from in the source.
struct Sample {
    double sx, sy;
};
inline Sample centre_of(const Inverse &v, int x, int y) {
    const double xc = x + 0.5, yc = y + 0.5;
    return {v.i00 * xc + v.i01 * yc + v.cx, v.i10 * xc + v.i11 * yc + v.cy};
}

// The bilinear neighbours of a sample: source pixel centres lie at c + 0.5, so the sample blends the
// columns around sx - 0.5 (and rows around sy - 0.5), clamped to the edges. A sample on a pixel's
// centre gives that pixel alone. False when the position is not finite.
struct Neighbours {
    int c0, c1, r0, r1;
    double fx, fy;
};
inline bool neighbours_of(const Sample &s, int W, int H, Neighbours *n) {
    const double u = s.sx - 0.5, w = s.sy - 0.5;
    const double fu = floor_fast(u), fw = floor_fast(w);
    n->fx = u - fu, n->fy = w - fw;
    if (!std::isfinite(n->fx) || !std::isfinite(n->fy)) return false;
    const int tx = trunc_clamp(fu, -2, W + 1), ty = trunc_clamp(fw, -2, H + 1);
    n->c0 = std::clamp(tx, 0, W - 1), n->c1 = std::clamp(tx + 1, 0, W - 1);
    n->r0 = std::clamp(ty, 0, H - 1), n->r1 = std::clamp(ty + 1, 0, H - 1);
    return true;
}

template <int BPP> inline void copy_pixel(const qmTransformJob *j, int col, int row, uint8_t *d) {
    const uint8_t *s = static_cast<const uint8_t *>(j->src) + (int64_t(row) * j->src_ppr + col) * BPP;
    std::memcpy(d, s, BPP);
}

inline const uint8_t *src_pixel(const qmTransformJob *j, int col, int row, int bpp) {
    return static_cast<const uint8_t *>(j->src) + (int64_t(row) * j->src_ppr + col) * bpp;
}

// One target row's pixels x0..x1 (nearest).
template <int BPP> void row_nearest(const qmTransformJob *j, const Inverse &v, int y, int x0, int x1) {
    const int W = j->src_width, H = j->src_height;
    uint8_t *d = BPP ? static_cast<uint8_t *>(j->dst) + int64_t(y) * j->dst_ppr * BPP : nullptr;
    uint8_t *dm = j->dst_mask ? j->dst_mask + int64_t(y) * j->dst_mask_bpr : nullptr;
    uint8_t *dp = j->dst_plane ? j->dst_plane + int64_t(y) * j->dst_plane_bpr : nullptr;
    for (int x = x0; x <= x1; x++) {
        const Sample s = centre_of(v, x, y);
        const int col = trunc_clamp(s.sx, 0, W - 1), row = trunc_clamp(s.sy, 0, H - 1);
        if (BPP) copy_pixel<BPP>(j, col, row, d + int64_t(x) * BPP);
        if (j->src_mask) {
            if (dm)
                set_mask_bit(dm, x, mask_bit(j->src_mask + int64_t(row) * j->src_mask_bpr, j->src_x + col));
        } else if (j->src_plane) {
            if (dp) dp[x] = j->src_plane[int64_t(row) * j->src_plane_bpr + col];
        } else if (dm) {
            set_mask_bit(dm, x, true);
        }
    }
}

// Inline quads of the 32-bit formats (the others through the scaler's unpack and pack).
template <int F> constexpr int quad_shift(int c) {
    // R, G, B, A positions in the word of formats 10 to 13
    constexpr int sh[4][4] = {{16, 8, 0, 24}, {8, 16, 24, 0}, {24, 16, 8, 0}, {0, 8, 16, 24}};
    return sh[F - 10][c];
}
template <int F> inline void unpack_q(const uint8_t *p, uint8_t q[4]) {
    if constexpr (F >= 10 && F <= 13) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        for (int c = 0; c < 4; c++)
            q[c] = uint8_t(w >> quad_shift<F>(c));
    } else {
        unpack_pixel(F, p, q);
    }
}
template <int F> inline void pack_q(uint8_t *p, const uint8_t q[4]) {
    if constexpr (F >= 10 && F <= 13) {
        uint32_t w = 0;
        for (int c = 0; c < 4; c++)
            w |= uint32_t(q[c]) << quad_shift<F>(c);
        std::memcpy(p, &w, 4);
    } else {
        pack_pixel(F, p, q);
    }
}

// F and BPP as template arguments so that unpacking and packing inline; BPP 0 draws no pixels.
template <int F, int BPP>
void row_bilinear(const qmTransformJob *j, const Inverse &v, int y, int x0, int x1) {
    constexpr int bpp = BPP;
    const int W = j->src_width, H = j->src_height;
    uint8_t *d = bpp ? static_cast<uint8_t *>(j->dst) + int64_t(y) * j->dst_ppr * bpp : nullptr;
    uint8_t *dm = j->dst_mask ? j->dst_mask + int64_t(y) * j->dst_mask_bpr : nullptr;
    uint8_t *dp = j->dst_plane ? j->dst_plane + int64_t(y) * j->dst_plane_bpr : nullptr;
    for (int x = x0; x <= x1; x++) {
        const Sample s = centre_of(v, x, y);
        Neighbours n;
        if (!neighbours_of(s, W, H, &n)) continue;
        const int c0 = n.c0, c1 = n.c1, r0 = n.r0, r1 = n.r1;
        const double fx = n.fx, fy = n.fy;
        const int cols[4] = {c0, c1, c0, c1}, rows[4] = {r0, r0, r1, r1};
        bool opaque[4] = {true, true, true, true};
        const bool masked = j->src_mask && !j->src_plane;
        int first = 0;
        if (masked) {
            first = -1;
            for (int k = 0; k < 4; k++) {
                opaque[k] = mask_bit(j->src_mask + int64_t(rows[k]) * j->src_mask_bpr, j->src_x + cols[k]);
                if (opaque[k] && first < 0) first = k;
            }
            if (first < 0) {
                if (dm) set_mask_bit(dm, x, false);
                continue;
            }
        }
        if (bpp) {
            uint8_t q[4][4] = {};
            for (int k = 0; k < 4; k++)
                if (opaque[k]) unpack_q<F>(src_pixel(j, cols[k], rows[k], bpp), q[k]);
            for (int k = 0; k < 4; k++)
                if (!opaque[k]) std::memcpy(q[k], q[first], 3);
            uint8_t out[4] = {0, 0, 0, 0};
            for (int c = 0; c < 3; c++) {
                const double t =
                    (q[0][c] * (1 - fx) + q[1][c] * fx) * (1 - fy) + (q[2][c] * (1 - fx) + q[3][c] * fx) * fy;
                out[c] = uint8_t(std::clamp(int(t + 0.5), 0, 255));
            }
            pack_q<F>(d + int64_t(x) * bpp, out);
        }
        // the mask bit is the nearest pixel's, as without smoothing
        const int col = trunc_clamp(s.sx, 0, W - 1), row = trunc_clamp(s.sy, 0, H - 1);
        if (j->src_mask) {
            if (dm)
                set_mask_bit(dm, x, mask_bit(j->src_mask + int64_t(row) * j->src_mask_bpr, j->src_x + col));
        } else if (j->src_plane) {
            if (dp) {
                const uint8_t *p0 = j->src_plane + int64_t(r0) * j->src_plane_bpr;
                const uint8_t *p1 = j->src_plane + int64_t(r1) * j->src_plane_bpr;
                const double t =
                    (p0[c0] * (1 - fx) + p0[c1] * fx) * (1 - fy) + (p1[c0] * (1 - fx) + p1[c1] * fx) * fy;
                dp[x] = uint8_t(std::clamp(int(t + 0.5), 0, 255));
            }
        } else if (dm) {
            set_mask_bit(dm, x, true);
        }
    }
}

#if defined(__SSE2__)
// The vector rows follow the fast-path table's choice, so the off-switch reaches them too.
inline bool gfx_transform_fast_rows() {
    return gfx_kernels.scale_smooth32 != scale_smooth32_generic;
}

// The four bytes of a 32-bit pixel as doubles, lanes 0-1 and 2-3.
inline void bytes_pd(uint32_t w, __m128d &lo, __m128d &hi) {
    const __m128i z = _mm_setzero_si128();
    const __m128i i = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(w)), z), z);
    lo = _mm_cvtepi32_pd(i), hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(i, 0x0E));
}

// One 32-bit pixel of a row with neither mask nor plane: the same double arithmetic on all four bytes at
// once (every byte uses the same formula; the alpha byte is written 0 as the general row does).
inline void pixel_bilinear32(const qmTransformJob *j, const Inverse &v, int x, int y, uint32_t keep) {
    const int W = j->src_width, H = j->src_height;
    Neighbours n;
    if (!neighbours_of(centre_of(v, x, y), W, H, &n)) return;
    const uint32_t *src = static_cast<const uint32_t *>(j->src);
    const uint32_t *row0 = src + int64_t(n.r0) * j->src_ppr, *row1 = src + int64_t(n.r1) * j->src_ppr;
    __m128d a0, a1, b0, b1, c0l, c0h, d0, d1;
    bytes_pd(row0[n.c0], a0, a1);
    bytes_pd(row0[n.c1], b0, b1);
    bytes_pd(row1[n.c0], c0l, c0h);
    bytes_pd(row1[n.c1], d0, d1);
    const __m128d one = _mm_set1_pd(1.0), half = _mm_set1_pd(0.5);
    const __m128d vfx = _mm_set1_pd(n.fx), vfy = _mm_set1_pd(n.fy);
    const __m128d gx = _mm_sub_pd(one, vfx), gy = _mm_sub_pd(one, vfy);
    auto mix = [&](__m128d q0, __m128d q1, __m128d q2, __m128d q3) {
        const __m128d top = _mm_add_pd(_mm_mul_pd(q0, gx), _mm_mul_pd(q1, vfx));
        const __m128d bot = _mm_add_pd(_mm_mul_pd(q2, gx), _mm_mul_pd(q3, vfx));
        return _mm_cvttpd_epi32(_mm_add_pd(_mm_add_pd(_mm_mul_pd(top, gy), _mm_mul_pd(bot, vfy)), half));
    };
    const __m128i lo = mix(a0, b0, c0l, d0), hi = mix(a1, b1, c0h, d1);
    const __m128i w = _mm_unpacklo_epi64(lo, hi);
    const __m128i p = _mm_packus_epi16(_mm_packs_epi32(w, w), _mm_setzero_si128());
    static_cast<uint32_t *>(j->dst)[int64_t(y) * j->dst_ppr + x] = uint32_t(_mm_cvtsi128_si32(p)) & keep;
}

// The row x0..x1 of such pixels, on the lanes when there are some and the span fills one group.
void row_bilinear32(const qmTransformJob *j, const Inverse &v, bilinear_row_fn lanes, int y, int x0, int x1) {
    const int alpha_shift = j->format == 10 || j->format == 13 ? 24 : 0;
    const double inverse[6] = {v.i00, v.i01, v.i10, v.i11, v.cx, v.cy};
    if (lanes && lanes(j, inverse, y, x0, x1, alpha_shift)) return;
    for (int x = x0; x <= x1; x++)
        pixel_bilinear32(j, v, x, y, ~(0xFFu << alpha_shift));
}
#endif

void bilinear_dispatch(const qmTransformJob *j, const Inverse &v, bilinear_row_fn lanes, int y, int x0,
                       int x1, int bpp) {
    if (bpp == 0) return row_bilinear<14, 0>(j, v, y, x0, x1);
#if defined(__SSE2__)
    if (bpp == 4 && !j->src_mask && !j->src_plane && !j->dst_mask && gfx_transform_fast_rows())
        return row_bilinear32(j, v, lanes, y, x0, x1);
#endif
    switch (j->format) {
    case 0: return row_bilinear<0, 2>(j, v, y, x0, x1);
    case 1: return row_bilinear<1, 2>(j, v, y, x0, x1);
    case 2: return row_bilinear<2, 2>(j, v, y, x0, x1);
    case 3: return row_bilinear<3, 2>(j, v, y, x0, x1);
    case 4: return row_bilinear<4, 2>(j, v, y, x0, x1);
    case 5: return row_bilinear<5, 2>(j, v, y, x0, x1);
    case 6: return row_bilinear<6, 2>(j, v, y, x0, x1);
    case 7: return row_bilinear<7, 2>(j, v, y, x0, x1);
    case 10: return row_bilinear<10, 4>(j, v, y, x0, x1);
    case 11: return row_bilinear<11, 4>(j, v, y, x0, x1);
    case 12: return row_bilinear<12, 4>(j, v, y, x0, x1);
    default: return row_bilinear<13, 4>(j, v, y, x0, x1);
    }
}

bool drawable(int format, int bpp) {
    return (bpp == 4 && format >= 10 && format <= 13) || (bpp == 2 && format >= 0 && format <= 7);
}

} // namespace

void transform_image(const qmTransformJob *j) {
    const int W = j->src_width, H = j->src_height, Wt = j->dst_width, Ht = j->dst_height;
    if (W <= 0 || H <= 0 || Wt <= 0 || Ht <= 0 || !j->matrix) return;
    const double *m = j->matrix;
    for (int k = 0; k < 6; k++)
        if (!std::isfinite(m[k])) return;
    const double det = m[0] * m[3] - m[1] * m[2];
    if (!std::isfinite(det) || det == 0.0) return;
    const double r = 1.0 / det;
    Inverse v = {m[3] * r,
                 -m[2] * r,
                 -m[1] * r,
                 m[0] * r,
                 (m[2] * m[5] - m[3] * m[4]) * r,
                 (m[1] * m[4] - m[0] * m[5]) * r};
    if (!std::isfinite(v.i00) || !std::isfinite(v.i01) || !std::isfinite(v.i10) || !std::isfinite(v.i11) ||
        !std::isfinite(v.cx) || !std::isfinite(v.cy))
        return;
    const double cxs[4] = {0, double(W), double(W), 0}, cys[4] = {0, 0, double(H), double(H)};
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
    for (int k = 0; k < 4; k++) {
        const double X = m[0] * cxs[k] + m[2] * cys[k] + m[4], Y = m[1] * cxs[k] + m[3] * cys[k] + m[5];
        minX = std::min(minX, X), maxX = std::max(maxX, X), minY = std::min(minY, Y),
        maxY = std::max(maxY, Y);
    }
    // rows, clamped to the target before any conversion to int
    const double ys = std::ceil(std::max(0.0, minY) - 0.5);
    const double ye = std::min(std::floor((maxY < Ht ? maxY : Ht - 1) + 0.5), double(Ht - 1));
    if (ye < ys) return;
    const int yStart = int(ys), yEnd = int(ye);
    const int bpp = j->src && drawable(j->format, j->bytes_per_pixel) ? j->bytes_per_pixel : 0;
    const double eps = 1e-10;
    // The columns x0..x1 of target row y whose centres map into the source; false when there are none.
    auto span = [&](int y, int *x0, int *x1) {
        const double yc = y + 0.5;
        const double sx0 = v.i01 * yc + v.cx, sy0 = v.i11 * yc + v.cy;
        double xs = minX, xe = maxX;
        if (v.i00 > eps) {
            xs = std::max(std::ceil(eps - sx0 / v.i00 - 0.5), minX);
            xe = std::min(std::ceil((W - sx0) / v.i00 - eps - 0.5), maxX);
        } else if (v.i00 < -eps) {
            xs = std::max(std::ceil((W - sx0) / v.i00 + eps - 0.5), minX);
            xe = std::min(std::ceil(-sx0 / v.i00 - eps - 0.5), maxX);
        } else if (!(sx0 >= 0 && sx0 < W)) {
            return false; // no column of this row lies in the source
        }
        if (v.i10 > eps) {
            xs = std::max(xs, std::ceil(-sy0 / v.i10 + eps - 0.5));
            xe = std::min(xe, std::ceil((H - sy0) / v.i10 - eps - 0.5));
        } else if (v.i10 < -eps) {
            xs = std::max(xs, std::ceil((H - sy0) / v.i10 + eps - 0.5));
            xe = std::min(xe, std::ceil(-sy0 / v.i10 - eps - 0.5));
        } else if (!(sy0 >= 0 && sy0 < H)) {
            return false;
        }
        if (xs > xe) return false;
        const double fx0 = std::ceil(std::max(0.0, xs) - 0.5);
        const double fx1 = std::min(std::floor((xe < Wt ? xe : Wt - 1) + 0.5), double(Wt - 1));
        if (fx1 < fx0) return false;
        *x0 = int(fx0), *x1 = int(fx1);
        return true;
    };
    const bilinear_row_fn lanes = bilinear_row_lanes(j);
    auto draw = [&](int y, int x0, int x1) {
        if (j->smooth)
            bilinear_dispatch(j, v, lanes, y, x0, x1, bpp);
        else if (bpp == 4)
            row_nearest<4>(j, v, y, x0, x1);
        else if (bpp == 2)
            row_nearest<2>(j, v, y, x0, x1);
        else
            row_nearest<0>(j, v, y, x0, x1);
    };
    // Every target pixel is computed on its own, so the order of the walk changes no byte. Tiles of
    // TILE_ROWS x TILE_COLS target pixels keep the source lines that a turned row crosses in the cache
    // until the rows below, which read them again, have come: a whole turned row crosses too many.
    constexpr int TILE_ROWS = 32, TILE_COLS = 64;
    for (int y0 = yStart; y0 <= yEnd; y0 += TILE_ROWS) {
        const int rows = std::min(TILE_ROWS, yEnd - y0 + 1);
        int x0s[TILE_ROWS], x1s[TILE_ROWS], lo = Wt, hi = -1;
        for (int r = 0; r < rows; r++) {
            if (!span(y0 + r, &x0s[r], &x1s[r])) x0s[r] = 1, x1s[r] = 0;
            if (x0s[r] <= x1s[r]) lo = std::min(lo, x0s[r]), hi = std::max(hi, x1s[r]);
        }
        for (int bx = lo; bx <= hi; bx += TILE_COLS)
            for (int r = 0; r < rows; r++) {
                const int a = std::max(x0s[r], bx), b = std::min(x1s[r], bx + TILE_COLS - 1);
                if (a <= b) draw(y0 + r, a, b);
            }
    }
}

namespace {

// Walked in 32 x 32 tiles so that the source columns read for one tile stay in the cache.
template <typename T> void turn_pixels(const qmTransformJob *j) {
    const int W = j->src_width, H = j->src_height;
    const T *src = static_cast<const T *>(j->src);
    constexpr int B = 32;
    for (int y0 = 0; y0 < W; y0 += B) {
        const int y1 = std::min(y0 + B, W);
        for (int x0 = 0; x0 < H; x0 += B) {
            const int x1 = std::min(x0 + B, H);
            for (int y = y0; y < y1; y++) {
                T *d = static_cast<T *>(j->dst) + int64_t(y) * j->dst_ppr;
                if (j->turn == 1) {
                    const T *s = src + (W - 1 - y); // source column W - 1 - y, top to bottom
                    for (int x = x0; x < x1; x++)
                        d[x] = s[int64_t(x) * j->src_ppr];
                } else {
                    const T *s = src + y; // source column y, bottom to top
                    for (int x = x0; x < x1; x++)
                        d[x] = s[int64_t(H - 1 - x) * j->src_ppr];
                }
            }
        }
    }
}

#if defined(__SSE2__)
// 32-bit pixels turned in 4 x 4 blocks: four source rows are loaded, transposed in registers and stored
// as four destination rows (reversed for a turn to the left). The edges that do not fill a block are
// left to the scalar walk, which rewrites them with the same values.
void turn_pixels32_sse2(const qmTransformJob *j) {
    const int W = j->src_width, H = j->src_height;
    const uint32_t *src = static_cast<const uint32_t *>(j->src);
    uint32_t *dst = static_cast<uint32_t *>(j->dst);
    const int64_t sp = j->src_ppr, dp = j->dst_ppr;
    constexpr int B = 32;
    for (int c0 = 0; c0 + 4 <= W; c0 += B) {
        const int c1 = std::min(c0 + B, W & ~3);
        for (int r0 = 0; r0 + 4 <= H; r0 += B) {
            const int r1 = std::min(r0 + B, H & ~3);
            for (int c = c0; c < c1; c += 4)
                for (int r = r0; r < r1; r += 4) {
                    const uint32_t *s = src + r * sp + c;
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
                    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + sp));
                    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2 * sp));
                    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 3 * sp));
                    const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
                    const __m128i ef0 = _mm_unpacklo_epi32(e, f), ef1 = _mm_unpackhi_epi32(e, f);
                    // column c + k of the block, rows r .. r + 3
                    __m128i col[4] = {_mm_unpacklo_epi64(ab0, ef0), _mm_unpackhi_epi64(ab0, ef0),
                                      _mm_unpacklo_epi64(ab1, ef1), _mm_unpackhi_epi64(ab1, ef1)};
                    for (int k = 0; k < 4; k++) {
                        if (j->turn == 1) // destination row W - 1 - column, x = source row
                            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (W - 1 - (c + k)) * dp + r),
                                             col[k]);
                        else // destination row = column, x = H - 1 - source row
                            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + (c + k) * dp + (H - 4 - r)),
                                             _mm_shuffle_epi32(col[k], 0x1B));
                    }
                }
        }
    }
}

// The scalar walk over the rows and columns that the blocks left out.
void turn_pixels32_edges(const qmTransformJob *j) {
    const int W = j->src_width, H = j->src_height;
    const uint32_t *src = static_cast<const uint32_t *>(j->src);
    uint32_t *dst = static_cast<uint32_t *>(j->dst);
    const int W4 = W & ~3, H4 = H & ~3;
    for (int c = 0; c < W; c++)
        for (int r = (c < W4 ? H4 : 0); r < H; r++) {
            const uint32_t v = src[int64_t(r) * j->src_ppr + c];
            if (j->turn == 1)
                dst[int64_t(W - 1 - c) * j->dst_ppr + r] = v;
            else
                dst[int64_t(c) * j->dst_ppr + (H - 1 - r)] = v;
        }
}
#endif

} // namespace

void quarter_turn_image(const qmTransformJob *j) {
    const int W = j->src_width, H = j->src_height;
    if (W <= 0 || H <= 0 || (j->turn != 1 && j->turn != 2)) return;
#if defined(__SSE2__)
    if (j->src && j->bytes_per_pixel == 4 && gfx_transform_fast_rows()) {
        turn_pixels32_sse2(j);
        turn_pixels32_edges(j);
    } else
#endif
        if (j->src && j->bytes_per_pixel == 4)
        turn_pixels<uint32_t>(j);
    else if (j->src && j->bytes_per_pixel == 2)
        turn_pixels<uint16_t>(j);
    if (!j->src_mask && !j->src_plane) return;
    for (int y = 0; y < W; y++)
        for (int x = 0; x < H; x++) {
            const int sc = j->turn == 1 ? W - 1 - y : y, sr = j->turn == 1 ? x : H - 1 - x;
            if (j->src_mask && j->dst_mask &&
                mask_bit(j->src_mask + int64_t(sr) * j->src_mask_bpr, j->src_x + sc))
                set_mask_bit(j->dst_mask + int64_t(y) * j->dst_mask_bpr, x, true);
            if (j->src_plane && j->dst_plane)
                j->dst_plane[int64_t(y) * j->dst_plane_bpr + x] =
                    j->src_plane[int64_t(sr) * j->src_plane_bpr + sc];
        }
}
