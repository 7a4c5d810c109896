// The coverage stamp of the shape passes. A shape's mask is mostly clear around the shape and set
// inside it; only its edges hold levels between. So the stamp looks at sixteen coverage bytes at once:
// all clear is skipped, all set is sixteen colours and levels stored, and only the edges are taken a
// pixel at a time.
#include "shapes/stamp.h"

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "gfx/pen.h"

bool shape_fast_paths = true;

bool stamp_fits(const qmPen *p, bool keep) {
    if (!shape_fast_paths) return false;
    if (p->clip || p->texture || p->texture_alpha || p->dst_mask || p->alpha_over) return false;
    const bool pixels = p->dst && (p->bytes_per_pixel == 4 || p->bytes_per_pixel == 2);
    return !pixels || p->dst_alpha || (keep && p->level == 255);
}

namespace {

// How a stamp turns coverage into levels: one level for every set byte, the coverage itself, or the
// coverage scaled by an opacity below 255.
enum class Levels { constant, coverage, scaled };

#ifdef __SSE2__
// v x opacity / 255 on sixteen bytes: x / 255 is (x + 1 + (x >> 8)) >> 8 for every x up to 255 x 255.
inline __m128i scale16(__m128i v, __m128i opacity) {
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    auto half = [&](__m128i h) {
        const __m128i x = _mm_mullo_epi16(h, opacity);
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(v, zero)), half(_mm_unpackhi_epi8(v, zero)));
}

// x where the mask is set, else y
inline __m128i pick(__m128i mask, __m128i x, __m128i y) {
    return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}

// Sixteen coverage bytes v (set where set is all ones) at px and plane.
template <typename T>
inline void stamp16(__m128i v, __m128i set, T *px, uint8_t *plane, __m128i colours, Levels how, __m128i level,
                    __m128i opacity) {
    if (px) {
        __m128i *p = reinterpret_cast<__m128i *>(px);
        const __m128i lo = _mm_unpacklo_epi8(set, set), hi = _mm_unpackhi_epi8(set, set);
        if (sizeof(T) == 2) {
            _mm_storeu_si128(p, pick(lo, colours, _mm_loadu_si128(p)));
            _mm_storeu_si128(p + 1, pick(hi, colours, _mm_loadu_si128(p + 1)));
        } else {
            const __m128i m[4] = {_mm_unpacklo_epi16(lo, lo), _mm_unpackhi_epi16(lo, lo),
                                  _mm_unpacklo_epi16(hi, hi), _mm_unpackhi_epi16(hi, hi)};
            for (int k = 0; k < 4; k++)
                _mm_storeu_si128(p + k, pick(m[k], colours, _mm_loadu_si128(p + k)));
        }
    }
    if (plane) {
        __m128i *q = reinterpret_cast<__m128i *>(plane);
        const __m128i l = how == Levels::constant ? level : how == Levels::coverage ? v : scale16(v, opacity);
        _mm_storeu_si128(q, pick(set, l, _mm_loadu_si128(q)));
    }
}
#endif

// One row of the stamp: n coverage bytes onto pixels of T (or none) and plane bytes (or none). Each
// byte's result depends on that byte alone, so the last sixteen may overlap the sixteen before.
template <typename T>
void stamp_row(const uint8_t *m, T *px, uint8_t *plane, int n, T colour, const uint8_t *levels, Levels how,
               int opacity) {
    int c = 0;
#ifdef __SSE2__
    if (n >= 16) {
        const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi8(char(0xFF));
        const __m128i colours = sizeof(T) == 4 ? _mm_set1_epi32(int(colour)) : _mm_set1_epi16(short(colour));
        const __m128i level = _mm_set1_epi8(char(levels[255])), op = _mm_set1_epi16(short(opacity));
        for (;; c += 16) {
            if (c + 16 > n) c = n - 16;
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m + c));
            const int clear = _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
            if (clear != 0xFFFF) {
                if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, full)) == 0xFFFF) {
                    // all set: the colours and the level of 255 stored as they are
                    if (px)
                        for (int k = 0; k < int(sizeof(T)); k++)
                            _mm_storeu_si128(reinterpret_cast<__m128i *>(px + c) + k, colours);
                    if (plane) _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + c), level);
                } else {
                    stamp16(v, _mm_xor_si128(_mm_cmpeq_epi8(v, zero), full), px ? px + c : nullptr,
                            plane ? plane + c : nullptr, colours, how, level, op);
                }
            }
            if (c + 16 >= n) return;
        }
    }
#endif
    for (; c < n; c++)
        if (m[c]) {
            if (px) px[c] = colour;
            if (plane) plane[c] = levels[m[c]];
        }
    (void)how, (void)opacity;
}

} // namespace

void stamp_coverage(const uint8_t *coverage, int x, int y, const qmPen *p, int width, int height, int bpr,
                    bool keep) {
    // the level of each coverage value, as the pen plots receive it
    uint8_t levels[256];
    for (int v = 0; v < 256; v++)
        levels[v] = uint8_t(keep ? p->level : p->opacity != 255 ? v * p->opacity / 255 : v);
    const Levels how = keep ? Levels::constant : p->opacity != 255 ? Levels::scaled : Levels::coverage;
    const int64_t c0 = std::max<int64_t>(0, -int64_t(x)), r0 = std::max<int64_t>(0, -int64_t(y));
    int64_t c1 = width, r1 = height;
    if (p->dst_width > 0 && p->dst_height > 0)
        c1 = std::min<int64_t>(c1, int64_t(p->dst_width) - x),
        r1 = std::min<int64_t>(r1, int64_t(p->dst_height) - y);
    if (c0 >= c1 || r0 >= r1) return;
    const int bpp = p->dst && (p->bytes_per_pixel == 4 || p->bytes_per_pixel == 2) ? p->bytes_per_pixel : 0;
    const int n = int(c1 - c0);
    const int64_t tx = x + c0; // the target column of the first coverage byte taken
    for (int64_t r = r0; r < r1; r++) {
        const uint8_t *m = coverage + r * bpr + c0;
        const int64_t ty = y + r;
        uint8_t *plane = p->dst_alpha ? p->dst_alpha + ty * p->dst_alpha_bpr + tx : nullptr;
        if (bpp == 4)
            stamp_row(m, static_cast<uint32_t *>(p->dst) + ty * p->dst_ppr + tx, plane, n, p->colour, levels,
                      how, p->opacity);
        else if (bpp == 2)
            stamp_row(m, static_cast<uint16_t *>(p->dst) + ty * p->dst_ppr + tx, plane, n,
                      uint16_t(p->colour), levels, how, p->opacity);
        else
            stamp_row<uint32_t>(m, nullptr, plane, n, 0, levels, how, p->opacity);
    }
}
