// A user's resize of a display drawn on without layers, in every scale mode, in a real window of a
// private X server: the script draws boxes straight on the display, the user makes the window larger,
// the script draws another box, the user makes it smaller and of another shape. Without scaling the
// picture takes the window's size and what was drawn goes (the script hears SizeWindow and redraws, as
// the guide says); auto scaling keeps the picture and what was drawn on it, stretched into the window
// (fitted between margins when the proportions are kept); layer scaling keeps it too, drawn as layers.
// After every step the window's own pixels (XGetImage) are its snapshot, the display snapshot is the
// picture drawn, and the window snapshot shows the display snapshot in the scaled area.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "display/pixel_util.h"
#include "e2e/scaled_fixture.h"
#include "test_util/png_words.h"
#include "test_util/x11_window.h"
#include "test_util/xvfb.h"

namespace scaled_resize_matrix_e2e {
namespace {

using e2e::qasm_call;
using namespace scaled_e2e;

constexpr uint32_t BACKGROUND = 0x203040;
constexpr int NONE = 0, AUTO = 1, LAYER = 2;
constexpr int PICTURE_W = 320, PICTURE_H = 200;

struct Cell {
    int mode;
    bool kept; // keepproportions
};

const char *cell_name(const Cell &c) {
    return c.mode == NONE ? "none" : c.mode == LAYER ? "layer" : c.kept ? "auto_kept" : "auto_stretched";
}

// The picture the steps leave and its size.
struct Model {
    Scene picture;
    int width, height;
};

struct Step {
    std::string name, code;
    int window_w, window_h; // the user's window size the step makes, 0 for none
    std::vector<Box> boxes; // the boxes the step draws
};

// A snapshot or a window's pixels, 0x00RRGGBB.
struct Pixels {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFFu; }
    bool same(const Pixels &o) const {
        if (width != o.width || height != o.height || px.size() != o.px.size()) return false;
        for (size_t i = 0; i < px.size(); i++)
            if ((px[i] ^ o.px[i]) & 0xFFFFFFu) return false;
        return true;
    }
};

// Where the picture lies in a window of the frame's size: all of it, or its shape fitted and centred
// (the odd pixel of the margins right or below).
struct Placed {
    int x, y, w, h;
};
Placed place(int frame_w, int frame_h, int pic_w, int pic_h, bool kept) {
    if (!kept) return {0, 0, frame_w, frame_h};
    const int64_t fitted_h = int64_t(frame_w) * pic_h / pic_w;
    const int w = fitted_h > frame_h ? int(int64_t(frame_h) * pic_w / pic_h) : frame_w;
    const int h = fitted_h > frame_h ? frame_h : int(fitted_h);
    return {(frame_w - w) / 2, (frame_h - h) / 2, w, h};
}

class ScaledResizeMatrix : public ::testing::TestWithParam<Cell>, protected test_util::TempDir {
  protected:
    static void SetUpTestSuite() {
        if (!test_util::Xvfb::installed()) return;
        server = new test_util::Xvfb;
        if (!server->start("1024x768x24")) {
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
        make_dir("/tmp/qm-resize-matrix-e2e-XXXXXX");
    }
    void TearDown() override { remove_dir(); }

    static std::vector<Step> steps() {
        auto box = [](const Box &b) {
            return qasm_call("box", {std::to_string(b.x), std::to_string(b.y), std::to_string(b.w),
                                     std::to_string(b.h), std::to_string(b.colour)});
        };
        auto resize = [](int w, int h, const std::string &label) {
            return e2e::input("resize", {std::to_string(w), std::to_string(h)}) +
                   e2e::wait_for_window_width(w, label) + qasm_call("checkevents", {});
        };
        const Box green{20, 30, 40, 25, GREEN}, red{100, 100, 60, 50, RED}, blue{200, 150, 30, 20, BLUE};
        return {
            {"boxes drawn", qasm_call("setfillstyle", {"1"}) + box(green) + box(red), 0, 0, {green, red}},
            {"a user's resize to 800 x 600", resize(800, 600, "larger"), 800, 600, {}},
            {"a box drawn after it", box(blue), 0, 0, {blue}},
            {"a user's resize to 500 x 260", resize(500, 260, "smaller"), 500, 260, {}},
        };
    }

    // main: each step, its two snapshots, a line on standard output and a wait for the go-ahead; the
    // SizeWindow handler prints the size it hears of
    std::string listing(const std::vector<Step> &s) {
        std::string code = e2e::handle("sizewindow", "on_size");
        for (size_t n = 0; n < s.size(); n++) {
            const std::string k = std::to_string(n);
            code += s[n].code + qasm_call("savesnapshot", {"\"" + path("w" + k + ".png") + "\"", "0", "1"}) +
                    qasm_call("savesnapshot", {"\"" + path("d" + k + ".png") + "\"", "1", "1"}) +
                    qasm_call("debugprint", {"\"step " + k + "\""}) +
                    e2e::wait_for_file(path("go" + k), "go" + k);
        }
        return code + ".function on_size\n.params 1\nGLOBAL_GET r1, \"debugprint\"\nLOADCONST r2, \"size\"\n"
                      "INDEX_GET r3, r0, \"width\"\nINDEX_GET r4, r0, \"height\"\nCALL r1, 4, 1\n"
                      "RETURN r0, 1, 0\n.end\n";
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

    Pixels load(const std::string &file) {
        Pixels p;
        p.px = test_util::png_words(path(file), &p.width, &p.height);
        return p;
    }

    // The window's own pixels once they are the snapshot's (the player presents its changes at its next
    // pass of events), else the last ones read.
    Pixels window_pixels(Display *x, const Pixels &want) {
        Pixels got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            if (!window) window = test_util::find_x_window(x, "resize matrix");
            if (window) got.px = test_util::x_window_pixels(x, window, &got.width, &got.height);
            if (got.same(want)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return got;
    }

    // Counts the pixels of the image of the size where wrong(x, y) says something, reporting three.
    template <typename F>
    void expect_image(const std::string &what, const Pixels &got, int w, int h, F wrong) {
        ASSERT_EQ(got.width, w) << what;
        ASSERT_EQ(got.height, h) << what;
        int count = 0;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                if (const std::string why = wrong(x, y); !why.empty() && count++ < 3)
                    ADD_FAILURE() << what << " at " << x << ", " << y << ": " << why;
        EXPECT_EQ(count, 0) << what;
    }

    static std::string hex(uint32_t v) {
        char b[16];
        std::snprintf(b, sizeof b, "%06x", unsigned(v));
        return b;
    }

    void check(const Step &step, size_t n, const Model &m, int frame_w, int frame_h, Display *x) {
        const Cell c = GetParam();
        SCOPED_TRACE("step " + std::to_string(n) + ": " + step.name);
        const std::string k = std::to_string(n);
        const Pixels win = load("w" + k + ".png"), disp = load("d" + k + ".png");
        auto same_as = [](uint32_t got, uint32_t want) {
            return got == want ? std::string() : hex(got) + " for " + hex(want);
        };
        const Pixels shown = window_pixels(x, win);
        expect_image("the window against its snapshot", shown, win.width, win.height,
                     [&](int i, int j) { return same_as(shown.at(i, j), win.at(i, j)); });
        expect_image("the display snapshot", disp, m.width, m.height,
                     [&](int i, int j) { return same_as(disp.at(i, j), m.picture.at(i, j)); });
        if (c.mode == NONE) {
            expect_image("the unscaled window", win, m.width, m.height,
                         [&](int i, int j) { return same_as(win.at(i, j), m.picture.at(i, j)); });
            return;
        }
        const Placed a = place(frame_w, frame_h, m.width, m.height, c.kept);
        const AutoScaled stretched{m.picture, m.width, m.height, a.w, a.h, a.x, a.y};
        // under layer scaling each box is drawn again at the scale: a window pixel shows the colour of a
        // picture pixel within one window pixel of where it maps
        auto near = [&](int i, int j, uint32_t colour) {
            auto range = [](int v, int from, int size, int to) {
                const double f = double(to) / size;
                return std::pair<int, int>{std::max(0, int(std::floor((v - from - 1) * f))),
                                           std::min(to - 1, int(std::floor((v - from + 2) * f - 1e-9)))};
            };
            const auto [u0, u1] = range(i, a.x, a.w, m.width);
            const auto [v0, v1] = range(j, a.y, a.h, m.height);
            for (int v = v0; v <= v1; v++)
                for (int u = u0; u <= u1; u++)
                    if (m.picture.at(u, v) == colour) return true;
            return false;
        };
        expect_image("the window", win, frame_w, frame_h, [&](int i, int j) {
            const uint32_t got = win.at(i, j);
            const bool inside = i >= a.x && j >= a.y && i < a.x + a.w && j < a.y + a.h;
            if (c.mode == AUTO || !inside) return same_as(got, stretched(i, j));
            return near(i, j, got) ? std::string() : hex(got) + " not near its place";
        });
    }

    static test_util::Xvfb *server;
    ::Window window = 0;
};

test_util::Xvfb *ScaledResizeMatrix::server = nullptr;

TEST_P(ScaledResizeMatrix, WhatWasDrawnFollowsTheScaleMode) {
    const Cell c = GetParam();
    const std::vector<Step> s = steps();
    qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                listing(s) + "RETURN r0, 1, 0\n.end\n");
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    d.display.x = 0, d.display.y = 0;
    d.display.width = PICTURE_W, d.display.height = PICTURE_H;
    d.display.color = BACKGROUND;
    std::snprintf(d.display.title, sizeof d.display.title, "resize matrix");
    a.declared.insert(a.declared.begin(), d);
    put("a.qma", qmapplet::build(a));
    e2e::install_with_sdl_input(dir, QM_PLAYER_PATH);
    put("lsan.supp", "leak:libdbus-1.so\n"); // SDL's X11 driver keeps a block of libdbus for good
    // scaled at 2 to begin with
    std::vector<std::string> args = {"-QUIET", "-PRINTERROR", "-FORCEFLUSH", "-SIZEABLE"};
    if (c.mode != NONE)
        args.insert(args.end(),
                    {c.mode == AUTO ? "-AUTOSCALE" : "-LAYERSCALE", "-SCALEWIDTH",
                     std::to_string(2 * PICTURE_W), "-SCALEHEIGHT", std::to_string(2 * PICTURE_H)});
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
    Model m{{BACKGROUND, {}}, PICTURE_W, PICTURE_H};
    int frame_w = c.mode == NONE ? PICTURE_W : 2 * PICTURE_W,
        frame_h = c.mode == NONE ? PICTURE_H : 2 * PICTURE_H;
    for (size_t n = 0; n < s.size() && x; n++) {
        const bool reached = wait_for_line("step " + std::to_string(n), ended);
        EXPECT_TRUE(reached) << "step " << n << " (" << s[n].name << ") was not reached";
        if (!reached) break;
        if (s[n].window_w) {
            frame_w = s[n].window_w, frame_h = s[n].window_h;
            // without scaling the picture takes the window's size, as it is filled
            if (c.mode == NONE) m = {{BACKGROUND, {}}, frame_w, frame_h};
        }
        m.picture.boxes.insert(m.picture.boxes.end(), s[n].boxes.begin(), s[n].boxes.end());
        check(s[n], n, m, frame_w, frame_h, x);
        put("go" + std::to_string(n), "");
    }
    // a run stopped early goes on to its end
    for (size_t n = 0; n < s.size(); n++)
        put("go" + std::to_string(n), "");
    player.join();
    if (x) XCloseDisplay(x);
    EXPECT_EQ(r.status, 0) << r;
    // only the display that takes the window's size tells its script
    std::vector<std::string> sizes;
    for (const std::string &l : lines(r.out))
        if (l.rfind("size ", 0) == 0) sizes.push_back(l);
    const std::vector<std::string> told = {"size 800 600", "size 500 260"};
    EXPECT_EQ(sizes, c.mode == NONE ? told : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(ScaleModes, ScaledResizeMatrix,
                         ::testing::Values(Cell{NONE, false}, Cell{AUTO, false}, Cell{AUTO, true},
                                           Cell{LAYER, false}),
                         [](const ::testing::TestParamInfo<Cell> &i) {
                             return std::string(cell_name(i.param));
                         });

} // namespace
} // namespace scaled_resize_matrix_e2e
