// How the file operations end where they cannot go on: the player's end in the middle of an asynchronous
// copy or move leaves no cut file (a new one goes, an old one stays whole, a move keeps its source),
// where a cancel by the script keeps what was written; a walk that runs out of descriptors says so
// (1603), the source whole; and a name the system fails to reach is no missing object.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include "fileops_fixture.h"
#include "os/qmos_sys.h"
#include "test_util/child.h"
#include "tree_snapshot.h"

namespace dos_test {
namespace {

class FileOpsEnds : public FileOps {
  protected:
    // An asynchronous command whose first steps have opened its transfer (a block of 100 written).
    void start_transfer(const std::string &command, const std::string &source, const std::string &dest) {
        ASSERT_TRUE(with_opts(command, {q(source), q(dest)}, {{"async", "1"}, {"buffersize", "100"}}).ok());
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(continue_code(), 0);
    }
    // The names in a folder that begin with a dot: the hidden files new bytes wait in.
    std::vector<std::string> hidden_in(const std::string &folder) const {
        std::vector<std::string> names;
        if (DIR *d = opendir(path(folder).c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] == '.' && std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    names.emplace_back(e->d_name);
            closedir(d);
        }
        return names;
    }
};

TEST_F(FileOpsEnds, ThePlayersEndLeavesNoCutFile) {
    const std::string data(1000, 'x');
    const struct {
        const char *name;
        bool old_file;    // the destination's name holds a file already
        bool cancel;      // the script cancels instead
        const char *want; // at the destination's name afterwards ("-": nothing)
    } cases[] = {
        {"a new file, at the end", false, false, "-"},
        {"an old file, at the end", true, false, "old"},
        {"a new file, cancelled by the script", false, true, "cut"},
        {"an old file, cancelled by the script", true, true, "old"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mkdir_("d");
        put("big.txt", data);
        if (c.old_file) put("d/big.txt", "old");
        ASSERT_NO_FATAL_FAILURE(start_transfer("copyfile", "big.txt", "d"));
        if (c.cancel)
            ASSERT_TRUE(run("GLOBAL_GET r0, \"cancelasyncoperation\"\nGLOBAL_GET r1, \"op\"\nCALL r0, 2, 1\n"
                            "RETURN r0, 1, 0\n")
                            .ok());
        else
            free_all_async_ops(e.state()); // what shutdown does
        const std::string got = there("d/big.txt") ? get("d/big.txt") : "-";
        if (std::string(c.want) == "cut")
            EXPECT_TRUE(got != "-" && got.size() < data.size() && data.compare(0, got.size(), got) == 0)
                << got;
        else
            EXPECT_EQ(got, c.want);
        EXPECT_EQ(hidden_in("d"), std::vector<std::string>{});
        EXPECT_EQ(get("big.txt"), data);
        ASSERT_TRUE(call("deletefile", {S(path("d"))}).ok());
    }
}

TEST_F(FileOpsEnds, ThePlayersEndInAMoveAcrossFileSystemsKeepsTheSource) {
    put("big.txt", std::string(1000, 'm'));
    mkdir_("other");
    const std::string complaints =
        test_util::on_private_tmpfs(path("other"), "size=8m", [&]() -> std::string {
            start_transfer("movefile", "big.txt", "other/big.txt");
            if (::testing::Test::HasFatalFailure()) return "the move did not start";
            free_all_async_ops(e.state());
            std::string out;
            if (there("other/big.txt")) out += "a file arrived; ";
            if (!hidden_in("other").empty()) out += "a hidden file stayed; ";
            if (get("big.txt") != std::string(1000, 'm')) out += "the source changed; ";
            return out;
        });
    if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
    EXPECT_EQ(complaints, "");
}

// With only a few descriptors left, a walk down a tree deeper than that runs out: 1603, and the source
// stays whole.
TEST_F(FileOpsEnds, RunningOutOfDescriptorsIsNamed) {
    std::string deep = "deep";
    for (int i = 0; i < 40; i++)
        deep += "/d";
    ASSERT_EQ(std::system(("mkdir -p '" + path(deep) + "'").c_str()), 0);
    put(deep + "/b.txt", "bottom");
    const Snap before = snapshot(path("deep"));
    for (const char *command : {"copyfile", "deletefile"}) {
        SCOPED_TRACE(command);
        const std::string complaints = test_util::in_child(
            [&]() -> std::string {
                int open_now = 0;
                if (DIR *d = opendir("/proc/self/fd")) {
                    while (readdir(d))
                        open_now++;
                    closedir(d);
                }
                const struct rlimit limit = {rlim_t(open_now + 8), rlim_t(open_now + 8)};
                return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? "" : "skip: no descriptor limit";
            },
            [&]() -> std::string {
                const Result r = std::string(command) == "copyfile"
                                     ? call(command, {S(path("deep")), S(path("copy"))})
                                     : call(command, {S(path("deep"))});
                std::string out;
                if (r.code != ERR_TOOMANYFILES) out += "answered " + std::to_string(r.code) + "; ";
                return out + differences(before, snapshot(path("deep")));
            });
        if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
        EXPECT_EQ(complaints, "");
    }
}

// A name the system fails to reach is no missing object: DeleteFile answers the failure (1286, 1603 for
// descriptors run out) and deletes nothing, where a missing object is no error.
TEST_F(FileOpsEnds, ANameTheSystemFailsToReachIsNoMissingObject) {
    mkdir_("tree");
    put("tree/f.txt", "f");
    const struct {
        int error;
        int code;
    } cases[] = {{EIO, ERR_LOCK2}, {EMFILE, ERR_TOOMANYFILES}, {ENOENT, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        qmos_fault_arm(1, c.error); // the first call: the open of the folder that holds it
        const Result r = call("deletefile", {S(path("tree"))});
        qmos_fault_disarm();
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(get("tree/f.txt"), "f");
    }
}

} // namespace
} // namespace dos_test
