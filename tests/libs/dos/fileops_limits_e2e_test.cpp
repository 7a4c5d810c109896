// The player itself where a container or a small account puts it: no /proc (an empty tmpfs over it in a
// private mount namespace) and a soft limit of 256 descriptors under a hard one of 4,096. One run copies
// a tree 300 folders deep (which needs more descriptors than the soft limit: the player raises it to the
// hard one when it starts), moves a tree to another file system and deletes trees, and the trees are
// compared whole afterwards. The sanitizers read their options and the threads of a leak check from
// /proc: without it the leak check at the end fails on its own, which is the one report let pass.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/applet_calls.h"
#include "test_util/child.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"
#include "tree_snapshot.h"

namespace {

using test_util::Call;
using test_util::emit;
using test_util::quoted;

class FileOpsLimits : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-fileops-limits-XXXXXX")); }
    void TearDown() override {
        // at once: a deep tree is slow to remove from its top for every level
        std::system(("rm -rf '" + dir + "'").c_str());
    }
};

TEST_F(FileOpsLimits, NoProcAndASoftDescriptorLimit) {
    const std::string player = test_util::player_path(); // found through /proc, before it goes
    ASSERT_TRUE(std::filesystem::exists(player)) << "build QuillmerePlayer first";
    std::string deep = "deep";
    for (int i = 0; i < 300; i++)
        deep += "/d";
    std::filesystem::create_directories(path(deep));
    put(deep + "/b.txt", "bottom");
    std::filesystem::create_directories(path("small/sub"));
    put("small/a.txt", "a");
    put("small/sub/s.txt", "s");
    std::system(("cp -a '" + path("small") + "' '" + path("small2") + "'").c_str());
    std::filesystem::create_directory(path("other"));

    const std::vector<std::pair<const char *, Call>> calls = {
        {"copy deep", {"copyfile", {quoted("deep"), quoted("deepcopy")}}},
        {"delete deep", {"deletefile", {quoted("deep")}}},
        {"copy small", {"copyfile", {quoted("small"), quoted("smallcopy")}}},
        {"move small", {"movefile", {quoted("small"), quoted("other/moved")}}},
        {"delete small2", {"deletefile", {quoted("small2")}}},
    };
    std::string code = ".function main\n.source \"@main.qws\"\n.line 1\n";
    for (const auto &[label, call] : calls)
        code += emit(call, label);
    code += "RETURN r0, 1, 0\n.end\n";
    put("limits.qma", qmapplet::build(test_util::main_applet(code)));

    dos_test::Snap before;
    const std::string complaints = test_util::in_child(
        [&]() -> std::string {
            if (!test_util::private_mounts().empty()) return "skip: no private mounts";
            if (mount("qmtest", path("other").c_str(), "tmpfs", 0, "size=8m") != 0 ||
                mount("qmtest", "/proc", "tmpfs", 0, "size=1m") != 0)
                return "skip: no private tmpfs";
            const struct rlimit limit = {256, 4096};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "skip: no descriptor limits";
            before = dos_test::snapshot(dir);
            return "";
        },
        [&]() -> std::string {
            const test_util::Outcome r = test_util::run_program(player, {"-QUIET", path("limits.qma")}, dir,
                                                                {"SDL_AUDIODRIVER=dummy"});
            std::string out;
            const bool only_the_leak_check =
                r.status == 1 &&
                r.err.find("LeakSanitizer has encountered a fatal error") != std::string::npos &&
                r.err.find("ERROR:") == std::string::npos && r.err.find("runtime error") == std::string::npos;
            if (r.status != 0 && !only_the_leak_check)
                out += "status " + std::to_string(r.status) + ": " + r.err + "; ";
            for (const auto &[label, call] : calls)
                if (r.out.find(std::string(label) + " 0\n") == std::string::npos)
                    out += std::string(label) + " did not answer 0; ";
            if (!out.empty()) return out + "output: " + r.out;
            dos_test::Snap want = before;
            dos_test::copied(want, "/deep", "/deepcopy");
            dos_test::erased(want, "/deep");
            dos_test::copied(want, "/small", "/smallcopy");
            dos_test::copied(want, "/small", "/other/moved");
            dos_test::erased(want, "/small");
            dos_test::erased(want, "/small2");
            return dos_test::differences(want, dos_test::snapshot(dir), "/none");
        });
    if (complaints.rfind("skip", 0) == 0) GTEST_SKIP() << complaints;
    EXPECT_EQ(complaints, "");
}

} // namespace
