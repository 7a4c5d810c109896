// Small helpers of the image-operation tests: bitmaps and planes filled from and read into vectors.
#pragma once
#include <cstdint>
#include <vector>

#include "gfx/bitmap.h"

namespace imgtest {

// A width x height RGB bitmap of format 10 from 0xAARRGGBB words (rows compact).
inline qmBitmap *bitmap_of(const std::vector<uint32_t> &px, int w, int h) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    if (!bm) return nullptr;
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, 0, &l)) return bm;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] = px[size_t(y) * w + x];
    unlock_bitmap(&l);
    return bm;
}

inline std::vector<uint32_t> pixels_of(qmBitmap *bm) {
    std::vector<uint32_t> out;
    qmBitmapLock l = {};
    if (!lock_bitmap(bm, LOCK_READONLY, &l)) return out;
    for (int y = 0; y < l.height; y++)
        for (int x = 0; x < l.width; x++)
            out.push_back(static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x]);
    unlock_bitmap(&l);
    return out;
}

// Alpha channel or palette pixels (one byte per pixel), or a mask (one value 0/1 per pixel).
inline void plane_set(qmBitmap *bm, const std::vector<uint8_t> &v) {
    uint8_t *base;
    int bpr;
    void *t = lock_plane(bm, &base, &bpr, 1);
    if (!t) return;
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++) {
            const uint8_t b = v[size_t(y) * bm->width + x];
            if (bm->kind == BMKIND_MASK) {
                uint8_t &byte = base[y * bpr + x / 8];
                const uint8_t bit = uint8_t(0x80 >> (x % 8));
                byte = b ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
            } else {
                base[y * bpr + x] = b;
            }
        }
    unlock_plane(t);
}

inline std::vector<uint8_t> plane_get(qmBitmap *bm) {
    std::vector<uint8_t> out;
    uint8_t *base;
    int bpr;
    void *t = lock_plane(bm, &base, &bpr, 0);
    if (!t) return out;
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++)
            out.push_back(bm->kind == BMKIND_MASK ? uint8_t(base[y * bpr + x / 8] >> (7 - x % 8) & 1)
                                                  : base[y * bpr + x]);
    unlock_plane(t);
    return out;
}

} // namespace imgtest
