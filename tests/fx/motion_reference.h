// The frame recorder's runs for effects that are not usable for objects (push and gates): a picture
// transition over the whole test display (display mode) and a layer shown with an emulated picture
// (real-time layer mode, stepped or jumped); a masked brush run; and a set-up call on a hand-made
// record for step counts of areas larger than the display.
#pragma once
#include "fx_frames.h"
#include "libs/bgpic/bgpic_commands.h"
#include "os/qmos.h"

namespace mref {

// The steps and step size a family's set-up gives for an area of w x h (no picture needed).
struct SetupResult {
    int steps, speed;
};
inline SetupResult setup_only(int id, int w, int h, int speed, bool reverse = false) {
    qmEffect e = {};
    e.type = id, e.width = w, e.height = h, e.speed = speed, e.reverse = reverse;
    e.realtime = 1; // no work image, no layer
    e.pen = -1;
    const qmEffectRow *row = fx_effect_row(id);
    if (!row || !row->step || row->step(&e, nullptr) != 0) return {-1, -1};
    if (e.priv && row->release) row->release(&e, 1);
    qmos_free(e.priv);
    return {e.steps, e.speed};
}

} // namespace mref

class FxMotionFrames : public FxFrames {
  protected:
    void SetUp() override {
        FxFrames::SetUp();
        ASSERT_EQ(open_bgpic_library(e.state()), 0);
    }
    void TearDown() override {
        d->bgpic = &pic;
        bgpics_free_all(e.state());
        FxFrames::TearDown();
    }

    // Picture 2 of the display's size holding the new image.
    void new_picture() {
        ASSERT_TRUE(call("CreateBGPic", {qmh::N(2), qmh::N(100), qmh::N(100), qmh::N(0)}).ok());
        qmBGPic *p = nullptr;
        const qmidinfo id = {2, nullptr};
        ASSERT_EQ(find_bgpic(e.state(), &id, &p, 0), 0);
        for (qmImageSet *set : {&p->shown, &p->logical, &p->loaded})
            if (set->bitmap) fill_new(set->bitmap, 100, 100);
    }

    // Captures on every pump after the first (the pump before frame n + 1 sees frame n).
    void record_pumps(fxf::Frames *f) {
        recording = f;
        pumps = 0;
        static FxMotionFrames *self;
        self = this;
        event_builtin_handle = [](qmVmState *, int, int *code) {
            *code = 0;
            if (self->pumps++ > 0) self->capture();
            return 0;
        };
    }
    void stop_recording() {
        capture(); // the last frame
        recording = nullptr;
        event_builtin_handle = fxt::pump_hook;
    }

    // DisplayTransitionFX from the old picture to picture 2, both 100 x 100: the area is the display.
    fxf::Frames run_picture(int id, int speed) {
        fxf::Frames f;
        f.width = f.height = 100;
        ox = oy = 0;
        d->layers_on = 0;
        reset_picture();
        new_picture();
        record_pumps(&f);
        const qmh::Result r = command("DisplayTransitionFX", {"2"},
                                      {{"type", std::to_string(id)}, {"speed", std::to_string(speed)}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        stop_recording();
        d->bgpic = &pic;
        bgpics_free_all(e.state());
        ox = 5, oy = 7;
        return f;
    }

    // DisplayBrushFX of a w x h brush whose left half is masked out.
    fxf::Frames run_masked_brush(int id, int speed, int w, int h) {
        fxf::Frames f;
        f.width = w, f.height = h;
        d->layers_on = 0;
        reset_picture();
        make_brush(1, w, h, 0, true);
        fill_new(brush(1)->bitmap, w, h);
        record_pumps(&f);
        const qmh::Result r = command("DisplayBrushFX", {"1", std::to_string(ox), std::to_string(oy)},
                                      {{"type", std::to_string(id)}, {"speed", std::to_string(speed)}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        stop_recording();
        EXPECT_TRUE(call("FreeBrush", {qmh::N(1)}).ok());
        return f;
    }

    // ShowLayerFX of layer 1 with an emulated picture (so that any effect may run), as an async draw
    // object: stepped to the end (jump < 0), or jumped straight to frame `jump` after `before` frames.
    fxf::Frames run_emulated(int id, int speed, int w, int h, int jump = -1, int *count = nullptr,
                             int before = 0) {
        fxf::Frames f;
        f.width = w, f.height = h;
        new_picture();
        qmLayer *l = new_layer(w, h, false);
        const qmh::Result r = command("ShowLayerFX", {"1"},
                                      {{"type", std::to_string(id)},
                                       {"speed", std::to_string(speed)},
                                       {"bgpicemu", "1"},
                                       {"bgpic", "2"},
                                       {"async", "1"}});
        EXPECT_TRUE(r.ok()) << "effect " << id << ": " << r;
        recording = &f;
        qmAsyncDraw *n = last_node();
        if (n && count) *count = n->query(ADQ_FRAME_COUNT, nullptr, n->user_data);
        if (n && jump >= 0) {
            for (int i = 0; i < before; ++i)
                EXPECT_EQ(asyncdraw_step(e.state(), n, 0), 0) << "effect " << id;
            int frame = jump;
            EXPECT_EQ(n->query(ADQ_JUMP, &frame, n->user_data), 0);
            record_jumped(l);
        }
        if (n && jump < 0) step_recorded(id);
        recording = nullptr;
        asyncdraw_free_all(e.state());
        layers_free_all(nullptr, &pic, 0, 0);
        bgpics_free_all(e.state());
        return f;
    }
};
