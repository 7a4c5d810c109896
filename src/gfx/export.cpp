// ARGB export of 16-bit (R5G6B5) and 32-bit pixels into packed colour words, and the expansion of
// palette pens into pixels with transparent pens, limiting masks and opacity marks.
#include "gfx/kernels_internal.h"

using namespace gfxk;

// Writes r->height rows of r->width words to dst with no gap between rows, while the source rows
// stay src_ppr pixels apart. A pixel size or format it does not handle returns before the first
// word is stored, so dst keeps its old contents.
void argb_export_pixels_generic(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr, int bpp,
                                int format) {
    for (int y = 0; y < r->height; y++) {
        uint32_t *d = dst + int64_t(y) * r->width;
        if (bpp == 2) {
            if (format != PIXFMT_RGB16) return;
            const uint16_t *s = at<uint16_t>(src, r->x, r->y + y, src_ppr);
            for (int x = 0; x < r->width; x++) {
                const uint32_t p = s[x];
                // Each field moves to the top of its byte and the low bits stay 0, so white 0xFFFF
                // becomes 0xF8FCF8, not 0xFFFFFF.
                d[x] = ((p << 8) & 0xF80000) | ((p << 5) & 0xFC00) | ((p & 0x1F) << 3);
            }
            continue;
        }
        if (bpp != 4) return;
        const uint32_t *s = at<uint32_t>(src, r->x, r->y + y, src_ppr);
        switch (format) {
        case PIXFMT_ARGB32:
            for (int x = 0; x < r->width; x++)
                d[x] = s[x];
            break;
        case PIXFMT_BGRA32:
            for (int x = 0; x < r->width; x++)
                d[x] = __builtin_bswap32(s[x]);
            break;
        // The shift drops the low byte and leaves 0 on top: 0x11223344 becomes 0x00112233. The two
        // cases above keep all four bytes.
        case PIXFMT_RGBA32:
            for (int x = 0; x < r->width; x++)
                d[x] = s[x] >> 8;
            break;
        case PIXFMT_ABGR32:
            for (int x = 0; x < r->width; x++)
                d[x] = __builtin_bswap32(s[x]) >> 8;
            break;
        default: return;
        }
    }
}

void argb_export_pixels(const void *src, uint32_t *dst, const qmRect4 *r, int src_ppr, int bpp, int format) {
    gfx_kernels.argb_export(src, dst, r, src_ppr, bpp, format);
}

namespace {

// src_mask is tested first, so with it neither dst_mask nor dst_alpha is touched; of those two,
// dst_mask wins. A transparent_pen outside 0..255 matches no source byte and makes every pen
// opaque.
template <typename T> void expand(const qmPaletteBlit *b, const uint32_t *pal) {
    const int tp = b->transparent_pen;
    for (int y = 0; y < b->height; y++) {
        const uint8_t *s = b->src + int64_t(y) * b->src_bpr;
        T *d = static_cast<T *>(b->dst) + int64_t(y) * b->dst_ppr;
        if (b->src_mask) {
            const uint8_t *m = b->src_mask + int64_t(y) * b->mask_bpr;
            for (int x = 0; x < b->width; x++)
                if (mask_bit(m, b->mask_x + x) && s[x] != tp) d[x] = T(pal[s[x]]);
        } else if (b->dst_mask || b->dst_alpha) {
            uint8_t *m = b->dst_mask ? b->dst_mask + int64_t(y) * b->mask_bpr : nullptr;
            uint8_t *a = !m ? b->dst_alpha + int64_t(y) * b->alpha_bpr : nullptr;
            // The transparent pen's colour is stored here too, but its mark is skipped. Marks are
            // set and never cleared, so one already in the plane survives.
            for (int x = 0; x < b->width; x++) {
                d[x] = T(pal[s[x]]);
                if (s[x] == tp) continue;
                if (m)
                    set_mask_bit(m, x, true);
                else
                    a[x] = 255;
            }
        } else {
            for (int x = 0; x < b->width; x++)
                if (s[x] != tp) d[x] = T(pal[s[x]]);
        }
    }
}

} // namespace

void expand_palette_pixels32(const qmPaletteBlit *b) {
    uint32_t pal[256];
    // All 256 entries are read even if the picture uses few pens, so the palette must be that
    // long.
    for (int i = 0; i < 256; i++)
        pal[i] = b->format == PIXFMT_ARGB32 ? b->palette[i] : from_rgb(b->format, b->palette[i]);
    expand<uint32_t>(b, pal);
}

void expand_palette_pixels16(const qmPaletteBlit *b) {
    uint32_t pal[256];
    for (int i = 0; i < 256; i++)
        pal[i] = rgb_to_pixel(b->palette[i], b->format, 0);
    expand<uint16_t>(b, pal);
}
