// What CopyFile, MoveFile and DeleteFile do with ordinary trees, as the reference's "Copying, moving and
// deleting" says: links in a source and in a destination, a file system mounted inside a tree, trees
// deeper than the descriptor limit allows folders, read-only files and folders, another user's files in
// a sticky folder, no /proc, a copy into a folder above its source. Each row gives the answer the player
// gave before the file layer held its folders (main 0d89b7bc, run on the same trees) where that was
// right, and the whole trees (named, destination, outside) are compared afterwards: every entry's bytes,
// mode, times of files, inode and link count. Rows that need another user, a mount, a lower limit or no
// /proc run in a child process of their own.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "fileops_fixture.h"
#include "test_util/child.h"
#include "tree_snapshot.h"

namespace dos_test {
namespace {

// What a row needs of its process; rows without any run in the test's own.
enum Needs : unsigned {
    kMounts = 1,  // a private mount namespace (the row's prepare mounts)
    kOtherFs = 2, // a fresh tmpfs at "@/other", writable by everyone (implies kMounts)
    kNobody = 4,  // the command runs as the user nobody, in a folder nobody owns
    kLimit = 8,   // at most 1,024 descriptors, soft and hard
    kNoProc = 16, // an empty tmpfs over /proc (implies kMounts)
};

struct Row {
    const char *name;
    std::string prepare; // shell, "@" the row's folder
    std::string command;
    std::vector<std::string> args; // "@" the row's folder
    std::vector<std::pair<std::string, std::string>> opts;
    int code;
    int before; // 0d89b7bc's answer where it differs from code (it was wrong there), else -1
    std::function<void(Snap &)> expect;
    unsigned needs = 0;
    std::string theirs = ""; // with kNobody: what stays root's (the rest of the row's folder is nobody's)
};

std::string g_row; // the row's folder

std::string at(std::string text) {
    for (size_t p; (p = text.find('@')) != std::string::npos;)
        text.replace(p, 1, g_row);
    return text;
}

bool sh(const std::string &command) {
    return std::system(("sh -c '" + at(command) + "'").c_str()) == 0;
}

// A tree of folders "d" that deep below top, with b.txt at its bottom.
std::string deep_tree(const char *top, int depth) {
    std::string p = std::string("@/") + top;
    for (int i = 0; i < depth; i++)
        p += "/d";
    return "mkdir -p " + p + " && echo bottom > " + p + "/b.txt";
}

class OrdinaryTrees : public FileOps {
  protected:
    // The row in its folder: "" when the answer and the trees are as they should be.
    std::string run_row(const Row &r) {
        const Snap before = snapshot(g_row);
        std::vector<std::string> args;
        for (const std::string &a : r.args)
            args.push_back("\"" + at(a) + "\"");
        const Result got = with_opts(r.command, args, r.opts);
        std::string out;
        if (got.code != r.code) out += "answered " + std::to_string(got.code) + " " + got.message + "; ";
        Snap want = before;
        r.expect(want);
        return out + differences(want, snapshot(g_row), "/outside");
    }
    // Everything a row needs of its process, in a child; "" or "skip: ..." when the system will not.
    static std::string enter(unsigned needs) {
        if ((needs & kOtherFs) &&
            mount("qmtest", at("@/other").c_str(), "tmpfs", 0, "mode=777,size=16m") != 0)
            return "skip: no private tmpfs";
        if ((needs & kNoProc) && mount("qmtest", "/proc", "tmpfs", 0, "size=1m") != 0)
            return "skip: /proc stays";
        if (needs & kLimit) {
            const struct rlimit limit = {1024, 1024};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "skip: no descriptor limit";
        }
        if (needs & kNobody) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                return "skip: cannot become nobody";
        }
        return "";
    }
    void run_rows(const std::vector<Row> &rows) {
        // nobody walks into the rows' folders
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        int n = 0;
        for (const Row &r : rows) {
            SCOPED_TRACE(r.name);
            g_row = path("r" + std::to_string(n++));
            mkdir_(g_row.substr(dir.size() + 1));
            if (r.needs & kOtherFs) mkdir_(g_row.substr(dir.size() + 1) + "/other");
            std::string complaints;
            if (!r.needs) {
                ASSERT_TRUE(sh(r.prepare)) << r.prepare;
                complaints = run_row(r);
            } else {
                complaints = test_util::in_child(
                    [&]() -> std::string {
                        // what the row mounts is the child's, and what nobody works on is nobody's
                        if (r.needs & (kMounts | kOtherFs | kNoProc))
                            if (!test_util::private_mounts().empty()) return "skip: no private mounts";
                        if (!sh(r.prepare)) return "prepare failed";
                        if ((r.needs & kNobody) && (!sh("chown -R nobody @") ||
                                                    (!r.theirs.empty() && !sh("chown -R root " + r.theirs))))
                            return "chown failed";
                        return enter(r.needs);
                    },
                    [&] { return run_row(r); });
                if (complaints.rfind("skip", 0) == 0) {
                    std::printf("[ SKIPPED  ] %s: %s\n", r.name, complaints.c_str());
                    continue;
                }
            }
            EXPECT_EQ(complaints, "")
                << (r.before >= 0 ? "(0d89b7bc answered " + std::to_string(r.before) + ")" : "");
            // at once: the fixture's removal of a deep tree walks it from its top for every level
            sh("rm -rf @");
        }
    }
};

const char *const kLinkedSource =
    "mkdir -p @/src/sub @/outside && echo a > @/src/a.txt && echo s > @/src/sub/s.txt && "
    "echo o > @/outside/o.txt && ln -s a.txt @/src/flink && ln -s sub @/src/dlink && "
    "ln -s ../outside @/src/out && ln -s .. @/src/sub/up";

// A copy follows the links of its source, to files, folders and outside alike, and leaves out a link
// back up the tree; a move within a file system renames them with the tree; a delete removes the links
// and never what they lead to. A dangling link cannot be copied (1286).
TEST_F(OrdinaryTrees, LinksInTheSource) {
    // clang-format off
    const std::vector<Row> rows = {
        {"copy: links to a file, a folder and outside are copied as what they lead to",
         kLinkedSource, "copyfile",
         {"@/src", "@/dst"}, {}, 0, -1,
         [](Snap &s) {
             copied(s, "/src", "/dst");
             for (const char *l : {"/dst/flink", "/dst/dlink", "/dst/out", "/dst/sub/up"})
                 erased(s, l);
             copied(s, "/src/a.txt", "/dst/flink");
             copied(s, "/src/sub", "/dst/dlink");
             erased(s, "/dst/dlink/up");
             copied(s, "/outside", "/dst/out");
         }},
        {"copy: a dangling link",
         "mkdir @/src && ln -s nowhere @/src/dangling", "copyfile", {"@/src", "@/dst"},
         {}, ERR_LOCK2, -1, [](Snap &s) { folder(s, "/dst"); }},
        {"move within the file system: the links go with the tree", kLinkedSource, "movefile",
         {"@/src", "@/moved"}, {}, 0, -1, [](Snap &s) { moved(s, "/src", "/moved"); }},
        {"delete: the links go, what they lead to stays", kLinkedSource, "deletefile", {"@/src"}, {}, 0, -1,
         [](Snap &s) { erased(s, "/src"); }},
    };
    // clang-format on
    run_rows(rows);
}

// A link the user keeps in a copy's destination is written through as its name would be: a folder link
// takes the folder's contents, a file link has its file replaced, a dangling file link has its file made;
// a dangling link where a folder goes cannot be entered (1084).
TEST_F(OrdinaryTrees, LinksInTheDestination) {
    const std::string linked =
        "mkdir -p @/src/inner @/dst @/elsewhere @/dotfiles && echo a > @/src/a.txt && "
        "echo b > @/src/b.txt && echo i > @/src/inner/i.txt && echo old > @/dotfiles/a.txt && "
        "ln -s ../elsewhere @/dst/inner && "
        "ln -s ../dotfiles/a.txt @/dst/a.txt && ln -s ../notyet.txt @/dst/b.txt";
    // clang-format off
    const std::vector<Row> rows = {
        {"copy: through a folder link, a file link and a dangling file link", linked, "copyfile",
         {"@/src", "@/dst"}, {}, 0, -1,
         [](Snap &s) {
             copied(s, "/src/inner/i.txt", "/elsewhere/i.txt");
             copied(s, "/src/a.txt", "/dotfiles/a.txt");
             copied(s, "/src/b.txt", "/notyet.txt");
         }},
        {"copy: a dangling link where a folder goes",
         "mkdir -p @/src/inner @/dst && echo i > @/src/inner/i.txt && ln -s ../missing @/dst/inner",
         "copyfile",
         {"@/src", "@/dst"}, {}, ERR_CREATEDIR, -1, [](Snap &) {}},
    };
    // clang-format on
    run_rows(rows);
}

// A file system mounted inside a tree is walked as a folder: a copy copies what it holds, a move within
// the file system renames the tree with the mount in it, and a move across file systems or a delete
// empties it and then fails on the mount point, which cannot be removed (1143).
TEST_F(OrdinaryTrees, AMountPointInsideTheTree) {
    const std::string mounted =
        "mkdir -p @/src/mnt && mount -t tmpfs -o mode=755 qm @/src/mnt && echo m > @/src/mnt/m.txt";
    // clang-format off
    const std::vector<Row> rows = {
        {"copy",
         mounted, "copyfile", {"@/src", "@/dst"}, {}, 0, -1, [](Snap &s) { copied(s, "/src", "/dst"); },
         kMounts},
        {"move within the file system", mounted, "movefile", {"@/src", "@/moved"}, {}, 0, -1,
         [](Snap &s) { moved(s, "/src", "/moved"); }, kMounts},
        {"move across file systems", mounted, "movefile", {"@/src", "@/other/moved"}, {}, ERR_DELETEFILE, -1,
         [](Snap &s) {
             folder(s, "/other/moved");
             copied(s, "/src/mnt", "/other/moved/mnt");
             erased(s, "/src/mnt/m.txt");
         },
         kMounts | kOtherFs},
        {"delete", mounted, "deletefile", {"@/src"}, {}, ERR_DELETEFILE, -1,
         [](Snap &s) { erased(s, "/src/mnt/m.txt"); }, kMounts},
    };
    // clang-format on
    run_rows(rows);
}

// A tree 600 folders deep under a limit of 1,024 descriptors: a walk holds one a level (a delete always
// did).
TEST_F(OrdinaryTrees, TreesDeeperThanTheDescriptorLimitAllowsTwoALevel) {
    // clang-format off
    const std::vector<Row> rows = {
        {"copy", deep_tree("deep", 600), "copyfile", {"@/deep", "@/copy"}, {}, 0, -1,
         [](Snap &s) { copied(s, "/deep", "/copy"); }, kLimit},
        {"move across file systems",
         deep_tree("deep", 600), "movefile", {"@/deep", "@/other/moved"}, {}, 0, -1,
         [](Snap &s) {
             copied(s, "/deep", "/other/moved");
             erased(s, "/deep");
         },
         kLimit | kOtherFs},
    };
    // clang-format on
    run_rows(rows);
}

// Read-only files and folders, worked on by their owner: a copy gives them their protection; a protected
// destination is not unprotected without force or a callback (1052); a folder whose entries cannot go
// keeps the tree (1143) unless force unprotects it first; a protected file goes only with force, and a
// file with another name keeps its protection there.
TEST_F(OrdinaryTrees, ReadOnlyFilesAndFolders) {
    const std::string protected_tree = "mkdir -p @/src/rodir && echo r > @/src/ro.txt && echo f > "
                                       "@/src/rodir/f.txt && chmod 444 @/src/ro.txt && "
                                       "chmod 555 @/src/rodir";
    const std::string protected_folder =
        "mkdir -p @/src/rodir && echo f > @/src/rodir/f.txt && chmod 555 @/src/rodir";
    const std::string protected_dest =
        "mkdir @/src @/dst && echo r > @/src/ro.txt && echo old > @/dst/ro.txt && "
        "chmod 444 @/dst/ro.txt";
    const std::string two_names = "echo h > @/h.txt && chmod 444 @/h.txt && ln @/h.txt @/h2.txt";
    // clang-format off
    const std::vector<Row> rows = {
        {"copy a tree", protected_tree, "copyfile", {"@/src", "@/dst"}, {}, 0, -1,
         [](Snap &s) { copied(s, "/src", "/dst"); }, kNobody},
        {"copy onto a protected file",
         protected_dest, "copyfile", {"@/src/ro.txt", "@/dst"}, {}, ERR_WRITEFILE, -1,
         [](Snap &) {}, kNobody},
        {"copy onto a protected file, with force", protected_dest, "copyfile", {"@/src/ro.txt", "@/dst"},
         {{"force", "1"}}, 0, -1, [](Snap &s) { copied(s, "/src/ro.txt", "/dst/ro.txt"); }, kNobody},
        {"delete a tree with a protected folder",
         protected_folder, "deletefile", {"@/src"}, {}, ERR_DELETEFILE, -1,
         [](Snap &) {}, kNobody},
        {"delete a tree with a protected folder, with force", protected_folder, "deletefile", {"@/src"},
         {{"force", "1"}}, 0, ERR_DELETEFILE, [](Snap &s) { erased(s, "/src"); }, kNobody},
        {"delete a protected file",
         "echo p > @/p.txt && chmod 444 @/p.txt", "deletefile", {"@/p.txt"}, {}, 0, -1,
         [](Snap &) {}, kNobody},
        {"delete a protected file with another name, with force", two_names, "deletefile", {"@/h.txt"},
         {{"force", "1"}}, 0, -1,
         [](Snap &s) {
             erased(s, "/h.txt");
             s["/h2.txt"].nlink = 1; // and mode 0444: the 0644 0d89b7bc gave it was wrong
         },
         kNobody},
        {"move a tree with a protected folder across file systems", protected_folder, "movefile",
         {"@/src", "@/other/moved"}, {}, ERR_DELETEFILE, -1,
         [](Snap &s) {
             folder(s, "/other/moved");
             folder(s, "/other/moved/rodir");
             copied(s, "/src/rodir/f.txt", "/other/moved/rodir/f.txt");
         },
         kNobody | kOtherFs},
        {"move a tree with a protected folder across file systems, with force", protected_folder, "movefile",
         {"@/src", "@/other/moved"}, {{"force", "1"}}, 0, ERR_DELETEFILE,
         [](Snap &s) {
             copied(s, "/src", "/other/moved");
             erased(s, "/src");
         },
         kNobody | kOtherFs},
    };
    // clang-format on
    run_rows(rows);
}

// Another user's files in a sticky folder: a copy onto one it may write writes it in place (the owner
// and protection stay), and one it may not remove stays (1143).
TEST_F(OrdinaryTrees, AnotherUsersFilesInAStickyFolder) {
    const std::string sticky =
        "mkdir @/src @/shared && echo mine > @/src/theirs.txt && chmod 1777 @/shared && "
        "echo theirs > @/shared/theirs.txt && chmod 666 @/shared/theirs.txt";
    // clang-format off
    const std::vector<Row> rows = {
        {"copy onto their writable file", sticky, "copyfile", {"@/src/theirs.txt", "@/shared"}, {}, 0, -1,
         [](Snap &s) {
             s["/shared/theirs.txt"].data = "mine\n";
             s["/shared/theirs.txt"].mtime = -1; // theirs to date: written now
         },
         kNobody, "@/shared"},
        {"delete their file", sticky, "deletefile", {"@/shared/theirs.txt"}, {}, ERR_DELETEFILE, -1,
         [](Snap &) {}, kNobody, "@/shared"},
    };
    // clang-format on
    run_rows(rows);
}

// Without /proc (a chroot, a container): the shown paths come from the names bound at the call.
TEST_F(OrdinaryTrees, NoProc) {
    const std::string tree = "mkdir -p @/src/sub && echo a > @/src/a.txt && echo s > @/src/sub/s.txt";
    // clang-format off
    const std::vector<Row> rows = {
        {"copy", tree, "copyfile", {"@/src", "@/dst"}, {}, 0, -1, [](Snap &s) { copied(s, "/src", "/dst"); },
         kNoProc},
        {"move across file systems", tree, "movefile", {"@/src", "@/other/moved"}, {}, 0, -1,
         [](Snap &s) {
             copied(s, "/src", "/other/moved");
             erased(s, "/src");
         },
         kNoProc | kOtherFs},
        {"delete", tree, "deletefile", {"@/src"}, {}, 0, -1, [](Snap &s) { erased(s, "/src"); }, kNoProc},
    };
    // clang-format on
    run_rows(rows);
}

// A copy into a folder above its source copies the source's sub-folders too; only the folders the copy
// itself makes or takes are left out of its walk.
TEST_F(OrdinaryTrees, ACopyIntoAnAncestor) {
    const std::string templates =
        "mkdir -p @/work/data/templates/sub && echo t > @/work/data/templates/t.txt && "
        "echo s > @/work/data/templates/sub/s.txt";
    // clang-format off
    const std::vector<Row> rows = {
        {"copy into the folder above",
         templates, "copyfile", {"@/work/data/templates", "@/work/data"}, {}, 0, -1,
         [](Snap &s) {
             copied(s, "/work/data/templates/t.txt", "/work/data/t.txt");
             copied(s, "/work/data/templates/sub", "/work/data/sub");
         }},
        {"copy into the folder two above",
         templates, "copyfile", {"@/work/data/templates", "@/work"}, {}, 0, -1,
         [](Snap &s) {
             copied(s, "/work/data/templates/t.txt", "/work/t.txt");
             copied(s, "/work/data/templates/sub", "/work/sub");
         }},
    };
    // clang-format on
    run_rows(rows);
    // "" is the current folder
    g_row = path("cur");
    mkdir_("cur");
    ASSERT_TRUE(sh(templates));
    ASSERT_EQ(code("changedirectory", {S(g_row + "/work")}), 0);
    const Snap before = snapshot(g_row);
    EXPECT_EQ(code("copyfile", {S("data/templates"), S("")}), 0);
    Snap want = before;
    copied(want, "/work/data/templates/t.txt", "/work/t.txt");
    copied(want, "/work/data/templates/sub", "/work/sub");
    EXPECT_EQ(differences(want, snapshot(g_row), "/outside"), "");
}

} // namespace
} // namespace dos_test
