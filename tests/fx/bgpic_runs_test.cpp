// Transitions of background pictures: DisplayTransitionFX replacing the display's picture (old
// picture, draw flags with layers, the transition flag while layers wait, a size change stopping it),
// ClearScreen with its temporary picture, DisplayBGPicPartFX, and ShowLayerFX's emulated picture.
#include "fx_fixture.h"

#include "display/display_size.h"
#include "engine/errcodes.h"

using qmh::N;

namespace {

constexpr uint32_t BLUE = 0x0000FF;

class FxBgpic : public FxTest {
  protected:
    void SetUp() override {
        FxTest::SetUp();
        ASSERT_EQ(open_bgpic_library(e.state()), 0);
    }
    void TearDown() override {
        d->bgpic = &pic;
        bgpics_free_all(e.state());
        FxTest::TearDown();
    }
    // Pictures 5 and `other` of 100 x 100; 5 shown with layers on, brush 1 its layer 1.
    void shown_picture_with_layer(int other) {
        ASSERT_TRUE(call("CreateBGPic", {N(5), N(100), N(100), N(BLUE)}).ok());
        ASSERT_TRUE(call("CreateBGPic", {N(other), N(100), N(100), N(0x00FF00)}).ok());
        ASSERT_TRUE(call("DisplayBGPic", {N(5)}).ok());
        d->layers_on = 1;
        make_brush(1, 20, 10, 0xFF0000);
        ASSERT_TRUE(call("DisplayBrush", {N(1), N(10), N(10)}).ok());
    }
    static int bgpic_count() {
        int n = 0;
        for (qmBGPic *p = bgpic_list; p; p = p->next)
            n += !p->pending_free;
        return n;
    }
};

TEST_F(FxBgpic, TransitionReplacesThePicture) {
    d->layers_on = 1;
    ASSERT_TRUE(call("CreateBGPic", {N(2), N(100), N(100), N(BLUE)}).ok());
    ASSERT_TRUE(command("DisplayTransitionFX", {"2", "55", "25"}).ok());
    EXPECT_EQ(fxt::seen.ids, std::vector<int>{55});
    EXPECT_NE(fxt::seen.first.oldbitmap, nullptr);                           // 55 keeps the old picture
    EXPECT_EQ(fxt::seen.first.drawflags, DRAW_BACKBUFFER | DRAW_BACKALWAYS); // layers are on here
    EXPECT_TRUE(fxt::seen.in_transition);
    EXPECT_FALSE(fx_transition_in_progress());
    EXPECT_EQ(d->bgpic->header.id.id, 2);
    expect_screen([](int, int) { return BLUE; }, "new picture");
    EXPECT_EQ(layerfx::px(d->back_bitmap, 50, 50), BLUE);
    EXPECT_EQ(d->bgpic->lock_count, 0);
    // PUSHLEFT is not replaced on a picture; a transparent picture is refused
    fxt::seen = {};
    ASSERT_TRUE(call("CreateBGPic", {N(3), N(100), N(100), N(0x00FF00)}).ok());
    ASSERT_TRUE(command("DisplayTransitionFX", {"3", "78"}).ok());
    EXPECT_EQ(fxt::seen.ids, std::vector<int>{78});
}

TEST_F(FxBgpic, SizeChangeStopsTheTransition) {
    ASSERT_TRUE(call("CreateBGPic", {N(2), N(100), N(100), N(BLUE)}).ok());
    fxt::seen.resize_after = 1;
    fxt::seen.resize_pic = nullptr;
    // the picture shown changes its size once the transition has begun
    event_builtin_handle = [](qmVmState *, int, int *code) {
        *code = 0;
        if (fxt::seen.frames == 1 && fxt::seen.resize_after >= 0) {
            current_display->bgpic->shown_width -= 10;
            fxt::seen.resize_after = -1;
        }
        return 0;
    };
    ASSERT_TRUE(command("DisplayTransitionFX", {"2", "0", "10"}).ok());
    EXPECT_EQ(fxt::seen.setups, 1); // not run again
    EXPECT_EQ(fxt::seen.frames, 1);
    EXPECT_NE(membackend::presented(d, 99, 50), BLUE); // the engine did not show the new picture whole
    d->bgpic->shown_width += 10;
}

TEST_F(FxBgpic, ClearScreenLeavesNoPicture) {
    const int before = bgpic_count();
    ASSERT_TRUE(command("ClearScreen", {"0", "0xFF0000"}).ok());
    expect_screen([](int, int) { return 0xFF0000u; }, "cleared");
    EXPECT_EQ(bgpic_count(), before);
    ASSERT_TRUE(command("ClearScreen", {"0"}, {{"speed", "50"}}).ok());
    expect_screen([](int, int) { return 0u; }, "black");
    EXPECT_EQ(bgpic_count(), before);
    EXPECT_EQ(command("ClearScreen", {"0", "0"}, {{"async", "1"}}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(bgpic_count(), before);
}

TEST_F(FxBgpic, PartShownAtItsPosition) {
    d->layers_on = 0;
    ASSERT_TRUE(call("CreateBGPic", {N(2), N(200), N(200), N(BLUE)}).ok());
    ASSERT_TRUE(command("DisplayBGPicPartFX", {"2", "10", "20", "30", "15", "0"}).ok());
    EXPECT_EQ(fxt::seen.first.x, 10);
    EXPECT_EQ(fxt::seen.first.y, 20);
    expect_screen([](int x, int y) { return x >= 10 && y >= 20 && x < 40 && y < 35 ? BLUE : layerfx::BG; },
                  "part");
    qmBGPic *p = nullptr;
    const qmidinfo id = {2, nullptr};
    ASSERT_EQ(find_bgpic(e.state(), &id, &p, 0), 0);
    EXPECT_EQ(p->lock_count, 0);
}

TEST_F(FxBgpic, EmulatedPictureNeedsItsReference) {
    d->layers_on = 1;
    add(0, 0, 10, 10);
    EXPECT_EQ(command("ShowLayerFX", {"1"}, {{"bgpicemu", "1"}}).code, ERR_MISSINGPARAMTR);
    EXPECT_EQ(command("ShowLayerFX", {"1"}, {{"bgpicemu", "1"}, {"bgpic", "9"}}).code, ERR_FINDBGPIC);
    ASSERT_TRUE(call("CreateBGPic", {N(2), N(100), N(100), N(BLUE)}).ok());
    // with an emulated picture the choice is not restricted to effects for objects
    const qmh::Result r = command("ShowLayerFX", {"1"}, {{"bgpicemu", "1"}, {"bgpic", "2"}, {"type", "78"}});
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(fxt::seen.ids, std::vector<int>{78});
    EXPECT_TRUE(fxt::seen.first.realtime);
}

// The picture that holds the target layer of an asynchronous effect goes (freed once another is shown,
// or freed while shown and purged when another is shown): the effect is told, ends, and the next frame
// call retires it without touching the freed layer. Also for a scroll, which moves the layer itself, and
// where a second layer of the same brush (freed with the picture too) would take the effect over.
TEST_F(FxBgpic, FreeingThePictureUnderAnAsyncEffectEndsTheEffect) {
    fx_family_override = nullptr;
    const struct {
        const char *type;
        bool free_first, second_layer;
    } cases[] = {{"30", false, false}, {"30", true, false}, {"30", false, true}, {"47", true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.free_first ? " freed first" : "") +
                     (c.second_layer ? " copy" : ""));
        shown_picture_with_layer(6);
        if (c.second_layer) {
            ASSERT_TRUE(call("DisplayBrush", {N(1), N(40), N(40)}).ok());
        }
        ASSERT_EQ(layer_count(d->bgpic), c.second_layer ? 2 : 1);
        ASSERT_TRUE(command("ShowLayerFX", {"1"}, {{"type", c.type}, {"speed", "1"}, {"async", "1"}}).ok());
        qmAsyncDraw *n = asyncdraw_first();
        ASSERT_NE(n, nullptr);
        int done = 0;
        ASSERT_EQ(asyncdraw_frame(e.state(), n, &done), 0);
        if (c.free_first) {
            ASSERT_TRUE(call("FreeBGPic", {N(5)}).ok());
        }
        ASSERT_TRUE(call("DisplayBGPic", {N(6)}).ok());
        if (!c.free_first) {
            ASSERT_TRUE(call("FreeBGPic", {N(5)}).ok());
        }
        ASSERT_EQ(asyncdraw_first(), n);
        EXPECT_TRUE(n->finished);
        EXPECT_EQ(asyncdraw_frame(e.state(), n, &done), 0);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(asyncdraw_first(), nullptr);
        EXPECT_EQ(brush(1)->locked, 0);
        ASSERT_TRUE(call("FreeBrush", {N(1)}).ok());
        d->bgpic = &pic;
        current_output_bgpic = &pic;
        ASSERT_TRUE(call("FreeBGPic", {N(6)}).ok());
    }
}

// The emulated picture is lent to the effect for its lifetime: freeing it is refused until the effect
// ends (stepped to its end or cancelled); a display's own picture freed meanwhile goes once the effect
// gave it back.
TEST_F(FxBgpic, EmulatedPictureIsLentToTheEffect) {
    fx_family_override = nullptr;
    d->layers_on = 1;
    add(10, 10, 20, 10);
    ASSERT_TRUE(call("CreateBGPic", {N(7), N(100), N(100), N(BLUE)}).ok());
    qmBGPic *lent = nullptr;
    const qmidinfo seven = {7, nullptr};
    ASSERT_EQ(find_bgpic(e.state(), &seven, &lent, 0), 0);
    const Options emulated = {
        {"type", "78"}, {"speed", "1"}, {"async", "1"}, {"bgpicemu", "1"}, {"bgpic", "7"}};
    for (bool cancel : {false, true}) {
        ASSERT_TRUE(command("ShowLayerFX", {"1"}, emulated).ok());
        qmAsyncDraw *n = asyncdraw_first();
        ASSERT_NE(n, nullptr);
        ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
        EXPECT_EQ(call("FreeBGPic", {N(7)}).code, ERR_LOCKEDOBJ) << cancel;
        ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
        if (cancel) {
            asyncdraw_cancel(e.state(), n);
        } else {
            for (int guard = 0; guard < 1000 && !n->finished; ++guard)
                ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
            ASSERT_EQ(asyncdraw_step(e.state(), n, 1), 0);
        }
        EXPECT_EQ(lent->lent, 0) << cancel;
    }
    ASSERT_TRUE(command("ShowLayerFX", {"1"}, emulated).ok());
    qmAsyncDraw *n = asyncdraw_first();
    ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
    display_services.free_bgpic(e.state(), lent); // as a display does with its own picture
    EXPECT_EQ(bgpic_count(), 0);
    ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
    asyncdraw_finish(e.state(), n);
    EXPECT_EQ(bgpic_list, nullptr);
}

// A layer-scaled display that changes its scaled size during an asynchronous effect with an emulated
// picture: the emulated picture follows first, the display's own picture then sets the scale factors.
TEST_F(FxBgpic, ScaledSizeChangeRescalesTheEmulatedPictureFirst) {
    fx_family_override = nullptr;
    shown_picture_with_layer(7);
    ASSERT_TRUE(command("ShowLayerFX", {"1"},
                        {{"type", "78"}, {"speed", "1"}, {"async", "1"}, {"bgpicemu", "1"}, {"bgpic", "7"}})
                    .ok());
    qmAsyncDraw *n = asyncdraw_first();
    ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
    qmBGPic *emulated = nullptr;
    const qmidinfo seven = {7, nullptr};
    ASSERT_EQ(find_bgpic(e.state(), &seven, &emulated, 0), 0);
    d->layer_scale = 1;
    d->scaled_width = 50, d->scaled_height = 40;
    ASSERT_EQ(display_layer_rescale(e.state(), d), 0);
    EXPECT_EQ(emulated->shown_width, 50);
    EXPECT_EQ(emulated->shown_height, 40);
    EXPECT_EQ(d->bgpic->shown_width, 50);
    EXPECT_DOUBLE_EQ(d->scale_x, 0.5);
    EXPECT_DOUBLE_EQ(d->scale_y, 0.4);
    ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0); // composed again from the rescaled picture
    asyncdraw_cancel(e.state(), n);
    d->layer_scale = 0;
    d->scaled_width = d->scaled_height = 0;
    d->scale_x = d->scale_y = 1.0;
    ASSERT_TRUE(call("FreeBrush", {N(1)}).ok());
}

// A picture handed whole to an asynchronous effect without layers is locked: a size change of the
// display that shows it cannot scale it in place (its images are the effect's new picture): a scripted
// one is refused, a window the user resized leaves the picture as it is; once the effect ends, it can.
TEST_F(FxBgpic, SizeChangeRefusedWhileAnAsyncEffectHoldsThePicture) {
    fx_family_override = nullptr;
    d->layers_on = 0;
    ASSERT_TRUE(call("CreateBGPic", {N(2), N(200), N(200), N(BLUE)}).ok());
    ASSERT_TRUE(call("ScaleBGPic", {N(2), N(100), N(100)}).ok()); // its own logical images
    ASSERT_TRUE(call("DisplayBGPic", {N(2)}).ok());
    ASSERT_TRUE(command("DisplayBGPicPartFX", {"2", "0", "0", "100", "100"},
                        {{"type", "30"}, {"speed", "1"}, {"async", "1"}})
                    .ok());
    qmAsyncDraw *n = asyncdraw_first();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
    // the refused change leaves the display at its size and scaled area, so that a later one moves the
    // window: unscaled and with auto scaling
    const int w0 = d->width, h0 = d->height;
    for (const int autoscale : {0, 1}) {
        d->auto_scale = autoscale;
        d->scaled_width = autoscale ? w0 : 0, d->scaled_height = autoscale ? h0 : 0;
        EXPECT_EQ(display_change_size(e.state(), d, DISPLAY_KEEP, DISPLAY_KEEP, 150, 150, 0, 0, 0,
                                      DCS_SCRIPTED | DCS_CLOSED),
                  ERR_LOCKEDOBJ)
            << autoscale;
        EXPECT_EQ(d->bgpic->logical_width, 100) << autoscale;
        EXPECT_EQ(d->width, w0) << autoscale;
        EXPECT_EQ(d->height, h0) << autoscale;
        EXPECT_EQ(d->scaled_width, autoscale ? w0 : 0) << autoscale;
    }
    d->auto_scale = 0;
    d->scaled_width = d->scaled_height = 0;
    // a window the user resized waits for the effect: the display keeps the picture's size meanwhile and
    // takes the window's when the effect lets go
    EXPECT_EQ(display_change_size(e.state(), d, DISPLAY_KEEP, DISPLAY_KEEP, 160, 160, 0, 0, 0,
                                  DCS_WINDOWPIXELS | DCS_CLOSED),
              0);
    EXPECT_EQ(d->bgpic->logical_width, 100);
    EXPECT_EQ(d->width, 100);
    // a scripted size refused meanwhile leaves the user's waiting (before, it dropped it, and the display
    // kept the picture's size after the effect)
    EXPECT_EQ(display_change_size(e.state(), d, DISPLAY_KEEP, DISPLAY_KEEP, 150, 150, 0, 0, 0,
                                  DCS_SCRIPTED | DCS_CLOSED),
              ERR_LOCKEDOBJ);
    EXPECT_EQ(d->deferred_width, 160);
    for (int guard = 0; guard < 1000 && !n->finished; ++guard)
        ASSERT_EQ(asyncdraw_step(e.state(), n, 0), 0);
    ASSERT_EQ(asyncdraw_step(e.state(), n, 1), 0);
    EXPECT_EQ(d->bgpic->lock_count, 0);
    EXPECT_EQ(d->bgpic->logical_width, 160);
    EXPECT_EQ(d->width, 160);
    EXPECT_EQ(display_change_size(e.state(), d, DISPLAY_KEEP, DISPLAY_KEEP, 150, 150, 0, 0, 0,
                                  DCS_SCRIPTED | DCS_CLOSED),
              0);
    EXPECT_EQ(d->bgpic->logical_width, 150);
}

// Two displays, each showing a picture that an asynchronous effect of its own holds, and each resized by
// the user meanwhile: the end of one display's effect gives that display the window's size and leaves the
// other's size waiting until its own effect lets go.
TEST_F(FxBgpic, AUsersSizeWaitsForTheHoldOfItsOwnDisplay) {
    fx_family_override = nullptr;
    d->layers_on = 0;
    displayarrayinfo *d2 = make(2, 100, 100);
    ASSERT_NE(d2, nullptr);
    ASSERT_EQ(membackend::open_display(d2), 0);
    qmAsyncDraw *effects[2] = {};
    displayarrayinfo *displays[2] = {d, d2};
    for (int k = 0; k < 2; ++k) {
        current_display = displays[k];
        const std::string id = std::to_string(2 + k);
        ASSERT_TRUE(call("CreateBGPic", {N(2 + k), N(100), N(100), N(BLUE)}).ok());
        ASSERT_TRUE(call("DisplayBGPic", {N(2 + k)}).ok());
        ASSERT_TRUE(command("DisplayBGPicPartFX", {id, "0", "0", "100", "100"},
                            {{"type", "30"}, {"speed", "1"}, {"async", "1"}})
                        .ok());
        effects[k] = asyncdraw_first();
        while (effects[k]->next)
            effects[k] = effects[k]->next;
        ASSERT_EQ(asyncdraw_step(e.state(), effects[k], 0), 0);
        EXPECT_EQ(display_change_size(e.state(), displays[k], DISPLAY_KEEP, DISPLAY_KEEP, 160 + 10 * k, 150,
                                      0, 0, 0, DCS_WINDOWPIXELS | DCS_CLOSED),
                  0);
        EXPECT_EQ(displays[k]->width, 100);
    }
    asyncdraw_finish(e.state(), effects[1]);
    EXPECT_EQ(d2->width, 170);
    EXPECT_EQ(d2->height, 150);
    EXPECT_EQ(d->width, 100);
    EXPECT_EQ(d->deferred_width, 160);
    current_display = d;
    asyncdraw_finish(e.state(), effects[0]);
    EXPECT_EQ(d->width, 160);
    EXPECT_EQ(d->height, 150);
    d2->bgpic = nullptr; // its picture goes with the fixture's
}

} // namespace
