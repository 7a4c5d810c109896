// The video library's commands in process: opening and replacing by number, the errors of the
// commands on a stopped video, the seek and grab ranges, the driver switch that IsVideo ignores, and
// closing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../test_util/long_paths.h"
#include "../../test_util/run_program.h"
#include "../../test_util/tempdir.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "gfx/bitmap.h"
#include "gfx/bitmap_locks.h"
#include "harness/harness.h"
#include "libs/graphics/video_attributes.h"
#include "libs/video/video_commands.h"
#include "libs/video/video_objects.h"
#include "media/image/image_codec.h"
#include "media/video/cdxl.h"
#include "media/video/cdxl_file.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"

using namespace qmh;

namespace {

class VideoLibrary : public ::testing::Test, protected test_util::TempDir {
  protected:
    Engine e;
    std::string cdxl;
    void SetUp() override {
        make_dir("/tmp/qm_videolib_XXXXXX");
        ASSERT_EQ(open_video_library(e.state()), 0);
        cdxl_test::CdxlSpec s;
        s.frames = 4;
        put("v.cdxl", cdxl_test::make_cdxl(s, {}));
        cdxl = path("v.cdxl");
    }
    void TearDown() override {
        video_library_shutdown(e.state());
        video_default_loader[0] = 0;
        remove_dir();
    }
    int count() {
        int n = 0;
        for (qmVideo *v = video_list; v; v = v->next)
            n++;
        return n;
    }
};

TEST_F(VideoLibrary, OpenReplacesANumberInUse) {
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    qmVideo *first = video_list;
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    EXPECT_EQ(count(), 1);
    EXPECT_NE(video_list, first);
    const Result handle = e.call("openvideo", {NIL, S(cdxl)});
    ASSERT_EQ(handle.code, 0);
    ASSERT_EQ(handle.values.size(), 1u);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(e.call("openvideo", {N(3), S(path("missing.cdxl"))}).code, ERR_READFILE);
    put("junk", std::string(100, 'j'));
    EXPECT_EQ(e.call("openvideo", {N(3), S(path("junk"))}).code, ERR_LOADVIDEO);
}

TEST_F(VideoLibrary, ErrorsOfAStoppedVideo) {
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    const int duration = video_list->duration;
    ASSERT_GT(duration, 0);
    struct Case {
        const char *command;
        std::initializer_list<Value> args;
        int code;
    } cases[] = {
        {"stopvideo", {N(1)}, ERR_VIDSTOPPED},
        {"pausevideo", {N(1)}, ERR_VIDNOTPLAYING},
        {"resumevideo", {N(1)}, ERR_VIDNOTPAUSED},
        {"seekvideo", {N(1), N(duration)}, ERR_SEEKRANGE},
        {"seekvideo", {N(1), N(-1)}, ERR_SEEKRANGE},
        {"seekvideo", {N(1), N(duration - 1)}, 0},
        {"getvideoframe", {N(5), N(0), N(1)}, ERR_VIDEOFRAME},
        {"getvideoframe", {N(5), N(duration), N(1), N(1)}, ERR_SEEKRANGE},
        {"getvideoframe", {N(5), N(1), N(1), N(2)}, ERR_WRONGUSAGE},
        {"setvideosize", {N(1), N(0), N(10)}, ERR_BADDIMENSIONS},
        {"dumpvideo", {N(1), N(0), N(0), S(""), N(5)}, ERR_WRONGUSAGE},
        {"forcevideomode", {S("anything"), N(3)}, ERR_UNSUPPORTEDFEAT},
        {"stopvideo", {N(2)}, ERR_FINDVIDEO},
    };
    for (const Case &c : cases)
        EXPECT_EQ(e.call(c.command, c.args).code, c.code) << c.command;
    EXPECT_EQ(e.call("isvideoplaying", {N(1)}).values.at(0), B(false));
    EXPECT_EQ(e.call("setvideovolume", {N(1), S("50%")}).code, 0);
    EXPECT_EQ(video_list->volume, 32);
    EXPECT_EQ(e.call("setvideosize", {N(1), S("200%"), N(8)}).code, 0);
    EXPECT_EQ(video_list->req_w, 32);
}

TEST_F(VideoLibrary, IsVideoIgnoresTheForcedDriver) {
    const test_util::Outcome r =
        test_util::run_program("/usr/bin/ffmpeg",
                               {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc=size=16x16:rate=5:duration=0.4", "-c:v", "rawvideo", "v.nut"},
                               dir);
    ASSERT_EQ(r.status, 0) << r;
    ASSERT_EQ(e.call("forcevideodriver", {N(1)}).code, 0); // the CDXL reader and plug-ins only
    EXPECT_STREQ(video_default_loader, "inbuilt|plugin");
    EXPECT_EQ(e.call("isvideo", {S(path("v.nut"))}).values.at(0), B(true));
    EXPECT_EQ(e.call("openvideo", {N(1), S(path("v.nut"))}).code, ERR_LOADVIDEO);
    EXPECT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    ASSERT_EQ(e.call("forcevideodriver", {N(0)}).code, 0);
    EXPECT_STREQ(video_default_loader, "native");
    EXPECT_EQ(e.call("openvideo", {N(2), S(path("v.nut"))}).code, 0);
    EXPECT_EQ(e.call("isvideo", {S(path("junk"))}).values.at(0), B(false));
}

// A video that is not there is the command's error like any other: with ExitOnError off the script
// goes on and GetLastError tells it.
TEST_F(VideoLibrary, AMissingVideoIsTheCommandsErrorToReport) {
    errors_init();
    runtime_attrs.exit_on_error = 0;
    const struct Case {
        const char *command;
        std::vector<int> args;
    } cases[] = {
        {"closevideo", {7}},
        {"playvideo", {7}},
        {"stopvideo", {7}},
        {"pausevideo", {7}},
        {"resumevideo", {7}},
        {"seekvideo", {7, 0}},
        {"setvideosize", {7, 8, 8}},
        {"setvideoposition", {7, 0, 0}},
        {"setvideovolume", {7, 10}},
        {"getvideoframe", {5, 1, 7}},
        {"isvideoplaying", {7}},
        {"dumpvideo", {7}},
        {"displayvideoframe", {7, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // called from a script, as a script calls it: the statement after it runs
        std::string code = ".function main\nGLOBAL_GET r0, \"" + std::string(c.command) + "\"\n";
        for (size_t i = 0; i < c.args.size(); i++)
            code += "LOADCONST r" + std::to_string(i + 1) + ", " + std::to_string(c.args[i]) + "\n";
        code +=
            "CALL r0, " + std::to_string(c.args.size() + 1) + ", 1\nLOADCONST r0, 5\nRETURN r0, 2, 0\n.end\n";
        vm_last_error = 0;
        const Result r = e.run(code);
        EXPECT_EQ(r.code, 0) << c.command;
        EXPECT_EQ(r.values, std::vector<Value>{N(5)}) << c.command;
        EXPECT_EQ(vm_last_error, ERR_FINDVIDEO) << c.command;
    }
    runtime_attrs.exit_on_error = 1;
    errors_reset();
}

// A grab leaves the decoder in the middle of the file: a dump still writes every picture from the
// first on.
TEST_F(VideoLibrary, ADumpAfterAGrabWritesEveryPicture) {
    install_image_codecs(); // as the program does at start-up: the writers of the numbered pictures
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    ASSERT_EQ(e.call("getvideoframe", {N(5), N(3), N(1)}).code, 0);
    ASSERT_EQ(e.call("dumpvideo", {N(1), N(0), N(0), S(path("d"))}).code, 0);
    for (int n = 0; n < 4; n++)
        EXPECT_TRUE(std::filesystem::exists(path("d" + std::to_string(n) + ".bmp"))) << n;
    EXPECT_FALSE(std::filesystem::exists(path("d4.bmp")));
}

// The numbered pictures of a dump are named by the whole prefix, however long (up to the system's limit).
TEST_F(VideoLibrary, DumpedPicturesTakeTheWholePrefix) {
    install_image_codecs();
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    for (size_t n : test_util::kLongPathLengths) {
        const std::string root = path("L" + std::to_string(n));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        const std::string prefix = test_util::make_folders(root, n - 2) + "/d";
        ASSERT_EQ(e.call("dumpvideo", {N(1), N(0), N(0), S(prefix)}).code, 0) << n;
        for (int f = 0; f < 4; f++)
            EXPECT_TRUE(std::filesystem::exists(prefix + std::to_string(f) + ".bmp")) << n << " " << f;
    }
}

// The event pump runs between the pictures of a dump, and with it the applet's callbacks: whatever they do
// to the prefix's folder, the pictures and the sound go on into the folder the prefix named at the call,
// and a folder that its path leads to afterwards is left alone.
TEST_F(VideoLibrary, ADumpWritesIntoTheFolderItWasCalledWith) {
    install_image_codecs();
    cdxl_test::CdxlSpec with_sound;
    with_sound.frames = 4;
    with_sound.sound = 100;
    put("v.cdxl", cdxl_test::make_cdxl(with_sound, {}));
    for (const char *folder : {"work", "victim"})
        ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
    for (const char *name : {"d2.bmp", "d3.bmp", "d.wav"})
        put(std::string("victim/") + name, "the victim's");
    struct stat before[3];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(
            stat(path(std::string("victim/") + (i == 2 ? "d.wav" : "d" + std::to_string(i + 2) + ".bmp"))
                     .c_str(),
                 &before[i]),
            0);
    // the second pump, after the second picture: the folder is swapped for a link to the victim
    static int pumps;
    static std::string work, moved;
    pumps = 0;
    work = path("work"), moved = path("moved");
    const auto saved = event_builtin_handle;
    event_builtin_handle = [](qmVmState *, int, int *code) {
        *code = 0;
        if (++pumps == 2 &&
            (rename(work.c_str(), moved.c_str()) != 0 || symlink("victim", work.c_str()) != 0))
            ADD_FAILURE() << "no swap";
        return 0;
    };
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    EXPECT_EQ(e.call("dumpvideo", {N(1), N(0), N(0), S(path("work/d"))}).code, 0);
    event_builtin_handle = saved;
    EXPECT_GE(pumps, 2);
    for (int n = 0; n < 4; n++)
        EXPECT_TRUE(std::filesystem::exists(path("moved/d" + std::to_string(n) + ".bmp"))) << n;
    EXPECT_TRUE(std::filesystem::exists(path("moved/d.wav")));
    for (int i = 0; i < 3; i++) {
        const std::string name = i == 2 ? "d.wav" : "d" + std::to_string(i + 2) + ".bmp";
        struct stat after {};
        ASSERT_EQ(stat(path("victim/" + name).c_str(), &after), 0);
        EXPECT_EQ(get("victim/" + name), "the victim's") << name;
        EXPECT_EQ(after.st_ino, before[i].st_ino) << name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("victim")), {}), 3);
}

TEST_F(VideoLibrary, CloseFreesAndForgets) {
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    EXPECT_EQ(e.call("closevideo", {N(1)}).code, 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(e.call("closevideo", {N(1)}).code, ERR_FINDVIDEO);
}

// What GetAttribute learns of a video through the slot the library fills when it opens.
TEST_F(VideoLibrary, AttributesForGetAttribute) {
    ASSERT_NE(video_attribute_lookup, nullptr);
    ASSERT_EQ(e.call("openvideo", {N(1), S(cdxl)}).code, 0);
    qmVideoAttributes a = {};
    const qmidinfo one = {1, nullptr}, two = {2, nullptr};
    ASSERT_EQ(video_attribute_lookup(&one, 0, &a), 0);
    EXPECT_EQ(a.width, 16);
    EXPECT_EQ(a.height, 2);
    EXPECT_EQ(a.frames, 4);
    EXPECT_EQ(a.position, 0);
    EXPECT_STREQ(a.format, "CDXL");
    EXPECT_STREQ(a.loader, "inbuilt");
    EXPECT_EQ(a.driver, 1);
    EXPECT_EQ(a.state, 0);
    EXPECT_EQ(a.scale_width, 16);
    EXPECT_EQ(a.scale_height, 2);
    ASSERT_EQ(e.call("setvideosize", {N(1), N(32), N(8), N(1)}).code, 0);
    ASSERT_EQ(video_attribute_lookup(&one, 0, &a), 0);
    EXPECT_EQ(a.scale_width, 32);
    EXPECT_EQ(a.scale_height, 8);
    EXPECT_EQ(a.scale_mode, 1);
    EXPECT_EQ(video_attribute_lookup(&two, 1, &a), ERR_FINDVIDEO);
}

} // namespace

namespace {

// The masks and the point test that keep the display's own drawing off videos shown straight on it:
// layers, stopped videos and other displays do not count; areas are clipped to the mask.
TEST(VideoCoverMasks, MarkOnlyVideosShownStraightOnTheDisplay) {
    displayarrayinfo d{}, other{};
    qmVideo shown{}, as_layer{}, stopped{}, elsewhere{};
    // each a paused video 8 x 20 at (x, 2)
    auto place = [](qmVideo &v, displayarrayinfo *on, int x) {
        v.state = VIDSTATE_PAUSED, v.display = on;
        v.eff_x = x, v.eff_y = 2, v.eff_w = 8, v.eff_h = 20;
    };
    place(shown, &d, -3);
    place(as_layer, &d, 10), as_layer.layer = 1;
    place(stopped, &d, 12), stopped.state = VIDSTATE_STOPPED;
    place(elsewhere, &other, 14);
    shown.next = &as_layer, as_layer.next = &stopped, stopped.next = &elsewhere;
    qmBitmap *bm = alloc_bitmap(16, 6, 0, nullptr);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(video_cover_mask(bm, &d), nullptr);
    video_list = &shown;
    qmBitmap *cover = video_cover_mask(bm, &d);
    qmBitmap *area = video_area_mask(16, 6, &d);
    ASSERT_NE(cover, nullptr);
    ASSERT_NE(area, nullptr);
    {
        gfxb::PlaneLock c(cover, 0), a(area, 0);
        ASSERT_TRUE(c.ok() && a.ok());
        for (int y = 0; y < 6; y++)
            for (int x = 0; x < 16; x++) {
                const bool in = x < 5 && y >= 2;
                EXPECT_EQ(bool(c.base[y * c.bpr + x / 8] & (0x80 >> x % 8)), !in) << x << "," << y;
                EXPECT_EQ(bool(a.base[y * a.bpr + x / 8] & (0x80 >> x % 8)), in) << x << "," << y;
            }
    }
    EXPECT_EQ(video_covers_point(&d, 4, 21), 1);
    EXPECT_EQ(video_covers_point(&d, 5, 2), 0);
    EXPECT_EQ(video_covers_point(&d, 11, 3), 0); // the layer's
    EXPECT_EQ(video_covers_point(&other, 15, 3), 1);
    shown.state = VIDSTATE_ENDED; // an ended video still holds its area
    EXPECT_EQ(video_covers_point(&d, 0, 3), 1);
    shown.state = VIDSTATE_STOPPED;
    EXPECT_EQ(video_covers_point(&d, 0, 3), 0);
    video_list = nullptr;
    free_mask(cover);
    free_mask(area);
    free_bitmap(bm);
}

} // namespace
