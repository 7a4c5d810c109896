// Videos of whole applets under SDL's offscreen driver: a CDXL file made by the test is played to its
// end (OnVideoEnd ends the script), leaving its last picture in the window; DumpVideo writes every
// picture as a numbered image and the sound as a RIFF WAVE file padded to a multiple of 4 bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/e2e_util.h"
#include "media/video/cdxl_file.h"

namespace {

using e2e::Window;

constexpr int VID_W = 64, VID_H = 48;

uint32_t rgb12(uint16_t c) {
    return uint32_t((c >> 8) & 15) * 17 << 16 | uint32_t((c >> 4) & 15) * 17 << 8 | uint32_t(c & 15) * 17;
}

using e2e::qasm_call;

class VideoApplets : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-video-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
    // Three pictures of 16 x 4: picture f is pen f + 1 everywhere.
    std::string video_bytes(int sound) { return cdxl_test::three_pictures(sound); }
    std::string make_video(int sound) {
        put("v.cdxl", video_bytes(sound));
        return "\"" + path("v.cdxl") + "\"";
    }
};

TEST_F(VideoApplets, CdxlPlayedToItsEndLeavesItsLastPicture) {
    const std::string file = make_video(0);
    const std::string code =
        "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\nMAKECLOSURE r2, on_end\n"
        "INDEX_SET r1, \"onvideoend\", r2\nCALL r0, 2, 1\n" +
        qasm_call("openvideo", {"1", file}) + qasm_call("playvideo", {"1", "10", "20"}) +
        "wait:\nGLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\nJUMP wait\n" + e2e::on_end_function;
    const test_util::Outcome r = run(code, VID_W, VID_H);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("OnVideoEnd"), std::string::npos) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    const uint32_t last = rgb12(0x5F5);
    EXPECT_EQ(w[0].count_wrong([&](int x, int y) -> uint32_t {
        return x >= 10 && x < 26 && y >= 20 && y < 24 ? last : 0;
    }),
              0);
}

// An ended video still holds its place on the display: a box over the whole window and a plotted pixel
// leave the video's last picture alone.
TEST_F(VideoApplets, DrawingKeepsOffAVideoThatHoldsTheDisplay) {
    const std::string file = make_video(0);
    const std::string on_end =
        ".function on_end\n.params 1\n" + qasm_call("setfillstyle", {"1"}) +
        qasm_call("box", {"0", "0", std::to_string(VID_W), std::to_string(VID_H), "0x0000FF"}) +
        qasm_call("plot", {"12", "21", "0xFF0000"}) + qasm_call("end", {}) + "RETURN r0, 1, 0\n.end\n";
    const std::string code =
        "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\nMAKECLOSURE r2, on_end\n"
        "INDEX_SET r1, \"onvideoend\", r2\nCALL r0, 2, 1\n" +
        qasm_call("openvideo", {"1", file}) + qasm_call("playvideo", {"1", "10", "20"}) +
        "wait:\nGLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\nJUMP wait\n" + on_end;
    const test_util::Outcome r = run(code, VID_W, VID_H);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    const uint32_t last = rgb12(0x5F5);
    EXPECT_EQ(w[0].count_wrong([&](int x, int y) -> uint32_t {
        return x >= 10 && x < 26 && y >= 20 && y < 24 ? last : 0x0000FF;
    }),
              0);
}

TEST_F(VideoApplets, DumpWritesNumberedPicturesAndPaddedSound) {
    const std::string file = make_video(167); // 3 x 167 samples: 1,002 bytes of 16-bit sound
    const test_util::Outcome r =
        run(qasm_call("openvideo", {"1", file}) +
                qasm_call("dumpvideo", {"1", "0", "0", "\"" + path("out") + "\"", "1"}),
            VID_W, VID_H);
    ASSERT_EQ(r.status, 0) << r;
    for (int n = 0; n < 3; n++)
        EXPECT_FALSE(get("out" + std::to_string(n) + ".png").empty()) << n;
    EXPECT_TRUE(get("out3.png").empty());
    const std::string wav = get("out.wav");
    ASSERT_EQ(wav.size(), 44u + 1002 + 2);
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(wav[at])) | uint32_t(uint8_t(wav[at + 1])) << 8 |
               uint32_t(uint8_t(wav[at + 2])) << 16 | uint32_t(uint8_t(wav[at + 3])) << 24;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(4), 1040u);
    EXPECT_EQ(le32(40), 1002u);
    EXPECT_EQ(le32(24), uint32_t(167 * 20)); // sound bytes a chunk times pictures a second (307,200 / 15,360)
    EXPECT_EQ(uint8_t(wav[22]), 1);          // mono
    // sample i of chunk f is the byte f * 7 + i as the high byte
    EXPECT_EQ(uint8_t(wav[44 + 2 * 5 + 1]), 5);
    EXPECT_EQ(uint8_t(wav[44 + 2 * 167 + 1]), 7);
    EXPECT_EQ(wav.substr(44 + 1002), std::string(2, '\0'));
    // the dump showed the pictures: the last one is in the window
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].at(3, 2), rgb12(0x5F5));
}

TEST_F(VideoApplets, ADeclaredVideoOpensFromInsideTheApplet) {
    qmapplet::Declared video(DECLARED_VIDEO, 1, "v.cdxl");
    video.data = video_bytes(0);
    const test_util::Outcome r = run(qasm_call("dumpvideo", {"1", "30", "5"}), VID_W, VID_H, {video});
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<Window> w = windows();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].count_wrong([&](int x, int y) -> uint32_t {
        return x >= 30 && x < 46 && y >= 5 && y < 9 ? rgb12(0x5F5) : 0;
    }),
              0);
}

} // namespace
