// The video library on a display of the in-memory back end: what PlayVideo refuses before a video
// starts (off-screen outputs, a transparent picture), and the geometry of a video on a display that
// scales its layers, and videos going quiet while their window closes to open again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../../display/test_adapter.h"
#include "../../test_util/ending.h"
#include "../../test_util/tempdir.h"
#include "display/display_blit.h"
#include "display/display_size.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "layers/layer_fixture.h"
#include "libs/video/video_commands.h"
#include "libs/video/video_objects.h"
#include "media/video/cdxl_file.h"
#include "objects/output.h"
#include "sprites/sprite_video.h"

using namespace qmh;

namespace {

class VideoOnDisplay : public LayerTest, protected test_util::TempDir {
  protected:
    Engine e;
    std::string cdxl;
    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        make_dir("/tmp/qm_videodisp_XXXXXX");
        ASSERT_EQ(open_video_library(e.state()), 0);
        // 200 pictures at 20 a second: the video cannot end while a test steers it
        cdxl_test::CdxlSpec s;
        s.frames = 200;
        s.extra = 15360 - cdxl_test::chunk_bytes(s);
        put("v.cdxl", cdxl_test::make_cdxl(s, {}));
        cdxl = path("v.cdxl");
        ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    }
    void TearDown() override {
        video_library_shutdown(e.state());
        display_adapters_reset();
        shown_list_free(&pic);
        remove_dir();
        LayerTest::TearDown();
    }
};

TEST_F(VideoOnDisplay, PlayRefusesOffscreenOutputsAndTransparentPictures) {
    qmBGPic selection = {};
    struct Case {
        int out_kind, target_type, code;
    };
    const Case cases[] = {
        {OUTPUT_ALPHA, 0, ERR_SELECTALPHACHANNEL},
        {OUTPUT_MASK, 0, ERR_SELECTMASK},
        {OUTPUT_BRUSH, OBJ_BRUSH, ERR_SELECTBRUSH},
        {OUTPUT_BRUSH, OBJ_ANIM, ERR_SELECTANIM},
    };
    for (const Case &c : cases) {
        d->out_kind = c.out_kind;
        selection.target_type = c.target_type;
        d->selection_state = c.target_type ? &selection : nullptr;
        EXPECT_EQ(e.call("playvideo", {N(1)}).code, c.code) << c.out_kind << " " << c.target_type;
        EXPECT_EQ(e.call("dumpvideo", {N(1)}).code, c.code) << c.out_kind << " " << c.target_type;
    }
    d->out_kind = OUTPUT_DISPLAY;
    d->selection_state = nullptr;
    qmBitmap *mask = alloc_mask(nullptr, 100, 100, 1, nullptr, 0);
    ASSERT_NE(mask, nullptr);
    pic.loaded.mask = mask;
    EXPECT_EQ(e.call("playvideo", {N(1)}).code, ERR_VIDEOTRANS);
    pic.loaded.mask = nullptr;
    free_mask(mask);
    EXPECT_EQ(video_list->state, VIDSTATE_STOPPED);
}

TEST_F(VideoOnDisplay, AVideoFollowsTheDisplaysLayerScaling) {
    d->layer_scale = 1;
    d->scaled_width = 150, d->scaled_height = 200;
    d->scale_x = 1.5, d->scale_y = 2.0;
    d->smooth_scale = 1;
    ASSERT_EQ(e.call("setvideosize", {N(1), N(30), N(21)}).code, 0);
    ASSERT_EQ(e.call("playvideo", {N(1), N(10), N(5)}).code, 0);
    const qmVideo *v = video_list;
    EXPECT_EQ(v->eff_x, 15);
    EXPECT_EQ(v->eff_y, 10);
    EXPECT_EQ(v->eff_w, 45);
    EXPECT_EQ(v->eff_h, 42);
    EXPECT_EQ(v->smooth, 1);
    EXPECT_EQ(e.call("stopvideo", {N(1)}).code, 0);
}

// A size whose picture slots cannot be had (25,000 x 25,000 is beyond any allocation) is refused with
// 1000 while the video plays and while it is paused; it keeps its size and goes on playing.
TEST_F(VideoOnDisplay, ASizeThePlayerCannotShowIsRefusedAndTheVideoKeepsItsOwn) {
    ASSERT_EQ(e.call("playvideo", {N(1)}).code, 0);
    qmVideo *v = video_list;
    videoplayerinfo *p = v->player->player;
    for (const char *state : {"playing", "paused"}) {
        // a few pictures in, so that the video server is at work on the slots
        for (int i = 0; i < 20; i++) {
            ASSERT_EQ(display_draw_video_frames(e.state()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(e.call("setvideosize", {N(1), N(25000), N(25000)}).code, ERR_MEM) << state;
        EXPECT_EQ(v->req_w, 16) << state;
        EXPECT_EQ(v->eff_h, 2) << state;
        EXPECT_EQ(p->shown_w, 16) << state;
        EXPECT_EQ(p->shown_h, 2) << state;
        if (std::string(state) == "playing") {
            ASSERT_EQ(e.call("pausevideo", {N(1)}).code, 0);
        }
    }
    ASSERT_EQ(e.call("resumevideo", {N(1)}).code, 0);
    const int before = video_player_position(v->player);
    // it plays on: its position moves, however long the machine takes to get there
    test_util::wait_until([&] {
        EXPECT_EQ(display_draw_video_frames(e.state()), 0);
        return HasFailure() || video_player_position(v->player) > before;
    });
    EXPECT_GT(video_player_position(v->player), before);
    EXPECT_EQ(e.call("setvideosize", {N(1), N(32), N(4)}).code, 0); // a size it can have is taken
    EXPECT_EQ(p->shown_w, 32);
    EXPECT_EQ(e.call("stopvideo", {N(1)}).code, 0);
}

// The display's layer scaling changes while a video plays straight on it: the video takes the geometry
// of the new scale at once, and its own again when the scaling goes.
TEST_F(VideoOnDisplay, AVideoFollowsTheDisplaysScaleWhenItChanges) {
    d->layer_scale = 1;
    d->scaled_width = 150, d->scaled_height = 200;
    d->scale_x = 1.5, d->scale_y = 2.0;
    ASSERT_EQ(e.call("setvideosize", {N(1), N(30), N(21)}).code, 0);
    ASSERT_EQ(e.call("playvideo", {N(1), N(10), N(5)}).code, 0);
    const qmVideo *v = video_list;
    ASSERT_EQ(v->eff_w, 45);
    // a trial size while the window is dragged: the scaled geometry follows it, the display's own
    // scaling and the built-in player's geometry stay
    video_display_try_scale(d, 300, 100);
    EXPECT_EQ(v->scaled_x, 30);
    EXPECT_EQ(v->scaled_w, 90);
    EXPECT_EQ(v->scaled_y, 5);
    EXPECT_EQ(v->scaled_h, 21);
    EXPECT_EQ(v->eff_w, 45);
    EXPECT_EQ(d->scaled_width, 150);
    EXPECT_EQ(d->scale_x, 1.5);
    EXPECT_EQ(d->scale_y, 2.0);
    // the window is resized to 300 x 100: the scaled area is the window, three times and once the
    // picture's 100 x 100 (whose images the picture code would scale: not here)
    display_size_services.bgpic_rescale_shown = [](qmVmState *, displayarrayinfo *, qmBGPic *) { return 0; };
    ASSERT_EQ(display_change_size(e.state(), d, DISPLAY_KEEP, DISPLAY_KEEP, 300, 100, 0, 0, 0, 0), 0);
    ASSERT_EQ(d->scale_x, 3.0);
    EXPECT_EQ(v->eff_x, 30);
    EXPECT_EQ(v->eff_y, 5);
    EXPECT_EQ(v->eff_w, 90);
    EXPECT_EQ(v->eff_h, 21);
    const videoplayerinfo *p = v->player->player;
    EXPECT_EQ(p->x, 30);
    EXPECT_EQ(p->shown_w, 90);
    EXPECT_EQ(p->shown_h, 21);
    // no scaling: the video's own geometry
    d->layer_scale = 0;
    ASSERT_EQ(display_change_size(e.state(), d, DISPLAY_KEEP, DISPLAY_KEEP, 100, 100, 0, 0, 0, 0), 0);
    EXPECT_EQ(v->eff_x, 10);
    EXPECT_EQ(p->shown_w, 30);
    EXPECT_EQ(p->shown_h, 21);
    display_size_services.bgpic_rescale_shown = nullptr;
    EXPECT_EQ(e.call("stopvideo", {N(1)}).code, 0);
}

// A display suspended while its window opens again (and stays closed when that fails) holds its
// videos in state 3: PlayVideo starts none of them a second time.
TEST_F(VideoOnDisplay, ASuspendedVideoIsNotStartedTwice) {
    ASSERT_EQ(e.call("playvideo", {N(1)}).code, 0);
    qmVideo *v = video_list;
    const qmos_threadinfo *server = v->player->player->server_thread;
    video_display_suspend(d);
    ASSERT_EQ(v->state, VIDSTATE_SUSPENDED);
    EXPECT_EQ(e.call("playvideo", {N(1)}).code, ERR_VIDPLAYING);
    EXPECT_EQ(v->state, VIDSTATE_SUSPENDED);
    EXPECT_EQ(v->player->player->server_thread, server);
    video_display_resume(d);
    ASSERT_EQ(e.call("pausevideo", {N(1)}).code, 0);
    video_display_suspend(d);
    EXPECT_EQ(e.call("playvideo", {N(1)}).code, ERR_VIDPAUSED);
    video_display_resume(d);
    EXPECT_EQ(v->state, VIDSTATE_PAUSED);
    EXPECT_EQ(e.call("stopvideo", {N(1)}).code, 0);
}

// A video paused near its end, its file read in full, may report its end while ResumeVideo still waits
// for the player to go on: the end stands (state 4), the resume does not turn it back into playing. An
// end reported while PauseVideo runs stands too: the pause answers 1451.
TEST_F(VideoOnDisplay, AnEndReportedAroundAResumeStands) {
    // eight pictures at 200 a second
    cdxl_test::CdxlSpec s;
    s.frames = 8;
    s.chunk_size = 768;
    put("short.cdxl", cdxl_test::make_cdxl(s, {}));
    ASSERT_EQ(e.call("openvideo", {N(2), S(path("short.cdxl"))}).code, 0);
    qmVideo *v = video_list->next;
    // draws the pictures until done() holds (a bound only for a video that never gets there)
    auto wait_for = [&](auto done) {
        test_util::wait_until([&] {
            EXPECT_EQ(display_draw_video_frames(e.state()), 0);
            return done() || HasFailure();
        });
    };
    int resumed = 0;
    for (int round = 0; round < 20; round++) {
        ASSERT_EQ(e.call("playvideo", {N(2)}).code, 0);
        // paused a little later each round, so that the resume falls ever nearer to the end
        const auto pause_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * round);
        wait_for([&] { return std::chrono::steady_clock::now() >= pause_at || v->state == VIDSTATE_ENDED; });
        // the end may have come first, also while PauseVideo ran: then the round has nothing to resume,
        // and the player is not held paused
        const int paused = e.call("pausevideo", {N(2)}).code;
        if (paused == 0) {
            EXPECT_EQ(v->state, VIDSTATE_PAUSED);
            ASSERT_EQ(e.call("resumevideo", {N(2)}).code, 0);
            resumed++;
        } else {
            EXPECT_EQ(paused, ERR_VIDNOTPLAYING);
            EXPECT_EQ(v->player->player->paused.load(), 0) << round;
        }
        wait_for([&] { return v->state == VIDSTATE_ENDED; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(v->state, VIDSTATE_ENDED) << round;
        ASSERT_EQ(e.call("stopvideo", {N(2)}).code, 0);
    }
    EXPECT_GT(resumed, 0);
}

// A clip of one picture a second is paused while another video goes through rounds of open, play,
// moves, pause, resume, stop and close beside it, with the pictures drawn between the steps: every
// redraw of the display reads the paused video's last picture while its refresh thread may still be at
// work (ThreadSanitizer runs this suite). Before, the pause waited for the clip's next picture, gave up
// after a second and left the refresh thread showing the pictures it had while the redraws read them.
TEST_F(VideoOnDisplay, RedrawsReadThePausedPictureSafelyWhileOtherVideosComeAndGo) {
    cdxl_test::CdxlSpec s;
    s.frames = 5;
    s.chunk_size = 614400; // one chunk a second
    put("slow.cdxl", cdxl_test::make_cdxl(s, {}));
    ASSERT_EQ(e.call("openvideo", {N(2), S(path("slow.cdxl"))}).code, 0);
    auto draw = [&](int times) {
        for (int i = 0; i < times; i++) {
            ASSERT_EQ(display_draw_video_frames(e.state()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    ASSERT_EQ(e.call("playvideo", {N(2), N(0), N(4)}).code, 0);
    ASSERT_NO_FATAL_FAILURE(draw(20));
    ASSERT_EQ(e.call("pausevideo", {N(2)}).code, 0);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        if (round) {
            ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
        }
        ASSERT_EQ(e.call("playvideo", {N(1), N(round), N(0)}).code, 0);
        ASSERT_NO_FATAL_FAILURE(draw(10));
        ASSERT_EQ(e.call("setvideoposition", {N(1), N(20), N(round % 3)}).code, 0);
        ASSERT_EQ(e.call("pausevideo", {N(1)}).code, 0);
        ASSERT_EQ(e.call("setvideoposition", {N(1), N(round), N(1)}).code, 0);
        ASSERT_EQ(e.call("setvideosize", {N(1), N(8 + round), N(2)}).code, 0);
        ASSERT_NO_FATAL_FAILURE(draw(5));
        ASSERT_EQ(e.call("resumevideo", {N(1)}).code, 0);
        ASSERT_NO_FATAL_FAILURE(draw(10));
        ASSERT_EQ(e.call("stopvideo", {N(1)}).code, 0);
        ASSERT_EQ(e.call("closevideo", {N(1)}).code, 0);
    }
    ASSERT_EQ(e.call("resumevideo", {N(2)}).code, 0);
    ASSERT_EQ(e.call("stopvideo", {N(2)}).code, 0);
}

TEST_F(VideoOnDisplay, AReopenedWindowSuspendsAndResumesItsVideos) {
    ASSERT_EQ(e.call("playvideo", {N(1)}).code, 0);
    ASSERT_EQ(e.call("pausevideo", {N(1)}).code, 0);
    qmVideo *v = video_list;
    video_display_suspend(d);
    EXPECT_EQ(v->state, VIDSTATE_SUSPENDED);
    EXPECT_EQ(v->player->player->suppressed.load(), 1);
    EXPECT_EQ(e.call("stopvideo", {N(1)}).code, ERR_VIDSTOPPED);
    video_display_resume(d);
    EXPECT_EQ(v->state, VIDSTATE_PAUSED);
    EXPECT_EQ(v->player->player->suppressed.load(), 0);
    EXPECT_EQ(e.call("resumevideo", {N(1)}).code, 0);
    // a video still suspended when the library goes is stopped on the way out
    video_display_suspend(d);
    EXPECT_EQ(v->state, VIDSTATE_SUSPENDED);
}

TEST_F(VideoOnDisplay, ThroughADisplayAdapterTheVideoJoinsThePicturesShownListAfterTheSprites) {
    qmPluginInfo info = testadapter::make_info();
    ASSERT_EQ(testadapter::install(&info, 0), 0);
    qmSprite first = {}, second = {};
    qmShownEntry *sprite_entries[2] = {};
    ASSERT_EQ(shown_list_add(&pic, 0, 0, 4, 4, 1, &first, nullptr, nullptr, nullptr, &sprite_entries[0]), 0);
    ASSERT_EQ(e.call("playvideo", {N(1), N(5), N(6)}).code, 0);
    qmVideo *v = video_list;
    // a sprite shown later still goes before the video
    ASSERT_EQ(shown_list_add(&pic, 0, 0, 4, 4, 1, &second, nullptr, nullptr, nullptr, &sprite_entries[1]), 0);
    ASSERT_EQ(pic.shown_list, sprite_entries[0]);
    ASSERT_EQ(pic.shown_list->next, sprite_entries[1]);
    qmShownEntry *entry = pic.shown_list->next->next;
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->video, &v->drawing);
    EXPECT_EQ(entry->next, nullptr);
    EXPECT_EQ(entry->x, 5);
    EXPECT_EQ(entry->y, 6);
    EXPECT_EQ(entry->width, v->width);
    EXPECT_EQ(entry->height, v->height);
    // the pictures reach the adapter, and the entry hands composition the one drawn last
    test_util::wait_until([&] {
        EXPECT_EQ(display_draw_video_frames(e.state()), 0);
        return HasFailure() || v->drawing.frame != nullptr;
    });
    ASSERT_NE(v->drawing.frame, nullptr);
    ASSERT_FALSE(testadapter::state.blits.empty());
    EXPECT_EQ(testadapter::state.blits.back().dstx, 5);
    EXPECT_EQ(testadapter::state.blits.back().dsty, 6);
    qmCompositeSprite sp = {};
    ASSERT_EQ(shown_video_image(entry, &sp), 1);
    EXPECT_EQ(sp.set.bitmap, v->drawing.frame);
    EXPECT_EQ(sp.width, v->width);
    // stopping takes the video out of the list and lets its frame go
    ASSERT_EQ(e.call("stopvideo", {N(1)}).code, 0);
    EXPECT_EQ(pic.shown_list->next->next, nullptr);
    EXPECT_EQ(v->drawing.frame, nullptr);
    EXPECT_EQ(v->shown_entry, nullptr);
    // without an adapter the video stays out of the list
    display_adapters_reset();
    ASSERT_EQ(e.call("playvideo", {N(1), N(5), N(6)}).code, 0);
    EXPECT_EQ(pic.shown_list->next->next, nullptr);
    EXPECT_EQ(e.call("stopvideo", {N(1)}).code, 0);
}

} // namespace
