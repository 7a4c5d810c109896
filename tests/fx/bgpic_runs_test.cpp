// Transitions of background pictures: DisplayTransitionFX replacing the display's picture (old
// picture, draw flags with layers, the transition flag while layers wait, a size change stopping it),
// ClearScreen with its temporary picture, DisplayBGPicPartFX, and ShowLayerFX's emulated picture.
#include "fx_fixture.h"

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

} // namespace
