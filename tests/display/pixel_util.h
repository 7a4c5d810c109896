// Reading a 32-bit RGB bitmap's pixels through a lock, and the source indices the nearest scaling
// kernel reads, for the tests that check drawn and scaled pictures.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gfx/bitmap.h"

namespace testpx {

// The pixel's RGB, or 0xDEADBEEF when the bitmap does not lock.
inline uint32_t px(qmBitmap *bm, int x, int y) {
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, LOCK_READONLY, &l)) return 0xDEADBEEF;
    uint32_t v;
    std::memcpy(&v, static_cast<uint8_t *>(l.base) + (int64_t(y) * l.pixels_per_row + x) * 4, 4);
    unlock_bitmap(&l);
    return v & 0xFFFFFF;
}

// The source index that the nearest scaling kernel takes for target index k of n, from a source of
// src: columns step in 16.16 by trunc(ratio x 65536), rows by a float accumulator.
inline int nearest_column(int k, int src, int n) {
    const int step = int(float(src) / float(n) * 65536.0f);
    return int((int64_t(k) * step) >> 16);
}
// The picture pixel that pixel k of an auto-scaled display's area n pixels long shows, for a picture of
// src: k x src / n, truncated (the display's frame-to-shown mapping).
inline int area_pixel(int k, int src, int n) {
    return int(int64_t(k) * src / n);
}
inline int nearest_row(int k, int src, int n) {
    float acc = 0;
    for (int j = 0; j < k; j++)
        acc += float(src) / float(n);
    return std::min(int(acc), src - 1);
}

} // namespace testpx
