// Scaled displays in whole applets: a 640 x 480 picture shown by a layer-scaled or auto-scaled window,
// new layers and pictures on it, scaling switched off, scripted sizes and (under a private X server)
// the user's resizing and mode switch. Snapshots of the window (SaveSnapshot of type SNAPWINDOW) are
// compared with the boxes the scaling rules give: under layer scaling every layer is placed at its
// position times the scale factors and sized its size times them, both truncated; under auto scaling
// the window pixel x shows the picture's pixel the nearest scaling kernel takes for it. The capture
// player writes the windows at the end, which must be the last snapshot's size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/scaled_fixture.h"
#include "media/video/cdxl_file.h"
#include "test_util/png_words.h"
#include "test_util/xvfb.h"

// a namespace of its own: the folder's files are compiled together
namespace scaled_display_e2e {
namespace {

using e2e::ATTRHEIGHT;
using e2e::ATTRRAWWIDTH;
using e2e::ATTRSCALEMODE;
using e2e::ATTRWIDTH;
using e2e::call_with_table;
using e2e::ending_handler;
using e2e::handle;
using e2e::input;
using e2e::print_attribute;
using e2e::qasm_call;
using e2e::wait_for_end;
using e2e::wait_for_window_width;
using namespace scaled_e2e;

// A brush, a part of a brush (from inside it), a part of a picture and a frame of a video become
// layers of a window that shows the 640 x 480 picture at 1280 x 960: each is shown at once at twice its
// place and size, and a moved layer stays at that scale.
TEST_F(ScaledDisplayApplets, NewLayersOfALayerScaledDisplayAreShownAtItsScale) {
    put("v.cdxl", cdxl_test::three_pictures(0));
    const std::string code = red_layer() + snap(0) +
                             qasm_call("displaybrushpart", {"1", "40", "50", "400", "40", "50", "30"}) +
                             qasm_call("createbgpic", {"2", "64", "48", "0x00FF00"}) +
                             qasm_call("displaybgpicpart", {"2", "0", "0", "40", "20", "20", "300"}) +
                             qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
                             qasm_call("displayvideoframe", {"1", "500", "300", "0"}) + snap(1) +
                             call_with_table("setlayerstyle", {"1"}, {{"x", "160"}, {"y", "130"}}) + snap(2);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "1280", "-SCALEHEIGHT", "960"});
    ASSERT_EQ(r.status, 0) << r;
    const Box part = {400, 40, 50, 30, RED}, pic_part = {20, 300, 40, 20, GREEN},
              // a grab at 0 ms decodes one picture past the seek: the second picture, pen 2, 0x0AF
        frame = {500, 300, 16, 4, 0x00AAFF};
    expect_snapshot(0, 1280, 960, Scene{0, {red_box()}}.layer_scaled(2, 2));
    expect_snapshot(1, 1280, 960, Scene{0, {red_box(), part, pic_part, frame}}.layer_scaled(2, 2));
    expect_snapshot(2, 1280, 960,
                    Scene{0, {{160, 130, 100, 100, RED}, part, pic_part, frame}}.layer_scaled(2, 2));
    expect_window(1280, 960);
}

// Scaling set by the script: a new picture keeps the window at its scaled size (its layers at the
// display's scale); switching scaling off brings the window back to the picture's size with the layers
// placed for scale 1. Under auto scaling the picture with its layers is stretched as a whole.
TEST_F(ScaledDisplayApplets, NewPicturesKeepTheScaledWindowAndScaleModeNoneReturnsToScaleOne) {
    for (int mode : {2, 1}) {
        SCOPED_TRACE(mode == 2 ? "layer scaling" : "auto scaling");
        const std::string code =
            call_with_table(
                "setdisplayattributes", {},
                {{"scalemode", std::to_string(mode)}, {"scalewidth", "1280"}, {"scaleheight", "960"}}) +
            qasm_call("createbgpic", {"2", "640", "480", "0x00FF00"}) + qasm_call("displaybgpic", {"2"}) +
            red_layer() + snap(0) + call_with_table("setdisplayattributes", {}, {{"scalemode", "0"}}) +
            print_attribute(ATTRSCALEMODE) + snap(1);
        const test_util::Outcome r = run_scaled(code, {});
        ASSERT_EQ(r.status, 0) << r;
        const Scene scene{GREEN, {red_box()}};
        if (mode == 2)
            expect_snapshot(0, 1280, 960, scene.layer_scaled(2, 2));
        else
            expect_snapshot(0, 1280, 960, AutoScaled{scene, 640, 480, 1280, 960});
        expect_snapshot(1, 640, 480, scene);
        expect_window(640, 480);
        EXPECT_EQ(lines(r.out), std::vector<std::string>{"0"});
    }
}

// A picture shown on a layer-scaled window of 1280 x 1024 that keeps the proportions: the window keeps
// its size, the picture fills 1280 x 960 between black margins of 32 rows.
TEST_F(ScaledDisplayApplets, ANewPictureKeepsTheLetterboxOfItsWindow) {
    const std::string code = qasm_call("createbgpic", {"2", "640", "480", "0x00FF00"}) +
                             qasm_call("displaybgpic", {"2"}) + red_layer() + snap(0);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "1280", "-SCALEHEIGHT", "1024", "-KEEPPROPORTIONS"});
    ASSERT_EQ(r.status, 0) << r;
    const Scene shown = Scene{GREEN, {red_box()}}.layer_scaled(2, 2);
    expect_snapshot(0, 1280, 1024,
                    [&](int x, int y) { return y < 32 || y >= 992 ? 0u : shown.at(x, y - 32); });
    expect_window(1280, 1024);
}

// Pictures of other shapes on a scaled window that keeps the proportions: the window keeps its scaled
// size and shows each picture fitted into it with its aspect, centred between black margins. The fit is
// the full width with the height by the picture's aspect (truncated), or, when that is too tall, the full
// height with the width by the aspect; the odd pixel of the margins goes right or down. The proportions
// are switched on by SetDisplayAttributes once the first picture shows stretched over the whole window;
// the last picture comes with a crossfade. Under layer scaling a layer on the picture is placed at the
// fitted area's scale.
TEST_F(ScaledDisplayApplets, PicturesOfOtherShapesAreFittedIntoTheScaledWindow) {
    struct Picture {
        int w, h;
        Scene scene;
    };
    // a picture of one colour with a box at a fifth of its width and a third of its height
    auto picture = [](int w, int h, uint32_t background, uint32_t box) {
        return Picture{w, h, Scene{background, {{w / 5, h / 3, w / 2, h / 4, box}}}};
    };
    const Picture pictures[] = {
        picture(480, 480, BLUE, GREEN),        // stretched, then taller than the window: margins at the sides
        picture(800, 399, GREEN, BLUE),        // wider: 80 rows above and 81 below in 640 x 480
        picture(479, 480, 0xFFFF00, BLUE),     // taller: 80 columns left and 81 right in 640 x 480
        picture(800, 400, 0x00FFFF, 0xFF00FF), // wider, after a crossfade
    };
    for (size_t i = 0; i < std::size(pictures); i++) {
        const Picture &p = pictures[i];
        std::vector<uint32_t> px;
        for (int y = 0; y < p.h; y++)
            for (int x = 0; x < p.w; x++)
                px.push_back(0xFF000000 | p.scene.at(x, y));
        put("p" + std::to_string(i) + ".png", test_util::png_rgba(p.w, p.h, px));
    }
    auto load = [&](int i) {
        return qasm_call("loadbgpic",
                         {std::to_string(i + 2), "\"" + path("p" + std::to_string(i) + ".png") + "\""});
    };
    auto show = [&](int i) { return load(i) + qasm_call("displaybgpic", {std::to_string(i + 2)}); };
    const std::string code =
        qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "100", "100", "0xFF0000"}) + show(0) +
        snap(0) + call_with_table("setdisplayattributes", {}, {{"keepproportions", "1"}}) + snap(1) +
        show(1) + qasm_call("displaybrush", {"1", "150", "120"}) + snap(2) + show(2) + snap(3) + load(3) +
        qasm_call("displaytransitionfx", {"5", std::to_string(CROSSFADE)}) + snap(4);
    struct Case {
        const char *option;
        int width, height; // the scaled size
    } cases[] = {{"-AUTOSCALE", 640, 480}, {"-AUTOSCALE", 960, 720}, {"-LAYERSCALE", 640, 480}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.width));
        const test_util::Outcome r = run_scaled(code, {c.option, "-SCALEWIDTH", std::to_string(c.width),
                                                       "-SCALEHEIGHT", std::to_string(c.height)});
        ASSERT_EQ(r.status, 0) << r;
        const bool layer = std::string(c.option) == "-LAYERSCALE";
        // snapshot n shows picture i in the area sw x sh at left, top (with the red layer on picture 1)
        auto expect_fitted = [&](int n, int i, bool fit) {
            const Picture &p = pictures[i];
            int sw = c.width, sh = c.height;
            if (fit) {
                sh = int(int64_t(c.width) * p.h / p.w);
                if (sh > c.height) sh = c.height, sw = int(int64_t(c.height) * p.w / p.h);
            }
            const int left = (c.width - sw) / 2, top = (c.height - sh) / 2;
            Scene composed = p.scene, layers{0, {}};
            if (i == 1) {
                composed.boxes.push_back(red_box());
                layers = Scene{0, {red_box()}}.layer_scaled(double(sw) / p.w, double(sh) / p.h);
            }
            const AutoScaled stretched{layer ? p.scene : composed, p.w, p.h, sw, sh, left, top};
            expect_snapshot(n, c.width, c.height, [&](int x, int y) {
                const uint32_t l = layer && x >= left && y >= top ? layers.at(x - left, y - top) : 0;
                return l ? l : stretched(x, y);
            });
        };
        expect_fitted(0, 0, false);
        expect_fitted(1, 0, true);
        expect_fitted(2, 1, true);
        expect_fitted(3, 2, true);
        expect_fitted(4, 3, true);
        expect_window(c.width, c.height);
    }
}

// ChangeDisplaySize(960, 720) of a 640 x 480 display showing a blue picture with a red layer, then a
// crossfade to a green 640 x 480 picture. Without scaling the window and the picture take the new size;
// auto scaling resizes the picture too and later stretches the smaller picture to the window; layer
// scaling keeps the window and draws the picture at the new size into it (2/3 of it here).
TEST_F(ScaledDisplayApplets, ChangeDisplaySizeFollowsTheScaleMode) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::string> printed; // width, height, window width: after the change, after the fade
        int w0, h0, w1, h1;               // the window then
    } cases[] = {
        {"no scaling", {}, {"960", "720", "960", "640", "480", "640"}, 960, 720, 640, 480},
        {"auto scaling", {"-AUTOSCALE"}, {"960", "720", "960", "640", "480", "960"}, 960, 720, 960, 720},
        {"layer scaling", {"-LAYERSCALE"}, {"960", "720", "640", "640", "480", "640"}, 640, 480, 640, 480},
    };
    const std::string attributes =
        print_attribute(ATTRWIDTH) + print_attribute(ATTRHEIGHT) + print_attribute(ATTRRAWWIDTH);
    const std::string code =
        qasm_call("createbgpic", {"2", "640", "480", "0x0000FF"}) +
        qasm_call("createbgpic", {"3", "640", "480", "0x00FF00"}) + qasm_call("displaybgpic", {"2"}) +
        red_layer() + qasm_call("changedisplaysize", {"960", "720"}) + attributes + snap(0) +
        qasm_call("displaytransitionfx", {"3", std::to_string(CROSSFADE)}) + attributes + snap(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const test_util::Outcome r = run_scaled(code, c.options);
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(lines(r.out), c.printed);
        const Scene before{BLUE, {red_box()}};
        if (c.w0 == 960)
            expect_snapshot(0, 960, 720, before); // the picture has the window's size: scale 1
        else
            expect_snapshot(0, c.w0, c.h0, before.layer_scaled(640.0 / 960, 480.0 / 720));
        const Scene after{GREEN, {}};
        expect_snapshot(1, c.w1, c.h1, AutoScaled{after, 640, 480, c.w1, c.h1});
        expect_window(c.w1, c.h1);
    }
}

// ChangeDisplaySize(320, 240) on a layer-scaled 640 x 480 display draws at 320 x 240 in the same
// window: a blue picture with a yellow 100 x 50 area at 500, 400 is scaled to the new size, a 50 x 50
// layer at 100, 100, a layer of that area of the picture at 200, 10 (which keeps what it showed) and a
// video played straight on the display (not as a layer) at 10, 20 appear at the window's scale of the
// new size: 2 in a 640 x 480 window and 3 in a 960 x 720 one (where the size is given as 50 percent of
// the picture's size, 640 x 480).
TEST_F(ScaledDisplayApplets, AScriptedSizeOfALayerScaledDisplayScalesItsLayersAndVideos) {
    put("v.cdxl", cdxl_test::three_pictures(0));
    std::vector<uint32_t> picture(640 * 480, 0xFF000000 | BLUE);
    for (int y = 400; y < 450; y++)
        for (int x = 500; x < 600; x++)
            picture[size_t(y) * 640 + size_t(x)] = 0xFFFFFF00;
    put("p.png", test_util::png_rgba(640, 480, picture));
    struct Case {
        std::vector<std::string> options;
        std::string width, height;
        int scale;
    } cases[] = {
        {{"-LAYERSCALE"}, "320", "240", 2},
        {{"-LAYERSCALE", "-SCALEWIDTH", "960", "-SCALEHEIGHT", "720"}, "\"50%\"", "\"50%\"", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scale);
        const std::string code =
            handle("onvideoend", "on_end") + qasm_call("loadbgpic", {"2", "\"" + path("p.png") + "\""}) +
            qasm_call("displaybgpic", {"2"}) + qasm_call("enablelayers", {}) +
            qasm_call("createbrush", {"1", "50", "50", "0xFF0000"}) +
            qasm_call("displaybrush", {"1", "100", "100"}) +
            qasm_call("displaybgpicpart", {"2", "500", "400", "100", "50", "200", "10"}) +
            qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
            qasm_call("playvideo", {"1", "10", "20"}) + qasm_call("changedisplaysize", {c.width, c.height}) +
            print_attribute(ATTRWIDTH) + wait_for_end();
        const test_util::Outcome r = run_scaled(code, c.options, ending_handler("on_end", snap(0)));
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(lines(r.out), std::vector<std::string>{"320"});
        const int s = c.scale;
        // the video shows one of its pictures (a resize while it plays lets go of the pictures decoded at
        // the old size, which may have been its last ones): pen 1, 2 or 3, 0xF80, 0x0AF or 0x5F5
        int sw = 0, sh = 0;
        const std::vector<uint32_t> px = test_util::png_words(path("s0.png"), &sw, &sh);
        ASSERT_EQ(sw, 320 * s);
        const uint32_t video = px[size_t(20 * s) * size_t(sw) + size_t(10 * s)] & 0xFFFFFF;
        EXPECT_TRUE(video == 0xFF8800 || video == 0x00AAFF || video == 0x55FF55) << std::hex << video;
        // the picture's shown images are made from its loaded ones at the window's size
        const Scene loaded{BLUE, {{500, 400, 100, 50, 0xFFFF00}}};
        const AutoScaled background{loaded, 640, 480, 320 * s, 240 * s, 0, 0, KERNEL};
        const Scene layers{0,
                           {{100 * s, 100 * s, 50 * s, 50 * s, RED},
                            {200 * s, 10 * s, 100 * s, 50 * s, 0xFFFF00},
                            {10 * s, 20 * s, 16 * s, 4 * s, video}}};
        expect_snapshot(0, 320 * s, 240 * s, [&](int x, int y) {
            const uint32_t l = layers.at(x, y); // no layer is black
            return l ? l : background(x, y);
        });
        expect_window(320 * s, 240 * s);
    }
}

// A video played straight on a 640 x 480 picture that auto scaling shows at 320 x 240 is drawn on the
// picture at 400, 300 and stretched with it (before, its pictures were clipped to the window's size and
// never drawn there).
TEST_F(ScaledDisplayApplets, AVideoOnAShrunkAutoScaledDisplayIsDrawnOnThePicture) {
    put("v.cdxl", cdxl_test::three_pictures(0));
    const std::string code = handle("onvideoend", "on_end") +
                             qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
                             qasm_call("playvideo", {"1", "400", "300"}) + wait_for_end();
    const test_util::Outcome r = run_scaled(code, {"-AUTOSCALE", "-SCALEWIDTH", "320", "-SCALEHEIGHT", "240"},
                                            ending_handler("on_end", snap(0)));
    ASSERT_EQ(r.status, 0) << r;
    int sw = 0, sh = 0;
    const std::vector<uint32_t> px = test_util::png_words(path("s0.png"), &sw, &sh);
    ASSERT_EQ(sw, 320);
    // the window pixels that show the video's 16 x 4 pixels at 400, 300 show one of its pictures (pen 1,
    // 2 or 3: 0xF80, 0x0AF or 0x5F5)
    int shown = 0, wrong = 0;
    for (int y = 0; y < sh; y++)
        for (int x = 0; x < sw; x++) {
            const int u = testpx::nearest_column(x, 640, 320), v = testpx::nearest_row(y, 480, 240);
            if (u < 400 || u >= 416 || v < 300 || v >= 304) continue;
            const uint32_t c = px[size_t(y) * size_t(sw) + size_t(x)] & 0xFFFFFF;
            shown++;
            wrong += c != 0xFF8800 && c != 0x00AAFF && c != 0x55FF55;
        }
    EXPECT_GT(shown, 0);
    EXPECT_EQ(wrong, 0);
}

// Under a window system: the user's resizing of a sizeable window and the mode switch with GUI+Return.
class ScaledWindowApplets : public ScaledDisplayApplets {
  protected:
    void SetUp() override {
        QM_START_XVFB(server, "1920x1200x24");
        ScaledDisplayApplets::SetUp();
        // SDL's X11 driver opens libdbus (input methods), which keeps a block for the life of the
        // process; nothing of the player's own may leak
        put("lsan.supp", "leak:libdbus-1.so\n");
        env_override = {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11",
                        "LSAN_OPTIONS=suppressions=" + path("lsan.supp")};
    }
    test_util::Xvfb server;
};

// The user makes the window of the blue 640 x 480 picture with its red layer 960 x 720. Without scaling
// the picture takes the window's size (the layer stays); auto scaling stretches picture and layer;
// layer scaling shows the layer at 1.5 times its place and size.
TEST_F(ScaledWindowApplets, AUserResizeFollowsTheScaleMode) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        const char *width; // of the picture afterwards
    } cases[] = {
        {"no scaling", {"-SIZEABLE"}, "960"},
        {"auto scaling", {"-SIZEABLE", "-AUTOSCALE"}, "640"},
        {"layer scaling", {"-SIZEABLE", "-LAYERSCALE"}, "640"},
    };
    const std::string code = qasm_call("createbgpic", {"2", "640", "480", "0x0000FF"}) +
                             qasm_call("displaybgpic", {"2"}) + red_layer() +
                             input("resize", {"960", "720"}) + wait_for_window_width(960) +
                             print_attribute(ATTRWIDTH) + snap(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const test_util::Outcome r = run_scaled(code, c.options, "", true);
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(lines(r.out), std::vector<std::string>{c.width});
        const Scene scene{BLUE, {red_box()}};
        if (c.options.size() == 1)
            expect_snapshot(0, 960, 720, scene);
        else if (c.options[1] == "-AUTOSCALE")
            expect_snapshot(0, 960, 720, AutoScaled{scene, 640, 480, 960, 720});
        else
            expect_snapshot(0, 960, 720, scene.layer_scaled(1.5, 1.5));
        expect_window(960, 720);
    }
}

// A full screen with layer scaling (1920 x 1200 for 640 x 480: 3 across, 2.5 down) left with GUI+Return:
// the window is the picture's again, without scaling, and its layer is placed for scale 1.
TEST_F(ScaledWindowApplets, GuiReturnFromALayerScaledFullScreenPlacesTheLayersForScaleOne) {
    const std::string code = red_layer() +
                             call_with_table("changedisplaymode", {"7"}, {{"layerscale", "1"}}) + snap(0) +
                             handle("modeswitch", "on_switch") + input("key", {"\"LGUI\"", "1"}) +
                             input("key", {"\"RETURN\""}) + input("key", {"\"LGUI\"", "0"}) + wait_for_end();
    const std::string on_switch = ending_handler("on_switch", print_attribute(ATTRSCALEMODE) + snap(1));
    const test_util::Outcome r = run_scaled(code, {}, on_switch, true);
    ASSERT_EQ(r.status, 0) << r;
    expect_snapshot(0, 1920, 1200, Scene{0, {red_box()}}.layer_scaled(3, 2.5));
    expect_snapshot(1, 640, 480, Scene{0, {red_box()}});
    EXPECT_EQ(lines(r.out), std::vector<std::string>{"0"});
    expect_window(640, 480);
}

} // namespace
} // namespace scaled_display_e2e
