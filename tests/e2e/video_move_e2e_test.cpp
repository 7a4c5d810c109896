// A video played straight onto a blue 640 x 480 display, moved and made smaller while it plays and while
// it is paused, on a display that is not scaled, one auto-scaled and one layer-scaled to 960 x 720: each
// window snapshot shows the video only at its new place, the picture behind at the old one. And the
// calls that move a playing video or resize its display return without waiting for the video's next
// picture (a clip of one picture every nine seconds). And a video resized after its end is seeked.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/scaled_fixture.h"
#include "media/video/cdxl_file.h"

namespace video_move_e2e {
namespace {

using e2e::qasm_call;
using namespace scaled_e2e;

constexpr uint32_t WHITE = 0xFFFFFF;
constexpr int CLIP_W = 160, CLIP_H = 120;
constexpr int MS = 1; // the unit argument of Wait

// A white CDXL clip of the size: one plane, the palette black and white, chunks of the size that plays
// them at the rate (153,600 bytes a second below 13,001 bytes a chunk, 614,400 from 40,001 on).
std::string white_cdxl(int frames, int chunk_size) {
    cdxl_test::CdxlSpec s;
    s.width = CLIP_W, s.height = CLIP_H, s.depth = 1, s.palette_entries = 2, s.frames = frames;
    s.chunk_size = chunk_size;
    cdxl_test::CdxlContent c;
    c.palette = {0x000, 0xFFF};
    c.pens.push_back(std::vector<int>(size_t(CLIP_W) * CLIP_H, 1));
    return cdxl_test::make_cdxl(s, c);
}

std::string wait_ms(int ms) {
    return qasm_call("wait", {std::to_string(ms), std::to_string(MS)});
}

enum Mode { UNSCALED, AUTO, LAYER };

class VideoMoves : public ScaledDisplayApplets {
  protected:
    void SetUp() override {
        ScaledDisplayApplets::SetUp();
        display_colour = BLUE;
    }

    static std::vector<std::string> options(Mode m) {
        if (m == UNSCALED) return {};
        return {m == AUTO ? "-AUTOSCALE" : "-LAYERSCALE", "-SCALEWIDTH", "960", "-SCALEHEIGHT", "720"};
    }

    // The window snapshot n: the blue picture with the white video box on it, as the mode shows it.
    void expect_video_at(int n, Mode m, const Box &video) {
        const Scene scene{BLUE, {video}};
        const Scene layered = scene.layer_scaled(1.5, 1.5);
        const AutoScaled stretched(scene, 640, 480, 960, 720);
        expect_snapshot(n, m == UNSCALED ? 640 : 960, m == UNSCALED ? 480 : 720, [&](int x, int y) {
            return m == UNSCALED ? scene.at(x, y) : m == AUTO ? stretched(x, y) : layered.at(x, y);
        });
    }

    // Plays the clip at the centre, moves it to the bottom right corner, makes it smaller, pauses it,
    // moves it to the top left corner and makes it smaller again, with a window snapshot after each
    // change.
    void move_and_resize(Mode m, const std::string &clip) {
        const std::string code = qasm_call("openvideo", {"1", "\"" + path(clip) + "\""}) +
                                 qasm_call("playvideo", {"1", "-100000", "-100000"}) + wait_ms(400) +
                                 qasm_call("setvideoposition", {"1", "-80000", "-60000"}) + wait_ms(400) +
                                 snap(0) + qasm_call("setvideosize", {"1", "80", "60"}) + wait_ms(400) +
                                 snap(1) + qasm_call("pausevideo", {"1"}) +
                                 qasm_call("setvideoposition", {"1", "0", "0"}) + wait_ms(200) + snap(2) +
                                 qasm_call("setvideosize", {"1", "40", "30"}) + wait_ms(200) + snap(3);
        const test_util::Outcome r = run_scaled(code, options(m));
        ASSERT_EQ(r.status, 0) << r;
        SCOPED_TRACE(m == UNSCALED ? "unscaled" : m == AUTO ? "auto-scaled" : "layer-scaled");
        expect_video_at(0, m, {640 - CLIP_W, 480 - CLIP_H, CLIP_W, CLIP_H, WHITE});
        expect_video_at(1, m, {640 - CLIP_W, 480 - CLIP_H, 80, 60, WHITE});
        expect_video_at(2, m, {0, 0, 80, 60, WHITE});
        expect_video_at(3, m, {0, 0, 40, 30, WHITE});
    }
};

// 8 s at 25 pictures a second (6,144-byte chunks): the clip plays on through every step
TEST_F(VideoMoves, AMovedOrSmallerVideoLeavesThePictureBehindItsOldPlace) {
    put("clip.cdxl", white_cdxl(200, 6144));
    for (Mode m : {UNSCALED, AUTO, LAYER})
        move_and_resize(m, "clip.cdxl");
}

// A clip that FFmpeg makes in the test's folder from a lavfi source, coded with the codec's options; its
// pictures are decoded to YUV planes.
void make_clip(const std::string &dir, const std::string &source, const std::vector<std::string> &codec,
               const std::string &file) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source};
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back(file);
    const test_util::Outcome made = test_util::run_program("/usr/bin/ffmpeg", args, dir);
    ASSERT_EQ(made.status, 0) << made;
}

// The same for pictures that FFmpeg decodes from YUV
TEST_F(VideoMoves, AMovedFfmpegVideoLeavesThePictureBehindItsOldPlace) {
    ASSERT_NO_FATAL_FAILURE(make_clip(dir, "color=white:size=160x120:rate=25:duration=8",
                                      {"-c:v", "mpeg4", "-q:v", "2"}, "clip.avi"));
    move_and_resize(UNSCALED, "clip.avi");
}

// Ten moves, a display size change, a video size change and a pause while a clip of one picture every
// nine seconds (the longest the player lets a picture stay) plays: each call returns, and the script goes
// on to the next and to its end. Before, each waited for the clip's next picture (the video server held a
// lock the calls take until it had a free slot): nine seconds a call after the first, which the harness's
// bound of a minute for the whole run ends as a hang, however loaded the machine; now none waits.
TEST_F(VideoMoves, MovingResizingOrPausingAVideoDoesNotWaitForItsNextPicture) {
    ASSERT_NO_FATAL_FAILURE(make_clip(dir, "color=white:size=160x120:rate=1/9:duration=900",
                                      {"-c:v", "ffv1"}, "slow.mkv"));
    std::string code = qasm_call("openvideo", {"1", "\"" + path("slow.mkv") + "\""}) +
                       qasm_call("playvideo", {"1", "0", "0"}) + wait_ms(500);
    for (int i = 1; i <= 10; i++)
        code += qasm_call("setvideoposition", {"1", std::to_string(10 * i), std::to_string(10 * i)});
    code += qasm_call("debugprint", {"\"moved\""}) + qasm_call("changedisplaysize", {"600", "400"}) +
            qasm_call("setvideosize", {"1", "80", "60"}) + qasm_call("debugprint", {"\"resized\""}) +
            qasm_call("pausevideo", {"1"}) + qasm_call("debugprint", {"\"paused\""});
    const test_util::Outcome r = run_scaled(code, {});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"moved", "resized", "paused"})) << r;
}

// The clip played at #RIGHT, #BOTTOM of a display auto-scaled to 1.5 and to 0.5 times its size, moved
// to #CENTER, to a plain place, and back: the window snapshots and, at the end, the window's own pixels
// show the clip where the display's mapping from window to picture puts the picture's pixels, as
// everything else on the picture (before, at 1.5 its first column and row showed the picture behind:
// 721..959 x 541..719 for 720..959 x 540..719).
TEST_F(VideoMoves, AVideoOnAnAutoScaledDisplayCoversTheWindowPixelsOfItsPlace) {
    put("clip.cdxl", white_cdxl(200, 6144));
    const Box places[] = {{640 - CLIP_W, 480 - CLIP_H, CLIP_W, CLIP_H, WHITE},
                          {320 - CLIP_W / 2, 240 - CLIP_H / 2, CLIP_W, CLIP_H, WHITE},
                          {101, 77, CLIP_W, CLIP_H, WHITE}};
    const std::string code = qasm_call("openvideo", {"1", "\"" + path("clip.cdxl") + "\""}) +
                             qasm_call("playvideo", {"1", "-80000", "-60000"}) + wait_ms(400) + snap(0) +
                             qasm_call("setvideoposition", {"1", "-100000", "-100000"}) + wait_ms(400) +
                             snap(1) + qasm_call("setvideoposition", {"1", "101", "77"}) + wait_ms(400) +
                             snap(2) + qasm_call("setvideoposition", {"1", "-80000", "-60000"}) +
                             wait_ms(400);
    for (const int width : {960, 320}) {
        SCOPED_TRACE(width);
        const int height = width * 3 / 4;
        const test_util::Outcome r = run_scaled(code, {"-AUTOSCALE", "-SCALEWIDTH", std::to_string(width),
                                                       "-SCALEHEIGHT", std::to_string(height)});
        ASSERT_EQ(r.status, 0) << r;
        for (int n = 0; n < 3; n++) {
            const Scene scene{BLUE, {places[n]}};
            const AutoScaled stretched(scene, 640, 480, width, height);
            expect_snapshot(n, width, height, stretched);
        }
        const Scene scene{BLUE, {places[0]}};
        expect_window_shows(width, height, AutoScaled(scene, 640, 480, width, height));
    }
}

// Waits until video 1 plays no more (GetAttribute(#VIDEO, 1, #ATTRPLAYING)); label names the loop.
std::string wait_for_video_end(const std::string &label) {
    return label + ":\n" + wait_ms(20) + get_attribute(50, 1, 83) + "TESTEQ 0, r0, 0\nJUMP " + label + "\n";
}

// A video shown smaller than its 320 x 240 ends, is shown at another size, by SetVideoSize or by the
// user's resize of a layer-scaled window, and is then seeked. The resize after the end keeps the last
// picture at the size it was shown, and the seek keeps its picture at the video's own size: it no
// longer writes that into the room of the small one (before, the player died of the corrupted heap).
// The seeked picture shows at the new size.
TEST_F(VideoMoves, ASeekAfterTheEndOfAVideoShownAtAnotherSizeKeepsWithinItsSnapshot) {
    // a white clip of one second
    ASSERT_NO_FATAL_FAILURE(
        make_clip(dir, "color=white:size=320x240:rate=25:duration=1", {"-c:v", "ffv1"}, "t1s.mkv"));
    const std::string start = qasm_call("openvideo", {"1", "\"" + path("t1s.mkv") + "\""}) +
                              qasm_call("playvideo", {"1", "0", "0"});
    const std::string seek = qasm_call("seekvideo", {"1", "100"}) + wait_ms(200) + snap(0);
    {
        SCOPED_TRACE("SetVideoSize");
        const std::string code = start + qasm_call("setvideosize", {"1", "16", "12"}) +
                                 wait_for_video_end("ended") + qasm_call("setvideosize", {"1", "24", "18"}) +
                                 seek;
        const test_util::Outcome r = run_scaled(code, {});
        EXPECT_EQ(r.status, 0) << r;
        expect_video_at(0, UNSCALED, {0, 0, 24, 18, WHITE});
    }
    {
        SCOPED_TRACE("a user's resize of a layer-scaled window");
        const std::string code = start + wait_for_video_end("ended") + e2e::input("resize", {"480", "360"}) +
                                 e2e::wait_for_window_width(480) + wait_ms(200) + seek;
        const test_util::Outcome r = run_scaled(
            code, {"-LAYERSCALE", "-SCALEWIDTH", "320", "-SCALEHEIGHT", "240", "-SIZEABLE"}, "", true);
        EXPECT_EQ(r.status, 0) << r;
        expect_snapshot(0, 480, 360, Scene{BLUE, {{0, 0, 320, 240, WHITE}}}.layer_scaled(0.75, 0.75));
    }
}

} // namespace
} // namespace video_move_e2e
