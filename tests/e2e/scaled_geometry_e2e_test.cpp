// The geometry of scaled displays, case by case: a new layer reaches a letterboxed window where its
// snapshot shows it; a switch from layer to auto scaling brings the picture back to its resolution; a
// layer of an auto-scaled display moves on the picture; and the display snapshot is the same in every
// scale mode. Expected pixels come from the scaling rules (scaled_fixture.h).
#include "e2e/scaled_fixture.h"

namespace scaled_geometry_e2e {
namespace {

using e2e::call_with_table;
using e2e::qasm_call;
using namespace scaled_e2e;

constexpr uint32_t BACKGROUND = 0x203040;

// A 60 x 50 red brush shown at 100, 100 on a picture with layers on.
std::string small_red_layer() {
    return qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "60", "50", "0xFF0000"}) +
           qasm_call("displaybrush", {"1", "100", "100"});
}

// A new layer on a 300 x 200 picture in a window that keeps its proportions reaches the window where
// the window snapshot shows it, between margins above and below (960 x 720: the picture at 960 x 640,
// 40 rows each) or beside it (960 x 500: at 750 x 500, 105 columns each), under layer and auto scaling.
// The window shows the picture before the layer comes, so only the layer's refresh brings it there
// (before, the margin was added to the refresh twice: the layer was cut to 192 x 120 at 320, 400, or
// did not reach the window at all).
TEST_F(ScaledDisplayApplets, NewLayersReachTheWindowOfALetterboxedDisplay) {
    display_width = 300, display_height = 200, display_colour = BACKGROUND;
    const std::string code = qasm_call("enablelayers", {}) + qasm_call("wait", {"5"}) +
                             qasm_call("createbrush", {"1", "60", "50", "0xFF0000"}) +
                             qasm_call("displaybrush", {"1", "100", "100"}) + snap(0);
    struct Case {
        const char *mode;
        int window_h, area_w, area_h, left, top;
    } cases[] = {{"-LAYERSCALE", 720, 960, 640, 0, 40},
                 {"-LAYERSCALE", 500, 750, 500, 105, 0},
                 {"-AUTOSCALE", 720, 960, 640, 0, 40},
                 {"-AUTOSCALE", 500, 750, 500, 105, 0}};
    const Scene scene{BACKGROUND, {{100, 100, 60, 50, RED}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " in 960 x " + std::to_string(c.window_h));
        const test_util::Outcome r = run_scaled(code, {c.mode, "-SCALEWIDTH", "960", "-SCALEHEIGHT",
                                                       std::to_string(c.window_h), "-KEEPPROPORTIONS"});
        ASSERT_EQ(r.status, 0) << r;
        const Scene layered = scene.layer_scaled(c.area_w / 300.0, c.area_h / 200.0);
        const AutoScaled stretched{scene, 300, 200, c.area_w, c.area_h, c.left, c.top};
        auto want = [&](int x, int y) -> uint32_t {
            if (x < c.left || y < c.top || x >= c.left + c.area_w || y >= c.top + c.area_h) return 0;
            return c.mode[1] == 'L' ? layered.at(x - c.left, y - c.top) : stretched(x, y);
        };
        expect_snapshot(0, 960, c.window_h, want);
        expect_window_shows(960, c.window_h, want);
    }
}

// A layer-scaled display (640 x 480 at 1280 x 960, a red layer) switched to auto scaling shows its
// picture at the picture's own resolution with the layer at scale 1, stretched as a whole, as the switch
// to no scaling does; a following switch to no scaling shows the whole picture at its size (before, the
// picture and the layer kept their layer-scaled images, and the window then showed their top-left
// corner).
TEST_F(ScaledDisplayApplets, SwitchingFromLayerToAutoScalingBringsThePictureToItsOwnResolution) {
    display_colour = BACKGROUND;
    const std::string code = red_layer() + call_with_table("setdisplayattributes", {}, {{"scalemode", "1"}}) +
                             snap(0) + snap_display(0) +
                             call_with_table("setdisplayattributes", {}, {{"scalemode", "0"}}) + snap(1);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "1280", "-SCALEHEIGHT", "960"});
    ASSERT_EQ(r.status, 0) << r;
    const Scene scene{BACKGROUND, {red_box()}};
    expect_snapshot(0, 1280, 960, AutoScaled{scene, 640, 480, 1280, 960});
    expect_snapshot(0, 640, 480, scene, true);
    expect_snapshot(1, 640, 480, scene);
    expect_window(640, 480);
}

// SetLayerStyle(1, {x = 150, y = 0}) on an auto-scaled display puts the layer at column 150 of the
// picture, whatever the scale (before, at 150 times the scale: 225 at 1.5, off the picture at 3.2).
TEST_F(ScaledDisplayApplets, SetLayerStyleMovesALayerOfAnAutoScaledDisplayOnThePicture) {
    display_width = 300, display_height = 200, display_colour = BACKGROUND;
    const std::string code = small_red_layer() +
                             call_with_table("setlayerstyle", {"1"}, {{"x", "150"}, {"y", "0"}}) + snap(0) +
                             snap_display(0);
    const Scene scene{BACKGROUND, {{150, 0, 60, 50, RED}}};
    for (const int sw : {450, 960}) {
        const int sh = sw * 2 / 3;
        SCOPED_TRACE(sw);
        const test_util::Outcome r = run_scaled(
            code, {"-AUTOSCALE", "-SCALEWIDTH", std::to_string(sw), "-SCALEHEIGHT", std::to_string(sh)});
        ASSERT_EQ(r.status, 0) << r;
        expect_snapshot(0, sw, sh, AutoScaled{scene, 300, 200, sw, sh});
        expect_snapshot(0, 300, 200, scene, true);
    }
}

// The display snapshot (SNAPDISPLAY) composes the layers at their logical places and sizes, as an
// unscaled display shows them, also after ChangeDisplaySize: the same script gives the same display
// snapshot in every scale mode (before, a layer-scaled display's snapshot held its layers at the
// window's scale).
TEST_F(ScaledDisplayApplets, TheDisplaySnapshotIsTheSameInEveryScaleMode) {
    display_colour = BACKGROUND;
    const std::string code = red_layer() + qasm_call("setfillstyle", {"1"}) +
                             qasm_call("box", {"20", "30", "40", "25", "0x00FF00"}) + snap_display(0) +
                             qasm_call("changedisplaysize", {"480", "360"}) + snap_display(1);
    const std::vector<std::string> scaled = {"-SCALEWIDTH", "1280", "-SCALEHEIGHT", "1024"};
    const std::vector<std::vector<std::string>> modes = {
        {}, {"-AUTOSCALE"}, {"-LAYERSCALE"}, {"-LAYERSCALE", "-KEEPPROPORTIONS"}};
    const Scene scene{BACKGROUND, {red_box(), {20, 30, 40, 25, GREEN}}};
    for (std::vector<std::string> options : modes) {
        SCOPED_TRACE(options.empty() ? "no scaling" : options.back());
        if (!options.empty()) options.insert(options.end(), scaled.begin(), scaled.end());
        const test_util::Outcome r = run_scaled(code, options);
        ASSERT_EQ(r.status, 0) << r;
        expect_snapshot(0, 640, 480, scene, true);
        expect_snapshot(1, 480, 360, scene, true);
    }
}

// Drawing without layers on an auto-scaled display stops at the picture's edge, not at the window's:
// boxes reaching past the 300 x 200 picture of a 960 x 720 window are cut off (before, they were drawn
// up to the window's width into buffers of the picture's, so their rows ran on into the next ones).
TEST_F(ScaledDisplayApplets, DrawingOnAnAutoScaledDisplayStopsAtThePicture) {
    display_width = 300, display_height = 200, display_colour = BACKGROUND;
    const std::string code = qasm_call("box", {"250", "20", "100", "30", "0xFF0000"}) +
                             qasm_call("setfillstyle", {"1"}) +
                             qasm_call("box", {"280", "180", "100", "100", "0x00FF00"}) + snap_display(0);
    const test_util::Outcome r =
        run_scaled(code, {"-AUTOSCALE", "-SCALEWIDTH", "960", "-SCALEHEIGHT", "720"});
    ASSERT_EQ(r.status, 0) << r;
    expect_snapshot(
        0, 300, 200,
        [](int x, int y) {
            const bool frame = x >= 250 && (y == 20 || y == 49 || (x == 250 && y > 20 && y < 49));
            const bool filled = x >= 280 && y >= 180;
            return frame ? RED : filled ? GREEN : BACKGROUND;
        },
        true);
}

// The borders of a box layer and of a box path's layer on a picture that auto scaling stretches from
// 300 x 200 to 960 x 640: two pixels around each body, as on an unscaled display, and stretched with the
// picture in the window (before, the border images were made at the window's scale, 3.2 times too
// large, and reached far past their layers).
TEST_F(ScaledDisplayApplets, LayerBordersOfShapesAndPathsOnAnAutoScaledDisplay) {
    display_width = 300, display_height = 200, display_colour = BACKGROUND;
    const std::string code =
        qasm_call("enablelayers", {}) + qasm_call("setfillstyle", {"1"}) +
        qasm_call("setformstyle", {"64", "0x0000FF", "2"}) +
        qasm_call("box", {"20", "30", "40", "25", "0x00FF00"}) + qasm_call("startpath", {"1"}) +
        qasm_call("addboxtopath", {"1", "0", "0", "20", "10"}) +
        qasm_call("drawpath", {"1", "100", "30", "0xFFFF00"}) + snap_display(0) + snap(0);
    const test_util::Outcome r =
        run_scaled(code, {"-AUTOSCALE", "-SCALEWIDTH", "960", "-SCALEHEIGHT", "640"});
    ASSERT_EQ(r.status, 0) << r;
    // each border a blue box two pixels larger on every side, under its body
    const Scene scene{BACKGROUND,
                      {{18, 28, 44, 29, BLUE},
                       {20, 30, 40, 25, GREEN},
                       {98, 28, 24, 14, BLUE},
                       {100, 30, 20, 10, 0xFFFF00}}};
    expect_snapshot(0, 300, 200, scene, true);
    expect_snapshot(0, 960, 640, AutoScaled{scene, 300, 200, 960, 640});
}

// A box and a path drawn into a brush selected on a layer-scaled display (300 x 200 at 960 x 640) are
// drawn at the brush's own size, and the brush shown as a layer has them (before, the path, drawn
// through the shape renderer, was skipped as if drawn onto the display itself, which shows nothing
// drawn at the picture's scale).
TEST_F(ScaledDisplayApplets, ShapesIntoABrushSelectedOnALayerScaledDisplay) {
    display_width = 300, display_height = 200, display_colour = BACKGROUND;
    const std::string code =
        qasm_call("createbrush", {"1", "60", "50", "0x0000FF"}) + qasm_call("selectbrush", {"1"}) +
        qasm_call("setfillstyle", {"1"}) + qasm_call("box", {"10", "5", "20", "15", "0x00FF00"}) +
        qasm_call("startpath", {"1"}) + qasm_call("addboxtopath", {"1", "0", "0", "20", "10"}) +
        qasm_call("drawpath", {"1", "30", "30", "0xFFFF00"}) + qasm_call("endselect", {}) +
        qasm_call("displaybrush", {"1", "100", "100"}) + snap_display(0);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "960", "-SCALEHEIGHT", "640"});
    ASSERT_EQ(r.status, 0) << r;
    const Scene scene{BACKGROUND,
                      {{100, 100, 60, 50, BLUE}, {110, 105, 20, 15, GREEN}, {130, 130, 20, 10, 0xFFFF00}}};
    expect_snapshot(0, 300, 200, scene, true);
}

// A 640 x 480 picture auto-scaled down to 320 x 240 is drawn on up to its own right edge, not the
// window's: a box, bold text and a text object at x = 400 without layers, and SetMargins keeps a right
// margin of 600 (before, all were cut at the window's width: nothing past column 320 was drawn and the
// margin became 319).
TEST_F(ScaledDisplayApplets, DrawingOnAShrunkAutoScaledDisplayReachesThePicturesEdge) {
    display_colour = BACKGROUND;
    const std::string code =
        qasm_call("setfillstyle", {"1"}) + qasm_call("box", {"400", "20", "200", "30", "0x00FF00"}) +
        qasm_call("setfontcolor", {"0xFF0000"}) + qasm_call("setfontstyle", {"2"}) +
        qasm_call("textout", {"400", "100", "\"WWW\""}) + qasm_call("createtextobject", {"1", "\"WWW\""}) +
        qasm_call("displaytextobject", {"1", "400", "200"}) + qasm_call("setmargins", {"0", "600"}) +
        e2e::print_attribute(53) + snap_display(0);
    const test_util::Outcome r =
        run_scaled(code, {"-AUTOSCALE", "-SCALEWIDTH", "320", "-SCALEHEIGHT", "240"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), std::vector<std::string>{"600"}); // ATTRMARGINRIGHT
    int w = 0, h = 0;
    const std::vector<uint32_t> px = test_util::png_words(path("d0.png"), &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    auto at = [&](int x, int y) { return px[size_t(y) * 640 + size_t(x)] & 0xFFFFFF; };
    int wrong = 0;
    for (int y = 20; y < 50; y++)
        for (int x = 400; x < 600; x++)
            wrong += at(x, y) != GREEN;
    EXPECT_EQ(wrong, 0) << "the box";
    // the text's red pixels right of the window's width (and of the 16 columns a cut shape keeps)
    for (const int top : {100, 200}) {
        int red = 0;
        for (int y = top; y < top + 40; y++)
            for (int x = 336; x < 640; x++)
                red += at(x, y) == RED;
        EXPECT_GT(red, 0) << "the text at " << top;
    }
}

// A sprite at #RIGHT, #BOTTOM, a brush moved to #RIGHT and an anim played at #CENTER, all without
// layers, find their places on the picture of an auto-scaled display whose window is smaller (640 x 480
// at 320 x 240) or larger (300 x 200 at 960 x 640) than it (before, they were placed and cut against the
// window: inside the picture's left half, or off the picture with nothing drawn).
TEST_F(ScaledDisplayApplets, SpritesMovesAndAnimsArePlacedOnThePictureOfAnAutoScaledDisplay) {
    display_colour = BACKGROUND;
    const std::string right = "-80000", bottom = "-60000", center = "-100000";
    const std::string code = qasm_call("createbrush", {"1", "40", "30", "0xFF0000"}) +
                             qasm_call("createsprite", {"1", "3", "1"}) +
                             qasm_call("displaysprite", {"1", right, bottom}) +
                             qasm_call("createbrush", {"2", "20", "20", "0x00FF00"}) +
                             qasm_call("movebrush", {"2", "0", "0", right, "0", "100000"}) +
                             qasm_call("createbrush", {"3", "30", "20", "0x0000FF"}) +
                             qasm_call("createanim", {"1", "3", "30", "20", "1", "1"}) +
                             qasm_call("playanim", {"1", center, center}) + snap_display(0) + snap(0);
    struct Case {
        int width, height, window_w, window_h;
    } cases[] = {{640, 480, 320, 240}, {300, 200, 960, 640}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                     std::to_string(c.window_w));
        display_width = c.width, display_height = c.height;
        const test_util::Outcome r =
            run_scaled(code, {"-AUTOSCALE", "-SCALEWIDTH", std::to_string(c.window_w), "-SCALEHEIGHT",
                              std::to_string(c.window_h)});
        ASSERT_EQ(r.status, 0) << r;
        const Scene scene{BACKGROUND,
                          {{c.width - 20, 0, 20, 20, GREEN},
                           {(c.width - 30) / 2, (c.height - 20) / 2, 30, 20, BLUE},
                           {c.width - 40, c.height - 30, 40, 30, RED}}};
        expect_snapshot(0, c.width, c.height, scene, true);
        expect_snapshot(0, c.window_w, c.window_h,
                        AutoScaled{scene, c.width, c.height, c.window_w, c.window_h});
    }
}

// MoveBrush to #RIGHT with layers on a layer-scaled display (300 x 200 at 960 x 640) moves the brush's
// layer to the picture's right edge (before, to the window's: 940 - 20 columns off the picture).
TEST_F(ScaledDisplayApplets, AMoveToTheRightEdgeOfALayerScaledDisplayEndsOnThePicture) {
    display_width = 300, display_height = 200, display_colour = BACKGROUND;
    const std::string code =
        qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "20", "20", "0x00FF00"}) +
        qasm_call("movebrush", {"1", "0", "0", "-80000", "0", "100000"}) + snap_display(0);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "960", "-SCALEHEIGHT", "640"});
    ASSERT_EQ(r.status, 0) << r;
    expect_snapshot(0, 300, 200, Scene{BACKGROUND, {{280, 0, 20, 20, GREEN}}}, true);
}

} // namespace
} // namespace scaled_geometry_e2e
