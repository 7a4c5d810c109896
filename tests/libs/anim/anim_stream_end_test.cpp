// Anim streams left open when the applet ends: each is finished into the folder it was begun in,
// whatever the current folder is by then, and one that cannot be finished is named on standard error
// with the older file left whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "anim_test_util.h"
#include "libs/anim/anim_streams.h"

using namespace animtest;

namespace {

class AnimStreamEnd : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        const std::string gif = dir.write("src.gif", make_gif(4, 3, kAnimPalette, three_frames()));
        ASSERT_TRUE(cmd("LoadAnim", {"1", anim_str(gif)}).ok());
        ASSERT_TRUE(cmd("GetAnimFrame", {"1", "1", "1"}).ok());
        for (const char *folder : {"/A", "/B"})
            ASSERT_EQ(mkdir((dir.path + folder).c_str(), 0755), 0);
    }
    // What body writes to standard error, through a pipe: a file would take only what the test's file
    // size limit lets it.
    static std::string stderr_of(const std::function<void()> &body) {
        int fds[2];
        if (pipe(fds) != 0) return "no pipe";
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string out;
        char buffer[512];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, size_t(n));
        close(fds[0]);
        return out;
    }
    Bytes read(const std::string &name) const {
        std::ifstream in(dir.path + "/" + name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(AnimStreamEnd, LeftOpenStreamsAreFinishedWhereTheyWereBegun) {
    ASSERT_EQ(chdir((dir.path + "/A").c_str()), 0);
    ASSERT_TRUE(cmd("BeginAnimStream", {"1", anim_str("open.gif"), "4", "3"}).ok());
    ASSERT_TRUE(cmd("WriteAnimFrame", {"1", "1"}).ok());
    ASSERT_EQ(chdir((dir.path + "/B").c_str()), 0);
    EXPECT_EQ(stderr_of([&] { anim_streams_free_all(e.state()); }), "");
    ASSERT_TRUE(cmd("LoadAnim", {"2", anim_str(dir.path + "/A/open.gif")}).ok());
    EXPECT_EQ(anim(2)->width, 4);

    // a file size limit fails the end of the next one: the older file stays and the user hears of it
    const Bytes older(100, 'o');
    dir.write("A/older.gif", older);
    ASSERT_TRUE(cmd("BeginAnimStream", {"1", anim_str(dir.path + "/A/older.gif"), "4", "3"}).ok());
    ASSERT_TRUE(cmd("WriteAnimFrame", {"1", "1"}).ok());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 16) GTEST_SKIP() << "a file size limit is set";
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string said = stderr_of([&] { anim_streams_free_all(e.state()); });
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(said.rfind("QuillmerePlayer: " + dir.path + "/A/older.gif: ", 0), 0u) << said;
    EXPECT_EQ(read("A/older.gif"), older);
}

} // namespace
