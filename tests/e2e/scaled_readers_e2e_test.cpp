// The script's coordinates on a scaled display are the picture's, whatever reads or resolves them: an
// anim played with layers, a layer's place and size read back and written again, the shadow of a layer
// in the display's snapshot, a text object shown with an effect at #CENTER, videos played, moved and
// dumped at special positions, and an effect on a video layer. Each applet runs once under the capture
// player with the display scaled by the player's options, and its snapshots are compared with pictures
// computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/scaled_fixture.h"
#include "e2e/shadow_reference.h"
#include "media/video/cdxl_file.h"
#include "test_util/png_words.h"

namespace scaled_readers_e2e {
namespace {

using e2e::call_with_table;
using e2e::qasm_call;
using namespace scaled_e2e;

constexpr uint32_t BACKGROUND = 0x203040, YELLOW = 0xFFFF00;
constexpr int OBJ_LAYER = 22, OBJ_TEXTOBJECT = 8, OBJ_VIDEO = 50;
constexpr int ATTRWIDTH = 0, ATTRHEIGHT = 1, ATTRXPOS = 7, ATTRYPOS = 8, ATTRPLAYING = 83;
const std::string CENTER = "-100000", RIGHT = "-80000", BOTTOM = "-60000";

// waits until video 1 has stopped playing; label names the loop
std::string wait_for_video_end(const std::string &label) {
    return label + ":\n" + qasm_call("wait", {"1"}) + get_attribute(OBJ_VIDEO, 1, ATTRPLAYING) +
           "TESTEQ 0, r0, 0\nJUMP " + label + "\n";
}

// The pixels of a snapshot, 0x00RRGGBB.
struct Snapshot {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF; }
    // the bounds {x0, y0, x1, y1} (x1, y1 past the end) of the pixels that are not the colour
    std::vector<int> bounds_not(uint32_t colour) const {
        std::vector<int> b = {width, height, 0, 0};
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                if (at(x, y) != colour)
                    b[0] = std::min(b[0], x), b[1] = std::min(b[1], y), b[2] = std::max(b[2], x + 1),
                    b[3] = std::max(b[3], y + 1);
        return b;
    }
};

class ScaledReaders : public ScaledDisplayApplets {
  protected:
    Snapshot load(const std::string &name) {
        Snapshot s;
        s.px = test_util::png_words(path(name), &s.width, &s.height);
        return s;
    }
    // A picture of boxes with the shadow of one of them (radius 1, yellow) cast before it is drawn.
    static std::vector<uint32_t> picture(int w, int h, const std::vector<Box> &boxes, size_t shadowed,
                                         int distance) {
        std::vector<uint32_t> p(size_t(w) * size_t(h), BACKGROUND);
        for (size_t k = 0; k < boxes.size(); k++) {
            const Box &b = boxes[k];
            if (k == shadowed) {
                const std::vector<uint8_t> cover(size_t(b.w) * size_t(b.h), 1);
                const auto plane = e2e::shadow::shadow_alpha(cover, b.w, b.h, 1.0, 1.0 / 3);
                e2e::shadow::blend_shadow(p, w, h, plane, b.x + distance - 1, b.y + distance - 1, YELLOW);
            }
            for (int y = std::max(0, b.y); y < std::min(h, b.y + b.h); y++)
                for (int x = std::max(0, b.x); x < std::min(w, b.x + b.w); x++)
                    p[size_t(y) * size_t(w) + size_t(x)] = b.colour;
        }
        return p;
    }
};

// On a 400 x 250 picture that layer scaling shows at twice its size: a red 60 x 50 brush layer at 100,
// 100 reads its place and size as given (it read the shown 200 200 120 100), and its place written back
// leaves it there; an anim played with layers at 200, 50 stays there (it was moved to 400, 100 at each
// frame); the shadow of the brush layer (distance 10, down and right) lies 10 pixels away in the
// display's snapshot and 20 on the window's, and the anim layer's border is 4 pixels wide in the one and
// 8 in the other (both were at the window's scale in the snapshot).
TEST_F(ScaledReaders, LayerPlacesAnimsAndShadowsOfALayerScaledDisplayAreThePictures) {
    display_width = 400, display_height = 250, display_colour = BACKGROUND;
    std::string code = qasm_call("enablelayers", {}) +
                       qasm_call("createbrush", {"1", "60", "50", "0xFF0000"}) +
                       qasm_call("displaybrush", {"1", "100", "100"});
    for (int a : {ATTRXPOS, ATTRYPOS, ATTRWIDTH, ATTRHEIGHT})
        code += get_attribute(OBJ_LAYER, 1, a) + print_r0();
    code += get_attribute(OBJ_LAYER, 1, ATTRXPOS) + "COPY r11, r0\n" + get_attribute(OBJ_LAYER, 1, ATTRYPOS) +
            "COPY r12, r0\nGLOBAL_GET r0, \"setlayerstyle\"\nLOADCONST r1, 1\nTABLE_NEW r2, 0, 0\n"
            "INDEX_SET r2, \"x\", r11\nINDEX_SET r2, \"y\", r12\nCALL r0, 3, 1\n";
    code += qasm_call("setlayershadow", {"1", "1", std::to_string(YELLOW), "1", "10", "3"}) +
            qasm_call("createbrush", {"3", "30", "20", "0x0000FF"}) +
            qasm_call("createanim", {"1", "3", "30", "20", "1", "1"}) +
            qasm_call("playanim", {"1", "200", "50"}) +
            qasm_call("setlayerborder", {"2", "1", "0x00FF00", "4"}) + snap_display(0) + snap(0);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "800", "-SCALEHEIGHT", "500"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"100", "100", "60", "50"})) << r;
    const std::vector<uint32_t> logical = picture(
        400, 250, {{100, 100, 60, 50, RED}, {196, 46, 38, 28, GREEN}, {200, 50, 30, 20, BLUE}}, 0, 10);
    expect_snapshot(
        0, 400, 250, [&](int x, int y) { return logical[size_t(y) * 400 + size_t(x)]; }, true);
    const std::vector<uint32_t> shown = picture(
        800, 500, {{200, 200, 120, 100, RED}, {392, 92, 76, 56, GREEN}, {400, 100, 60, 40, BLUE}}, 0, 20);
    expect_snapshot(0, 800, 500, [&](int x, int y) { return shown[size_t(y) * 800 + size_t(x)]; });
}

// DisplayTextObjectFX at #CENTER on a 400 x 250 picture shown at twice its size puts the text layer in
// the picture's middle and shows it scaled with the others (it was centred on the shown size, at about
// 332, 245 of the picture, and shown at its own size).
TEST_F(ScaledReaders, ATextObjectEffectAtTheCentreOfALayerScaledDisplayIsInThePicturesMiddle) {
    display_width = 400, display_height = 250, display_colour = BACKGROUND;
    std::string code = qasm_call("enablelayers", {}) + qasm_call("createtextobject", {"1", "\"Quillmere\""}) +
                       call_with_table("displaytextobjectfx", {"1", CENTER, CENTER},
                                       {{"type", std::to_string(CROSSFADE)}, {"speed", "255"}});
    for (int a : {ATTRWIDTH, ATTRHEIGHT})
        code += get_attribute(OBJ_TEXTOBJECT, 1, a) + print_r0();
    code += snap_display(0) + snap(0);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "800", "-SCALEHEIGHT", "500"});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 2u) << r;
    const int w = std::stoi(l[0]), h = std::stoi(l[1]);
    const int x = (400 - w) / 2, y = (250 - h) / 2;
    const Snapshot d = load("d0.png"), s = load("s0.png");
    ASSERT_EQ(d.width, 400);
    ASSERT_EQ(s.width, 800);
    // the text's pixels lie in the object's rectangle at the middle of the picture, and the window
    // shows them at twice their place and size (within a pixel of the scaling)
    const std::vector<int> in = d.bounds_not(BACKGROUND), out = s.bounds_not(BACKGROUND);
    ASSERT_LT(in[0], in[2]) << "no text in the display's snapshot";
    EXPECT_GE(in[0], x);
    EXPECT_GE(in[1], y);
    EXPECT_LE(in[2], x + w);
    EXPECT_LE(in[3], y + h);
    for (int k = 0; k < 4; k++)
        EXPECT_NEAR(out[size_t(k)], 2 * in[size_t(k)], 2) << "side " << k << " of the text in the window";
}

// A 16 x 4 video on a 640 x 480 picture that auto or layer scaling shows at 320 x 240: PlayVideo at
// #CENTER, SetVideoPosition to #RIGHT, #BOTTOM while it plays again, and DumpVideo at #RIGHT, #CENTER
// draw its pictures (each seen in a snapshot of the window right after it) at the picture's middle, its
// bottom right corner and its right edge (they were resolved against the window: inside the picture's
// top left quarter; and a dump drew on the layer-scaled images at the picture's place, unscaled).
TEST_F(ScaledReaders, SpecialPositionsOfVideosOnAScaledDisplayAreThePictures) {
    put("v.cdxl", cdxl_test::three_pictures(0));
    const std::string code = qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
                             qasm_call("playvideo", {"1", CENTER, CENTER}) + wait_for_video_end("first") +
                             snap(0) + qasm_call("playvideo", {"1", "0", "0"}) +
                             qasm_call("setvideoposition", {"1", RIGHT, BOTTOM}) +
                             wait_for_video_end("second") + snap(1) + qasm_call("stopvideo", {"1"}) +
                             qasm_call("dumpvideo", {"1", RIGHT, CENTER}) + snap(2);
    for (const char *mode : {"-AUTOSCALE", "-LAYERSCALE"}) {
        SCOPED_TRACE(mode);
        const test_util::Outcome r = run_scaled(code, {mode, "-SCALEWIDTH", "320", "-SCALEHEIGHT", "240"});
        ASSERT_EQ(r.status, 0) << r;
        struct Place {
            const char *what;
            int x, y;
        } places[] = {{"PlayVideo", 312, 238}, {"SetVideoPosition", 624, 476}, {"DumpVideo", 624, 238}};
        for (int n = 0; n < 3; n++) {
            // the snapshot taken after each
            const Place &p = places[n];
            const Snapshot s = load("s" + std::to_string(n) + ".png");
            ASSERT_EQ(s.width, 320) << p.what;
            // the window pixels that show the video's pixels show one of its pictures (pen 1, 2 or 3)
            int shown = 0, wrong = 0;
            for (int y = 0; y < s.height; y++)
                for (int x = 0; x < s.width; x++) {
                    const int u = testpx::nearest_column(x, 640, 320), v = testpx::nearest_row(y, 480, 240);
                    if (u < p.x || u >= p.x + 16 || v < p.y || v >= p.y + 4) continue;
                    const uint32_t c = s.at(x, y);
                    shown++;
                    wrong += c != 0xFF8800 && c != 0x00AAFF && c != 0x55FF55;
                }
            EXPECT_GT(shown, 0) << p.what;
            EXPECT_EQ(wrong, 0) << p.what;
        }
    }
}

// ShowLayerFX on a video layer shows the video's picture: on a layer made hidden by PlayVideo, as an
// asynchronous effect the command waits for while the video plays (one of its pictures), and once the
// video has ended (its last picture, pen 3).
TEST_F(ScaledReaders, AnEffectOnAVideoLayerShowsTheVideosPicture) {
    put("v.cdxl", cdxl_test::three_pictures(0));
    const std::string fx =
        call_with_table("showlayerfx", {"1"}, {{"type", std::to_string(CROSSFADE)}, {"speed", "255"}});
    const std::string code =
        qasm_call("enablelayers", {}) + qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
        call_with_table("playvideo", {"1", "10", "20"}, {{"uselayer", "1"}, {"hidden", "1"}}) + fx +
        snap_display(0) + wait_for_video_end("first") + qasm_call("hidelayer", {"1"}) + fx + snap_display(1);
    display_width = 64, display_height = 48, display_colour = BACKGROUND;
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "128", "-SCALEHEIGHT", "96"});
    ASSERT_EQ(r.status, 0) << r;
    for (int n = 0; n < 2; n++) {
        SCOPED_TRACE(n ? "after its end" : "while it plays");
        const Snapshot d = load("d" + std::to_string(n) + ".png");
        ASSERT_EQ(d.width, 64);
        int wrong = 0;
        for (int y = 20; y < 24; y++)
            for (int x = 10; x < 26; x++) {
                const uint32_t c = d.at(x, y);
                wrong += n == 1 ? c != 0x55FF55 : c != 0xFF8800 && c != 0x00AAFF && c != 0x55FF55;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// An effect on a video layer shows the frame the layer shows now, also when the frame changes while the
// effect runs (a playing video replaces its layer with every frame; here a seek of the stopped video does
// it at a known step). The green third frame is shown with an asynchronous effect; after two of its
// frames the layer takes the orange first one, and after one more the revealed part is orange: at the
// crossfade's level (3 x 40) over the background, or where HSTRIPES8 has revealed its bands. The effect
// kept the pixels of the frame it started with (the black of a layer whose first frame was not decoded
// yet, when ShowLayerFX came right after PlayVideo).
TEST_F(ScaledReaders, AnEffectOnAVideoLayerFollowsTheFrameTheLayerShows) {
    put("v.cdxl", cdxl_test::three_pictures(0));
    constexpr int HSTRIPES8 = 3;
    constexpr uint32_t ORANGE = 0xFF8800;
    const std::string step = "GLOBAL_GET r0, \"asyncdrawframe\"\nCOPY r1, r10\nCALL r0, 2, 1\n";
    display_width = 64, display_height = 48, display_colour = BACKGROUND;
    for (const int type : {CROSSFADE, HSTRIPES8}) {
        for (const int scale : {1, 2}) {
            SCOPED_TRACE("effect " + std::to_string(type) + ", scale " + std::to_string(scale));
            std::string fx = call_with_table(
                "showlayerfx", {"1"},
                {{"type", std::to_string(type)}, {"speed", type == CROSSFADE ? "40" : "4"}, {"async", "1"}});
            fx.replace(fx.rfind(", 1\n"), 4, ", 2\nCOPY r10, r0\n");
            const std::string code =
                qasm_call("enablelayers", {}) + qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
                call_with_table("playvideo", {"1", "10", "20"}, {{"uselayer", "1"}, {"hidden", "1"}}) +
                qasm_call("stoplayer", {"1"}) + qasm_call("seeklayer", {"1", "100"}) + fx + step + step +
                qasm_call("seeklayer", {"1", "0"}) + step + snap(0);
            std::vector<std::string> options;
            if (scale == 2) options = {"-LAYERSCALE", "-SCALEWIDTH", "128", "-SCALEHEIGHT", "96"};
            const test_util::Outcome r = run_scaled(code, options);
            ASSERT_EQ(r.status, 0) << r;
            // the window: the effect runs on the layer's shown images
            const Snapshot d = load("s0.png");
            ASSERT_EQ(d.width, 64 * scale);
            int wrong = 0, revealed = 0;
            for (int y = 20 * scale; y < 24 * scale; y++)
                for (int x = 10 * scale; x < 26 * scale; x++) {
                    const uint32_t c = d.at(x, y);
                    if (type == HSTRIPES8) {
                        revealed += c == ORANGE;
                        wrong += c != ORANGE && c != BACKGROUND;
                        continue;
                    }
                    // the layer at alpha 120 over the background, each channel within rounding
                    for (int shift : {0, 8, 16}) {
                        const int fg = int(ORANGE >> shift & 0xFF), bg = int(BACKGROUND >> shift & 0xFF);
                        wrong += std::abs(int(c >> shift & 0xFF) - (bg + (fg - bg) * 120 / 255)) > 2;
                    }
                }
            EXPECT_EQ(wrong, 0);
            if (type == HSTRIPES8) {
                EXPECT_GT(revealed, 0);
                EXPECT_LT(revealed, 64 * scale * scale); // the effect has not ended
            }
        }
    }
}

// A SCROLL effect shows a layer by moving it in from outside to its place on the picture: on a layer-scaled
// display (400 x 250 at twice its size) it ends there, not at its place times the factors, and a move of
// a single frame (the whole way at the speed given) leaves the layer shown in the window, unscaled too.
TEST_F(ScaledReaders, AScrollEffectOnALayerEndsAtItsPlaceOnThePicture) {
    display_width = 400, display_height = 250, display_colour = BACKGROUND;
    const std::string code =
        qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "60", "50", "0xFF0000"}) +
        qasm_call("displaybrush", {"1", "100", "100"}) + qasm_call("hidelayer", {"1"}) +
        call_with_table("showlayerfx", {"1"}, {{"type", "47"}, {"speed", "255"}}) + snap_display(0) + snap(0);
    for (const int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        std::vector<std::string> options;
        if (scale == 2) options = {"-LAYERSCALE", "-SCALEWIDTH", "800", "-SCALEHEIGHT", "500"};
        const test_util::Outcome r = run_scaled(code, options);
        ASSERT_EQ(r.status, 0) << r;
        expect_snapshot(0, 400, 250, Scene{BACKGROUND, {{100, 100, 60, 50, RED}}}, true);
        expect_snapshot(0, 400 * scale, 250 * scale,
                        Scene{BACKGROUND, {{100, 100, 60, 50, RED}}}.layer_scaled(scale, scale));
    }
}

// The number of frames of a SCROLL effect on a layer is the picture's: a 60 x 50 brush layer at 100, 100
// of a 400 x 250 picture comes in from the left (160 pixels) or the top (150) in one frame at a speed of
// the way and in two at one less, whether the picture is shown at its size, at twice or at half of it.
TEST_F(ScaledReaders, AScrollEffectOnALayerTakesThePicturesNumberOfFrames) {
    display_width = 400, display_height = 250, display_colour = BACKGROUND;
    constexpr int SCROLLLEFT = 47, SCROLLTOP = 49, OBJ_ASYNCDRAW = 37, ATTRNUMFRAMES = 11;
    std::string code = qasm_call("enablelayers", {}) +
                       qasm_call("createbrush", {"1", "60", "50", "0xFF0000"}) +
                       qasm_call("displaybrush", {"1", "100", "100"});
    for (const auto &[type, way] : {std::pair{SCROLLLEFT, 160}, std::pair{SCROLLTOP, 150}})
        for (const int speed : {way, way - 1}) {
            std::string fx = call_with_table(
                "showlayerfx", {"1"},
                {{"type", std::to_string(type)}, {"speed", std::to_string(speed)}, {"async", "1"}});
            fx.replace(fx.rfind(", 1\n"), 4, ", 2\nCOPY r11, r0\n");
            code += qasm_call("hidelayer", {"1"}) + fx + "GLOBAL_GET r0, \"getattribute\"\nLOADCONST r1, " +
                    std::to_string(OBJ_ASYNCDRAW) + "\nCOPY r2, r11\nLOADCONST r3, " +
                    std::to_string(ATTRNUMFRAMES) + "\nCALL r0, 4, 2\n" + print_r0() +
                    "GLOBAL_GET r0, \"finishasyncdraw\"\nCOPY r1, r11\nCALL r0, 2, 1\n";
        }
    for (const char *scale : {"", "800", "200"}) {
        SCOPED_TRACE(std::string("shown ") + scale + " wide");
        std::vector<std::string> options;
        if (*scale)
            options = {"-LAYERSCALE", "-SCALEWIDTH", scale, "-SCALEHEIGHT",
                       std::to_string(std::stoi(scale) * 250 / 400)};
        const test_util::Outcome r = run_scaled(code, options);
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(lines(r.out), (std::vector<std::string>{"1", "2", "1", "2"})) << r;
    }
}

// MakeButton(7, #SIMPLEBUTTON, #CENTER, #CENTER, 40, 30) on a 400 x 250 picture shown at twice its size
// lies in the picture's middle, where a click at the window's middle finds it (it was centred on the
// layer-scaled images, at 380, 235 of the picture).
TEST_F(ScaledReaders, ASimpleButtonAtTheCentreOfALayerScaledDisplayIsInThePicturesMiddle) {
    display_width = 400, display_height = 250, display_colour = BACKGROUND;
    const std::string on_button =
        ".function on_button\n.params 1\nGLOBAL_GET r1, \"debugprint\"\n"
        "INDEX_GET r2, r0, \"action\"\nINDEX_GET r3, r0, \"id\"\nINDEX_GET r4, r0, \"x\"\n"
        "INDEX_GET r5, r0, \"y\"\nINDEX_GET r6, r0, \"width\"\n"
        "INDEX_GET r7, r0, \"height\"\nCALL r1, 7, 1\nRETURN r0, 1, 0\n.end\n";
    const std::string code =
        e2e::handle("onrightmousedown", "on_end") +
        "GLOBAL_GET r0, \"makebutton\"\nLOADCONST r1, 7\nLOADCONST r2, 0\nLOADCONST r3, " + CENTER +
        "\nLOADCONST r4, " + CENTER +
        "\nLOADCONST r5, 40\nLOADCONST r6, 30\nTABLE_NEW r7, 0, 0\n"
        "MAKECLOSURE r8, on_button\nINDEX_SET r7, \"onmousedown\", r8\nCALL r0, 8, 1\n" +
        e2e::input("click", {"400", "250"}) + e2e::input("click", {"5", "5", "3"}) + e2e::wait_for_end();
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "800", "-SCALEHEIGHT", "500"},
                   on_button + e2e::ending_handler("on_end", ""), true);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"OnMouseDown 7 180 110 40 30"})) << r;
}

// ClearScreen on a 400 x 250 picture shown at twice its size leaves a picture of the same size, filled
// with the colour (it made one of the shown size, which the display then took as its picture's).
TEST_F(ScaledReaders, ClearScreenOfALayerScaledDisplayKeepsThePicturesSize) {
    display_width = 400, display_height = 250, display_colour = BACKGROUND;
    const std::string code = qasm_call("clearscreen", {std::to_string(CROSSFADE), "0xFF0000"}) +
                             e2e::print_attribute(e2e::ATTRWIDTH) + e2e::print_attribute(e2e::ATTRHEIGHT) +
                             snap_display(0) + snap(0);
    const test_util::Outcome r =
        run_scaled(code, {"-LAYERSCALE", "-SCALEWIDTH", "800", "-SCALEHEIGHT", "500"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"400", "250"})) << r;
    expect_snapshot(0, 400, 250, Scene{RED, {}}, true);
    expect_snapshot(0, 800, 500, Scene{RED, {}});
}

} // namespace
} // namespace scaled_readers_e2e
