// Image-set operations: copies, scaling and transforms of sets with masks, alpha channels and
// palette pixels, the quarter-turn and mirror paths against their index formulas, refused sizes,
// and failures that leave nothing allocated (counted through a display adapter that refuses kinds).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/image_set.h"
#include "gfx/kernels.h"
#include "gfx/qmos_bitmap.h"
#include "os/qmos.h"
#include "reference.h"

namespace {

// Gives the tests one view of masks and byte planes. Both methods go through lock_plane and must
// hand the returned handle back to unlock_plane; base is used only between the two calls.
struct Planes {
    // Returns one value per pixel without row padding, so planes with different bytes per row can
    // be compared directly. A mask's bits are taken from the top down: pixel 10 is byte 1, bit 5
    // (7 - 10 % 8), and comes out as 0 or 1.
    static std::vector<uint8_t> read(qmBitmap *bm) {
        uint8_t *base;
        int bpr;
        void *t = lock_plane(bm, &base, &bpr, 0);
        std::vector<uint8_t> out;
        for (int y = 0; y < bm->height; y++)
            for (int x = 0; x < bm->width; x++)
                out.push_back(bm->kind == BMKIND_MASK ? uint8_t((base[y * bpr + x / 8] >> (7 - x % 8)) & 1)
                                                      : base[y * bpr + x]);
        unlock_plane(t);
        return out;
    }
    // Writes whole rows including their padding. In a mask 13 pixels wide the three bits after
    // pixel 12 become random too, but read stops at the width, so such leftovers never enter a
    // comparison.
    static void fill(qmBitmap *bm, std::mt19937 &rng) {
        uint8_t *base;
        int bpr;
        void *t = lock_plane(bm, &base, &bpr, 1);
        for (int i = 0; i < bpr * bm->height; i++)
            base[i] = uint8_t(rng());
        unlock_plane(t);
    }
};

// Pixel (x, y) lands at y * width + x whatever the bitmap's own row length is. Comparing two of
// these vectors also compares the number of pixels.
std::vector<uint32_t> rgb(qmBitmap *bm) {
    std::vector<uint32_t> out;
    for (int y = 0; y < bm->height; y++)
        for (int x = 0; x < bm->width; x++)
            out.push_back(read_bitmap_pixel(bm, x, y, 0));
    return out;
}

// The mask keeps each value to 24 bits. The generator is passed by reference, so later fills
// continue its sequence, and the fixed seeds in the tests make a failure repeatable. The caller
// frees the bitmap.
qmBitmap *random_bitmap(int w, int h, std::mt19937 &rng) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            write_pixel(bm, x, y, rng() & 0xFFFFFF, 0);
    return bm;
}

} // namespace

// A width of 13 makes mask rows end inside a byte, and the second copy starts at column 3, so its
// mask bits have to move by three places instead of being copied bytewise.
TEST(ImageSet, CopyWholeAndRectangles) {
    std::mt19937 rng(1);
    qmBitmap *bm = random_bitmap(13, 7, rng), *mask = alloc_mask(bm, 13, 7, 1, nullptr, 0);
    qmBitmap *pens = alloc_chunky(13, 7, 0);
    Planes::fill(mask, rng), Planes::fill(pens, rng);
    uint32_t palette[256];
    for (auto &p : palette)
        p = rng();
    // These start without a value. The null check on oa relies on copy_image_set writing that
    // output even though no alpha channel was given.
    qmBitmap *ob, *om, *oa, *op;
    uint32_t *opal;
    // An all-zero rectangle stands for the whole picture, as the comparisons with the full source
    // show.
    ASSERT_EQ(copy_image_set(bm, mask, nullptr, pens, palette, 0, 0, 0, 0, 0, 0, nullptr, nullptr, &ob, &om,
                             &oa, &op, &opal),
              0);
    EXPECT_EQ(oa, nullptr);
    EXPECT_EQ(rgb(ob), rgb(bm));
    EXPECT_EQ(Planes::read(om), Planes::read(mask));
    EXPECT_EQ(Planes::read(op), Planes::read(pens));
    // 1024 bytes are the 256 palette entries of 4 bytes each.
    EXPECT_EQ(std::memcmp(opal, palette, 1024), 0);
    // A uint32_t ** does not convert to void ** by itself, so the palette is passed through a void
    // * variable.
    void *pal = opal;
    free_image_parts(&ob, &om, &oa, &op, &pal);
    ASSERT_EQ(copy_image_set(bm, mask, nullptr, nullptr, nullptr, 3, 2, 5, 4, 0, 0, nullptr, nullptr, &ob,
                             &om, &oa, &op, nullptr),
              0);
    EXPECT_EQ(ob->width, 5);
    const auto whole = rgb(bm), part = rgb(ob);
    const auto mw = Planes::read(mask), mp = Planes::read(om);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++) {
            // The rectangle starts at (3, 2) in rows of 13: its first pixel is source index 2 * 13
            // + 3 = 29 and its last, (4, 3), is 5 * 13 + 7 = 72.
            EXPECT_EQ(part[size_t(y) * 5 + x], whole[size_t(y + 2) * 13 + x + 3]);
            EXPECT_EQ(mp[size_t(y) * 5 + x], mw[size_t(y + 2) * 13 + x + 3]);
        }
    free_image_parts(&ob, &om, nullptr, nullptr, nullptr);
    free_image_parts(&bm, &mask, nullptr, &pens, nullptr);
}

TEST(ImageSet, ScaleSetsAndRefusals) {
    std::mt19937 rng(2);
    qmBitmap *bm = random_bitmap(9, 5, rng), *alpha = alloc_alpha(9, 5, 0, nullptr, 0),
             *pens = alloc_chunky(9, 5, 0);
    Planes::fill(alpha, rng), Planes::fill(pens, rng);
    qmBitmap *ob, *om, *oa, *op;
    // width 0: success, nothing made
    EXPECT_EQ(scale_image_set(bm, nullptr, alpha, nullptr, 0, 0, nullptr, nullptr, 9, 5, 0, 10, 1, nullptr,
                              &ob, &om, &oa, &op),
              0);
    // A return value of 0 therefore does not promise a bitmap; with a zero width the outputs are
    // null and have to be checked.
    EXPECT_EQ(ob, nullptr);
    EXPECT_EQ(oa, nullptr);
    // smoothed RGB with alpha: the plane interpolates with the pixels
    ASSERT_EQ(scale_image_set(bm, nullptr, alpha, nullptr, 1, 1, nullptr, nullptr, 7, 4, 15, 6, 1, nullptr,
                              &ob, &om, &oa, &op),
              0);
    ASSERT_TRUE(ob && oa && !om && !op);
    const auto a = Planes::read(alpha), sa = Planes::read(oa);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 15; x++) {
            // Positions are 16.16 fixed point within the 7 x 4 source rectangle: the upper part
            // picks the pixel, the low 16 bits are the weight towards its neighbour.
            const int64_t px = ref::smooth_pos(x, 7, 15), py = ref::smooth_pos(y, 4, 6);
            const int sx = 1 + int(px >> 16), sy = 1 + int(py >> 16);
            // The neighbour stops at the rectangle's edge, not the plane's. At px >> 16 == 6, sx
            // and sx1 are both 7, although the plane still has a column 8 that must not bleed in.
            // Downwards the same limit also keeps sy1 within the plane's five rows.
            const int sx1 = int(px >> 16) < 6 ? sx + 1 : sx, sy1 = int(py >> 16) < 3 ? sy + 1 : sy;
            EXPECT_EQ(int(sa[size_t(y) * 15 + x]),
                      ref::bilinear(a[size_t(sy) * 9 + sx], a[size_t(sy) * 9 + sx1], a[size_t(sy1) * 9 + sx],
                                    a[size_t(sy1) * 9 + sx1], int(px & 0xFFFF), int(py & 0xFFFF)));
        }
    free_image_parts(&ob, nullptr, &oa, nullptr, nullptr);
    // palette pixels are never smoothed
    ASSERT_EQ(scale_image_set(nullptr, nullptr, nullptr, pens, 0, 0, nullptr, nullptr, 9, 5, 20, 11, 1,
                              nullptr, &ob, &om, &oa, &op),
              0);
    const auto p = Planes::read(pens), sp = Planes::read(op);
    // The smoothing flag was 1 in the call above, yet the expected pens come from the
    // nearest-pixel helpers, one for rows and one for columns.
    const auto rows = ref::nearest_rows(5, 11);
    for (int y = 0; y < 11; y++)
        for (int x = 0; x < 20; x++)
            EXPECT_EQ(sp[size_t(y) * 20 + x], p[size_t(rows[size_t(y)]) * 9 + ref::nearest_col(x, 9, 20)]);
    free_chunky(op);
    // sizes whose byte counts overflow are refused before anything is made
    const struct { int w, h; } big[] = {{40000, 10}, {10, 40000}, {30000, 30000}, {INT32_MAX, INT32_MAX}};
    // The limit is not only on the product: 40000 x 10 is just 1,600,000 bytes at 4 per pixel and
    // is still refused. 30000 x 30000 would need 3,600,000,000 bytes, beyond INT32_MAX, and is
    // refused for pens as well, where one byte per pixel would fit. The error code names the kind
    // of set.
    for (const auto &b : big) {
        EXPECT_EQ(scale_image_set(bm, nullptr, alpha, nullptr, 0, 0, nullptr, nullptr, 9, 5, b.w, b.h, 1,
                                  nullptr, &ob, &om, &oa, &op),
                  ERR_BITMAP);
        EXPECT_EQ(scale_image_set(nullptr, nullptr, nullptr, pens, 0, 0, nullptr, nullptr, 9, 5, b.w, b.h, 0,
                                  nullptr, &ob, &om, &oa, &op),
                  ERR_ALLOCCHUNKY);
        EXPECT_TRUE(!ob && !oa && !op);
        // The source pointer is null, so the size has to be turned down before any pixel is read.
        EXPECT_EQ(scale_pixel_rect(nullptr, 0, 0, 1, 1, nullptr, 0, 0, b.w, b.h, 1, 1, 10, 0), nullptr);
    }
    free_image_parts(&bm, nullptr, &alpha, &pens, nullptr);
}

// Palette pixels with an alpha channel: each plane comes out as it does alone (a kernel's job carries
// one plane, so the pens take a job of their own), also into a caller's target pens.
TEST(ImageSet, PensWithAnAlphaChannelScaleAndTurnAlongWithIt) {
    std::mt19937 rng(9);
    qmBitmap *alpha = alloc_alpha(11, 7, 0, nullptr, 0), *pens = alloc_chunky(11, 7, 0);
    Planes::fill(alpha, rng), Planes::fill(pens, rng);
    qmBitmap *ob, *om, *oa, *op, *alone;
    // The 9 x 4 rectangle at (1, 2) touches no edge of the 11 x 7 planes, so a wrong origin or row
    // length would change the result.
    ASSERT_EQ(scale_image_set(nullptr, nullptr, alpha, pens, 1, 2, nullptr, nullptr, 9, 4, 17, 9, 1, nullptr,
                              &ob, &om, &oa, &op),
              0);
    ASSERT_EQ(scale_image_set(nullptr, nullptr, nullptr, pens, 1, 2, nullptr, nullptr, 9, 4, 17, 9, 1,
                              nullptr, nullptr, nullptr, nullptr, &alone),
              0);
    EXPECT_EQ(Planes::read(op), Planes::read(alone));
    qmBitmap *target = alloc_chunky(17, 9, 1);
    // All four output addresses may be null here because the pens go into the caller's bitmap,
    // which the caller still frees itself.
    ASSERT_EQ(scale_image_set(nullptr, nullptr, alpha, pens, 1, 2, nullptr, target, 9, 4, 17, 9, 1, nullptr,
                              nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(Planes::read(target), Planes::read(alone));
    free_image_parts(&ob, &om, &oa, &op, nullptr);
    free_image_parts(nullptr, nullptr, nullptr, &alone, nullptr);
    free_chunky(target);
    // Quarter turns, the half turn and a free angle are all run, since the first three can be done
    // by moving pixels while 33 degrees needs sampling and leaves corners to fill with pen 5.
    for (double deg : {90.0, -90.0, 180.0, 33.0}) {
        double m[4];
        gfx_rotation_matrix(deg, 1, m);
        int w, h;
        ASSERT_EQ(transform_image_set(nullptr, nullptr, alpha, pens, 1, 2, 9, 4, m, 1, 5, nullptr, &ob, &om,
                                      &oa, &op, &w, &h),
                  0);
        qmBitmap *pens_alone, *alpha_alone, *b, *m2, *unused;
        ASSERT_EQ(transform_image_set(nullptr, nullptr, nullptr, pens, 1, 2, 9, 4, m, 1, 5, nullptr, &b, &m2,
                                      &unused, &pens_alone, &w, &h),
                  0);
        EXPECT_EQ(Planes::read(op), Planes::read(pens_alone)) << deg;
        free_image_parts(&b, &m2, &unused, &pens_alone, nullptr);
        // The joint run passed 1 before the pen and this one passes 0, yet the alpha planes must
        // agree: with pens in the set, alpha comes out as it does under 0.
        ASSERT_EQ(transform_image_set(nullptr, nullptr, alpha, nullptr, 1, 2, 9, 4, m, 0, 5, nullptr, &b, &m2,
                                      &alpha_alone, &unused, &w, &h),
                  0);
        EXPECT_EQ(Planes::read(oa), Planes::read(alpha_alone)) << deg;
        free_image_parts(&b, &m2, &alpha_alone, &unused, nullptr);
        free_image_parts(&ob, &om, &oa, &op, nullptr);
    }
    free_image_parts(nullptr, nullptr, &alpha, &pens, nullptr);
}

TEST(ImageSet, ScalePixelRect) {
    const uint32_t src[4 * 2] = {0, 100u << 16, 200u << 16, 255u << 16, 0, 0, 0, 0};
    // With a null destination the function allocates the result, which the caller releases with
    // qmos_free.
    auto *out = static_cast<uint32_t *>(scale_pixel_rect(src, 0, 0, 4, 1, nullptr, 0, 0, 7, 1, 4, 0, 10, 1));
    ASSERT_NE(out, nullptr);
    // Seven outputs span four inputs, so each step is 3 / 6 = 0.5 of a pixel. Output 1 is halfway
    // from 0 to 100, output 5 is 227.5 cut to 227, and the last one falls exactly on 255.
    const int want[7] = {0, 50, 100, 150, 200, 227, 255};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(int(out[i] >> 16), want[i]);
    qmos_free(out);
    // 1-byte pixels are never smoothed
    const uint8_t pens[4] = {0, 100, 200, 255};
    auto *o8 =
        static_cast<uint8_t *>(scale_pixel_rect(pens, 0, 0, 4, 1, nullptr, 0, 0, 7, 1, 4, 0, PIXFMT_LUT8, 1));
    ASSERT_NE(o8, nullptr);
    // This is the telling index: smoothing would give 50, a pen number that is not in the source.
    // Index 2 is 100 either way.
    EXPECT_EQ(o8[1], 0);
    EXPECT_EQ(o8[2], 100);
    qmos_free(o8);
}

TEST(ImageSet, TransformPathsAndSizes) {
    double m[4];
    int w, h;
    gfx_rotation_matrix(45, 1, m);
    transformed_size(m, 100, 50, &w, &h, nullptr, nullptr);
    // Both sides are (100 + 50) * cos 45° = 106.07, cut to 106.
    EXPECT_EQ(w, 106);
    EXPECT_EQ(h, 106);

    std::mt19937 rng(4);
    qmBitmap *bm = random_bitmap(30, 20, rng), *alpha = alloc_alpha(30, 20, 0, nullptr, 0),
             *mask = alloc_mask(bm, 30, 20, 1, nullptr, 0);
    Planes::fill(alpha, rng), Planes::fill(mask, rng);
    const auto px = rgb(bm);
    const auto al = Planes::read(alpha), mk = Planes::read(mask);
    qmBitmap *ob, *om, *oa, *op;
    // 180 and -180: two mirrorings, same size
    for (double deg : {180.0, -180.0}) {
        gfx_rotation_matrix(deg, 1, m);
        ASSERT_EQ(transform_image_set(bm, nullptr, alpha, nullptr, 0, 0, 30, 20, m, 1, -1, nullptr, &ob, &om,
                                      &oa, &op, &w, &h),
                  0);
        ASSERT_EQ(w, 30);
        ASSERT_EQ(h, 20);
        const auto t = rgb(ob);
        const auto ta = Planes::read(oa);
        for (int y = 0; y < 20; y++)
            for (int x = 0; x < 30; x++) {
                // Both axes are reversed: output (0, 0) is source (29, 19), index 19 * 30 + 29 =
                // 599.
                EXPECT_EQ(t[size_t(y) * 30 + x], px[size_t(19 - y) * 30 + 29 - x]);
                EXPECT_EQ(ta[size_t(y) * 30 + x], al[size_t(19 - y) * 30 + 29 - x]);
            }
        free_image_parts(&ob, &om, &oa, &op, nullptr);
    }
    // 90 and -270 give turn 1, 270 and -90 turn 2; 30 x 20 becomes 20 x 30; the mask goes along
    for (double deg : {90.0, -270.0, 270.0, -90.0}) {
        gfx_rotation_matrix(deg, 1, m);
        ASSERT_EQ(transform_image_set(bm, mask, nullptr, nullptr, 0, 0, 30, 20, m, 0, -1, nullptr, &ob, &om,
                                      &oa, &op, &w, &h),
                  0);
        ASSERT_EQ(w, 20);
        ASSERT_EQ(h, 30);
        const bool one = deg == 90 || deg == -270;
        const auto t = rgb(ob);
        const auto tm = Planes::read(om);
        for (int y = 0; y < 30; y++)
            for (int x = 0; x < 20; x++) {
                // For turn 1 output (0, 0) is source column 29, row 0, so the top-right corner
                // moves to the top left, a counter-clockwise turn. For turn 2 it is column 0, row
                // 19, the bottom-left corner, which is clockwise.
                const int sc = one ? 29 - y : y, sr = one ? x : 19 - x;
                EXPECT_EQ(t[size_t(y) * 20 + x], px[size_t(sr) * 30 + sc]) << deg;
                EXPECT_EQ(tm[size_t(y) * 20 + x], mk[size_t(sr) * 30 + sc]) << deg;
            }
        free_image_parts(&ob, &om, &oa, &op, nullptr);
    }
    // 360 is a plain copy, and the general path with the same identity gives the same picture
    gfx_rotation_matrix(360, 1, m);
    ASSERT_EQ(transform_image_set(bm, nullptr, nullptr, nullptr, 0, 0, 30, 20, m, 0, -1, nullptr, &ob, &om,
                                  &oa, &op, &w, &h),
              0);
    EXPECT_EQ(rgb(ob), px);
    EXPECT_EQ(om, nullptr);
    free_image_parts(&ob, &om, &oa, &op, nullptr);
    // A double can still tell 1 - 1e-15 from 1.0, so this matrix does not count as the plain copy.
    // The mask checked below is the sign that the other path ran.
    const double near_identity[4] = {1.0, 0.0, 0.0, 1.0 - 1e-15}; // samples land just past each row
    ASSERT_EQ(transform_image_set(bm, nullptr, nullptr, nullptr, 0, 0, 30, 20, near_identity, 0, -1, nullptr,
                                  &ob, &om, &oa, &op, &w, &h),
              0);
    EXPECT_EQ(rgb(ob), px);
    ASSERT_NE(om, nullptr); // the general path records the covered area
    for (uint8_t b : Planes::read(om))
        EXPECT_EQ(b, 1);
    free_image_parts(&ob, &om, &oa, &op, nullptr);
    // a turned palette set: pens filled with the transparent pen outside the picture
    qmBitmap *pens = alloc_chunky(30, 20, 0);
    Planes::fill(pens, rng);
    gfx_rotation_matrix(30, 1, m);
    ASSERT_EQ(transform_image_set(nullptr, nullptr, nullptr, pens, 0, 0, 30, 20, m, 1, 7, nullptr, &ob, &om,
                                  &oa, &op, &w, &h),
              0);
    EXPECT_EQ(Planes::read(op)[0], 7); // the box's corner is outside the turned picture
    free_image_parts(&ob, &om, &oa, &op, nullptr);
    // a box too large is refused with nothing made
    const double huge[4] = {3000, 0, 0, 3000};
    // The box would be 90000 x 60000, or 5,400,000,000 pixels, too many for a 32-bit count even
    // before multiplying by the pixel size.
    EXPECT_EQ(transform_image_set(bm, nullptr, alpha, nullptr, 0, 0, 30, 20, huge, 0, -1, nullptr, &ob, &om,
                                  &oa, &op, &w, &h),
              ERR_BITMAP);
    EXPECT_TRUE(!ob && !oa);
    free_image_parts(&bm, &mask, &alpha, &pens, nullptr);
}

TEST(ImageSet, FlipReadArgbAndColourKeys) {
    std::mt19937 rng(6);
    for (int format : {PIXFMT_ARGB32, PIXFMT_BGRA32, PIXFMT_RGBA32, PIXFMT_ABGR32}) {
        // The format is global state and must be set before alloc_bitmap, so that the new bitmap
        // has the layout ref::pix32_of writes. The call with -1 after the loop ends the override
        // for later tests.
        qmos_set_display_pixfmt(format);
        qmBitmap *bm = alloc_bitmap(5, 3, 0, nullptr);
        qmBitmapLock l;
        ASSERT_TRUE(lock_bitmap(bm, 0, &l));
        auto *p = static_cast<uint32_t *>(l.base);
        // Rows are stepped by pixels_per_row, which may exceed the width of 5. Each pixel's colour
        // encodes its own position, so a misplaced read shows.
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 5; x++)
                p[y * l.pixels_per_row + x] = ref::pix32_of(format, {x * 10, y * 20, 7}, 0x80);
        p[0] = ref::pix32_of(format, {255, 0, 0}, 0xFF);
        p[1] = ref::pix32_of(format, {255, 0, 0}, 0x00);
        unlock_bitmap(&l);
        int fw = 0;
        uint32_t *argb = nullptr;
        ASSERT_EQ(read_bitmap_argb(bm, 1, 1, 3, 2, &fw, &argb), 0);
        EXPECT_EQ(fw, format);
        // The result is ARGB whatever the display layout, packed three to a row. Entry 0 is source
        // (1, 1): red 10, green 20, blue 7. Entry 5 is source (3, 2): red 30 = 0x1E, green 40 =
        // 0x28.
        EXPECT_EQ(argb[0], 0x800A1407u) << format;
        EXPECT_EQ(argb[5], 0x801E2807u) << format;
        qmos_free(argb);
        // the alpha byte is ignored: both reds match
        qmBitmap *m = mask_from_color(bm, 5, 3, 0xFFFF0000);
        ASSERT_NE(m, nullptr);
        const auto bits = Planes::read(m);
        // Pixels that match the key become 0 in the mask, the others 1; pixel 2 is (20, 0, 7) and
        // stays set.
        EXPECT_EQ(bits[0], 0);
        EXPECT_EQ(bits[1], 0);
        EXPECT_EQ(bits[2], 1);
        free_mask(m);
        // mirror left-right
        ASSERT_EQ(flip_image_set(bm, nullptr, nullptr, 5, 3, 1), 0);
        EXPECT_EQ(read_bitmap_pixel(bm, 4, 0, 0), 0xFF0000u);
        free_bitmap(bm);
    }
    qmos_set_display_pixfmt(-1);
}

namespace {
// Counts the bitmaps the adapter has handed out and not yet got back, over all kinds.
int live = 0;
int refuse_kind = -1;
// Four bytes per pixel are enough for any of the kinds, so the kind matters only for refusal. The
// handle is the vector object itself, not its data.
void *c_alloc(int kind, int w, int h, int, const qmTagItem *) {
    if (kind == refuse_kind) return nullptr;
    live++;
    return new std::vector<uint8_t>(size_t(w) * h * 4);
}
// The cast must name the type c_alloc created, since deleting through a void * is undefined.
void c_free(void *b) {
    live--;
    delete static_cast<std::vector<uint8_t> *>(b);
}
} // namespace

TEST(ImageSet, FailuresLeaveNothingAllocated) {
    qmPluginInfo info = {};
    info.AllocBitMap = reinterpret_cast<qmPluginFunc>(c_alloc);
    info.FreeBitMap = reinterpret_cast<qmPluginFunc>(c_free);
    info.dispadapterflags = DISPADAPTER_ALLBITMAPS | DISPADAPTER_CHUNKYBITMAPS;
    info.disppixfmt = PIXFMT_ARGB32;
    gfx_install_display_adapter(&info);
    qmBitmap *bm = alloc_bitmap(4, 4, 0, nullptr), *mask = alloc_mask(bm, 4, 4, 1, nullptr, 0);
    qmBitmap *alpha = alloc_alpha(4, 4, 1, nullptr, 0), *pens = alloc_chunky(4, 4, 1);
    // Proves that all four allocations went through the adapter; without this baseline the later
    // counts would show nothing.
    ASSERT_EQ(live, 4);
    const struct {
        int kind, err;
    } cases[] = {{BMKIND_MASK, ERR_ALLOCMASK},
                 {BMKIND_ALPHA, ERR_ALLOCALPHA},
                 {BMKIND_CHUNKY, ERR_ALLOCCHUNKY},
                 {BMKIND_RGB, ERR_BITMAP}};
    // Neither a copy nor a quarter turn, so the transform has to take the general path, which
    // needs a mask for the covered area.
    const double turn[4] = {0.5, 0.25, -0.25, 0.5};
    for (const auto &c : cases) {
        refuse_kind = c.kind;
        qmBitmap *ob = nullptr, *om = nullptr, *oa = nullptr, *op = nullptr;
        int w, h;
        EXPECT_EQ(copy_image_set(bm, mask, alpha, pens, nullptr, 0, 0, 0, 0, 0, 0, nullptr, nullptr, &ob, &om,
                                 &oa, &op, nullptr),
                  c.err);
        // Parts made before the refused one must have been freed again, which leaves only the four
        // sources.
        EXPECT_EQ(live, 4) << c.kind;
        EXPECT_EQ(scale_image_set(bm, mask, alpha, pens, 0, 0, nullptr, nullptr, 4, 4, 8, 8, 0, nullptr, &ob,
                                  &om, &oa, &op),
                  c.err);
        EXPECT_EQ(live, 4) << c.kind;
        const int err = transform_image_set(bm, c.kind == BMKIND_MASK ? mask : nullptr,
                                            c.kind == BMKIND_ALPHA ? alpha : nullptr,
                                            c.kind == BMKIND_CHUNKY ? pens : nullptr, 0, 0, 4, 4, turn, 0, -1,
                                            nullptr, &ob, &om, &oa, &op, &w, &h);
        EXPECT_EQ(err, c.kind == BMKIND_MASK ? ERR_ALLOCMASK : c.err) << c.kind;
        EXPECT_EQ(live, 4) << c.kind;
        EXPECT_TRUE(!ob && !om && !oa && !op);
    }
    refuse_kind = -1;
    // The sources are freed while the adapter is still installed, because only c_free lowers the
    // count.
    free_image_parts(&bm, &mask, &alpha, &pens, nullptr);
    EXPECT_EQ(live, 0);
    gfx_install_display_adapter(nullptr);
}
