// What every effect leaves once its last frame is drawn, on the areas where polygons and pieces
// degenerate (one pixel high or wide, a few pixels a side): the whole new image, in display mode
// (objects) and in real-time layer mode (a layer shown over an emulated picture, so that every id
// runs); and a picture part that reaches past its picture, whose effect area is the part that exists.
#include "scaled_reference.h"

namespace {

const std::pair<int, int> odd_sizes[] = {{1, 1}, {5, 1}, {1, 5}, {7, 2}, {2, 7}, {3, 3}};

class FxEndState : public FxScaledFrames {
  protected:
    // The last recorded frame is the new image everywhere.
    void expect_whole_new(const fxf::Frames &f, const std::string &what) {
        ASSERT_GT(f.count(), 0) << what;
        int wrong = 0;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x)
                if (f.at(f.count(), x, y) != fxf::new_px(x, y) && wrong++ < 2)
                    ADD_FAILURE() << what << ": last of " << f.count() << " frames at " << x << ", " << y
                                  << ": " << std::hex << f.at(f.count(), x, y) << " wanted "
                                  << fxf::new_px(x, y);
    }
};

TEST_F(FxEndState, EveryEffectEndsOnTheWholeNewImage) {
    for (int id = 0; id < FX_EFFECT_COUNT; ++id) {
        if (id == 113) continue;
        for (auto [w, h] : odd_sizes) {
            const std::string size = " " + std::to_string(w) + "x" + std::to_string(h);
            if (fx_usable_for_objects(id))
                expect_whole_new(run_display(id, -1, w, h), "display " + std::to_string(id) + size);
            expect_whole_new(run_emulated(id, -1, w, h), "layer " + std::to_string(id) + size);
        }
    }
}

// A part at 60, 40 of 10 x 10 on a 63 x 47 picture exists as 3 x 7 pixels: every effect draws those
// and nothing past them (the sanitizers catch a read beyond the cut images).
TEST_F(FxEndState, PartReachingPastThePictureIsTheCutArea) {
    d->layers_on = 0;
    make_new_picture(63, 47);
    qmBGPic *p = nullptr;
    const qmidinfo two = {2, nullptr};
    ASSERT_EQ(find_bgpic(e.state(), &two, &p, 0), 0);
    for (int id = 0; id < FX_EFFECT_COUNT; ++id) {
        if (id == 113) continue;
        reset_picture();
        const qmh::Result r =
            command("DisplayBGPicPartFX", {"2", "60", "40", "10", "10"}, {{"type", std::to_string(id)}});
        ASSERT_TRUE(r.ok()) << id << ": " << r;
        int wrong = 0;
        for (int y = 30; y < 60; ++y)
            for (int x = 50; x < 80; ++x) {
                const bool part = x >= 60 && x < 63 && y >= 40 && y < 47;
                const uint32_t want = part ? fxf::new_px(x, y) : fxf::old_px(x, y);
                if (shown(x, y) != want && wrong++ < 2)
                    ADD_FAILURE() << "effect " << id << " at " << x << ", " << y << ": " << std::hex
                                  << shown(x, y) << " wanted " << want;
            }
        EXPECT_EQ(p->lock_count, 0) << id;
    }
    // a part wholly outside the picture is refused
    EXPECT_EQ(command("DisplayBGPicPartFX", {"2", "63", "0", "10", "10"}).code, ERR_COORDSRANGE);
    EXPECT_EQ(call("FreeBGPic", {qmh::N(2)}).code, 0);
}

} // namespace
