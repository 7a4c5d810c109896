// Files written whole across a run of the player: an anim stream begun in one folder is finished into
// that folder after ChangeDirectory, by FinishAnimStream or by the end of the applet, with nothing hidden
// left in either folder; and SaveAnim of an anim read from its own writable virtual file leaves the file
// a whole anim.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/applet_calls.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

using test_util::Arg;
using test_util::Call;
using test_util::emit;

class ReplaceE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-replace-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    void TearDown() override { remove_dir(); }
    std::vector<std::string> names(const std::string &folder) const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(path(folder)))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // A GIF that the writer finished: its signature and its trailer.
    bool whole_gif(const std::string &name) const {
        const std::string data = get(name);
        return data.size() > 13 && data.compare(0, 6, "GIF89a") == 0 && data.back() == 0x3B;
    }
};

// A plain call whose one result is kept in a global, and a global as an argument.
std::string call_into_global(const Call &c, const std::string &name) {
    std::string s = emit(c);
    s.replace(s.rfind(", 1\n"), 4, ", 2\n");
    return s + "GLOBAL_SET r1, \"" + name + "\"\n";
}
Arg global_arg(const std::string &name) {
    return Arg::raw("GLOBAL_GET %r, \"" + name + "\"");
}

TEST_F(ReplaceE2E, WholeFilesGoWhereTheyWereNamed) {
    ASSERT_EQ(mkdir(path("A").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("B").c_str(), 0755), 0);
    std::string code = ".function main\n.source \"@main.qws\"\n.line 1\n";
    for (const Call &c : std::vector<Call>{
             {"createbrush", {1, 32, 32, 0xFF8040}},
             {"createbrush", {2, 64, 32, 0x4080FF}},
             {"changedirectory", {"\"A\""}},
             {"beginanimstream", {1, "\"finished.gif\"", 32, 32, 0}},
             {"beginanimstream", {2, "\"left-open.gif\"", 32, 32, 0}},
             {"changedirectory", {"\"../B\""}},
             {"writeanimframe", {1, 1}},
             {"writeanimframe", {2, 1}},
         })
        code += emit(c);
    code += emit({"finishanimstream", {1}}, "FinishAnimStream");
    // an anim saved to disk, read back from a writable virtual file of its bytes, saved over that file
    code += emit({"createanim", {1, 2, 32, 32, 2, 2}});
    code += emit({"saveanim", {1, "\"disk.gif\""}});
    code += call_into_global({"filetostring", {"\"disk.gif\""}}, "bytes");
    code += call_into_global({"definevirtualfilefromstring", {global_arg("bytes"), "\"own.gif\"", 1}}, "own");
    code += emit({"openanim", {2, global_arg("own")}});
    code += emit({"saveanim", {2, global_arg("own")}}, "SaveAnim");
    code += call_into_global({"filetostring", {global_arg("own")}}, "after");
    code += emit({"stringtofile", {global_arg("after"), "\"after.gif\""}});
    code += emit({"loadanim", {3, global_arg("own")}}, "LoadAnim");
    code += "RETURN r0, 1, 0\n.end\n";
    put("r.qma", qmapplet::build(test_util::main_applet(code)));
    const test_util::Outcome r = test_util::run_program(
        test_util::player_path(), {"-QUIET", "-PRINTERROR", path("r.qma")}, dir, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(r.status, 0) << r;
    std::map<std::string, int> codes;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (const size_t space = line.rfind(' '); space != std::string::npos)
            codes[line.substr(0, space)] = std::atoi(line.c_str() + space + 1);
    EXPECT_EQ(codes, (std::map<std::string, int>{{"FinishAnimStream", 0}, {"SaveAnim", 0}, {"LoadAnim", 0}}))
        << r;
    EXPECT_TRUE(whole_gif("A/finished.gif"));
    EXPECT_TRUE(whole_gif("A/left-open.gif")); // finished by the end of the applet
    EXPECT_EQ(names("A"), (std::vector<std::string>{"finished.gif", "left-open.gif"}));
    EXPECT_EQ(names("B"), (std::vector<std::string>{"after.gif", "disk.gif"}));
    // the anim saved from its own file is that anim again: its frames read from the old bytes
    EXPECT_TRUE(whole_gif("B/after.gif"));
    EXPECT_EQ(get("B/after.gif").size(), get("B/disk.gif").size());
}

} // namespace

namespace {

// The player's output redirected to a file, with > and >>: StringToFile to /dev/stdout and its kin writes
// where the output goes, between the lines printed before and after, and the file stays the one the
// output goes to (the earlier log with it); the log's own name is written in place, as a file the player
// writes through a descriptor of its own, and the lines after still reach it.
TEST_F(ReplaceE2E, RedirectedOutputIsWrittenWhereItGoes) {
    std::string code = ".function main\n.source \"@main.qws\"\n.line 1\n";
    code += emit({"debugprint", {"\"before\""}});
    code += emit({"stringtofile", {"\"one\"", "\"/dev/stdout\""}});
    code += emit({"stringtofile", {"\"two\"", "\"/dev/fd/1\""}});
    code += emit({"stringtofile", {"\"three\"", "\"/proc/self/fd/1\""}});
    code += emit({"debugprint", {"\"after\""}});
    put("out.qma", qmapplet::build(test_util::main_applet(code + "RETURN r0, 1, 0\n.end\n")));
    code = ".function main\n.source \"@main.qws\"\n.line 1\n";
    code += emit({"debugprint", {"\"before\""}});
    code += emit({"stringtofile", {"\"new\"", "\"own.log\""}});
    code += emit({"debugprint", {"\"after\""}});
    put("own.qma", qmapplet::build(test_util::main_applet(code + "RETURN r0, 1, 0\n.end\n")));
    put("appended.log", "earlier\n");
    put("own.log", "earlier\n");
    struct stat before {};
    ASSERT_EQ(stat(path("appended.log").c_str(), &before), 0);
    const test_util::Outcome r =
        test_util::run_program("/bin/sh",
                               {"-c",
                                "\"$0\" -QUIET out.qma >> appended.log && \"$0\" -QUIET -FORCEFLUSH own.qma "
                                ">> own.log && \"$0\" -QUIET out.qma",
                                test_util::player_path()},
                               dir, {"SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "before\nonetwothreeafter\n");
    EXPECT_EQ(get("appended.log"), "earlier\nbefore\nonetwothreeafter\n");
    EXPECT_EQ(get("own.log"), "newafter\n");
    struct stat after {};
    ASSERT_EQ(stat(path("appended.log").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(names(""), (std::vector<std::string>{"appended.log", "out.qma", "own.log", "own.qma"}));
}

} // namespace
