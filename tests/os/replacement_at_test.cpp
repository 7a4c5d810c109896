// Whole new contents written relative to a folder the caller holds: whatever happens to the folder's path
// or to the target between the open and the close, the new content lands in the held folder's file, by a
// rename where the target can still be replaced then, else copied in place once whole; a victim folder
// that a swapped path leads to is never touched.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/fs.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_util/child.h"
#include "test_util/tempdir.h"

namespace {

const std::string OLD = "OLD CONTENT\n", NEW = "NEW CONTENT, LONGER THAN THE OLD\n";

struct Seen {
    std::string bytes;
    struct stat st {};
    bool operator==(const Seen &o) const {
        return bytes == o.bytes && st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode &&
               st.st_nlink == o.st.st_nlink && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec;
    }
};

class ReplacementAt : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-replace-at-XXXXXX");
        ASSERT_EQ(mkdir(path("work").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("victim").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
        ASSERT_TRUE(qmos_set_temp_dir(path("tmp").c_str()));
    }
    void TearDown() override {
        qmos_set_temp_dir(nullptr);
        if (held >= 0) close(held);
        held = -1;
        remove_dir();
    }
    // A fresh directory for the next case of a table.
    void again() {
        TearDown();
        SetUp();
    }
    Seen seen(const std::string &name) const {
        Seen s;
        lstat(path(name).c_str(), &s.st); // before the read, which may change the access time
        s.bytes = get(name);
        return s;
    }
    // Every file of a folder with what it is.
    std::map<std::string, Seen> tree(const std::string &folder) const {
        std::map<std::string, Seen> out;
        if (DIR *d = opendir(path(folder).c_str())) {
            while (const dirent *e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    out[e->d_name] = seen(folder + "/" + e->d_name);
            closedir(d);
        }
        return out;
    }
    std::vector<std::string> hidden(const std::string &folder) const {
        std::vector<std::string> out;
        for (const auto &[name, s] : tree(folder))
            if (name[0] == '.') out.push_back(name);
        return out;
    }
    void hold(const std::string &folder) {
        held = open(path(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
    }
    // Opens target.txt of the held folder and writes the new content into what it gives.
    void open_new(qmos_filehandle **h, qmos_replacement **r, const std::string &bytes = NEW) const {
        ASSERT_EQ(qmos_open_replacement_at(held, "target.txt", QMOS_OPEN_WRITE, 0644, h, r), 1);
        ASSERT_EQ(qmos_write_file(*h, bytes.data(), int64_t(bytes.size())), int64_t(bytes.size()));
    }
    int held = -1;
};

// The folder's path is swapped for a link to a victim folder between the open and the close: the
// content goes to the held folder, where the file is replaced or (with a second link) written in place.
TEST_F(ReplacementAt, TheHeldFolderIsWrittenWhateverItsPathLeadsTo) {
    struct Case {
        const char *label;
        std::function<void()> make; // what work holds before the open
        bool in_place;
    };
    const Case cases[] = {
        {"an old file", [&] { put("work/target.txt", OLD); }, false},
        {"no old file", [] {}, false},
        {"an old file with a second link",
         [&] {
             put("work/target.txt", OLD);
             ASSERT_EQ(link(path("work/target.txt").c_str(), path("work/other.txt").c_str()), 0);
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        again();
        put("victim/target.txt", "VICTIM\n");
        ASSERT_EQ(chmod(path("victim/target.txt").c_str(), 0600), 0);
        c.make();
        const Seen before = seen("work/target.txt");
        const auto victim = tree("victim");
        hold("work");
        qmos_filehandle *h = nullptr;
        qmos_replacement *r = nullptr;
        open_new(&h, &r);
        ASSERT_EQ(rename(path("work").c_str(), path("moved").c_str()), 0);
        ASSERT_EQ(symlink("victim", path("work").c_str()), 0);
        int not_placed = -1;
        EXPECT_EQ(qmos_finish_replacement(h, r, 1, &not_placed), 1);
        EXPECT_EQ(not_placed, 0);
        EXPECT_EQ(tree("victim"), victim);
        const Seen after = seen("moved/target.txt");
        EXPECT_EQ(after.bytes, NEW);
        if (!before.bytes.empty()) {
            EXPECT_EQ(after.st.st_ino == before.st.st_ino, c.in_place);
        }
        if (c.in_place) {
            EXPECT_EQ(get("moved/other.txt"), NEW);
        }
        EXPECT_EQ(hidden("moved"), std::vector<std::string>{});
    }
}

// What the open found is asked again at the close: a change in between decides between a rename and a
// copy in place, and a name that can take the content neither way is reported, with nothing changed.
TEST_F(ReplacementAt, TheCloseAsksAgainWhatTheOpenAsked) {
    struct Case {
        const char *label;
        std::function<void()> before; // before the open
        std::function<void()> change; // between the open and the close
        int answer, not_placed;
        int same_inode; // of work/target.txt afterwards, against the old file (-1: either)
        std::string bytes = NEW;
    };
    int writer = -1;
    const Case cases[] = {
        {"a second link made", nullptr,
         [&] { ASSERT_EQ(link(path("work/target.txt").c_str(), path("work/other.txt").c_str()), 0); }, 1, 0,
         true},
        {"a second link gone", [&] { link(path("work/target.txt").c_str(), path("work/other.txt").c_str()); },
         [&] { ASSERT_EQ(unlink(path("work/other.txt").c_str()), 0); }, 1, 0, false},
        // a descriptor of the program's own writes on into the file that has the name
        {"opened for writing", nullptr,
         [&] { writer = open(path("work/target.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); }, 1, 0, true,
         NEW + "APPENDED\n"},
        {"the old file removed", nullptr, [&] { ASSERT_EQ(unlink(path("work/target.txt").c_str()), 0); }, 1,
         0, false},
        {"a link to a victim put at the name", nullptr,
         [&] {
             ASSERT_EQ(unlink(path("work/target.txt").c_str()), 0);
             ASSERT_EQ(symlink("../victim/target.txt", path("work/target.txt").c_str()), 0);
         },
         1, 0, false},
        {"a folder put at the name", nullptr,
         [&] {
             ASSERT_EQ(unlink(path("work/target.txt").c_str()), 0);
             ASSERT_EQ(mkdir(path("work/target.txt").c_str(), 0755), 0);
         },
         0, 1, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        again();
        put("victim/target.txt", "VICTIM\n");
        put("work/target.txt", OLD);
        ASSERT_EQ(chmod(path("work/target.txt").c_str(), 0640), 0);
        if (c.before) c.before();
        const Seen before = seen("work/target.txt");
        const auto victim = tree("victim");
        hold("work");
        qmos_filehandle *h = nullptr;
        qmos_replacement *r = nullptr;
        open_new(&h, &r);
        c.change();
        int not_placed = -1;
        EXPECT_EQ(qmos_finish_replacement(h, r, 1, &not_placed), c.answer);
        EXPECT_EQ(not_placed, c.not_placed);
        if (writer >= 0) {
            ASSERT_EQ(write(writer, "APPENDED\n", 9), 9);
            close(writer);
            writer = -1;
        }
        const Seen after = seen("work/target.txt");
        if (!c.bytes.empty()) {
            EXPECT_EQ(after.bytes, c.bytes);
        }
        if (c.same_inode >= 0) {
            EXPECT_EQ(after.st.st_ino == before.st.st_ino, c.same_inode == 1);
        }
        if (c.answer && S_ISREG(after.st.st_mode)) {
            EXPECT_EQ(after.st.st_mode & 07777, 0640u);
        }
        EXPECT_EQ(tree("victim"), victim);
        EXPECT_EQ(hidden("work"), std::vector<std::string>{});
    }
}

// Only one component of the held folder is opened, and only a file.
TEST_F(ReplacementAt, OnlyAFileOfTheHeldFolderIsOpened) {
    ASSERT_EQ(mkdir(path("work/sub").c_str(), 0755), 0);
    hold("work");
    for (const char *base : {"", "sub/target.txt", "..", ".", "sub"}) {
        SCOPED_TRACE(base);
        qmos_filehandle *h = nullptr;
        qmos_replacement *r = nullptr;
        EXPECT_EQ(qmos_open_replacement_at(held, base, QMOS_OPEN_WRITE, 0644, &h, &r), -1);
        EXPECT_TRUE(h == nullptr && r == nullptr);
    }
    EXPECT_EQ(tree("work").size(), 1u);
}

// Mode and times given at the close reach the file that has the name, replaced or written in place; a
// close that does not keep the content leaves the old file as it was either way.
TEST_F(ReplacementAt, AttributesAndDiscardsReachTheFileThatHasTheName) {
    qmos_made_attributes given{1, 0604, 1, 1000000000, 5, 1200000000, 7};
    for (const bool second_link : {false, true}) {
        SCOPED_TRACE(second_link ? "in place" : "replaced");
        again();
        put("work/target.txt", OLD);
        if (second_link) {
            ASSERT_EQ(link(path("work/target.txt").c_str(), path("work/other.txt").c_str()), 0);
        }
        hold("work");
        const Seen before = seen("work/target.txt");
        qmos_filehandle *h = nullptr;
        qmos_replacement *r = nullptr;
        open_new(&h, &r);
        EXPECT_EQ(qmos_finish_replacement(h, r, 0, nullptr, &given), 0);
        EXPECT_TRUE(seen("work/target.txt") == before);
        open_new(&h, &r);
        EXPECT_EQ(qmos_finish_replacement(h, r, 1, nullptr, &given), 1);
        const Seen after = seen("work/target.txt");
        EXPECT_EQ(after.bytes, NEW);
        EXPECT_EQ(after.st.st_ino == before.st.st_ino, second_link);
        EXPECT_EQ(after.st.st_mode & 07777, 0604u);
        EXPECT_EQ(after.st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(after.st.st_mtim.tv_sec, 1200000000);
        EXPECT_EQ(after.st.st_mtim.tv_nsec, 7);
        EXPECT_EQ(hidden("work"), std::vector<std::string>{});
    }
}

// A file system with no inode left for a hidden file: the old file takes new bytes that fit in place,
// and bytes that do not fit leave it whole, reported as data that did not reach the disk.
TEST_F(ReplacementAt, NoRoomForAHiddenFileWritesInPlaceWhatFits) {
    struct Case {
        const char *label;
        size_t size;
        bool temp_inside; // the temporary directory on the full file system too
        int answer;
    };
    const Case cases[] = {
        {"bytes that fit", 3500, false, 1},
        {"bytes that do not fit", 40000, false, 0},
        {"bytes that fit, nowhere to wait", 3500, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string full = path("full"), old(3000, 'o'), fresh(c.size, 'n');
        mkdir(full.c_str(), 0755);
        const std::string answer =
            test_util::on_private_tmpfs(full, "size=16k,nr_inodes=4", [&]() -> std::string {
                mkdir((full + "/tmp").c_str(), 0700);
                put("full/target.txt", old);
                // the rest of the inodes and pages taken
                for (int i = 0;; i++) {
                    const int fd =
                        open((full + "/filler" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
                    if (fd < 0) break;
                    const std::string page(4096, 'f');
                    while (write(fd, page.data(), page.size()) > 0) {
                    }
                    close(fd);
                }
                if (c.temp_inside) qmos_set_temp_dir((full + "/tmp").c_str());
                struct stat st {};
                stat((full + "/target.txt").c_str(), &st);
                const int folder = open(full.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                qmos_filehandle *h = nullptr;
                qmos_replacement *r = nullptr;
                if (qmos_open_replacement_at(folder, "target.txt", QMOS_OPEN_WRITE, 0644, &h, &r) != 1)
                    return "no open: " + std::string(strerror(errno));
                const bool written =
                    qmos_write_file(h, fresh.data(), int64_t(fresh.size())) == int64_t(fresh.size());
                int not_placed = -1;
                const int placed = qmos_finish_replacement(h, r, written ? 1 : 0, &not_placed);
                struct stat now {};
                stat((full + "/target.txt").c_str(), &now);
                const std::string bytes = get("full/target.txt");
                return std::to_string(placed) + " " + std::to_string(not_placed) + " " +
                       (now.st_ino == st.st_ino ? "same" : "new") + " " +
                       (bytes == fresh ? "fresh"
                        : bytes == old ? "old"
                                       : "mixed");
            });
        if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
        EXPECT_EQ(answer, std::to_string(c.answer) + " 0 same " + (c.answer ? "fresh" : "old"));
    }
}

// The inode flags a user sets (synchronous writes, no access times, no dump) go to the new file; a file
// that is only appended to cannot take a new content either way, and keeps its own. On a tmpfs, and on
// an ext4 image where one can be made and mounted here.
TEST_F(ReplacementAt, InodeFlagsStayWithTheFile) {
    const std::string folder = path("flags");
    mkdir(folder.c_str(), 0755);
    // each case: the flags given to the old file; its answer "placed/not placed/inode/bytes/flags
    // kept/entries"
    auto run = [&](const std::vector<int> &cases) {
        std::string out;
        for (const int flags : cases) {
            const std::string name = folder + "/target.txt";
            put("flags/target.txt", OLD);
            int fd = open(name.c_str(), O_RDONLY);
            int set = 0;
            ioctl(fd, FS_IOC_GETFLAGS, &set);
            set |= flags;
            if (ioctl(fd, FS_IOC_SETFLAGS, &set) != 0)
                return std::string("skip: no inode flags on this file system");
            close(fd);
            struct stat st {};
            stat(name.c_str(), &st);
            const int held_folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            qmos_filehandle *h = nullptr;
            qmos_replacement *r = nullptr;
            if (qmos_open_replacement_at(held_folder, "target.txt", QMOS_OPEN_WRITE, 0644, &h, &r) != 1)
                return std::string("no open");
            qmos_write_file(h, NEW.data(), int64_t(NEW.size()));
            int not_placed = -1;
            const int placed = qmos_finish_replacement(h, r, 1, &not_placed);
            close(held_folder);
            struct stat now {};
            stat(name.c_str(), &now);
            int kept = 0;
            fd = open(name.c_str(), O_RDONLY);
            ioctl(fd, FS_IOC_GETFLAGS, &kept);
            int none = kept & ~flags;
            ioctl(fd, FS_IOC_SETFLAGS, &none);
            close(fd);
            size_t left = 0;
            if (DIR *d = opendir(folder.c_str())) {
                while (const dirent *e = readdir(d))
                    left += std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") &&
                            std::strcmp(e->d_name, "lost+found");
                closedir(d);
            }
            out += std::to_string(placed) + "/" + std::to_string(not_placed) + "/" +
                   (now.st_ino == st.st_ino ? "same" : "new") + "/" +
                   (get("flags/target.txt") == NEW ? "new" : "old") + "/" +
                   std::to_string((kept & flags) == flags ? 1 : 0) + "/" + std::to_string(left) + " ";
            unlink(name.c_str());
        }
        return out;
    };
    const std::string replaced = "1/0/new/new/1/1 ", refused = "0/1/same/old/1/1 ";
    std::string skipped;
    const std::string on_tmpfs = test_util::on_private_tmpfs(folder, "size=1m", [&] {
        return run({FS_NOATIME_FL | FS_NODUMP_FL, FS_APPEND_FL});
    });
    if (on_tmpfs.rfind("skip", 0) == 0)
        skipped += "tmpfs: " + on_tmpfs + "; ";
    else
        EXPECT_EQ(on_tmpfs, replaced + refused);
    const std::string image = path("ext4.img");
    const std::string make =
        "truncate -s 4M " + image + " && mke2fs -q -t ext4 -F " + image + " >/dev/null 2>&1";
    const std::string on_ext4 =
        std::system(make.c_str()) != 0
            ? "skip: no ext4 image made here"
            : test_util::in_child(
                  [&]() -> std::string {
                      const std::string mount = "mount -o loop " + image + " " + folder + " 2>/dev/null";
                      if (!test_util::private_mounts().empty() || std::system(mount.c_str()) != 0)
                          return "skip: no loop mount here";
                      return "";
                  },
                  [&] {
                      return run({FS_SYNC_FL | FS_NOATIME_FL | FS_NODUMP_FL, FS_APPEND_FL});
                  });
    if (on_ext4.rfind("skip", 0) == 0)
        skipped += "ext4: " + on_ext4;
    else
        EXPECT_EQ(on_ext4, replaced + refused);
    if (!skipped.empty() && !HasFailure()) GTEST_SKIP() << skipped;
}

// The program's own standard output redirected to a file: a name that leads to its descriptor writes on
// where the output goes, and the log's own name is written in place; the log keeps what was written
// before, and the lines after reach it.
TEST_F(ReplacementAt, RedirectedOutputIsWrittenWhereItGoes) {
    struct Case {
        const char *name;
        int how; // the redirection's open flags
        std::string log;
    };
    const std::string log = path("log.txt");
    const Case cases[] = {
        {"/dev/stdout", O_APPEND, "earlier\n" + NEW + "later\n"},
        {"/dev/fd/1", O_APPEND, "earlier\n" + NEW + "later\n"},
        {"/proc/self/fd/1", O_TRUNC, "earlier\n" + NEW + "later\n"},
        {"/dev/stdout", O_TRUNC, "earlier\n" + NEW + "later\n"},
        {log.c_str(), O_APPEND, NEW + "later\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.how == O_APPEND ? " >>" : " >"));
        put("log.txt", "earlier\n");
        struct stat st {};
        stat(log.c_str(), &st);
        const std::string answer = test_util::in_child(
            [] { return std::string(); },
            [&]() -> std::string {
                const int fd = open(log.c_str(), O_WRONLY | c.how);
                if (c.how == O_TRUNC) {
                    if (write(fd, "earlier\n", 8) != 8) return "no write";
                }
                dup2(fd, 1);
                close(fd);
                qmos_filehandle *h = nullptr;
                qmos_replacement *r = nullptr;
                if (qmos_open_replacement(c.name, QMOS_OPEN_WRITE | QMOS_OPEN_NATIVE, 0644, &h, &r) != 1)
                    return "no open";
                qmos_write_file(h, NEW.data(), int64_t(NEW.size()));
                const int placed = qmos_finish_replacement(h, r, 1, nullptr);
                std::fputs("later\n", stdout);
                std::fflush(stdout);
                return std::to_string(placed);
            });
        EXPECT_EQ(answer, "1");
        struct stat now {};
        stat(log.c_str(), &now);
        EXPECT_EQ(get("log.txt"), c.log);
        EXPECT_EQ(now.st_ino, st.st_ino);
        EXPECT_EQ(hidden(""), std::vector<std::string>{});
    }
}

} // namespace
