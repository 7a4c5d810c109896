// The frame recorder itself, on the test family that reveals columns: display mode, real-time layer
// mode shown and hidden, and a jump equal to the frames stepped.
#include "fx_frames.h"

namespace {

class FramesHarness : public FxFrames {
  protected:
    void SetUp() override {
        FxFrames::SetUp();
        fx_family_override = fxt::families; // columns of `speed` a frame
    }
};

TEST_F(FramesHarness, ColumnsRevealFrameByFrame) {
    const auto columns = [](int speed) {
        return [speed](int frame, int x, int) { return x < frame * speed; };
    };
    const fxf::Frames shown = run_display(0, 3, 11, 5);
    EXPECT_EQ(shown.count(), 4);
    expect_coverage(shown, columns(3), false, "display");
    for (bool hide : {false, true}) {
        const fxf::Frames f = run_layer(0, 2, 9, 4, hide);
        EXPECT_EQ(f.count(), 5) << hide;
        expect_coverage(f, columns(2), hide, hide ? "layer hidden" : "layer shown");
    }
    int count = 0;
    const std::vector<uint32_t> jumped = seek_layer(70, 2, 9, 4, 3, &count);
    EXPECT_EQ(count, 5);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(jumped[size_t(y * 9 + x)], x < 6 ? fxf::new_px(x, y) : fxf::old_px(ox + x, oy + y))
                << x;
}

} // namespace
