// AVX2 paths, each function built for AVX2 by its own attribute (so that the inline helpers it shares
// with the other files stay baseline code) and picked only when the processor has AVX2; each gives bit
// for bit what its generic loop gives.
#include <immintrin.h>

#include <cstring>

#include "gfx/kernels_internal.h"

namespace {

#define AVX2 __attribute__((target("avx2")))

// The mask ANDed onto blended pixels. It zeroes the lowest byte of the word for BGRA32 and RGBA32
// and the highest byte for every other format.
inline uint32_t colour_bytes(int format) {
    return (format == PIXFMT_BGRA32 || format == PIXFMT_RGBA32) ? 0xFFFFFF00u : 0x00FFFFFFu;
}

// Each group of eight pixels takes the cheapest route its alpha allows: all 0 copies what lies
// under, all 255 copies the source, and a mixture is computed. The pixels under are addressed with
// the target's coordinates but their own row length, so under may be the target itself or a
// separate image laid out alike.
AVX2 void alpha_blend32_avx2(const qmAlphaBlit *b, const void *under, int under_ppr) {
    const __m256i keep = _mm256_set1_epi32(int(colour_bytes(b->format)));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c256 = _mm256_set1_epi16(256);
    const __m256i c255 = _mm256_set1_epi32(255);
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = gfxk::at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        const uint8_t *a = gfxk::at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        const uint32_t *u = gfxk::at<uint32_t>(under, b->dst_x, b->dst_y + y, under_ppr);
        uint32_t *d = gfxk::at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        // When both pointers meet, a fully transparent group already holds its result and needs no
        // store.
        const bool apart = u != d;
        int x = 0;
        for (; x + 8 <= b->width; x += 8) {
            // Only all zeros and all ones are tested, so the byte order of this word does not
            // matter.
            uint64_t aw;
            std::memcpy(&aw, a + x, 8);
            if (aw == 0) {
                if (apart)
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x),
                                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + x)));
                continue;
            }
            const __m256i sv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + x));
            if (aw == ~uint64_t(0)) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x), sv);
                continue;
            }
            const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(u + x));
            const __m256i a32 =
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(a + x)));
            // Copies the alpha into both 16-bit halves of its lane; unpacking that with itself
            // gives four copies per pixel, one for each widened byte. These unpacks and the later
            // pack all work within 128-bit halves, so the pixels come out in their first order
            // without a permute.
            const __m256i a2 = _mm256_or_si256(a32, _mm256_slli_epi32(a32, 16));
            const __m256i alo = _mm256_unpacklo_epi32(a2, a2), ahi = _mm256_unpackhi_epi32(a2, a2);
            const __m256i slo = _mm256_unpacklo_epi8(sv, zero), shi = _mm256_unpackhi_epi8(sv, zero);
            const __m256i dlo = _mm256_unpacklo_epi8(dv, zero), dhi = _mm256_unpackhi_epi8(dv, zero);
            // The two weights add up to 256, so a sum is at most 255 * 256 = 65280 and fits an
            // unsigned 16-bit lane. With d = 200, s = 100 and a = 64: 200 * 192 + 100 * 64 =
            // 44800, and 44800 >> 8 = 175.
            const __m256i lo =
                _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dlo, _mm256_sub_epi16(c256, alo)),
                                                   _mm256_mullo_epi16(slo, alo)),
                                  8);
            const __m256i hi =
                _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dhi, _mm256_sub_epi16(c256, ahi)),
                                                   _mm256_mullo_epi16(shi, ahi)),
                                  8);
            __m256i out = _mm256_and_si256(_mm256_packus_epi16(lo, hi), keep);
            // The formula falls short at alpha 255: s = 255 over d = 0 gives 65025 >> 8 = 254.
            // Such pixels therefore take the source word, its fourth byte included.
            out = _mm256_blendv_epi8(out, sv, _mm256_cmpeq_epi32(a32, c255));
            // At alpha 0 the colours already equal d, but the mask has cleared the fourth byte;
            // this brings it back.
            out = _mm256_blendv_epi8(out, dv, _mm256_cmpeq_epi32(a32, zero));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x), out);
        }
        // Up to seven pixels are left. The copied job keeps its base pointers and moves its
        // offsets to this row and column; under follows through dst_x and dst_y.
        if (x < b->width) {
            qmAlphaBlit rest = *b;
            rest.src_x += x, rest.alpha_x += x, rest.dst_x += x;
            rest.src_y += y, rest.alpha_y += y, rest.dst_y += y;
            rest.width -= x, rest.height = 1;
            alpha_blend_pixels32_generic(&rest, under, under_ppr);
        }
    }
}

// Rows of eight or more pixels take overlapping stores at both ends and aligned stores between them, so
// no store splits a cache line and no pixel is written one at a time; filling twice writes the same.
AVX2 void fill32_avx2(uint32_t *base, int ppr, int x, int y, int width, int height, uint32_t value) {
    const __m256i v = _mm256_set1_epi32(int(value));
    const __m128i v4 = _mm256_castsi256_si128(v);
    for (int r = 0; r < height; r++) {
        uint32_t *d = base + int64_t(y + r) * ppr + x;
        // Rounding a pointer that is not a multiple of 4 up to a 32-byte boundary would land
        // inside a pixel and shift the pattern, so such rows are written pixel by pixel.
        if (width < 8 || (reinterpret_cast<uintptr_t>(d) & 3)) {
            int i = 0;
            // Widths 4 to 7 are covered by two stores of four that may overlap: width 5 writes
            // pixels 0 to 3, then 1 to 4.
            if (width >= 4 && !(reinterpret_cast<uintptr_t>(d) & 3)) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d), v4);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + width - 4), v4);
                continue;
            }
            for (; i < width; i++)
                d[i] = value;
            continue;
        }
        uint32_t *const end = d + width;
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(d), v);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(end - 8), v);
        // The first 32-byte boundary after d, at most eight pixels on, so the store at d leaves no
        // gap before it. An address ending in 0x10 gives 0x20, four pixels in; an aligned d gives
        // d + 8.
        uint32_t *p = reinterpret_cast<uint32_t *>((reinterpret_cast<uintptr_t>(d) + 32) & ~uintptr_t(31));
        for (; p + 32 <= end; p += 32) {
            _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
            _mm256_store_si256(reinterpret_cast<__m256i *>(p + 8), v);
            _mm256_store_si256(reinterpret_cast<__m256i *>(p + 16), v);
            _mm256_store_si256(reinterpret_cast<__m256i *>(p + 24), v);
        }
        // Whatever remains after this loop is under eight pixels and lies within the store made at
        // end - 8.
        for (; p + 8 <= end; p += 8)
            _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
    }
}

// Byte shuffles of the 32-bit formats: 0xAARRGGBB to the format (store) and back (export).
AVX2 inline __m256i shuffle_for(const int8_t (&m)[16]) {
    // The byte shuffle looks up each 128-bit half separately, so both halves need the same table.
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m));
    return _mm256_broadcastsi128_si256(h);
}

// Memory bytes of 0xAARRGGBB are B, G, R, A; -1 writes 0.
constexpr int8_t store_bgra[16] = {-1, 2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12};
constexpr int8_t store_rgba[16] = {-1, 0, 1, 2, -1, 4, 5, 6, -1, 8, 9, 10, -1, 12, 13, 14};
constexpr int8_t store_abgr[16] = {2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1};
constexpr int8_t export_bgra[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};
constexpr int8_t export_rgba[16] = {1, 2, 3, -1, 5, 6, 7, -1, 9, 10, 11, -1, 13, 14, 15, -1};
constexpr int8_t export_abgr[16] = {2, 1, 0, -1, 6, 5, 4, -1, 10, 9, 8, -1, 14, 13, 12, -1};

AVX2 void argb_store32_avx2(const qmArgbStore *b) {
    __m256i shuf;
    switch (b->format) {
    case PIXFMT_BGRA32: shuf = shuffle_for(store_bgra); break;
    case PIXFMT_RGBA32: shuf = shuffle_for(store_rgba); break;
    case PIXFMT_ABGR32: shuf = shuffle_for(store_abgr); break;
    default: shuf = _mm256_setzero_si256(); break;
    }
    // Formats without a table are copied unchanged, which leaves the zero shuffle set by the
    // default case unused.
    const bool copy = b->format != PIXFMT_BGRA32 && b->format != PIXFMT_RGBA32 && b->format != PIXFMT_ABGR32;
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = gfxk::at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        uint32_t *d = gfxk::at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        int x = 0;
        for (; x + 8 <= b->width; x += 8) {
            __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + x));
            if (!copy) c = _mm256_shuffle_epi8(c, shuf);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x), c);
        }
        for (; x < b->width; x++)
            d[x] = copy ? s[x] : gfxk::from_rgb(b->format, s[x]);
    }
}

// Target rows are packed: each starts r->width words after the one before, with no separate row
// length. Inputs the shuffles do not cover are handed on before any pixel is read.
AVX2 void argb_export_avx2(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr, int bpp,
                           int format) {
    if (bpp == 2 && format == PIXFMT_RGB16) {
        argb_export16_sse2(src, dst, r, src_ppr);
        return;
    }
    if (bpp != 4 || format < PIXFMT_ARGB32 || format > PIXFMT_ABGR32) {
        argb_export_pixels_generic(src, dst, r, src_ppr, bpp, format);
        return;
    }
    // Stays zero for ARGB32, where the loop skips the shuffle.
    __m256i shuf = _mm256_setzero_si256();
    if (format == PIXFMT_BGRA32) shuf = shuffle_for(export_bgra);
    if (format == PIXFMT_RGBA32) shuf = shuffle_for(export_rgba);
    if (format == PIXFMT_ABGR32) shuf = shuffle_for(export_abgr);
    for (int y = 0; y < r->height; y++) {
        const uint32_t *s = gfxk::at<uint32_t>(src, r->x, r->y + y, src_ppr);
        uint32_t *d = dst + int64_t(y) * r->width;
        int x = 0;
        for (; x + 8 <= r->width; x += 8) {
            __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + x));
            if (format != PIXFMT_ARGB32) p = _mm256_shuffle_epi8(p, shuf);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(d + x), p);
        }
        for (; x < r->width; x++) {
            const uint32_t p = s[x];
            // These scalar forms have to agree with the shuffle tables, or the last pixels of a
            // row would differ from the rest.
            switch (format) {
            case PIXFMT_BGRA32: d[x] = __builtin_bswap32(p); break;
            case PIXFMT_RGBA32: d[x] = p >> 8; break;
            case PIXFMT_ABGR32: d[x] = __builtin_bswap32(p) >> 8; break;
            default: d[x] = p; break;
            }
        }
    }
}

// Flips every bit, the fourth byte included, so a second call over the same rectangle restores it.
AVX2 void invert32_avx2(uint32_t *pixels, int width, int height, int ppr) {
    const __m256i ones = _mm256_set1_epi32(-1);
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            __m256i *q = reinterpret_cast<__m256i *>(p + x);
            _mm256_storeu_si256(q, _mm256_xor_si256(_mm256_loadu_si256(q), ones));
        }
        for (; x < width; x++)
            p[x] = ~p[x];
    }
}

} // namespace

// Sets just these entries and leaves the others as they were. gfx_fill_sse2 writes the same ones,
// so on a shared table it has to run first or it would replace them.
void gfx_fill_avx2(gfx_kernel_table *t) {
    t->alpha_blend32 = alpha_blend32_avx2;
    t->fill32 = fill32_avx2;
    t->argb_store32 = argb_store32_avx2;
    t->argb_export = argb_export_avx2;
    t->invert32 = invert32_avx2;
    t->scale_smooth32 = scale_smooth32_avx2;
}
