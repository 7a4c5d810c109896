// AVX-512 paths (F and BW), each function built for them by its own attribute and picked only when the
// processor has both; each gives bit for bit what its generic loop gives. Sixteen pixels a step, and
// the row's last pixels through masked loads and stores, which touch no memory outside the row.
// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined value, which its
// -Wmaybe-uninitialized reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "gfx/kernels_internal.h"

namespace {

#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vl")))

inline uint32_t colour_bytes(int format) {
    return (format == PIXFMT_BGRA32 || format == PIXFMT_RGBA32) ? 0xFFFFFF00u : 0x00FFFFFFu;
}

// Sixteen pixels of kernel 0: d * (256 - a) + s * a over 256 in each colour byte, the fourth byte 0;
// alpha 255 takes the source pixel and alpha 0 keeps the target's, whole.
AVX512 inline __m512i blend16(__m512i sv, __m512i dv, __m128i av, __m512i keep) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i c256 = _mm512_set1_epi16(256);
    const __m512i a32 = _mm512_cvtepu8_epi32(av);
    const __m512i a2 = _mm512_or_si512(a32, _mm512_slli_epi32(a32, 16));
    const __m512i alo = _mm512_unpacklo_epi32(a2, a2), ahi = _mm512_unpackhi_epi32(a2, a2);
    const __m512i slo = _mm512_unpacklo_epi8(sv, zero), shi = _mm512_unpackhi_epi8(sv, zero);
    const __m512i dlo = _mm512_unpacklo_epi8(dv, zero), dhi = _mm512_unpackhi_epi8(dv, zero);
    const __m512i lo = _mm512_srli_epi16(
        _mm512_add_epi16(_mm512_mullo_epi16(dlo, _mm512_sub_epi16(c256, alo)), _mm512_mullo_epi16(slo, alo)),
        8);
    const __m512i hi = _mm512_srli_epi16(
        _mm512_add_epi16(_mm512_mullo_epi16(dhi, _mm512_sub_epi16(c256, ahi)), _mm512_mullo_epi16(shi, ahi)),
        8);
    __m512i out = _mm512_and_si512(_mm512_packus_epi16(lo, hi), keep);
    out = _mm512_mask_mov_epi32(out, _mm512_cmpeq_epi32_mask(a32, _mm512_set1_epi32(255)), sv);
    return _mm512_mask_mov_epi32(out, _mm512_cmpeq_epi32_mask(a32, zero), dv);
}

AVX512 void alpha_blend32_avx512(const qmAlphaBlit *b, const void *under, int under_ppr) {
    const __m512i keep = _mm512_set1_epi32(int(colour_bytes(b->format)));
    const __m128i none = _mm_setzero_si128(), all = _mm_set1_epi8(-1);
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = gfxk::at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        const uint8_t *a = gfxk::at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        const uint32_t *u = gfxk::at<uint32_t>(under, b->dst_x, b->dst_y + y, under_ppr);
        uint32_t *d = gfxk::at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        const bool apart = u != d;
        int x = 0;
        for (; x + 16 <= b->width; x += 16) {
            const __m128i av = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(av, none)) == 0xFFFF) {
                if (apart) _mm512_storeu_si512(d + x, _mm512_loadu_si512(u + x));
                continue;
            }
            const __m512i sv = _mm512_loadu_si512(s + x);
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(av, all)) == 0xFFFF) {
                _mm512_storeu_si512(d + x, sv);
                continue;
            }
            _mm512_storeu_si512(d + x, blend16(sv, _mm512_loadu_si512(u + x), av, keep));
        }
        if (x < b->width) {
            // the pixels past the row load as alpha 0, so they keep what lies under and are not stored
            const __mmask16 m = __mmask16((1u << (b->width - x)) - 1);
            const __m128i av = _mm_maskz_loadu_epi8(m, a + x);
            const __m512i sv = _mm512_maskz_loadu_epi32(m, s + x);
            const __m512i dv = _mm512_maskz_loadu_epi32(m, u + x);
            _mm512_mask_storeu_epi32(d + x, m, blend16(sv, dv, av, keep));
        }
    }
}

} // namespace

void gfx_fill_avx512(gfx_kernel_table *t) {
    t->alpha_blend32 = alpha_blend32_avx512;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
