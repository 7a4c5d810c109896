// The shared mask operations of the masked effects: pens into masks, alpha through masks, and the
// masked piece composed over the old picture on the display.
#include "fx/fx_masked.h"

#include "fx_frames.h"

namespace {

// Bytes of a palette-pixel or alpha plane, rows of w.
void masked_set_pens(qmBitmap *chunky, const std::vector<int> &pens, int w) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(chunky, &base, &bpr, 1);
    ASSERT_TRUE(t);
    for (size_t i = 0; i < pens.size(); ++i)
        base[int64_t(i / size_t(w)) * bpr + int64_t(i % size_t(w))] = uint8_t(pens[i]);
    unlock_plane(t);
}

uint8_t masked_byte(qmBitmap *plane, int x, int y) {
    uint8_t *base = nullptr;
    int bpr = 0;
    void *t = lock_plane(plane, &base, &bpr, 0);
    const uint8_t v = t ? base[int64_t(y) * bpr + x] : 0xEE;
    if (t) unlock_plane(t);
    return v;
}

TEST(FxMaskedOps, PenIntoMaskSetsOrClearsOnlyItsPixels) {
    // 11 wide: the row's second byte holds bits past the width that must stay
    constexpr int w = 11, h = 2;
    std::vector<int> pens(w * h);
    for (int i = 0; i < w * h; ++i)
        pens[size_t(i)] = i % 3 == 0 ? 7 : i;
    struct Case {
        int mode;
        bool start; // the mask's bits before
    } cases[] = {{1, false}, {1, true}, {0, true}, {0, false}};
    for (const Case &c : cases) {
        qmBitmap *chunky = alloc_chunky(w, h, 1);
        qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
        masked_set_pens(chunky, pens, w);
        if (c.start) fill_mask_rect(mask, 0, 0, w, h, MASKVISIBLE);
        mask_from_pen(7, chunky, mask, w, h, c.mode);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool is_pen = pens[size_t(y * w + x)] == 7;
                const bool want = c.mode == 1 ? (c.start || !is_pen) : (c.start && !is_pen);
                EXPECT_EQ(layerfx::mask_bit(mask, x, y), want)
                    << c.mode << c.start << " at " << x << "," << y;
            }
        free_chunky(chunky);
        free_mask(mask);
    }
}

TEST(FxMaskedOps, AlphaThroughMaskBothWays) {
    constexpr int w = 13, h = 3;
    qmBitmap *source = alloc_alpha(w, h, 1, nullptr, 0);
    qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
    std::vector<int> bytes;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bytes.push_back(10 + x * 7 + y);
    masked_set_pens(source, bytes, w);
    fill_mask_rect(mask, 2, 1, 6, 2, MASKVISIBLE);
    for (int inverted : {0, 1}) {
        qmBitmap *target = alloc_alpha(w, h, 0, nullptr, 0);
        fill_plane_rect(target, 0, 0, w, h, 99);
        alpha_through_mask(target, mask, source, w, h, inverted);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool in = x >= 2 && x < 8 && y >= 1;
                const uint8_t want = in != bool(inverted) ? uint8_t(10 + x * 7 + y) : 0;
                EXPECT_EQ(masked_byte(target, x, y), want) << inverted << " at " << x << "," << y;
            }
        free_alpha(target);
    }
    // a size beyond the planes touches only what they hold
    qmBitmap *small = alloc_alpha(4, 2, 0, nullptr, 0);
    fill_plane_rect(small, 0, 0, 4, 2, 99);
    alpha_through_mask(small, mask, source, 1000, 1000, 0);
    EXPECT_EQ(masked_byte(small, 3, 1), masked_byte(source, 3, 1));
    EXPECT_EQ(masked_byte(small, 0, 0), 0);
    free_alpha(small);
    free_alpha(source);
    free_mask(mask);
}

class FxMaskedPiece : public FxFrames {};

// A new image piece through a mask (or an alpha channel) over the old picture, shown at once.
TEST_F(FxMaskedPiece, DisplayComposesOverTheOldPicture) {
    constexpr int w = 17, h = 9;
    reset_picture();
    qmBitmap *image = alloc_bitmap(w, h, 0, nullptr);
    fill_new(image, w, h);
    qmBitmap *old = alloc_bitmap(w, h, 0, nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            layerfx::set_px(old, x, y, fxf::old_px(ox + x, oy + y) ^ 0x10000u); // the old picture as grabbed
    qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
    for (int y = 0; y < h; ++y)
        fill_mask_rect(mask, y, y, w - 2 * y > 0 ? w - 2 * y : 0, 1, MASKVISIBLE); // a triangle
    qmBitmap *alpha = alloc_alpha(w, h, 1, nullptr, 0);
    mask_to_plane(mask, 0, 0, alpha, 0, 0, w, h, 255);
    qmBitmap *work = alloc_bitmap(w, h, 0, nullptr);
    for (bool use_alpha : {false, true}) {
        qmEffect fx = {};
        fx.state = e.state(), fx.x = ox, fx.y = oy, fx.width = w, fx.height = h;
        fx.dispwidth = 100, fx.dispheight = 100, fx.drawflags = 4, fx.oldbitmap = old;
        qmFxImage img = {image, nullptr, use_alpha ? nullptr : mask, use_alpha ? alpha : nullptr, nullptr, -1,
                         w,     h};
        // the piece from (3, 2) to the bottom-right corner
        fx_masked_piece(&fx, &img, 3, 2, ox + 3, oy + 2, w - 3, h - 2, work, nullptr, 4, 16);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t want = fxf::old_px(ox + x, oy + y);
                if (x >= 3 && y >= 2)
                    want = (x >= y && x < w - y) ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y) ^ 0x10000u;
                EXPECT_EQ(shown(ox + x, oy + y) & 0xFFFFFF, want) << use_alpha << " at " << x << "," << y;
            }
        reset_picture();
    }
    // a piece reaching past the display is cut to it
    qmEffect fx = {};
    fx.state = e.state(), fx.x = 95, fx.y = 96, fx.width = w, fx.height = h;
    fx.dispwidth = 100, fx.dispheight = 100, fx.drawflags = 4, fx.oldbitmap = old;
    qmFxImage img = {image, nullptr, nullptr, nullptr, nullptr, -1, w, h};
    fx_masked_piece(&fx, &img, 0, 0, 95, 96, w, h, work, nullptr, 4, 16);
    EXPECT_EQ(shown(99, 99) & 0xFFFFFF, fxf::new_px(4, 3));
    EXPECT_EQ(shown(94, 99) & 0xFFFFFF, fxf::old_px(94, 99));
    free_bitmap(work);
    free_alpha(alpha);
    free_mask(mask);
    free_bitmap(old);
    free_bitmap(image);
}

} // namespace
