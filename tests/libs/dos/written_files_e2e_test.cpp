// Whole files written by the player, end to end: an anim stream whose file's name is taken by a private
// file between two frames (the applet's own Execute) takes the name by its rename and leaves the private
// file as it was; and without /proc (the player in a mount namespace of its own with an empty tmpfs over
// /proc, as in a container) DumpVideo and StringToFile write where their names lead, the dump's files
// inside the folder its prefix names.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "media/video/cdxl_file.h"
#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/applet_calls.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace written_files_e2e {
namespace {

using test_util::Call;
using test_util::emit;
using test_util::quoted;

class WrittenFiles : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-written-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    void TearDown() override { remove_dir(); }
    // The applet of the calls, each catching call's code printed after its label.
    void applet(const std::vector<std::pair<Call, const char *>> &calls) const {
        std::string code = ".function main\n.source \"@main.qws\"\n.line 1\n";
        for (const auto &[call, label] : calls)
            code += emit(call, label);
        put("a.qma", qmapplet::build(test_util::main_applet(code + "RETURN r0, 1, 0\n.end\n")));
    }
    std::vector<std::string> names(const std::string &folder) const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(path(folder)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    struct stat status(const std::string &name) const {
        struct stat st {};
        EXPECT_EQ(lstat(path(name).c_str(), &st), 0) << name;
        return st;
    }
};

TEST_F(WrittenFiles, AnAnimStreamLeavesAPrivateFileLinkedAtItsNameAsItWas) {
    for (const bool old : {false, true}) {
        SCOPED_TRACE(old ? "over an old file" : "a new file");
        remove_dir();
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(path("private").c_str(), 0700), 0);
        put("private/secret", "SECRET");
        ASSERT_EQ(chmod(path("private/secret").c_str(), 0600), 0);
        if (old) put("s.gif", "OLD");
        const struct stat secret = status("private/secret");
        const std::string ln = "-c \\\"rm -f s.gif && ln private/secret s.gif\\\"";
        applet({{{"createbrush", {1, 16, 16, 0xFF8040}}, nullptr},
                {{"beginanimstream", {1, quoted("s.gif"), 16, 16, 0}}, nullptr},
                {{"writeanimframe", {1, 1}}, nullptr},
                {{"execute", {quoted("sh"), quoted(ln)}}, nullptr},
                {{"writeanimframe", {1, 1}}, nullptr},
                {{"finishanimstream", {1}}, "FinishAnimStream"}});
        const test_util::Outcome r = test_util::run_program(test_util::player_path(), {"-QUIET", "a.qma"},
                                                            dir, {"SDL_AUDIODRIVER=dummy"});
        ASSERT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "FinishAnimStream 0\n");
        const std::string gif = get("s.gif");
        EXPECT_TRUE(gif.size() > 13 && gif.compare(0, 6, "GIF89a") == 0 && gif.back() == 0x3B);
        const struct stat made = status("s.gif"), after = status("private/secret");
        EXPECT_NE(made.st_ino, secret.st_ino);
        EXPECT_EQ(made.st_nlink, 1u);
        EXPECT_EQ(get("private/secret"), "SECRET");
        EXPECT_EQ(after.st_ino, secret.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_nlink, 1u);
        EXPECT_EQ(names(""), (std::vector<std::string>{"a.qma", "private", "s.gif"}));
    }
}

TEST_F(WrittenFiles, NoProcIsNeeded) {
    put("v.cdxl", cdxl_test::three_pictures(100));
    ASSERT_EQ(mkdir(path("frames").c_str(), 0755), 0);
    put("frames.wav", "the user's");
    put("old.txt", "OLD");
    applet({{{"openvideo", {1, quoted("v.cdxl")}}, nullptr},
            {{"dumpvideo", {1, 0, 0, quoted("frames/"), 1}}, "DumpVideo"},
            {{"stringtofile", {quoted("NEW"), quoted("old.txt")}}, "StringToFile"}});
    // the sanitizer runtime reads its options from /proc/self/environ, before the program starts: an
    // empty /proc gets that one file, so that the leak check, which needs /proc, stays off
    const std::string no_proc =
        "mount -t tmpfs none /proc && mkdir /proc/self && "
        "printf 'ASAN_OPTIONS=exitcode=99:detect_leaks=0\\000' > /proc/self/environ && "
        "test ! -e /proc/self/fd && exec \"$0\" \"$@\"";
    const test_util::Outcome r = test_util::run_program(
        "/usr/bin/unshare", {"-m", "/bin/sh", "-c", no_proc, test_util::player_path(), "-QUIET", "a.qma"},
        dir, {"SDL_AUDIODRIVER=dummy"});
    if (r.status != 0 && r.out.empty() && r.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << r.err;
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(test_util::caught_codes(r.out),
              (std::map<std::string, int>{{"DumpVideo", 0}, {"StringToFile", 0}}))
        << r;
    EXPECT_EQ(names("frames"), (std::vector<std::string>{".wav", "0.png", "1.png", "2.png"}));
    EXPECT_EQ(names(""), (std::vector<std::string>{"a.qma", "frames", "frames.wav", "old.txt", "v.cdxl"}));
    EXPECT_EQ(get("frames.wav"), "the user's");
    EXPECT_EQ(get("old.txt"), "NEW");
    EXPECT_EQ(get("frames/.wav").size(), 44u + 3 * 200);
}

} // namespace
} // namespace written_files_e2e
