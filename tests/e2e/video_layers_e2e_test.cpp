// Video layers in whole applets under SDL's offscreen video driver and disk audio driver: a CDXL file
// made by the test plays with "uselayer" to its end and its layer holds the last picture in the window
// (its sound reaches the driver's file), and DisplayVideoFrame shows a still picture as a layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "media/video/cdxl_file.h"

namespace {

using e2e::qasm_call;
using e2e::Window;

constexpr int VL_W = 64, VL_H = 48;

uint32_t vle_rgb12(uint16_t c) {
    return uint32_t((c >> 8) & 15) * 17 << 16 | uint32_t((c >> 4) & 15) * 17 << 8 | uint32_t(c & 15) * 17;
}

// name(args..., {key = value ...}) with the table as the last argument
std::string qasm_call_table(const std::string &name, const std::vector<std::string> &args,
                            const std::vector<std::pair<std::string, std::string>> &table) {
    std::string s = "GLOBAL_GET r0, \"" + name + "\"\n";
    int n = 0;
    for (const std::string &a : args)
        s += "LOADCONST r" + std::to_string(++n) + ", " + a + "\n";
    const std::string t = "r" + std::to_string(++n);
    s += "TABLE_NEW " + t + ", 0, 0\n";
    for (const auto &[key, value] : table)
        s += "INDEX_SET " + t + ", \"" + key + "\", " + value + "\n";
    return s + "CALL r0, " + std::to_string(n + 1) + ", 1\n";
}

class VideoLayerApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-vlayer-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
    std::string make_video(int sound) {
        put("v.cdxl", cdxl_test::three_pictures(sound));
        return "\"" + path("v.cdxl") + "\"";
    }
    // CapturedApplet::run with the disk audio driver writing into "audio.raw".
    test_util::Outcome run_with_disk_audio(const std::string &code) {
        env_override = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + path("audio.raw"),
                        "SDL_DISKAUDIODELAY=1"};
        return run(code, VL_W, VL_H);
    }
    static int wrong_outside_box(const Window &w, int x0, int y0, uint32_t inside) {
        return w.count_wrong([&](int x, int y) -> uint32_t {
            return x >= x0 && x < x0 + 16 && y >= y0 && y < y0 + 4 ? inside : 0;
        });
    }
};

TEST_F(VideoLayerApplets, UseLayerPlaysToTheEndAndTheLayerHoldsTheLastPicture) {
    const std::string file = make_video(200);
    const std::string code =
        "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\nMAKECLOSURE r2, on_end\n"
        "INDEX_SET r1, \"onvideoend\", r2\nCALL r0, 2, 1\n" +
        qasm_call("enablelayers", {}) + qasm_call("openvideo", {"1", file}) +
        qasm_call_table("playvideo", {"1", "10", "20"}, {{"uselayer", "1"}}) +
        "wait:\nGLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\nJUMP wait\n" + e2e::on_end_function;
    const test_util::Outcome r = run_with_disk_audio(code);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("OnVideoEnd"), std::string::npos) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(wrong_outside_box(w[0], 10, 20, vle_rgb12(0x5F5)), 0);
    // the video's sound went out through the audio driver
    EXPECT_FALSE(get("audio.raw").empty());
}

TEST_F(VideoLayerApplets, DisplayVideoFrameShowsTheSecondPictureAsALayer) {
    const std::string file = make_video(0);
    const std::string code = qasm_call("enablelayers", {}) + qasm_call("openvideo", {"1", file}) +
                             qasm_call("displayvideoframe", {"1", "30", "5", "0"});
    const test_util::Outcome r = run_with_disk_audio(code);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(wrong_outside_box(w[0], 30, 5, vle_rgb12(0x0AF)), 0);
}

} // namespace
