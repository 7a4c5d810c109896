// The bundled demo (demo/applet.qasm, packed by the build as demo.qma) played from start to end by the
// built player under SDL's offscreen video and dummy audio drivers, ten times faster (QM_DEMO_FAST): it
// ends by itself with status 0 after one console line per scene, and the snapshot it saves
// (QM_DEMO_SNAPSHOT) shows the gradient background, the logo where the layer moves left it and the
// built-in font's text, each pixel computed here from the gradient formula, the PNG and the glyph.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_util.h"
#include "test_util/png_words.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

// The second picture's linear gradient from the top edge (angle 0) of a picture h rows high, at row y:
// t = trunc((y * 65536 + 32768) * H / H^2), weight w = (t * recip) >> 16 with recip = (0x8000 +
// 0x1000000) / 0x10000, each channel ((256 - w) * start + w * end) >> 8.
uint32_t demo_gradient_at(uint32_t start, uint32_t end, int h, int y) {
    const double dy = h, l2 = double(h) * h;
    const int64_t t = int64_t((double(y) * 65536 + 32768) * dy / l2);
    const int64_t recip = (0x10000 / 2 + 0x1000000) / 0x10000;
    const int64_t w = (t * recip) >> 16;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int64_t a = start >> shift & 0xFF, b = end >> shift & 0xFF;
        out |= uint32_t(((256 - w) * a + w * b) >> 8) << shift;
    }
    return out;
}

class DemoApplet : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { make_dir("/tmp/qm-demo-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

TEST_F(DemoApplet, PlaysEveryScenePrintsItsLinesAndSnapshotsTheWindow) {
    const std::string snap = path("demo.png");
    std::vector<std::string> env = e2e::offscreen_env();
    env.push_back("QM_DEMO_FAST=1");
    env.push_back("QM_DEMO_SNAPSHOT=" + snap);
    const test_util::Outcome r =
        test_util::run_program(QM_PLAYER_PATH, {"-QUIET", "-PRINTERROR", QM_DEMO_APPLET}, dir, env);
    ASSERT_EQ(r.status, 0) << r;
    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        if (!line.empty()) lines.push_back(line);
    const std::vector<std::string> want = {
        "Scene 1: a 640 x 480 display with a gradient background",
        "Scene 2: a picture loaded from a PNG file",
        "Scene 3: a transition between two pictures",
        "Scene 4: layers with brushes and shapes on the move",
        "Scene 5: text in the built-in font and a TrueType face",
        "Scene 6: a sample from a WAVE file and a tone made by the script",
        "Scene 7: click the red box to change its colour, press Escape to end",
        "Saved a snapshot of the window to " + snap,
        "The end.",
    };
    EXPECT_EQ(lines, want) << r;

    int w = 0, h = 0;
    const std::vector<uint32_t> px = test_util::png_words(snap, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    const auto at = [&](int x, int y) { return px[size_t(y) * 640 + size_t(x)] & 0xFFFFFF; };

    // background: the second picture, uncovered at the right edge
    EXPECT_EQ(at(620, 100), demo_gradient_at(0x301040, 0xC06020, 480, 100));
    EXPECT_EQ(at(620, 400), demo_gradient_at(0x301040, 0xC06020, 480, 400));

    // the logo: layer "logo1" shown at 40, 100 and moved 40 times by 5, 2 lies at 240, 180; its
    // centre is opaque
    int lw = 0, lh = 0;
    const std::vector<uint32_t> logo = test_util::png_words(QM_DEMO_LOGO, &lw, &lh);
    ASSERT_EQ(lw, 96);
    ASSERT_EQ(lh, 96);
    EXPECT_EQ(logo[48 * 96 + 48] >> 24, 0xFFu);
    EXPECT_EQ(at(240 + 48, 180 + 48), logo[48 * 96 + 48] & 0xFFFFFF);

    // the built-in font's line at 20, 440 in $FFE080 opens with "Q", whose second row is 0x44: its
    // columns 1 and 5 are set, column 0 and 3 are not
    EXPECT_EQ(at(21, 441), 0xFFE080u);
    EXPECT_EQ(at(25, 441), 0xFFE080u);
    EXPECT_NE(at(20, 441), 0xFFE080u);
    EXPECT_NE(at(23, 441), 0xFFE080u);
}

// A relative snapshot name lands in the applet's folder, where the player runs it, or with -NOCHDIR in
// the folder the player was started in; either way the demo prints the full path it wrote.
TEST_F(DemoApplet, SaysWhereARelativeSnapshotWent) {
    ASSERT_EQ(mkdir(path("applet").c_str(), 0700), 0);
    std::filesystem::copy_file(QM_DEMO_APPLET, path("applet/demo.qma"));
    std::vector<std::string> env = e2e::offscreen_env();
    env.push_back("QM_DEMO_FAST=1");
    env.push_back("QM_DEMO_SNAPSHOT=snap.png");
    const struct {
        std::vector<std::string> options;
        std::string written;
    } cases[] = {
        {{"-QUIET", "applet/demo.qma"}, path("applet/snap.png")},
        {{"-QUIET", "-NOCHDIR", "applet/demo.qma"}, path("snap.png")},
    };
    for (const auto &c : cases) {
        const test_util::Outcome r = test_util::run_program(QM_PLAYER_PATH, c.options, dir, env);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_NE(r.out.find("Saved a snapshot of the window to " + c.written + "\n"), std::string::npos)
            << r;
        EXPECT_TRUE(std::filesystem::exists(c.written)) << c.written;
    }
}

} // namespace
