// Displays of whole applets under SDL's offscreen driver: the capture player writes every open
// window's pixels at shutdown, and the tests compare them with the colours the applet declared, placed
// by the scaling rule (the picture's pixel at floor(x * source / target) for each window pixel of the
// fitted area, black margins around it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "display/display_mode.h"
#include "e2e/e2e_util.h"
#include "objects/palette_std.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

using e2e::read_capture;
using e2e::Window;

// A main chunk that only returns.
const char empty_main[] = ".function main\n.source \"@main.qws\"\n.line 1\nRETURN r0, 1, 0\n.end\n";

qmapplet::Declared display(int id, int width, int height, uint32_t colour) {
    qmapplet::Declared d(DECLARED_DISPLAY, id);
    d.display.width = width;
    d.display.height = height;
    d.display.color = colour;
    return d;
}

class DisplayApplets : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-display-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }

    test_util::Outcome run(const qmapplet::Applet &a, const std::vector<std::string> &env = {}) {
        put("a.qma", qmapplet::build(a));
        std::vector<std::string> all = {"QMT_CAPTURE=" + path("capture")};
        all.insert(all.end(), env.begin(), env.end());
        return test_util::run_program(QM_CAPTURE_PLAYER, {"-QUIET", path("a.qma")}, dir, all);
    }
    std::vector<Window> windows() { return read_capture(path("capture")); }
};

TEST_F(DisplayApplets, DeclaredDisplayShowsItsFillInEveryPixel) {
    qmapplet::Applet a = test_util::main_applet(empty_main);
    a.declared.push_back(display(1, 320, 240, 0x336699));
    const test_util::Outcome r = run(a);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, 320);
    ASSERT_EQ(w[0].height, 240);
    EXPECT_EQ(w[0].count_wrong([](int, int) { return 0x336699u; }), 0);
}

TEST_F(DisplayApplets, LoneHiddenDisplayOpensNoWindow) {
    qmapplet::Applet a = test_util::main_applet(empty_main);
    qmapplet::Declared d = display(1, 320, 240, 0x336699);
    d.display.flags |= DISPFLAG_HIDDEN;
    a.declared.push_back(d);
    const test_util::Outcome r = run(a);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_TRUE(windows().empty());
}

TEST_F(DisplayApplets, WindowThatCannotOpenReports1010) {
    qmapplet::Applet a = test_util::main_applet(empty_main);
    a.declared.push_back(display(1, 320, 240, 0x336699));
    // a video driver that shows no window: the window cannot be made
    const test_util::Outcome r = run(a, {"SDL_VIDEODRIVER=quillmere-none"});
    EXPECT_EQ(r.status, 1) << r;
    EXPECT_NE(r.err.find("Unable to open window!"), std::string::npos) << r;
}

// The mode question answered with its last button, Cancel, ends the program quietly: no window, no
// report, status 0. The requester adapter plug-in answers it and logs what it was asked.
TEST_F(DisplayApplets, ModeQuestionCancelledEndsQuietly) {
    fs::create_directory(path("Plugins"));
    fs::copy_file(QM_CAPTURE_PLAYER, path("QuillmerePlayer"));
    fs::copy_file(QM_REQ_ADAPTER_SELF, path("Plugins/req_adapter_self.qmp"));
    put("answers", "number 0\n");
    qmapplet::Applet a = test_util::main_applet(empty_main);
    a.declared.push_back(qmapplet::Declared(DECLARED_PLUGIN, 1, "req_adapter_self"));
    qmapplet::Declared d = display(1, 320, 240, 0x336699);
    d.display.mode.mode = DISPMODE_ASK;
    a.declared.push_back(d);
    put("a.qma", qmapplet::build(a));
    const test_util::Outcome r =
        test_util::run_program(path("QuillmerePlayer"), {"-QUIET", path("a.qma")}, dir,
                               {"QMT_CAPTURE=" + path("capture"), "QMT_REQ_ANSWERS=" + path("answers"),
                                "QMT_REQ_LOG=" + path("log")});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.err, "") << r;
    EXPECT_NE(get("log").find("Please select desired display mode!"), std::string::npos) << get("log");
    EXPECT_TRUE(windows().empty());
}

// A full screen smaller than the monitor gets a borderless backfill window over the whole monitor in
// the backfill's colour; the display's own window shows the display's fill.
TEST_F(DisplayApplets, FullScreenSmallerThanTheMonitorHasAColourBackfill) {
    qmapplet::Applet a = test_util::main_applet(empty_main);
    qmapplet::Declared d = display(1, 320, 240, 0x336699);
    d.display.mode.mode = DISPMODE_FULLSCREEN;
    d.display.mode.backfill.type = BACKFILL_COLOR;
    d.display.mode.backfill.color = 0xAA5500;
    a.declared.push_back(d);
    const test_util::Outcome r = run(a);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 2u);
    // windows are listed in the order their displays were made: the declared one, then its backfill
    const Window &own = w[0], &fill = w[1];
    EXPECT_EQ(own.width, 320);
    EXPECT_EQ(own.height, 240);
    EXPECT_EQ(own.count_wrong([](int, int) { return 0x336699u; }), 0);
    EXPECT_GT(fill.width, own.width);
    EXPECT_GT(fill.height, own.height);
    EXPECT_EQ(fill.count_wrong([](int, int) { return 0xAA5500u; }), 0);
}

// An auto-scaled 320 x 200 picture in an 800 x 600 window keeps its proportions: 800 x 500 with
// 50-pixel bars above and below. Each window pixel of the fitted area shows the picture's pixel at
// floor(x * 320 / 800), floor((y - 50) * 200 / 500): one colour here, so the area is that colour.
TEST_F(DisplayApplets, AutoScaledDisplayKeepsProportionsWithBars) {
    qmapplet::Applet a = test_util::main_applet(empty_main);
    qmapplet::Declared d = display(1, 320, 200, 0xC08040);
    d.display.scale_width = 800;
    d.display.scale_height = 600;
    d.display.flags |= DISPFLAG_AUTOSCALE | DISPFLAG_KEEPPROPORTIONS;
    a.declared.push_back(d);
    const test_util::Outcome r = run(a);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, 800);
    ASSERT_EQ(w[0].height, 600);
    EXPECT_EQ(w[0].count_wrong([](int, int y) { return y >= 50 && y < 550 ? 0xC08040u : 0u; }), 0)
        << "top-left of the picture: " << std::hex << w[0].at(0, 50) << ", bar: " << w[0].at(0, 0);
}

// A 24-bit bottom-up BMP whose every pixel differs: colour (x << 8) | y.
std::string patterned_bmp(int width, int height) {
    const int row = (width * 3 + 3) & ~3;
    std::string f(54 + size_t(row) * size_t(height), '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            f[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
    };
    f[0] = 'B', f[1] = 'M';
    put32(2, uint32_t(f.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(width));
    put32(22, uint32_t(height));
    f[26] = 1, f[28] = 24;
    put32(34, uint32_t(row) * uint32_t(height));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const uint32_t c = (uint32_t(x) << 8) | uint32_t(y);
            const size_t at = 54 + size_t(height - 1 - y) * size_t(row) + size_t(x) * 3;
            f[at] = char(c & 0xFF), f[at + 1] = char((c >> 8) & 0xFF), f[at + 2] = char((c >> 16) & 0xFF);
        }
    return f;
}

// Where the window of an auto-scaled display samples a source of src pixels for an area of dst pixels:
// 16.16 positions per target index. Nearest: k * src / dst, truncated (the window-to-picture mapping).
// Smoothed, as the scaling kernel: trunc((src - 1) * 65536 / (dst - 1)) per step, capped below
// src * 65536.
std::vector<int64_t> nearest_positions(int src, int dst) {
    std::vector<int64_t> pos(static_cast<size_t>(dst));
    for (int k = 0; k < dst; k++)
        pos[size_t(k)] = (int64_t(k) * src / dst) << 16;
    return pos;
}
std::vector<int64_t> smooth_positions(int src, int dst) {
    const int64_t step = int64_t(double(src - 1) * 65536.0 / double(dst - 1));
    std::vector<int64_t> pos(static_cast<size_t>(dst));
    for (int k = 0; k < dst; k++)
        pos[size_t(k)] = std::min(int64_t(k) * step, int64_t(src) * 65536 - 1);
    return pos;
}

// The patterned picture's colour at a source position, bilinear per channel in integers with floor
// shifts (fractions are 0 for nearest positions, which then read the top-left pixel alone).
uint32_t sample_pattern(int64_t px, int64_t py, int width, int height) {
    const int sx = int(px >> 16), sy = int(py >> 16);
    const int nx = sx < width - 1 ? sx + 1 : sx, ny = sy < height - 1 ? sy + 1 : sy;
    const int64_t fx = px & 0xFFFF, fy = py & 0xFFFF;
    auto colour = [](int x, int y) { return (uint32_t(x) << 8) | uint32_t(y); };
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        auto c = [&](int x, int y) { return int64_t((colour(x, y) >> shift) & 0xFF); };
        const int64_t top = c(sx, sy) + (((c(nx, sy) - c(sx, sy)) * fx) >> 16);
        const int64_t bottom = c(sx, ny) + (((c(nx, ny) - c(sx, ny)) * fx) >> 16);
        out |= uint32_t(top + (((bottom - top) * fy) >> 16)) << shift;
    }
    return out;
}

// An auto-scaled 320 x 200 picture whose pixels all differ, in an 800 x 600 window with
// keepproportions: stretched to 800 x 500 between 50-pixel black bars, each pixel of the fitted area
// the kernel's sample of the picture, so a misplaced or mixed sample shows.
class ScaledPicture : public DisplayApplets, public ::testing::WithParamInterface<bool> {};

TEST_P(ScaledPicture, WindowShowsTheKernelsSamples) {
    const bool smooth = GetParam();
    qmapplet::Applet a = test_util::main_applet(empty_main);
    qmapplet::Declared pic(DECLARED_BGPIC, 1, "pattern.bmp");
    pic.data = patterned_bmp(320, 200);
    a.declared.push_back(pic);
    qmapplet::Declared d = display(1, 320, 200, 0);
    d.display.bgpic = 1;
    d.display.scale_width = 800;
    d.display.scale_height = 600;
    d.display.flags |= DISPFLAG_AUTOSCALE | DISPFLAG_KEEPPROPORTIONS | (smooth ? uint32_t(DISPFLAG_SMOOTHSCALE) : 0u);
    a.declared.push_back(d);
    const test_util::Outcome r = run(a);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, 800);
    ASSERT_EQ(w[0].height, 600);
    const std::vector<int64_t> cols = smooth ? smooth_positions(320, 800) : nearest_positions(320, 800);
    const std::vector<int64_t> rows = smooth ? smooth_positions(200, 500) : nearest_positions(200, 500);
    int wrong = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < 600; y++)
        for (int x = 0; x < 800; x++) {
            uint32_t want = 0;
            if (y >= 50 && y < 550) want = sample_pattern(cols[size_t(x)], rows[size_t(y - 50)], 320, 200);
            if (w[0].at(x, y) != want && wrong++ == 0) first_x = x, first_y = y;
        }
    EXPECT_EQ(wrong, 0) << r << "first wrong pixel " << first_x << ", " << first_y << ": " << std::hex
                        << (first_x >= 0 ? w[0].at(first_x, first_y) : 0);
}

INSTANTIATE_TEST_SUITE_P(Sampling, ScaledPicture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Smooth" : "Nearest"; });

// A display made by the script with a standard palette and a fill pen shows the pen's colour of that
// palette in every pixel of its window.
TEST_F(DisplayApplets, PaletteDisplayShowsItsPensColour) {
    uint32_t colours[256];
    int depth = 0;
    ASSERT_TRUE(standard_palette(PALETTE_CGA, colours, &depth));
    const char main[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "createdisplay"
LOADCONST r1, 2
TABLE_NEW r2, 0, 4
INDEX_SET r2, "width", 64
INDEX_SET r2, "height", 48
INDEX_SET r2, "palette", -999
INDEX_SET r2, "fillpen", 4
CALL r0, 3, 1
GLOBAL_GET r0, "opendisplay"
LOADCONST r1, 2
CALL r0, 2, 1
RETURN r0, 1, 0
.end
)";
    qmapplet::Applet a = test_util::main_applet(main);
    qmapplet::Declared hidden = display(1, 32, 32, 0);
    hidden.display.flags |= DISPFLAG_HIDDEN;
    a.declared.push_back(hidden);
    const test_util::Outcome r = run(a);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    ASSERT_EQ(w[0].width, 64);
    ASSERT_EQ(w[0].height, 48);
    EXPECT_EQ(w[0].count_wrong([&](int, int) { return colours[4] & 0xFFFFFFu; }), 0)
        << std::hex << "pen 4 is " << colours[4] << ", the window shows " << w[0].at(0, 0);
}

// Choosing an item of the menu bar drawn in the window: a click on the title "File" in the strip at
// the top opens its list, a click on the list's second row chooses "Open" (id "openitem"), and the
// applet's OnMenuSelect handler prints the display, the item's id and its selected state, then ends.
// The sdlinput plug-in pushes the clicks as the window system would.
TEST_F(DisplayApplets, ChosenMenuItemReachesOnMenuSelectWithItsId) {
    e2e::install_with_sdl_input(dir, QM_PLAYER_PATH);
    auto click = [](int x, int y) {
        return "GLOBAL_GET r0, \"sdlinput\"\nINDEX_GET r0, r0, \"click\"\nLOADCONST r1, " + std::to_string(x) +
               "\nLOADCONST r2, " + std::to_string(y) + "\nCALL r0, 3, 1\n";
    };
    // title "File" from x 2, 4 characters of 8 points plus 6 either side; its list from y 12 (the
    // strip's height), rows of 12 after a 1-point border: "New" at 13, "Open" at 25
    const std::string main = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
MAKECLOSURE r2, on_menu
INDEX_SET r1, "onmenuselect", r2
CALL r0, 2, 1
)" + click(10, 6) + click(20, 30) +
                             R"(wait:
GLOBAL_GET r0, "waitevent"
CALL r0, 1, 1
JUMP wait
RETURN r0, 1, 0
.function on_menu
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
INDEX_GET r3, r0, "id"
INDEX_GET r4, r0, "item"
INDEX_GET r5, r0, "selected"
CALL r1, 5, 1
GLOBAL_GET r1, "end"
CALL r1, 1, 1
RETURN r0, 1, 0
.end
.end
)";
    qmapplet::Applet a = test_util::main_applet(main);
    qmapplet::Declared menu(DECLARED_MENU, 1);
    qmapplet::MenuItem file;
    file.title = "File";
    qmapplet::MenuItem item_new, item_open;
    item_new.title = "New", item_new.id = "newitem";
    item_open.title = "Open", item_open.id = "openitem";
    file.children = {item_new, item_open};
    menu.menu = {file};
    a.declared.push_back(menu);
    qmapplet::Declared d = display(1, 320, 240, 0x336699);
    d.display.x = d.display.y = 0;
    d.display.menu = 1;
    a.declared.push_back(d);
    put("a.qma", qmapplet::build(a));
    const test_util::Outcome r = e2e::run_installed(dir, path("a.qma"));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnMenuSelect 1 openitem 0\n") << r;
}

} // namespace
