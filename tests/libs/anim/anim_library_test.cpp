// The anim library in process on a display of the in-memory back end (layers off unless a case turns
// them on): anims loaded from GIFs that the test writes, their frames, delays, frees deferred by
// layers, DisplayAnimFrame pixels computed here from the GIF's own composition rules, playback with
// its refusals, pacing on an injected clock and quit requests, and the frame-array edits.
#include <gtest/gtest.h>

#include "anim_test_util.h"
#include "anims/anim.h"
#include "anims/anim_play.h"
#include "display/open_display.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "host/host.h"
#include "layers/async_draw.h"
#include "layers/composite.h"
#include "layers/layer_content.h"
#include "layers/layer_fixture.h"
#include "layers/render_object.h"
#include "libs/anim/anim_commands.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "objects/gfx_cache.h"
#include "objects/output.h"
#include "os/qmos_timer.h"
#include "plugins/image_source.h"
#include "runtime/attributes.h"
#include "test_util/png_rgba.h"

using namespace qmh;
using namespace animtest;

void install_image_codecs();

namespace {

class AnimLibrary : public AnimFixture {
  protected:
    std::string gif3;

    void SetUp() override {
        AnimFixture::SetUp();
        gif3 = dir.write("three.gif", make_gif(4, 3, kAnimPalette, three_frames()));
    }
    void TearDown() override {
        anim_play_clock = {qmos_time_now, display_sleep};
        qmos_set_event_hooks(nullptr);
        AnimFixture::TearDown();
    }
    uint32_t at(int x, int y) { return layerfx::px(d->back_bitmap, x, y) & 0xFFFFFF; }
};

TEST_F(AnimLibrary, GifFramesKeepTheirDelaysInMilliseconds) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    qmAnim *a = anim(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->frame_count, 3);
    EXPECT_EQ(a->width, 4);
    EXPECT_EQ(a->height, 3);
    const int want[3] = {100, 200, 300};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(a->frames[i].delay, want[i]);
        EXPECT_EQ(anim_frame_delay(a, i), want[i]);
    }
    // a disk anim answers the file's delay through its decoder
    ASSERT_TRUE(cmd("OpenAnim", {"2", anim_str(gif3)}).ok());
    EXPECT_EQ(anim(2)->disk, 1);
    EXPECT_EQ(anim(2)->frames[1].delay, -1);
    EXPECT_EQ(anim_frame_delay(anim(2), 1), 200);
    ASSERT_TRUE(cmd("SetAnimFrameDelay", {"2", "2", "7"}).ok());
    EXPECT_EQ(anim_frame_delay(anim(2), 1), 7);
    EXPECT_EQ(cmd("SetAnimFrameDelay", {"9", "1", "-1"}).code, ERR_WRONGUSAGE); // before the lookup
    EXPECT_EQ(cmd("SetAnimFrameDelay", {"2", "4", "1"}).code, ERR_ANIMFRAME);
}

TEST_F(AnimLibrary, BadFilesAndLookups) {
    const std::string junk = dir.write("junk.gif", {'G', 'I', 'F', '8', '9', 'a', 1, 0});
    const std::string tiny = dir.write("tiny.bin", {'F', 'O', 'R', 'M'});
    struct Case {
        std::string file;
        int code;
    } cases[] = {{junk, ERR_OPENANIM2}, {tiny, ERR_OPENANIM2}, {dir.path + "/none.gif", ERR_READFILE}};
    for (const Case &c : cases) {
        const Result r = cmd("LoadAnim", {"1", anim_str(c.file)});
        EXPECT_EQ(r.code, c.code) << c.file;
        EXPECT_EQ(r.message, c.file);
    }
    EXPECT_EQ(cmd("FreeAnim", {"5"}).code, ERR_FINDANIM);
    // option conflicts in their order
    EXPECT_EQ(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"transparency", "5"}, {"loadpalette", "1"}}).code,
              ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"loadalpha", "1"}, {"transparency", "5"}}).code,
              ERR_MASKNALPHA);
    EXPECT_EQ(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"frames", "2"}, {"fromdisk", "1"}}).code,
              ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"loadalpha", "1"}}).code, ERR_NOALPHA);
}

TEST_F(AnimLibrary, DisplayAnimFrameShowsTheComposedFrame) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"loadtransparency", "1"}}).ok());
    const auto screens = composed_pens(three_frames(), 4, 3);
    for (int n = 0; n < 3; n++) {
        for (int x : {10, -5 + 2}) { // the second place cuts the first columns
            fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
            ASSERT_TRUE(cmd("DisplayAnimFrame", {"1", std::to_string(x), "10", std::to_string(n + 1)}).ok());
            for (int y = 0; y < 3; y++)
                for (int i = 0; i < 4; i++) {
                    if (x + i < 0) continue;
                    const int p = screens[size_t(n)][size_t(y * 4 + i)];
                    const uint32_t want = p < 0 ? layerfx::BG : kAnimPalette[size_t(p)];
                    EXPECT_EQ(at(x + i, 10 + y), want) << "frame " << n + 1 << " at " << i << "," << y;
                }
        }
    }
    EXPECT_EQ(cmd("DisplayAnimFrame", {"1", "0", "0", "4"}).code, ERR_ANIMFRAME);
}

TEST_F(AnimLibrary, FreedAnimShownByALayerLivesUntilTheLayerGoes) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    qmAnim *a = anim(1);
    // a picture of the list whose one layer shows anim 1
    qmidinfo pid = {900, nullptr};
    qmBGPic *shown = nullptr;
    ASSERT_EQ(bgpic_create_filled(&pid, 2, 2, 0, nullptr, 0, -1, nullptr, 0, &shown), 0);
    qmLayer layer = {};
    layer.content_type = OBJ_ANIM;
    layer.source = {1, nullptr};
    list_add_tail(&shown->layers, reinterpret_cast<qmos_Node *>(&layer));
    ASSERT_TRUE(cmd("FreeAnim", {"1"}).ok());
    EXPECT_EQ(cmd("FreeAnim", {"1"}).code, ERR_FINDANIM); // gone from the script's view
    ASSERT_EQ(anim_list, a);
    EXPECT_EQ(a->pending_free, 1);
    const qmidinfo pending = {0, a};
    EXPECT_EQ(layer.source.handle, a); // the layer follows the record
    qmAnim *found = nullptr;
    EXPECT_EQ(find_anim(nullptr, &pending, &found, FA_PENDING), 0);
    EXPECT_EQ(find_anim(nullptr, &pending, &found, 0), ERR_FINDARRAY);
    anims_purge_freed(e.state());
    EXPECT_EQ(anim_list, a); // still shown
    list_remove(reinterpret_cast<qmos_Node *>(&layer));
    anims_purge_freed(e.state());
    EXPECT_EQ(anim_list, nullptr);
    bgpics_free_all(nullptr);
}

TEST_F(AnimLibrary, FrameEditsAndCopies) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"loadalpha", "0"}}).ok());
    EXPECT_EQ(cmd("ModifyAnimFrames", {"1", "-3"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("ModifyAnimFrames", {"1", "1", "5"}).code, ERR_WRONGUSAGE); // above count + 1
    EXPECT_EQ(cmd("ModifyAnimFrames", {"1", "0"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(cmd("ModifyAnimFrames", {"1", "2", "4"}).ok());
    EXPECT_EQ(anim(1)->frame_count, 5);
    EXPECT_EQ(anim(1)->frames[3].depth, 24);
    EXPECT_EQ(anim(1)->frames[2].delay, 300);
    // removing 2 at position 0 takes the last two
    ASSERT_TRUE(cmd("ModifyAnimFrames", {"1", "-2"}).ok());
    EXPECT_EQ(anim(1)->frame_count, 3);
    EXPECT_EQ(anim(1)->frames[2].delay, 300);
    ASSERT_TRUE(cmd("ModifyAnimFrames", {"1", "-2", "1"}).ok());
    EXPECT_EQ(anim(1)->frame_count, 1);
    EXPECT_EQ(anim(1)->frames[0].delay, 300);

    EXPECT_EQ(cmd("CopyAnim", {"1", "1"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(cmd("CopyAnim", {"1", "2"}).ok());
    ASSERT_NE(anim(2), nullptr);
    EXPECT_NE(anim(2)->frames[0].bitmap, anim(1)->frames[0].bitmap);
    const Result r = cmd("CopyAnim", {"1", "nil"});
    ASSERT_TRUE(r.ok());
    ASSERT_GE(r.values.size(), 1u);
    EXPECT_EQ(r.values[0].kind, Value::Other); // the new handle
    // a copy of a disk anim opens the file again
    ASSERT_TRUE(cmd("OpenAnim", {"3", anim_str(gif3)}).ok());
    ASSERT_TRUE(cmd("CopyAnim", {"3", "4"}).ok());
    EXPECT_NE(anim(4)->decoder, anim(3)->decoder);
    EXPECT_EQ(cmd("ModifyAnimFrames", {"3", "1"}).code, ERR_ANIMDISK);
}

TEST_F(AnimLibrary, FramesBecomeBrushes) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    ASSERT_TRUE(call("CreateBrush", {N(7), N(2), N(2)}).ok());
    EXPECT_EQ(cmd("GetAnimFrame", {"7", "0", "1"}).code, ERR_ANIMFRAME);
    EXPECT_NE(brush(7), nullptr); // left intact
    ASSERT_TRUE(cmd("GetAnimFrame", {"7", "3", "1"}).ok());
    EXPECT_EQ(brush(7)->width, 4);
    qmidinfo src = {1, nullptr}, id = {8, nullptr};
    EXPECT_EQ(convert_to_brush(e.state(), OBJ_ANIM, &src, &id, 0, 0), ERR_ANIMFRAME);
    EXPECT_EQ(convert_to_brush(e.state(), OBJ_ANIM, &src, &id, 2, 0), 0);
    ASSERT_TRUE(cmd("LoadAnimFrame", {"9", "-1", anim_str(gif3)}).ok());
    EXPECT_EQ(brush(9)->height, 3);
    EXPECT_EQ(cmd("LoadAnimFrame", {"9", "4", anim_str(gif3)}).code, ERR_ANIMFRAME);
}

TEST_F(AnimLibrary, ScaleAndCut) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    ASSERT_TRUE(cmd("ScaleAnim", {"1", "\"50%\"", "100000"}).ok()); // KEEPASPRAT: 1.5 rounds up
    qmAnim *a = anim(1);
    EXPECT_EQ(a->width, 2);
    EXPECT_EQ(a->height, 2);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(a->frames[i].bitmap->width, 2);
    EXPECT_EQ(a->scaled, 1);
    EXPECT_EQ(cmd("ScaleAnim", {"1", "0", "3"}).code, ERR_BADDIMENSIONS);

    // 5 frames of 2 x 2 with 2 per row need 3 rows
    ASSERT_TRUE(call("CreateBrush", {N(5), N(4), N(5), N(0x808080)}).ok());
    EXPECT_EQ(call("CreateAnim", {N(2), N(5), N(2), N(2), N(5), N(2)}).code, ERR_BRUSHSIZE);
    ASSERT_TRUE(call("CreateBrush", {N(6), N(4), N(6), N(0x808080)}).ok());
    ASSERT_TRUE(call("CreateAnim", {N(2), N(6), N(2), N(2), N(5), N(2)}).ok());
    EXPECT_EQ(anim(2)->frame_count, 5);
    EXPECT_EQ(call("CreateAnim", {N(3), N(6), N(2), N(2), N(1), N(1), N(-1)}).code, ERR_NEGCOORDS);
    EXPECT_EQ(call("CreateAnim", {N(3), N(6), N(0), N(2), N(1), N(1)}).code, ERR_WRONGUSAGE);
}

// While the declared objects are made, frames keep their decoded pixels until the first display opens;
// still pictures go through the image cache.
TEST_F(AnimLibrary, DeclaredAnimsAreRealizedAndCached) {
    install_image_codecs();
    runtime_attrs.declaring = 1;
    const Result r1 = cmd("LoadAnim", {"1", anim_str(gif3)});
    const Result r2 = cmd("LoadAnim", {"2", anim_str(gif3)}, {{"frames", "1"}, {"cache", "\"c1\""}});
    const Result r3 = cmd("LoadAnim", {"3", "\"unused\""}, {{"cachedload", "\"c1\""}});
    const Result r4 = cmd("LoadAnim", {"4", "\"unused\""}, {{"cachedload", "\"none\""}});
    runtime_attrs.declaring = 0;
    ASSERT_TRUE(r1.ok()) << r1;
    EXPECT_NE(anim(1)->frames[2].loader_data, nullptr);
    EXPECT_EQ(anim(1)->frames[2].bitmap, nullptr);
    ASSERT_NE(open_display_services.after_first_open, nullptr);
    ASSERT_EQ(open_display_services.after_first_open(e.state(), d), 0);
    EXPECT_EQ(anim(1)->frames[2].loader_data, nullptr);
    EXPECT_NE(anim(1)->frames[2].bitmap, nullptr);
    EXPECT_EQ(anim(1)->decoder, nullptr);
    ASSERT_TRUE(r2.ok()) << r2;
    EXPECT_EQ(anim(2)->frame_count, 1);
    ASSERT_TRUE(r3.ok()) << r3; // the picture comes from the cache, not from the file named
    EXPECT_EQ(anim(3)->width, 4);
    EXPECT_EQ(anim(3)->frame_count, 1);
    EXPECT_EQ(r4.code, ERR_CACHEERROR);
    gfxcache_free();
}

// Cache names are kept whole up to the longest path (names that agree for 511 bytes and more are two
// names), and a longer one is refused rather than cut.
TEST_F(AnimLibrary, CacheNamesAreHeldWholeOrRefused) {
    install_image_codecs();
    runtime_attrs.declaring = 1;
    const std::string common(600, 'c'), past(QMOS_PATH_SIZE, 'p');
    const Result put =
        cmd("LoadAnim", {"1", anim_str(gif3)}, {{"frames", "1"}, {"cache", "\"" + common + "a\""}});
    const Result same = cmd("LoadAnim", {"2", "\"unused\""}, {{"cachedload", "\"" + common + "a\""}});
    const Result other = cmd("LoadAnim", {"3", "\"unused\""}, {{"cachedload", "\"" + common + "b\""}});
    const Result longer =
        cmd("LoadAnim", {"4", anim_str(gif3)}, {{"frames", "1"}, {"cache", "\"" + past + "\""}});
    runtime_attrs.declaring = 0;
    ASSERT_TRUE(put.ok()) << put;
    EXPECT_TRUE(same.ok()) << same;
    EXPECT_EQ(other.code, ERR_CACHEERROR);
    EXPECT_EQ(longer.code, ERR_NAMETOOLONG);
    gfxcache_free();
}

// With "cache" and "cachealpha" while declaring, the still picture's alpha channel goes only to the
// cache: the anim has none, a later "cachedload" with "loadalpha" gets it, one without does not.
TEST_F(AnimLibrary, CacheAlphaKeepsTheAlphaChannelForTheCacheOnly) {
    install_image_codecs();
    install_gfx_image_hooks(); // loaded alpha channels are bitmap handles, as at start-up
    const std::vector<uint32_t> argb = {0x80FF0000, 0xFF00FF00, 0x000000FF, 0x40FFFFFF};
    const std::string png = test_util::png_rgba(2, 2, argb);
    const std::string file = dir.write("alpha.png", Bytes(png.begin(), png.end()));
    runtime_attrs.declaring = 1;
    const Result r1 = cmd("LoadAnim", {"1", anim_str(file)}, {{"cache", "\"ca\""}, {"cachealpha", "1"}});
    const Result r2 = cmd("LoadAnim", {"2", "\"unused\""}, {{"cachedload", "\"ca\""}, {"loadalpha", "1"}});
    const Result r3 = cmd("LoadAnim", {"3", "\"unused\""}, {{"cachedload", "\"ca\""}});
    // "loadalpha" switches "cachealpha" off: the anim keeps its own alpha channel
    const Result r4 = cmd("LoadAnim", {"4", anim_str(file)},
                          {{"cache", "\"cb\""}, {"cachealpha", "1"}, {"loadalpha", "1"}});
    runtime_attrs.declaring = 0;
    for (const Result *r : {&r1, &r2, &r3, &r4})
        ASSERT_TRUE(r->ok()) << *r;
    ASSERT_EQ(open_display_services.after_first_open(e.state(), d), 0);
    const std::vector<int> want = {0x80, 0xFF, 0x00, 0x40};
    EXPECT_EQ(anim(1)->frames[0].alpha, nullptr);
    EXPECT_EQ(plane_bytes(anim(2)->frames[0].alpha), want);
    EXPECT_EQ(anim(3)->frames[0].alpha, nullptr);
    EXPECT_EQ(plane_bytes(anim(4)->frames[0].alpha), want);
    for (int id = 1; id <= 4; id++)
        EXPECT_EQ(layerfx::px(anim(id)->frames[0].bitmap, 1, 0) & 0xFFFFFF, 0x00FF00u) << id;
    gfxcache_free();
    image_host_hooks.make_alpha = nullptr;
    image_host_hooks.free_alpha = nullptr;
}

// playback

TEST_F(AnimLibrary, SlowSpeedPacesEachFrameOnTheClock) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    FakeClock::now_ms = 5000;
    FakeClock::sleeps.clear();
    anim_play_clock = {FakeClock::now, FakeClock::sleep};
    ASSERT_TRUE(call("PlayAnim", {N(1), N(10), N(10), N(-3), N(2)}).ok());
    EXPECT_EQ(FakeClock::sleeps, std::vector<int>(6, 160));
    // DEFAULTSPEED takes each frame's own delay
    FakeClock::sleeps.clear();
    ASSERT_TRUE(call("PlayAnim", {N(1), N(10), N(10), N(-4)}).ok());
    EXPECT_EQ(FakeClock::sleeps, (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(anim(1)->lock_count, 0);
}

TEST_F(AnimLibrary, SynchronousPlaybackEndsOnTheLastFrameOverTheSavedBackground) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"loadtransparency", "1"}}).ok());
    fill_bitmap_rect(d->back_bitmap, 20, 20, 4, 3, 0x445566); // under the anim
    ASSERT_TRUE(call("PlayAnim", {N(1), N(20), N(20)}).ok());
    const auto last = composed_pens(three_frames(), 4, 3)[2];
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
            const int p = last[size_t(y * 4 + x)];
            EXPECT_EQ(at(20 + x, 20 + y), p < 0 ? 0x445566u : kAnimPalette[size_t(p)]) << x << "," << y;
        }
}

// Without layers a matrix draws each frame transformed over the saved background: a frame scaled 2x
// covers twice the size, one mirrored by scalex -1 lies in the bounding box of the mirrored rectangle,
// x - (width - 1), with its columns reversed.
TEST_F(AnimLibrary, LayersOffPlaybackDrawsTheFramesUnderTheMatrix) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}, {{"loadtransparency", "1"}}).ok());
    const auto last = composed_pens(three_frames(), 4, 3)[2];
    struct Case {
        const char *scalex, *scaley;
        int left, width, height;
        int (*source_x)(int x);
        int (*source_y)(int y);
    } cases[] = {
        {"2", "2", 30, 8, 6, [](int x) { return x / 2; }, [](int y) { return y / 2; }},
        {"-1", "1", 30 - 3, 4, 3, [](int x) { return 3 - x; }, [](int y) { return y; }},
    };
    for (const Case &c : cases) {
        fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
        fill_bitmap_rect(d->back_bitmap, c.left, 20, c.width, c.height, 0x445566);
        const Result r = cmd("PlayAnim", {"1", "30", "20"}, {{"scalex", c.scalex}, {"scaley", c.scaley}});
        ASSERT_TRUE(r.ok()) << r << " scalex " << c.scalex;
        for (int y = -1; y <= c.height; y++)
            for (int x = -1; x <= c.width; x++) {
                uint32_t want = layerfx::BG;
                if (x >= 0 && y >= 0 && x < c.width && y < c.height) {
                    const int p = last[size_t(c.source_y(y) * 4 + c.source_x(x))];
                    want = p < 0 ? 0x445566u : kAnimPalette[size_t(p)];
                }
                EXPECT_EQ(at(c.left + x, 20 + y), want) << "scalex " << c.scalex << " at " << x << "," << y;
            }
    }
    EXPECT_EQ(anim(1)->lock_count, 0);
}

// An asynchronous playback stepped before its next frame time draws nothing and keeps its frame.
TEST_F(AnimLibrary, AsynchronousStepsWaitForTheFrameTime) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    FakeClock::now_ms = 1000;
    anim_play_clock = {FakeClock::now, FakeClock::sleep};
    qmAnimPlayArgs args = {};
    args.x = args.y = 0;
    args.speed = -3; // 160 ms a frame
    args.times = 1;
    args.async = 1;
    const qmidinfo id = {1, nullptr};
    void *handle = nullptr;
    ASSERT_EQ(anim_play(e.state(), &id, &args, &handle), 0);
    auto *node = static_cast<qmAsyncDraw *>(handle);
    auto *p = static_cast<qmAnimPlay *>(node->user_data);
    struct Step {
        int64_t at_ms;
        int frame_after;
    } steps[] = {{1000, 1}, {1001, 2}, {1100, 2}, {1161, 2}, {1162, 3}, {1322, 3}};
    int done = 0;
    for (const Step &s : steps) {
        FakeClock::now_ms = s.at_ms;
        ASSERT_EQ(anim_play_step(p, &done), 0);
        EXPECT_EQ(p->frame, s.frame_after) << "at " << s.at_ms;
        EXPECT_EQ(done, 0);
    }
    FakeClock::now_ms = 1323; // the last frame shown: the single loop is done
    ASSERT_EQ(anim_play_step(p, &done), 0);
    EXPECT_EQ(done, 1);
    asyncdraw_free_all(e.state());
}

TEST_F(AnimLibrary, PlaybackRefusalsLocksAndQuit) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    // wholly off the display: nothing to save, and no allocation is tried
    EXPECT_EQ(call("PlayAnim", {N(1), N(200), N(0)}).code, ERR_WRONGUSAGE);
    // as far left or up as an int goes (the ci build traps an overflow of the cut)
    EXPECT_EQ(call("PlayAnim", {N(1), N(-2147483648.0), N(0)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("PlayAnim", {N(1), N(0), N(-1e300)}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(anim(1)->lock_count, 0);

    ASSERT_TRUE(call("CreateBrush", {N(3), N(8), N(8)}).ok());
    const qmidinfo brush = {3, nullptr};
    ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &brush, OUTPUT_BRUSH, 0, 0, 0), 0);
    EXPECT_EQ(call("PlayAnim", {N(1)}).code, ERR_SELECTBRUSH);
    ASSERT_EQ(end_output_selection(e.state(), d, 0), 0);

    // a plug-in that forbids blocking commands stops synchronous playback only
    host_flags.modal_forbidden = 1;
    EXPECT_EQ(call("PlayAnim", {N(1)}).code, ERR_FORBIDMODAL);
    EXPECT_EQ(call("PlayAnimDisk", {Value::string(gif3)}).code, ERR_FORBIDMODAL);
    EXPECT_EQ(anim(1)->lock_count, 0);
    const Result background = cmd("PlayAnim", {"1", "0", "0"}, {{"async", "1"}});
    host_flags.modal_forbidden = 0;
    EXPECT_TRUE(background.ok()) << background;
    asyncdraw_free_all(e.state());

    // asynchronous: the anim is locked while the playback lives
    const Result r = cmd("PlayAnim", {"1", "0", "0"}, {{"async", "1"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(cmd("FreeAnim", {"1"}).code, ERR_LOCKEDOBJ);
    EXPECT_EQ(cmd("ModifyAnimFrames", {"1", "1"}).code, ERR_LOCKEDOBJ);
    asyncdraw_free_all(e.state());
    EXPECT_EQ(anim(1)->lock_count, 0);

    // the pump asks a synchronous playback to stop: with its code, or without error when it gives none
    // (a quit request: the script ends at its next step, as after a move); endless playback stops too
    static int pump_code;
    qmos_event_hooks hooks = {};
    hooks.pump_events = [](qmVmState *, int, int, int *code) {
        *code = pump_code;
        return 1;
    };
    qmos_set_event_hooks(&hooks);
    for (int code : {0, int(ERR_USERABORT), int(ERR_MEM)}) {
        pump_code = code;
        EXPECT_EQ(call("PlayAnim", {N(1), N(0), N(0), N(0), N(0)}).code, code);
        EXPECT_EQ(anim(1)->lock_count, 0);
    }
    qmos_set_event_hooks(nullptr);
    // an option that its reader refuses by raising leaves no playback behind (the sanitizer's leak check)
    EXPECT_NE(cmd("PlayAnim", {"1", "0", "0"}, {{"scalex", "\"wide\""}}).code, 0);
    EXPECT_EQ(anim(1)->lock_count, 0);
}

TEST_F(AnimLibrary, WithLayersPlaybackLeavesALayerShowingTheAnim) {
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif3)}).ok());
    d->layers_on = 1;
    ASSERT_TRUE(call("PlayAnim", {N(1), N(5), N(6)}).ok());
    ASSERT_EQ(layer_count(&pic), 1);
    qmLayer *l = layer_first(&pic);
    EXPECT_EQ(l->content_type, OBJ_ANIM);
    EXPECT_EQ(l->source.id, 1);
    EXPECT_EQ(anim(1)->lock_count, 0);
    // the layer's own copy, made private: the copy goes with its last layer
    qmidinfo copy = {};
    ASSERT_EQ(layer_content_services.private_copy(e.state(), LAYER_OBJ_ANIM, &l->source, &copy), 0);
    EXPECT_EQ(static_cast<qmAnim *>(copy.handle)->pending_free, 1);
    qmLayerImages images = {};
    ASSERT_EQ(layer_content_services.make_private(e.state(), LAYER_OBJ_ANIM, &copy, 2, &images), 0);
    EXPECT_EQ(images.set.bitmap, static_cast<qmAnim *>(copy.handle)->frames[2].bitmap);
    EXPECT_EQ(static_cast<qmAnim *>(copy.handle)->layer_owned, 1);
    EXPECT_EQ(layer_content_services.make_private(e.state(), LAYER_OBJ_BRUSH, &copy, 0, &images),
              ERR_WRONGUSAGE);
}

TEST_F(AnimLibrary, DiskAnimFramesAreScaledWhenDecoded) {
    ASSERT_TRUE(cmd("OpenAnim", {"1", anim_str(gif3)}).ok());
    ASSERT_TRUE(cmd("ScaleAnim", {"1", "8", "6"}).ok());
    EXPECT_EQ(anim(1)->frame_width, 4); // kept: frames are scaled on access
    ASSERT_TRUE(cmd("GetAnimFrame", {"2", "2", "1"}).ok());
    EXPECT_EQ(brush(2)->width, 8);
    EXPECT_EQ(brush(2)->bitmap->height, 6);
    // a disk anim played in order
    ASSERT_TRUE(call("PlayAnim", {N(1), N(0), N(0)}).ok());
}

TEST_F(AnimLibrary, DirectDrawRefusalFollowsTheOutputKind) {
    struct Case {
        int kind;
        int target;
        int double_buffer;
        int code;
    } cases[] = {
        {OUTPUT_DISPLAY, 0, 0, 0},
        {OUTPUT_BGPIC, 0, 0, ERR_SELECTBG},
        {OUTPUT_BRUSH, OBJ_BRUSH, 1, ERR_ENDDOUBLEBUFFER},
        {OUTPUT_BRUSH, OBJ_ANIM, 0, ERR_SELECTANIM},
        {OUTPUT_BRUSH, OBJ_BRUSH, 0, ERR_SELECTBRUSH},
        {OUTPUT_MASK, OBJ_BRUSH, 0, ERR_SELECTMASK},
        {OUTPUT_ALPHA, OBJ_BRUSH, 0, ERR_SELECTALPHACHANNEL},
    };
    qmBGPic stand_in = {};
    qmBGPic *saved = current_output_bgpic;
    for (const Case &c : cases) {
        displayarrayinfo copy = *d;
        copy.out_kind = c.kind;
        copy.double_buffer = c.double_buffer;
        stand_in.target_type = c.target;
        current_output_bgpic = c.target ? &stand_in : nullptr;
        EXPECT_EQ(output_refuse_direct_draw(&copy), c.code) << c.kind << " " << c.target;
    }
    current_output_bgpic = saved;
}

} // namespace
