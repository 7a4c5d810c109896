// Names bound to a held folder and the entries reached relative to it: how each form of a name binds
// (its folder and last component, a folder named by ".", ".." or a trailing "/", a link with and without
// following), and the checks every act makes again (another object at the name is refused, a link is
// never changed through, a folder is found below another by its parents, never by its path).
#include "os/qmos_tree.h"

#include "test_util/child.h"
#include "test_util/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

class QmosTree : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qmos_tree_XXXXXX"));
        ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("d/sub").c_str(), 0755), 0);
        put("d/f.txt", "f");
        ASSERT_EQ(symlink("sub", path("d/to_sub").c_str()), 0);
    }
    void TearDown() override { remove_dir(); }
    struct stat lstat_of(const std::string &name) const {
        struct stat st {};
        EXPECT_EQ(lstat(path(name).c_str(), &st), 0) << name;
        return st;
    }
};

TEST_F(QmosTree, EachFormOfANameBindsItsFolderAndName) {
    const struct {
        std::string name;
        int follow;
        const char *folder, *entry; // what the bound folder and name are, relative to the test's folder
        const char *shown;          // the full path shown, relative to the test's folder
        bool exists;
    } cases[] = {
        {"d/f.txt", 0, "d", "f.txt", "d/f.txt", true}, {"d/missing", 0, "d", "missing", "d/missing", false},
        {"d/sub/", 0, "d", "sub", "d/sub", true},      {"d/sub/.", 0, "d", "sub", "d/sub", true},
        {"d/sub/..", 0, "", "d", "d", true},           {"d/to_sub", 0, "d", "to_sub", "d/to_sub", true},
        {"d/to_sub", 1, "d", "to_sub", "d/sub", true}, // what it leads to, shown as itself
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + (c.follow ? " (followed)" : ""));
        qmos_bound b;
        ASSERT_EQ(qmos_bind_name(path(c.name).c_str(), c.follow, &b), 0);
        EXPECT_EQ(b.name, c.entry);
        EXPECT_EQ(b.exists, c.exists);
        EXPECT_EQ(b.shown, path(c.shown));
        struct stat folder {
        }, want = lstat_of(c.folder);
        ASSERT_EQ(fstat(b.folder.fd, &folder), 0);
        EXPECT_TRUE(qmos_same_object(folder, want));
        if (c.exists) {
            struct stat reached {};
            const std::string shown = path(c.shown);
            ASSERT_EQ(c.follow ? ::stat(shown.c_str(), &reached) : ::lstat(shown.c_str(), &reached), 0);
            EXPECT_TRUE(qmos_same_object(b.st, reached));
        }
    }
    qmos_bound root;
    EXPECT_NE(qmos_bind_name("/", 0, &root), 0) << "the root has no folder above it";
}

TEST_F(QmosTree, ActsCheckTheObjectAgain) {
    qmos_bound b;
    ASSERT_EQ(qmos_bind_name(path("d/f.txt").c_str(), 0, &b), 0);
    // another file takes the name: it is neither opened, changed, renamed nor removed as the bound one
    ASSERT_EQ(rename(path("d/f.txt").c_str(), path("d/old.txt").c_str()), 0);
    put("d/f.txt", "other");
    struct stat st {};
    EXPECT_EQ(qmos_open_entry(b.folder.fd, b.name, 0, &b.st, &st), -1);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(qmos_chmod_entry(b.folder.fd, b.name, 0600, b.st), ESTALE);
    EXPECT_EQ(qmos_rename_entry(b.folder.fd, b.name, b.st, b.folder.fd, "new.txt"), ESTALE);
    EXPECT_EQ(qmos_remove_entry(b.folder.fd, b.name, b.st), ESTALE);
    EXPECT_EQ(get("d/f.txt"), "other");
    EXPECT_EQ(lstat_of("d/f.txt").st_mode & 0777, 0644u);

    // a link is never opened or given a mode, whatever it leads to
    const struct stat link = lstat_of("d/to_sub");
    EXPECT_EQ(qmos_open_entry(b.folder.fd, "to_sub", 0, nullptr, &st), -1);
    EXPECT_EQ(qmos_chmod_entry(b.folder.fd, "to_sub", 0700, link), ELOOP);
    EXPECT_EQ(lstat_of("d/sub").st_mode & 0777, 0755u);

    // a rename never replaces what is at the new name
    const struct stat other = lstat_of("d/f.txt");
    EXPECT_EQ(qmos_rename_entry(b.folder.fd, "f.txt", other, b.folder.fd, "old.txt"), EEXIST);
    EXPECT_EQ(get("d/old.txt"), "f");
}

TEST_F(QmosTree, FoldersAreOpenedAsListedAndFoundBelowByTheirParents) {
    qmos_folder d, sub, through_link;
    ASSERT_EQ(qmos_open_folder(AT_FDCWD, path("d").c_str(), 0, nullptr, &d), 0);
    const struct stat listed = lstat_of("d/sub");
    ASSERT_EQ(qmos_open_folder(d.fd, "sub", 0, &listed, &sub), 0);
    EXPECT_NE(qmos_open_folder(d.fd, "to_sub", 0, nullptr, &through_link), 0);
    EXPECT_EQ(qmos_open_folder(d.fd, "to_sub", 1, &listed, &through_link), 0);
    EXPECT_EQ(qmos_open_folder(d.fd, "to_sub", 1, &d.st, &through_link), ESTALE);
    EXPECT_EQ(qmos_folder_within(sub.fd, d.st), 1);
    EXPECT_EQ(qmos_folder_within(d.fd, d.st), 1);
    EXPECT_EQ(qmos_folder_within(d.fd, sub.st), 0);

    // the held folder moved away: still the one held, and still below d
    ASSERT_EQ(rename(path("d/sub").c_str(), path("d/away").c_str()), 0);
    ASSERT_EQ(symlink("..", path("d/sub").c_str()), 0);
    put("d/away/in.txt", "in");
    std::string name, names;
    while (qmos_next_entry(&sub, &name) == 1)
        names += name;
    EXPECT_EQ(names, "in.txt");
    EXPECT_EQ(qmos_folder_within(sub.fd, d.st), 1);
    // ".." of the held folder leads to where it lies now, never to the folder it was listed in
    qmos_folder up;
    EXPECT_EQ(qmos_open_parent(sub.fd, d.st, &up), 0);
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    ASSERT_EQ(rename(path("d/away").c_str(), path("other/away").c_str()), 0);
    EXPECT_EQ(qmos_open_parent(sub.fd, d.st, &up), ESTALE);
}

// Where a copy writes into a folder: one it makes, one that is there, the user's link to a folder
// (followed, relative to the folder it lies in), and never anything else; a move's reach takes nothing
// that is there.
TEST_F(QmosTree, AFolderToWriteIntoIsMadeTakenOrFollowed) {
    ASSERT_EQ(symlink("../elsewhere", path("d/to_elsewhere").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("d/dangling").c_str()), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
    qmos_folder d;
    ASSERT_EQ(qmos_open_folder(AT_FDCWD, path("d").c_str(), 0, nullptr, &d), 0);
    const struct {
        const char *name;
        int exclusive;
        int answer;
        qmos_reach how;
        const char *held; // what the folder held is, relative to the test's folder
    } cases[] = {
        {"new", 0, 0, qmos_reach::made, "d/new"},
        {"sub", 0, 0, qmos_reach::taken, "d/sub"},
        {"to_elsewhere", 0, 0, qmos_reach::followed, "elsewhere"},
        {"to_sub", 0, 0, qmos_reach::followed, "d/sub"},
        {"f.txt", 0, ENOTDIR, qmos_reach::taken, nullptr},
        {"dangling", 0, ENOTDIR, qmos_reach::taken, nullptr},
        {"sub", 1, EEXIST, qmos_reach::made, nullptr},
        {"to_elsewhere", 1, EEXIST, qmos_reach::made, nullptr},
        {"new2", 1, 0, qmos_reach::made, "d/new2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.exclusive ? " (exclusive)" : ""));
        qmos_folder held;
        qmos_reach how = qmos_reach::made;
        ASSERT_EQ(qmos_make_folder(d.fd, c.name, 0755, c.exclusive, &held, &how), c.answer);
        if (c.answer) continue;
        EXPECT_EQ(int(how), int(c.how));
        struct stat st {};
        ASSERT_EQ(fstat(held.fd, &st), 0);
        EXPECT_TRUE(qmos_same_object(st, lstat_of(c.held)));
    }
}

} // namespace

// A held folder is where its path leads only while the path still reaches it through the same mount:
// moved away, or a file system mounted or detached over its path, it is not.
TEST_F(QmosTree, AHeldFolderIsStillWhereItsPathLeadsOrNot) {
    qmos_folder sub;
    ASSERT_EQ(qmos_open_folder(AT_FDCWD, path("d/sub").c_str(), 0, nullptr, &sub), 0);
    EXPECT_EQ(qmos_still_at(sub.fd, path("d/sub")), 0);
    EXPECT_EQ(qmos_still_at(sub.fd, path("d/to_sub")), 0) << "through the user's link";
    EXPECT_EQ(qmos_still_at(sub.fd, path("d")), ESTALE);
    EXPECT_EQ(qmos_still_at(sub.fd, path("d/missing")), ENOENT);
    const std::string complaints = test_util::in_child(test_util::private_mounts, [&]() -> std::string {
        // held in this mount namespace, whose mounts are copies of the test's
        std::string out;
        qmos_folder under, mounted;
        if (qmos_open_folder(AT_FDCWD, path("d/sub").c_str(), 0, nullptr, &under) != 0) return "no folder";
        if (mount("qmtest", path("d/sub").c_str(), "tmpfs", 0, "size=1m") != 0) return "skip: no tmpfs";
        if (qmos_open_folder(AT_FDCWD, path("d/sub").c_str(), 0, nullptr, &mounted) != 0) return "no mount";
        if (qmos_still_at(under.fd, path("d/sub")) != ESTALE) out += "mounted over, still there; ";
        if (qmos_still_at(mounted.fd, path("d/sub")) != 0) out += "the mount is not there; ";
        if (umount2(path("d/sub").c_str(), MNT_DETACH) != 0) return out + "no detach";
        if (qmos_still_at(mounted.fd, path("d/sub")) != ESTALE) out += "detached, still there; ";
        if (qmos_still_at(under.fd, path("d/sub")) != 0) out += "uncovered, not there; ";
        return out;
    });
    if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
    EXPECT_EQ(complaints, "");
    ASSERT_EQ(rename(path("d/sub").c_str(), path("d/away").c_str()), 0);
    EXPECT_EQ(qmos_still_at(sub.fd, path("d/sub")), ENOENT);
    EXPECT_EQ(qmos_still_at(sub.fd, path("d/away")), 0);
}

// A hidden file takes its name only where nothing has it; permission bits go to the object examined,
// never through a link.
TEST_F(QmosTree, AHiddenFileTakesANameNobodyHasAndModesGoToTheObject) {
    qmos_folder d;
    ASSERT_EQ(qmos_open_folder(AT_FDCWD, path("d").c_str(), 0, nullptr, &d), 0);
    std::string hidden;
    qmos_fd made(qmos_make_hidden(d.fd, "f.txt", 0600, &hidden));
    ASSERT_TRUE(made);
    EXPECT_EQ(hidden.rfind(".f.txt.", 0), 0u) << hidden;
    EXPECT_EQ(lstat_of("d/" + hidden).st_mode & 0777, 0600u);
    EXPECT_EQ(qmos_place_entry(d.fd, hidden, "f.txt"), EEXIST);
    EXPECT_EQ(get("d/f.txt"), "f");
    EXPECT_EQ(qmos_place_entry(d.fd, hidden, "g.txt"), 0);
    struct stat gone;
    EXPECT_EQ(lstat(path("d/" + hidden).c_str(), &gone), -1);

    EXPECT_EQ(qmos_chmod_entry(d.fd, "g.txt", 0640, lstat_of("d/g.txt")), 0);
    EXPECT_EQ(lstat_of("d/g.txt").st_mode & 0777, 0640u);
    EXPECT_EQ(qmos_chmod_entry(d.fd, "sub", 0700, lstat_of("d/sub")), 0);
    EXPECT_EQ(lstat_of("d/sub").st_mode & 0777, 0700u);
    EXPECT_EQ(qmos_chmod_entry(d.fd, "to_sub", 0755, lstat_of("d/to_sub")), ELOOP);
    EXPECT_EQ(lstat_of("d/sub").st_mode & 0777, 0700u);
}

// Without /proc (a chroot, a container) names bind and show as with it: the shown path comes from the
// name resolved by its parts, and a folder named as "." is found in its parent.
TEST_F(QmosTree, NamesBindWithoutProc) {
    const std::string complaints = test_util::in_child(
        [] {
            const std::string mounts = test_util::private_mounts();
            if (!mounts.empty()) return mounts;
            return mount("qmtest", "/proc", "tmpfs", 0, "size=1m") == 0 ? std::string() : "skip: /proc stays";
        },
        [&]() -> std::string {
            std::string out;
            qmos_bound b;
            if (qmos_bind_name(path("d/f.txt").c_str(), 0, &b) != 0 || b.shown != path("d/f.txt") ||
                b.folder_path != path("d"))
                out += "d/f.txt shown as " + b.shown + "; ";
            if (qmos_bind_name(path("d/to_sub").c_str(), 1, &b) != 0 || b.shown != path("d/sub"))
                out += "d/to_sub followed shown as " + b.shown + "; ";
            if (chdir(path("d/sub").c_str()) != 0) return out + "no chdir";
            if (qmos_bind_name(".", 0, &b) != 0 || b.name != "sub" || b.shown != path("d/sub"))
                out += ". bound as " + b.name + " shown as " + b.shown + "; ";
            return out;
        });
    if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
    EXPECT_EQ(complaints, "");
}
