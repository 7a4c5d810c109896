// Scaled displays as a matrix: each scale mode (none, auto, layer) with the proportions kept or not,
// in a real window of a private X server, through one run of steps that draw, move, play an anim with
// layers, read a layer's place and write it back, give layers a shadow and a border, show a text object
// with an effect at the centre, play a video straight and in a layer shown with an effect, show a
// picture of another shape, change the display's size, resize the window as its user does and switch
// the scale mode each way. After every step three things hold: the window's own pixels (XGetImage) are the
// window snapshot; the display snapshot is the picture the steps draw, as an unscaled display gives it;
// the window snapshot is the display snapshot placed in the scaled area between its margins (the area
// fitted with the picture's aspect when the proportions are kept), exactly as the nearest scaling
// kernel stretches it under auto scaling, and with every solid box within a pixel of its place under
// layer scaling. One X server serves all cells, and each cell is one player run whose script waits
// for the test's go-ahead after each step's snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "display/pixel_util.h"
#include "e2e/scaled_fixture.h"
#include "e2e/shadow_reference.h"
#include "media/video/cdxl_file.h"
#include "test_util/png_words.h"
#include "test_util/x11_window.h"
#include "test_util/xvfb.h"

namespace scaled_matrix_e2e {
namespace {

using e2e::call_with_table;
using e2e::qasm_call;
using namespace scaled_e2e;

constexpr uint32_t BACKGROUND = 0x203040, YELLOW = 0xFFFF00, MAGENTA = 0xFF00FF;
constexpr uint32_t VIDEO_END = 0x55FF55; // the last picture of the test video (pen 3, 0x5F5)
constexpr int NONE = 0, AUTO = 1, LAYER = 2;
constexpr int SCALED_W = 960, SCALED_H = 720; // the scaled size of the options and of the switches

// A layer's shadow: its alpha plane placed on the picture, blended in its colour before the box it belongs
// to is drawn.
struct Shade {
    size_t before; // the index of the box
    int x, y;
    e2e::shadow::Plane plane;
};

// What the steps so far leave: the picture as the script drew it, its size, and the scale mode in effect;
// the areas where a text was drawn, whose pixels the test does not compute (some must differ from the
// picture's there, and the window must show them as it shows the rest).
struct Model {
    Scene picture;
    int width, height;
    int mode;
    std::vector<Shade> shades = {};
    std::vector<Box> texts = {};
    std::vector<Box> screen = {}; // drawn on the window above the picture (a video played straight)
    uint32_t at(int x, int y) const {
        uint32_t c = picture.background;
        for (size_t k = 0; k < picture.boxes.size(); k++) {
            for (const Shade &s : shades)
                if (s.before == k && x >= s.x && y >= s.y && x < s.x + s.plane.w && y < s.y + s.plane.h)
                    c = e2e::shadow::blend(c, YELLOW, s.plane.at(x - s.x, y - s.y));
            const Box &b = picture.boxes[k];
            if (x >= b.x && y >= b.y && x < b.x + b.w && y < b.y + b.h) c = b.colour;
        }
        return c;
    }
    bool in_text(int x, int y) const {
        for (const Box &b : texts)
            if (x >= b.x && y >= b.y && x < b.x + b.w && y < b.y + b.h) return true;
        return false;
    }
};

struct Step {
    std::string name, code;
    std::function<void(Model &)> change;
};

// A snapshot or a window's pixels, 0x00RRGGBB.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFFu; }
    bool operator==(const Image &o) const {
        if (width != o.width || height != o.height) return false;
        for (size_t i = 0; i < px.size(); i++)
            if ((px[i] & 0xFFFFFFu) != (o.px[i] & 0xFFFFFFu)) return false;
        return true;
    }
};

Image load_png(const std::string &file) {
    Image im;
    im.px = test_util::png_words(file, &im.width, &im.height);
    if (im.px.empty()) im.width = im.height = 0;
    return im;
}

// The scaled area in a frame: the whole frame, or the picture's aspect fitted into it and centred (the
// odd pixel of the margins right or below).
struct Area {
    int x, y, w, h;
};
Area scaled_area(int frame_w, int frame_h, int pic_w, int pic_h, bool kept) {
    if (!kept) return {0, 0, frame_w, frame_h};
    int w = frame_w, h = int(int64_t(frame_w) * pic_h / pic_w);
    if (h > frame_h) h = frame_h, w = int(int64_t(frame_h) * pic_w / pic_h);
    return {(frame_w - w) / 2, (frame_h - h) / 2, w, h};
}

const char *mode_name(int mode) {
    return mode == NONE ? "none" : mode == AUTO ? "auto" : "layer";
}

struct Cell {
    int mode;
    bool kept;
};

class ScaledMatrix : public ::testing::TestWithParam<Cell>, protected e2e::CapturedApplet {
  protected:
    static void SetUpTestSuite() {
        if (!test_util::Xvfb::installed()) return;
        server = new test_util::Xvfb;
        if (!server->start("2400x1800x24")) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        if (!test_util::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_NE(server, nullptr) << "Xvfb did not start";
        make_dir("/tmp/qm-matrix-e2e-XXXXXX");
    }
    void TearDown() override { remove_dir(); }

    // The steps of the cell: each scale-mode switch goes round the two other modes one way, then the
    // other, so that every switch is taken in both directions.
    std::vector<Step> steps() const {
        const Cell c = GetParam();
        std::vector<Step> s = {
            // drawn on the picture itself: before the layers, which the display snapshot composes over it
            {"a video played straight 20 pixels from the bottom right",
             qasm_call("openvideo", {"1", "\"" + path("v.cdxl") + "\""}) +
                 qasm_call("playvideo", {"1", "-80020", "-60020"}) + wait_for_video_end(1, "video1"),
             [](Model &m) {
                 m.screen.push_back({m.width - 36, m.height - 24, 16, 4, VIDEO_END});
             }},
            {"the video stopped and layers on", qasm_call("stopvideo", {"1"}) + qasm_call("enablelayers", {}),
             [](Model &m) { m.screen.clear(); }},
            {"a new brush layer",
             qasm_call("createbrush", {"1", "60", "50", "0xFF0000"}) +
                 qasm_call("displaybrush", {"1", "100", "100"}),
             [](Model &m) {
                 m.picture.boxes.push_back({100, 100, 60, 50, RED});
             }},
            {"Box", qasm_call("setfillstyle", {"1"}) + qasm_call("box", {"20", "30", "40", "25", "0x00FF00"}),
             [](Model &m) {
                 m.picture.boxes.push_back({20, 30, 40, 25, GREEN});
             }},
            {"SetLayerStyle move", call_with_table("setlayerstyle", {"1"}, {{"x", "150"}, {"y", "0"}}),
             [](Model &m) { m.picture.boxes[0].x = 150, m.picture.boxes[0].y = 0; }},
            // the objects whose places and styles are the picture's however it is shown: layers 3, 4, 5
            {"an anim layer",
             qasm_call("createbrush", {"3", "30", "20", "0x0000FF"}) +
                 qasm_call("createanim", {"1", "3", "30", "20", "1", "1"}) +
                 qasm_call("playanim", {"1", "200", "50"}),
             [](Model &m) {
                 m.picture.boxes.push_back({200, 50, 30, 20, BLUE});
             }},
            {"the place of a layer read and written back", layer_place_round_trip(1), [](Model &) {}},
            {"a shadow and a border",
             qasm_call("setlayershadow", {"1", "1", std::to_string(YELLOW), "1", "10", "3"}) +
                 qasm_call("setlayerborder", {"3", "1", std::to_string(MAGENTA), "2"}),
             [](Model &m) {
                 // the shadow of the brush layer (radius 1) 10 pixels down and right, the border round
                 // the anim layer 2 pixels wide
                 const Box &b = m.picture.boxes[0];
                 const std::vector<uint8_t> cover(size_t(b.w) * size_t(b.h), 1);
                 m.shades.push_back({0, b.x + 10 - 1, b.y + 10 - 1,
                                     e2e::shadow::shadow_alpha(cover, b.w, b.h, 1.0, 1.0 / 3)});
                 m.picture.boxes.insert(m.picture.boxes.begin() + 2, {198, 48, 34, 24, MAGENTA});
             }},
            {"a text object effect at the centre",
             qasm_call("createtextobject", {"1", "\"Qm\""}) +
                 call_with_table("displaytextobjectfx", {"1", "-100000", "-100000"},
                                 {{"type", std::to_string(CROSSFADE)}, {"speed", "255"}}),
             [](Model &m) {
                 m.texts.push_back({m.width / 2 - 40, m.height / 2 - 15, 80, 30, 0});
             }},
            {"a video layer, hidden and shown with an effect",
             qasm_call("openvideo", {"2", "\"" + path("v.cdxl") + "\""}) +
                 call_with_table("playvideo", {"2", "10", "150"}, {{"uselayer", "1"}}) +
                 wait_for_video_end(2, "video2") + qasm_call("hidelayer", {"5"}) +
                 call_with_table("showlayerfx", {"5"},
                                 {{"type", std::to_string(CROSSFADE)}, {"speed", "255"}}),
             [](Model &m) {
                 m.picture.boxes.push_back({10, 150, 16, 4, VIDEO_END});
             }},
            {"a new picture of another shape",
             qasm_call("createbgpic", {"2", "200", "300", "0x0000FF"}) + qasm_call("displaybgpic", {"2"}),
             [](Model &m) {
                 m.picture = Scene{BLUE, {}}, m.width = 200, m.height = 300;
                 m.shades.clear(), m.texts.clear();
             }},
            {"a new brush layer on it", qasm_call("displaybrush", {"1", "50", "60"}),
             [](Model &m) {
                 m.picture.boxes.push_back({50, 60, 60, 50, RED});
             }},
            {"ChangeDisplaySize", qasm_call("changedisplaysize", {"250", "150"}),
             [](Model &m) { m.width = 250, m.height = 150; }},
            // a display without scaling takes the window's size; a scaled one keeps its resolution
            {"a user's resize",
             e2e::input("resize", {"800", "600"}) + e2e::wait_for_window_width(800, "resize"),
             [](Model &m) {
                 if (m.mode == NONE) m.width = 800, m.height = 600;
             }},
        };
        const int others[2] = {(c.mode + 1) % 3, (c.mode + 2) % 3};
        const int rounds[2][3] = {{others[0], others[1], c.mode}, {others[1], others[0], c.mode}};
        int from = c.mode;
        for (const auto &round : rounds)
            for (int to : round) {
                std::vector<std::pair<std::string, std::string>> fields = {{"scalemode", std::to_string(to)}};
                if (from == NONE)
                    fields.insert(fields.end(), {{"scalewidth", std::to_string(SCALED_W)},
                                                 {"scaleheight", std::to_string(SCALED_H)}});
                s.push_back({std::string("switch from ") + mode_name(from) + " to " + mode_name(to),
                             call_with_table("setdisplayattributes", {}, fields),
                             [to](Model &m) { m.mode = to; }});
                from = to;
            }
        return s;
    }

    // SetLayerStyle(n, {x = GetAttribute(#LAYER, n, #ATTRXPOS), y = ... #ATTRYPOS}): the layer stays
    static std::string layer_place_round_trip(int n) {
        const std::string layer = std::to_string(n);
        auto get = [&](const char *attribute) {
            return "GLOBAL_GET r0, \"getattribute\"\nLOADCONST r1, 22\nLOADCONST r2, " + layer +
                   "\nLOADCONST r3, " + attribute + "\nCALL r0, 4, 2\n";
        };
        return get("7") + "COPY r11, r0\n" + get("8") + "COPY r12, r0\nGLOBAL_GET r0, \"setlayerstyle\"\n" +
               "LOADCONST r1, " + layer + "\nTABLE_NEW r2, 0, 0\nINDEX_SET r2, \"x\", r11\n" +
               "INDEX_SET r2, \"y\", r12\nCALL r0, 3, 1\n";
    }
    // waits until the video has played to its end (GetAttribute(#VIDEO, n, #ATTRPLAYING) is 0)
    static std::string wait_for_video_end(int n, const std::string &label) {
        return label + ":\n" + qasm_call("wait", {"1"}) +
               "GLOBAL_GET r0, \"getattribute\"\nLOADCONST r1, 50\n" + "LOADCONST r2, " + std::to_string(n) +
               "\nLOADCONST r3, 83\nCALL r0, 4, 2\nTESTEQ 0, r0, 0\nJUMP " + label + "\n";
    }

    // main: every step, then its two snapshots, a line on standard output, and a wait for the go-ahead
    std::string listing(const std::vector<Step> &s) {
        std::string code;
        for (size_t n = 0; n < s.size(); n++) {
            const std::string k = std::to_string(n);
            code += s[n].code + qasm_call("savesnapshot", {"\"" + path("w" + k + ".png") + "\"", "0", "1"}) +
                    qasm_call("savesnapshot", {"\"" + path("d" + k + ".png") + "\"", "1", "1"}) +
                    qasm_call("debugprint", {"\"step " + k + "\""}) +
                    e2e::wait_for_file(path("go" + k), "go" + k);
        }
        return code;
    }

    bool wait_for_line(const std::string &line, const std::atomic<bool> &ended) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(path(".stdout"));
            for (std::string l; std::getline(in, l);)
                if (l == line) return true;
            if (ended) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The window's pixels once they are the snapshot's (the player shows its changes at its next
    // pass of events), or the last ones read.
    Image window_when(Display *x, const Image &want) {
        Image got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (!window) window = test_util::find_x_window(x, "matrix");
            if (window) got.px = test_util::x_window_pixels(x, window, &got.width, &got.height);
            if (got == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return got;
    }

    static std::string hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%06x", unsigned(v));
        return std::string(b);
    }

    // Up to three differing pixels of a comparison are reported.
    template <typename F> void expect_pixels(const std::string &what, int width, int height, F wrong_at) {
        int wrong = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                if (const std::string w = wrong_at(x, y); !w.empty() && wrong++ < 3)
                    ADD_FAILURE() << what << " at " << x << ", " << y << ": " << w;
        EXPECT_EQ(wrong, 0) << what;
    }
    // An image of the size with want(x, y) at every pixel.
    template <typename F>
    void expect_image(const std::string &what, const Image &got, int width, int height, F want) {
        EXPECT_EQ(got.width, width) << what;
        EXPECT_EQ(got.height, height) << what;
        if (got.width != width || got.height != height) return;
        expect_pixels(what, width, height, [&](int i, int j) {
            const uint32_t w = want(i, j);
            return got.at(i, j) == w ? std::string() : hex(got.at(i, j)) + " for " + hex(w);
        });
    }

    void check(const Step &step, size_t n, const Model &m, Display *x) {
        SCOPED_TRACE("step " + std::to_string(n) + ": " + step.name + " (in effect: " + mode_name(m.mode) +
                     ")");
        const std::string k = std::to_string(n);
        const Image win = load_png(path("w" + k + ".png")), disp = load_png(path("d" + k + ".png"));
        ASSERT_GT(win.width, 0);
        ASSERT_GT(disp.width, 0);
        // the window's own pixels are its snapshot
        expect_image("the window against its snapshot", window_when(x, win), win.width, win.height,
                     [&](int i, int j) { return win.at(i, j); });
        // the display snapshot is the picture drawn, whatever the scaling (a text's pixels are its own)
        expect_image("the display snapshot", disp, m.width, m.height,
                     [&](int i, int j) { return m.in_text(i, j) ? disp.at(i, j) : m.at(i, j); });
        for (const Box &t : m.texts) {
            bool drawn = false;
            for (int j = std::max(0, t.y); j < std::min(disp.height, t.y + t.h); j++)
                for (int i = std::max(0, t.x); i < std::min(disp.width, t.x + t.w); i++)
                    drawn |= disp.at(i, j) != m.at(i, j);
            EXPECT_TRUE(drawn) << "no text in the middle of the display snapshot";
        }
        // the window shows the display snapshot in the scaled area, black margins around it, with what is
        // drawn on the window above the picture where that picture shows it
        Image pic = disp;
        for (const Box &b : m.screen)
            for (int j = std::max(0, b.y); j < std::min(pic.height, b.y + b.h); j++)
                for (int i = std::max(0, b.x); i < std::min(pic.width, b.x + b.w); i++)
                    pic.px[size_t(j) * size_t(pic.width) + size_t(i)] = b.colour;
        if (m.mode == NONE) {
            expect_image("the unscaled window against the display snapshot", win, pic.width, pic.height,
                         [&](int i, int j) { return pic.at(i, j); });
            return;
        }
        const Area a = scaled_area(win.width, win.height, pic.width, pic.height, GetParam().kept);
        std::vector<int> cols(size_t(a.w)), rows(size_t(a.h));
        for (int i = 0; i < a.w; i++)
            cols[size_t(i)] = testpx::area_pixel(i, pic.width, a.w);
        for (int j = 0; j < a.h; j++)
            rows[size_t(j)] = testpx::area_pixel(j, pic.height, a.h);
        // the picture's pixels a window pixel may show under layer scaling: those within one window
        // pixel of where it maps, the brush and the Box layers alike
        const double fx = double(pic.width) / a.w, fy = double(pic.height) / a.h;
        auto near = [&](int i, int j, uint32_t c, int t) {
            const int x0 = std::max(0, int(std::floor((i - a.x - t) * fx)));
            const int x1 = std::min(pic.width - 1, int(std::floor((i - a.x + 1 + t) * fx - 1e-9)));
            const int y0 = std::max(0, int(std::floor((j - a.y - t) * fy)));
            const int y1 = std::min(pic.height - 1, int(std::floor((j - a.y + 1 + t) * fy - 1e-9)));
            for (int v = y0; v <= y1; v++)
                for (int u = x0; u <= x1; u++)
                    if (pic.at(u, v) == c) return true;
            return false;
        };
        expect_pixels("the window against the display snapshot", win.width, win.height, [&](int i, int j) {
            const uint32_t got = win.at(i, j);
            if (i < a.x || j < a.y || i >= a.x + a.w || j >= a.y + a.h)
                return got == 0 ? std::string() : hex(got) + " in the margin";
            if (m.mode == AUTO) {
                const uint32_t want = pic.at(cols[size_t(i - a.x)], rows[size_t(j - a.y)]);
                return got == want ? std::string() : hex(got) + " for " + hex(want);
            }
            // a shadow's blurred edge is as wide on the layer-scaled images as on the picture (its radius is
            // not scaled): its pixels may show the edge's colours or those beside it a few pixels on
            const double u = (i - a.x) * fx, v = (j - a.y) * fy;
            bool edge = false;
            for (const Shade &sh : m.shades)
                edge |=
                    u >= sh.x - 1 && v >= sh.y - 1 && u < sh.x + sh.plane.w + 1 && v < sh.y + sh.plane.h + 1;
            return near(i, j, got, edge ? 4 : 1) ? std::string() : hex(got) + " not near its place";
        });
    }

    static test_util::Xvfb *server;
    Window window = 0;
};

test_util::Xvfb *ScaledMatrix::server = nullptr;

TEST_P(ScaledMatrix, EveryStepShowsThePictureInTheScaledArea) {
    const Cell c = GetParam();
    const std::vector<Step> s = steps();
    qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                listing(s) + "RETURN r0, 1, 0\n.end\n");
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    d.display.x = 0, d.display.y = 0;
    d.display.width = 320, d.display.height = 200;
    d.display.color = BACKGROUND;
    std::snprintf(d.display.title, sizeof d.display.title, "matrix");
    a.declared.insert(a.declared.begin(), d);
    put("a.qma", qmapplet::build(a));
    put("v.cdxl", cdxl_test::three_pictures(0));
    e2e::install_with_sdl_input(dir, QM_PLAYER_PATH);
    put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
    std::vector<std::string> args = {"-QUIET", "-PRINTERROR", "-FORCEFLUSH", "-SIZEABLE"};
    if (c.mode != NONE)
        args.insert(args.end(), {c.mode == AUTO ? "-AUTOSCALE" : "-LAYERSCALE", "-SCALEWIDTH",
                                 std::to_string(SCALED_W), "-SCALEHEIGHT", std::to_string(SCALED_H)});
    if (c.kept) args.push_back("-KEEPPROPORTIONS");
    args.push_back(path("a.qma"));

    test_util::Outcome r;
    std::atomic<bool> ended{false};
    std::thread player([&] {
        r = test_util::run_program(path("QuillmerePlayer"), args, dir,
                                   {"DISPLAY=" + server->display(), "SDL_VIDEODRIVER=x11",
                                    "SDL_AUDIODRIVER=dummy",
                                    "LSAN_OPTIONS=suppressions=" + path("lsan.supp")});
        ended = true;
    });
    Display *x = XOpenDisplay(server->display().c_str());
    EXPECT_NE(x, nullptr);
    Model m{{BACKGROUND, {}}, 320, 200, c.mode};
    for (size_t n = 0; n < s.size() && x; n++) {
        const bool reached = wait_for_line("step " + std::to_string(n), ended);
        EXPECT_TRUE(reached) << "step " << n << " (" << s[n].name << ") was not reached";
        if (!reached) break;
        s[n].change(m);
        check(s[n], n, m, x);
        put("go" + std::to_string(n), "");
    }
    // a run stopped early goes on to its end
    for (size_t n = 0; n < s.size(); n++)
        put("go" + std::to_string(n), "");
    player.join();
    if (x) XCloseDisplay(x);
    EXPECT_EQ(r.status, 0) << r;
}

INSTANTIATE_TEST_SUITE_P(ScaleModes, ScaledMatrix,
                         ::testing::Values(Cell{NONE, false}, Cell{NONE, true}, Cell{AUTO, false},
                                           Cell{AUTO, true}, Cell{LAYER, false}, Cell{LAYER, true}),
                         [](const ::testing::TestParamInfo<Cell> &i) {
                             return std::string(mode_name(i.param.mode)) +
                                    (i.param.kept ? "_kept" : "_stretched");
                         });

} // namespace
} // namespace scaled_matrix_e2e
