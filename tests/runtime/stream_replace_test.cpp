// Streams that write a file whole (STREAM_REPLACE): the old file stays as it was until the new one is
// complete and closed, a discarded or failed write leaves it untouched and no stray file behind, and
// what the target is (a new file, a link, a device, a file that may not be written) decides what
// happens as opening it for writing would.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "runtime/streams.h"
#include "test_util/tempdir.h"

namespace {

constexpr int REPLACE = STREAM_WRITE | STREAM_REPLACE;

class StreamReplace : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm_replace_XXXXXX"));
        streams_reset();
    }
    void TearDown() override {
        chmod(dir.c_str(), 0700);
        remove_dir();
    }
    // The names in a folder of the test's directory ("" for the directory itself).
    std::set<std::string> names(const std::string &folder = "") const {
        std::set<std::string> out;
        if (DIR *d = opendir(folder.empty() ? dir.c_str() : path(folder).c_str())) {
            while (const dirent *e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
            closedir(d);
        }
        return out;
    }
    // Writes the text through a replacing stream and closes it: close_stream's answer, -1 when the
    // name did not open.
    static int write_whole(const std::string &name, const std::string &text) {
        qmStream *s = open_stream(name.c_str(), REPLACE, nullptr);
        if (!s) return -1;
        write_stream(s, text.data(), int64_t(text.size()));
        return close_stream(s);
    }
    mode_t mode_of(const std::string &name) const {
        struct stat st {};
        lstat(path(name).c_str(), &st);
        return st.st_mode;
    }
};

TEST_F(StreamReplace, TheOldFileStaysWholeUntilTheNewOneIsClosed) {
    put("t", "old text");
    ASSERT_EQ(chmod(path("t").c_str(), 0640), 0);
    qmStream *s = open_stream(path("t").c_str(), REPLACE, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(write_stream(s, "new", 3), 3);
    flush_stream(s);
    EXPECT_EQ(get("t"), "old text"); // written, flushed, not yet closed
    discard_stream(s);
    EXPECT_EQ(get("t"), "old text");
    EXPECT_EQ(names(), std::set<std::string>{"t"});

    s = open_stream(path("t").c_str(), REPLACE, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(write_stream(s, "new ", 4), 4);
    // a whole-file writer seeks back to fill in a header, as into the file itself
    ASSERT_EQ(seek_stream(s, 0, STREAM_SEEK_BEGINNING), 4);
    ASSERT_EQ(write_stream(s, "N", 1), 1);
    ASSERT_EQ(seek_stream(s, 0, STREAM_SEEK_END), 1);
    ASSERT_EQ(write_stream(s, "text", 4), 4);
    EXPECT_EQ(close_stream(s), 1);
    EXPECT_EQ(get("t"), "New text");
    EXPECT_EQ(mode_of("t") & 07777, 0640u);
    EXPECT_EQ(names(), std::set<std::string>{"t"});
}

// A file size limit makes the last bytes fail at the close: the new file must not take the old one's
// place, and the close says so.
TEST_F(StreamReplace, AFailedCloseKeepsTheOldFile) {
    put("t", "old text");
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 16) GTEST_SKIP() << "a file size limit is set";
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int closed = write_whole(path("t"), std::string(100, 'n'));
    const std::string small_text = "fits";
    const int small_closed = write_whole(path("u"), small_text);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(get("t"), "old text");
    EXPECT_EQ(small_closed, 1);
    EXPECT_EQ(get("u"), small_text);
    EXPECT_EQ(names(), (std::set<std::string>{"t", "u"}));
}

TEST_F(StreamReplace, WhatTheTargetIsDecides) {
    const mode_t mask = umask(022);
    umask(mask);
    const bool root = geteuid() == 0;

    // a new file gets the permissions any new file gets
    EXPECT_EQ(write_whole(path("new"), "made"), 1);
    EXPECT_EQ(get("new"), "made");
    EXPECT_EQ(mode_of("new") & 0777, 0666u & ~mask);

    // a link to a file: the file it leads to is replaced and the link stays a link
    put("real", "old");
    ASSERT_EQ(symlink("real", path("link").c_str()), 0);
    EXPECT_EQ(write_whole(path("link"), "through"), 1);
    EXPECT_EQ(get("real"), "through");
    EXPECT_TRUE(S_ISLNK(mode_of("link")));

    // a link to a file not made yet has that file made, as an open makes it; the link stays a link
    ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
    EXPECT_EQ(write_whole(path("dangling"), "x"), 1);
    EXPECT_EQ(get("nowhere"), "x");
    EXPECT_TRUE(S_ISLNK(mode_of("dangling")));

    // a folder that is missing, and a device, are written as they would be
    EXPECT_EQ(write_whole(path("missing/f"), "x"), -1);
    EXPECT_EQ(write_whole("/dev/null", "gone"), 1);

    if (!root) { // root writes whatever the permissions say
        put("locked", "kept");
        ASSERT_EQ(chmod(path("locked").c_str(), 0444), 0);
        EXPECT_EQ(write_whole(path("locked"), "x"), -1);
        EXPECT_EQ(get("locked"), "kept");
        // a writable file in a folder the player may not create in is still written, in place
        ASSERT_EQ(mkdir(path("shut").c_str(), 0700), 0);
        put("shut/f", "old");
        ASSERT_EQ(chmod(path("shut").c_str(), 0500), 0);
        EXPECT_EQ(write_whole(path("shut/f"), "new"), 1);
        EXPECT_EQ(get("shut/f"), "new");
        chmod(path("shut").c_str(), 0700);
    }
    // nothing of the new files is left beside the targets
    std::set<std::string> expected{"new", "real", "link", "dangling", "nowhere"};
    if (!root) {
        expected.insert({"locked", "shut"});
        EXPECT_EQ(names("shut"), std::set<std::string>{"f"});
    }
    EXPECT_EQ(names(), expected);
}

} // namespace
