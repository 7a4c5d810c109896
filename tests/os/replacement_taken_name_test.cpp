// What another program puts at a replaced file's name while the new content is written, before the close
// or in the window of the fsync: the new content goes into the very file the open examined and no other.
// A private file linked at the name keeps its bytes, mode and other names (the rename takes the name
// from it), the old file given a second name takes the new content under both; where the new file can
// take the name neither way the content is refused and every file stays as it was. Each case compares
// every file's bytes, mode, inode and link count with what it should be.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "os/qmos_sys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_util/child.h"
#include "test_util/tempdir.h"

namespace taken_name_test {
namespace {

const std::string OLD = "OLD CONTENT\n", NEW = "NEW CONTENT, LONGER THAN THE OLD\n", SECRET = "SECRET\n";

constexpr ino_t kAny = ~ino_t(0);

struct Entry {
    std::string bytes;
    unsigned mode = 0;
    ino_t ino = 0; // in what is wanted, 0: the file the replacement made; kAny: any
    nlink_t links = 0;
    bool operator==(const Entry &o) const = default;
};
using Tree = std::map<std::string, Entry>;

std::ostream &operator<<(std::ostream &os, const Tree &t) {
    for (const auto &[name, e] : t)
        os << name << ": \"" << e.bytes << "\" " << std::oct << e.mode << std::dec << " i" << e.ino << " n"
           << e.links << "; ";
    return os;
}

class TakenName : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-taken-name-XXXXXX");
        for (const char *folder : {"work", "private", "tmp"})
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        ASSERT_TRUE(qmos_set_temp_dir(path("tmp").c_str()));
        put("private/secret", SECRET);
        ASSERT_EQ(chmod(path("private/secret").c_str(), 0600), 0);
    }
    void TearDown() override {
        qmos_fault_disarm();
        qmos_set_temp_dir(nullptr);
        remove_dir();
    }
    void again() {
        TearDown();
        SetUp();
    }
    // Every file of the work and private folders (links as their text).
    Tree tree() const {
        Tree t;
        for (const char *folder : {"work", "private"}) {
            DIR *d = opendir(path(folder).c_str());
            if (!d) continue;
            while (const dirent *e = readdir(d)) {
                const std::string name = std::string(folder) + "/" + e->d_name;
                struct stat st {};
                if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
                    continue;
                if (lstat(path(name).c_str(), &st) != 0) continue;
                Entry entry{get(name), unsigned(st.st_mode & 07777), st.st_ino, st.st_nlink};
                if (S_ISLNK(st.st_mode)) {
                    char text[256] = {};
                    entry.bytes = "-> " + std::string(text, size_t(readlink(path(name).c_str(), text, 255)));
                    entry.mode = 0;
                }
                t[name] = entry;
            }
            closedir(d);
        }
        return t;
    }
    // The differences between what a case wants (the tree before the change with the wanted entries set)
    // and what it got; "" when none.
    std::string differences(const Tree &before, const Tree &want, const Tree &got) const {
        std::string out;
        for (const auto &[name, w] : want) {
            const auto it = got.find(name);
            if (it == got.end()) {
                out += "missing " + name + "; ";
                continue;
            }
            Entry g = it->second;
            if (w.ino == kAny) g.ino = kAny;
            if (!w.ino) {
                // the new file is the hidden one of before, and no other
                for (const auto &[other, b] : before)
                    if (b.ino == g.ino && other.rfind("work/.", 0) != 0)
                        out += name + " is the file " + other + " was; ";
                g.ino = 0;
            }
            if (!(g == w)) {
                std::ostringstream os;
                os << Tree{{name, it->second}};
                out += "differs: " + os.str();
            }
        }
        for (const auto &[name, g] : got)
            if (!want.count(name)) out += "unexpected " + name + "; ";
        return out;
    }
    void link_(const std::string &from, const std::string &to) const {
        ASSERT_EQ(link(path(from).c_str(), path(to).c_str()), 0) << from << " " << to;
    }
    void unlink_(const std::string &name) const { ASSERT_EQ(unlink(path(name).c_str()), 0) << name; }
};

// The moments another program changes the name: after the new content is written and before the close,
// or while the new file is being made durable, between the fsync and the rename.
enum class When { before_close, in_fsync };

struct Change {
    std::function<void()> run;
    bool done = false;
};

void in_fsync(const char *call, void *data) {
    auto *change = static_cast<Change *>(data);
    if (!change->done && std::string(call) == "fsync") {
        change->done = true;
        change->run();
    }
}

TEST_F(TakenName, OnlyTheFileExaminedAtTheOpenIsWrittenInPlace) {
    // the writer gives the file it made these, as a copy gives its source's
    const qmos_made_attributes given{1, 0604, 1, 1000000000, 5, 1200000000, 7};
    struct Case {
        const char *label;
        When when;
        std::function<void()> make;   // what work holds before the open
        std::function<void()> change; // what another program does
        std::function<void(const Tree &before, Tree &want)> expect;
        int answer = 1, not_placed = 0;
    };
    auto old_file = [&] {
        put("work/target.txt", OLD);
        ASSERT_EQ(chmod(path("work/target.txt").c_str(), 0640), 0);
    };
    auto old_file_with_second_name = [&] {
        old_file();
        link_("work/target.txt", "work/other.txt");
    };
    auto secret_for_target = [&] {
        if (access(path("work/target.txt").c_str(), F_OK) == 0) unlink_("work/target.txt");
        link_("private/secret", "work/target.txt");
    };
    // the new file under the name; the secret with its one name again
    auto replaced = [](const Tree &before, Tree &want) {
        want["work/target.txt"] = {NEW, 0604, 0, 1};
        want["private/secret"] = before.at("private/secret");
    };
    const Case cases[] = {
        {"no old file, a private file linked at the name", When::before_close, [] {}, secret_for_target,
         replaced},
        {"an old file, a private file linked in its place", When::before_close, old_file, secret_for_target,
         replaced},
        {"an old file, a private file linked in its place during the fsync", When::in_fsync, old_file,
         secret_for_target, replaced},
        {"an old file written in place (a second name), a private file linked in its place",
         When::before_close, old_file_with_second_name, secret_for_target,
         [&](const Tree &before, Tree &want) {
             replaced(before, want);
             want["work/other.txt"] = before.at("work/other.txt");
             want["work/other.txt"].links = 1;
         }},
        {"the old file given a second name", When::before_close, old_file,
         [&] { link_("work/target.txt", "work/other.txt"); },
         [](const Tree &before, Tree &want) {
             const Entry in_place{NEW, 0604, before.at("work/target.txt").ino, 2};
             want["work/target.txt"] = want["work/other.txt"] = in_place;
         }},
        {"the old file given a second name during the fsync", When::in_fsync, old_file,
         [&] { link_("work/target.txt", "work/other.txt"); },
         [](const Tree &before, Tree &want) {
             const Entry in_place{NEW, 0604, before.at("work/target.txt").ino, 2};
             want["work/target.txt"] = want["work/other.txt"] = in_place;
         }},
        {"a link to the private file put at the name", When::before_close, old_file,
         [&] {
             unlink_("work/target.txt");
             ASSERT_EQ(symlink("../private/secret", path("work/target.txt").c_str()), 0);
         },
         replaced},
        {"a folder put at the name during the fsync", When::in_fsync, old_file,
         [&] {
             unlink_("work/target.txt");
             ASSERT_EQ(mkdir(path("work/target.txt").c_str(), 0700), 0);
         },
         [](const Tree &, Tree &want) {
             want.erase("work/target.txt");
             want["work/target.txt"] = {"", 0700, kAny, 2};
         },
         0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        again();
        c.make();
        const int folder = open(path("work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        qmos_filehandle *h = nullptr;
        qmos_replacement *r = nullptr;
        ASSERT_EQ(qmos_open_replacement_at(folder, "target.txt", QMOS_OPEN_WRITE, 0666, &h, &r), 1);
        close(folder);
        ASSERT_EQ(qmos_write_file(h, NEW.data(), int64_t(NEW.size())), int64_t(NEW.size()));
        const Tree before = tree();
        Change change{c.change};
        if (c.when == When::before_close) {
            c.change();
        } else {
            qmos_fault_arm(0, 0);
            qmos_fault_observe(in_fsync, &change);
        }
        int not_placed = -1;
        EXPECT_EQ(qmos_finish_replacement(h, r, 1, &not_placed, &given), c.answer);
        qmos_fault_disarm();
        EXPECT_EQ(not_placed, c.not_placed);
        if (c.when == When::in_fsync) {
            EXPECT_TRUE(change.done) << "no fsync";
        }
        Tree want = before;
        for (auto it = want.begin(); it != want.end();)
            it = it->first.rfind("work/.", 0) == 0 ? want.erase(it) : std::next(it); // the hidden file
        c.expect(before, want);
        EXPECT_EQ(differences(before, want, tree()), "") << tree();
    }
}

// Where the new bytes wait in the temporary directory (no inode left beside the old file) they can go
// into the old file alone: a private file linked in its place is refused, and everything stays as it
// was.
TEST_F(TakenName, BytesWaitingElsewhereGoIntoNoOtherFile) {
    const std::string full = path("full");
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    const std::string answer =
        test_util::on_private_tmpfs(full, "size=64k,nr_inodes=4", [&]() -> std::string {
            put("full/target.txt", OLD);
            put("full/secret", SECRET);
            chmod((full + "/secret").c_str(), 0600);
            // the rest of the inodes taken
            for (int i = 0;; i++)
                if (mkdir((full + "/filler" + std::to_string(i)).c_str(), 0700) != 0) break;
            const int folder = open(full.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            qmos_filehandle *h = nullptr;
            qmos_replacement *r = nullptr;
            if (qmos_open_replacement_at(folder, "target.txt", QMOS_OPEN_WRITE, 0666, &h, &r) != 1 || !r)
                return "no replacement";
            qmos_write_file(h, NEW.data(), int64_t(NEW.size()));
            struct stat secret {};
            stat((full + "/secret").c_str(), &secret);
            unlink((full + "/target.txt").c_str());
            if (link((full + "/secret").c_str(), (full + "/target.txt").c_str()) != 0) return "no link";
            int not_placed = -1;
            const int placed = qmos_finish_replacement(h, r, 1, &not_placed);
            struct stat now {};
            stat((full + "/target.txt").c_str(), &now);
            std::string hidden;
            if (DIR *d = opendir(full.c_str())) {
                while (const dirent *e = readdir(d))
                    if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                        hidden += e->d_name;
                closedir(d);
            }
            return std::to_string(placed) + " " + std::to_string(not_placed) + " " + get("full/target.txt") +
                   get("full/secret") + (now.st_ino == secret.st_ino ? "same " : "other ") +
                   std::to_string(now.st_mode & 07777) + " " + std::to_string(now.st_nlink) + " [" + hidden +
                   "]";
        });
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "0 1 " + SECRET + SECRET + "same 384 2 []");
}

// Without /proc (a chroot, a container): a folder held for a name that reaches it through its
// descriptor still takes the file whatever its path leads to by the close, and an old file the writer
// may write but not read still gives the new one its properties (no /proc name reads them).
TEST_F(TakenName, NoProcIsNeeded) {
    constexpr uid_t WRITER = 1237;
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    put("work/write-only", OLD);
    ASSERT_EQ(chown(path("work/write-only").c_str(), WRITER, WRITER), 0);
    ASSERT_EQ(chmod(path("work/write-only").c_str(), 0200), 0);
    ASSERT_EQ(chmod(path("work").c_str(), 0777), 0);
    struct stat write_only {};
    ASSERT_EQ(stat(path("work/write-only").c_str(), &write_only), 0);
    const Tree before = tree();
    const std::string answer = test_util::in_child(
        [] {
            if (!test_util::private_mounts().empty() || mount("none", "/proc", "tmpfs", 0, "size=16k") != 0)
                return std::string("skip: no tmpfs over /proc here");
            return std::string();
        },
        [&]() -> std::string {
            const int held = qmos_hold_named_folder(path("work").c_str());
            if (held < 0) return "not held";
            const std::string name = "/proc/self/fd/" + std::to_string(held) + "/made.txt";
            qmos_filehandle *h = nullptr;
            qmos_replacement *r = nullptr;
            if (qmos_open_replacement(name.c_str(), QMOS_OPEN_WRITE, 0644, &h, &r) != 1 || !r)
                return "no replacement of " + name;
            std::string out = h->name;
            qmos_write_file(h, NEW.data(), int64_t(NEW.size()));
            // the folder's path swapped for a link to the private folder before the close
            if (rename(path("work").c_str(), path("moved").c_str()) != 0 ||
                symlink("private", path("work").c_str()) != 0)
                return "no swap";
            out += " " + std::to_string(qmos_finish_replacement(h, r, 1, nullptr));
            qmos_release_named_folder(held);
            // the writer's own file, written but not read by it
            if (setresgid(WRITER, WRITER, WRITER) != 0 || setresuid(WRITER, WRITER, WRITER) != 0)
                return out + " skip: cannot become another user here";
            const int folder = open(path("moved").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (qmos_open_replacement_at(folder, "write-only", QMOS_OPEN_WRITE, 0644, &h, &r) != 1)
                return out + " no replacement of the write-only file";
            qmos_write_file(h, NEW.data(), int64_t(NEW.size()));
            return out + " " + std::to_string(qmos_finish_replacement(h, r, 1, nullptr));
        });
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, path("work/made.txt") + " 1 1");
    ASSERT_EQ(rename(path("moved").c_str(), path("work-moved").c_str()), 0);
    ASSERT_EQ(unlink(path("work").c_str()), 0);
    ASSERT_EQ(rename(path("work-moved").c_str(), path("work").c_str()), 0);
    Tree want = before;
    const mode_t mask = umask(0);
    umask(mask);
    want["work/made.txt"] = {NEW, 0644 & ~unsigned(mask), 0, 1};
    want["work/write-only"] = {NEW, 0200, 0, 1};
    const Tree got = tree();
    EXPECT_EQ(differences(before, want, got), "") << got;
    struct stat now {};
    ASSERT_EQ(stat(path("work/write-only").c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, WRITER);
}

} // namespace
} // namespace taken_name_test
