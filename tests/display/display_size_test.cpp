// Display sizes: the aspect fit and letterbox arithmetic, the scaling of script coordinates, the mode
// and backfill names, which display may switch modes, and the size change of an auto-scaled display
// whose window the user resized.
#include <gtest/gtest.h>

#include <climits>

#include "display/display_size.h"
#include "display_fixture.h"
#include "engine/errcodes.h"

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
    ASSERT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 800, 600, 0, 0, 0, DCS_WINDOWPIXELS | DCS_CLOSED),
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
    EXPECT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 40000, 10, 0, 0, 0, DCS_CLOSED), ERR_BITMAP);
    EXPECT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 20000, 20000, 0, 0, 0, DCS_CLOSED),
              ERR_BITMAP);
    d->scale_factor = 100000.0;
    d->scaling_on = 1;
    EXPECT_EQ(display_change_size(nullptr, d, DISPLAY_KEEP, DISPLAY_KEEP, 640, 480, 0, 0, 0, DCS_CLOSED | DCS_COORDSCALE),
              ERR_BITMAP);
    EXPECT_EQ(d->width, 640) << "a refused size leaves the display as it was";
}

} // namespace
