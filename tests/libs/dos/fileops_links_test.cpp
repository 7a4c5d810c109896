// Links and special files under CopyFile, MoveFile and DeleteFile: a move keeps links as links and never
// deletes through one (also across file systems, with a tmpfs mounted in a private mount namespace), a
// copy never follows a link into its own destination, and FIFOs and sockets are deleted by name.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <climits>
#include <cstring>
#include <functional>

#include "fileops_fixture.h"
#include "test_util/child.h"

namespace dos_test {
namespace {

// Gives the stored text of a link without following it, so a dangling link can be read too.
// readlink adds no terminator, which is why the string is built from the returned length. When it
// fails, as on a plain file or a missing name, the result is a marker text that makes the
// comparison fail readably.
std::string link_target(const std::string &name) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(name.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string("(not a link)") : std::string(buffer, size_t(n));
}

class FileLinks : public FileOps {
  protected:
    // body in a child with a second file system (a fresh tmpfs) at path(other).
    std::string on_other_file_system(const std::string &other, const std::function<std::string()> &body) {
        // The mount point has to exist before the child mounts over it.
        mkdir_(other);
        return test_util::on_private_tmpfs(path(other), "size=8m", body);
    }
};

TEST_F(FileLinks, AMoveAcrossFileSystemsKeepsLinksAndWhatTheyPointTo) {
    mkdir_("outside");
    mkdir_("outside/deep");
    put("outside/keep.txt", "keep");
    put("outside/deep/d.txt", "deep");
    tree();
    // An absolute link out of the tree: a move that walked through it would empty outside, which
    // the checks at the end would show.
    ASSERT_EQ(symlink(path("outside").c_str(), path("src/out").c_str()), 0);
    // Relative to src/sub, so it leads to src/a.txt; the text has to arrive unchanged, not
    // resolved to a full path.
    ASSERT_EQ(symlink("../a.txt", path("src/sub/rel").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("src/dangling").c_str()), 0);
    // This link is itself the name given to a move, not an entry met while walking a tree.
    ASSERT_EQ(symlink(path("outside").c_str(), path("lnk").c_str()), 0);
    const std::string moved = path("other/moved"), lnk2 = path("other/lnk2");
    // The body reports through its returned text, because a failed expectation inside a child
    // process would not reach this one.
    const std::string complaints = on_other_file_system("other", [&] {
        std::string out;
        auto expect = [&](bool ok, const std::string &what) {
            if (!ok) out += what + "; ";
        };
        const Result tree_move = call("movefile", {S(path("src")), S(moved)});
        expect(tree_move.ok(), "moving the tree failed");
        const Result link_move = call("movefile", {S(path("lnk")), S(lnk2)});
        expect(link_move.ok(), "moving the link failed");
        FILE *f = std::fopen((moved + "/sub/c.txt").c_str(), "rb");
        expect(f != nullptr, "sub/c.txt was not moved");
        if (f) std::fclose(f);
        expect(link_target(moved + "/out") == path("outside"), "out: " + link_target(moved + "/out"));
        expect(link_target(moved + "/sub/rel") == "../a.txt", "rel: " + link_target(moved + "/sub/rel"));
        expect(link_target(moved + "/dangling") == "nowhere",
               "dangling: " + link_target(moved + "/dangling"));
        expect(link_target(lnk2) == path("outside"), "lnk2: " + link_target(lnk2));
        return out;
    });
    // rfind with position 0 only matches at the start, so this asks whether the text begins with
    // "skip".
    if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
    EXPECT_EQ(complaints, "");
    // These names lie outside the tmpfs, so what the child deleted from them shows here as well.
    EXPECT_EQ(get("outside/keep.txt"), "keep");
    EXPECT_EQ(get("outside/deep/d.txt"), "deep");
    EXPECT_FALSE(there("src"));
    EXPECT_FALSE(there("lnk"));
}

// Source and destination share a folder here, so no copying is needed. The links lead to a folder,
// a file and nothing, and in each case the link has to take the new name while its target stays
// put.
TEST_F(FileLinks, AMovedLinkIsRenamedItself) {
    mkdir_("t");
    put("t/f.txt", "in t");
    put("t.txt", "file");
    struct Case {
        const char *link, *target;
    } cases[] = {{"dirlink", "t"}, {"filelink", "t.txt"}, {"dangling", "nowhere"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        ASSERT_EQ(symlink(c.target, path(c.link).c_str()), 0);
        const Result r = call("movefile", {S(path(c.link)), S(path(std::string(c.link) + ".moved"))});
        EXPECT_TRUE(r.ok()) << r;
        EXPECT_EQ(link_target(path(std::string(c.link) + ".moved")), c.target);
        EXPECT_FALSE(there(c.link));
    }
    EXPECT_EQ(get("t/f.txt"), "in t");
    EXPECT_EQ(get("t.txt"), "file");
}

TEST_F(FileLinks, ACopyNeverFollowsALinkIntoItsDestination) {
    struct Case {
        // Both dest and link_to are names in the test's folder; src/into is made to point at
        // link_to.
        const char *name, *dest, *link_to;
        const char *skipped; // what the copy must not make
    } cases[] = {
        {"a link to the destination", "dst", "dst", "dst/into"},
        {"a link to the destination's parent", "top/dst", "top", "top/dst/into/dst"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tree();
        // Made for both rows, so that the delete of top below has something to remove in either
        // case.
        mkdir_("top");
        put("top/t.txt", "t");
        mkdir_(c.dest);
        ASSERT_EQ(symlink(path(c.link_to).c_str(), path("src/into").c_str()), 0);
        const Result r = call("copyfile", {S(path("src")), S(path(c.dest))});
        EXPECT_TRUE(r.ok()) << r;
        EXPECT_EQ(get(std::string(c.dest) + "/sub/c.txt"), "gamma");
        EXPECT_FALSE(there(c.skipped));
        // The names are cleared for the next row: a src/into left behind would make its symlink
        // call fail with EEXIST.
        ASSERT_TRUE(call("deletefile", {S(path("src"))}).ok());
        ASSERT_TRUE(call("deletefile", {S(path("top"))}).ok());
        ASSERT_TRUE(call("deletefile", {S(path("dst"))}).ok());
    }
}

// Opening a FIFO for reading normally waits for a writer, and a socket file cannot be opened at
// all, so a delete that opened its entries would hang or fail here. One FIFO lies in a tree and
// one is named directly.
TEST_F(FileLinks, FifosAndSocketsAreDeletedByName) {
    mkdir_("d");
    put("d/f.txt", "f");
    ASSERT_EQ(mkfifo(path("d/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(path("alone").c_str(), 0644), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path("d/sock");
    // Strictly less, since the copy below takes the terminating zero too: a name of 107 characters
    // just fits a 108-byte sun_path.
    ASSERT_LT(name.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Closing the descriptor does not unlink the name bind made, so d/sock is still there for the
    // delete.
    close(s);
    const Result tree_delete = call("deletefile", {S(path("d"))});
    EXPECT_TRUE(tree_delete.ok()) << tree_delete;
    EXPECT_FALSE(there("d"));
    const Result alone = call("deletefile", {S(path("alone"))});
    EXPECT_TRUE(alone.ok()) << alone;
    EXPECT_FALSE(there("alone"));
}

} // namespace
} // namespace dos_test
