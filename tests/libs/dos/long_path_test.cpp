// Paths are held whole up to the system's limit: folders and files whose full paths pass the buffers
// that once held them (1,024 and 2,048 bytes) are acted on and reported as they are. Past the limit a
// command fails naming the path, and none acts on or reports the folder that a cut path would name.
#include "fileops_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "engine/errcodes.h"
#include "libs/dos/dirs.h"

namespace dos_test {
namespace {

// Removes what lies in an open directory, however deep: names are taken relative to their parent, so
// paths past the system's limit are no obstacle. Closes the descriptor.
void remove_contents(int fd) {
    DIR *d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (unlinkat(dirfd(d), name.c_str(), 0) == 0) continue;
        const int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) remove_contents(sub);
        unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR);
    }
    closedir(d);
}

// Components of at most 200 bytes from the parent down, so that the folder's full path has exactly the
// length asked; the first names the length, so that folders of several lengths live side by side.
std::vector<std::string> components(size_t parent_length, size_t length) {
    std::vector<std::string> parts{"L" + std::to_string(length)};
    size_t full = parent_length + 1 + parts[0].size();
    while (full < length) {
        const size_t room = length - full - 1;
        size_t n = std::min<size_t>(200, room);
        if (room - n == 1) n--; // leaves two bytes, "/" and a name of one, never one
        parts.push_back(std::string(n, 'd'));
        full += 1 + n;
    }
    return parts;
}

class LongPaths : public FileOps {
  protected:
    void SetUp() override {
        FileOps::SetUp();
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    void TearDown() override {
        if (home_ >= 0) {
            EXPECT_EQ(fchdir(home_), 0);
            ::close(home_);
        }
        dos_startup_hooks = {};
        remove_contents(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        FileOps::TearDown();
    }
    // Makes the folder of that full length under dir and changes into it, one component at a time (so
    // that it may lie past the system's limit); returns its path relative to dir.
    std::string enter_folder(size_t length) {
        EXPECT_EQ(chdir(dir.c_str()), 0);
        std::string relative;
        for (const std::string &part : components(dir.size(), length)) {
            EXPECT_EQ(::mkdir(part.c_str(), 0755), 0) << relative.size();
            EXPECT_EQ(chdir(part.c_str()), 0) << relative.size();
            relative += (relative.empty() ? "" : "/") + part;
        }
        return relative;
    }
    // Files in the current directory, by their relative names.
    static void put_here(const std::string &name, const std::string &data) {
        FILE *f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr) << name;
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    static bool here(const std::string &name) {
        struct stat st;
        return lstat(name.c_str(), &st) == 0;
    }
    // A field of the table GetFileAttributes answers.
    Result attribute(const std::string &name, const char *field) {
        return run("GLOBAL_GET r0, \"getfileattributes\"\nLOADCONST r1, \"" + name +
                   "\"\nCALL r0, 2, 2\nINDEX_GET r1, r0, \"" + field + "\"\nRETURN r1, 2, 0\n");
    }
    int home_ = -1;
};

// The lengths that once fell on either side of the 1,024 and 2,048-byte buffers, and one beyond both.
class HeldWhole : public LongPaths, public ::testing::WithParamInterface<size_t> {};

TEST_P(HeldWhole, FoldersAndFilesOfThatLength) {
    const size_t n = GetParam();
    const std::string folder = path(enter_folder(n));
    ASSERT_EQ(folder.size(), n);
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    put_here("sub/one.txt", "1");

    // the current and the start directory, and a path joined to them, name this folder
    EXPECT_EQ(one("getcurrentdirectory"), S(folder));
    static std::string start;
    start = folder;
    dos_startup_hooks.start_dir = [] { return start.c_str(); };
    EXPECT_EQ(one("getstartdirectory"), S(folder));
    EXPECT_EQ(one("fullpath", {S(folder), S("save.txt")}), S(folder + "/save.txt"));
    EXPECT_EQ(one("canonizepath", {S("save.txt")}), S(folder + "/save.txt"));
    EXPECT_EQ(one("makehostpath", {S(folder)}), S(folder));

    // a directory object of the folder: its entries' full paths, its sub-directories counted
    ASSERT_EQ(code("opendirectory", {N(1), S(".")}), 0);
    EXPECT_EQ(one("getdirectoryentry", {N(1), S("a.txt")}), S(folder + "/a.txt"));
    EXPECT_EQ(call("countdirectoryentries", {N(1), N(3), N(1)}).values, (Values{N(1), N(1)}));
    EXPECT_EQ(code("closedirectory", {N(1)}), 0);

    // a file whose own full path has that length: beside the folder, a name as long as the folder's
    const size_t cut = folder.rfind('/');
    const std::string file = folder.substr(0, cut + 1) + std::string(n - cut - 1, 'f');
    ASSERT_EQ(file.size(), n);
    ASSERT_EQ(chdir(".."), 0);
    put_here(file.substr(cut + 1), "victim");
    put_here("bystander.txt", "bystander");
    const Result attrs = attribute(file, "path");
    ASSERT_TRUE(attrs.ok()) << attrs;
    EXPECT_EQ(attrs.values[0], S(file));
    EXPECT_EQ(code("rename", {S(file), S("renamed.txt")}), 0);
    EXPECT_TRUE(here("renamed.txt"));
    EXPECT_EQ(code("rename", {S(folder.substr(0, cut + 1) + "renamed.txt"), S(file.substr(cut + 1))}), 0);
    ASSERT_TRUE(call("deletefile", {S(file)}).ok());
    EXPECT_FALSE(here(file.substr(cut + 1)));
    EXPECT_TRUE(here("bystander.txt"));
    EXPECT_TRUE(here(folder.substr(cut + 1) + "/sub/one.txt"));
}

INSTANTIATE_TEST_SUITE_P(Lengths, HeldWhole,
                         ::testing::Values(size_t(1023), size_t(1024), size_t(2047), size_t(2048),
                                           size_t(3000)));

// A folder whose own path is the longest the system takes: the paths of the files in it lie past the
// limit, and cut to it they would name the folder.
class PastTheLimit : public LongPaths {
  protected:
    void SetUp() override {
        LongPaths::SetUp();
        folder_ = enter_folder(QMOS_PATH_SIZE - 1);
        put_here("victim.txt", "victim");
        put_here("bystander.txt", "bystander");
    }
    // Everything the fixture made is still in place.
    void expect_untouched() const {
        ASSERT_EQ(chdir(path(folder_).c_str()), 0);
        FILE *f = std::fopen("victim.txt", "rb");
        EXPECT_NE(f, nullptr);
        if (f) std::fclose(f);
        EXPECT_TRUE(here("bystander.txt"));
    }
    std::string folder_; // relative to dir
};

// The move acts through the folder it holds: the file's path past the limit is only what it would show.
TEST_F(PastTheLimit, MovingAFileOfTheFolderMovesThatFile) {
    const Result r = call("movefile", {S("victim.txt"), S(path("moved.txt"))});
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_EQ(get("moved.txt"), "victim");
    EXPECT_FALSE(here("victim.txt"));
    EXPECT_TRUE(here("bystander.txt"));
}

// Every user of a full path: the whole path, or the command fails naming the path; nothing reports or
// touches the folder. The file operations act through the folder they hold, and show the file as named.
TEST_F(PastTheLimit, NoCommandNamesTheFolder) {
    const std::string shown_folder = dir + "/" + folder_;
    const std::string past = shown_folder + "/victim.txt";
    EXPECT_EQ(code("canonizepath", {S("victim.txt")}), ERR_READFILE);
    EXPECT_EQ(code("getfileattributes", {S("victim.txt")}), ERR_READFILE);
    for (const char *command : {"fullpath", "makehostpath"}) {
        const Result r = std::string(command) == "fullpath"
                             ? call(command, {S(shown_folder), S("victim.txt")})
                             : call(command, {S(past)});
        EXPECT_EQ(r.code, ERR_READFILE) << command; // never "Out of memory!"
        EXPECT_EQ(r.message, past.substr(0, ERRARG_TEXT_SIZE - 1)) << command;
    }
    ASSERT_TRUE(with_opts("copyfile", {"\"victim.txt\"", q("copy")}, {{"callback", "@recorder"}}).ok());
    EXPECT_EQ(get("copy/victim.txt"), "victim");
    ASSERT_FALSE(g_calls.empty());
    for (const Call &c : g_calls)
        EXPECT_EQ(c.text.at("source"), "victim.txt");
    expect_untouched();

    g_calls.clear();
    EXPECT_TRUE(with_opts("deletefile", {"\"victim.txt\""}, {{"callback", "@recorder"}}).ok());
    ASSERT_FALSE(g_calls.empty());
    for (const Call &c : g_calls)
        EXPECT_EQ(c.text.at("file"), "victim.txt");
    EXPECT_FALSE(here("victim.txt"));
    EXPECT_TRUE(here("bystander.txt"));
}

TEST_F(PastTheLimit, DirectoryObjectsOfTheFolder) {
    ASSERT_EQ(code("opendirectory", {N(1), S(".")}), 0);
    const Result r = call("getdirectoryentry", {N(1), S("victim.txt")});
    EXPECT_EQ(r.code, ERR_READFILE) << r;
    EXPECT_EQ(r.message, "victim.txt");
}

TEST_F(PastTheLimit, ACurrentDirectoryPastTheLimit) {
    ASSERT_EQ(::mkdir("sub", 0755), 0);
    ASSERT_EQ(chdir("sub"), 0);
    put_here("f.txt", "f");
    // the directory cannot be locked by any name: an empty answer would make every path joined to it
    // name an object of the root
    const std::string whole = path(folder_) + "/sub";
    for (const char *command : {"getcurrentdirectory", "canonizepath"}) {
        const Result r =
            std::string(command) == "canonizepath" ? call(command, {S("nothing.txt")}) : call(command);
        EXPECT_EQ(r.code, ERR_LOCK2) << command;
        EXPECT_EQ(r.message, whole.substr(0, ERRARG_TEXT_SIZE - 1)) << command;
    }
    static std::string start;
    start = whole;
    dos_startup_hooks.start_dir = [] { return start.c_str(); };
    EXPECT_EQ(code("getstartdirectory"), ERR_LOCK2);
    // the file operations act through the folder they hold, found in its parent by listing it
    EXPECT_EQ(code("movefile", {S("f.txt"), S("g.txt")}), 0);
    EXPECT_TRUE(here("g.txt"));
    put("x.txt", "x");
    EXPECT_EQ(code("copyfile", {S(path("x.txt")), S(".")}), 0);
    EXPECT_TRUE(here("x.txt"));
    expect_untouched();
}

} // namespace
} // namespace dos_test
