// Every image-set operation that makes a new picture, at odd sizes, with each kind of part (mask, alpha
// channel, palette pixels), under two poison bytes of new bitmaps: no byte a script can read of the result
// may depend on them. Also what a turned picture holds outside the turned source.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "poison_runs.h"

using namespace poison_runs;

namespace {

// What a script sees of a made set, freed after.
std::vector<uint8_t> take(qmBitmap *b, qmBitmap *m, qmBitmap *a, qmBitmap *p, uint32_t *palette = nullptr) {
    std::vector<uint8_t> out = seen({b, m, a, p});
    if (palette)
        out.insert(out.end(), reinterpret_cast<uint8_t *>(palette),
                   reinterpret_cast<uint8_t *>(palette + 256));
    void *pal = palette;
    free_image_parts(&b, &m, &a, &p, &pal);
    return out;
}

struct Size {
    int w, h;
};
const Size sizes[] = {{1, 1}, {13, 7}, {5, 31}, {29, 3}};

std::string name(const char *op, Size s, Kind k) {
    return std::string(op) + " of " + std::to_string(s.w) + "x" + std::to_string(s.h) + " " + kind_names[k];
}

} // namespace

// The turned picture's box holds the source where the source lands and zero (cleared) elsewhere, in its
// pixels, its mask and its alpha channel: never what the memory held before.
TEST(PoisonSweep, TurnedPicturesAreClearOutsideTheSource) {
    for (bool with_alpha : {false, true}) {
        qmBitmap *red = alloc_bitmap(40, 30, 0, nullptr);
        fill_bitmap_rect(red, 0, 0, 40, 30, 0xFF0000);
        qmBitmap *alpha = with_alpha ? alloc_alpha(40, 30, 0, nullptr, 0) : nullptr;
        if (alpha) fill_plane_rect(alpha, 0, 0, 40, 30, 200);
        double m[4];
        gfx_rotation_matrix(33, 1, m);
        for (int smooth : {0, 1}) {
            qmBitmap *ob, *om, *oa, *op;
            int w, h;
            ASSERT_EQ(transform_image_set(red, nullptr, alpha, nullptr, 0, 0, 40, 30, m, smooth, -1, nullptr,
                                          &ob, &om, &oa, &op, &w, &h),
                      0);
            // the box's corners lie outside the turned source; a set without alpha channel gets a mask
            ASSERT_TRUE(with_alpha ? oa && !om : om && !oa);
            const std::vector<uint8_t> plane = seen({with_alpha ? oa : om});
            for (auto [x, y] :
                 {std::pair{0, 0}, std::pair{w - 1, 0}, std::pair{0, h - 1}, std::pair{w - 1, h - 1}}) {
                EXPECT_EQ(read_bitmap_pixel(ob, x, y, 0), 0u) << x << "," << y << " smooth " << smooth;
                EXPECT_EQ(plane[size_t(y) * w + x], 0) << x << "," << y << " smooth " << smooth;
            }
            EXPECT_EQ(read_bitmap_pixel(ob, w / 2, h / 2, 0) & 0xFFFFFF, 0xFF0000u);
            free_image_parts(&ob, &om, &oa, &op, nullptr);
        }
        free_image_parts(&red, nullptr, &alpha, nullptr, nullptr);
    }
}

TEST(PoisonSweep, CopiesScalesAndTransformsWriteAllTheyMake) {
    if (!poison_runs::available()) GTEST_SKIP() << "new bitmaps are poisoned in the sanitizer builds only";
    double turns[6][4];
    const double angles[6] = {33, 90, -90, 180, 360, -151};
    for (int i = 0; i < 6; i++)
        gfx_rotation_matrix(angles[i], 1, turns[i]);
    const double others[4][4] = {{1.7, 0, 0, 0.6}, {1, 0.3, 0.5, 1}, {-1, 0, 0, 1}, {0.4, -1.3, 1.1, 0.2}};
    unsigned seed = 1;
    for (Size s : sizes)
        for (Kind k : {PLAIN, MASKED, ALPHA, PENS, PENS_ALPHA}) {
            seed++;
            // a rectangle inside the source, at an odd place where there is room
            const int rx = s.w / 3, ry = s.h / 3, rw = s.w - rx - (s.w > 2), rh = s.h - ry - (s.h > 2);
            for (bool part : {false, true}) {
                expect_written(name(part ? "copy of a rectangle" : "copy", s, k), [&] {
                    Source src(s.w, s.h, k, seed);
                    qmBitmap *b, *m, *a, *p;
                    uint32_t *pal;
                    EXPECT_EQ(copy_image_set(src.bitmap, src.mask, src.alpha, src.pens, src.palette,
                                             part ? rx : 0, part ? ry : 0, part ? rw : 0, part ? rh : 0, 0, 0,
                                             nullptr, nullptr, &b, &m, &a, &p, &pal),
                              0);
                    return take(b, m, a, p, pal);
                });
            }
            for (Size to : {Size{1, 1}, Size{17, 3}, Size{3, 40}, Size{2 * s.w + 1, 2 * s.h + 1}})
                for (int smooth : {0, 1})
                    expect_written(name("scale", s, k) + " to " + std::to_string(to.w) + "x" +
                                       std::to_string(to.h) + (smooth ? " smoothed" : ""),
                                   [&] {
                                       Source src(s.w, s.h, k, seed);
                                       qmBitmap *b, *m, *a, *p;
                                       EXPECT_EQ(scale_image_set(src.bitmap, src.mask, src.alpha, src.pens,
                                                                 rx, ry, nullptr, nullptr, rw, rh, to.w, to.h,
                                                                 smooth, nullptr, &b, &m, &a, &p),
                                                 0);
                                       return take(b, m, a, p);
                                   });
            std::vector<const double *> matrices;
            for (auto &t : turns)
                matrices.push_back(t);
            for (auto &o : others)
                matrices.push_back(o);
            for (size_t i = 0; i < matrices.size(); i++)
                for (int smooth : {0, 1})
                    for (int pen : {-1, 0, 5}) {
                        if (pen != -1 && k != PENS && k != PENS_ALPHA) continue;
                        expect_written(name("transform", s, k) + " by matrix " + std::to_string(i) + " pen " +
                                           std::to_string(pen) + (smooth ? " smoothed" : ""),
                                       [&] {
                                           Source src(s.w, s.h, k, seed);
                                           qmBitmap *b, *m, *a, *p;
                                           int w, h;
                                           EXPECT_EQ(transform_image_set(src.bitmap, src.mask, src.alpha,
                                                                         src.pens, rx, ry, rw, rh,
                                                                         matrices[i], smooth, pen, nullptr,
                                                                         &b, &m, &a, &p, &w, &h),
                                                     0);
                                           return take(b, m, a, p);
                                       });
                    }
            if (k == PLAIN)
                expect_written(name("colour-key mask", s, k), [&] {
                    Source src(s.w, s.h, k, seed);
                    return take(mask_from_color(src.bitmap, s.w, s.h, 0x123456), nullptr, nullptr, nullptr);
                });
        }
}

// Blending makes work images of its own (an alpha channel scaled by the level, the colours of palette
// pixels): what lands in the target must not depend on them beyond what they were given.
TEST(PoisonSweep, BlendsThroughWorkImagesWriteTheirTargetFromTheSourceOnly) {
    if (!poison_runs::available()) GTEST_SKIP() << "new bitmaps are poisoned in the sanitizer builds only";
    for (Kind k : {ALPHA, PENS_ALPHA, MASKED, PENS})
        for (int level : {255, 128})
            for (int key : {-1, 3}) {
                expect_written(std::string("blend of ") + kind_names[k] + " at " + std::to_string(level) +
                                   " key " + std::to_string(key),
                               [&] {
                                   Source src(13, 7, k, 77);
                                   qmBitmap *target = alloc_bitmap(16, 11, BMF_CLEAR, nullptr);
                                   EXPECT_EQ(blend_image_onto(target, nullptr, nullptr, 0, src.bitmap,
                                                              src.mask, src.alpha, src.pens, src.palette, key,
                                                              2, 3, 1, 2, 11, 5, level, 1, 0),
                                             0);
                                   return take(target, nullptr, nullptr, nullptr);
                               });
            }
}
