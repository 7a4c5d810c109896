// The water ripple and the swirl: every target pixel takes the pixel at a displaced source position,
// read from the first image or a working copy of the target taken before the pass; transitions add a
// second image to cross-blend with, or fade the alpha channel, by a level that grows with the frame.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <immintrin.h>

#include "gfx/fx_kernels.h"
#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

constexpr double TWO_PI = 6.283185307179586;

// trunc(v) held to 0..max; NaN gives 0.
inline int clamp_pos(double v, int max) {
    if (!(v > 0)) return 0;
    if (v >= max) return max;
    return int(v);
}

inline int64_t whole_sqrt(int64_t n) {
    if (n < 0) return -1;
    int64_t r = int64_t(std::sqrt(double(n)));
    while (r > 0 && r * r > n)
        r--;
    while ((r + 1) * (r + 1) <= n)
        r++;
    return r;
}

inline int trig_index(double angle) {
    const double k = angle / 0.001;
    if (!(k > 0)) return 0;
    if (k >= QM_TRIG_STEPS - 1) return QM_TRIG_STEPS - 1;
    return int(k);
}

void fill_trig(double *sine, double *cosine) {
    double a = 0;
    for (int k = 0; k < QM_TRIG_STEPS; k++, a += 0.001) {
        if (sine) sine[k] = std::sin(a);
        if (cosine) cosine[k] = std::cos(a);
    }
}

template <typename T> struct Pixel;
template <> struct Pixel<uint32_t> {
    static uint32_t pen(const uint32_t *pal, int format) { return from_rgb(format, *pal & 0xFFFFFF); }
    static uint32_t blend(uint32_t s, uint32_t g, int level, int format) {
        return from_rgb(format, blend_rgb(to_rgb(format, s), to_rgb(format, g), level));
    }
};
template <> struct Pixel<uint16_t> {
    static uint32_t pen(const uint32_t *pal, int format) { return rgb_to_pixel(*pal, format, 0); }
    static uint32_t blend(uint32_t s, uint32_t g, int level, int format) {
        return rgb565_to_pix16(format,
                               blend_565(pix16_to_rgb565(format, s), pix16_to_rgb565(format, g), level));
    }
};

// The columns [x0, x1) and rows [y0, y1) a pass writes: the whole picture, or its window cut to it.
struct Span {
    int x0, x1, y0, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Span written_span(const qmDisplaceWindow &w, int W, int H) {
    if (!w.on) return {0, W, 0, H};
    const auto cut = [](int64_t a, int64_t n, int64_t size) {
        return std::pair<int, int>(int(std::clamp<int64_t>(a, 0, size)),
                                   int(std::clamp<int64_t>(a + std::max<int64_t>(n, 0), 0, size)));
    };
    const auto [x0, x1] = cut(w.x, w.width, W);
    const auto [y0, y1] = cut(w.y, w.height, H);
    return {x0, x1, y0, y1};
}

// Runs the pixel rules over the written span with source positions from row(y, x0, x1, sx, sy), which
// fills the positions of row y's pixels x0..x1 - 1 from index 0. The job (a ripple or a swirl) gives the
// pictures, planes, palettes, size, format, fade and window.
template <typename T, typename Job, typename Row> int displace(const Job &d, int level, Row row) {
    const int W = d.width, H = d.height;
    if (W <= 0 || H <= 0) return 1;
    const Span span = written_span(d.window, W, H);
    if (span.empty()) return 1;
    const int x0 = span.x0, x1 = span.x1, n = x1 - x0;
    level = std::clamp(level, 0, 255);
    uint32_t pal1[256], pal2[256];
    if (d.first_palette)
        for (int i = 0; i < 256; i++)
            pal1[i] = Pixel<T>::pen(&d.first_palette[i], d.format);
    if (d.second_palette)
        for (int i = 0; i < 256; i++)
            pal2[i] = Pixel<T>::pen(&d.second_palette[i], d.format);
    // working copies of what the pass reads from the target itself (whole: a displaced source may lie
    // outside the window), and one row of positions
    std::unique_ptr<T[]> pixels_copy;
    std::unique_ptr<uint8_t[]> mask_copy, alpha_copy;
    std::unique_ptr<int[]> positions(new (std::nothrow) int[size_t(n) * 2]);
    if (!positions) return 0;
    int *const xs = positions.get(), *const ys = xs + n;
    const void *first = d.first;
    int first_ppr = d.first_ppr;
    const bool first_pens = d.first && d.first_palette;
    if (!first && d.target) {
        pixels_copy.reset(new (std::nothrow) T[size_t(W) * H]);
        if (!pixels_copy) return 0;
        for (int y = 0; y < H; y++)
            std::memcpy(&pixels_copy[size_t(y) * W], at<T>(d.target, 0, y, d.target_ppr),
                        size_t(W) * sizeof(T));
        first = pixels_copy.get(), first_ppr = W;
    }
    const uint8_t *mask = d.first_mask;
    int mask_bpr = d.first_mask_bpr;
    if (!mask && d.target_mask && !d.second) {
        const size_t bpr = size_t(d.target_mask_bpr);
        mask_copy.reset(new (std::nothrow) uint8_t[bpr * H]);
        if (!mask_copy) return 0;
        std::memcpy(mask_copy.get(), d.target_mask, bpr * H);
        mask = mask_copy.get(), mask_bpr = int(bpr);
    }
    const uint8_t *alpha = d.first_alpha;
    int alpha_bpr = d.first_alpha_bpr;
    if (!alpha && d.target_alpha && !d.second) {
        const size_t bpr = size_t(d.target_alpha_bpr);
        alpha_copy.reset(new (std::nothrow) uint8_t[bpr * H]);
        if (!alpha_copy) return 0;
        std::memcpy(alpha_copy.get(), d.target_alpha, bpr * H);
        alpha = alpha_copy.get(), alpha_bpr = int(bpr);
    }
    auto first_at = [&](int x, int y) -> uint32_t {
        if (first_pens) return pal1[*at<uint8_t>(first, x, y, first_ppr)];
        return *at<T>(first, x, y, first_ppr);
    };
    // the plain move: pixels alone, no planes, no second picture
    const bool pixels_only =
        d.target && first && !d.first_alpha && !d.second && !d.target_mask && !(d.target_alpha && alpha);
    for (int y = span.y0; y < span.y1; y++) {
        row(y, x0, x1, xs, ys);
        if (pixels_only) {
            T *t = at<T>(d.target, x0, y, d.target_ppr);
            if (first_pens)
                for (int k = 0; k < n; k++)
                    t[k] = T(pal1[*at<uint8_t>(first, xs[k], ys[k], first_ppr)]);
            else
                for (int k = 0; k < n; k++)
                    t[k] = *at<T>(first, xs[k], ys[k], first_ppr);
            continue;
        }
        for (int x = x0; x < x1; x++) {
            const int sx = xs[x - x0], sy = ys[x - x0];
            T *t = d.target ? at<T>(d.target, x, y, d.target_ppr) : nullptr;
            if (d.first_alpha) {
                const int e = d.first_alpha[int64_t(sy) * d.first_alpha_bpr + sx];
                uint8_t *ta = d.target_alpha ? d.target_alpha + int64_t(y) * d.target_alpha_bpr + x : nullptr;
                if (e) {
                    if (t && first) *t = T(first_at(sx, sy));
                    if (ta) *ta = uint8_t(d.fade ? e * (255 - level) / 255 : e * level / 255);
                } else if (ta) {
                    *ta = 0;
                }
                continue;
            }
            if (d.second) {
                if (!t || !first) continue;
                const uint32_t s = first_at(sx, sy);
                const uint32_t g = d.second_kind == 1 && d.second_palette
                                       ? pal2[*at<uint8_t>(d.second, sx, sy, d.second_ppr)]
                                       : uint32_t(*at<T>(d.second, sx, sy, d.second_ppr));
                *t = T(Pixel<T>::blend(s, g, level, d.format));
                continue;
            }
            if (t && first) *t = T(first_at(sx, sy));
            if (d.target_mask && mask)
                set_mask_bit(d.target_mask + int64_t(y) * d.target_mask_bpr, x,
                             mask_bit(mask + int64_t(sy) * mask_bpr, sx));
            if (d.target_alpha && alpha)
                d.target_alpha[int64_t(y) * d.target_alpha_bpr + x] = alpha[int64_t(sy) * alpha_bpr + sx];
        }
    }
    return 1;
}

// Whether the fast paths are on: they give the generic loops' bytes with less work per pixel.
bool fast_paths() {
    return std::strcmp(gfx_fast_path_level(), "generic") != 0;
}

bool avx2_paths() {
    const char *l = gfx_fast_path_level();
    return std::strcmp(l, "avx2") == 0 || std::strcmp(l, "avx512") == 0;
}

#define AVX2 __attribute__((target("avx2")))

// clamp_pos on four lanes: NaN and values up to 0 give 0, values from max on give max.
AVX2 inline __m128i clamp_pos4(__m256d v, __m256d max) {
    const __m256d positive = _mm256_and_pd(v, _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_GT_OQ));
    return _mm256_cvttpd_epi32(_mm256_min_pd(positive, max));
}

// Pixels x0..x1 - 1 of one ripple row, four at a time, into xs and ys from index 0: sx = clamp_pos((x -
// cx) o + x), o from the factor table; a group with a distance outside the table goes through one(x).
template <typename One>
AVX2 void ripple_row_avx2(const int *dist, const double *factors, int64_t table_size, int W, int H, int y,
                          int x0, int x1, int cx, int cy, int *xs, int *ys, One one) {
    const __m256d max_x = _mm256_set1_pd(W - 1), max_y = _mm256_set1_pd(H - 1);
    const __m256d yd = _mm256_set1_pd(y), dy = _mm256_set1_pd(y - cy);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    int x = x0;
    for (; x + 4 <= x1; x += 4) {
        const int *d = dist + x;
        // scalar loads: gathers are slow on many processors
        if (uint64_t(uint32_t(d[0])) >= uint64_t(table_size) ||
            uint64_t(uint32_t(d[1])) >= uint64_t(table_size) ||
            uint64_t(uint32_t(d[2])) >= uint64_t(table_size) ||
            uint64_t(uint32_t(d[3])) >= uint64_t(table_size)) {
            for (int k = x; k < x + 4; k++)
                one(k);
            continue;
        }
        const __m256d o = _mm256_setr_pd(factors[d[0]], factors[d[1]], factors[d[2]], factors[d[3]]);
        const __m128i xi = _mm_add_epi32(_mm_set1_epi32(x), lanes);
        const __m256d xd = _mm256_cvtepi32_pd(xi),
                      dx = _mm256_cvtepi32_pd(_mm_sub_epi32(xi, _mm_set1_epi32(cx)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(xs + (x - x0)),
                         clamp_pos4(_mm256_add_pd(_mm256_mul_pd(dx, o), xd), max_x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ys + (x - x0)),
                         clamp_pos4(_mm256_add_pd(_mm256_mul_pd(dy, o), yd), max_y));
    }
    for (; x < x1; x++)
        one(x);
}

// a / k + c on four lanes, where only the whole part (and whether it is above 0) is kept afterwards.
// Dividing is slow; a product by 1 / k lies within 1e-10 of the quotient for the magnitudes of a swirl
// (below 2^16), so wherever that product is not within 1e-9 of a whole number, both have the same whole
// part; the lanes are divided only when one is that close.
AVX2 inline __m256d scaled_back(__m256d a, __m256d k, double ks, __m256d c) {
    const __m256d near = _mm256_add_pd(_mm256_mul_pd(a, _mm256_set1_pd(1 / ks)), c);
    const __m256d eps = _mm256_set1_pd(1e-9);
    const __m256d below = _mm256_floor_pd(_mm256_sub_pd(near, eps)),
                  above = _mm256_floor_pd(_mm256_add_pd(near, eps));
    if (_mm256_movemask_pd(_mm256_cmp_pd(below, above, _CMP_NEQ_UQ)) == 0) return near;
    return _mm256_add_pd(_mm256_div_pd(a, k), c);
}

// One swirl row, four pixels at a time, with the turn's sine and cosine by whole distance, held in
// pairs (sine, cosine) so that one load fetches both; the table starts at distance first.
struct SwirlRow {
    double cx, cy, kx, ky, rr;
    const double *turns;
    int W, H;
    int first;
};

// Whole square roots of four whole numbers below 2^24: those convert to single precision exactly, whose
// correctly rounded root is never below the whole root and at most rounds up to the next whole number
// (just under a square), which one product finds.
AVX2 inline __m128i whole_sqrt4(__m128i n) {
    const __m128i t = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(n)));
    return _mm_add_epi32(t, _mm_cmpgt_epi32(_mm_mullo_epi32(t, t), n));
}

// Pixels x0..x1 - 1 of row y into xs and ys from index 0.
template <typename One>
AVX2 void swirl_row_avx2(const SwirlRow &s, int y, int x0, int x1, int *xs, int *ys, One one) {
    // the row's fields in locals: the stores through xs and ys could otherwise alias them
    const SwirlRow k = s;
    const double *const turns = k.turns;
    const bool single = k.rr <= double(1 << 24), unit_x = k.kx == 1, unit_y = k.ky == 1;
    const __m256d max_x = _mm256_set1_pd(k.W - 1), max_y = _mm256_set1_pd(k.H - 1);
    const __m256d cx = _mm256_set1_pd(k.cx), cy = _mm256_set1_pd(k.cy), kx = _mm256_set1_pd(k.kx),
                  ky = _mm256_set1_pd(k.ky), rr = _mm256_set1_pd(k.rr);
    const double vs = (y - k.cy) * k.ky;
    const __m256d v = _mm256_set1_pd(vs), vv = _mm256_set1_pd(vs * vs);
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3), row = _mm_set1_epi32(y);
    int x = x0;
    for (; x + 4 <= x1; x += 4) {
        const __m128i xi = _mm_add_epi32(_mm_set1_epi32(x), lanes);
        const __m256d u = _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(xi), cx), kx);
        const __m256d q = _mm256_add_pd(_mm256_mul_pd(u, u), vv);
        const __m256d in_d = _mm256_cmp_pd(q, rr, _CMP_LT_OQ);
        const int in_bits = _mm256_movemask_pd(in_d);
        if (in_bits == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(xs + (x - x0)), xi);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(ys + (x - x0)), row);
            continue;
        }
        // inside the circle q < r r < 2^31, and the square root of a whole number below 2^52 truncates
        // to its whole square root
        const __m128i in = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
            _mm256_castpd_si256(in_d), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
        const __m128i whole_q = _mm256_cvttpd_epi32(_mm256_and_pd(q, in_d));
        // the lanes outside the circle (distance 0) take the table's first entry, unused
        const __m128i t = _mm_max_epi32(
            _mm_sub_epi32(single ? whole_sqrt4(whole_q)
                                 : _mm256_cvttpd_epi32(_mm256_sqrt_pd(_mm256_cvtepi32_pd(whole_q))),
                          _mm_set1_epi32(k.first)),
            _mm_setzero_si128());
        const __m128d p0 = _mm_loadu_pd(turns + 2 * _mm_cvtsi128_si32(t)),
                      p1 = _mm_loadu_pd(turns + 2 * _mm_extract_epi32(t, 1)),
                      p2 = _mm_loadu_pd(turns + 2 * _mm_extract_epi32(t, 2)),
                      p3 = _mm_loadu_pd(turns + 2 * _mm_extract_epi32(t, 3));
        const __m256d even = _mm256_set_m128d(p2, p0), odd = _mm256_set_m128d(p3, p1);
        const __m256d sn = _mm256_unpacklo_pd(even, odd), cs = _mm256_unpackhi_pd(even, odd);
        __m256d a = _mm256_sub_pd(_mm256_mul_pd(u, cs), _mm256_mul_pd(v, sn));
        __m256d b = _mm256_add_pd(_mm256_mul_pd(v, cs), _mm256_mul_pd(u, sn));
        const __m128i sx = clamp_pos4(unit_x ? _mm256_add_pd(a, cx) : scaled_back(a, kx, k.kx, cx), max_x);
        const __m128i sy = clamp_pos4(unit_y ? _mm256_add_pd(b, cy) : scaled_back(b, ky, k.ky, cy), max_y);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(xs + (x - x0)), _mm_blendv_epi8(xi, sx, in));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(ys + (x - x0)), _mm_blendv_epi8(row, sy, in));
    }
    for (; x < x1; x++)
        one(x);
}

// GCC 12 takes the undefined first operands of the AVX-512 intrinsics for uninitialised values
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

bool avx512_paths() {
    return std::strcmp(gfx_fast_path_level(), "avx512") == 0;
}

// clamp_pos4 and scaled_back on eight lanes.
AVX512 inline __m256i clamp_pos8(__m512d v, __m512d max) {
    const __mmask8 positive = _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_GT_OQ);
    return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_maskz_mov_pd(positive, v), max));
}

AVX512 inline __m512d scaled_back8(__m512d a, __m512d k, double ks, __m512d c) {
    const __m512d near = _mm512_add_pd(_mm512_mul_pd(a, _mm512_set1_pd(1 / ks)), c);
    const __m512d eps = _mm512_set1_pd(1e-9);
    constexpr int down = _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC;
    const __m512d below = _mm512_roundscale_pd(_mm512_sub_pd(near, eps), down),
                  above = _mm512_roundscale_pd(_mm512_add_pd(near, eps), down);
    if (_mm512_cmp_pd_mask(below, above, _CMP_NEQ_UQ) == 0) return near;
    return _mm512_add_pd(_mm512_div_pd(a, k), c);
}

AVX512 inline __m256i whole_sqrt8(__m256i n) {
    const __m256i t = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(n)));
    return _mm256_add_epi32(t, _mm256_cmpgt_epi32(_mm256_mullo_epi32(t, t), n));
}

// The swirl row of swirl_row_avx2, eight pixels at a time.
template <typename One>
AVX512 void swirl_row_avx512(const SwirlRow &s, int y, int x0, int x1, int *xs, int *ys, One one) {
    const SwirlRow k = s;
    const double *const turns = k.turns;
    const bool single = k.rr <= double(1 << 24), unit_x = k.kx == 1, unit_y = k.ky == 1;
    const __m512d max_x = _mm512_set1_pd(k.W - 1), max_y = _mm512_set1_pd(k.H - 1);
    const __m512d cx = _mm512_set1_pd(k.cx), cy = _mm512_set1_pd(k.cy), kx = _mm512_set1_pd(k.kx),
                  ky = _mm512_set1_pd(k.ky), rr = _mm512_set1_pd(k.rr);
    const double vs = (y - k.cy) * k.ky;
    const __m512d v = _mm512_set1_pd(vs), vv = _mm512_set1_pd(vs * vs);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), row = _mm256_set1_epi32(y);
    alignas(32) int ti[8];
    int x = x0;
    for (; x + 8 <= x1; x += 8) {
        const __m256i xi = _mm256_add_epi32(_mm256_set1_epi32(x), lanes);
        const __m512d u = _mm512_mul_pd(_mm512_sub_pd(_mm512_cvtepi32_pd(xi), cx), kx);
        const __m512d q = _mm512_add_pd(_mm512_mul_pd(u, u), vv);
        const __mmask8 in = _mm512_cmp_pd_mask(q, rr, _CMP_LT_OQ);
        if (in == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(xs + (x - x0)), xi);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(ys + (x - x0)), row);
            continue;
        }
        const __m256i whole_q = _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(in, q));
        const __m256i t =
            single ? whole_sqrt8(whole_q) : _mm512_cvttpd_epi32(_mm512_sqrt_pd(_mm512_cvtepi32_pd(whole_q)));
        _mm256_store_si256(
            reinterpret_cast<__m256i *>(ti),
            _mm256_max_epi32(_mm256_sub_epi32(t, _mm256_set1_epi32(k.first)), _mm256_setzero_si256()));
        __m512d even = _mm512_castpd128_pd512(_mm_loadu_pd(turns + 2 * ti[0]));
        __m512d odd = _mm512_castpd128_pd512(_mm_loadu_pd(turns + 2 * ti[1]));
        even = _mm512_insertf64x2(even, _mm_loadu_pd(turns + 2 * ti[2]), 1);
        odd = _mm512_insertf64x2(odd, _mm_loadu_pd(turns + 2 * ti[3]), 1);
        even = _mm512_insertf64x2(even, _mm_loadu_pd(turns + 2 * ti[4]), 2);
        odd = _mm512_insertf64x2(odd, _mm_loadu_pd(turns + 2 * ti[5]), 2);
        even = _mm512_insertf64x2(even, _mm_loadu_pd(turns + 2 * ti[6]), 3);
        odd = _mm512_insertf64x2(odd, _mm_loadu_pd(turns + 2 * ti[7]), 3);
        const __m512d sn = _mm512_unpacklo_pd(even, odd), cs = _mm512_unpackhi_pd(even, odd);
        const __m512d a = _mm512_sub_pd(_mm512_mul_pd(u, cs), _mm512_mul_pd(v, sn));
        const __m512d b = _mm512_add_pd(_mm512_mul_pd(v, cs), _mm512_mul_pd(u, sn));
        const __m256i sx = clamp_pos8(unit_x ? _mm512_add_pd(a, cx) : scaled_back8(a, kx, k.kx, cx), max_x);
        const __m256i sy = clamp_pos8(unit_y ? _mm512_add_pd(b, cy) : scaled_back8(b, ky, k.ky, cy), max_y);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(xs + (x - x0)), _mm256_mask_blend_epi32(in, xi, sx));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(ys + (x - x0)), _mm256_mask_blend_epi32(in, row, sy));
    }
    for (; x < x1; x++)
        one(x);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A distance this far from the centre is not worth a table entry.
constexpr int64_t MAX_TABLE_DISTANCE = int64_t(1) << 20;

template <typename T> int ripple(qmRippleJob *j, int frame) {
    double A = j->amplitude, p = j->phase;
    int level = 255;
    if (frame >= 0) {
        const int h = j->half_frames;
        A = (frame < h ? frame : 2 * h - frame) * j->amplitude_step;
        p = frame;
        level = h > 0 ? frame * 255 / (2 * h) : 255;
    }
    const double w = j->wavelength > 0 ? j->wavelength : 1;
    const int m = j->max_radius, W = j->width, H = j->height;
    const double *sine = j->sine;
    const int *dist = j->distances;
    const int cx = j->centre_x, cy = j->centre_y;
    if (!dist || !sine) return 1;
    // the displacement factor depends on the distance alone
    auto factor = [&](int d) {
        double l = std::fmod(d / w * TWO_PI - p, TWO_PI);
        if (l < 0) l += TWO_PI;
        double o = double(m - d) / m * A * sine[trig_index(l)];
        if (d != 0) o = o * w / d;
        return o;
    };
    auto place = [&](int x, int y, double o, int *sx, int *sy) {
        *sx = clamp_pos((x - cx) * o + x, W - 1);
        *sy = clamp_pos((y - cy) * o + y, H - 1);
    };
    auto note_last = [&](int n, const int *xs, const int *ys) {
        if (!j->window.on && n > 0) j->last_sx = xs[n - 1], j->last_sy = ys[n - 1];
    };
    // the fast path takes each distance's factor from a table made once per frame, for the distances
    // a pixel of the written span can have
    const Span span = written_span(j->window, W, H);
    if (span.empty()) return 1;
    const auto farthest = [](int64_t a, int64_t b, int64_t c) {
        return std::max(std::abs(a - c), std::abs(b - 1 - c));
    };
    const int64_t far_x = farthest(span.x0, span.x1, cx), far_y = farthest(span.y0, span.y1, cy);
    std::unique_ptr<double[]> factors;
    int64_t table_size = 0;
    if (m > 0 && fast_paths() && far_x < MAX_TABLE_DISTANCE && far_y < MAX_TABLE_DISTANCE) {
        table_size = whole_sqrt(far_x * far_x + far_y * far_y) + 1;
        factors.reset(new (std::nothrow) double[size_t(table_size)]);
        if (!factors) table_size = 0;
        for (int64_t d = 0; d < table_size; d++)
            factors[d] = factor(int(d));
    }
    if (table_size > 0) {
        const double *o = factors.get();
        const bool avx2 = avx2_paths();
        return displace<T>(*j, level, [&](int y, int x0, int x1, int *xs, int *ys) {
            const int *row = dist + int64_t(y) * W;
            auto one = [&](int x) {
                const int d = row[x];
                place(x, y, d >= 0 && d < table_size ? o[d] : factor(d), &xs[x - x0], &ys[x - x0]);
            };
            if (avx2)
                ripple_row_avx2(row, o, table_size, W, H, y, x0, x1, cx, cy, xs, ys, one);
            else
                for (int x = x0; x < x1; x++)
                    one(x);
            note_last(x1 - x0, xs, ys);
        });
    }
    return displace<T>(*j, level, [&](int y, int x0, int x1, int *xs, int *ys) {
        for (int x = x0; x < x1; x++) {
            if (m <= 0)
                xs[x - x0] = x, ys[x - x0] = y;
            else
                place(x, y, factor(dist[int64_t(y) * W + x]), &xs[x - x0], &ys[x - x0]);
        }
        note_last(x1 - x0, xs, ys);
    });
}

template <typename T> int swirl(qmSwirlJob *j, int frame) {
    const int a = frame < 360 ? frame : 720 - frame;
    const int level = frame * 255 / 720;
    const int W = j->width, H = j->height;
    if (W <= 0 || H <= 0 || !j->sine || !j->cosine) return 1;
    const Span span = written_span(j->window, W, H);
    if (span.empty()) return 1;
    const double cx = W / 2.0, cy = H / 2.0;
    const double kx = W > H ? 1 : double(H) / W, ky = W > H ? double(W) / H : 1;
    const double r = std::max(cx, cy);
    const double rad = a * M_PI / 180;
    // the turn depends on the whole distance t from the centre alone
    auto turn = [&](double t, double *sn, double *cs) {
        const double f = 1 - t / r;
        const double b = rad * (f * f);
        if (a >= 0) {
            const int k = trig_index(b);
            *sn = j->sine[k], *cs = j->cosine[k];
        } else {
            *sn = std::sin(b), *cs = std::cos(b);
        }
    };
    auto place = [&](double u, double v, double sn, double cs, int *sx, int *sy) {
        *sx = clamp_pos((u * cs - v * sn) / kx + cx, W - 1);
        *sy = clamp_pos((v * cs + u * sn) / ky + cy, H - 1);
    };
    // the fast path turns by a table over the distances [first, end) inside the circle, made once per
    // frame; a window needs only those from its nearest point to its farthest corner (one more each way
    // for a square root rounded the other way)
    int64_t first = 0, end = whole_sqrt(int64_t(r * r)) + 1;
    if (j->window.on) {
        // the nearest and farthest offsets of [a, b) from the centre c, scaled by k
        const auto reach = [](int a, int b, double c, double k, double *near, double *far) {
            const double ends[2] = {std::abs((a - c) * k), std::abs((b - 1 - c) * k)};
            *near = c >= a && c <= b - 1 ? 0 : std::min(ends[0], ends[1]);
            *far = std::max(ends[0], ends[1]);
        };
        double un, uf, vn, vf;
        reach(span.x0, span.x1, cx, kx, &un, &uf);
        reach(span.y0, span.y1, cy, ky, &vn, &vf);
        const double near = un * un + vn * vn, far = uf * uf + vf * vf;
        if (far < r * r) end = std::min(end, whole_sqrt(int64_t(far)) + 2);
        // wholly outside the circle: nothing turns, and one entry serves the vector rows' idle lanes
        if (near < r * r)
            first = std::min(std::max<int64_t>(whole_sqrt(int64_t(near)) - 1, 0), end - 1);
        else
            end = 1;
    }
    std::unique_ptr<double[]> turns;
    if (fast_paths()) turns.reset(new (std::nothrow) double[size_t(end - first) * 2]);
    if (turns) {
        double *pairs = turns.get();
        for (int64_t t = first; t < end; t++)
            turn(double(t), &pairs[2 * (t - first)], &pairs[2 * (t - first) + 1]);
        const SwirlRow rows = {cx, cy, kx, ky, r * r, pairs, W, H, int(first)};
        const bool avx2 = avx2_paths(), avx512 = avx512_paths();
        return displace<T>(*j, level, [&](int y, int x0, int x1, int *xs, int *ys) {
            const double v = (y - cy) * ky, vv = v * v;
            auto one = [&](int x) {
                const double u = (x - cx) * kx;
                const double q = u * u + vv;
                if (q >= rows.rr) {
                    xs[x - x0] = x, ys[x - x0] = y;
                    return;
                }
                const int64_t t = whole_sqrt(int64_t(q)) - first;
                place(u, v, pairs[2 * t], pairs[2 * t + 1], &xs[x - x0], &ys[x - x0]);
            };
            if (avx512)
                swirl_row_avx512(rows, y, x0, x1, xs, ys, one);
            else if (avx2)
                swirl_row_avx2(rows, y, x0, x1, xs, ys, one);
            else
                for (int x = x0; x < x1; x++)
                    one(x);
        });
    }
    return displace<T>(*j, level, [&](int y, int x0, int x1, int *xs, int *ys) {
        for (int x = x0; x < x1; x++) {
            const double u = (x - cx) * kx, v = (y - cy) * ky;
            const double q = u * u + v * v;
            if (q >= r * r) {
                xs[x - x0] = x, ys[x - x0] = y;
                continue;
            }
            double sn, cs;
            turn(double(whole_sqrt(int64_t(q))), &sn, &cs);
            place(u, v, sn, cs, &xs[x - x0], &ys[x - x0]);
        }
    });
}

} // namespace

int64_t isqrt(int64_t n) {
    return whole_sqrt(n);
}

void ripple_prepare(qmRippleJob *j) {
    fill_trig(j->sine, nullptr);
    if (!j->distances) return;
    int *d = j->distances;
    for (int y = 0; y < j->height; y++)
        for (int x = 0; x < j->width; x++) {
            const int64_t dx = x - j->centre_x, dy = y - j->centre_y;
            *d++ = int(isqrt(dy * dy + dx * dx));
        }
}

void swirl_prepare(qmSwirlJob *j) {
    fill_trig(j->sine, j->cosine);
}

int ripple_pixels32(qmRippleJob *j, int frame) {
    return ripple<uint32_t>(j, frame);
}
int ripple_pixels16(qmRippleJob *j, int frame) {
    return ripple<uint16_t>(j, frame);
}
int swirl_pixels32(qmSwirlJob *j, int frame) {
    return swirl<uint32_t>(j, frame);
}
int swirl_pixels16(qmSwirlJob *j, int frame) {
    return swirl<uint16_t>(j, frame);
}
