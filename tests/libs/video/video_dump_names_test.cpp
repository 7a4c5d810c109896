// The files of DumpVideo: each picture as the prefix, its number, "." and the extension, the sound as the
// prefix and ".wav", all in the folder the prefix's text names up to its last "/" (a folder's name with
// a "/" keeps its pictures inside it), and no sound file for a video without sound. A folder swapped for
// a link during the dump still takes every file, also where no /proc is mounted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <string>

#include "../../test_util/child.h"
#include "../../test_util/tempdir.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "harness/harness.h"
#include "libs/video/video_commands.h"
#include "libs/video/video_objects.h"
#include "media/image/image_codec.h"
#include "media/video/cdxl_file.h"

using namespace qmh;

namespace dump_names_test {
namespace {

// Every entry below a folder: "<dir>" for a folder, else the file's size.
void list_below(const std::string &root, const std::string &rel, std::map<std::string, std::string> *out) {
    DIR *d = opendir((root + rel).c_str());
    if (!d) return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name, key = rel + "/" + name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        lstat((root + key).c_str(), &st);
        (*out)[key] = S_ISDIR(st.st_mode)   ? "<dir>"
                      : S_ISLNK(st.st_mode) ? "<link>"
                                            : std::to_string(st.st_size);
        if (S_ISDIR(st.st_mode)) list_below(root, key, out);
    }
    closedir(d);
}

class DumpNames : public ::testing::Test, protected test_util::TempDir {
  protected:
    Engine e;
    void SetUp() override {
        make_dir("/tmp/qm_dump_names_XXXXXX");
        ASSERT_NE(getcwd(start, sizeof start), nullptr);
        install_image_codecs(); // as the program does at start-up: the writers of the numbered pictures
        ASSERT_EQ(open_video_library(e.state()), 0);
        videos();
    }
    // Two pictures of 16 x 2, without sound and with 100 bytes of 8-bit sound each.
    void videos() const {
        for (const int sound : {0, 100}) {
            cdxl_test::CdxlSpec s;
            s.frames = 2;
            s.sound = sound;
            put(sound ? "sound.cdxl" : "silent.cdxl", cdxl_test::make_cdxl(s, {}));
        }
    }
    void TearDown() override {
        event_builtin_handle = saved_pump;
        video_library_shutdown(e.state());
        ASSERT_EQ(chdir(start), 0);
        remove_dir();
    }
    // sub, the current folder, with the folder frames and a user's file frames.wav beside it.
    void layout() {
        for (const char *folder : {"sub", "sub/frames"})
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        put("sub/frames.wav", "the user's");
        ASSERT_EQ(chdir(path("sub").c_str()), 0);
    }
    std::map<std::string, std::string> entries() const {
        std::map<std::string, std::string> out;
        list_below(path("sub"), "", &out);
        return out;
    }
    int dump(const char *video, const std::string &prefix) {
        if (e.call("openvideo", {N(1), S(path(video))}).code) return -1;
        return e.call("dumpvideo", {N(1), N(0), N(0), S(prefix)}).code;
    }
    char start[PATH_MAX] = {};
    decltype(event_builtin_handle) saved_pump = event_builtin_handle;
};

TEST_F(DumpNames, TheFilesAreNamedAsThePrefixIsWritten) {
    // beside the layout: a picture of any size, a sound file of its header and 2 x 100 samples of 16 bits
    const std::string picture = "picture", sound = std::to_string(44 + 400);
    struct Case {
        const char *video, *prefix;
        std::map<std::string, std::string> made;
    };
    const Case cases[] = {
        {"silent.cdxl", "frames/", {{"/frames/0.bmp", picture}, {"/frames/1.bmp", picture}}},
        {"sound.cdxl",
         "frames/",
         {{"/frames/0.bmp", picture}, {"/frames/1.bmp", picture}, {"/frames/.wav", sound}}},
        {"silent.cdxl", ".", {{"/.0.bmp", picture}, {"/.1.bmp", picture}}},
        {"sound.cdxl",
         "frames/d",
         {{"/frames/d0.bmp", picture}, {"/frames/d1.bmp", picture}, {"/frames/d.wav", sound}}},
        {"silent.cdxl", "frames", {{"/frames0.bmp", picture}, {"/frames1.bmp", picture}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.video) + " " + c.prefix);
        ASSERT_EQ(chdir(start), 0);
        remove_dir();
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        videos();
        layout();
        EXPECT_EQ(dump(c.video, c.prefix), 0);
        std::map<std::string, std::string> got = entries();
        for (auto &[name, size] : got)
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bmp") == 0 && size != "0")
                size = picture;
        std::map<std::string, std::string> want = c.made;
        want["/frames"] = "<dir>";
        want["/frames.wav"] = "10"; // the user's, as it was
        EXPECT_EQ(got, want);
    }
}

// Without /proc, and the prefix's folder swapped for a link to another folder after the first picture:
// the other pictures and the sound still go into the folder the prefix named, and the other is left
// alone.
TEST_F(DumpNames, AFolderSwappedDuringTheDumpStillTakesItsFilesWithoutProc) {
    cdxl_test::CdxlSpec four;
    four.frames = 4;
    four.sound = 100;
    put("four.cdxl", cdxl_test::make_cdxl(four, {}));
    layout();
    ASSERT_EQ(mkdir(path("victim").c_str(), 0755), 0);
    put("victim/3.bmp", "the victim's");
    static std::string frames, moved;
    frames = path("sub/frames"), moved = path("sub/moved");
    static int pumps;
    pumps = 0;
    const std::string answer = test_util::in_child(
        [] {
            if (!test_util::private_mounts().empty() || mount("none", "/proc", "tmpfs", 0, "size=16k") != 0)
                return std::string("skip: no tmpfs over /proc here");
            return std::string();
        },
        [&] {
            event_builtin_handle = [](qmVmState *, int, int *code) {
                *code = 0;
                if (++pumps == 2 &&
                    (rename(frames.c_str(), moved.c_str()) != 0 || symlink("../victim", frames.c_str()) != 0))
                    std::fprintf(stderr, "no swap\n");
                return 0;
            };
            const int code = dump("four.cdxl", "frames/");
            // the swap came before the last pictures
            return std::to_string(code) + " " + std::to_string(pumps > 4);
        });
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "0 1");
    std::map<std::string, std::string> got = entries();
    for (const char *name : {"/moved/0.bmp", "/moved/1.bmp", "/moved/2.bmp", "/moved/3.bmp", "/moved/.wav"})
        EXPECT_EQ(got.count(name), 1u) << name;
    EXPECT_EQ(got["/frames"], "<link>");
    EXPECT_EQ(get("victim/3.bmp"), "the victim's");
    std::map<std::string, std::string> victim;
    list_below(path("victim"), "", &victim);
    EXPECT_EQ(victim, (std::map<std::string, std::string>{{"/3.bmp", "12"}}));
}

} // namespace
} // namespace dump_names_test
