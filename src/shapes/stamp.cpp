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

bool coverage_fast_stamp = true;

bool stamp_fits(const qmPen *p, bool keep) {
    if (!coverage_fast_stamp) return false;
    if (p->clip || p->texture || p->texture_alpha || p->dst_mask || p->alpha_over) return false;
    const bool pixels = p->dst && (p->bytes_per_pixel == 4 || p->bytes_per_pixel == 2);
    return !pixels || p->dst_alpha || (keep && p->level == 255);
}

namespace {

// One row of the stamp: n coverage bytes onto pixels of T (or none) and plane bytes (or none).
template <typename T>
void stamp_row(const uint8_t *m, T *px, uint8_t *plane, int n, T colour, const uint8_t *levels) {
    int c = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi8(char(0xFF));
    const __m128i colours = sizeof(T) == 4 ? _mm_set1_epi32(int(colour)) : _mm_set1_epi16(short(colour));
    const __m128i top = _mm_set1_epi8(char(levels[255]));
    for (; c + 16 <= n; c += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(m + c));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) == 0xFFFF) continue;
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, full)) == 0xFFFF) {
            if (px)
                for (int k = 0; k < int(16 * sizeof(T)); k += 16)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(reinterpret_cast<uint8_t *>(px + c) + k),
                                     colours);
            if (plane) _mm_storeu_si128(reinterpret_cast<__m128i *>(plane + c), top);
            continue;
        }
        for (int k = c; k < c + 16; k++)
            if (m[k]) {
                if (px) px[k] = colour;
                if (plane) plane[k] = levels[m[k]];
            }
    }
#endif
    for (; c < n; c++)
        if (m[c]) {
            if (px) px[c] = colour;
            if (plane) plane[c] = levels[m[c]];
        }
}

} // namespace

void stamp_coverage(const uint8_t *coverage, int x, int y, const qmPen *p, int width, int height, int bpr,
                    bool keep) {
    // the level of each coverage value, as the pen plots receive it
    uint8_t levels[256];
    for (int v = 0; v < 256; v++)
        levels[v] = uint8_t(keep ? p->level : p->opacity != 255 ? v * p->opacity / 255 : v);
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
            stamp_row(m, static_cast<uint32_t *>(p->dst) + ty * p->dst_ppr + tx, plane, n, p->colour, levels);
        else if (bpp == 2)
            stamp_row(m, static_cast<uint16_t *>(p->dst) + ty * p->dst_ppr + tx, plane, n,
                      uint16_t(p->colour), levels);
        else
            stamp_row<uint32_t>(m, nullptr, plane, n, 0, levels);
    }
}
