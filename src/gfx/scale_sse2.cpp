// SSE2 and AVX2 paths of the bilinear scaler for 32-bit pixels without a plane: the four bytes of a
// pixel are interpolated alike whatever their order, each source row is interpolated along x once and kept
// while target rows use it, and the floor of (difference x fraction) / 65536 comes from a signed
// high multiply, corrected by the difference where the fraction's top bit makes it negative.
#include <cstring>
#include <new>
#include <utility>

#include "gfx/kernels_internal.h"
#include "gfx/scale.h"

#if defined(__SSE2__)
#include <immintrin.h>

namespace {

inline uint32_t lerp_bytes(uint32_t a, uint32_t b, int f) {
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
        const int ca = int(a >> s & 255), cb = int(b >> s & 255);
        out |= uint32_t(ca + (((cb - ca) * f) >> 16)) << s;
    }
    return out;
}

// a + floor((b - a) * f / 65536) on eight 16-bit lanes; f holds the fractions as 16-bit patterns.
inline __m128i lerp16(__m128i a, __m128i b, __m128i f) {
    const __m128i d = _mm_sub_epi16(b, a);
    const __m128i hi = _mm_mulhi_epi16(d, f);
    return _mm_add_epi16(_mm_add_epi16(a, hi), _mm_and_si128(d, _mm_srai_epi16(f, 15)));
}

void horizontal(const qmScaleJob *j, const uint32_t *s, uint32_t *out) {
    const int dw = j->dst_width, last = j->src_width - 1;
    const __m128i zero = _mm_setzero_si128();
    int x = 0;
    for (; x + 2 <= dw; x += 2) {
        const int64_t pa = j->xtab[x], pb = j->xtab[x + 1];
        const int sa = int(pa >> 16), sb = int(pb >> 16);
        const int fa = int(pa & 0xFFFF), fb = int(pb & 0xFFFF);
        const __m128i a = _mm_unpacklo_epi8(_mm_set_epi32(0, 0, int(s[sb]), int(s[sa])), zero);
        const __m128i b = _mm_unpacklo_epi8(
            _mm_set_epi32(0, 0, int(s[sb < last ? sb + 1 : sb]), int(s[sa < last ? sa + 1 : sa])), zero);
        const __m128i f = _mm_set_epi16(short(fb), short(fb), short(fb), short(fb), short(fa), short(fa),
                                        short(fa), short(fa));
        const __m128i r = lerp16(a, b, f);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + x), _mm_packus_epi16(r, r));
    }
    for (; x < dw; x++) {
        const int64_t p = j->xtab[x];
        const int sx = int(p >> 16);
        out[x] = lerp_bytes(s[sx], s[sx < last ? sx + 1 : sx], int(p & 0xFFFF));
    }
}

void vertical(const uint32_t *a, const uint32_t *b, int fy, uint32_t *d, int dw) {
    const __m128i zero = _mm_setzero_si128(), f = _mm_set1_epi16(short(fy));
    int x = 0;
    for (; x + 4 <= dw; x += 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + x));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + x));
        const __m128i lo = lerp16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero), f);
        const __m128i hi = lerp16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero), f);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), _mm_packus_epi16(lo, hi));
    }
    for (; x < dw; x++)
        d[x] = lerp_bytes(a[x], b[x], fy);
}

// Shrinking rows: each target row reads its two source rows straight, two target pixels at a time from
// column x, so rows no target samples are never interpolated. Columns whose right neighbour is the last
// column's repeat go through the scalar tail, so no load passes the row's end.
void direct_row(const qmScaleJob *j, const uint32_t *s0, const uint32_t *s1, int fy, uint32_t *d, int x = 0) {
    const int dw = j->dst_width, last = j->src_width - 1;
    const __m128i zero = _mm_setzero_si128(), f16y = _mm_set1_epi16(short(fy));
    for (; x + 2 <= dw; x += 2) {
        const int64_t pa = j->xtab[x], pb = j->xtab[x + 1];
        const int sa = int(pa >> 16), sb = int(pb >> 16);
        if (sb >= last) break;
        // the fractions are the low 16 bits of each position, spread over their pixel's four lanes
        const __m128i pos = _mm_loadu_si128(reinterpret_cast<const __m128i *>(j->xtab + x));
        const __m128i f = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pos, 0), 0);
        // [a0 b0 a1 b1]: left pixels in the low half, right neighbours in the high half
        const __m128i t = _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s0 + sa)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s0 + sb)));
        const __m128i b = _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s1 + sa)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s1 + sb)));
        const __m128i top = lerp16(_mm_unpacklo_epi8(t, zero), _mm_unpackhi_epi8(t, zero), f);
        const __m128i bottom = lerp16(_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero), f);
        const __m128i r = lerp16(top, bottom, f16y);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(d + x), _mm_packus_epi16(r, r));
    }
    for (; x < dw; x++) {
        const int64_t p = j->xtab[x];
        const int sx = int(p >> 16), sx1 = sx < last ? sx + 1 : sx, fx = int(p & 0xFFFF);
        d[x] = lerp_bytes(lerp_bytes(s0[sx], s0[sx1], fx), lerp_bytes(s1[sx], s1[sx1], fx), fy);
    }
}

#define SHRINK_AVX2 __attribute__((target("avx2")))

SHRINK_AVX2 inline __m256i lerp16_avx2(__m256i a, __m256i b, __m256i f) {
    const __m256i d = _mm256_sub_epi16(b, a);
    const __m256i hi = _mm256_mulhi_epi16(d, f);
    return _mm256_add_epi16(_mm256_add_epi16(a, hi), _mm256_and_si256(d, _mm256_srai_epi16(f, 15)));
}

// direct_row four target pixels at a time: two of its steps side by side in the register's halves.
SHRINK_AVX2 void direct_row_avx2(const qmScaleJob *j, const uint32_t *s0, const uint32_t *s1, int fy,
                                 uint32_t *d) {
    const int dw = j->dst_width, last = j->src_width - 1;
    const __m256i zero = _mm256_setzero_si256(), f16y = _mm256_set1_epi16(short(fy));
    int x = 0;
    for (; x + 4 <= dw; x += 4) {
        const int64_t *p = j->xtab + x;
        const int sa = int(p[0] >> 16), sb = int(p[1] >> 16), sc = int(p[2] >> 16), sd = int(p[3] >> 16);
        if (sd >= last) break;
        const __m256i pos = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        const __m256i f = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(pos, 0), 0);
        // [a0 b0 a1 b1 | c0 d0 c1 d1]: left pixels in each half's low part, right neighbours in its high part
        auto pairs = [&](const uint32_t *s) SHRINK_AVX2 {
            auto two = [&](int u, int v) SHRINK_AVX2 {
                return _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + u)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + v)));
            };
            return _mm256_inserti128_si256(_mm256_castsi128_si256(two(sa, sb)), two(sc, sd), 1);
        };
        const __m256i t = pairs(s0), b = pairs(s1);
        const __m256i top = lerp16_avx2(_mm256_unpacklo_epi8(t, zero), _mm256_unpackhi_epi8(t, zero), f);
        const __m256i bottom = lerp16_avx2(_mm256_unpacklo_epi8(b, zero), _mm256_unpackhi_epi8(b, zero), f);
        const __m256i r = lerp16_avx2(top, bottom, f16y);
        // the halves' packed pixels (quadwords 0 and 2) side by side
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), _mm256_castsi256_si128(packed));
    }
    // the rest is SSE code: GCC 12 does not clear the upper halves before a tail call, and SSE code after
    // AVX code that left them dirty runs several times slower
    _mm256_zeroupper();
    direct_row(j, s0, s1, fy, d, x);
}

void scale_smooth32(const qmScaleJob *j,
                    void (*direct)(const qmScaleJob *, const uint32_t *, const uint32_t *, int, uint32_t *)) {
    const int dw = j->dst_width, sh = j->src_height;
    if (j->dst_height < sh) {
        for (int y = 0; y < j->dst_height; y++) {
            const int sy = int(j->ytab[y] >> 16), fy = int(j->ytab[y] & 0xFFFF);
            const int sy1 = sy < sh - 1 ? sy + 1 : sy;
            const uint32_t *src = static_cast<const uint32_t *>(j->src);
            direct(j, src + int64_t(sy) * j->src_ppr, src + int64_t(sy1) * j->src_ppr, fy,
                   static_cast<uint32_t *>(j->dst) + int64_t(y) * j->dst_ppr);
            if (j->src_mask) {
                const uint8_t *ms = j->src_mask + int64_t(sy) * j->src_mask_bpr;
                uint8_t *md = j->dst_mask + int64_t(y) * j->dst_mask_bpr;
                for (int x = 0; x < dw; x++)
                    gfxk::set_mask_bit(md, x, gfxk::mask_bit(ms, j->src_x + int(j->xtab[x] >> 16)));
            }
        }
        return;
    }
    uint32_t *cache = new (std::nothrow) uint32_t[size_t(dw) * 2];
    if (!cache) return;
    uint32_t *h[2] = {cache, cache + dw};
    int held[2] = {-1, -1};
    auto row = [&](int r, int slot) {
        if (held[slot] == r) return;
        if (held[1 - slot] == r) {
            std::swap(h[0], h[1]);
            std::swap(held[0], held[1]);
            if (held[slot] == r) return;
        }
        horizontal(j, static_cast<const uint32_t *>(j->src) + int64_t(r) * j->src_ppr, h[slot]);
        held[slot] = r;
    };
    for (int y = 0; y < j->dst_height; y++) {
        const int sy = int(j->ytab[y] >> 16), fy = int(j->ytab[y] & 0xFFFF);
        const int sy1 = sy < sh - 1 ? sy + 1 : sy;
        row(sy, 0);
        uint32_t *d = static_cast<uint32_t *>(j->dst) + int64_t(y) * j->dst_ppr;
        if (fy == 0 || sy1 == sy) {
            std::memcpy(d, h[0], size_t(dw) * 4);
        } else {
            row(sy1, 1);
            vertical(h[0], h[1], fy, d, dw);
        }
        if (j->src_mask) {
            const uint8_t *ms = j->src_mask + int64_t(sy) * j->src_mask_bpr;
            uint8_t *md = j->dst_mask + int64_t(y) * j->dst_mask_bpr;
            for (int x = 0; x < dw; x++)
                gfxk::set_mask_bit(md, x, gfxk::mask_bit(ms, j->src_x + int(j->xtab[x] >> 16)));
        }
    }
    delete[] cache;
}

void direct_row_sse2(const qmScaleJob *j, const uint32_t *s0, const uint32_t *s1, int fy, uint32_t *d) {
    direct_row(j, s0, s1, fy, d);
}

} // namespace

void scale_smooth32_sse2(const qmScaleJob *j) {
    scale_smooth32(j, direct_row_sse2);
}

void scale_smooth32_avx2(const qmScaleJob *j) {
    scale_smooth32(j, direct_row_avx2);
}

#endif
