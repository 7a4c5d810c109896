// The shared mask operations of the masked effects: pens into masks, alpha through masks, and the
// masked piece composed over the old picture on the display.
#include "fx/fx_masked.h"

#include <climits>

#include "clock_reference.h"
#include "fx_frames.h"
#include "roll_reference.h"

namespace {

// Bytes of a palette-pixel or alpha plane, rows of w.
void masked_set_pens(qmBitmap *chunky, const std::vector<int> &pens, int w) {
    uint8_t *base = nullptr;
    // lock_plane fills in bpr, the distance in bytes from one row to the next. It may be larger
    // than w, so the bytes cannot be copied in one run.
    int bpr = 0;
    void *t = lock_plane(chunky, &base, &bpr, 1);
    ASSERT_TRUE(t);
    // The index is split into row and column: with w = 11, entry 13 goes to row 1, column 2.
    for (size_t i = 0; i < pens.size(); ++i)
        base[int64_t(i / size_t(w)) * bpr + int64_t(i % size_t(w))] = uint8_t(pens[i]);
    unlock_plane(t);
}

// Reads one byte of a plane. gtest's ASSERT macros need a void function, so a failed lock is
// reported by returning 0xEE instead; the alpha test below expects at most 96, so that value fails
// its comparison.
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
    // Each third entry is pen 7, and entry 7 holds 7 as well because its own index is the value.
    // The check below therefore compares the stored pen and not i % 3.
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
        // Without this fill the mask is used as alloc_mask returned it, and the cases with start
        // false count on its bits being clear.
        if (c.start) fill_mask_rect(mask, 0, 0, w, h, MASKVISIBLE);
        mask_from_pen(7, chunky, mask, w, h, c.mode);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool is_pen = pens[size_t(y * w + x)] == 7;
                // Mode 1 sets the bits of pixels that are not the pen and leaves the pen's bits as
                // they were; mode 0 clears the pen's bits and leaves the others. From a clear mask
                // in mode 1, pixel (0, 0) with pen 7 stays clear and pixel (1, 0) with pen 1
                // becomes set.
                const bool want = c.mode == 1 ? (c.start || !is_pen) : (c.start && !is_pen);
                EXPECT_EQ(layerfx::mask_bit(mask, x, y), want)
                    << c.mode << c.start << " at " << x << "," << y;
            }
        free_chunky(chunky);
        free_mask(mask);
    }
}

// The source bytes run from 10 to 96, so a 0 in the target can only mean a blocked pixel, and the
// 99 it is filled with beforehand can only mean a pixel that was not written.
TEST(FxMaskedOps, AlphaThroughMaskBothWays) {
    constexpr int w = 13, h = 3;
    qmBitmap *source = alloc_alpha(w, h, 1, nullptr, 0);
    qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
    std::vector<int> bytes;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bytes.push_back(10 + x * 7 + y);
    masked_set_pens(source, bytes, w);
    // Covers columns 2 to 7 of rows 1 and 2; row 0 stays wholly outside, so both polarities meet a
    // row with no mask bit set.
    fill_mask_rect(mask, 2, 1, 6, 2, MASKVISIBLE);
    for (int inverted : {0, 1}) {
        qmBitmap *target = alloc_alpha(w, h, 0, nullptr, 0);
        fill_plane_rect(target, 0, 0, w, h, 99);
        alpha_through_mask(target, mask, source, w, h, inverted);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool in = x >= 2 && x < 8 && y >= 1;
                // Inverting swaps which side passes. At (2, 1), inside the mask, the source byte
                // is 10 + 14 + 1 = 25: it is expected with inverted 0, and 0 is expected with
                // inverted 1.
                const uint8_t want = in != bool(inverted) ? uint8_t(10 + x * 7 + y) : 0;
                EXPECT_EQ(masked_byte(target, x, y), want) << inverted << " at " << x << "," << y;
            }
        free_alpha(target);
    }
    // a size beyond the planes touches only what they hold
    qmBitmap *small = alloc_alpha(4, 2, 0, nullptr, 0);
    fill_plane_rect(small, 0, 0, 4, 2, 99);
    alpha_through_mask(small, mask, source, 1000, 1000, 0);
    // (3, 1) lies inside the mask and takes the source's 32; (0, 0) lies outside it, so its 99
    // must have become 0.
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
    // One bit of red is flipped against what the display shows. A masked-out pixel inside the
    // piece must come from this grabbed picture, and a pixel outside the piece must still be the
    // display's own; without the flip the two could not be told apart.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            layerfx::set_px(old, x, y, fxf::old_px(ox + x, oy + y) ^ 0x10000u); // the old picture as grabbed
    qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
    // Row y covers columns y to w - y - 1: all 17 in row 0, only column 8 in row 8.
    for (int y = 0; y < h; ++y)
        fill_mask_rect(mask, y, y, w - 2 * y > 0 ? w - 2 * y : 0, 1, MASKVISIBLE); // a triangle
    qmBitmap *alpha = alloc_alpha(w, h, 1, nullptr, 0);
    // The alpha plane gets 255 where the mask is set, so both passes of the loop below expect the
    // same picture.
    mask_to_plane(mask, 0, 0, alpha, 0, 0, w, h, 255);
    qmBitmap *work = alloc_bitmap(w, h, 0, nullptr);
    for (bool use_alpha : {false, true}) {
        qmEffect fx = {};
        fx.state = e.state(), fx.x = ox, fx.y = oy, fx.width = w, fx.height = h;
        fx.dispwidth = 100, fx.dispheight = 100, fx.drawflags = 4, fx.oldbitmap = old;
        qmFxPicture img = {
            image, nullptr, use_alpha ? nullptr : mask, use_alpha ? alpha : nullptr, nullptr, -1, w, h};
        // the piece from (3, 2) to the bottom-right corner
        fx_masked_piece(&fx, &img, 3, 2, ox + 3, oy + 2, w - 3, h - 2, work, nullptr, 4, 16);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Three sources are told apart: (2, 2) is left of the piece and keeps the
                // display's pixel, (4, 3) is in the triangle and shows the new image, and (3, 4)
                // is in the piece but off the triangle and shows the grabbed picture.
                uint32_t want = fxf::old_px(ox + x, oy + y);
                if (x >= 3 && y >= 2)
                    want = (x >= y && x < w - y) ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y) ^ 0x10000u;
                EXPECT_EQ(shown(ox + x, oy + y) & 0xFFFFFF, want) << use_alpha << " at " << x << "," << y;
            }
        // Puts the old picture back, or pixels left by the mask pass would satisfy the checks of
        // the alpha pass.
        reset_picture();
    }
    // a piece reaching past the display is cut to it
    qmEffect fx = {};
    // From (95, 96) only 5 columns and 4 rows of the piece fit on the 100 x 100 display, so its
    // last visible pixel, (99, 99), is image pixel (4, 3).
    fx.state = e.state(), fx.x = 95, fx.y = 96, fx.width = w, fx.height = h;
    fx.dispwidth = 100, fx.dispheight = 100, fx.drawflags = 4, fx.oldbitmap = old;
    qmFxPicture img = {image, nullptr, nullptr, nullptr, nullptr, -1, w, h};
    fx_masked_piece(&fx, &img, 0, 0, 95, 96, w, h, work, nullptr, 4, 16);
    EXPECT_EQ(shown(99, 99) & 0xFFFFFF, fxf::new_px(4, 3));
    EXPECT_EQ(shown(94, 99) & 0xFFFFFF, fxf::old_px(94, 99));
    free_bitmap(work);
    free_alpha(alpha);
    free_mask(mask);
    free_bitmap(old);
    free_bitmap(image);
}

// Effects on a new image with its own transparency: a layer whose image has a mask or an alpha channel
// (holes where (3x + y) % 5 == 0), shown or hidden in real-time layer mode, and a brush with a mask in
// display mode where the effect keeps it.
bool masked_hole(int x, int y) {
    // Row 0 has holes at x = 0, 5, 10 and so on, row 1 at 3, 8, 13. No two holes touch along a row
    // or column, so an offset of one pixel shows up in the comparison.
    return (3 * x + y) % 5 == 0;
}

// Runs an effect on an image with holes and returns the frames captured on the way. The tests
// compare these with reference frames in which a hole shows the old picture.
class FxMaskedRuns : public FxFrames {
  protected:
    enum Dress { WITH_MASK, WITH_ALPHA };

    // Gives the set either a mask or an alpha plane with the same holes. Only the solid pixels are
    // written, so the holes rely on the new plane starting out clear.
    void dress(qmImageSet &set, int w, int h, Dress how) {
        if (how == WITH_MASK) {
            set.mask = alloc_mask(set.bitmap, w, h, 1, nullptr, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (!masked_hole(x, y)) fill_mask_rect(set.mask, x, y, 1, 1, MASKVISIBLE);
        } else {
            set.alpha = alloc_alpha(w, h, 1, nullptr, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (!masked_hole(x, y)) fill_plane_rect(set.alpha, x, y, 1, 1, 255);
        }
    }

    // run_layer with the layer's image dressed.
    fxf::Frames run_dressed_layer(int id, int speed, int w, int h, bool hide, Dress how) {
        fxf::Frames f;
        f.width = w, f.height = h;
        qmLayer *l = new_layer(w, h, hide);
        dress(l->shown_state->images, w, h, how);
        // The holes were added after new_layer, so the whole display is composed and refreshed
        // again before recording starts.
        display_services.composite_region(e.state(), d, 0, 0, 100, 100, 0);
        refresh_rect(d->work_bitmap, 0, 0, d, 0, 0, 100, 100, nullptr, nullptr, 1);
        // This points at a local, so it has to be cleared again before the function returns.
        recording = &f;
        const qmh::Result r =
            command(hide ? "HideLayerFX" : "ShowLayerFX", {"1"},
                    {{"type", std::to_string(id)}, {"speed", std::to_string(speed)}, {"async", "1"}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        if (r.ok()) step_recorded(id);
        recording = nullptr;
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        return f;
    }

    // run_display with a masked brush.
    fxf::Frames run_masked_brush(int id, int speed, int w, int h) {
        fxf::Frames f;
        f.width = w, f.height = h;
        d->layers_on = 0;
        reset_picture();
        make_brush(1, w, h, 0);
        fill_new(brush(1)->bitmap, w, h);
        // The set only carries the bitmap into dress. Just the mask is handed on to the brush, so
        // an alpha plane made here would be lost.
        qmImageSet set = {brush(1)->bitmap, nullptr, nullptr, nullptr};
        dress(set, w, h, WITH_MASK);
        brush(1)->mask = set.mask;
        recording = &f;
        pumps = 0;
        // A static can be used in the lambda without a capture, which lets the lambda convert to a
        // plain function pointer. It is assigned on each run because gtest builds a new fixture
        // object per test.
        static FxMaskedRuns *self;
        self = this;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            // The first pump comes before a frame is drawn and is skipped; each later one sees the
            // frame before it. No pump follows the last frame, so it is captured after the command
            // returns.
            if (self->pumps++ > 0) self->capture();
            return 0;
        };
        const qmh::Result r = command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                                      {{"type", std::to_string(id)}, {"speed", std::to_string(speed)}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        capture();
        recording = nullptr;
        // The lambda reaches this fixture through self, so it must not stay installed once the
        // test is over.
        event_builtin_handle = fxt::pump_hook;
        EXPECT_TRUE(call("FreeBrush", {qmh::N(1)}).ok());
        return f;
    }
};

TEST_F(FxMaskedRuns, PolygonsKeepTheImagesOwnHoles) {
    constexpr int w = 27, h = 19;
    for (int id : {97, 114, 98}) {
        const clockref::ClockRef ref = clockref::clockref_for(id, w, h, -1);
        for (Dress how : {WITH_MASK, WITH_ALPHA})
            for (bool hide : {false, true}) {
                const fxf::Frames f = run_dressed_layer(id, -1, w, h, hide, how);
                EXPECT_EQ(f.count(), int(ref.frames.size())) << id;
                expect_frames(
                    f,
                    [&](int frame, int x, int y) {
                        // The reference tells whether the polygon has covered the pixel. Covered
                        // means new when showing and old when hiding, hence the comparison with
                        // hide; a hole is old either way.
                        const bool shows = ref.at(frame, x, y) != hide && !masked_hole(x, y);
                        return shows ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y);
                    },
                    std::string(clockref::clockref_name(id)) + (how == WITH_MASK ? " mask" : " alpha") +
                        (hide ? " hidden" : " shown"));
            }
    }
}

TEST_F(FxMaskedRuns, CurlCarriesTheImagesOwnHoles) {
    constexpr int w = 23, h = 31;
    for (int id : {84, 87}) {
        const rollref::RollRef ref(id, w, h, -1);
        auto rule = [&](bool hide) {
            // Held by value in the rule returned below, since this local is gone by the time the
            // rule is called.
            const auto plain = ref.rule(ox, oy, hide);
            return [&, plain](int frame, int x, int y) {
                const uint32_t c = plain(frame, x, y);
                // An old pixel must leave here, as its colour does not hold a position in the new
                // image.
                if (c == fxf::old_px(ox + x, oy + y)) return c;
                // the new image's pixel shown here, by its source position
                const int sx = int(c >> 16 & 0x7F), sy = int(c >> 8 & 0xFF);
                // The curl moves pixels, so the hole is looked up where the pixel came from and
                // not where it is shown. A colour giving sx = 5, sy = 0 is a hole, and the old
                // picture shows at (x, y).
                return masked_hole(sx, sy) ? fxf::old_px(ox + x, oy + y) : c;
            };
        };
        for (Dress how : {WITH_MASK, WITH_ALPHA})
            for (bool hide : {false, true}) {
                const fxf::Frames f = run_dressed_layer(id, -1, w, h, hide, how);
                EXPECT_EQ(f.count(), ref.frames());
                expect_frames(f, rule(hide),
                              "roll " + std::to_string(id) + (how == WITH_MASK ? " mask" : " alpha") +
                                  (hide ? " hidden" : " shown"));
            }
        const fxf::Frames shown = run_masked_brush(id, -1, w, h);
        EXPECT_EQ(shown.count(), ref.frames());
        expect_frames(shown, rule(false), "roll " + std::to_string(id) + " masked brush");
    }
}

// Areas far outside the display, at the ends of the int range: every masked effect runs to its end and
// leaves the display as it was (positions are summed in 64 bits, so nothing wraps onto the screen).
TEST_F(FxMaskedRuns, FarAreasDrawNothing) {
    constexpr int w = 9, h = 7;
    qmBitmap *image = alloc_bitmap(w, h, 0, nullptr);
    qmBitmap *old = alloc_bitmap(w, h, 0, nullptr);
    fill_new(image, w, h);
    fill_bitmap_rect(old, 0, 0, w, h, 0x123456);
    // The first two positions sit at the ends of the int range, where x + w or y + h would
    // overflow an int. The last two only just miss the display: one area ends right before pixel
    // (0, 0), the other starts right after (99, 99).
    const int far[][2] = {{INT_MAX - 2, 3}, {INT_MIN + 1, INT_MAX - 1}, {-w, -h}, {100, 100}};
    for (int id : {97, 98, 114, 84, 85, 86, 87})
        for (const auto &pos : far) {
            reset_picture();
            qmEffect fx = {};
            fx.state = e.state(), fx.type = id, fx.x = pos[0], fx.y = pos[1], fx.width = w, fx.height = h;
            fx.speed = -2, fx.dispwidth = fx.dispheight = 100, fx.drawflags = 4, fx.depth = 24;
            fx.bitmap = image, fx.oldbitmap = old, fx.pen = -1;
            const qmEffectRow *row = fx_effect_row(id);
            fx.step = row->step, fx.release = row->release;
            // The record is driven by hand: one call with phase still 0 sets the effect up, phase
            // 1 is repeated until finished is set, and one call in phase 2 follows.
            ASSERT_EQ(fx.step(&fx, nullptr), 0);
            fx.phase = 1;
            int finished = 0, n = 0;
            // The limit turns an effect that never finishes into a failed check instead of a hang.
            for (; !finished && n < 1000; ++n)
                ASSERT_EQ(fx.step(&fx, &finished), 0);
            EXPECT_TRUE(finished) << id;
            fx.phase = 2, fx.stepno = 1;
            EXPECT_EQ(fx.step(&fx, &finished), 0);
            // Differences are counted first, so a failure gives one message per position and not
            // one per pixel.
            int changed = 0;
            for (int y = 0; y < 100; ++y)
                for (int x = 0; x < 100; ++x)
                    changed += (shown(x, y) & 0xFFFFFF) != fxf::old_px(x, y);
            EXPECT_EQ(changed, 0) << id << " at " << pos[0] << ", " << pos[1];
            fx.release(&fx, 1);
            // priv is freed last because release is still given the record that points to it.
            qmos_free(fx.priv);
        }
    free_bitmap(old);
    free_bitmap(image);
}

} // namespace
