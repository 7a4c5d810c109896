// The fixture of the applets about scaled displays: pictures of boxes as the scaling rules show them
// (layer scaling: every box at its place and size times the factors; auto scaling: the window pixel x
// shows the picture's pixel x times its width over the window's, truncated), and the capture player
// run on a declared black display that the player options scale, with its window and display snapshots
// checked.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "display/pixel_util.h"
#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "e2e/scaled_applet.h"
#include "test_util/png_words.h"

namespace scaled_e2e {

using e2e::qasm_call;

constexpr uint32_t RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF;
constexpr int CROSSFADE = 115;

struct Box {
    int x, y, w, h;
    uint32_t colour;
};

// A picture of one colour with boxes on it, later ones in front.
struct Scene {
    uint32_t background;
    std::vector<Box> boxes;
    uint32_t at(int x, int y) const {
        uint32_t c = background;
        for (const Box &b : boxes)
            if (x >= b.x && y >= b.y && x < b.x + b.w && y < b.y + b.h) c = b.colour;
        return c;
    }
    // The scene as a layer-scaled display shows it: every box at its place and size times the factors.
    Scene layer_scaled(double sx, double sy) const {
        Scene s{background, {}};
        for (const Box &b : boxes)
            s.boxes.push_back({int(std::trunc(b.x * sx)), int(std::trunc(b.y * sy)),
                               int(std::trunc(b.w * sx)), int(std::trunc(b.h * sy)), b.colour});
        return s;
    }
};

// The window of an auto-scaled display: the w x h picture stretched to sw x sh at left, top, each window
// pixel showing the picture's pixel the window-to-picture mapping names. With KERNEL, the picture as the
// nearest scaling kernel scales it (a picture's images made at another size).
enum Sampling { WINDOW, KERNEL };
struct AutoScaled {
    const Scene &scene;
    int left, top;
    std::vector<int> columns, rows; // the picture's column and row each of the area's shows
    AutoScaled(const Scene &scene, int w, int h, int sw, int sh, int left = 0, int top = 0,
               Sampling s = WINDOW)
        : scene(scene), left(left), top(top), columns(size_t(sw)), rows(size_t(sh)) {
        for (int k = 0; k < sw; k++)
            columns[size_t(k)] =
                s == KERNEL ? testpx::nearest_column(k, w, sw) : testpx::area_pixel(k, w, sw);
        for (int k = 0; k < sh; k++)
            rows[size_t(k)] = s == KERNEL ? testpx::nearest_row(k, h, sh) : testpx::area_pixel(k, h, sh);
    }
    uint32_t operator()(int x, int y) const {
        const int64_t u = int64_t(x) - left, v = int64_t(y) - top;
        if (u < 0 || v < 0 || u >= int64_t(columns.size()) || v >= int64_t(rows.size())) return 0;
        return scene.at(columns[size_t(u)], rows[size_t(v)]);
    }
};

// r0 = GetAttribute(type, id, attribute)
inline std::string get_attribute(int type, int id, int attribute) {
    std::string call =
        qasm_call("getattribute", {std::to_string(type), std::to_string(id), std::to_string(attribute)});
    call.replace(call.rfind(", 1\n"), 4, ", 2\n");
    return call;
}
// prints r0
inline std::string print_r0() {
    return "COPY r10, r0\nGLOBAL_GET r0, \"debugprint\"\nCOPY r1, r10\nCALL r0, 2, 1\n";
}

// The GetAttribute results an applet prints, one per line.
inline std::vector<std::string> lines(const std::string &out) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) v.push_back(line);
    return v;
}

class ScaledDisplayApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-scaled-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    // the declared display's size and colour
    int display_width = 640, display_height = 480;
    uint32_t display_colour = 0x000000;

    // main's code (without its RETURN) and further functions, on a declared black display that the
    // player options scale; with sdlinput, the capture player runs beside that plug-in
    test_util::Outcome run_scaled(const std::string &code, const std::vector<std::string> &options,
                                  const std::string &functions = "", bool sdlinput = false) {
        // the handlers are nested functions of main
        qmapplet::Applet a = test_util::main_applet(".function main\n.source \"@main.qws\"\n.line 1\n" +
                                                    code + functions + "RETURN r0, 1, 0\n.end\n");
        qmapplet::Declared d(DECLARED_DISPLAY, 1);
        d.display.width = display_width;
        d.display.height = display_height;
        d.display.color = display_colour;
        a.declared.insert(a.declared.begin(), d);
        put("a.qma", qmapplet::build(a));
        std::string player = QM_CAPTURE_PLAYER;
        if (sdlinput) {
            if (!std::filesystem::exists(path("QuillmerePlayer")))
                e2e::install_with_sdl_input(dir, QM_CAPTURE_PLAYER);
            player = path("QuillmerePlayer");
        }
        std::vector<std::string> args = {"-QUIET", "-PRINTERROR"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(path("a.qma"));
        std::vector<std::string> env = e2e::offscreen_env();
        for (const std::string &o : env_override) {
            const std::string key = o.substr(0, o.find('=') + 1);
            std::erase_if(env, [&](const std::string &e) { return e.compare(0, key.size(), key) == 0; });
            env.push_back(o);
        }
        env.push_back("QMT_CAPTURE=" + path("capture"));
        return test_util::run_program(player, args, dir, env);
    }

    // A red 100 x 100 brush shown at 150, 120 with layers on.
    static std::string red_layer() {
        return qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "100", "100", "0xFF0000"}) +
               qasm_call("displaybrush", {"1", "150", "120"});
    }
    static Box red_box() { return {150, 120, 100, 100, RED}; }

    // the code that saves the display's snapshot n (SNAPDISPLAY) as d<n>.png
    std::string snap_display(int n) {
        return qasm_call("savesnapshot", {"\"" + path("d" + std::to_string(n) + ".png") + "\"", "1", "1"});
    }

    // The window snapshot n (s<n>.png) or, with display, the display snapshot n (d<n>.png).
    template <typename F> void expect_snapshot(int n, int width, int height, F want, bool display = false) {
        const std::string name = (display ? "d" : "s") + std::to_string(n) + ".png";
        int sw = 0, sh = 0;
        const std::vector<uint32_t> px = test_util::png_words(path(name), &sw, &sh);
        ASSERT_EQ(sw, width) << name;
        ASSERT_EQ(sh, height) << name;
        int wrong = 0;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                const uint32_t got = px[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF, w = want(x, y);
                if (got != w && wrong++ < 3)
                    ADD_FAILURE() << name << " at " << x << ", " << y << ": " << std::hex << got
                                  << " instead of " << w;
            }
        EXPECT_EQ(wrong, 0) << name;
    }
    void expect_snapshot(int n, int width, int height, const Scene &scene, bool display = false) {
        expect_snapshot(
            n, width, height, [&](int x, int y) { return scene.at(x, y); }, display);
    }
    // The window the player left open at the end has the size of the display's last snapshot.
    void expect_window(int width, int height) {
        const std::vector<e2e::Window> w = windows();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].width, width);
        EXPECT_EQ(w[0].height, height);
    }
    // The window the player left open shows want(x, y) at every pixel.
    template <typename F> void expect_window_shows(int width, int height, F want) {
        const std::vector<e2e::Window> w = windows();
        ASSERT_EQ(w.size(), 1u);
        ASSERT_EQ(w[0].width, width);
        ASSERT_EQ(w[0].height, height);
        EXPECT_EQ(w[0].count_wrong(want), 0) << "the window's pixels";
    }
};

} // namespace scaled_e2e
