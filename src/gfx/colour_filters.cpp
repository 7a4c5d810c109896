// Colour filter kernels: solarize, gamma tables, HSV contrast, HSL modulation, sepia, the levels
// stretch and the black-and-white output of dithered pens, each for 32-bit and 16-bit pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfx/fx_kernels.h"
#include "gfx/kernels_internal.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

using namespace gfxk;

namespace {

// Runs fn(r, g, b) on the 8-bit channels of every pixel and writes the result back (alpha byte 0).
template <typename Fn> void each_rgb32(uint32_t *pixels, int width, int height, int ppr, int format, Fn fn) {
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            const uint32_t c = to_rgb(format, p[x]);
            int r = int(c >> 16 & 255), g = int(c >> 8 & 255), b = int(c & 255);
            fn(r, g, b);
            p[x] = from_rgb(format, uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
        }
    }
}

// The same on 16-bit pixels: channels are the R5G6B5 fields shifted up, packed back from the top bits.
template <typename Fn> void each_rgb16(uint16_t *pixels, int width, int height, int ppr, int format, Fn fn) {
    for (int y = 0; y < height; y++) {
        uint16_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            const uint32_t v = pix16_to_rgb565(format, p[x]);
            int r = int(v >> 11) << 3, g = int(v >> 5 & 63) << 2, b = int(v & 31) << 3;
            fn(r, g, b);
            p[x] = uint16_t(
                rgb565_to_pix16(format, uint32_t(r >> 3) << 11 | uint32_t(g >> 2) << 5 | uint32_t(b >> 3)));
        }
    }
}

template <typename Fn>
void each_rgb(void *pixels, int width, int height, int ppr, int format, int bpp, Fn fn) {
    if (bpp == 4)
        each_rgb32(static_cast<uint32_t *>(pixels), width, height, ppr, format, fn);
    else if (bpp == 2)
        each_rgb16(static_cast<uint16_t *>(pixels), width, height, ppr, format, fn);
}

inline int clamp_trunc(double v) {
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return int(v);
}

// Brightness as the levels stretch and the oil paint see it.
inline int brightness(int r, int g, int b) {
    return int(0.299 * r + 0.587 * g + 0.114 * b) & 0xFF;
}

void sepia_channels(int &r, int &g, int &b, int t) {
    const double Y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double T = t;
    r = clamp_trunc(Y > T ? 255 : Y + 255 - T);
    g = clamp_trunc(Y > 7 * T / 6 ? 255 : Y + 255 - 7 * T / 6);
    b = clamp_trunc(Y < T / 6 ? 0 : Y - T / 6);
    const int floor7 = clamp_trunc(T / 7);
    if (g < T / 7) g = floor7;
    if (b < T / 7) b = floor7;
}

} // namespace

void solarize_pixels32(uint32_t *pixels, int width, int height, int ppr, int format, int threshold) {
    each_rgb32(pixels, width, height, ppr, format, [threshold](int &r, int &g, int &b) {
        if (r > threshold) r = 255 - r;
        if (g > threshold) g = 255 - g;
        if (b > threshold) b = 255 - b;
    });
}

void solarize_pixels16(uint16_t *pixels, int width, int height, int ppr, int format, int threshold) {
    // the fields inverted bit for bit: 248 - v and 252 - v on the widened values
    each_rgb16(pixels, width, height, ppr, format, [threshold](int &r, int &g, int &b) {
        if (r > threshold) r = 248 - r;
        if (g > threshold) g = 252 - g;
        if (b > threshold) b = 248 - b;
    });
}

namespace {
void gamma_run(const qmGammaJob *j, int bpp) {
    const int f = j->flags;
    each_rgb(j->pixels, j->width, j->height, j->pixels_per_row, j->format, bpp,
             [j, f](int &r, int &g, int &b) {
                 if (f & 1) r = j->red[r];
                 if (f & 2) g = j->green[g];
                 if (f & 4) b = j->blue[b];
             });
}
} // namespace

void gamma_pixels32(const qmGammaJob *j) {
    gamma_run(j, 4);
}
void gamma_pixels16(const qmGammaJob *j) {
    gamma_run(j, 2);
}

namespace {

// The new HSV value of a pixel whose largest channel is mx: the sine curve of one step.
double contrast_value(int mx, int direction) {
    const double V = mx / 255.0;
    const double v = V + direction * 0.5 * ((std::sin((V - 0.5) * M_PI) + 1) * 0.5 - V);
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

// The pixel with its HSV value replaced by v (hue and saturation kept).
void contrast_hsv(int *R, int *G, int *B, double v) {
    const int r = *R, g = *G, b = *B;
    const int mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
    double H = 0, S = 0;
    if (mx != 0) {
        S = double(mx - mn) / mx;
        if (mx != mn) {
            const double d = mx - mn;
            if (mx == r)
                H = (g - b) / d;
            else if (mx == g)
                H = (b - r) / d + 2;
            else
                H = (r - g) / d + 4;
            H /= 6;
            if (H < 0) H += 1;
        }
    }
    if (S == 0) {
        const int c = int(std::min(255.0, v * 255));
        *R = *G = *B = c;
        return;
    }
    const double h6 = (H - std::floor(H)) * 6;
    const int i = int(h6);
    const double f = h6 - std::floor(h6);
    const double p = (1 - S) * v, q = (1 - S * f) * v, t = (1 - S * (1 - f)) * v;
    double rr, gg, bb;
    switch (i) {
    case 0: rr = v, gg = t, bb = p; break;
    case 1: rr = q, gg = v, bb = p; break;
    case 2: rr = p, gg = v, bb = t; break;
    case 3: rr = p, gg = q, bb = v; break;
    case 4: rr = t, gg = p, bb = v; break;
    default: rr = v, gg = p, bb = q; break;
    }
    *R = clamp_trunc(rr * 255), *G = clamp_trunc(gg * 255), *B = clamp_trunc(bb * 255);
}

// The new value depends on the largest channel alone: one table per call, from the same expression,
// holds every value a pixel can ask for, so the sine runs 256 times instead of once per pixel.
struct ContrastTable {
    double v[256];
    explicit ContrastTable(int direction) {
        for (int m = 0; m < 256; m++)
            v[m] = contrast_value(m, direction);
    }
    void apply(int &r, int &g, int &b) const { contrast_hsv(&r, &g, &b, v[std::max(r, std::max(g, b))]); }
};

#if defined(__SSE2__)
#define QM_AVX2 __attribute__((target("avx2")))

// Four 32-bit lane masks widened to four double lanes.
QM_AVX2 inline __m256d lanes(__m128i m) {
    return _mm256_castsi256_pd(_mm256_cvtepi32_epi64(m));
}
QM_AVX2 inline __m256d pick(__m256d a, __m256d b, __m256d m) {
    return _mm256_blendv_pd(a, b, m);
}
QM_AVX2 inline __m256d sextant(__m128i i, int k) {
    return lanes(_mm_cmpeq_epi32(i, _mm_set1_epi32(k)));
}
// clamp_trunc(x * 255) on four lanes: NaN and values below 0 give 0.
QM_AVX2 inline __m128i clamp_trunc4(__m256d x) {
    const __m256d k255 = _mm256_set1_pd(255);
    x = _mm256_mul_pd(x, k255);
    x = _mm256_and_pd(x, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ));
    return _mm256_cvttpd_epi32(_mm256_min_pd(x, k255));
}

// contrast_hsv on four 0x00RRGGBB pixels at once, lane by lane the same operations in the same order
// (the hue's floor is 0 and the sextant's floor is its truncation, as H lies in 0..1 and h6 in 0..6).
QM_AVX2 __m128i contrast_hsv4(__m128i px, const double *table) {
    const __m128i byte = _mm_set1_epi32(255);
    const __m128i r = _mm_and_si128(_mm_srli_epi32(px, 16), byte),
                  g = _mm_and_si128(_mm_srli_epi32(px, 8), byte), b = _mm_and_si128(px, byte);
    const __m128i mx = _mm_max_epi32(r, _mm_max_epi32(g, b)), mn = _mm_min_epi32(r, _mm_min_epi32(g, b));
    const __m128i is_r = _mm_cmpeq_epi32(mx, r), is_g = _mm_andnot_si128(is_r, _mm_cmpeq_epi32(mx, g));
    const __m128i is_b = _mm_andnot_si128(_mm_or_si128(is_r, is_g), _mm_set1_epi32(-1));
    const __m128i num = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(is_r, _mm_sub_epi32(g, b)), _mm_and_si128(is_g, _mm_sub_epi32(b, r))),
        _mm_and_si128(is_b, _mm_sub_epi32(r, g)));
    const __m128i off =
        _mm_or_si128(_mm_and_si128(is_g, _mm_set1_epi32(2)), _mm_and_si128(is_b, _mm_set1_epi32(4)));
    const __m256d zero = _mm256_setzero_pd();
    const __m256d d = _mm256_cvtepi32_pd(_mm_sub_epi32(mx, mn));
    const __m256d S = _mm256_div_pd(d, _mm256_cvtepi32_pd(mx));
    __m256d H = _mm256_add_pd(_mm256_div_pd(_mm256_cvtepi32_pd(num), d), _mm256_cvtepi32_pd(off));
    H = _mm256_div_pd(H, _mm256_set1_pd(6));
    const __m256d one = _mm256_set1_pd(1);
    H = _mm256_add_pd(H, _mm256_and_pd(_mm256_cmp_pd(H, zero, _CMP_LT_OQ), one));
    const __m256d h6 = _mm256_mul_pd(H, _mm256_set1_pd(6));
    const __m128i i = _mm256_cvttpd_epi32(h6);
    const __m256d f = _mm256_sub_pd(h6, _mm256_cvtepi32_pd(i));
    const __m256d v =
        _mm256_mask_i32gather_pd(zero, table, mx, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
    const __m256d p = _mm256_mul_pd(_mm256_sub_pd(one, S), v);
    const __m256d q = _mm256_mul_pd(_mm256_sub_pd(one, _mm256_mul_pd(S, f)), v);
    const __m256d t = _mm256_mul_pd(_mm256_sub_pd(one, _mm256_mul_pd(S, _mm256_sub_pd(one, f))), v);
    const __m256d i0 = sextant(i, 0), i1 = sextant(i, 1), i2 = sextant(i, 2), i3 = sextant(i, 3),
                  i4 = sextant(i, 4);
    // the default sextant first, then 0 to 4 over it
    __m256d R = v, G = p, B = q;
    R = pick(pick(pick(pick(pick(R, v, i0), q, i1), p, i2), p, i3), t, i4);
    G = pick(pick(pick(pick(pick(G, t, i0), v, i1), v, i2), q, i3), p, i4);
    B = pick(pick(pick(pick(pick(B, p, i0), p, i1), t, i2), v, i3), v, i4);
    const __m256d grey = lanes(_mm_cmpeq_epi32(mx, mn));
    R = pick(R, v, grey), G = pick(G, v, grey), B = pick(B, v, grey);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(clamp_trunc4(R), 16), _mm_slli_epi32(clamp_trunc4(G), 8)),
                        clamp_trunc4(B));
}

// 0x00RRGGBB pixels (format 10) four at a time; the rest of a row through the table.
QM_AVX2 void contrast_rows_avx2(uint32_t *pixels, int width, int height, int ppr, const ContrastTable &t) {
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + x), contrast_hsv4(in, t.v));
        }
        for (; x < width; x++) {
            int r = int(p[x] >> 16 & 255), g = int(p[x] >> 8 & 255), b = int(p[x] & 255);
            t.apply(r, g, b);
            p[x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
    }
}
#endif

} // namespace

void contrast_pixel(int *R, int *G, int *B, int direction) {
    contrast_hsv(R, G, B, contrast_value(std::max(*R, std::max(*G, *B)), direction));
}

void contrast_pixels32(uint32_t *pixels, int width, int height, int ppr, int format, int direction) {
    const ContrastTable t(direction);
#if defined(__SSE2__)
    if (format == PIXFMT_ARGB32 && avx2_level()) return contrast_rows_avx2(pixels, width, height, ppr, t);
#endif
    each_rgb32(pixels, width, height, ppr, format, [&t](int &r, int &g, int &b) { t.apply(r, g, b); });
}

void contrast_pixels16(uint16_t *pixels, int width, int height, int ppr, int format, int direction) {
    const ContrastTable t(direction);
    each_rgb16(pixels, width, height, ppr, format, [&t](int &r, int &g, int &b) { t.apply(r, g, b); });
}

void rgb_to_hsl(int R, int G, int B, double *hue, double *saturation, double *lightness) {
    const double r = R * 0.00392156862745098, g = G * 0.00392156862745098, b = B * 0.00392156862745098;
    const double mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
    const double L = (mn + mx) / 2;
    double H = 0, S = 0;
    if (mx != mn) {
        const double d = mx - mn;
        S = L < 0.5 ? d / (mn + mx) : d / (2 - mx - mn);
        const double dr = (mx - r) / 6 + d / 2, dg = (mx - g) / 6 + d / 2, db = (mx - b) / 6 + d / 2;
        if (mx == r)
            H = (db - dg) / d;
        else if (mx == g)
            H = 1.0 / 3 + (dr - db) / d;
        else
            H = 2.0 / 3 + (dg - dr) / d;
        if (H < 0) H += 1;
        if (H > 1) H -= 1;
    }
    *hue = H, *saturation = S, *lightness = L;
}

namespace {
double wrap01(double x) {
    if (!std::isfinite(x)) return 0;
    // far values first come near by fmod, so that the loops stay short
    if (x < -4 || x > 4) x = std::fmod(x, 1.0);
    while (x < 0)
        x += 1;
    while (x > 1)
        x -= 1;
    return x;
}
double to_hue(double p, double q, double x) {
    x = wrap01(x);
    if (6 * x < 1) return p + (q - p) * 6 * x;
    if (2 * x < 1) return q;
    if (3 * x < 2) return p + (q - p) * (2.0 / 3 - x) * 6;
    return p;
}
} // namespace

void modulate_pixel(int *R, int *G, int *B, int hue, int saturation, int brightness_pc) {
    double H, S, L;
    rgb_to_hsl(*R, *G, *B, &H, &S, &L);
    H = wrap01(H + (hue * 0.01 - 1) * 0.5);
    S = S * saturation * 0.01;
    L = L * brightness_pc * 0.01;
    if (S == 0) {
        *R = *G = *B = clamp_trunc(L * 255);
        return;
    }
    const double q = L <= 0.5 ? L * (1 + S) : L + S - L * S;
    const double p = 2 * L - q;
    *R = clamp_trunc(to_hue(p, q, H + 1.0 / 3) * 255);
    *G = clamp_trunc(to_hue(p, q, H) * 255);
    *B = clamp_trunc(to_hue(p, q, H - 1.0 / 3) * 255);
}

namespace {

void modulate_run(const qmModulateJob *j, int bpp) {
    const int h = j->hue, s = j->saturation, l = j->brightness;
    each_rgb(j->pixels, j->width, j->height, j->pixels_per_row, j->format, bpp,
             [h, s, l](int &r, int &g, int &b) { modulate_pixel(&r, &g, &b, h, s, l); });
}

#if defined(__SSE2__)
// wrap01 on four lanes for values that need at most `steps` additions or subtractions of 1 (no fmod):
// each lane takes the same steps as the scalar loops.
QM_AVX2 inline __m256d wrap01_4(__m256d x, int steps) {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1);
    for (int k = 0; k < steps; k++)
        x = _mm256_add_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, zero, _CMP_LT_OQ), one));
    for (int k = 0; k < steps; k++)
        x = _mm256_sub_pd(x, _mm256_and_pd(_mm256_cmp_pd(x, one, _CMP_GT_OQ), one));
    return x;
}

// to_hue on four lanes, its argument brought into 0..1 first (it lies within -1/3 .. 4/3).
QM_AVX2 inline __m256d to_hue4(__m256d p, __m256d q, __m256d x) {
    x = wrap01_4(x, 1);
    const __m256d qp = _mm256_sub_pd(q, p), one = _mm256_set1_pd(1);
    const __m256d rise = _mm256_add_pd(p, _mm256_mul_pd(_mm256_mul_pd(qp, _mm256_set1_pd(6)), x));
    const __m256d fall = _mm256_add_pd(
        p, _mm256_mul_pd(_mm256_mul_pd(qp, _mm256_sub_pd(_mm256_set1_pd(2.0 / 3), x)), _mm256_set1_pd(6)));
    __m256d out =
        pick(p, fall, _mm256_cmp_pd(_mm256_mul_pd(_mm256_set1_pd(3), x), _mm256_set1_pd(2), _CMP_LT_OQ));
    out = pick(out, q, _mm256_cmp_pd(_mm256_mul_pd(_mm256_set1_pd(2), x), one, _CMP_LT_OQ));
    return pick(out, rise, _mm256_cmp_pd(_mm256_mul_pd(_mm256_set1_pd(6), x), one, _CMP_LT_OQ));
}

// rgb_to_hsl and modulate_pixel on four 0x00RRGGBB pixels, lane by lane the same operations in the same
// order. shift is the hue's (hue x 0.01 - 1) x 0.5, within -2 .. 2.
QM_AVX2 __m128i modulate4(__m128i px, double shift, int saturation, int brightness) {
    const __m128i byte = _mm_set1_epi32(255);
    const __m128i R8 = _mm_and_si128(_mm_srli_epi32(px, 16), byte),
                  G8 = _mm_and_si128(_mm_srli_epi32(px, 8), byte), B8 = _mm_and_si128(px, byte);
    const __m128i max8 = _mm_max_epi32(R8, _mm_max_epi32(G8, B8)),
                  min8 = _mm_min_epi32(R8, _mm_min_epi32(G8, B8));
    const __m128i mid8 = _mm_sub_epi32(_mm_add_epi32(R8, _mm_add_epi32(G8, B8)), _mm_add_epi32(max8, min8));
    const __m256d k = _mm256_set1_pd(0.00392156862745098);
    auto scaled = [k](__m128i c) QM_AVX2 { return _mm256_mul_pd(_mm256_cvtepi32_pd(c), k); };
    const __m256d r = scaled(R8), g = scaled(G8), b = scaled(B8), mx = scaled(max8), mn = scaled(min8),
                  mid = scaled(mid8);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1), half = _mm256_set1_pd(0.5);
    const __m256d sum = _mm256_add_pd(mn, mx);
    // halving is exact: x / 2 and x * 0.5 are the same double
    __m256d L = _mm256_mul_pd(sum, half);
    const __m256d d = _mm256_sub_pd(mx, mn);
    const __m256d grey_in = _mm256_cmp_pd(mx, mn, _CMP_EQ_OQ);
    const __m256d below = _mm256_cmp_pd(L, half, _CMP_LT_OQ);
    __m256d S = _mm256_div_pd(d, pick(_mm256_sub_pd(_mm256_sub_pd(_mm256_set1_pd(2), mx), mn), sum, below));
    // (max - c) / 6 + d / 2 per channel takes three values only: d / 2 for the largest (0 / 6 adds
    // nothing), d / 6 + d / 2 for the smallest (max - min is d), and the middle one's own
    const __m256d six = _mm256_set1_pd(6), d2 = _mm256_mul_pd(d, half);
    const __m256d e_min = _mm256_add_pd(_mm256_div_pd(d, six), d2);
    const __m256d e_mid = _mm256_add_pd(_mm256_div_pd(_mm256_sub_pd(mx, mid), six), d2);
    auto delta = [&](__m256d c) QM_AVX2 {
        return pick(pick(e_mid, e_min, _mm256_cmp_pd(c, mn, _CMP_EQ_OQ)), d2,
                    _mm256_cmp_pd(c, mx, _CMP_EQ_OQ));
    };
    const __m256d dr = delta(r), dg = delta(g), db = delta(b);
    const __m256d is_r = _mm256_cmp_pd(mx, r, _CMP_EQ_OQ);
    const __m256d is_g = _mm256_andnot_pd(is_r, _mm256_cmp_pd(mx, g, _CMP_EQ_OQ));
    const __m256d num =
        pick(pick(_mm256_sub_pd(dg, dr), _mm256_sub_pd(dr, db), is_g), _mm256_sub_pd(db, dg), is_r);
    const __m256d q_of = _mm256_div_pd(num, d);
    const __m256d base = pick(_mm256_set1_pd(2.0 / 3), _mm256_set1_pd(1.0 / 3), is_g);
    __m256d H = pick(_mm256_add_pd(base, q_of), q_of, is_r);
    H = _mm256_add_pd(H, _mm256_and_pd(_mm256_cmp_pd(H, zero, _CMP_LT_OQ), one));
    H = _mm256_sub_pd(H, _mm256_and_pd(_mm256_cmp_pd(H, one, _CMP_GT_OQ), one));
    H = _mm256_andnot_pd(grey_in, H), S = _mm256_andnot_pd(grey_in, S);
    // modulate_pixel
    H = wrap01_4(_mm256_add_pd(H, _mm256_set1_pd(shift)), 3);
    const __m256d pc = _mm256_set1_pd(0.01);
    S = _mm256_mul_pd(_mm256_mul_pd(S, _mm256_set1_pd(saturation)), pc);
    L = _mm256_mul_pd(_mm256_mul_pd(L, _mm256_set1_pd(brightness)), pc);
    const __m256d q = pick(_mm256_sub_pd(_mm256_add_pd(L, S), _mm256_mul_pd(L, S)),
                           _mm256_mul_pd(L, _mm256_add_pd(one, S)), _mm256_cmp_pd(L, half, _CMP_LE_OQ));
    const __m256d p = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(2), L), q);
    const __m256d third = _mm256_set1_pd(1.0 / 3), grey = _mm256_cmp_pd(S, zero, _CMP_EQ_OQ);
    const __m256d R = pick(to_hue4(p, q, _mm256_add_pd(H, third)), L, grey);
    const __m256d G = pick(to_hue4(p, q, H), L, grey);
    const __m256d B = pick(to_hue4(p, q, _mm256_sub_pd(H, third)), L, grey);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi32(clamp_trunc4(R), 16), _mm_slli_epi32(clamp_trunc4(G), 8)),
                        clamp_trunc4(B));
}

QM_AVX2 void modulate_rows_avx2(const qmModulateJob *j, double shift) {
    for (int y = 0; y < j->height; y++) {
        uint32_t *p = static_cast<uint32_t *>(j->pixels) + int64_t(y) * j->pixels_per_row;
        int x = 0;
        for (; x + 4 <= j->width; x += 4) {
            const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(p + x),
                             modulate4(in, shift, j->saturation, j->brightness));
        }
        for (; x < j->width; x++) {
            int r = int(p[x] >> 16 & 255), g = int(p[x] >> 8 & 255), b = int(p[x] & 255);
            modulate_pixel(&r, &g, &b, j->hue, j->saturation, j->brightness);
            p[x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
    }
}
#endif

} // namespace

void modulate_pixels32(const qmModulateJob *j) {
#if defined(__SSE2__)
    // hue shifts beyond two turns take the scalar loop's fmod
    const double shift = (j->hue * 0.01 - 1) * 0.5;
    if (j->format == PIXFMT_ARGB32 && shift >= -2 && shift <= 2 && avx2_level())
        return modulate_rows_avx2(j, shift);
#endif
    modulate_run(j, 4);
}
void modulate_pixels16(const qmModulateJob *j) {
    modulate_run(j, 2);
}

void sepia_pixels32(uint32_t *pixels, int width, int height, int ppr, int format, int threshold) {
    each_rgb32(pixels, width, height, ppr, format,
               [threshold](int &r, int &g, int &b) { sepia_channels(r, g, b, threshold); });
}

void sepia_pixels16(uint16_t *pixels, int width, int height, int ppr, int format, int threshold) {
    each_rgb16(pixels, width, height, ppr, format,
               [threshold](int &r, int &g, int &b) { sepia_channels(r, g, b, threshold); });
}

void levels_stretch(const qmLevelsJob *j) {
    const int bpp = j->bytes_per_pixel;
    if ((bpp != 2 && bpp != 4) || j->width <= 0 || j->height <= 0) return;
    int64_t hist[256] = {};
    auto count = [&hist](int &r, int &g, int &b) { hist[brightness(r, g, b)]++; };
    // counting only: a copy of each channel goes back unchanged
    if (bpp == 4) {
        for (int y = 0; y < j->height; y++) {
            const uint32_t *p = static_cast<const uint32_t *>(j->pixels) + int64_t(y) * j->pixels_per_row;
            for (int x = 0; x < j->width; x++) {
                const uint32_t c = to_rgb(j->format, p[x]);
                int r = int(c >> 16 & 255), g = int(c >> 8 & 255), b = int(c & 255);
                count(r, g, b);
            }
        }
    } else {
        for (int y = 0; y < j->height; y++) {
            const uint16_t *p = static_cast<const uint16_t *>(j->pixels) + int64_t(y) * j->pixels_per_row;
            for (int x = 0; x < j->width; x++) {
                const uint32_t v = pix16_to_rgb565(j->format, p[x]);
                int r = int(v >> 11) << 3, g = int(v >> 5 & 63) << 2, b = int(v & 31) << 3;
                count(r, g, b);
            }
        }
    }
    const int64_t total = int64_t(j->width) * j->height;
    // no level meets a condition: that end stays at the far side, which leaves the pixels as they are
    int black = 255, white = 0;
    int64_t sum = 0;
    for (int i = 0; i < 256; i++) {
        sum += hist[i];
        if (sum > j->black_point) {
            black = i;
            break;
        }
    }
    sum = 0;
    for (int i = 255; i >= 0; i--) {
        sum += hist[i];
        if (sum > total - j->white_point) {
            white = i;
            break;
        }
    }
    if (black >= white) return;
    uint8_t table[256];
    for (int i = 0; i < 256; i++)
        table[i] = i < black ? 0 : i > white ? 255 : uint8_t(int((i - black) * 255.0 / (white - black)));
    each_rgb(j->pixels, j->width, j->height, j->pixels_per_row, j->format, bpp,
             [&table](int &r, int &g, int &b) { r = table[r], g = table[g], b = table[b]; });
}

void mono_expand32(uint32_t *pixels, const uint8_t *pens, int width, int height, int ppr, int format) {
    const uint32_t white = format == PIXFMT_BGRA32 || format == PIXFMT_RGBA32 ? 0xFFFFFF00u : 0x00FFFFFFu;
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        const uint8_t *s = pens + int64_t(y) * width;
        for (int x = 0; x < width; x++)
            p[x] = s[x] ? white : 0;
    }
}

void mono_expand16(uint16_t *pixels, const uint8_t *pens, int width, int height, int ppr) {
    for (int y = 0; y < height; y++) {
        uint16_t *p = pixels + int64_t(y) * ppr;
        const uint8_t *s = pens + int64_t(y) * width;
        for (int x = 0; x < width; x++)
            p[x] = s[x] ? 0xFFFF : 0;
    }
}
