// Commands act on exactly the objects they were named: a name read from a folder is one component (a
// file named "..\" leads nowhere else), paths are fixed when a command is called (a ChangeDirectory
// between asynchronous steps or inside a callback changes nothing), a listing hands out only names that
// lead back to what it lists in either text encoding, and a copy over a file that fails half-way leaves
// that file whole. Each case compares whole folder trees before and after.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <climits>
#include <functional>
#include <map>

#include "charset/encoding.h"
#include "fileops_fixture.h"
#include "test_util/child.h"

namespace dos_test {
namespace {

// A folder tree: each path below the root, with a file's bytes, "<dir>" or "-> " and a link's target.
using Tree = std::map<std::string, std::string>;

void scan(const std::string &root, const std::string &rel, Tree *tree) {
    DIR *d = opendir((root + rel).c_str());
    if (!d) return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string key = rel + "/" + name, full = root + key;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*tree)[key] = "<dir>";
            scan(root, key, tree);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlink(full.c_str(), target, sizeof target);
            (*tree)[key] = "-> " + std::string(target, size_t(n < 0 ? 0 : n));
        } else {
            std::string data;
            if (FILE *f = std::fopen(full.c_str(), "rb")) {
                for (int c; (c = std::fgetc(f)) != EOF;)
                    data += char(c);
                std::fclose(f);
            }
            (*tree)[key] = data;
        }
    }
    closedir(d);
}

Tree tree_of(const std::string &root) {
    Tree tree;
    scan(root, "", &tree);
    return tree;
}

// The differences, "" when the trees are the same.
std::string diff(const Tree &want, const Tree &got) {
    std::string out;
    for (const auto &[key, value] : want) {
        const auto it = got.find(key);
        if (it == got.end())
            out += "missing " + key + "; ";
        else if (it->second != value)
            out += key + " is \"" + it->second + "\", not \"" + value + "\"; ";
    }
    for (const auto &[key, value] : got)
        if (!want.count(key)) out += "unexpected " + key + "; ";
    return out;
}

// The tree without the object at prefix and what lies below it.
Tree without(Tree tree, const std::string &prefix) {
    for (auto it = tree.begin(); it != tree.end();)
        it = it->first == prefix || it->first.rfind(prefix + "/", 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
}

// What lies below from, also below to (into another tree, or the same).
void copy_below(const Tree &source, const std::string &from, const std::string &to, Tree *into) {
    for (const auto &[key, value] : source)
        if (key.rfind(from + "/", 0) == 0) (*into)[to + key.substr(from.size())] = value;
}

// The script of ChangeDirectory("../B"), from a callback or between steps.
int g_changes = 0;
int change_to_b(qmVmState *L) {
    if (g_changes++ == 0) {
        vm_push_string(L, "changedirectory");
        vm_get_field(L, VM_GLOBALS_INDEX);
        vm_push_string(L, "../B");
        vm_call(L, 1, 0);
    }
    vm_push_number(L, 2); // go on (overwrite, when asked)
    return 1;
}

// Every string of a listing table from index 0 up to the "" after the last.
std::vector<std::string> g_listed;
int collect_names(qmVmState *L) {
    for (int i = 0;; i++) {
        vm_direct_get_index(L, 1, i);
        const std::string name = vm_type(L, -1) == QM_TSTRING ? vm_to_string(L, -1) : "";
        vm_set_top(L, -2);
        if (name.empty()) return 0;
        g_listed.push_back(name);
    }
}

// Entries of a folder w whose names, sent through the conversion of a script's names, would lead out of
// it; beside w lie files they would reach.
struct Escape {
    const char *name;
    std::vector<std::pair<std::string, std::string>> entries; // below w; "" makes a folder
};
const Escape kEscapes[] = {
    {"a file named ..\\", {{"..\\", "dots"}}},
    {"..\\victim.txt", {{"..\\victim.txt", "inside"}}},
    {"sub/..\\..\\victim.txt", {{"sub", ""}, {"sub/..\\..\\victim.txt", "deep"}}},
    {"a folder named ..\\", {{"..\\", ""}, {"..\\victim.txt", "in the folder"}}},
};

class Names : public FileOps {
  protected:
    void SetUp() override {
        FileOps::SetUp();
        home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        e.add_command("changetob", change_to_b);
        e.add_command("collectnames", collect_names);
        g_changes = 0;
        g_listed.clear();
    }
    void TearDown() override {
        text_utf8_mode = 1;
        if (home_ >= 0) {
            EXPECT_EQ(fchdir(home_), 0);
            ::close(home_);
        }
        FileOps::TearDown();
    }
    // Makes the entries below base: a "" content makes a folder.
    void make(const std::string &base, const std::vector<std::pair<std::string, std::string>> &entries) {
        mkdir_(base);
        for (const auto &[name, data] : entries) {
            if (data.empty())
                mkdir_(base + "/" + name);
            else
                put(base + "/" + name, data);
        }
    }
    // The file and folder names ReadDirectory lists, files first.
    std::vector<std::string> listed(const std::string &folder) {
        g_listed.clear();
        const Result r =
            run("TABLE_NEW r10, 0, 0\nTABLE_NEW r11, 0, 0\nGLOBAL_GET r0, \"readdirectory\"\n"
                "LOADCONST r1, \"" +
                folder +
                "\"\nCOPY r2, r10\nCOPY r3, r11\nCALL r0, 4, 1\n"
                "GLOBAL_GET r0, \"collectnames\"\nCOPY r1, r10\nCALL r0, 2, 1\n"
                "GLOBAL_GET r0, \"collectnames\"\nCOPY r1, r11\nCALL r0, 2, 1\nRETURN r0, 1, 0\n");
        EXPECT_TRUE(r.ok()) << r;
        return g_listed;
    }
    // body in a child with a second file system (a tmpfs of that size) at path(other).
    std::string other_file_system(const std::string &other, const char *size,
                                  const std::function<std::string()> &body) {
        mkdir_(other);
        return test_util::on_private_tmpfs(path(other), size, body);
    }
    // Each case in its own folder run<n>/p, holding w, victim.txt and a.txt, and cpy holding an a.txt.
    std::string prepare(int n, const Escape &c) {
        const std::string base = "run" + std::to_string(n);
        mkdir_(base);
        make(base + "/p",
             {{"victim.txt", "victim"}, {"a.txt", "outside"}, {"cpy", ""}, {"cpy/a.txt", "old"}});
        make(base + "/p/w", c.entries);
        return base;
    }
    bool cancel() {
        return run("GLOBAL_GET r0, \"cancelasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 1\n"
                   "RETURN r0, 1, 0\n")
            .ok();
    }
    int home_ = -1;
};

TEST_F(Names, DeleteAndCopyStayInsideTheNamedFolder) {
    int n = 0;
    for (const Escape &c : kEscapes) {
        SCOPED_TRACE(c.name);
        const std::string base = prepare(n++, c), root = path(base);
        const Tree before = tree_of(root);
        ASSERT_TRUE(call("copyfile", {S(root + "/p/w"), S(root + "/p/cpy")}).ok());
        Tree copied = before;
        copy_below(before, "/p/w", "/p/cpy", &copied);
        EXPECT_EQ(diff(copied, tree_of(root)), "");
        const Result r = call("deletefile", {S(root + "/p/w")});
        EXPECT_TRUE(r.ok() && r.values.empty()) << r;
        EXPECT_EQ(diff(without(copied, "/p/w"), tree_of(root)), "");
    }
}

TEST_F(Names, MovesStayInsideTheNamedFolder) {
    int n = 0;
    for (const Escape &c : kEscapes) {
        SCOPED_TRACE(c.name);
        const std::string base = prepare(n++, c), root = path(base);
        Tree before = tree_of(root);
        ASSERT_TRUE(call("movefile", {S(root + "/p/w"), S(root + "/p/moved")}).ok());
        Tree moved = without(before, "/p/w");
        moved["/p/moved"] = "<dir>";
        copy_below(before, "/p/w", "/p/moved", &moved);
        EXPECT_EQ(diff(moved, tree_of(root)), "") << "within one file system";

        // across file systems the move copies and deletes, walking the tree
        ASSERT_TRUE(call("movefile", {S(root + "/p/moved"), S(root + "/p/w")}).ok());
        before = tree_of(root);
        const std::string complaints = other_file_system(base + "/other", "size=8m", [&] {
            const Result r = call("movefile", {S(root + "/p/w"), S(root + "/other/moved")});
            if (!r.ok()) return "the move failed with " + std::to_string(r.code);
            Tree across;
            copy_below(before, "/p/w", "/moved", &across);
            across["/moved"] = "<dir>";
            Tree left = without(before, "/p/w");
            left.erase("/other");
            Tree here = tree_of(root);
            here.erase("/other");
            for (auto it = here.begin(); it != here.end();)
                it = it->first.rfind("/other/", 0) == 0 ? here.erase(it) : std::next(it);
            return diff(left, here) + diff(across, tree_of(root + "/other"));
        });
        if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
        EXPECT_EQ(complaints, "") << "across file systems";
    }
}

// Two folders A and B with trees of the same names; the current directory is A.
struct Fixed {
    const char *name;
    std::string command;
    std::vector<std::string> args;
    // ChangeDirectory after the first step (a move's only one: before it); else inside the callback
    bool async;
    std::string from, to; // what the command should do in A: delete from (to empty), copy or move it
    bool move = false;
};

TEST_F(Names, PathsAreFixedWhenTheCommandIsCalled) {
    const Fixed cases[] = {
        {"delete, between steps", "deletefile", {"\"tree\""}, true, "/A/tree", ""},
        {"delete, in its callback", "deletefile", {"\"tree\""}, false, "/A/tree", ""},
        {"delete a file, in its callback", "deletefile", {"\"tree/f1\""}, false, "/A/tree/f1", ""},
        {"copy, between steps", "copyfile", {"\"tree\"", "\"out\""}, true, "/A/tree", "/A/out"},
        {"copy, in its callback", "copyfile", {"\"tree\"", "\"out\""}, false, "/A/tree", "/A/out"},
        {"copy a file, asked to overwrite",
         "copyfile",
         {"\"tree/f1\"", "\"old\""},
         false,
         "/A/tree/f1",
         "/A/old/f1"},
        {"move, between steps", "movefile", {"\"tree\"", "\"moved\""}, true, "/A/tree", "/A/moved", true},
    };
    int n = 0;
    for (const Fixed &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "fixed" + std::to_string(n++), root = path(base);
        mkdir_(base);
        for (const char *side : {"A", "B"}) {
            const std::string s = base + "/" + side;
            make(s, {{"tree", ""},
                     {"tree/f1", std::string(side) + "1"},
                     {"tree/sub", ""},
                     {"tree/sub/f2", std::string(side) + "2"},
                     {"old", ""},
                     {"old/f1", "old"}});
        }
        const Tree before = tree_of(root);
        ASSERT_EQ(chdir((root + "/A").c_str()), 0);
        g_changes = 0;
        std::vector<std::pair<std::string, std::string>> opts{{"buffersize", "1"}};
        opts.push_back(c.async ? std::make_pair(std::string("async"), std::string("1"))
                               : std::make_pair(std::string("callback"), std::string("@changetob")));
        const Result r = with_opts(c.command, c.args, opts);
        ASSERT_TRUE(r.ok()) << r;
        if (c.async) {
            if (!c.move) {
                EXPECT_EQ(continue_code(), 0);
            }
            ASSERT_TRUE(call("changedirectory", {S("../B")}).ok());
            EXPECT_TRUE(continue_until_done());
        } else {
            EXPECT_GT(g_changes, 0) << "the callback was never called";
        }
        Tree want = before;
        if (!c.to.empty()) {
            if (before.at(c.from) == "<dir>") {
                want[c.to] = "<dir>";
                copy_below(before, c.from, c.to, &want);
            } else {
                want[c.to] = before.at(c.from);
            }
        }
        if (c.to.empty() || c.move) want = without(want, c.from);
        EXPECT_EQ(diff(want, tree_of(root)), "");
    }
}

// Names as the system has them, their contents, and what ReadDirectory should list (files, then
// folders) in the program's encoding, with the recursive counts of files and folders.
struct Listing {
    const char *name;
    bool latin1;
    std::vector<std::pair<std::string, std::string>> entries;
    std::vector<std::string> listed;
    int files, folders;
};

TEST_F(Names, AListedNameNamesTheEntryItLists) {
    const Listing cases[] = {
        {"UTF-8: a backslash",
         false,
         {{"plain.txt", "plain"}, {"x\\y.txt", "backslash"}, {"x", ""}, {"x/y.txt", "below x"}},
         {"plain.txt", "x"},
         2,
         1},
        {"ISO 8859-1: what it cannot hold",
         true,
         {{"\xE2\x82\xACuro.txt", "euro"},
          {"?uro.txt", "question"},
          {"\xC3\xA4.txt", "umlaut"},
          {"bad\xFF.txt", "broken"},
          {"a\\b.txt", "backslash"},
          {"d\xC3\xA9", ""},
          {"d\xC3\xA9/in.txt", "inside"}},
         {"?uro.txt", "\xE4.txt", "d\xE9"},
         3,
         1},
    };
    int n = 0;
    for (const Listing &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "list" + std::to_string(n++), root = path(folder);
        make(folder, c.entries);
        const Tree before = tree_of(root);
        text_utf8_mode = c.latin1 ? 0 : 1;
        EXPECT_EQ(listed(root), c.listed);
        // every listed name opens the entry it lists
        for (const std::string &name : c.listed) {
            std::string system_name = name;
            if (c.latin1) {
                char *utf8 = latin1_to_utf8(name.c_str(), 0);
                system_name = utf8;
                std::free(utf8);
            }
            if (before.at("/" + system_name) == "<dir>") continue;
            EXPECT_EQ(one("filetostring", {S(root + "/" + name)}), S(before.at("/" + system_name))) << name;
        }
        ASSERT_EQ(code("opendirectory", {N(1), S(root)}), 0);
        EXPECT_EQ(call("countdirectoryentries", {N(1), N(3), N(1)}).values,
                  (Values{N(c.files), N(c.folders)}));
        EXPECT_EQ(code("closedirectory", {N(1)}), 0);
        // the walkers take every entry as the system has it
        const Result copy = call("copyfile", {S(root), S(root + ".copy")});
        const Result deleted = call("deletefile", {S(root)});
        text_utf8_mode = 1;
        ASSERT_TRUE(copy.ok()) << copy;
        EXPECT_EQ(diff(before, tree_of(root + ".copy")), "");
        EXPECT_TRUE(deleted.ok()) << deleted;
        EXPECT_FALSE(there(folder));
    }
}

TEST_F(Names, ARecursiveDeleteThatLeavesSomethingBehindFails) {
    // a folder the walk can read but not search: its entries cannot be examined
    tree();
    mkdir_("src/shut");
    put("src/shut/x.txt", "x");
    ASSERT_EQ(chmod(path("src/shut").c_str(), 0444), 0);
    int code_seen = 0;
    {
        NoAccessOverride no_override;
        struct stat st;
        if (stat(path("src/shut/x.txt").c_str(), &st) == 0) {
            chmod(path("src/shut").c_str(), 0755);
            GTEST_SKIP() << "the folder can be searched all the same";
        }
        code_seen = code("deletefile", {S(path("src"))});
    }
    ASSERT_EQ(chmod(path("src/shut").c_str(), 0755), 0);
    EXPECT_EQ(code_seen, ERR_DELETEFILE);
    EXPECT_EQ(get("src/shut/x.txt"), "x");
}

// A copy over an existing file that ends before it is complete leaves that file as it was, with its
// permissions and no file of the copy's beside it; a complete one replaces it with the source's.
TEST_F(Names, ACopyThatFailsHalfWayLeavesTheOldFileWhole) {
    enum How { complete, read_error, aborted, cancelled };
    const struct {
        const char *name;
        How how;
        int code;
    } cases[] = {
        {"complete", complete, 0},
        {"the source shrinks", read_error, ERR_READ},
        {"the callback aborts", aborted, 0},
        {"the operation is cancelled", cancelled, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = "half" + std::to_string(n++);
        make(base, {{"src.txt", "0123456789"}, {"out", ""}, {"out/src.txt", "OLD CONTENT"}});
        ASSERT_EQ(chmod(path(base + "/src.txt").c_str(), 0640), 0);
        ASSERT_EQ(chmod(path(base + "/out/src.txt").c_str(), 0600), 0);
        std::vector<std::pair<std::string, std::string>> opts{{"buffersize", "4"}};
        if (c.how == read_error || c.how == cancelled) opts.push_back({"async", "1"});
        if (c.how == aborted) {
            opts.push_back({"callback", "@recorder"});
            g_answers[0] = {1};
        }
        ASSERT_TRUE(with_opts("copyfile", {q(base + "/src.txt"), q(base + "/out")}, opts).ok());
        if (c.how == read_error) {
            EXPECT_EQ(continue_code(), 0);
            ASSERT_EQ(truncate(path(base + "/src.txt").c_str(), 0), 0);
            EXPECT_EQ(continue_code(), c.code);
            EXPECT_TRUE(cancel());
        } else if (c.how == cancelled) {
            EXPECT_EQ(continue_code(), 0);
            EXPECT_TRUE(cancel());
        }
        struct stat st;
        ASSERT_EQ(stat(path(base + "/out/src.txt").c_str(), &st), 0);
        const bool done = c.how == complete;
        EXPECT_EQ(get(base + "/out/src.txt"), done ? "0123456789" : "OLD CONTENT");
        EXPECT_EQ(st.st_mode & 0777, done ? 0640u : 0600u);
        EXPECT_EQ(tree_of(path(base + "/out")).size(), 1u) << "a file of the copy was left beside it";
    }
}

TEST_F(Names, ACopyOrMoveOntoAFullDiskLeavesNothingCut) {
    std::string big(256 * 1024, 'b');
    put("big.bin", big);
    const std::string complaints = other_file_system("small", "size=64k", [&] {
        std::string out;
        mkdir(path("small/dst").c_str(), 0755);
        FILE *f = std::fopen(path("small/dst/big.bin").c_str(), "wb");
        if (!f) return std::string("no old file");
        std::fputs("OLD", f);
        std::fclose(f);
        const Result copy = call("copyfile", {S(path("big.bin")), S(path("small/dst"))});
        if (copy.code != ERR_WRITE) out += "the copy answered " + std::to_string(copy.code) + "; ";
        const Result move = call("movefile", {S(path("big.bin")), S(path("small/moved.bin"))});
        if (move.code != ERR_WRITE) out += "the move answered " + std::to_string(move.code) + "; ";
        out += diff({{"/dst", "<dir>"}, {"/dst/big.bin", "OLD"}}, tree_of(path("small")));
        return out;
    });
    if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
    EXPECT_EQ(complaints, "");
    EXPECT_EQ(get("big.bin"), big) << "the move kept its source";
}

} // namespace
} // namespace dos_test
