// An effect placed at the far end of the int range: its area lies wholly off the display, so the
// command answers 0 and draws nothing, with no sum of its place and its size leaving the int range
// (the sanitizers stop at such an overflow).
#include <climits>

#include "scaled_reference.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"

namespace {

class FxFarPlaces : public FxScaledFrames {};

TEST_F(FxFarPlaces, AnEffectAtTheIntLimitDrawsNothing) {
    d->layers_on = 0;
    make_new_picture(30, 30);
    const std::string far = std::to_string(INT_MAX), fastest = std::to_string(INT_MAX);
    const std::string near_end = std::to_string(INT_MIN);
    // a text object whose own offset would carry a place at either end of the range past it
    ASSERT_EQ(text_init_default_font(1), 0);
    auto *req = static_cast<qmTextLayerStyle *>(qmos_alloc(sizeof(qmTextLayerStyle), 1));
    text_request_init(req);
    req->text = static_cast<char *>(qmos_alloc(3, 1));
    std::memcpy(req->text, "Hi", 3);
    qmidinfo text_id = {1, nullptr};
    qmTextObject *text = nullptr;
    ASSERT_EQ(text_object_create(e.state(), &text_id, req, PALETTEMODE_REMAP, nullptr, &text), 0);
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
            {"DisplayTextObjectFX", {"1", far, far}, options},
            {"DisplayTextObjectFX", {"1", near_end, near_end}, options},
        };
        for (const Call &c : calls) {
            SCOPED_TRACE(std::string(c.name) + " effect " + std::to_string(id));
            reset_picture();
            make_brush(1, 20, 20, 0xFF0000);
            text->origin_x = text->origin_y = c.args[1] == far ? 7 : -7;
            const qmh::Result r = command(c.name, c.args, c.options);
            EXPECT_TRUE(r.ok()) << r;
            expect_screen([](int x, int y) { return fxf::old_px(x, y); }, c.name);
        }
    }
    EXPECT_EQ(call("FreeBGPic", {qmh::N(2)}).code, 0);
}

} // namespace
