// Videos shown by layers, in process on a 100 x 100 display of the in-memory back end with layers on:
// PlayVideo's "uselayer" makes a layer that takes each picture, the layers library's six video commands
// steer it, a busy video plays through a hidden copy that goes with its layer, and DisplayVideoFrame
// shows a still picture as a layer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "../../test_util/ending.h"
#include "../../test_util/long_paths.h"
#include "../../test_util/tempdir.h"
#include "display/display_blit.h"
#include "display/video_seams.h"
#include "engine/errcodes.h"
#include "libs/anim/anim_test_util.h"
#include "libs/layers/layers_commands.h"
#include "libs/video/video_commands.h"
#include "libs/video/video_objects.h"
#include "media/video/cdxl_file.h"
#include "objects/output.h"
#include "runtime/streams.h"

namespace {

uint32_t vl_rgb12(uint16_t c) {
    return uint32_t((c >> 8) & 15) * 17 << 16 | uint32_t((c >> 4) & 15) * 17 << 8 | uint32_t(c & 15) * 17;
}

const uint16_t vl_palette[4] = {0x000, 0xF80, 0x0AF, 0x5F5};

class VideoLayers : public AnimFixture, protected test_util::TempDir {
  protected:
    qmBGPic *saved_list = nullptr;
    void SetUp() override {
        AnimFixture::SetUp();
        d->layers_on = 1;
        current_output_bgpic = &pic;
        // the picture is one of the program's, where the walks over every picture's layers look
        saved_list = bgpic_list;
        bgpic_list = &pic;
        make_dir("/tmp/qm_videolayers_XXXXXX");
        ASSERT_EQ(open_layers_library(e.state()), 0);
        ASSERT_EQ(open_video_library(e.state()), 0);
        layers_install_lookups(); // as the display library does when it opens
    }
    void TearDown() override {
        layers_free_all(e.state(), &pic, 1, 0);
        video_library_shutdown(e.state());
        display_free_video_frames(d);
        layers_library_shutdown(e.state());
        current_output_bgpic = nullptr;
        bgpic_list = saved_list;
        display_services.display_of_video_layer = nullptr;
        remove_dir();
        AnimFixture::TearDown();
    }
    // 16 x 2 pictures at 20 a second; picture f is pen f % 3 + 1 everywhere.
    std::string video(int frames) {
        cdxl_test::CdxlSpec s;
        s.depth = 2, s.palette_entries = 4, s.frames = frames;
        s.extra = 15360 - cdxl_test::chunk_bytes(s);
        cdxl_test::CdxlContent c;
        c.palette.assign(vl_palette, vl_palette + 4);
        for (int f = 0; f < 3; f++)
            c.pens.push_back(std::vector<int>(32, f + 1));
        put("v.cdxl", cdxl_test::make_cdxl(s, c));
        return "\"" + path("v.cdxl") + "\"";
    }
    static int videos() {
        int n = 0;
        for (qmVideo *v = video_list; v; v = v->next)
            n++;
        return n;
    }
    // Pumps the display's frame queue until the video ends (a bound only for one that never does).
    void play_out(qmVideo *v) {
        test_util::wait_until([&] {
            EXPECT_EQ(display_draw_video_frames(e.state()), 0);
            return HasFailure() || v->state == VIDSTATE_ENDED;
        });
        ASSERT_EQ(v->state, VIDSTATE_ENDED);
        ASSERT_EQ(display_draw_video_frames(e.state()), 0);
    }
    int style(std::initializer_list<std::pair<std::string, std::string>> keys) {
        Options o;
        for (const auto &k : keys)
            o.push_back(k);
        return cmd("SetLayerStyle", {"1"}, o).code;
    }
    void pump(int ms) {
        for (int i = 0; i < ms / 10; i++) {
            ASSERT_EQ(display_draw_video_frames(e.state()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Pumps until a picture replaces the layer record (a bound only for one that never comes).
    bool next_picture_lands() {
        const qmLayer *before = layer_by_pos(&pic, 1);
        bool failed = false;
        return test_util::wait_until([&] {
                   failed = failed || display_draw_video_frames(e.state()) != 0;
                   return failed || layer_by_pos(&pic, 1) != before;
               }) &&
               !failed;
    }
    uint32_t scene(int x, int y) { return layerfx::reference_pixel(d, x, y) & 0xFFFFFF; }
};

TEST_F(VideoLayers, UseLayerShowsEveryPictureInItsLayerUntilTheEnd) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", video(3)}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1", "10", "20"}, {{"uselayer", "1"}}).ok());
    qmVideo *v = video_list;
    ASSERT_EQ(layer_count(&pic), 1);
    qmLayer *l = layer_by_pos(&pic, 1);
    EXPECT_EQ(l->content_type, OBJ_VIDEO);
    EXPECT_EQ(l->source.id, 1);
    EXPECT_EQ(v->layer, 1);
    // playing, unless the three pictures have already run out on a slow machine
    EXPECT_TRUE(video_seams.video_layer_playing(l) == 1 || v->state == VIDSTATE_ENDED);
    play_out(v);
    // the layer was made again around the last picture, at its place, and nothing was drawn straight
    ASSERT_EQ(layer_count(&pic), 1);
    l = layer_by_pos(&pic, 1);
    EXPECT_EQ(video_seams.video_layer_playing(l), 0);
    EXPECT_EQ(v->layer_word, l);
    EXPECT_EQ(scene(10, 20), vl_rgb12(vl_palette[3]));
    EXPECT_EQ(scene(25, 21), vl_rgb12(vl_palette[3]));
    EXPECT_EQ(scene(26, 21), layerfx::BG);
    EXPECT_EQ(scene(9, 20), layerfx::BG);
    // layers off: "uselayer" needs them
    ASSERT_TRUE(cmd("StopVideo", {"1"}).ok());
    d->layers_on = 0;
    EXPECT_EQ(cmd("PlayVideo", {"1", "0", "0"}, {{"uselayer", "1"}}).code, ERR_NOLAYERS);
}

TEST_F(VideoLayers, TheSixLayerCommandsSteerTheLayersVideo) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", video(200)}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1", "0", "0"}, {{"uselayer", "1"}}).ok());
    qmVideo *v = video_list;
    EXPECT_EQ(cmd("SetVideoSize", {"1", "20", "20"}).code, ERR_VIDLAYERFUNC);
    EXPECT_EQ(cmd("SetVideoPosition", {"1", "5", "5"}).code, ERR_VIDLAYERFUNC);
    EXPECT_EQ(cmd("PlayVideo", {"1"}).code, ERR_VIDPLAYING);
    ASSERT_TRUE(cmd("PauseLayer", {"1"}).ok());
    EXPECT_EQ(v->state, VIDSTATE_PAUSED);
    EXPECT_EQ(cmd("PauseLayer", {"1"}).code, ERR_VIDNOTPLAYING);
    EXPECT_EQ(cmd("SeekLayer", {"1", std::to_string(v->duration)}).code, ERR_SEEKRANGE);
    // a seek while paused: the video stays paused, and plays on from there after the resume
    ASSERT_TRUE(cmd("SeekLayer", {"1", "5000"}).ok());
    EXPECT_EQ(v->state, VIDSTATE_PAUSED);
    ASSERT_EQ(cmd("ResumeLayer", {"1"}).code, 0);
    EXPECT_EQ(v->state, VIDSTATE_PLAYING);
    EXPECT_EQ(cmd("ResumeLayer", {"1"}).code, ERR_VIDNOTPAUSED);
    test_util::wait_until([&] {
        EXPECT_EQ(display_draw_video_frames(e.state()), 0);
        return HasFailure() || video_player_position(v->player) >= 5100;
    });
    EXPECT_GE(video_player_position(v->player), 5100);
    EXPECT_EQ(v->state, VIDSTATE_PLAYING);
    ASSERT_TRUE(cmd("SetLayerVolume", {"1", "\"50%\""}).ok());
    EXPECT_EQ(v->volume, 32);
    ASSERT_TRUE(cmd("StopLayer", {"1"}).ok());
    EXPECT_EQ(v->state, VIDSTATE_STOPPED);
    EXPECT_EQ(cmd("StopLayer", {"1"}).code, ERR_VIDSTOPPED);
    ASSERT_EQ(layer_count(&pic), 1); // the layer keeps its last picture
    // a seek while stopped shows the picture at the position in the layer at once
    ASSERT_TRUE(cmd("SeekLayer", {"1", "100"}).ok());
    EXPECT_EQ(scene(0, 0), vl_rgb12(vl_palette[3]));
    ASSERT_TRUE(cmd("SeekLayer", {"1", "0"}).ok());
    EXPECT_EQ(scene(15, 1), vl_rgb12(vl_palette[1]));
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    // a stopped video that a layer shows plays only in its layer
    EXPECT_EQ(cmd("PlayVideo", {"1"}).code, ERR_DBVIDEOLAYER);
    ASSERT_TRUE(cmd("PlayLayer", {"1"}).ok());
    EXPECT_EQ(v->state, VIDSTATE_PLAYING);
    EXPECT_EQ(videos(), 1);
    EXPECT_EQ(cmd("PlayLayer", {"1"}).code, ERR_VIDPLAYING);
    // the layer goes: its video stops
    ASSERT_TRUE(cmd("RemoveLayer", {"1"}).ok());
    EXPECT_EQ(v->state, VIDSTATE_STOPPED);
    EXPECT_EQ(d->pending_frames, nullptr);
}

TEST_F(VideoLayers, ABusyVideoPlaysInALayerThroughAHiddenCopyThatGoesWithIt) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", video(200)}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1", "50", "50"}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1", "0", "0"}, {{"uselayer", "1"}}).ok());
    ASSERT_EQ(videos(), 2);
    qmVideo *original = video_list, *copy = video_list->next;
    EXPECT_EQ(copy->pending_free, 1);
    EXPECT_EQ(copy->state, VIDSTATE_PLAYING);
    EXPECT_EQ(original->state, VIDSTATE_PLAYING);
    EXPECT_EQ(original->layer, 0);
    qmLayer *l = layer_by_pos(&pic, 1);
    EXPECT_EQ(l->source.handle, copy);
    // the copy is nobody's number
    EXPECT_EQ(cmd("PauseVideo", {"1"}).code, 0);
    EXPECT_EQ(copy->state, VIDSTATE_PLAYING);
    ASSERT_TRUE(cmd("RemoveLayer", {"1"}).ok());
    EXPECT_EQ(videos(), 1);
    EXPECT_EQ(video_list, original);

    // closing a video that a layer shows keeps it until the layer goes
    ASSERT_TRUE(cmd("StopVideo", {"1"}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1", "0", "0"}, {{"uselayer", "1"}}).ok());
    ASSERT_TRUE(cmd("CloseVideo", {"1"}).ok());
    EXPECT_EQ(videos(), 1);
    EXPECT_EQ(original->pending_free, 1);
    EXPECT_EQ(cmd("StopLayer", {"1"}).code, 0);
    ASSERT_TRUE(cmd("RemoveLayer", {"1"}).ok());
    EXPECT_EQ(videos(), 0);
}

TEST_F(VideoLayers, DisplayVideoFrameShowsAStillPictureAsALayer) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", video(3)}).ok());
    qmVideo *v = video_list;
    EXPECT_EQ(cmd("DisplayVideoFrame", {"1", "0", "0", std::to_string(v->duration)}).code, ERR_SEEKRANGE);
    EXPECT_EQ(cmd("DisplayVideoFrame", {"1", "0", "0", "-1"}).code, ERR_SEEKRANGE);
    ASSERT_TRUE(cmd("DisplayVideoFrame", {"1", "5", "6", "0"}).ok());
    ASSERT_EQ(layer_count(&pic), 1);
    EXPECT_EQ(v->state, VIDSTATE_STOPPED);
    // a grab at 0 ms gives the second picture
    EXPECT_EQ(scene(5, 6), vl_rgb12(vl_palette[2]));
    EXPECT_EQ(scene(20, 7), vl_rgb12(vl_palette[2]));
    EXPECT_EQ(scene(21, 7), layerfx::BG);
    // with a layer showing it, a second still comes from a hidden copy
    ASSERT_TRUE(cmd("DisplayVideoFrame", {"1", "40", "6", "0"}, {{"insertpos", "1"}}).ok());
    EXPECT_EQ(videos(), 2);
    ASSERT_EQ(layer_count(&pic), 2);
    EXPECT_EQ(layer_by_pos(&pic, 1)->source.handle, video_list->next);
    EXPECT_EQ(scene(40, 6), vl_rgb12(vl_palette[2]));
    // the still layer plays its video
    ASSERT_TRUE(cmd("PlayLayer", {"2"}).ok());
    play_out(v);
    EXPECT_EQ(scene(5, 6), vl_rgb12(vl_palette[3]));
    d->layers_on = 0;
    EXPECT_EQ(cmd("DisplayVideoFrame", {"1", "0", "0", "0"}).code, ERR_NOLAYERS);
}

// A video at a path of any length up to the system's limit opens, and a hidden copy opens that very file
// again (cut, the name would open another one or none); a name past every limit is refused naming it.
TEST_F(VideoLayers, HiddenCopiesOpenTheWholeLongPath) {
    video(3);
    const std::string bytes = get("v.cdxl");
    int id = 1;
    for (size_t n : test_util::kLongPathLengths) {
        SCOPED_TRACE(n);
        const std::string root = path("L" + std::to_string(n));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        const std::string file = test_util::make_folders(root, n - 7) + "/v.cdxl";
        FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        const std::string number = std::to_string(id++);
        ASSERT_TRUE(cmd("OpenVideo", {number, "\"" + file + "\""}).ok());
        ASSERT_TRUE(cmd("DisplayVideoFrame", {number, "0", "0", "0"}).ok());
        const qmh::Result copied = cmd("DisplayVideoFrame", {number, "40", "6", "0"});
        ASSERT_TRUE(copied.ok()) << copied.code;
        const qmVideo *copy =
            static_cast<const qmVideo *>(layer_by_pos(&pic, layer_count(&pic))->source.handle);
        EXPECT_EQ(copy->pending_free, 1);
        EXPECT_EQ(std::string(copy->file), file);
    }
    const std::string past = "/" + std::string(VIRTUAL_NAME_SIZE, 'p');
    const qmh::Result refused = cmd("OpenVideo", {"9", "\"" + past + "\""});
    EXPECT_EQ(refused.code, ERR_READFILE);
}

// A stopped video that a layer shows has its decoder serving the layer: GetVideoFrame refuses it.
TEST_F(VideoLayers, GetVideoFrameRefusesAVideoThatALayerShows) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", video(3)}).ok());
    ASSERT_TRUE(cmd("DisplayVideoFrame", {"1", "5", "6", "0"}).ok());
    ASSERT_EQ(video_list->state, VIDSTATE_STOPPED);
    EXPECT_EQ(cmd("GetVideoFrame", {"2", "1", "1"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(cmd("RemoveLayer", {"1"}).ok());
    EXPECT_EQ(cmd("GetVideoFrame", {"2", "1", "1"}).code, 0);
}

TEST_F(VideoLayers, InsertLayerShowsTheFirstPictureOfAVideo) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", video(3)}).ok());
    add(0, 0, 100, 100, 0x123456);
    ASSERT_TRUE(cmd("InsertLayer", {"1", std::to_string(OBJ_VIDEO), "1", "7", "8"}).ok());
    ASSERT_EQ(layer_count(&pic), 2);
    qmLayer *l = layer_by_pos(&pic, 1);
    EXPECT_EQ(l->content_type, OBJ_VIDEO);
    // inserted behind the full-size layer: uncover it to see the picture
    layer_by_pos(&pic, 2)->hidden = 1;
    EXPECT_EQ(scene(7, 8), vl_rgb12(vl_palette[1]));
    EXPECT_EQ(scene(22, 9), vl_rgb12(vl_palette[1]));
    EXPECT_EQ(cmd("InsertLayer", {"1", std::to_string(OBJ_VIDEO), "2", "0", "0"}).code, ERR_FINDVIDEO);
}

TEST_F(VideoLayers, AVideoLayerTakesStylesWhilePlayingPausedAndEnded) {
    ASSERT_TRUE(cmd("OpenVideo", {"1", video(60)}).ok());
    ASSERT_TRUE(cmd("PlayVideo", {"1", "10", "20"}, {{"uselayer", "1"}}).ok());
    qmVideo *v = video_list;
    // playing: the layer made again (new part) or changed in place; the player serves the new record
    ASSERT_EQ(style({{"partx", "2"}}), 0);
    ASSERT_EQ(layer_count(&pic), 1);
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    ASSERT_EQ(style({{"transparency", "100"}}), 0);
    const int transparency = layer_by_pos(&pic, 1)->transparency;
    ASSERT_EQ(style({{"party", "1"}}), 0);
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    EXPECT_EQ(layer_by_pos(&pic, 1)->transparency, transparency);
    ASSERT_TRUE(next_picture_lands());
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    EXPECT_EQ(layer_by_pos(&pic, 1)->transparency, transparency); // pictures keep the style
    EXPECT_EQ(v->state, VIDSTATE_PLAYING);

    // paused: the new record shows the paused picture, and the video plays on into it
    ASSERT_EQ(style({{"transparency", "0"}, {"partx", "0"}, {"party", "0"}}), 0);
    pump(30);
    ASSERT_TRUE(cmd("PauseLayer", {"1"}).ok());
    ASSERT_EQ(display_draw_video_frames(e.state()), 0);
    const uint32_t paused_colour = scene(10, 20);
    EXPECT_NE(paused_colour, layerfx::BG);
    ASSERT_EQ(style({{"partx", "1"}}), 0);
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    EXPECT_EQ(scene(10, 20), paused_colour);
    EXPECT_EQ(v->state, VIDSTATE_PAUSED);
    ASSERT_EQ(cmd("ResumeLayer", {"1"}).code, 0);
    ASSERT_TRUE(next_picture_lands());
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));

    // ended: the last picture stays in the new record, and a new play serves it
    play_out(v);
    const uint32_t last_colour = scene(10, 20);
    ASSERT_EQ(style({{"partx", "0"}}), 0);
    EXPECT_EQ(v->state, VIDSTATE_ENDED);
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    EXPECT_EQ(scene(10, 20), last_colour);
    ASSERT_TRUE(cmd("PlayLayer", {"1"}).ok());
    EXPECT_EQ(videos(), 1); // the layer's own video plays again, no hidden copy
    ASSERT_TRUE(next_picture_lands());
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    ASSERT_TRUE(cmd("StopLayer", {"1"}).ok());
    // stopped: a style change still follows, so a seek shows its picture in the layer
    ASSERT_EQ(style({{"partx", "1"}}), 0);
    EXPECT_EQ(v->layer_word, layer_by_pos(&pic, 1));
    ASSERT_TRUE(cmd("SeekLayer", {"1", "100"}).ok());
    EXPECT_EQ(scene(10, 20), vl_rgb12(vl_palette[3]));
}

} // namespace
