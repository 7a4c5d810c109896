// Runs of an operation under two poison bytes of new bitmaps (the sanitizer builds): what a script can
// read or save of the result must come out the same under both. Also what a script sees of an image set,
// and random source sets of each kind of parts.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "gfx/bitmap.h"
#include "gfx/qmos_bitmap.h"

namespace poison_runs {

inline bool available() {
    uint8_t byte;
    return qmos_pixel_poison(&byte);
}

// Every byte a script can reach of each part: all bytes of the pixels (the fourth byte of 32-bit pixels
// too), the mask bits and plane bytes inside the width; row padding is left out. Null parts add nothing.
inline void add(std::vector<uint8_t> &out, const qmBitmap *part) {
    if (!part) return;
    if (part->kind == BMKIND_RGB) {
        qmBitmapLock l;
        if (!lock_bitmap(const_cast<qmBitmap *>(part), LOCK_READONLY, &l)) {
            ADD_FAILURE() << "an RGB part did not lock";
            return;
        }
        const int row = l.pixels_per_row * l.bytes_per_pixel;
        for (int y = 0; y < part->height; y++) {
            const uint8_t *p = static_cast<const uint8_t *>(l.base) + int64_t(y) * row;
            out.insert(out.end(), p, p + int64_t(part->width) * l.bytes_per_pixel);
        }
        unlock_bitmap(&l);
        return;
    }
    uint8_t *base;
    int bpr;
    void *t = lock_plane(const_cast<qmBitmap *>(part), &base, &bpr, 0);
    if (!t) {
        ADD_FAILURE() << "a plane did not lock";
        return;
    }
    for (int y = 0; y < part->height; y++)
        for (int x = 0; x < part->width; x++)
            out.push_back(part->kind == BMKIND_MASK
                              ? uint8_t(base[int64_t(y) * bpr + x / 8] >> (7 - x % 8) & 1)
                              : base[int64_t(y) * bpr + x]);
    unlock_plane(t);
}

inline std::vector<uint8_t> seen(std::initializer_list<const qmBitmap *> parts) {
    std::vector<uint8_t> out;
    for (const qmBitmap *p : parts)
        add(out, p);
    return out;
}

// run() makes the result and returns what a script sees of it; it runs once under each poison byte.
template <typename Run> void expect_written(const std::string &what, Run run) {
    qmos_set_pixel_poison(0xA5);
    const std::vector<uint8_t> first = run();
    qmos_set_pixel_poison(0x5A);
    const std::vector<uint8_t> second = run();
    qmos_set_pixel_poison(0xA5);
    ASSERT_EQ(first.size(), second.size()) << what;
    for (size_t i = 0; i < first.size(); i++)
        if (first[i] != second[i]) {
            ADD_FAILURE() << what << ": byte " << i << " of " << first.size() << " was never written ("
                          << int(first[i]) << " under 0xA5, " << int(second[i]) << " under 0x5A)";
            return;
        }
}

// A source set of the parts the kind has, every byte of it random (the fourth byte of pixels too).
enum Kind { PLAIN, MASKED, ALPHA, PENS, PENS_ALPHA };
inline const char *kind_names[] = {"plain", "masked", "alpha", "pens", "pens with alpha"};

struct Source {
    int w, h;
    qmBitmap *bitmap = nullptr, *mask = nullptr, *alpha = nullptr, *pens = nullptr;
    uint32_t palette[256];
    Source(int width, int height, Kind kind, unsigned seed) : w(width), h(height) {
        std::mt19937 rng(seed);
        for (uint32_t &p : palette)
            p = rng();
        if (kind == PENS || kind == PENS_ALPHA) {
            pens = alloc_chunky(w, h, 0);
        } else {
            bitmap = alloc_bitmap(w, h, 0, nullptr);
            qmBitmapLock l;
            EXPECT_TRUE(lock_bitmap(bitmap, 0, &l));
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    static_cast<uint32_t *>(l.base)[int64_t(y) * l.pixels_per_row + x] = rng();
            unlock_bitmap(&l);
        }
        if (kind == MASKED) mask = alloc_mask(bitmap, w, h, 0, nullptr, 0);
        if (kind == ALPHA || kind == PENS_ALPHA) alpha = alloc_alpha(w, h, 0, nullptr, 0);
        for (qmBitmap *p : {mask, alpha, pens}) {
            if (!p) continue;
            uint8_t *base;
            int bpr;
            void *t = lock_plane(p, &base, &bpr, 1);
            for (int i = 0; i < bpr * p->height; i++)
                base[i] = uint8_t(rng());
            unlock_plane(t);
        }
    }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source() { free_image_parts(&bitmap, &mask, &alpha, &pens, nullptr); }
};

} // namespace poison_runs
