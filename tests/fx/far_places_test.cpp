// An effect placed at the far end of the int range: its area lies wholly off the display, so the
// command answers 0 and draws nothing, with no sum of its place and its size leaving the int range
// (the sanitizers stop at such an overflow).
#include <climits>

#include "scaled_reference.h"

namespace {

class FxFarPlaces : public FxScaledFrames {};

TEST_F(FxFarPlaces, AnEffectAtTheIntLimitDrawsNothing) {
    d->layers_on = 0;
    make_new_picture(30, 30);
    const std::string far = std::to_string(INT_MAX), fastest = std::to_string(INT_MAX);
    for (int id : {55, 0, 82, 97, 115}) {
        const Options options = {{"type", std::to_string(id)}, {"speed", fastest}};
        Options part_options = options;
        part_options.insert(part_options.end(), {{"dx", far}, {"dy", far}});
        struct Call {
            const char *name;
            std::vector<std::string> args;
            Options options;
        } calls[] = {
            {"DisplayBrushFX", {"1", far, far}, options},
            {"DisplayBGPicPartFX", {"2", "0", "0", "20", "20"}, part_options},
        };
        for (const Call &c : calls) {
            SCOPED_TRACE(std::string(c.name) + " effect " + std::to_string(id));
            reset_picture();
            make_brush(1, 20, 20, 0xFF0000);
            const qmh::Result r = command(c.name, c.args, c.options);
            EXPECT_TRUE(r.ok()) << r;
            expect_screen([](int x, int y) { return fxf::old_px(x, y); }, c.name);
        }
    }
    EXPECT_EQ(call("FreeBGPic", {qmh::N(2)}).code, 0);
}

} // namespace
