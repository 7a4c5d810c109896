// Anim playback with layers on, in process on a 100 x 100 display of the in-memory back end with the
// layers library open: the anim becomes one layer whose frame each step changes (synchronous at
// SLOWSPEED on the test clock, and asynchronous steps), a synchronous PlayAnim leaves the layer on the
// last frame, and a layer freed by the events pumped between frames is not touched again.
#include <gtest/gtest.h>

#include "anim_test_util.h"
#include "anims/anim_play.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "layers/layer_content.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "libs/layers/layers_commands.h"
#include "objects/bgpic.h"
#include "objects/output.h"
#include "os/qmos_timer.h"
#include "runtime/services.h"

using namespace qmh;
using namespace animtest;

namespace {

constexpr int AX = 5, AY = 6; // where the anim plays

class AnimLayerPlayback : public AnimFixture {
  protected:
    qmBGPic *saved_list = nullptr;
    std::string gif3;
    static inline AnimLayerPlayback *self = nullptr;
    static inline std::vector<std::vector<uint32_t>> seen; // the scene at each pause
    static inline int pumps = 0;
    // the services the layers library and composition fill, as the other anim tests had them
    qmLayerContentServices content_before = {};
    qmCompositeServices composite_before = {};

    void SetUp() override {
        AnimFixture::SetUp();
        content_before = layer_content_services;
        composite_before = composite_services;
        d->layers_on = 1;
        current_output_bgpic = &pic;
        saved_list = bgpic_list;
        bgpic_list = &pic;
        ASSERT_EQ(open_layers_library(e.state()), 0);
        layers_install_lookups();
        // the display shows what composition makes of the layers, as a display opener sets it up
        layer_state_install();
        composite_install();
        gif3 = dir.write("three.gif", make_gif(4, 3, kAnimPalette, three_frames()));
        ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"loadtransparency", "1"}}).ok());
        self = this;
        seen.clear();
        pumps = 0;
        FakeClock::now_ms = 1000;
        FakeClock::sleeps.clear();
    }
    void TearDown() override {
        anim_play_clock = {qmos_time_now, display_sleep};
        qmos_set_event_hooks(nullptr);
        asyncdraw_free_all(e.state());
        layers_free_all(e.state(), &pic, 1, 0);
        layers_library_shutdown(e.state());
        current_output_bgpic = nullptr;
        bgpic_list = saved_list;
        self = nullptr;
        redraw_services.composite_full = nullptr;
        layer_content_services = content_before;
        composite_services = composite_before;
        AnimFixture::TearDown();
    }
    uint32_t scene(int x, int y) { return layerfx::px(d->work_bitmap, x, y) & 0xFFFFFF; }
    std::vector<uint32_t> anim_area() {
        std::vector<uint32_t> v;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++)
                v.push_back(scene(AX + x, AY + y));
        return v;
    }
    // Frame n (0-based) over the background, as the GIF composes it.
    static std::vector<uint32_t> expected_frame(int n) {
        std::vector<uint32_t> v;
        const auto pens = composed_pens(three_frames(), 4, 3);
        for (int p : pens[size_t(n)])
            v.push_back(p < 0 ? layerfx::BG : kAnimPalette[size_t(p)]);
        return v;
    }
    static void swap_anim_layer_for_brush(qmVmState *L) {
        layer_free(L, layer_by_pos(&self->pic, 1), 0, nullptr, nullptr, 0);
        self->add(AX, AY, 4, 3, 0x778899);
    }
    // The test clock's pause, noting what the layer shows while the frame waits.
    static int sleep_and_look(qmVmState *L, int ms) {
        seen.push_back(self->anim_area());
        return FakeClock::sleep(L, ms);
    }
};

TEST_F(AnimLayerPlayback, SynchronousPlaybackShowsEachFrameInItsLayerAndEndsOnTheLast) {
    anim_play_clock = {FakeClock::now, sleep_and_look};
    ASSERT_TRUE(call("PlayAnim", {N(1), N(AX), N(AY), N(-3), N(2)}).ok());
    EXPECT_EQ(FakeClock::sleeps, std::vector<int>(6, 160));
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seen[i], expected_frame(int(i % 3))) << "pause " << i;
    // one layer, left on the last frame at its place; the display outside it untouched
    ASSERT_EQ(layer_count(&pic), 1);
    const qmLayer *l = layer_by_pos(&pic, 1);
    EXPECT_EQ(l->content_type, OBJ_ANIM);
    EXPECT_EQ(anim_area(), expected_frame(2));
    EXPECT_EQ(scene(AX - 1, AY), layerfx::BG);
    EXPECT_EQ(scene(AX + 4, AY + 2), layerfx::BG);
    EXPECT_EQ(anim(1)->lock_count, 0);

    // at the default speed the frames come without pauses, and the new layer ends on the last frame
    ASSERT_TRUE(call("PlayAnim", {N(1), N(50), N(50)}).ok());
    ASSERT_EQ(layer_count(&pic), 2);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(scene(50 + x, 50 + y), expected_frame(2)[size_t(y * 4 + x)]) << x << "," << y;
    EXPECT_EQ(FakeClock::sleeps.size(), 6u);
}

TEST_F(AnimLayerPlayback, AsynchronousStepsChangeTheLayersFrameAtTheirTimes) {
    anim_play_clock = {FakeClock::now, FakeClock::sleep};
    qmAnimPlayArgs args = {};
    args.x = AX, args.y = AY;
    args.speed = -3; // 160 ms a frame
    args.times = 0;  // endless
    args.async = 1;
    const qmidinfo id = {1, nullptr};
    void *handle = nullptr;
    ASSERT_EQ(anim_play(e.state(), &id, &args, &handle), 0);
    ASSERT_EQ(layer_count(&pic), 1);
    EXPECT_EQ(anim_area(), expected_frame(0)); // inserted showing the first frame
    // a layer above it; layers that go tell the async draw objects, as the graphics library has them
    add(60, 60, 4, 4, 0x778899);
    layer_services.async_layer_gone = [](qmVmState *, qmLayer *l) {
        asyncdraw_broadcast(ADQ_LAYER_REMOVED, l);
    };
    auto *p = static_cast<qmAnimPlay *>(static_cast<qmAsyncDraw *>(handle)->user_data);
    struct Step {
        int64_t at_ms;
        int shown; // the frame the layer shows after the step
    } steps[] = {{1000, 0}, {1001, 0}, {1100, 0}, {1162, 1}, {1250, 1}, {1323, 2}, {1484, 0}, {1645, 1}};
    int done = 0;
    for (const Step &s : steps) {
        FakeClock::now_ms = s.at_ms;
        ASSERT_EQ(anim_play_step(p, &done), 0);
        EXPECT_EQ(anim_area(), expected_frame(s.shown)) << "at " << s.at_ms;
        EXPECT_EQ(done, 0); // times 0: endless
    }
    EXPECT_EQ(anim(1)->lock_count, 1);
    EXPECT_EQ(layer_by_pos(&pic, 2)->content_type, OBJ_BRUSH);
    asyncdraw_free_all(e.state());
    EXPECT_EQ(anim(1)->lock_count, 0);
    EXPECT_EQ(layer_count(&pic), 2); // the layers stay after the playback
}

// Events pumped between two frames free the anim's layer and put a brush layer in its place: the
// playback goes on without touching either.
TEST_F(AnimLayerPlayback, ALayerFreedBetweenFramesIsLeftAlone) {
    qmos_event_hooks hooks = {};
    hooks.pump_events = [](qmVmState *L, int, int, int *code) {
        *code = 0;
        if (++pumps == 2) swap_anim_layer_for_brush(L);
        return 0;
    };
    qmos_set_event_hooks(&hooks);
    ASSERT_TRUE(call("PlayAnim", {N(1), N(AX), N(AY)}).ok());
    EXPECT_EQ(pumps, 3);
    ASSERT_EQ(layer_count(&pic), 1);
    EXPECT_EQ(layer_by_pos(&pic, 1)->content_type, OBJ_BRUSH);
    EXPECT_EQ(anim(1)->lock_count, 0);
}

} // namespace
