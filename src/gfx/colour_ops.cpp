// Byte-order conversions of single pixels, colour keys, colour replacement, grey, mirroring, inversion
// and tinting on locked pixels.
#include <cstring>

#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// Keeps only the low 16 bits: 0x1234 becomes 0x3412, and anything above bit 15 is dropped.
// Applying it twice gives the low 16 bits back, so the same function serves both directions of
// conversion.
inline uint32_t swap16(uint32_t v) {
    return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
}

// R5G6B5 with red and blue exchanged.
inline uint32_t swap_rb565(uint32_t v) {
    // Green stays where it is and the two 5-bit fields trade ends, so 0xF800 becomes 0x001F. It is
    // its own inverse, which is why both 16-bit converters below can call it.
    return (v & 0x1F) << 11 | (v & 0x7E0) | (v >> 11 & 0x1F);
}

// The weighted sum is truncated, not rounded: r = 255 alone gives 76.245, hence 76. With bw set
// the result is two-valued, and a level of exactly 128 still counts as black.
inline int grey_level(int r, int g, int b, int bw) {
    const int level = int(0.114 * b + (0.587 * g + 0.299 * r));
    if (!bw) return level;
    return level > 128 ? 255 : 0;
}

} // namespace

// Only the three listed byte orders are rearranged; with any other format the value passes through
// whole, top byte included.
uint32_t argb_to_pix32(int format, uint32_t colour) {
    switch (format) {
    case PIXFMT_BGRA32:
    case PIXFMT_RGBA32:
    case PIXFMT_ABGR32: return from_rgb(format, colour);
    default: return colour;
    }
}

uint32_t pix32_to_rgb(int format, uint32_t pixel) {
    switch (format) {
    case PIXFMT_BGRA32:
    case PIXFMT_RGBA32:
    case PIXFMT_ABGR32: return to_rgb(format, pixel);
    default: return pixel;
    }
}

// Splits the value into 5, 6 and 5 bits and reassembles them. The 15-bit layouts drop green's
// lowest bit, so 0x07E0 (green 63) becomes 0x03E0 (green 31). Swapped layouts are built in plain
// order first and have their bytes exchanged last. Formats without a case get the low 16 bits
// unchanged.
uint32_t rgb565_to_pix16(int format, uint32_t v) {
    v &= 0xFFFF;
    const uint32_t r = v >> 11, g = v >> 5 & 63, b = v & 31;
    switch (format) {
    case PIXFMT_RGB15: return r << 10 | (g >> 1) << 5 | b;
    case PIXFMT_BGR15: return b << 10 | (g >> 1) << 5 | r;
    case PIXFMT_RGB15_SWAPPED: return swap16(r << 10 | (g >> 1) << 5 | b);
    case PIXFMT_BGR15_SWAPPED: return swap16(b << 10 | (g >> 1) << 5 | r);
    case PIXFMT_BGR16: return swap_rb565(v);
    case PIXFMT_RGB16_SWAPPED: return swap16(v);
    case PIXFMT_BGR16_SWAPPED: return swap16(swap_rb565(v));
    default: return v;
    }
}

// Undoes rgb565_to_pix16 in two steps. The bytes must be put in plain order first, because the
// fields of a swapped pixel straddle its bytes.
uint32_t pix16_to_rgb565(int format, uint32_t v) {
    v &= 0xFFFF;
    switch (format) {
    case PIXFMT_RGB15_SWAPPED:
    case PIXFMT_BGR15_SWAPPED:
    case PIXFMT_RGB16_SWAPPED:
    case PIXFMT_BGR16_SWAPPED: v = swap16(v); break;
    default: break;
    }
    // From here a swapped format shares the case of its plain twin, and PIXFMT_RGB16_SWAPPED needs
    // no case since v is already R5G6B5. Five-bit green moves to the top of the six-bit field with
    // a zero below it: 0x03E0 in PIXFMT_RGB15 comes back as 0x07C0.
    switch (format) {
    case PIXFMT_RGB15:
    case PIXFMT_RGB15_SWAPPED: return (v >> 10 & 31) << 11 | (v >> 5 & 31) << 6 | (v & 31);
    case PIXFMT_BGR15:
    case PIXFMT_BGR15_SWAPPED: return (v & 31) << 11 | (v >> 5 & 31) << 6 | (v >> 10 & 31);
    case PIXFMT_BGR16:
    case PIXFMT_BGR16_SWAPPED: return swap_rb565(v);
    default: return v;
    }
}

// Pixels equal to the key get a clear mask bit, the others a set one. Only the pixel is masked
// with compare, so key must have no bits outside compare or nothing can match. ppr counts pixels
// while mask_bpr counts bytes.
void colour_key_mask32(const uint32_t *pixels, uint8_t *mask, int width, int height, int mask_bpr,
                       uint32_t key, int ppr, uint32_t compare) {
    for (int y = 0; y < height; y++) {
        const uint32_t *p = pixels + int64_t(y) * ppr;
        uint8_t *m = mask + int64_t(y) * mask_bpr;
        for (int x = 0; x < width; x++)
            set_mask_bit(m, x, (p[x] & compare) != key);
    }
}

void colour_key_mask16(const uint16_t *pixels, uint8_t *mask, int width, int height, int mask_bpr,
                       uint32_t key, int ppr) {
    for (int y = 0; y < height; y++) {
        const uint16_t *p = pixels + int64_t(y) * ppr;
        uint8_t *m = mask + int64_t(y) * mask_bpr;
        for (int x = 0; x < width; x++)
            set_mask_bit(m, x, p[x] != (key & 0xFFFF));
    }
}

// pairs holds old and new colours alternately and ends at an old colour of -1. Each pixel runs
// through the whole list, and a later pair sees the result of an earlier one: with A to B followed
// by B to C, a pixel A ends as C. The new value is stored whole, including the bits that compare
// ignores.
void replace_colors_pixels32(int width, int height, const int *pairs, uint32_t *pixels, int ppr,
                             uint32_t compare) {
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            uint32_t c = p[x];
            for (const int *pr = pairs; pr[0] != -1; pr += 2)
                if (uint32_t(pr[0]) == (c & compare)) c = uint32_t(pr[1]);
            p[x] = c;
        }
    }
}

// The end test looks at the full int while matching uses 16 bits, so 65535 is an ordinary old
// colour and only -1 ends the list.
void replace_colors_pixels16(int width, int height, const int *pairs, uint16_t *pixels, int ppr) {
    for (int y = 0; y < height; y++) {
        uint16_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            uint32_t c = p[x];
            for (const int *pr = pairs; pr[0] != -1; pr += 2)
                if ((uint32_t(pr[0]) & 0xFFFF) == c) c = uint32_t(pr[1]) & 0xFFFF;
            p[x] = uint16_t(c);
        }
    }
}

void grey_pixels32(uint32_t *pixels, int width, int height, int format, int ppr, int bw) {
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            const uint32_t c = to_rgb(format, p[x]);
            const uint32_t l = uint32_t(grey_level(int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255), bw));
            // The level is at most 255, so the multiplication copies it into three bytes without a
            // carry: 0x4C gives 0x4C4C4C.
            p[x] = from_rgb(format, l * 0x010101u);
        }
    }
}

void grey_pixels16(uint16_t *pixels, int width, int height, int format, int ppr, int bw) {
    for (int y = 0; y < height; y++) {
        uint16_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            // Going through R5G6B5 lets one piece of arithmetic serve every 16-bit layout. The
            // fields are widened by shifting only, so full white is weighed as 248, 252, 248.
            const uint32_t c = pix16_to_rgb565(format, p[x]);
            const uint32_t l =
                uint32_t(grey_level(int((c >> 11) << 3), int((c >> 5 & 63) << 2), int((c & 31) << 3), bw));
            p[x] = uint16_t(rgb565_to_pix16(format, (l >> 3) << 11 | (l >> 2) << 5 | (l >> 3)));
        }
    }
}

namespace {

template <typename T> void reverse_row(T *row, int width) {
    for (int i = 0, j = width - 1; i < j; i++, j--) {
        const T t = row[i];
        row[i] = row[j];
        row[j] = t;
    }
}

// Both bits are read before either is written, as the two may lie in the same byte. Bits past
// width keep their place.
void reverse_bits(uint8_t *row, int width) {
    for (int i = 0, j = width - 1; i < j; i++, j--) {
        const bool a = mask_bit(row, i), b = mask_bit(row, j);
        set_mask_bit(row, i, b);
        set_mask_bit(row, j, a);
    }
}

// Only row_bytes of each row are exchanged, so any padding up to bytes_per_row stays put. The
// middle row of an odd height is left alone.
void swap_rows(uint8_t *base, int64_t bytes_per_row, int64_t row_bytes, int height) {
    for (int i = 0, j = height - 1; i < j; i++, j--) {
        uint8_t *a = base + i * bytes_per_row, *b = base + j * bytes_per_row;
        for (int64_t k = 0; k < row_bytes; k++) {
            const uint8_t t = a[k];
            a[k] = b[k];
            b[k] = t;
        }
    }
}

} // namespace

// Mirrors up to three planes of one picture, left to right or else top to bottom, skipping those
// that are null. Pixels of a size other than 2 or 4 bytes are left as they are, while mask and
// alpha are still flipped.
void flip_pixels(const qmFlipJob *j) {
    if (j->width <= 0 || j->height <= 0) return;
    const int bpp = j->bytes_per_pixel;
    if (j->horizontal) {
        for (int y = 0; y < j->height; y++) {
            if (j->pixels) {
                if (bpp == 4)
                    reverse_row(at<uint32_t>(j->pixels, 0, y, j->pixels_per_row), j->width);
                else if (bpp == 2)
                    reverse_row(at<uint16_t>(j->pixels, 0, y, j->pixels_per_row), j->width);
            }
            if (j->mask) reverse_bits(j->mask + int64_t(y) * j->mask_bpr, j->width);
            if (j->alpha) reverse_row(j->alpha + int64_t(y) * j->alpha_bpr, j->width);
        }
        return;
    }
    if (j->pixels && (bpp == 2 || bpp == 4))
        swap_rows(static_cast<uint8_t *>(j->pixels), int64_t(j->pixels_per_row) * bpp,
                  int64_t(j->width) * bpp, j->height);
    // whole bytes of mask rows: the bits past the width move with their row
    if (j->mask) swap_rows(j->mask, j->mask_bpr, (j->width + 7) / 8, j->height);
    if (j->alpha) swap_rows(j->alpha, j->alpha_bpr, j->width, j->height);
}

// All 32 bits are flipped, so a byte that holds no colour changes too.
void invert_pixels32_generic(uint32_t *pixels, int width, int height, int ppr) {
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++)
            p[x] = ~p[x];
    }
}

void invert_pixels32(uint32_t *pixels, int width, int height, int ppr) {
    gfx_kernels.invert32(pixels, width, height, ppr);
}

void invert_pixels16(uint16_t *pixels, int width, int height, int ppr) {
    for (int y = 0; y < height; y++) {
        uint16_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++)
            p[x] = uint16_t(~p[x]);
    }
}

// Runs over the plane as one block, so the padding at the row ends is inverted as well. The length
// is computed in 64 bits to avoid overflowing an int.
void invert_plane_rows(uint8_t *bytes, int rows, int bytes_per_row) {
    if (rows <= 0 || bytes_per_row <= 0) return;
    const int64_t n = int64_t(rows) * bytes_per_row;
    for (int64_t i = 0; i < n; i++)
        bytes[i] = uint8_t(~bytes[i]);
}

// The rectangle is not clipped here: the caller must pass one that lies inside the locked pixels.
// Blending is done on the RGB form, so the tint colour is given in that form whatever the pixel
// format.
void tint_pixels32(const qmTintJob *j) {
    for (int y = 0; y < j->height; y++) {
        uint32_t *p = at<uint32_t>(j->pixels, j->x, j->y + y, j->pixels_per_row);
        for (int x = 0; x < j->width; x++)
            p[x] = from_rgb(j->format, blend_rgb(j->colour, to_rgb(j->format, p[x]), j->level));
    }
}

// Unlike the 32-bit version, the tint colour must already be R5G6B5; its upper 16 bits are
// ignored.
void tint_pixels16(const qmTintJob *j) {
    for (int y = 0; y < j->height; y++) {
        uint16_t *p = at<uint16_t>(j->pixels, j->x, j->y + y, j->pixels_per_row);
        for (int x = 0; x < j->width; x++)
            p[x] = uint16_t(rgb565_to_pix16(
                j->format, blend_565(j->colour & 0xFFFF, pix16_to_rgb565(j->format, p[x]), j->level)));
    }
}

// The arguments change places: b takes the role the tint colour has in tint_pixels32, and a that
// of the pixel beneath.
uint32_t mix_colors(uint32_t a, uint32_t b, int level) {
    return blend_rgb(b, a, level);
}
