// The video library on a display of the in-memory back end: what PlayVideo refuses before a video
// starts (off-screen outputs, a transparent picture), and the geometry of a video on a display that
// scales its layers, and videos going quiet while their window closes to open again.
#include <gtest/gtest.h>

#include <string>

#include "../../test_util/tempdir.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "layers/layer_fixture.h"
#include "libs/video/video_commands.h"
#include "libs/video/video_objects.h"
#include "media/video/cdxl_file.h"
#include "objects/output.h"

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

} // namespace
