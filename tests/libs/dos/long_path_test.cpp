// Objects whose full path is longer than the buffers that hold full paths: every command either uses the
// whole path or fails, and none acts on or reports the folder that the cut path would name.
#include "fileops_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/errcodes.h"

namespace dos_test {
namespace {

// One byte less than the full-path buffer of directory handles: the folder's own path fits, the paths
// of the files in it do not, and cut to the buffer they become the folder's.
constexpr size_t kFolderLength = 2047;

class LongPath : public FileOps {
  protected:
    void SetUp() override {
        FileOps::SetUp();
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::string full = dir;
        while (full.size() < kFolderLength) {
            const size_t room = kFolderLength - full.size() - 1;
            size_t n = std::min<size_t>(200, room);
            if (room - n == 1) n--; // leaves two bytes, "/" and a name of one, never one
            full += "/" + std::string(n, 'd');
            ASSERT_EQ(::mkdir(full.c_str(), 0755), 0) << full.size();
        }
        ASSERT_EQ(full.size(), kFolderLength);
        folder = full.substr(dir.size() + 1);
        put(folder + "/victim.txt", "victim");
        put(folder + "/bystander.txt", "bystander");
        ASSERT_EQ(chdir(full.c_str()), 0);
    }
    void TearDown() override {
        if (home_ >= 0) {
            EXPECT_EQ(fchdir(home_), 0);
            ::close(home_);
        }
        FileOps::TearDown();
    }
    // Everything the fixture made is still in place.
    void expect_untouched() const {
        EXPECT_EQ(get(folder + "/victim.txt"), "victim");
        EXPECT_EQ(get(folder + "/bystander.txt"), "bystander");
    }
    std::string folder; // relative to dir
    int home_ = -1;
};

TEST_F(LongPath, MovingAFileOfTheFolderMovesNothing) {
    const Result r = call("movefile", {S("victim.txt"), S(path("moved.txt"))});
    EXPECT_EQ(r.code, ERR_READFILE);
    EXPECT_EQ(r.message, "victim.txt");
    expect_untouched();
    EXPECT_FALSE(there("moved.txt"));
}

// Every user of a full path: the whole path, or the command fails the way one that cannot lock the name
// does; nothing reports or touches the folder.
TEST_F(LongPath, NoCommandNamesTheFolder) {
    const std::string shown_folder = dir + "/" + folder;
    EXPECT_EQ(code("canonizepath", {S("victim.txt")}), ERR_READFILE);
    EXPECT_EQ(code("getfileattributes", {S("victim.txt")}), ERR_READFILE);
    EXPECT_EQ(code("deletefile", {S("victim.txt")}), ERR_DELETEFILE);
    EXPECT_EQ(code("fullpath", {S(shown_folder), S("victim.txt")}), ERR_MEM);
    EXPECT_EQ(code("makehostpath", {S(shown_folder)}), ERR_MEM);
    // without failonerror the object is left alone, and the callback never hears of the folder
    EXPECT_TRUE(
        with_opts("deletefile", {"\"victim.txt\""}, {{"failonerror", "0"}, {"callback", "@recorder"}}).ok());
    for (const Call &c : g_calls)
        EXPECT_NE(c.text.count("file") ? c.text.at("file") : "", shown_folder);
    expect_untouched();

    // a copy that cannot lock its source reads it as a stream, under the name given
    g_calls.clear();
    ASSERT_TRUE(with_opts("copyfile", {"\"victim.txt\"", q("copy")}, {{"callback", "@recorder"}}).ok());
    EXPECT_EQ(get("copy/victim.txt"), "victim");
    ASSERT_FALSE(g_calls.empty());
    for (const Call &c : g_calls)
        EXPECT_EQ(c.text.at("source"), "victim.txt");
    expect_untouched();
}

TEST_F(LongPath, DirectoryObjectsOfTheFolder) {
    mkdir_(folder + "/sub");
    put(folder + "/sub/one.txt", "1");
    put(folder + "/sub/two.txt", "2");
    ASSERT_EQ(code("opendirectory", {N(1), S(".")}), 0);
    // sub-directories are found under the whole path, not under a cut one
    EXPECT_EQ(call("countdirectoryentries", {N(1), N(3), N(1)}).values, (Values{N(4), N(1)}));
    const Result r = call("getdirectoryentry", {N(1), S("victim.txt")});
    EXPECT_EQ(r.code, ERR_READFILE) << r;
    EXPECT_EQ(r.message, "victim.txt");
}

TEST_F(LongPath, ACurrentDirectoryTooLongForItsBuffer) {
    mkdir_(folder + "/sub");
    put(folder + "/sub/f.txt", "f");
    ASSERT_EQ(chdir("sub"), 0);
    // cut, the path would be the folder above
    EXPECT_EQ(one("getcurrentdirectory"), S(""));
    EXPECT_EQ(code("canonizepath", {S("nothing.txt")}), ERR_READFILE);
    EXPECT_EQ(code("movefile", {S("f.txt"), S("g.txt")}), ERR_READFILE);
    put("x.txt", "x");
    EXPECT_EQ(code("copyfile", {S(path("x.txt")), S(".")}), ERR_LOCK2);
    EXPECT_EQ(get(folder + "/sub/f.txt"), "f");
    expect_untouched();
}

} // namespace
} // namespace dos_test
