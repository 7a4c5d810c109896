// SSE2 paths of the hottest kernels; each gives bit for bit what its generic loop gives.
#include <emmintrin.h>

#include <cstring>

#include "gfx/kernels_internal.h"

namespace {

// The byte of a 32-bit pixel that blended pixels clear, per format.
inline uint32_t colour_bytes(int format) {
    return (format == PIXFMT_BGRA32 || format == PIXFMT_RGBA32) ? 0xFFFFFF00u : 0x00FFFFFFu;
}

// Four pixels: (d * (256 - a) + s * a) >> 8 per byte equals d + floor((s - d) * a / 256).
inline __m128i blend4(__m128i s, __m128i d, __m128i a32, __m128i keep) {
    // a32 holds one alpha of 0 to 255 per 32-bit lane; the steps below rely on its upper bits
    // being zero.
    const __m128i zero = _mm_setzero_si128();
    // Spreads each alpha over its pixel's four 16-bit lanes: 0x40 becomes 0x00400040 here, and
    // unpacking that with itself doubles it again.
    const __m128i a2 = _mm_or_si128(a32, _mm_slli_epi32(a32, 16));
    const __m128i alo = _mm_unpacklo_epi32(a2, a2), ahi = _mm_unpackhi_epi32(a2, a2);
    const __m128i c256 = _mm_set1_epi16(256);
    const __m128i slo = _mm_unpacklo_epi8(s, zero), shi = _mm_unpackhi_epi8(s, zero);
    const __m128i dlo = _mm_unpacklo_epi8(d, zero), dhi = _mm_unpackhi_epi8(d, zero);
    // The sum can pass 32767, so the shift must be the logical one. With d = 200, s = 250 and a =
    // 192: 200 * 64 + 250 * 192 = 60800, and 60800 >> 8 = 237. The largest sum, 255 * 256 = 65280,
    // still fits the lane.
    const __m128i lo = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(dlo, _mm_sub_epi16(c256, alo)), _mm_mullo_epi16(slo, alo)), 8);
    const __m128i hi = _mm_srli_epi16(
        _mm_add_epi16(_mm_mullo_epi16(dhi, _mm_sub_epi16(c256, ahi)), _mm_mullo_epi16(shi, ahi)), 8);
    // The lanes are at most 255 by now, so the saturating pack changes no value.
    __m128i out = _mm_and_si128(_mm_packus_epi16(lo, hi), keep);
    // Alpha 255 and alpha 0 are settled apart from the formula. At 255 it would turn s = 255 over
    // d = 0 into 254; at 0 the colours are right, but the mask has cleared the fourth byte. Both
    // cases need the whole word of s or d. SSE2 has no blend instruction, so the choice is made
    // with and, andnot and or.
    const __m128i full = _mm_cmpeq_epi32(a32, _mm_set1_epi32(255));
    const __m128i none = _mm_cmpeq_epi32(a32, zero);
    out = _mm_or_si128(_mm_and_si128(full, s), _mm_andnot_si128(full, out));
    return _mm_or_si128(_mm_and_si128(none, d), _mm_andnot_si128(none, out));
}

// Reads the pixels under at the target's coordinates and writes the result to the target. The two
// may be the same image, and then groups with alpha 0 throughout are left untouched.
void alpha_blend32_sse2(const qmAlphaBlit *b, const void *under, int under_ppr) {
    const __m128i keep = _mm_set1_epi32(int(colour_bytes(b->format)));
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = gfxk::at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        const uint8_t *a = gfxk::at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        const uint32_t *u = gfxk::at<uint32_t>(under, b->dst_x, b->dst_y + y, under_ppr);
        uint32_t *d = gfxk::at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        const bool apart = u != d;
        int x = 0;
        for (; x + 4 <= b->width; x += 4) {
            // Four alpha bytes taken at once through memcpy, since a + x need not be aligned for a
            // 32-bit read.
            uint32_t aw;
            std::memcpy(&aw, a + x, 4);
            if (aw == 0) {
                if (apart)
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x)));
                continue;
            }
            const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
            if (aw == 0xFFFFFFFFu) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), sv);
                continue;
            }
            // Two unpacks with zero widen each alpha byte to a 32-bit lane, the form blend4
            // expects.
            const __m128i a32 = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(aw)), zero), zero);
            const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), blend4(sv, dv, a32, keep));
        }
        // One to three pixels are left. The offsets move to this row and column while the base
        // pointers stay, and height 1 keeps the generic loop from going on to the rows below.
        if (x < b->width) {
            qmAlphaBlit rest = *b;
            rest.src_x += x, rest.alpha_x += x, rest.dst_x += x;
            rest.src_y += y, rest.alpha_y += y, rest.dst_y += y;
            rest.width -= x, rest.height = 1;
            alpha_blend_pixels32_generic(&rest, under, under_ppr);
        }
    }
}

// Stores are unaligned, so the rectangle may start at any column. A width or height of zero writes
// nothing.
void fill32_sse2(uint32_t *base, int ppr, int x, int y, int width, int height, uint32_t value) {
    const __m128i v = _mm_set1_epi32(int(value));
    for (int r = 0; r < height; r++) {
        // The row offset is computed in 64 bits, so a large row number times the row length cannot
        // overflow an int.
        uint32_t *d = base + int64_t(y + r) * ppr + x;
        int i = 0;
        for (; i + 4 <= width; i += 4)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), v);
        for (; i < width; i++)
            d[i] = value;
    }
}

void fill16_sse2(uint16_t *base, int ppr, int x, int y, int width, int height, uint32_t value) {
    // Only the low 16 bits of value count, here as in the scalar tail.
    const __m128i v = _mm_set1_epi16(short(value));
    for (int r = 0; r < height; r++) {
        uint16_t *d = base + int64_t(y + r) * ppr + x;
        int i = 0;
        for (; i + 8 <= width; i += 8)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), v);
        for (; i < width; i++)
            d[i] = uint16_t(value);
    }
}

// SSE2 has no byte shuffle, so the 16-bit halves are exchanged first and then the bytes within
// each. 0x11223344 becomes 0x33441122, then 0x44332211.
inline __m128i bswap32(__m128i v) {
    const __m128i r = _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16));
    const __m128i m = _mm_set1_epi32(0x00FF00FF);
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(r, m), 8), _mm_and_si128(_mm_srli_epi16(r, 8), m));
}

// 0xAARRGGBB words to pixels of format (alpha byte 0 but for format 10).
inline __m128i store_word(__m128i c, int format) {
    // The word 0x80102030 becomes 0x30201000 for BGRA32, 0x10203000 for RGBA32 and 0x00302010 for
    // ABGR32. Any other format keeps the word, alpha included.
    switch (format) {
    case PIXFMT_BGRA32: return _mm_and_si128(bswap32(c), _mm_set1_epi32(int(0xFFFFFF00u)));
    case PIXFMT_RGBA32: return _mm_slli_epi32(c, 8);
    // Shifting first pushes the alpha out, so the byte that the swap brings to the top is zero.
    case PIXFMT_ABGR32: return bswap32(_mm_slli_epi32(c, 8));
    default: return c;
    }
}

void argb_store32_sse2(const qmArgbStore *b) {
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = gfxk::at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr);
        uint32_t *d = gfxk::at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        int x = 0;
        for (; x + 4 <= b->width; x += 4) {
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), store_word(c, b->format));
        }
        // The tail goes through from_rgb, so store_word must stay in step with it for each format.
        for (; x < b->width; x++)
            d[x] = b->format == PIXFMT_ARGB32 ? s[x] : gfxk::from_rgb(b->format, s[x]);
    }
}

// Pixels of a 32-bit format to 0xAARRGGBB (formats 12 and 13 drop alpha).
inline __m128i export_word(__m128i p, int format) {
    // Undoes store_word for the colours: 0x10203000 in RGBA32 and 0x00302010 in ABGR32 both give
    // 0x00102030. BGRA32 brings its lowest byte back as alpha.
    switch (format) {
    case PIXFMT_BGRA32: return bswap32(p);
    case PIXFMT_RGBA32: return _mm_srli_epi32(p, 8);
    case PIXFMT_ABGR32: return _mm_srli_epi32(bswap32(p), 8);
    default: return p;
    }
}

} // namespace

// R5G6B5 pixels to 0x00RRGGBB with the fields at the top of their bytes, eight per step.
void argb_export16_sse2(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr) {
    const __m128i zero = _mm_setzero_si128();
    // Each mask picks one field after its shift. The low bits of each byte stay zero and are not
    // filled from the field's top, so the pixel 0xFFFF becomes 0x00F8FCF8, not 0x00FFFFFF.
    const __m128i mr = _mm_set1_epi32(0xF80000), mg = _mm_set1_epi32(0xFC00), mb = _mm_set1_epi32(0x1F);
    auto widen = [&](__m128i p) {
        return _mm_or_si128(
            _mm_or_si128(_mm_and_si128(_mm_slli_epi32(p, 8), mr), _mm_and_si128(_mm_slli_epi32(p, 5), mg)),
            _mm_slli_epi32(_mm_and_si128(p, mb), 3));
    };
    for (int y = 0; y < r->height; y++) {
        const uint16_t *s = gfxk::at<uint16_t>(src, r->x, r->y + y, src_ppr);
        uint32_t *d = dst + int64_t(y) * r->width;
        int x = 0;
        for (; x + 8 <= r->width; x += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
            // Unpacking with zero makes eight 16-bit pixels into two groups of four 32-bit lanes,
            // in order, as widen needs clear upper halves.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), widen(_mm_unpacklo_epi16(v, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x + 4), widen(_mm_unpackhi_epi16(v, zero)));
        }
        for (; x < r->width; x++) {
            const uint32_t p = s[x];
            d[x] = ((p << 8) & 0xF80000) | ((p << 5) & 0xFC00) | ((p & 0x1F) << 3);
        }
    }
}

namespace {

// Sends R5G6B5 to its own loop and pixels of other sizes or formats to the generic one. What stays
// here is four bytes per pixel, written to target rows packed at r->width words.
void argb_export_sse2(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr, int bpp, int format) {
    if (bpp == 2 && format == PIXFMT_RGB16) {
        argb_export16_sse2(src, dst, r, src_ppr);
        return;
    }
    if (bpp != 4 || format < PIXFMT_ARGB32 || format > PIXFMT_ABGR32) {
        argb_export_pixels_generic(src, dst, r, src_ppr, bpp, format);
        return;
    }
    for (int y = 0; y < r->height; y++) {
        const uint32_t *s = gfxk::at<uint32_t>(src, r->x, r->y + y, src_ppr);
        uint32_t *d = dst + int64_t(y) * r->width;
        int x = 0;
        for (; x + 4 <= r->width; x += 4) {
            const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), export_word(p, format));
        }
        // At most three pixels remain, so four words of tmp are enough. For a width of 7 the loop
        // stops at x = 4 and rest covers 3 pixels.
        if (x < r->width) {
            const qmRect4 rest = {r->x + x, r->y + y, r->width - x, 1};
            // the rest of this row only: the target row is addressed by the rest's own width
            uint32_t tmp[4];
            argb_export_pixels_generic(src, tmp, &rest, src_ppr, bpp, format);
            for (int i = 0; i < rest.width; i++)
                d[x + i] = tmp[i];
        }
    }
}

// Works in place and flips all 32 bits, so the fourth byte is inverted with the colours.
void invert32_sse2(uint32_t *pixels, int width, int height, int ppr) {
    const __m128i ones = _mm_set1_epi32(-1);
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        int x = 0;
        for (; x + 4 <= width; x += 4) {
            __m128i *q = reinterpret_cast<__m128i *>(p + x);
            _mm_storeu_si128(q, _mm_xor_si128(_mm_loadu_si128(q), ones));
        }
        for (; x < width; x++)
            p[x] = ~p[x];
    }
}

// Collects the top byte of each word into a plane of one byte per pixel. Both pointers already
// stand at the rectangle's first element, and the two row lengths are in words for src and in
// bytes for the plane.
void alpha_to_plane_sse2(const uint32_t *src, int width, int height, int src_ppr, uint8_t *plane,
                         int plane_bpr) {
    for (int y = 0; y < height; y++) {
        const uint32_t *s = src + int64_t(y) * src_ppr;
        uint8_t *d = plane + int64_t(y) * plane_bpr;
        int x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i *q = reinterpret_cast<const __m128i *>(s + x);
            const __m128i a = _mm_srli_epi32(_mm_loadu_si128(q), 24),
                          b = _mm_srli_epi32(_mm_loadu_si128(q + 1), 24);
            const __m128i c = _mm_srli_epi32(_mm_loadu_si128(q + 2), 24),
                          e = _mm_srli_epi32(_mm_loadu_si128(q + 3), 24);
            // After the logical shift each lane is 0 to 255, so neither the signed pack to 16 bits
            // nor the unsigned pack to bytes saturates. Sixteen words become sixteen bytes in
            // their first order.
            const __m128i out = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, e));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), out);
        }
        for (; x < width; x++)
            d[x] = uint8_t(s[x] >> 24);
    }
}

// Four alpha (or coverage) bytes as 32-bit lanes.
inline __m128i lanes_of(const uint8_t *a) {
    // Reads exactly four bytes at any alignment; the callers make sure that many are left in the
    // row.
    uint32_t aw;
    std::memcpy(&aw, a, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(int(aw)), zero), zero);
}

// Alpha acts as a switch here, not a weight: 1 takes the source pixel as fully as 255 does, and 0
// keeps the target. A null src stands for the single colour of the job.
void alpha_copy32_sse2(const qmAlphaBlit *b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour = _mm_set1_epi32(int(b->colour));
    for (int y = 0; y < b->height; y++) {
        const uint32_t *s = b->src ? gfxk::at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        const uint8_t *a = gfxk::at<uint8_t>(b->alpha, b->alpha_x, b->alpha_y + y, b->alpha_bpr);
        uint32_t *d = gfxk::at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        int x = 0;
        for (; x + 4 <= b->width; x += 4) {
            const __m128i none = _mm_cmpeq_epi32(lanes_of(a + x), zero);
            const __m128i sv = s ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x)) : colour;
            const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + x));
            // Pixels with alpha 0 are written back with the value just read, whereas the scalar
            // tail does not write them.
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x),
                             _mm_or_si128(_mm_and_si128(none, dv), _mm_andnot_si128(none, sv)));
        }
        for (; x < b->width; x++)
            if (a[x]) d[x] = s ? s[x] : b->colour;
    }
}

// Modes 0 and 1 (a colour or a source through coverage); the modes that write alpha stay generic.
void mix32_sse2(const qmMixBlit *b) {
    if (b->mode != 0 && b->mode != 1) {
        mix_pixels32_generic(b);
        return;
    }
    const __m128i keep = _mm_set1_epi32(int(colour_bytes(b->format)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i colour = _mm_set1_epi32(int(b->colour));
    for (int y = 0; y < b->height; y++) {
        // Coverage shares src_x and src_y with the source, even when src is null and the colour is
        // used.
        const uint8_t *cov = b->coverage + int64_t(b->src_y + y) * b->coverage_bpr + b->src_x;
        const uint32_t *s = b->src ? gfxk::at<uint32_t>(b->src, b->src_x, b->src_y + y, b->src_ppr) : nullptr;
        uint32_t *d = gfxk::at<uint32_t>(b->dst, b->dst_x, b->dst_y + y, b->dst_ppr);
        int x = 0;
        for (; x + 4 <= b->width; x += 4) {
            const __m128i w = lanes_of(cov + x);
            const __m128i sv = s ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x)) : colour;
            const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(d + x));
            __m128i out;
            // Mode 0 takes the source word wherever coverage is not zero; mode 1 weighs it by the
            // coverage.
            if (b->mode == 0) {
                const __m128i none = _mm_cmpeq_epi32(w, zero);
                out = _mm_or_si128(_mm_and_si128(none, dv), _mm_andnot_si128(none, sv));
            } else {
                // Coverage 255 writes the source or colour word whole, while partial coverage
                // leaves the fourth byte zero.
                out = blend4(sv, dv, w, keep);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), out);
        }
        if (x < b->width) {
            qmMixBlit rest = *b;
            // Moving src_x and src_y carries the coverage along, so it needs no offset of its own.
            rest.src_x += x, rest.dst_x += x, rest.src_y += y, rest.dst_y += y;
            rest.width -= x, rest.height = 1;
            mix_pixels32_generic(&rest);
        }
    }
}

} // namespace

// Entries not set here or by the transition call keep their value. gfx_fill_avx2 and
// gfx_fill_avx512 replace some of these with wider versions, so for those to take effect they have
// to run after this.
void gfx_fill_sse2(gfx_kernel_table *t) {
    t->alpha_copy32 = alpha_copy32_sse2;
    t->mix32 = mix32_sse2;
    t->alpha_blend32 = alpha_blend32_sse2;
    t->fill32 = fill32_sse2;
    t->fill16 = fill16_sse2;
    t->argb_store32 = argb_store32_sse2;
    t->argb_export = argb_export_sse2;
    t->invert32 = invert32_sse2;
    t->alpha_to_plane = alpha_to_plane_sse2;
    t->scale_smooth32 = scale_smooth32_sse2;
    transition_kernels_fill_sse2(t);
}
