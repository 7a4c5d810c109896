// A video of one picture every nine seconds moved with SetVideoPosition while it plays, after a pause
// and a resume, and while it is paused: the whole picture on screen shows at the new place at once, long
// before the next picture is due (before, a playing one showed there only the part that its old place
// also covered, until its next picture).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../../test_util/run_program.h"
#include "../../test_util/tempdir.h"
#include "display/display_blit.h"
#include "harness/harness.h"
#include "layers/layer_fixture.h"
#include "libs/video/video_commands.h"
#include "libs/video/video_objects.h"

using namespace qmh;

namespace {

constexpr int CLIP_W = 32, CLIP_H = 24, CLIP_FRAMES = 6;

// Picture n of the clip, a colour of its own: red on even pictures, green on odd ones, and 40 x n blue.
uint32_t clip_colour(int n) {
    return (n % 2 == 0 ? 0xFF0000u : 0x00FF00u) | uint32_t(40 * n);
}

class VideoOnDisplayMove : public LayerTest, protected test_util::TempDir {
  protected:
    Engine e;
    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        make_dir("/tmp/qm_videomove_XXXXXX");
        ASSERT_EQ(open_video_library(e.state()), 0);
        // exact colours: RGB pictures, kept RGB by a lossless codec
        const std::string colours = "nullsrc=size=" + std::to_string(CLIP_W) + "x" + std::to_string(CLIP_H) +
                                    ":rate=1/9:duration=" + std::to_string(9 * CLIP_FRAMES) +
                                    ",format=gbrp,geq=r='255*eq(mod(N,2),0)':g='255*eq(mod(N,2),1)':b='40*N'";
        const test_util::Outcome made =
            test_util::run_program("/usr/bin/ffmpeg",
                                   {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", colours,
                                    "-c:v", "rawvideo", "-pix_fmt", "bgra", "slow.nut"},
                                   dir);
        ASSERT_EQ(made.status, 0) << made;
        ASSERT_EQ(e.call("openvideo", {N(1), S(path("slow.nut"))}).code, 0);
    }
    void TearDown() override {
        video_library_shutdown(e.state());
        remove_dir();
        LayerTest::TearDown();
    }
    // The pictures queued for the display are drawn, as the main loop draws them.
    void pump() { ASSERT_EQ(display_draw_video_frames(e.state()), 0); }
    uint32_t at(int x, int y) { return layerfx::px(d->screen_bitmap, x, y); }
    // Pumps until the display shows picture n of the clip at (x, y); false after 30 s (a bound only for
    // a picture that never comes).
    bool shows(int n, int x, int y) {
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            pump();
            if (at(x, y) == clip_colour(n)) return true;
        }
        return false;
    }
    // The number of the picture whose colour the display shows at (x, y), or -1.
    int picture_at(int x, int y) {
        for (int n = 0; n < CLIP_FRAMES; n++)
            if (at(x, y) == clip_colour(n)) return n;
        return -1;
    }
    // Every pixel of the clip's rectangle at (x, y) that differs from picture n's colour.
    int wrong_pixels(int n, int x, int y) {
        int wrong = 0;
        for (int j = y; j < y + CLIP_H; j++)
            for (int i = x; i < x + CLIP_W; i++)
                wrong += at(i, j) != clip_colour(n);
        return wrong;
    }
};

TEST_F(VideoOnDisplayMove, TheWholePictureOnScreenShowsAtTheNewPlaceAtOnce) {
    enum Before { PLAYING, PAUSED_AND_RESUMED, PAUSED };
    for (const Before before : {PLAYING, PAUSED_AND_RESUMED, PAUSED}) {
        SCOPED_TRACE(before == PLAYING ? "playing" : before == PAUSED ? "paused" : "paused and resumed");
        ASSERT_EQ(e.call("playvideo", {N(1), N(0), N(0)}).code, 0);
        // just after the first picture came: the next is nine seconds away (the longest the player lets a
        // picture stay), far beyond the checks below
        ASSERT_TRUE(shows(0, 0, 0));
        const qmVideo *v = video_list;
        const double shown_at = v->player->player->pts_on_screen.load();
        if (before != PLAYING) {
            ASSERT_EQ(e.call("pausevideo", {N(1)}).code, 0);
        }
        if (before == PAUSED_AND_RESUMED) {
            ASSERT_EQ(e.call("resumevideo", {N(1)}).code, 0);
        }
        pump();
        // the pause may show the next picture at once; either is on screen, whole
        const int n = picture_at(0, 0);
        ASSERT_TRUE(n == 0 || n == 1) << std::hex << at(0, 0);
        ASSERT_EQ(wrong_pixels(n, 0, 0), 0);
        // a move that overlaps the old place, then one to a place of its own
        const int places[][2] = {{10, 8}, {60, 70}};
        for (const auto &place : places) {
            ASSERT_EQ(e.call("setvideoposition", {N(1), N(place[0]), N(place[1])}).code, 0);
            pump();
            EXPECT_EQ(wrong_pixels(n, place[0], place[1]), 0) << place[0] << "," << place[1];
        }
        const double now_shown = v->player->player->pts_on_screen.load();
        // the pause's next picture at most, nine seconds on
        EXPECT_LE(now_shown - shown_at, 9.0) << "a later picture came meanwhile: the check proves nothing";
        // as far left and up as an int goes: nothing of it is on the display (the ci build traps an
        // overflow of the cut)
        ASSERT_EQ(e.call("setvideoposition", {N(1), N(-2147483648.0), N(-2147483648.0)}).code, 0);
        pump();
        ASSERT_EQ(e.call("stopvideo", {N(1)}).code, 0);
    }
}

} // namespace
