// Background-picture transitions emulated on layers while the script draws: a change of the emulated
// picture or of the display's picture during the effect shows in the next frame, for each family that
// asks for the redraw and for the async step of the others; and a scroll of a layer keeps the layer's
// own images through a jump.
#include <functional>

#include "motion_reference.h"
#include "objects/output.h"
#include "scaled_reference.h"

namespace {

using qmh::N;

constexpr uint32_t MARK = 0x13C7E5; // shares no colour with the old picture or the new image

// A rectangle of the display or of an image.
struct Box {
    int x, y, w, h;
    bool has(int64_t px, int64_t py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

class FxRedrawFrames : public FxMotionFrames {
  protected:
    bool layer_image_kept = false;

    // What the script does: brush 3 (a MARK box) drawn into the emulated picture at x, y.
    void draw_into_emulated(const Box &b) {
        ASSERT_TRUE(call("SelectBGPic", {N(2), N(SELMODE_NORMAL)}).ok());
        ASSERT_TRUE(call("DisplayBrush", {N(3), N(b.x), N(b.y)}).ok());
        ASSERT_TRUE(call("EndSelect", {}).ok());
    }
    // ... or drawn on the display, which with layers on puts it in a layer of the display's picture.
    void draw_on_display(const Box &b) { ASSERT_TRUE(call("DisplayBrush", {N(3), N(b.x), N(b.y)}).ok()); }

    // ShowLayerFX of a w x h layer at (ox, oy) over the emulated picture, stepped to its end as an async
    // draw object; `change` runs before frame `change_at` (1-based).
    fxf::Frames run_changed(int id, int speed, int w, int h, int change_at, const Box &mark,
                            const std::function<void()> &change) {
        fxf::Frames f;
        f.width = w, f.height = h;
        qmLayer *l = new_layer(w, h, false);
        new_picture(); // the emulated picture, 100 x 100 of the new image's colours
        make_brush(3, mark.w, mark.h, MARK);
        const qmh::Result r = command("ShowLayerFX", {"1"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"bgpicemu", "1"},
                                       {"bgpic", "2"},
                                       {"async", "1"}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        recording = &f;
        for (int frame = 1; frame < 10000; ++frame) {
            qmAsyncDraw *n = last_node();
            if (!n) break;
            if (n->finished) {
                EXPECT_EQ(asyncdraw_step(e.state(), n, 1), 0);
                break;
            }
            if (frame == change_at) change();
            EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0) << "effect " << id;
            capture();
        }
        recording = nullptr;
        asyncdraw_free_all(e.state());
        // the new image was composed again into the effect's own copy: the layer keeps its image
        layer_image_kept = true;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                layer_image_kept &= layerfx::px(l->shown_state->images.bitmap, x, y) == fxf::new_px(x, y);
        layers_free_all(nullptr, &pic, 0, 0);
        EXPECT_TRUE(call("FreeBrush", {N(3)}).ok());
        return f;
    }

    // The rule compared on the given frames only.
    void expect_at(const fxf::Frames &f, std::initializer_list<int> frames,
                   const std::function<uint32_t(int, int, int)> &rule, const std::string &what) {
        for (int frame : frames) {
            ASSERT_LE(frame, f.count()) << what;
            int wrong = 0;
            for (int y = 0; y < f.height; ++y)
                for (int x = 0; x < f.width; ++x)
                    if (f.at(frame, x, y) != rule(frame, x, y) && wrong++ < 3)
                        ADD_FAILURE() << what << ": frame " << frame << " at " << x << ", " << y << ": "
                                      << std::hex << f.at(frame, x, y) << " wanted " << rule(frame, x, y);
        }
    }
};

// The new image once the script drew the box into the emulated picture (image coordinates).
uint32_t new_marked(const Box &mark, int x, int y) {
    return mark.has(x, y) ? MARK : fxf::new_px(x, y);
}

// PUSHLEFT at speed 5 over 37 x 23: frame n has p = 5n (at most W); the new image at p - W, the old
// picture at p.
TEST_F(FxRedrawFrames, PushTakesTheEmulatedPictureDrawnIntoMidRun) {
    constexpr int W = 37, H = 23, s = 5, at = 4;
    const Box mark = {20, 3, 6, 5};
    const fxf::Frames f = run_changed(78, s, W, H, at, mark, [&] { draw_into_emulated(mark); });
    ASSERT_EQ(f.count(), 8); // count(37 - 5, 5)
    auto rule = [&](bool marked) {
        return [=, this](int frame, int x, int y) {
            const int p = std::min(s * frame, W);
            if (x < p) return marked ? new_marked(mark, x + W - p, y) : fxf::new_px(x + W - p, y);
            return fxf::old_px(ox + x - p, oy + y);
        };
    };
    expect_at(f, {at - 1}, rule(false), "before the drawing");
    expect_at(f, {at, at + 1, f.count()}, rule(true), "after the drawing");
    EXPECT_TRUE(layer_image_kept);
}

// The display's picture gains a layer (the script draws with layers on): the old picture that PUSHLEFT
// moves out is composed again with it, the target layer left out.
TEST_F(FxRedrawFrames, PushTakesTheDisplaysPictureDrawnIntoMidRun) {
    constexpr int W = 37, H = 23, s = 5, at = 3;
    const Box mark = {ox + 2, oy + 4, 7, 6}; // display coordinates, under the area
    const fxf::Frames f = run_changed(78, s, W, H, at, mark, [&] { draw_on_display(mark); });
    ASSERT_EQ(f.count(), 8);
    auto old = [&](bool marked, int64_t dx, int64_t dy) {
        return marked && mark.has(dx, dy) ? MARK : fxf::old_px(int(dx), int(dy));
    };
    auto rule = [&](bool marked) {
        return [=, this](int frame, int x, int y) {
            // the brush's own layer lies above the effect's, where the test compositor (which paints
            // images held by the layers) passes it over: the effect's layer shows through
            const int p = std::min(s * frame, W);
            if (x < p) return fxf::new_px(x + W - p, y);
            return old(marked, ox + x - p, oy + y);
        };
    };
    expect_at(f, {at - 1}, rule(false), "before the drawing");
    expect_at(f, {at, at + 1}, rule(true), "after the drawing");
}

// HCLOSEGATE at speed 2 over 23 rows (H2 = 11): frame n closes the leaves to u = 2n and l = 23 - 2n;
// between them the old picture stays. With the display's picture drawn into, the gap is drawn again from
// the picture composed anew.
TEST_F(FxRedrawFrames, ClosingGateRedrawsTheGapFromTheDisplaysPicture) {
    constexpr int W = 37, H = 23, H2 = H / 2, at = 3;
    const Box mark = {ox + 2, oy + 8, 7, 6};
    const fxf::Frames f = run_changed(75, 2, W, H, at, mark, [&] { draw_on_display(mark); });
    ASSERT_EQ(f.count(), 6); // count(11 - 2, 2)
    auto rule = [&](bool marked) {
        return [=, this](int frame, int x, int y) {
            const int u = 2 * frame, l = H - 2 * frame;
            if (y < u) return fxf::new_px(x, y - u + H2);
            if (y >= l) return fxf::new_px(x, y - l + H2);
            return marked && mark.has(ox + x, oy + y) ? MARK : fxf::old_px(ox + x, oy + y);
        };
    };
    expect_at(f, {at - 1}, rule(false), "before the drawing");
    expect_at(f, {at, at + 1}, rule(true), "after the drawing");
    expect_at(
        f, {f.count()}, [](int, int x, int y) { return fxf::new_px(x, y); }, "closed");
}

// SLIDELEFT at speed 5 over 37 wide: P = 5n; past P = 37 the new image enters at 2W - P over the fill
// colour (parameter 0: black).
TEST_F(FxRedrawFrames, SlideTakesTheEmulatedPictureDrawnIntoMidRun) {
    constexpr int W = 37, H = 23, s = 5, at = 10;
    const Box mark = {1, 2, 8, 9};
    const fxf::Frames f = run_changed(101, s, W, H, at, mark, [&] { draw_into_emulated(mark); });
    ASSERT_EQ(f.count(), 15); // count(2W - 5, 5)
    auto rule = [&](bool marked) {
        return [=](int frame, int x, int y) -> uint32_t {
            const int P = std::min(s * frame, 2 * W), dx = 2 * W - P;
            if (x < dx) return 0;
            return marked ? new_marked(mark, x - dx, y) : fxf::new_px(x - dx, y);
        };
    };
    expect_at(f, {at - 1}, rule(false), "before the drawing");
    expect_at(f, {at, at + 2, f.count()}, rule(true), "after the drawing");
}

// TURNDOWNTOP at speed 4 over 41 rows (h = 20): in the second half the growing part covers rows [h, P).
// Drawn into before a second-half frame, the emulated picture brings the finished top half back
// unscaled with the box; the old rows below P stay as the set-up drew them.
TEST_F(FxRedrawFrames, TurnDownSecondHalfFrameAfterTheDrawing) {
    constexpr int W = 37, H = 41, s = 4, h = H / 2, at = 7;
    const Box mark = {10, 2, 9, 4};
    const fxf::Frames f = run_changed(128, s, W, H, at, mark, [&] { draw_into_emulated(mark); });
    ASSERT_EQ(f.count(), 11); // count(41 - 4, 4)
    qmBitmap *marked = fxsr::picture(W, H, false);
    for (int y = mark.y; y < mark.y + mark.h; ++y)
        for (int x = mark.x; x < mark.x + mark.w; ++x)
            layerfx::set_px(marked, x, y, MARK);
    // the first half stops once at h = 20 (frame 5); frame 7 has P = 20 + 2 x 4 = 28
    const int P = h + 2 * s;
    const fxsr::Pixels grow = fxsr::scaled(marked, 0, h, W, H - h, W, P - h);
    expect_at(
        f, {at},
        [&](int, int x, int y) {
            if (y < h) return new_marked(mark, x, y);
            if (y < P) return grow.at(x, y - h);
            return fxf::old_px(ox + x, oy + y);
        },
        "frame after the drawing");
    free_bitmap(marked);
}

// An effect for objects (REVEALLEFT) is replayed with the new image by the async step: every pixel that
// the frame before had revealed shows the drawing in the next frame, and the end shows it whole.
TEST_F(FxRedrawFrames, AsyncStepReplaysRevealedPartsWithTheDrawing) {
    constexpr int W = 37, H = 23, at = 4;
    const Box mark = {0, 0, 30, 23};
    const fxf::Frames f = run_changed(30, 3, W, H, at, mark, [&] { draw_into_emulated(mark); });
    ASSERT_GT(f.count(), at);
    int revealed = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t before = f.at(at - 1, x, y), old = fxf::old_px(ox + x, oy + y);
            if (before == old) continue;
            EXPECT_EQ(before, fxf::new_px(x, y)) << x << "," << y;
            EXPECT_EQ(f.at(at, x, y), new_marked(mark, x, y)) << x << "," << y;
            ++revealed;
        }
    EXPECT_GT(revealed, 0);
    expect_at(
        f, {f.count()}, [&](int, int x, int y) { return new_marked(mark, x, y); }, "the last frame");
    EXPECT_TRUE(layer_image_kept);
}

// Without the emulated picture drawn into, nothing is composed again: the layer's own image is the new
// image throughout and the picture's pixels stay the picture's.
TEST_F(FxRedrawFrames, UnchangedPicturesAreNotComposedAgain) {
    constexpr int W = 37, H = 23;
    const Box none = {0, 0, 1, 1};
    const fxf::Frames f = run_changed(78, 5, W, H, -1, none, [] {});
    expect_at(
        f, {f.count()}, [](int, int x, int y) { return fxf::new_px(x, y); }, "the last frame");
}

// A jump of a scroll on a layer replays the move; the layer's own transformed images are not the
// effect's work images and stay as they were.
TEST_F(FxRedrawFrames, ScrollJumpKeepsTheLayersOwnImages) {
    constexpr int W = 21, H = 13;
    qmLayer *l = new_layer(W, H, false);
    qmLayerState *st = l->shown_state;
    // a transformed set of the layer's own: its image with the right half visible
    qmBitmap *image = alloc_bitmap(W, H, 0, nullptr);
    fill_new(image, W, H);
    qmBitmap *mask = alloc_mask(image, W, H, 1, nullptr, 0);
    fill_mask_rect(mask, W / 2, 0, W - W / 2, H, MASKVISIBLE);
    st->transformed = {image, mask, nullptr, nullptr};
    const qmh::Result r =
        command("ShowLayerFX", {"1"}, {{"type", "47"}, {"speed", "4"}, {"parameter", "0"}, {"async", "1"}});
    ASSERT_TRUE(r.ok()) << r;
    qmAsyncDraw *n = last_node();
    ASSERT_NE(n, nullptr);
    for (int frame : {3, 3, 5}) { // a replay, the current frame again, a replay further on
        int jump = frame;
        EXPECT_EQ(n->query(ADQ_JUMP, &jump, n->user_data), 0);
        EXPECT_EQ(n->query(ADQ_CURRENT_FRAME, nullptr, n->user_data), frame);
        // SCROLLLEFT from -W towards ox at 4 pixels a frame
        EXPECT_EQ(st->x, std::min(-W + 4 * frame, ox)) << frame;
        ASSERT_EQ(st->transformed.mask, mask);
        ASSERT_EQ(st->transformed.bitmap, image);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                ASSERT_EQ(fxt::mask_on(mask, x, y), x >= W / 2) << frame << ": " << x << "," << y;
                ASSERT_EQ(layerfx::px(image, x, y), fxf::new_px(x, y)) << frame << ": " << x << "," << y;
            }
    }
    asyncdraw_free_all(e.state());
    EXPECT_EQ(st->x, ox); // put back
    st->transformed = {};
    free_mask(mask);
    free_bitmap(image);
    layers_free_all(nullptr, &pic, 0, 0);
}

} // namespace
