// Display sizes: the aspect fit and letterbox arithmetic, the scaling of script coordinates, the mode
// and backfill names, which display may switch modes, the size change of an auto-scaled display whose
// window the user resized, and the size changes of a layer-scaled display down to its composed pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "display/display_options.h"
#include "display/display_size.h"
#include "display/picture.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "layers/composite.h"
#include "layers/layer_fixture.h"
#include "layers/layer_state.h"

namespace {

TEST(DisplayFitAspect, TableOfCases) {
    struct Case {
        int aw, ah, cw, ch;
        int code, w, h;
    } cases[] = {
        {1920, 1080, 640, 480, 0, 1440, 1080}, // taller content: the height decides
        {800, 600, 320, 200, 0, 800, 500},     // wider content: the width decides
        {200, 200, 101, 101, 0, 200, 200},
        {640, 480, 0, 480, ERR_BADDIMENSIONS, -1, -1}, // no content size: no division by zero
        {640, 480, 640, 0, ERR_BADDIMENSIONS, -1, -1},
        {INT_MAX, INT_MAX, 1, INT_MAX, 0, 1, INT_MAX}, // products beyond int stay exact in 64 bits
    };
    for (const Case &c : cases) {
        int w = -1, h = -1;
        EXPECT_EQ(display_fit_aspect(c.aw, c.ah, c.cw, c.ch, &w, &h), c.code) << c.cw << "x" << c.ch;
        EXPECT_EQ(w, c.w) << c.cw << "x" << c.ch;
        EXPECT_EQ(h, c.h) << c.cw << "x" << c.ch;
    }
}

TEST(DisplayLetterbox, OddPixelGoesRightAndDown) {
    displayarrayinfo d{};
    display_set_letterbox(&d, 1920, 1080, 1440, 1080);
    EXPECT_EQ(d.letterbox_left, 240);
    EXPECT_EQ(d.letterbox_top, 0);
    EXPECT_EQ(d.letterbox_right, 240);
    EXPECT_EQ(d.letterbox_bottom, 0);
    display_set_letterbox(&d, 200, 101, 101, 100);
    EXPECT_EQ(d.letterbox_left, 49);
    EXPECT_EQ(d.letterbox_right, 50);
    EXPECT_EQ(d.letterbox_top, 0);
    EXPECT_EQ(d.letterbox_bottom, 1);
}

// The geometry record of a 300 x 200 picture in a 960 x 720 window: the scale mode in effect, the shown
// size, the layer factors and the scaled area for each scaling. Only layer scaling scales the layers;
// a scaling word without a scaled area leaves the display unscaled.
TEST(DisplayGeometry, RecordForEachScaling) {
    qmBGPic pic = {};
    pic.logical_width = 300, pic.logical_height = 200;
    struct Case {
        const char *what;
        int auto_scale, layer_scale, area_w, area_h, top;
        int mode, shown_w;
        double layer;
    } cases[] = {
        {"unscaled", 0, 0, 0, 0, 0, SCALEMODE_NONE, 300, 1.0},
        {"auto, kept proportions", 1, 0, 960, 640, 40, SCALEMODE_AUTO, 300, 1.0},
        {"layer, kept proportions", 0, 1, 960, 640, 40, SCALEMODE_LAYER, 960, 3.2},
        {"layer without a scaled area", 0, 1, 0, 0, 0, SCALEMODE_NONE, 300, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        displayarrayinfo d{};
        d.bgpic = &pic;
        d.width = 960, d.height = 720;
        d.auto_scale = c.auto_scale, d.layer_scale = c.layer_scale;
        d.scaled_width = c.area_w, d.scaled_height = c.area_h;
        d.letterbox_top = d.letterbox_bottom = c.top;
        display_set_scale_factors(&d, 300, 200);
        pic.shown_width = c.shown_w, pic.shown_height = c.shown_w * 2 / 3;
        const qmDisplayGeometry g = display_geometry(&d);
        EXPECT_EQ(g.mode, c.mode);
        EXPECT_EQ(g.logical_width, 300);
        EXPECT_EQ(g.shown_width, c.shown_w);
        EXPECT_DOUBLE_EQ(g.layer_x, c.layer);
        EXPECT_DOUBLE_EQ(g.layer_y, c.layer);
        EXPECT_EQ(g.frame_width, 960);
        const int area[4] = {g.area_x, g.area_y, g.area_width, g.area_height};
        const int want_scaled[4] = {0, c.top, c.area_w, c.area_h}, want_none[4] = {0, 0, c.shown_w, 200};
        EXPECT_TRUE(std::equal(area, area + 4, c.mode == SCALEMODE_NONE ? want_none : want_scaled));
        int fw = 0, fh = 0;
        display_scaled_frame(&d, &fw, &fh);
        EXPECT_EQ(fw, c.area_w ? 960 : 0);
        EXPECT_EQ(fh, c.area_w ? 720 : 0);
    }
    // logical coordinates on the shown images: truncated toward zero, kept within int
    EXPECT_EQ(geometry_to_shown(100, 3.2), 320);
    EXPECT_EQ(geometry_to_shown(-7.5, 2), -15);
    EXPECT_EQ(geometry_to_shown(33, 2.5), 82);
    EXPECT_EQ(geometry_to_shown(2e9, 3), INT_MAX);
    EXPECT_EQ(geometry_to_shown(-2e9, 3), INT_MIN);
}

// Points between the window frame and the picture of a 300 x 200 picture shown at 960 x 640 between
// margins of 40 rows in a 960 x 720 window: the same under auto and layer scaling, the margins taken
// off (a point in a margin lands off the picture, truncated toward zero). Unscaled, the frame is the
// picture.
TEST(DisplayGeometry, PointsBetweenTheFrameAndThePicture) {
    qmBGPic pic = {};
    pic.logical_width = 300, pic.logical_height = 200;
    for (const int layer : {0, 1, 2}) {
        SCOPED_TRACE(layer);
        displayarrayinfo d{};
        d.bgpic = &pic;
        d.width = 960, d.height = 720;
        d.auto_scale = layer == 1, d.layer_scale = layer == 2;
        pic.shown_width = layer == 2 ? 960 : 300, pic.shown_height = layer == 2 ? 640 : 200;
        if (layer) {
            d.scaled_width = 960, d.scaled_height = 640;
            display_set_letterbox(&d, 960, 720, 960, 640);
            display_set_scale_factors(&d, 300, 200);
        }
        const qmDisplayGeometry g = display_geometry(&d);
        struct Point {
            int fx, fy, x, y;
        } frame_points[] = {
            {0, 40, 0, 0}, {959, 679, 299, 199}, {16, 39, 5, 0}, {3, 0, 0, -12}, {959, 719, 299, 212}};
        for (const Point &p : frame_points) {
            int x = 0, y = 0;
            geometry_frame_to_logical(g, p.fx, p.fy, &x, &y);
            if (!layer) {
                EXPECT_EQ(x, p.fx);
                EXPECT_EQ(y, p.fy);
                continue;
            }
            EXPECT_EQ(x, p.x) << p.fx << ", " << p.fy;
            EXPECT_EQ(y, p.y) << p.fx << ", " << p.fy;
            int sx = 0, sy = 0;
            geometry_frame_to_shown(g, p.fx, p.fy, &sx, &sy);
            EXPECT_EQ(sx, layer == 2 ? p.fx : p.x);
            EXPECT_EQ(sy, layer == 2 ? p.fy - 40 : p.y);
        }
        // every picture pixel and window pixel by the scale 3.2 (16 / 5): a picture pixel goes to the
        // first window pixel that shows it, which maps back to it (before, to the truncated product,
        // which shows the pixel before wherever it is not whole)
        int wrong = 0;
        for (int v = 0; v < 300; v++) {
            int fx = 0, fy = 0, x = 0, y = 0;
            const int v2 = v * 2 / 3;
            geometry_logical_to_frame(g, v, v2, &fx, &fy);
            geometry_frame_to_logical(g, fx, fy, &x, &y);
            wrong += x != v || y != v2;
            wrong += layer ? fx != (v * 16 + 4) / 5 || fy != (v2 * 16 + 4) / 5 + 40 : fx != v || fy != v2;
        }
        for (int f = 0; f < 960; f++) {
            int x = 0, y = 0;
            geometry_frame_to_logical(g, f, f * 2 / 3 + 40, &x, &y);
            wrong += layer ? x != f * 5 / 16 || y != f * 2 / 3 * 5 / 16 : x != f || y != f * 2 / 3 + 40;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(DisplayScaleCoords, MarkersAndValuesOfZeroOrLessStay) {
    displayarrayinfo d{};
    d.scale_factor = 2.0;
    d.scaling_on = 1;
    for (int v : {-5, 0, 100000, 200000}) {
        int x = v, y = v;
        display_scale_coords(&d, &x, &y, 1, 1);
        EXPECT_EQ(x, v);
        EXPECT_EQ(y, v);
    }
    int x = 7, y = 7;
    display_scale_coords(&d, &x, &y, 1, 0);
    EXPECT_EQ(x, 14);
    EXPECT_EQ(y, 7) << "only the flagged axis";
    d.scaling_on = 0;
    x = 7;
    display_scale_coords(&d, &x, nullptr, 1, 0);
    EXPECT_EQ(x, 7) << "coordinate scaling off";
}

TEST(DisplaySizeArithmetic, ProductsBeyondIntAreErrors) {
    int out = 0;
    EXPECT_EQ(display_scale_value(640, 2.5, &out), 0);
    EXPECT_EQ(out, 1600);
    EXPECT_EQ(display_scale_value(INT_MAX / 2, 3.0, &out), ERR_WRONGUSAGE);
    EXPECT_EQ(display_percent_of(-50, 640, &out), 0);
    EXPECT_EQ(out, 320);
    EXPECT_EQ(display_percent_of(-50, 0, &out), ERR_BADDIMENSIONS);
    EXPECT_EQ(display_percent_of(INT_MIN + 1, INT_MAX, &out), ERR_WRONGUSAGE);
}

TEST(DisplayModeNames, LookupsBothWays) {
    EXPECT_EQ(display_mode_value("FullScreen"), 2);
    EXPECT_EQ(display_mode_value("__MODESWITCH"), 9);
    EXPECT_EQ(display_mode_value("layerfullscreen"), 11);
    EXPECT_EQ(display_mode_value("window"), -1);
    EXPECT_STREQ(display_mode_name(7), "fullscreenscale");
    EXPECT_STREQ(display_mode_name(5), "(not found)");
    EXPECT_EQ(backfill_type_value("Texture"), 3);
    EXPECT_EQ(backfill_type_value("pattern"), -1);
    EXPECT_STREQ(backfill_type_name(4), "picture");
    EXPECT_STREQ(backfill_type_name(0), "(not found)");
}

class DisplaySize : public DisplayTest {};

TEST_F(DisplaySize, OnlyTheFullScreenDisplayMaySwitchOnItsMonitor) {
    membackend::set_monitors({{0, 0, 1920, 1080}});
    displayarrayinfo *full = make(1);
    displayarrayinfo *window = make(2);
    full->open = window->open = 1;
    full->fullscreen = 1;
    window->x = window->y = 10;
    EXPECT_EQ(display_can_switch_mode(window), 0);
    EXPECT_EQ(display_can_switch_mode(full), 1);
    full->fullscreen = 0;
    EXPECT_EQ(display_can_switch_mode(window), 1);
    window->backfill_display = 1;
    EXPECT_EQ(display_can_switch_mode(window), 0);
}

TEST_F(DisplaySize, UserResizeOfAutoScaledDisplayFitsAndCentres) {
    membackend::set_monitors({{0, 0, 1920, 1080}});
    displayarrayinfo *d = make(1, 320, 200);
    d->auto_scale = 1;
    d->flags |= DISPFLAG_AUTOSCALE | DISPFLAG_KEEPPROPORTIONS;
    ASSERT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 800, 600, 0, 0, 0,
                                  DCS_WINDOWPIXELS | DCS_CLOSED),
              0);
    EXPECT_EQ(d->width, 800);
    EXPECT_EQ(d->height, 600);
    EXPECT_EQ(d->scaled_width, 800);
    EXPECT_EQ(d->scaled_height, 500);
    EXPECT_EQ(d->letterbox_top, 50);
    EXPECT_EQ(d->letterbox_bottom, 50);
}

TEST_F(DisplaySize, SizesBeyondTheMaximumBitmapAreRefused) {
    membackend::set_monitors({{0, 0, 1920, 1080}});
    displayarrayinfo *d = make(1);
    EXPECT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 40000, 10, 0, 0, 0, DCS_CLOSED),
              ERR_BITMAP);
    EXPECT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 20000, 20000, 0, 0, 0, DCS_CLOSED),
              ERR_BITMAP);
    d->scale_factor = 100000.0;
    d->scaling_on = 1;
    EXPECT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 640, 480, 0, 0, 0,
                                  DCS_CLOSED | DCS_COORDSCALE),
              ERR_BITMAP);
    EXPECT_EQ(d->width, 640) << "a refused size leaves the display as it was";
}

using testpx::nearest_column;
using testpx::nearest_row;

// A layer-scaled 100 x 100 display whose picture has a distinct colour at every pixel, with one red
// 10 x 10 layer at 10, 20; the real compositor makes its pictures.
class LayerScaledSize : public LayerTest {
  protected:
    static uint32_t source_pixel(int x, int y) { return uint32_t(x * 2) << 16 | uint32_t(y * 2) << 8 | 0x40; }
    qmLayer *layer = nullptr;

    void SetUp() override {
        LayerTest::SetUp();
        membackend::set_monitors({{0, 0, 1920, 1080}});
        layer_state_install();
        composite_install();
        qmBitmap *bm = alloc_bitmap(100, 100, 0, nullptr);
        for (int y = 0; y < 100; y++)
            for (int x = 0; x < 100; x++)
                layerfx::set_px(bm, x, y, source_pixel(x, y));
        pic.loaded = pic.logical = pic.shown = {bm, nullptr, nullptr, nullptr};
        d->layer_scale = 1;
        d->flags |= DISPFLAG_LAYERSCALE;
        d->scaled_width = d->scaled_height = 100;
        layer = add(10, 20, 10, 10, 0xFF0000);
        ASSERT_NE(layer, nullptr);
    }
    void TearDown() override {
        layers_free_all(nullptr, &pic, 0, 0);
        qmBitmap *shown = pic.shown.bitmap != pic.loaded.bitmap ? pic.shown.bitmap : nullptr;
        qmBitmap *logical = pic.logical.bitmap != pic.loaded.bitmap ? pic.logical.bitmap : nullptr;
        if (shown && shown != logical) free_bitmap(shown);
        if (logical) free_bitmap(logical);
        free_bitmap(pic.loaded.bitmap);
        pic.loaded = pic.logical = pic.shown = {};
        LayerTest::TearDown();
    }
    // The composed picture of a display whose scaled area is sw x sh over a logical picture of lw x lh:
    // the loaded picture scaled nearest to the scaled area, the layer at its position times the scale.
    void expect_composed(int sw, int sh, int lw, int lh) {
        ASSERT_NE(d->work_bitmap, nullptr);
        ASSERT_EQ(d->work_bitmap->width, sw);
        ASSERT_EQ(d->work_bitmap->height, sh);
        const double fx = double(sw) / lw, fy = double(sh) / lh;
        const int lx = int(10 * fx), ly = int(20 * fy), lx2 = lx + int(10 * fx), ly2 = ly + int(10 * fy);
        int wrong = 0;
        for (int y = 0; y < sh; y++)
            for (int x = 0; x < sw; x++) {
                const bool in_layer = x >= lx && x < lx2 && y >= ly && y < ly2;
                const uint32_t want =
                    in_layer ? 0xFF0000u : source_pixel(nearest_column(x, 100, sw), nearest_row(y, 100, sh));
                if (layerfx::px(d->work_bitmap, x, y) != want && wrong++ < 5)
                    ADD_FAILURE() << sw << "x" << sh << " at " << x << "," << y << ": " << std::hex
                                  << layerfx::px(d->work_bitmap, x, y) << " want " << want;
            }
        EXPECT_EQ(wrong, 0);
    }
};

TEST_F(LayerScaledSize, WindowResizeRebuildsThePictureAndTheLayersAtTheNewScale) {
    ASSERT_EQ(
        display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 150, 150, 0, 0, 0, DCS_WINDOWPIXELS), 0);
    EXPECT_EQ(d->width, 150);
    EXPECT_EQ(d->scaled_width, 150);
    EXPECT_DOUBLE_EQ(d->scale_x, 1.5);
    EXPECT_DOUBLE_EQ(d->scale_y, 1.5);
    EXPECT_EQ(pic.logical_width, 100) << "the script keeps drawing at the picture's resolution";
    EXPECT_EQ(pic.shown_width, 150);
    const qmLayerState *s = layer->shown_state;
    ASSERT_NE(s, layer->logical_state);
    EXPECT_EQ(s->x, 15);
    EXPECT_EQ(s->y, 30);
    EXPECT_EQ(s->width, 15);
    expect_composed(150, 150, 100, 100);

    // back to the picture's own size: scale 1.0, the layer placed as the script gave it
    ASSERT_EQ(
        display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 100, 100, 0, 0, 0, DCS_WINDOWPIXELS), 0);
    EXPECT_DOUBLE_EQ(d->scale_x, 1.0);
    EXPECT_EQ(pic.shown.bitmap, pic.logical.bitmap);
    EXPECT_EQ(layer->shown_state->x, 10);
    EXPECT_EQ(layer->shown_state->width, 10);
    expect_composed(100, 100, 100, 100);
}

TEST_F(LayerScaledSize, KeepProportionsFitsThePictureWithMargins) {
    d->flags |= DISPFLAG_KEEPPROPORTIONS;
    ASSERT_EQ(
        display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 300, 200, 0, 0, 0, DCS_WINDOWPIXELS), 0);
    EXPECT_EQ(d->scaled_width, 200);
    EXPECT_EQ(d->scaled_height, 200);
    EXPECT_EQ(d->letterbox_left, 50);
    EXPECT_EQ(d->letterbox_right, 50);
    expect_composed(200, 200, 100, 100);
}

TEST_F(LayerScaledSize, ScriptedSizeChangesTheResolutionBehindTheSameWindow) {
    ASSERT_EQ(
        display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 200, 200, 0, 0, 0, DCS_WINDOWPIXELS), 0);
    // ChangeDisplaySize(50, 50): the picture is drawn at 50 x 50 and shown in the same 200 x 200 area
    ASSERT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 50, 50, 0, 0, 0, DCS_SCRIPTED), 0);
    EXPECT_EQ(d->width, 200);
    EXPECT_EQ(pic.logical_width, 50);
    EXPECT_EQ(pic.shown_width, 200);
    EXPECT_DOUBLE_EQ(d->scale_x, 4.0);
    EXPECT_EQ(layer->shown_state->x, 40);
    EXPECT_EQ(layer->shown_state->width, 40);
    expect_composed(200, 200, 50, 50);
    EXPECT_EQ(d->right_margin, 49) << "the text margins follow the new resolution";
}

} // namespace

namespace {

// The layer-scaled display of LayerScaledSize shown at 200 x 200, changed by an option table as
// SetDisplayAttributes changes it.
class LayerScaledAttributes : public LayerScaledSize {
  protected:
    qmh::Engine e;
    static inline int resizes = 0;
    void SetUp() override {
        LayerScaledSize::SetUp();
        resizes = 0;
        display_backend.resize_window = [](displayarrayinfo *) { resizes++; };
        ASSERT_EQ(
            display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 200, 200, 0, 0, 0, DCS_WINDOWPIXELS),
            0);
        ASSERT_EQ(layer->shown_state->x, 20);
    }
    int apply(const char *key, double value) {
        qmVmState *L = e.state();
        const int base = vm_get_top(L);
        const int rc = qmh::protect_code(L, [&] {
            vm_new_table(L);
            vm_push_string(L, key);
            vm_push_number(L, value);
            vm_set_field(L, -3);
            return display_apply_attributes(L, -1, d, 0);
        });
        vm_set_top(L, base);
        return rc;
    }
};

TEST_F(LayerScaledAttributes, ScaleModeNonePlacesTheLayersForScaleOneAndSizesTheWindow) {
    ASSERT_EQ(apply("scalemode", SCALEMODE_NONE), 0);
    EXPECT_EQ(d->layer_scale, 0);
    EXPECT_DOUBLE_EQ(d->scale_x, 1.0);
    EXPECT_EQ(d->width, 100);
    EXPECT_EQ(d->height, 100);
    EXPECT_GT(resizes, 0) << "the window follows the display's size";
    EXPECT_EQ(pic.shown.bitmap, pic.logical.bitmap);
    const qmLayerState *s = layer->shown_state;
    EXPECT_EQ(std::vector<int>({s->x, s->y, s->width, s->height}), std::vector<int>({10, 20, 10, 10}));
    expect_composed(100, 100, 100, 100);
}

// A scripted size without scaling gives the picture the script shows (not the display's own) the new
// size: the script draws at the window's size.
TEST_F(LayerScaledSize, AScriptedSizeWithoutScalingResizesAScriptsPicture) {
    d->layer_scale = 0;
    d->flags &= ~DISPFLAG_LAYERSCALE;
    d->scaled_width = d->scaled_height = 0;
    d->own_bgpic = 0;
    ASSERT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 150, 120, 0, 0, 0, DCS_SCRIPTED),
              0);
    EXPECT_EQ(d->width, 150);
    EXPECT_EQ(pic.logical_width, 150);
    EXPECT_EQ(pic.logical_height, 120);
    EXPECT_EQ(pic.shown_width, 150);
    ASSERT_NE(d->back_bitmap, nullptr);
    ASSERT_EQ(d->back_bitmap->width, 150);
    ASSERT_EQ(d->back_bitmap->height, 120);
    EXPECT_EQ(layerfx::px(d->back_bitmap, 149, 119),
              source_pixel(nearest_column(149, 100, 150), nearest_row(119, 100, 120)));
}

// The window of a scaled display shows its screen bitmap stretched to the scaled area between the
// letterbox margins; the window's snapshot is that picture, not the screen bitmap.
TEST_F(LayerScaledSize, TheWindowOfAScaledDisplayReadsBackAsItShows) {
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++)
            layerfx::set_px(d->screen_bitmap, x, y, source_pixel(x, y));
    display_backend.refresh_rect(d, 0, 0, 100, 100);
    d->layer_scale = 0;
    d->auto_scale = 1;
    d->width = d->height = 200;
    d->scaled_width = 200, d->scaled_height = 150;
    display_set_letterbox(d, 200, 200, 200, 150);
    qmBitmap *shown = nullptr;
    ASSERT_EQ(display_read_window(d, &shown), 0);
    ASSERT_EQ(shown->width, 200);
    ASSERT_EQ(shown->height, 200);
    int wrong = 0;
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 200; x++) {
            const bool margin = y < 25 || y >= 175;
            const uint32_t want =
                margin ? 0u
                       : source_pixel(testpx::area_pixel(x, 100, 200), testpx::area_pixel(y - 25, 100, 150));
            wrong += layerfx::px(shown, x, y) != want;
        }
    EXPECT_EQ(wrong, 0);
    free_bitmap(shown);
}

} // namespace
