// StringToFile over what a name already leads to: a plain file is replaced by a new one that has all the
// old one had (owner, group, permissions, extended attributes and ACL), and wherever a new file could not
// be all that (another user's file, other hard links, a mount point, a handle open for writing on it),
// or the name leads to no regular file, the file is written in place. The new file is made in the folder
// the name named at the open, whatever the current folder at the close and however long the path, and
// nothing of it is left behind when the write fails or the program ends.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <array>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "fileops_fixture.h"
#include "os/qmos_locale.h"
#include "test_util/child.h"
#include "test_util/long_paths.h"

namespace dos_test {
namespace {

const std::string NEW_TEXT = "NEW TEXT\n";
const std::string OLD_TEXT = "OLD TEXT\n";
constexpr uid_t OTHER_USER = 1235, WRITER = 1237;
constexpr gid_t SHARED_GROUP = 1236, WRITER_GROUP = 1237;

// What a name leads to, links followed: bytes, status and extended attributes.
struct FileState {
    std::string bytes;
    struct stat st {};
    std::map<std::string, std::string> attributes;
};

std::string read_file(const std::string &name) {
    std::string data;
    if (FILE *f = std::fopen(name.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;)
            data += char(c);
        std::fclose(f);
    }
    return data;
}

FileState state_of(const std::string &name) {
    FileState s;
    s.bytes = read_file(name);
    EXPECT_EQ(stat(name.c_str(), &s.st), 0) << name;
    char names[4096];
    const ssize_t n = listxattr(name.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += ssize_t(std::strlen(names + at)) + 1) {
        char value[1024];
        const ssize_t v = getxattr(name.c_str(), names + at, value, sizeof value);
        s.attributes[names + at] = v < 0 ? "(unreadable)" : std::string(value, size_t(v));
    }
    return s;
}

// An access ACL in the system's binary form: version 2, then {tag, permissions, id} per entry.
enum : unsigned { USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, MASK = 0x10, OTHER = 0x20 };
std::string acl(std::initializer_list<std::array<unsigned, 3>> entries) {
    std::string s;
    auto put = [&s](unsigned v, int bytes) {
        for (int i = 0; i < bytes; i++)
            s += char((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const auto &e : entries) {
        put(e[0], 2);
        put(e[1], 2);
        put(e[2], 4);
    }
    return s;
}
constexpr unsigned NONE = 0xFFFFFFFFu; // the id of the entries that name no one

// How a case's StringToFile runs: in this process as root, in a child as the writer (a member of the
// shared group, in a group of its own otherwise), or in a child with a private mount namespace.
enum class Runner { ROOT, AS_WRITER, MOUNTED };

class ReplaceCases : public FileOps {
  protected:
    void SetUp() override {
        FileOps::SetUp();
        // the writer of the cases that run as another user reaches and creates in the test's folder
        ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    }
    static std::string become_writer() {
        const gid_t groups[] = {SHARED_GROUP};
        if (setgroups(1, groups) != 0 || setresgid(WRITER_GROUP, WRITER_GROUP, WRITER_GROUP) != 0 ||
            setresuid(WRITER, WRITER, WRITER) != 0)
            return "skip: cannot become another user here";
        return "";
    }
    int string_to_file(const std::string &name) { return code("stringtofile", {S(NEW_TEXT), S(name)}); }
    // The hidden names left in a folder of the test's directory ("" for the directory itself).
    std::vector<std::string> hidden(const std::string &folder = "") const {
        std::vector<std::string> out;
        if (DIR *d = opendir(folder.empty() ? dir.c_str() : path(folder).c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    out.emplace_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    // Each gives "" when done, or why it could not be done here.
    std::string own(const std::string &name, uid_t uid, gid_t gid, mode_t mode) const {
        if (chown(path(name).c_str(), uid, gid) != 0) return "cannot give files away here";
        return chmod(path(name).c_str(), mode) == 0 ? "" : "no chmod";
    }
    std::string attribute(const std::string &name, const char *key, const std::string &value) const {
        if (setxattr(path(name).c_str(), key, value.data(), value.size(), 0) == 0) return "";
        return std::string("the file system takes no ") + key;
    }
};

// The old file's owner, group, permissions, attributes and links, each case's file afterwards: the same,
// with the new text; in place the same file, else a new one.
TEST_F(ReplaceCases, WhatTheOldFileWasStaysWithIt) {
    const std::string shared_acl = acl(
        {{USER_OBJ, 6, NONE}, {USER, 6, WRITER}, {GROUP_OBJ, 4, NONE}, {MASK, 6, NONE}, {OTHER, 0, NONE}});
    struct Case {
        const char *label;
        std::function<std::string()> make; // the old target.txt and what goes with it; a reason to skip
        Runner runner;
        bool in_place;
        const char *observed = "target.txt";                           // the file the name leads to
        std::vector<std::pair<const char *, std::string>> others = {}; // other files' bytes afterwards
        std::function<void()> before = nullptr, after = nullptr;       // around the StringToFile
        std::string bytes = NEW_TEXT;
    };
    const Case cases[] = {
        {"a plain file", [&] { return own("target.txt", 0, 0, 0640); }, Runner::ROOT, false},
        {"another user's file, written by root",
         [&] { return own("target.txt", OTHER_USER, SHARED_GROUP, 0660); }, Runner::ROOT, false},
        {"another user's file, written by a member of its group",
         [&] { return own("target.txt", OTHER_USER, SHARED_GROUP, 0660); }, Runner::AS_WRITER, true},
        {"the writer's own file, in another group of the writer's",
         [&] { return own("target.txt", WRITER, SHARED_GROUP, 0640); }, Runner::AS_WRITER, false},
        {"an ACL whose mask is wider than the owning group's rights, and an attribute",
         [&] {
             const std::string why = attribute("target.txt", "system.posix_acl_access", shared_acl);
             return why.empty() ? attribute("target.txt", "user.note", "kept") : why;
         },
         Runner::ROOT, false},
        {"the writer's own file with an ACL",
         [&] {
             const std::string why = own("target.txt", WRITER, SHARED_GROUP, 0640);
             return why.empty() ? attribute("target.txt", "system.posix_acl_access", shared_acl) : why;
         },
         Runner::AS_WRITER, false},
        {"an attribute only root may give",
         [&] {
             const std::string why = own("target.txt", WRITER, WRITER_GROUP, 0644);
             return why.empty() ? attribute("target.txt", "security.quillmere", "root's") : why;
         },
         Runner::AS_WRITER, true},
        {"a second hard link",
         [&] { return link(path("target.txt").c_str(), path("other.txt").c_str()) ? "no hard link" : ""; },
         Runner::ROOT,
         true,
         "target.txt",
         {{"other.txt", NEW_TEXT}}},
        {"a file mounted over the name",
         [&] {
             put("source.txt", "SOURCE\n");
             return std::string();
         },
         Runner::MOUNTED,
         true,
         "source.txt",
         {{"target.txt", OLD_TEXT}}},
        // two writers at one offset: the handle's line lands over the start of the new text
        {"a file open for writing through OpenFile",
         nullptr,
         Runner::ROOT,
         true,
         "target.txt",
         {},
         [&] { open(1, "target.txt", 1006); },
         [&] {
             EXPECT_EQ(code("writeline", {N(1), S("second")}), 0);
             EXPECT_EQ(code("closefile", {N(1)}), 0);
         },
         "second\nT\n"},
    };
    std::string skipped;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (const char *name : {"target.txt", "other.txt", "source.txt"})
            unlink(path(name).c_str());
        put("target.txt", OLD_TEXT);
        if (const std::string why = c.make ? c.make() : ""; !why.empty()) {
            skipped += std::string(c.label) + ": " + why + "; ";
            continue;
        }
        const FileState before = state_of(path(c.observed));
        if (c.before) c.before();
        std::string answer;
        switch (c.runner) {
        case Runner::ROOT: answer = std::to_string(string_to_file(path("target.txt"))); break;
        case Runner::AS_WRITER:
            answer = test_util::in_child(become_writer,
                                         [&] { return std::to_string(string_to_file(path("target.txt"))); });
            break;
        case Runner::MOUNTED:
            answer = test_util::in_child(test_util::private_mounts, [&]() -> std::string {
                if (mount(path("source.txt").c_str(), path("target.txt").c_str(), nullptr, MS_BIND, nullptr))
                    return "skip: no bind mount here";
                return std::to_string(string_to_file(path("target.txt")));
            });
            break;
        }
        if (answer.rfind("skip", 0) == 0) {
            skipped += std::string(c.label) + ": " + answer + "; ";
            continue;
        }
        EXPECT_EQ(answer, "0");
        if (c.after) c.after();
        const FileState after = state_of(path(c.observed));
        EXPECT_EQ(after.bytes, c.bytes);
        EXPECT_EQ(after.st.st_uid, before.st.st_uid);
        EXPECT_EQ(after.st.st_gid, before.st.st_gid);
        EXPECT_EQ(after.st.st_mode, before.st.st_mode);
        EXPECT_EQ(after.st.st_nlink, before.st.st_nlink);
        EXPECT_EQ(after.attributes, before.attributes);
        EXPECT_EQ(after.st.st_ino == before.st.st_ino, c.in_place);
        for (const auto &[name, bytes] : c.others)
            EXPECT_EQ(get(name), bytes) << name;
        EXPECT_EQ(hidden(), std::vector<std::string>{});
    }
    if (!skipped.empty() && !HasFailure()) GTEST_SKIP() << "cases not run here: " << skipped;
}

// A FIFO, a link to one and /dev/stdout led through /proc to a pipe are written where they are.
TEST_F(ReplaceCases, WhatIsNoRegularFileIsWrittenWhereItIs) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", path("fifo-link").c_str()), 0);
    for (const char *name : {"fifo", "fifo-link"}) {
        SCOPED_TRACE(name);
        std::string read_back;
        std::thread reader([&] { read_back = read_file(path("fifo")); });
        EXPECT_EQ(string_to_file(path(name)), 0);
        reader.join();
        EXPECT_EQ(read_back, NEW_TEXT);
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string answer = test_util::in_child([] { return std::string(); },
                                                   [&] {
                                                       close(out[0]);
                                                       dup2(out[1], STDOUT_FILENO);
                                                       close(out[1]);
                                                       return std::to_string(string_to_file("/dev/stdout"));
                                                   });
    close(out[1]);
    std::string piped;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        piped.append(buffer, size_t(n));
    close(out[0]);
    EXPECT_EQ(answer, "0");
    EXPECT_EQ(piped, NEW_TEXT);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
}

// A name leads where an open leads: a link to a file not made yet has it made, relative to the link's
// own folder; a link into a missing folder and an empty name are refused with nothing made; a path up
// to the system's limit is written, also over an older file.
TEST_F(ReplaceCases, TheNameLeadsWhereAnOpenLeads) {
    mkdir_("sub");
    mkdir_("other");
    ASSERT_EQ(symlink("made.txt", path("link").c_str()), 0);
    ASSERT_EQ(symlink("../other/made.txt", path("sub/link").c_str()), 0);
    ASSERT_EQ(symlink("missing/made.txt", path("astray").c_str()), 0);
    EXPECT_EQ(string_to_file(path("link")), 0);
    EXPECT_EQ(get("made.txt"), NEW_TEXT);
    EXPECT_EQ(string_to_file(path("sub/link")), 0);
    EXPECT_EQ(get("other/made.txt"), NEW_TEXT);
    struct stat st {};
    EXPECT_TRUE(lstat(path("link").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_EQ(string_to_file(path("astray")), ERR_WRITEFILE);
    EXPECT_FALSE(there("missing"));

    ASSERT_EQ(chdir(dir.c_str()), 0);
    EXPECT_EQ(string_to_file(""), ERR_WRITEFILE);
    EXPECT_EQ(hidden(), std::vector<std::string>{});

    for (size_t n = 4088; n <= 4095; n++) {
        SCOPED_TRACE(n);
        const std::string root = path("L" + std::to_string(n));
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        const std::string folder = test_util::make_folders(root, n - 6), file = folder + "/t.txt";
        ASSERT_EQ(file.size(), n);
        for (int round = 0; round < 2; round++) {
            EXPECT_EQ(string_to_file(file), 0);
            EXPECT_EQ(read_file(file), NEW_TEXT);
            // the second round replaces the file the first made
        }
        DIR *d = opendir(folder.c_str());
        ASSERT_NE(d, nullptr);
        int entries = 0;
        while (const dirent *e = readdir(d))
            entries += std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..");
        closedir(d);
        EXPECT_EQ(entries, 1);
    }
}

// The new file is made in the folder the name named at the open and takes the name there at the close,
// whatever the current folder has become; discarded, or left open when the program ends, it goes.
TEST_F(ReplaceCases, TheFolderNamedAtTheOpenIsWritten) {
    mkdir_("A");
    mkdir_("B");
    put("A/kept.txt", OLD_TEXT);
    ASSERT_EQ(chdir(path("A").c_str()), 0);
    qmStream *made = open_stream("made.txt", STREAM_WRITE | STREAM_REPLACE, nullptr);
    qmStream *replacing = open_stream("kept.txt", STREAM_WRITE | STREAM_REPLACE, nullptr);
    qmStream *discarded = open_stream("kept.txt", STREAM_WRITE | STREAM_REPLACE, nullptr);
    ASSERT_TRUE(made && replacing && discarded);
    ASSERT_EQ(chdir(path("B").c_str()), 0);
    for (qmStream *s : {made, replacing, discarded})
        ASSERT_EQ(write_stream(s, NEW_TEXT.data(), int64_t(NEW_TEXT.size())), int64_t(NEW_TEXT.size()));
    discard_stream(discarded);
    EXPECT_EQ(get("A/kept.txt"), OLD_TEXT);
    EXPECT_EQ(close_written_stream(made), 0);
    EXPECT_EQ(close_written_stream(replacing), 0);
    EXPECT_EQ(get("A/made.txt"), NEW_TEXT);
    EXPECT_EQ(get("A/kept.txt"), NEW_TEXT);
    EXPECT_EQ(hidden("A"), std::vector<std::string>{});
    EXPECT_FALSE(there("B/made.txt") || there("B/kept.txt"));

    // the player ends with a stream open, in another folder: what its end removes takes the new file
    ASSERT_EQ(chdir(path("A").c_str()), 0);
    qmStream *left_open = open_stream("kept.txt", STREAM_WRITE | STREAM_REPLACE, nullptr);
    ASSERT_NE(left_open, nullptr);
    ASSERT_EQ(chdir(path("B").c_str()), 0);
    write_stream(left_open, "cut", 3);
    EXPECT_EQ(hidden("A").size(), 1u);
    qmos_remove_all_registered();
    EXPECT_EQ(hidden("A"), std::vector<std::string>{});
    discard_stream(left_open);
    EXPECT_EQ(get("A/kept.txt"), NEW_TEXT);
    EXPECT_EQ(hidden("A"), std::vector<std::string>{});
}

// What the open checked is checked again at the close: the file opened through OpenFile meanwhile is
// written in place, as one opened before it; another file mounted over the name after the open, or a
// folder put at the name, is never written: either can take the new content neither way, which is
// reported as the target that could not be written (1052 with its name), not as a full disk, and leaves
// both files and the folder as they were.
TEST_F(ReplaceCases, WhatChangedSinceTheOpenIsAnsweredAtTheClose) {
    put("target.txt", OLD_TEXT);
    put("source.txt", "SOURCE\n");
    const std::string target = path("target.txt");
    const std::string answer = test_util::in_child(test_util::private_mounts, [&]() -> std::string {
        qmStream *s = open_stream(target.c_str(), STREAM_WRITE | STREAM_REPLACE, nullptr);
        if (!s) return "no stream";
        if (mount(path("source.txt").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            discard_stream(s);
            return "skip: no bind mount here";
        }
        write_stream(s, NEW_TEXT.data(), int64_t(NEW_TEXT.size()));
        const int code = finish_written_stream(s, 0);
        return std::to_string(code) + " " + read_file(target);
    });
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, std::to_string(ERR_WRITEFILE) + " SOURCE\n");
    EXPECT_EQ(get("target.txt"), OLD_TEXT);
    EXPECT_EQ(get("source.txt"), "SOURCE\n");
    EXPECT_EQ(hidden(), std::vector<std::string>{});

    // a file opened through OpenFile meanwhile keeps the lines written through it
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    qmStream *s = open_stream(target.c_str(), STREAM_WRITE | STREAM_REPLACE, nullptr);
    ASSERT_NE(s, nullptr);
    write_stream(s, NEW_TEXT.data(), int64_t(NEW_TEXT.size()));
    open(1, "target.txt", 1004);
    EXPECT_EQ(finish_written_stream(s, 0), 0);
    EXPECT_EQ(code("writeline", {N(1), S("second")}), 0);
    EXPECT_EQ(code("closefile", {N(1)}), 0);
    EXPECT_EQ(get("target.txt"), "second\nT\n");
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(hidden(), std::vector<std::string>{});

    s = open_stream(target.c_str(), STREAM_WRITE | STREAM_REPLACE, nullptr);
    ASSERT_NE(s, nullptr);
    write_stream(s, NEW_TEXT.data(), int64_t(NEW_TEXT.size()));
    ASSERT_EQ(unlink(target.c_str()), 0);
    mkdir_("target.txt");
    put("target.txt/inside", OLD_TEXT);
    EXPECT_EQ(finish_written_stream(s, 0), ERR_WRITEFILE);
    EXPECT_EQ(get_error_string(), target);
    EXPECT_EQ(get("target.txt/inside"), OLD_TEXT);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
}

} // namespace
} // namespace dos_test
