// Pixel formats: the fifteen stored layouts, their depth and size, the one maximum image size, and
// the conversions between 0xAARRGGBB colours and pixel values. The tables are inline so that the OS
// layer's offscreen bitmaps can size their rows without linking the pixel engine.
#pragma once
#include <cstdint>
#include <cstring>

enum : int {
    PIXFMT_RGB15 = 0,
    PIXFMT_BGR15 = 1,
    PIXFMT_RGB15_SWAPPED = 2,
    PIXFMT_BGR15_SWAPPED = 3,
    PIXFMT_RGB16 = 4,
    PIXFMT_BGR16 = 5,
    PIXFMT_RGB16_SWAPPED = 6,
    PIXFMT_BGR16_SWAPPED = 7,
    PIXFMT_RGB24 = 8,
    PIXFMT_BGR24 = 9,
    PIXFMT_ARGB32 = 10,
    PIXFMT_BGRA32 = 11,
    PIXFMT_RGBA32 = 12,
    PIXFMT_ABGR32 = 13,
    PIXFMT_LUT8 = 14,
    PIXFMT_MASK1 = 15, // what a lock of a 1-bit mask reports; no stored true-colour format
};

// Every allocation and every reader keeps to this: sides of 1 to 32,767 pixels, at most 2^28 pixels.
constexpr int QM_MAX_IMAGE_SIDE = 32767;
constexpr int64_t QM_MAX_IMAGE_PIXELS = int64_t(1) << 28;

inline bool image_size_ok(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= QM_MAX_IMAGE_SIDE && height <= QM_MAX_IMAGE_SIDE &&
           width * height <= QM_MAX_IMAGE_PIXELS;
}

inline constexpr int pixfmt_depth_table[15] = {15, 15, 15, 15, 16, 16, 16, 16, 24, 24, 32, 32, 32, 32, 8};
inline constexpr int pixfmt_bytes_table[15] = {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4, 1};

// 0 for ids outside 0..14.
inline int pixfmt_depth(int format) {
    return format >= 0 && format <= 14 ? pixfmt_depth_table[format] : 0;
}
inline int pixfmt_bytes(int format) {
    return format >= 0 && format <= 14 ? pixfmt_bytes_table[format] : 0;
}

// A colour 0xAARRGGBB as a pixel value of the format; the alpha byte only with with_alpha and only
// for the 32-bit formats. 16-bit values keep the top bits of each channel. Pens (format 14) give 0.
uint32_t rgb_to_pixel(uint32_t colour, int format, int with_alpha);
// A pixel value back to 0xAARRGGBB: 16-bit fields widened by plain shifts (white of format 4 is
// 0x00F8FCF8), alpha only for the 32-bit formats with with_alpha.
uint32_t pixel_to_rgb(uint32_t value, int format, int with_alpha);

// The raw value of a pixel of 1 to 4 bytes (3: the bytes from the highest down; 4 and 2: native order).
inline uint32_t load_pixel_value(const uint8_t *p, int bytes) {
    switch (bytes) {
    case 1: return *p;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case 3: return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

struct qmBitmapLock;
// The pixel at x, y of a locked RGB bitmap as 0x00RRGGBB (never alpha); no bounds check.
uint32_t read_pixel(const qmBitmapLock *lock, int x, int y);
