// Anims through a loader and saver plug-in: frames it delivers as pens with a palette or as ARGB with
// alpha, vector frames, and the anim streams and SaveAnim with the records it receives (logged to a
// file), the format errors at the first frame and the frame made when a brush is smaller than the
// stream.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "anim_test_util.h"
#include "anims/anim.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/layer_fixture.h"
#include "layers/render_object.h"
#include "libs/anim/anim_commands.h"
#include "libs/brush/brush_commands.h"
#include "objects/brush.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"

using namespace qmh;
using namespace animtest;

namespace {

class AnimPlugin : public AnimFixture {
  protected:
    std::string log;

    void SetUp() override {
        AnimFixture::SetUp();
        log = dir.path + "/saver.log";
        setenv("QM_ANIMSAVER_LOG", log.c_str(), 1);
        qmPluginNode *node = nullptr;
        testing::internal::CaptureStdout();
        const int loaded = load_plugin(QM_TEST_PLUGIN_DIR "/animsaver.qmp", 0, &node);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, 0);
        ASSERT_EQ(register_plugin(e.state(), node), 0);
    }
    void TearDown() override {
        AnimFixture::TearDown();
        unload_all_plugins();
        unsetenv("QM_ANIMSAVER_LOG");
    }
    std::vector<std::string> lines() {
        std::ifstream in(log);
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);)
            v.push_back(l);
        return v;
    }
    std::string file(const char *name) { return anim_str(dir.path + "/" + name); }
};

TEST_F(AnimPlugin, FramesAsPensWithPaletteOrWithAlpha) {
    const std::string f = dir.write("a.tanim", {'x'});
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(f)}, {{"loadpalette", "1"}, {"loadtransparency", "1"}}).ok());
    qmAnim *a = anim(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->frame_count, 2);
    EXPECT_EQ(a->palette_frames, 1);
    EXPECT_NE(a->frames[0].chunky, nullptr);
    EXPECT_EQ(a->frames[0].transparent_pen, 2);
    EXPECT_EQ(a->frames[0].depth, 3);
    EXPECT_EQ(a->frames[1].delay, 41);
    ASSERT_NE(a->frames[0].palette, nullptr);
    EXPECT_EQ(a->frames[0].palette[5], 0xFF000000u | 5u * 0x010203u);

    ASSERT_TRUE(cmd("LoadAnim", {"2", anim_str(f)}, {{"loadalpha", "1"}}).ok());
    EXPECT_NE(anim(2)->frames[0].alpha, nullptr);
    EXPECT_EQ(anim(2)->frames[0].depth, 32);
    // a pen wanted where the plug-in reports none
    EXPECT_EQ(cmd("LoadAnim", {"3", anim_str(f)}, {{"loadtransparency", "1"}}).code, 0); // alpha counts
    // vector frames keep their image sources
    const std::string v = dir.write("av.tanim", {'x'});
    const Result vr = cmd("LoadAnim", {"4", anim_str(v)});
    ASSERT_TRUE(vr.ok()) << vr;
    EXPECT_EQ(anim(4)->type, ANIMTYPE_VECTOR);
    EXPECT_NE(anim(4)->frames[1].image_source, nullptr);
    EXPECT_EQ(cmd("ModifyAnimFrames", {"4", "1"}).code, ERR_VECTORANIM);
}

// ScaleAnim of a vector anim draws each frame again at the new size (the plug-in's pixels name their
// own place), in memory at once and on disk when a frame is decoded; raster scaling would repeat the
// 3 x 2 frame's pixels instead.
TEST_F(AnimPlugin, ScaledVectorAnimsAreDrawnAgainAtTheNewSize) {
    const std::string v = dir.write("sv.tanim", {'x'});
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(v)}).ok());
    ASSERT_TRUE(cmd("OpenAnim", {"2", anim_str(v)}).ok());
    for (const char *id : {"1", "2"})
        ASSERT_TRUE(cmd("ScaleAnim", {id, "6", "5"}).ok()) << id;
    auto expect_rendered = [](qmBitmap *bitmap, qmBitmap *alpha, int n, const char *what) {
        ASSERT_NE(bitmap, nullptr) << what;
        ASSERT_EQ(bitmap->width, 6) << what;
        ASSERT_EQ(bitmap->height, 5) << what;
        const std::vector<int> a = BrushScripts::plane_bytes(alpha);
        ASSERT_EQ(a.size(), 30u) << what;
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 6; x++) {
                EXPECT_EQ(layerfx::px(bitmap, x, y) & 0xFFFFFF, uint32_t(x << 20 | y << 12 | n))
                    << what << " " << x << "," << y;
                EXPECT_EQ(a[size_t(y * 6 + x)], x || y ? 255 : 0) << what << " " << x << "," << y;
            }
    };
    for (int n = 0; n < 2; n++)
        expect_rendered(anim(1)->frames[n].bitmap, anim(1)->frames[n].alpha, n, "in memory");
    // the second frame fails at 100 pixels: the anim keeps every frame as it was
    qmBitmap *const first = anim(1)->frames[0].bitmap;
    EXPECT_EQ(cmd("ScaleAnim", {"1", "100", "5"}).code, ERR_TFIMAGE);
    EXPECT_EQ(anim(1)->width, 6);
    EXPECT_EQ(anim(1)->frames[0].bitmap, first);
    for (int n = 0; n < 2; n++)
        expect_rendered(anim(1)->frames[n].bitmap, anim(1)->frames[n].alpha, n, "after the failed scaling");
    EXPECT_EQ(anim(1)->frame_width, 6);
    EXPECT_EQ(anim(2)->frame_width, 3); // a disk anim's frames are drawn at the new size when decoded
    ASSERT_TRUE(cmd("GetAnimFrame", {"7", "2", "2"}).ok());
    expect_rendered(brush(7)->bitmap, brush(7)->alpha, 1, "from disk");
}

TEST_F(AnimPlugin, StreamRecordsAndErrors) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(3), N(2), N(0x102030)}).ok());
    ASSERT_TRUE(cmd("BeginAnimStream", {"1", file("out.anm"), "3", "2", "301"}, {{"quality", "500"}}).ok());
    EXPECT_TRUE(lines().empty()); // a plug-in stream begins with its first frame
    ASSERT_TRUE(cmd("WriteAnimFrame", {"1", "1"}, {{"delay", "70"}}).ok());
    ASSERT_TRUE(cmd("FinishAnimStream", {"1"}).ok());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "begin 3x2 pens=0 quality=100 fps=25");
    EXPECT_EQ(got[1].substr(0, got[1].find(" px=")), "frame bpr=12 colours=0 pen=0 delay=70 flags=0 id=301");
    EXPECT_EQ(got[2], "finish");
    EXPECT_EQ(cmd("WriteAnimFrame", {"1", "1"}).code, ERR_FINDANIMSTREAM);
    EXPECT_EQ(cmd("FinishAnimStream", {"1"}).code, ERR_FINDANIMSTREAM);

    // unknown formats answer at the first frame
    for (const char *format : {"999"}) {
        ASSERT_TRUE(cmd("BeginAnimStream", {"2", file("x.anm"), "3", "2", format}).ok()) << format;
        EXPECT_EQ(cmd("WriteAnimFrame", {"2", "1"}).code, ERR_UNKNOWNANMOUT) << format;
    }
    // a saver that refuses to begin
    ASSERT_TRUE(cmd("BeginAnimStream", {"3", file("fail"), "3", "2", "301"}).ok());
    EXPECT_EQ(cmd("WriteAnimFrame", {"3", "1"}).code, ERR_SAVEANIM);
    // transparency to a format without it
    ASSERT_TRUE(call("CreateBrush", {N(2), N(3), N(2), N(0)}).ok());
    qmBrush *b = nullptr;
    const qmidinfo two = {2, nullptr};
    ASSERT_EQ(find_brush(nullptr, &two, &b, 0), 0);
    b->alpha = alloc_alpha(3, 2, 1, nullptr, 0);
    ASSERT_TRUE(cmd("BeginAnimStream", {"4", file("y.anm"), "3", "2", "301"}).ok());
    EXPECT_EQ(cmd("WriteAnimFrame", {"4", "2"}).code, ERR_SAVERALPHA);
    ASSERT_TRUE(cmd("BeginAnimStream", {"5", file("z.anm"), "3", "2", "303"}).ok());
    ASSERT_TRUE(cmd("WriteAnimFrame", {"5", "2"}).ok());
    EXPECT_NE(lines().back().find("flags=1 id=303"), std::string::npos) << lines().back();
    // option checks
    EXPECT_EQ(cmd("BeginAnimStream", {"6", file("o.anm"), "0", "2"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("BeginAnimStream", {"6", file("o.anm"), "3", "2", "301"}, {{"fps", "0"}}).code,
              ERR_WRONGUSAGE);
    EXPECT_EQ(cmd("BeginAnimStream", {"6", file("o.anm"), "3", "2", "301"}, {{"colors", "300"}}).code,
              ERR_DEPTHRANGE);
    const std::string long_name(QMOS_PATH_SIZE, 'n');
    const Result r = cmd("BeginAnimStream", {"6", anim_str(dir.path + "/" + long_name), "3", "2", "301"});
    EXPECT_EQ(r.code, ERR_WRITEFILE);
    // the whole name is refused, never a cut one opened; the message shows it (as far as messages go)
    EXPECT_EQ(r.message.substr(0, 200), (dir.path + "/" + long_name).substr(0, 200));
}

TEST_F(AnimPlugin, SmallerBrushSitsOverTheFillColour) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(2), N(2), N(0x112233)}).ok());
    ASSERT_TRUE(cmd("BeginAnimStream", {"1", file("c.anm"), "4", "2", "301"}).ok());
    ASSERT_TRUE(cmd("WriteAnimFrame", {"1", "1"}, {{"x", "-100000"}, {"fillcolor", "0xABCDEF"}}).ok());
    const std::string line = lines().back();
    const std::string px = line.substr(line.find(" px=") + 4);
    std::vector<uint32_t> words;
    std::stringstream ss(px);
    for (std::string w; std::getline(ss, w, ',');)
        if (!w.empty()) words.push_back(uint32_t(std::stoul(w, nullptr, 16)) & 0xFFFFFF);
    EXPECT_EQ(words, (std::vector<uint32_t>{0xABCDEF, 0x112233, 0x112233, 0xABCDEF}));
}

// A brush placed far outside the stream frame, where x + width leaves the int range, leaves the frame
// all fill colour.
TEST_F(AnimPlugin, BrushFarOutsideTheFrameLeavesOnlyTheFillColour) {
    ASSERT_TRUE(call("CreateBrush", {N(1), N(100), N(100), N(0x112233)}).ok());
    // one row: the saver logs the first row of each frame
    ASSERT_TRUE(cmd("BeginAnimStream", {"1", file("f.anm"), "4", "1", "301"}).ok());
    const Options places[] = {{{"x", "2147483600"}},
                              {{"y", "2147483600"}},
                              {{"x", "-2147483600"}},
                              {{"x", "2147483647"}, {"y", "2147483647"}}};
    for (const Options &at : places) {
        Options o = at;
        o.push_back({"fillcolor", "0xABCDEF"});
        ASSERT_TRUE(cmd("WriteAnimFrame", {"1", "1"}, o).ok()) << at[0].second;
        const std::string line = lines().back();
        std::stringstream ss(line.substr(line.find(" px=") + 4));
        std::vector<uint32_t> words;
        for (std::string w; std::getline(ss, w, ',');)
            if (!w.empty()) words.push_back(uint32_t(std::stoul(w, nullptr, 16)) & 0xFFFFFF);
        EXPECT_EQ(words, std::vector<uint32_t>(4, 0xABCDEF)) << at[0].second;
    }
}

TEST_F(AnimPlugin, SaveAnimHandsEveryFrameToTheSaver) {
    const std::string f = dir.write("s.tanim", {'x'});
    ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(f)}, {{"loadalpha", "1"}}).ok());
    ASSERT_TRUE(cmd("SaveAnim", {"1", file("s.out"), "303"}).ok());
    const std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "begin 3x2 pens=0 quality=90 fps=25");
    EXPECT_NE(got[1].find("delay=40 flags=1 id=303"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("delay=41 flags=1 id=303"), std::string::npos) << got[2];
    EXPECT_EQ(got[3], "finish");
    // palette frames to a saver that takes pens: its pens, palette size and pen
    std::remove(log.c_str());
    ASSERT_TRUE(cmd("LoadAnim", {"2", anim_str(f)}, {{"loadpalette", "1"}, {"loadtransparency", "1"}}).ok());
    const Result pr = cmd("SaveAnim", {"2", file("p.out"), "302"});
    ASSERT_TRUE(pr.ok()) << pr;
    EXPECT_EQ(lines()[0], "begin 3x2 pens=1 quality=90 fps=25");
    EXPECT_NE(lines()[1].find("colours=8 pen=2 delay=40 flags=2 id=302"), std::string::npos) << lines()[1];
    EXPECT_EQ(cmd("SaveAnim", {"2", file("p.out"), "302", "5"}).code, ERR_TABEXPECTED);
}

} // namespace
