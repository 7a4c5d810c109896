// A text layer on a real display (SDL's offscreen driver) with layer scaling: when the display is
// scaled by 2 the layer is rendered again by the font at double size, not magnified, and the composed
// picture shows it at the doubled position.
#include <SDL.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "display/display.h"
#include "display/display_size.h"
#include "layers/composite.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"
#include "text/fonts/fonts_fixture.h"
#include "text_engine_fixture.h"

using namespace text_test;

namespace {

class TextOnAScaledDisplay : public fonts_test::FontTest {
  protected:
    void SetUp() override {
        fonts_test::FontTest::SetUp();
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        ASSERT_EQ(qmos_platform_init(), 0);
        ASSERT_EQ(qmos_start_application(nullptr), 0) << SDL_GetError();
        layers_install_display_content(); // the display module installs the composition
        ASSERT_EQ(display_module_init(), 0);
        layer_state_install();
        composite_install();
        text_layers_install();
    }
    void TearDown() override {
        current_display = nullptr;
        if (pic) layers_free_all(nullptr, pic, 0, 0);
        if (d) {
            qmos_free_display_data(d);
            d->bgpic = nullptr;
            display_release(d, nullptr, 0);
            qmos_free(d);
        }
        bgpics_free_all(nullptr);
        layers_shutdown();
        text_shutdown(nullptr);
        display_module_reset();
        qmos_platform_shutdown();
        fonts_test::FontTest::TearDown();
    }
    // An open W x H display with layers and layer scaling on, showing a black picture.
    void open_display(int w, int h) {
        qmidinfo pid{901, nullptr};
        ASSERT_EQ(bgpic_create_filled(&pid, w, h, 0, nullptr, 0, -1, nullptr, 0, &pic), 0);
        ASSERT_EQ(display_new(qmidinfo{0, nullptr}, &d), 0);
        d->width = w, d->height = h;
        d->x = d->y = 20;
        d->layer_scale = 1;
        ASSERT_EQ(qmos_new_display_data(nullptr, d), 0);
        d->bgpic = pic;
        d->out_kind = OUTPUT_DISPLAY;
        ASSERT_EQ(display_make_buffers(nullptr, d), 0);
        ASSERT_EQ(qmos_open_window(d, 1, nullptr, nullptr), 0) << SDL_GetError();
        d->open = 1;
        d->layers_on = 1;
        current_display = d;
    }
    // The white pixels of the composed picture: their bounding box.
    void lit_box(int *x0, int *y0, int *x1, int *y1) const {
        *x0 = *y0 = INT32_MAX, *x1 = *y1 = -1;
        for (int y = 0; y < d->work_bitmap->height; y++)
            for (int x = 0; x < d->work_bitmap->width; x++)
                if (rgb_at(d->work_bitmap, x, y) != 0)
                    *x0 = std::min(*x0, x), *y0 = std::min(*y0, y), *x1 = std::max(*x1, x),
                    *y1 = std::max(*y1, y);
    }

    qmBGPic *pic = nullptr;
    displayarrayinfo *d = nullptr;
};

TEST_F(TextOnAScaledDisplay, ATextLayerRendersAgainAtDoubleSize) {
    open_display(120, 40);
    fontkindinfo *vera = nullptr;
    ASSERT_EQ(open_font_cached(":::default_sans", 16, FONTENGINE_INBUILT, 1, 0, 0, 0, &vera), 0);
    Request q("Scaled");
    q.r.style.font = vera;
    q.r.style.style = TEXTSTYLE_ANTIALIAS;
    q.r.style.color = 0xFFFFFF;
    q.r.head.given_x = 4, q.r.head.given_y = 3;
    ASSERT_EQ(render_text(nullptr, nullptr, &q.r, TEXTCALL_TEXTOUT, 0, 0, nullptr, nullptr, 0, nullptr), 0);
    qmLayer *layer = layer_first(pic);
    ASSERT_NE(layer, nullptr);
    ASSERT_NE(layer->shown_state, nullptr);
    const int plain_width = layer->shown_state->width, plain_height = layer->shown_state->height;
    EXPECT_EQ(plain_height, vera->height + 1);

    // the window doubles: the picture and its layers follow at scale 2
    ASSERT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 240, 80, 0, 0, 0, 0), 0);
    ASSERT_EQ(d->scaled_width, 240);
    EXPECT_EQ(d->scale_x, 2.0);
    const qmLayerState *shown = layer->shown_state;
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(shown, layer->logical_state);
    // drawn by the font at 32 pixels: the line height of the font at that scale, about twice as wide
    font_set_scale(vera, 2, 2);
    const int doubled_height = vera->height + 1;
    font_set_scale(vera, 1, 1);
    EXPECT_EQ(shown->height, doubled_height);
    EXPECT_NEAR(shown->width, 2 * plain_width, 4);
    EXPECT_EQ(shown->x, 2 * layer->logical_state->x);
    EXPECT_EQ(vera->scale_x, 1); // the font's scale is reset after the rendering

    // the composed picture at the scaled size shows the text in that rectangle
    ASSERT_NE(d->work_bitmap, nullptr);
    ASSERT_EQ(d->work_bitmap->width, 240);
    int x0, y0, x1, y1;
    lit_box(&x0, &y0, &x1, &y1);
    ASSERT_GE(x1, 0) << "nothing composed";
    EXPECT_GE(x0, shown->x);
    EXPECT_LT(x1, shown->x + shown->width);
    EXPECT_GE(y0, shown->y);
    EXPECT_LT(y1, shown->y + shown->height);
    EXPECT_GT(x1 - x0, plain_width + plain_width / 2); // not the unscaled image
}

} // namespace
