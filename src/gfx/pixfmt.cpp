// Colour and pixel-value conversions for every stored format, and the read of one pixel of a lock.
#include "gfx/pixfmt.h"

#include <cstring>

#include "gfx/bitmap.h"

namespace {

// Exchanges the two low bytes and drops anything above them: 0xF800 becomes 0x00F8.
inline uint32_t swap16(uint32_t v) {
    return ((v & 0xFF) << 8) | ((v >> 8) & 0xFF);
}

} // namespace

uint32_t rgb_to_pixel(uint32_t colour, int format, int with_alpha) {
    const uint32_t a = colour >> 24, r = (colour >> 16) & 255, g = (colour >> 8) & 255, b = colour & 255;
    // Without with_alpha the alpha byte of a 32-bit value is 0, not 255.
    const uint32_t a32 = with_alpha ? a : 0;
    switch (format) {
    // Format names list the channels from the value's highest bits down. 0xFF8040 gives 31, 16 and
    // 8, packed as 0x7E08; the swapped format stores that as 0x087E.
    case PIXFMT_RGB15: return (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3);
    case PIXFMT_BGR15: return (b >> 3) << 10 | (g >> 3) << 5 | (r >> 3);
    case PIXFMT_RGB15_SWAPPED: return swap16((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
    case PIXFMT_BGR15_SWAPPED: return swap16((b >> 3) << 10 | (g >> 3) << 5 | (r >> 3));
    // Green keeps six bits here, hence its shift by 2 instead of 3: 0xFF8040 becomes 0xFC08.
    case PIXFMT_RGB16: return (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3);
    case PIXFMT_BGR16: return (b >> 3) << 11 | (g >> 2) << 5 | (r >> 3);
    case PIXFMT_RGB16_SWAPPED: return swap16((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
    case PIXFMT_BGR16_SWAPPED: return swap16((b >> 3) << 11 | (g >> 2) << 5 | (r >> 3));
    case PIXFMT_RGB24: return colour & 0xFFFFFF;
    case PIXFMT_BGR24: return b << 16 | g << 8 | r;
    case PIXFMT_ARGB32: return a32 << 24 | (colour & 0xFFFFFF);
    case PIXFMT_BGRA32: return b << 24 | g << 16 | r << 8 | a32;
    case PIXFMT_RGBA32: return r << 24 | g << 16 | b << 8 | a32;
    case PIXFMT_ABGR32: return a32 << 24 | b << 16 | g << 8 | r;
    default: return 0;
    }
}

uint32_t pixel_to_rgb(uint32_t v, int format, int with_alpha) {
    uint32_t r, g, b;
    // Swapped values are put in plain order first, so the second switch can decode both variants
    // in one case.
    switch (format) {
    case PIXFMT_RGB15_SWAPPED:
    case PIXFMT_BGR15_SWAPPED:
    case PIXFMT_RGB16_SWAPPED:
    case PIXFMT_BGR16_SWAPPED: v = swap16(v); break;
    default: break;
    }
    switch (format) {
    case PIXFMT_RGB15:
    case PIXFMT_RGB15_SWAPPED:
        r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        // Each shift joins the move to the channel's byte with the widening by 3 bits. The lost
        // low bits stay 0, so 0x7E08 comes back as 0xF88040.
        return r << 19 | g << 11 | b << 3;
    case PIXFMT_BGR15:
    case PIXFMT_BGR15_SWAPPED:
        b = (v >> 10) & 31, g = (v >> 5) & 31, r = v & 31;
        return r << 19 | g << 11 | b << 3;
    case PIXFMT_RGB16:
    case PIXFMT_RGB16_SWAPPED:
        r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
        // Six-bit green needs widening by only 2 bits, so it moves by 10 rather than 11.
        return r << 19 | g << 10 | b << 3;
    case PIXFMT_BGR16:
    case PIXFMT_BGR16_SWAPPED:
        b = (v >> 11) & 31, g = (v >> 5) & 63, r = v & 31;
        return r << 19 | g << 10 | b << 3;
    case PIXFMT_RGB24: return v & 0xFFFFFF;
    case PIXFMT_BGR24: return (v & 255) << 16 | (v & 0xFF00) | ((v >> 16) & 255);
    case PIXFMT_ARGB32: return with_alpha ? v : v & 0xFFFFFF;
    case PIXFMT_BGRA32:
        // For example, 0x4080FF7F with alpha gives 0x7FFF8040.
        return (with_alpha ? (v & 255) << 24 : 0) | ((v >> 8) & 255) << 16 | ((v >> 16) & 255) << 8 | v >> 24;
    // Dropping the low alpha byte leaves red, green and blue already in place.
    case PIXFMT_RGBA32: return (with_alpha ? (v & 255) << 24 : 0) | v >> 8;
    case PIXFMT_ABGR32:
        return (with_alpha ? v & 0xFF000000u : 0) | (v & 255) << 16 | (v & 0xFF00) | ((v >> 16) & 255);
    default: return 0;
    }
}

uint32_t read_pixel(const qmBitmapLock *lock, int x, int y) {
    const int bpp = lock->bytes_per_pixel;
    const auto *p = static_cast<const uint8_t *>(lock->base) +
                    int64_t(bpp) * (int64_t(x) + int64_t(y) * lock->pixels_per_row);
    // Tested before any byte is read, so one-byte pens give 0 rather than a palette colour.
    if (bpp < 2 || bpp > 4) return 0;
    return pixel_to_rgb(load_pixel_value(p, bpp), lock->pixfmt, 0);
}
