// Planar YUV 4:2:0 frames to pixels of a display format, at the frame's size or scaled by nearest
// neighbour, with the fixed integer coefficients of the studio-range conversion.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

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

// The vector paths. Red and blue share the luma weight 85/73 of their divisors: (1904000 y + P) /
// 1635200 has the floor of (85 y + floor(P / 22400)) / 73, and blue the same over 11200, so both are
// 16-bit sums divided by 73 through a multiply (exact below 73584), 16 or 32 pixels per register; an
// offset of 73 K keeps the sums positive. The chroma terms floor(P / 22400) and floor(P / 11200) are a
// product and a shift, checked for every byte. Green has nearly the same weight: 73 x 3827562 is
// 85 x 3287200 + 26, so with 73 P = c D + R (D = 3287200, 0 <= R < D) its floor is
// floor((85 y + c + [26 y >= D - R]) / 73), the same 16-bit division with a one-step correction.
// c and D - R come once per chroma sample: in the AVX2 rows from a double-precision quotient (73 P is
// a whole number below 2^36, and (73 P + 0.5) / D lies at least 0.5 / D from every whole number, far
// beyond the rounding of the product by 1 / D), in the AVX-512 rows from a single-precision estimate
// that products check, and in the scaled rows from a table. Negative quotients truncate where floors
// go lower, but both clamp to 0.
constexpr int RED_OFFSET = 223, BLUE_OFFSET = 277, GREEN_OFFSET = 172;
constexpr int GREEN_DIVISOR = 3287200;
// 26 y never reaches this, so a larger D - R is held to it to fit 16 bits
constexpr int GREEN_NEVER = 26 * 255 + 1;
// 73 P / D as a sum of products by U and V, for estimates
constexpr float GREEN_V = float(-2672387.0 * 73 / GREEN_DIVISOR),
                GREEN_U = float(-1287801.0 * 73 / GREEN_DIVISOR),
                GREEN_C = float(447306710.0 * 73 / GREEN_DIVISOR);

bool avx2_paths() {
    const char *l = gfx_fast_path_level();
    return std::strcmp(l, "avx2") == 0 || std::strcmp(l, "avx512") == 0;
}

bool avx512_paths() {
    return std::strcmp(gfx_fast_path_level(), "avx512") == 0;
}

// The 16-bit terms of one chroma sample: red, blue, green (each with its 73 K offset) and green's
// correction threshold less one, as the tables of the scaled path hold them.
struct ChromaSample {
    uint16_t red, blue, green, green_step;
};

ChromaSample chroma_sample(int u, int v) {
    const int64_t t = 73 * int64_t(green_part(u, v));
    // floor division of a possibly negative product
    const int64_t c = t >= 0 ? t / GREEN_DIVISOR : -((-t + GREEN_DIVISOR - 1) / GREEN_DIVISOR);
    const int64_t step = std::min<int64_t>(GREEN_DIVISOR - (t - c * GREEN_DIVISOR), GREEN_NEVER);
    return {uint16_t(((1908899 * v - 266023338) >> 14) + 73 * RED_OFFSET),
            uint16_t(((603169 * u - 82626750) >> 12) + 73 * BLUE_OFFSET), uint16_t(c + 73 * GREEN_OFFSET),
            uint16_t(step - 1)};
}

// Every (U, V) pair's terms, indexed by U << 8 | V, for the scaled path, whose pixels each may take
// another chroma sample.
struct ChromaTable {
    ChromaSample at[65536];
    ChromaTable() {
        for (int u = 0; u < 256; u++)
            for (int v = 0; v < 256; v++)
                at[u << 8 | v] = chroma_sample(u, v);
    }
};

const ChromaTable &chroma_table() {
    static const std::unique_ptr<ChromaTable> t(new ChromaTable());
    return *t;
}

#define AVX2 __attribute__((target("avx2")))

// floor(sum / 73) - offset, held to 0..255; sum is 85 y + the chroma term.
AVX2 inline __m256i by_73(__m256i sum, int offset) {
    const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(sum, _mm256_set1_epi16(int16_t(57457))), 6);
    const __m256i v = _mm256_sub_epi16(q, _mm256_set1_epi16(int16_t(offset)));
    return _mm256_min_epi16(_mm256_max_epi16(v, _mm256_setzero_si256()), _mm256_set1_epi16(255));
}

// Sixteen pixels from their luma and their 16-bit chroma terms, stored as 0x00RRGGBB.
AVX2 inline void put16(__m256i y, __m256i red, __m256i blue, __m256i green, __m256i step, uint32_t *out) {
    const __m256i y85 = _mm256_mullo_epi16(y, _mm256_set1_epi16(85));
    const __m256i y26 = _mm256_mullo_epi16(y, _mm256_set1_epi16(26));
    const __m256i r = by_73(_mm256_add_epi16(y85, red), RED_OFFSET);
    const __m256i b = by_73(_mm256_add_epi16(y85, blue), BLUE_OFFSET);
    // the comparison's -1 adds the correction's one
    const __m256i g =
        by_73(_mm256_sub_epi16(_mm256_add_epi16(y85, green), _mm256_cmpgt_epi16(y26, step)), GREEN_OFFSET);
    const __m256i bg = _mm256_or_si256(b, _mm256_slli_epi16(g, 8));
    const __m256i lo = _mm256_unpacklo_epi16(bg, r), hi = _mm256_unpackhi_epi16(bg, r);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 8), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// (m c + a) >> shift + 73 offset on eight chroma bytes, each in both 16-bit halves of its lane, so
// that the lanes line up with the 16 luma pixels of the 8 samples.
AVX2 inline __m256i chroma_term(__m256i c, int m, int a, int shift, int offset) {
    const __m256i t = _mm256_add_epi32(
        _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(c, _mm256_set1_epi32(m)), _mm256_set1_epi32(a)),
                          shift),
        _mm256_set1_epi32(73 * offset));
    return _mm256_or_si256(t, _mm256_slli_epi32(t, 16));
}

// Green's c and D - R - 1 of four chroma samples from their parts.
AVX2 inline void green_terms4(__m128i part, __m128i *c, __m128i *step) {
    const __m256d d = _mm256_set1_pd(GREEN_DIVISOR);
    const __m256d t = _mm256_mul_pd(_mm256_cvtepi32_pd(part), _mm256_set1_pd(73));
    const __m256d q = _mm256_floor_pd(
        _mm256_mul_pd(_mm256_add_pd(t, _mm256_set1_pd(0.5)), _mm256_set1_pd(1.0 / GREEN_DIVISOR)));
    const __m256d s =
        _mm256_min_pd(_mm256_add_pd(_mm256_sub_pd(d, t), _mm256_mul_pd(q, d)), _mm256_set1_pd(GREEN_NEVER));
    *c = _mm256_cvttpd_epi32(q);
    *step = _mm256_cvttpd_epi32(_mm256_sub_pd(s, _mm256_set1_pd(1)));
}

// Green's terms of eight chroma samples, each in both 16-bit halves of its lane.
AVX2 inline void green_terms8(__m256i part, __m256i *green, __m256i *step) {
    __m128i c0, c1, s0, s1;
    green_terms4(_mm256_castsi256_si128(part), &c0, &s0);
    green_terms4(_mm256_extracti128_si256(part, 1), &c1, &s1);
    const __m256i c = _mm256_add_epi32(_mm256_set_m128i(c1, c0), _mm256_set1_epi32(73 * GREEN_OFFSET));
    const __m256i s = _mm256_set_m128i(s1, s0);
    *green = _mm256_or_si256(c, _mm256_slli_epi32(c, 16));
    *step = _mm256_or_si256(s, _mm256_slli_epi32(s, 16));
}

// One row of 0x00RRGGBB pixels from its luma and chroma rows, 16 pixels at a time; returns how many
// were done.
AVX2 int yuv_row_avx2(const uint8_t *Y, const uint8_t *U, const uint8_t *V, uint32_t *out, int W) {
    int c = 0;
    for (; c + 16 <= W; c += 16) {
        const int h = c >> 1;
        const __m256i u = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(U + h)));
        const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(V + h)));
        const __m256i part =
            _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(-2672387)),
                                              _mm256_mullo_epi32(u, _mm256_set1_epi32(-1287801))),
                             _mm256_set1_epi32(447306710));
        __m256i green, step;
        green_terms8(part, &green, &step);
        const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Y + c)));
        put16(y, chroma_term(v, 1908899, -266023338, 14, RED_OFFSET),
              chroma_term(u, 603169, -82626750, 12, BLUE_OFFSET), green, step, out + c);
    }
    return c;
}

// One scaled row from its gathered luma and its pixels' chroma terms, 16 pixels at a time.
AVX2 int scaled_row_avx2(const uint8_t *Y, const ChromaSample *terms, uint32_t *out, int W) {
    int c = 0;
    for (; c + 16 <= W; c += 16) {
        // the four 16-bit terms of 16 pixels, regrouped into one register per term
        const __m256i *t = reinterpret_cast<const __m256i *>(terms + c);
        const __m256i a = _mm256_loadu_si256(t), b = _mm256_loadu_si256(t + 1), d = _mm256_loadu_si256(t + 2),
                      e = _mm256_loadu_si256(t + 3);
        // per 128-bit lane: words of pixels 0..1 | 2..3 in a, 4..5 | 6..7 in b and so on
        const __m256i ab_lo = _mm256_unpacklo_epi16(a, b), ab_hi = _mm256_unpackhi_epi16(a, b);
        const __m256i de_lo = _mm256_unpacklo_epi16(d, e), de_hi = _mm256_unpackhi_epi16(d, e);
        const __m256i ab0 = _mm256_unpacklo_epi16(ab_lo, ab_hi), ab1 = _mm256_unpackhi_epi16(ab_lo, ab_hi);
        const __m256i de0 = _mm256_unpacklo_epi16(de_lo, de_hi), de1 = _mm256_unpackhi_epi16(de_lo, de_hi);
        // ab0: red of pixels (0, 4, 2, 6 | 8, 12, 10, 14) then blue; ab1 green and step; likewise de
        const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        const __m256i rb = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(ab0, de0), order);
        const __m256i bb = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(ab0, de0), order);
        const __m256i gb = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi64(ab1, de1), order);
        const __m256i sb = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi64(ab1, de1), order);
        const __m256i y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(Y + c)));
        put16(y, rb, bb, gb, sb, out + c);
    }
    return c;
}

// GCC 12 takes the undefined first operands of the AVX-512 intrinsics for uninitialised values
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

// The same sums as the AVX2 rows, 32 pixels per register.
AVX512 inline __m512i by_73_x32(__m512i sum, int offset) {
    const __m512i q = _mm512_srli_epi16(_mm512_mulhi_epu16(sum, _mm512_set1_epi16(int16_t(57457))), 6);
    const __m512i v = _mm512_sub_epi16(q, _mm512_set1_epi16(int16_t(offset)));
    return _mm512_min_epi16(_mm512_max_epi16(v, _mm512_setzero_si512()), _mm512_set1_epi16(255));
}

AVX512 inline __m512i chroma_term_x16(__m512i c, int m, int a, int shift, int offset) {
    const __m512i t = _mm512_add_epi32(
        _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(c, _mm512_set1_epi32(m)), _mm512_set1_epi32(a)),
                          shift),
        _mm512_set1_epi32(73 * offset));
    return _mm512_or_si512(t, _mm512_slli_epi32(t, 16));
}

// Green's c and D - R - 1 of 16 chroma samples. c is first estimated in single precision from U and V
// (within 0.01 of 73 P / D, so its floor is c or one off), then R = 73 P - c D is formed in wrapping
// 32-bit products: it is exact, as its true value lies between -D and 2 D, and shows a miss by one.
AVX512 inline void green_terms_x16(__m512i u, __m512i v, __m512i *green, __m512i *step) {
    const __m512 est =
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(GREEN_V)),
                                    _mm512_mul_ps(_mm512_cvtepi32_ps(u), _mm512_set1_ps(GREEN_U))),
                      _mm512_set1_ps(GREEN_C));
    __m512i c = _mm512_cvt_roundps_epi32(est, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512i d = _mm512_set1_epi32(GREEN_DIVISOR);
    const __m512i t =
        _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(v, _mm512_set1_epi32(-2672387 * 73)),
                                          _mm512_mullo_epi32(u, _mm512_set1_epi32(-1287801 * 73))),
                         _mm512_set1_epi32(int32_t(uint32_t(447306710u * 73u))));
    __m512i r = _mm512_sub_epi32(t, _mm512_mullo_epi32(c, d));
    const __mmask16 low = _mm512_cmplt_epi32_mask(r, _mm512_setzero_si512());
    const __mmask16 high = _mm512_cmpge_epi32_mask(r, d);
    c = _mm512_mask_sub_epi32(c, low, c, _mm512_set1_epi32(1));
    c = _mm512_mask_add_epi32(c, high, c, _mm512_set1_epi32(1));
    r = _mm512_mask_add_epi32(r, low, r, d);
    r = _mm512_mask_sub_epi32(r, high, r, d);
    const __m512i g = _mm512_add_epi32(c, _mm512_set1_epi32(73 * GREEN_OFFSET));
    const __m512i s = _mm512_sub_epi32(
        _mm512_min_epi32(_mm512_sub_epi32(d, r), _mm512_set1_epi32(GREEN_NEVER)), _mm512_set1_epi32(1));
    *green = _mm512_or_si512(g, _mm512_slli_epi32(g, 16));
    *step = _mm512_or_si512(s, _mm512_slli_epi32(s, 16));
}

// The chroma terms of one 32-pixel block, each in both 16-bit halves of its sample's lane.
struct ChromaTerms {
    __m512i red, blue, green, step;
};

// Rows r and r + 1 (r even) share their chroma row: with Save the first keeps its terms in saved,
// and with Reuse the second takes them from there instead of working them out again.
enum ChromaMode { COMPUTE, SAVE, REUSE };

template <ChromaMode Mode>
AVX512 int yuv_row_avx512(const uint8_t *Y, const uint8_t *U, const uint8_t *V, uint32_t *out, int W,
                          ChromaTerms *saved) {
    const __m512i first_pixels = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i last_pixels = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    int c = 0;
    for (; c + 32 <= W; c += 32) {
        ChromaTerms t;
        if constexpr (Mode == REUSE) {
            t = saved[c >> 5];
        } else {
            const int h = c >> 1;
            const __m512i u = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(U + h)));
            const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(V + h)));
            t.red = chroma_term_x16(v, 1908899, -266023338, 14, RED_OFFSET);
            t.blue = chroma_term_x16(u, 603169, -82626750, 12, BLUE_OFFSET);
            green_terms_x16(u, v, &t.green, &t.step);
            if constexpr (Mode == SAVE) saved[c >> 5] = t;
        }
        const __m512i y = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(Y + c)));
        const __m512i y85 = _mm512_mullo_epi16(y, _mm512_set1_epi16(85));
        const __m512i y26 = _mm512_mullo_epi16(y, _mm512_set1_epi16(26));
        const __m512i r = by_73_x32(_mm512_add_epi16(y85, t.red), RED_OFFSET);
        const __m512i b = by_73_x32(_mm512_add_epi16(y85, t.blue), BLUE_OFFSET);
        const __m512i gs = _mm512_add_epi16(y85, t.green);
        const __m512i g = by_73_x32(
            _mm512_mask_add_epi16(gs, _mm512_cmpgt_epi16_mask(y26, t.step), gs, _mm512_set1_epi16(1)),
            GREEN_OFFSET);
        const __m512i bg = _mm512_or_si512(b, _mm512_slli_epi16(g, 8));
        // bg and r interleave within each 128-bit lane; the two-source permute puts the lanes in order
        const __m512i lo = _mm512_unpacklo_epi16(bg, r), hi = _mm512_unpackhi_epi16(bg, r);
        _mm512_storeu_si512(out + c, _mm512_permutex2var_epi64(lo, first_pixels, hi));
        _mm512_storeu_si512(out + c + 16, _mm512_permutex2var_epi64(lo, last_pixels, hi));
    }
    return c;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
    const bool avx2 = fast && avx2_paths(), avx512 = fast && avx512_paths();
    // the chroma terms of an even row's blocks, for the odd row after it
    std::unique_ptr<ChromaTerms[]> saved;
    if (avx512) saved.reset(new (std::nothrow) ChromaTerms[size_t(W / 32) + 1]);
    for (int r = 0; r < H; r++) {
        const uint8_t *Y = f->planes[0] + int64_t(r) * f->strides[0];
        const uint8_t *U = f->planes[1] + int64_t(r >> 1) * f->strides[1];
        const uint8_t *V = f->planes[2] + int64_t(r >> 1) * f->strides[2];
        uint8_t *out = row_start(f, r);
        if (t) {
            auto *o = reinterpret_cast<uint32_t *>(out);
            int c = 0;
            if (avx512 && !saved)
                c = yuv_row_avx512<COMPUTE>(Y, U, V, o, W, nullptr);
            else if (avx512)
                c = r & 1 ? yuv_row_avx512<REUSE>(Y, U, V, o, W, saved.get())
                          : yuv_row_avx512<SAVE>(Y, U, V, o, W, saved.get());
            if (avx2) c += yuv_row_avx2(Y + c, U + c / 2, V + c / 2, o + c, W - c);
            for (; c < W; c++) {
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
    // The vector path: the columns once, then per row the sampled luma and, when the chroma row
    // changes, each pixel's chroma terms; a failed allocation falls back to the table loop.
    std::unique_ptr<int[]> columns;
    std::unique_ptr<uint8_t[]> luma;
    std::unique_ptr<ChromaSample[]> terms;
    if (t && avx2_paths()) {
        columns.reset(new (std::nothrow) int[size_t(TW) * 2]);
        luma.reset(new (std::nothrow) uint8_t[size_t(TW)]);
        terms.reset(new (std::nothrow) ChromaSample[size_t(TW)]);
        if (!columns || !luma || !terms) columns.reset();
    }
    const ChromaTable *chroma = columns ? &chroma_table() : nullptr;
    if (columns) {
        int64_t acc = 0;
        for (int c = 0; c < TW; c++, acc += step) {
            columns[c] = std::min(int(acc >> 16), W - 1);
            columns[TW + c] = std::min(int(acc >> 17), (W - 1) >> 1);
        }
    }
    int chroma_row = -1;
    const float row_step = float(H) / float(TH);
    float sum = 0;
    for (int r = 0; r < TH; r++, sum += row_step) {
        // single-precision steps can reach the height on the last rows
        const int sr = std::min(int(sum), H - 1);
        const uint8_t *Y = f->planes[0] + int64_t(sr) * f->strides[0];
        const uint8_t *U = f->planes[1] + int64_t(sr >> 1) * f->strides[1];
        const uint8_t *V = f->planes[2] + int64_t(sr >> 1) * f->strides[2];
        uint8_t *out = row_start(f, r);
        if (chroma) {
            const int *yc = columns.get(), *cc = yc + TW;
            if (sr >> 1 != chroma_row) {
                chroma_row = sr >> 1;
                for (int c = 0; c < TW; c++)
                    terms[c] = chroma->at[U[cc[c]] << 8 | V[cc[c]]];
            }
            for (int c = 0; c < TW; c++)
                luma[c] = Y[yc[c]];
            auto *o = reinterpret_cast<uint32_t *>(out);
            for (int c = scaled_row_avx2(luma.get(), terms.get(), o, TW); c < TW; c++) {
                const int u = U[cc[c]], v = V[cc[c]];
                o[c] = fast_rgb(t->red[v], t->blue[u], green_part(u, v), luma[c]);
            }
            continue;
        }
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
