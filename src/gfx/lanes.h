// Lanes of doubles and 32-bit ints, four wide (AVX2) or eight (AVX-512), as GCC vector types: a kernel
// is written once as a template over the width, and every lane gives the doubles its scalar loop gives. Each
// width's entry point carries its target and `flatten`, which inlines the template and these helpers into it;
// outside such an entry point they are never called. A file that uses them is built as src/gfx/CMakeLists.txt
// says for the lane kernels. GCC on x86-64 only (QM_HAVE_LANES): clang, which builds the fuzz targets,
// refuses the vector arguments between a template body and its targeted helpers, and its builds take the
// generic loops.
#pragma once
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QM_HAVE_LANES 1
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define QM_LANES_AVX2 __attribute__((target("avx2"), flatten))
#define QM_LANES_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl"), flatten))

namespace gfxk {

template <int N> struct Lanes;

template <> struct Lanes<4> {
    using D = double __attribute__((vector_size(32)));
    using I = int32_t __attribute__((vector_size(16)));
    using U = uint32_t __attribute__((vector_size(16)));
    using M = int64_t __attribute__((vector_size(32))); // what comparing two D gives
    __attribute__((target("avx2"))) static D to_double(I v) { return D(_mm256_cvtepi32_pd(__m128i(v))); }
    // truncation toward zero; lanes outside the int range give INT32_MIN
    __attribute__((target("avx2"))) static I trunc(D v) { return I(_mm256_cvttpd_epi32(__m256d(v))); }
    __attribute__((target("avx2"))) static M widen(I mask) { return M(_mm256_cvtepi32_epi64(__m128i(mask))); }
    // a where the mask is set (all ones), else b
    __attribute__((target("avx2"))) static D pick(M mask, D a, D b) {
        return D(_mm256_blendv_pd(__m256d(b), __m256d(a), __m256d(mask)));
    }
    // x where the ints a and b are equal, else y
    __attribute__((target("avx2"))) static D pick_eq(I a, I b, D x, D y) { return pick(widen(a == b), x, y); }
    __attribute__((target("avx2"))) static D floor(D v) { return D(_mm256_floor_pd(__m256d(v))); }
    // the words of the lanes whose mask is set
    __attribute__((target("avx2"))) static void store_where(uint32_t *p, U v, M mask) {
        const __m256i m =
            _mm256_permutevar8x32_epi32(__m256i(mask), _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0));
        _mm_maskstore_epi32(reinterpret_cast<int *>(p), _mm256_castsi256_si128(m), __m128i(v));
    }
    __attribute__((target("avx2"))) static D gather(const double *base, I index) {
        return D(_mm256_i32gather_pd(base, __m128i(index), 8));
    }
    __attribute__((target("avx2"))) static U gather(const uint32_t *base, I index) {
        return U(_mm_i32gather_epi32(reinterpret_cast<const int *>(base), __m128i(index), 4));
    }
    // N bytes as doubles
    __attribute__((target("avx2"))) static D bytes(const uint8_t *p) {
        int32_t four;
        std::memcpy(&four, p, 4);
        return D(_mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four))));
    }
    // lanes of 0 .. 255, stored as N bytes
    __attribute__((target("avx2"))) static void store_bytes(uint8_t *p, I v) {
        const __m128i w = _mm_packs_epi32(__m128i(v), __m128i(v));
        const int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(w, w));
        std::memcpy(p, &four, 4);
    }
};

template <> struct Lanes<8> {
    using D = double __attribute__((vector_size(64)));
    using I = int32_t __attribute__((vector_size(32)));
    using U = uint32_t __attribute__((vector_size(32)));
    using M = int64_t __attribute__((vector_size(64)));
#define QM_AVX512_ONLY __attribute__((target("avx512f,avx512bw,avx512vl")))
    QM_AVX512_ONLY static D to_double(I v) {
        return D(_mm512_cvtepi32_pd(__m256i(v)));
    }
    QM_AVX512_ONLY static I trunc(D v) {
        return I(_mm512_cvttpd_epi32(__m512d(v)));
    }
    QM_AVX512_ONLY static M widen(I mask) {
        return M(_mm512_cvtepi32_epi64(__m256i(mask)));
    }
    QM_AVX512_ONLY static D pick(M mask, D a, D b) {
        return D(_mm512_mask_blend_pd(_mm512_test_epi64_mask(__m512i(mask), __m512i(mask)), __m512d(b),
                                      __m512d(a)));
    }
    QM_AVX512_ONLY static D pick_eq(I a, I b, D x, D y) {
        return D(
            _mm512_mask_blend_pd(_mm256_cmpeq_epi32_mask(__m256i(a), __m256i(b)), __m512d(y), __m512d(x)));
    }
    QM_AVX512_ONLY static D floor(D v) {
        return D(_mm512_roundscale_pd(__m512d(v), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
    }
    QM_AVX512_ONLY static void store_where(uint32_t *p, U v, M mask) {
        _mm256_mask_storeu_epi32(p, _mm512_test_epi64_mask(__m512i(mask), __m512i(mask)), __m256i(v));
    }
    QM_AVX512_ONLY static D gather(const double *base, I index) {
        return D(_mm512_i32gather_pd(__m256i(index), base, 8));
    }
    QM_AVX512_ONLY static U gather(const uint32_t *base, I index) {
        return U(_mm256_i32gather_epi32(reinterpret_cast<const int *>(base), __m256i(index), 4));
    }
    QM_AVX512_ONLY static D bytes(const uint8_t *p) {
        int64_t eight;
        std::memcpy(&eight, p, 8);
        return D(_mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(eight))));
    }
    QM_AVX512_ONLY static void store_bytes(uint8_t *p, I v) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), _mm256_cvtepi32_epi8(__m256i(v)));
    }
#undef QM_AVX512_ONLY
};

// One value in every lane.
template <typename V, typename S> inline V splat(S s) {
    V v;
    for (unsigned k = 0; k < sizeof(V) / sizeof(v[0]); k++)
        v[k] = s;
    return v;
}

// 0, 1, 2, ... in the lanes.
template <typename V> inline V lane_numbers() {
    V v;
    for (unsigned k = 0; k < sizeof(V) / sizeof(v[0]); k++)
        v[k] = k;
    return v;
}

template <typename V> inline V load(const void *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename V> inline void store(void *p, V v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace gfxk

#endif
