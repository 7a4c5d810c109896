// Names a command holds by their folder for files it opens later (a dump's frames and sound, a download's
// body, a saver plug-in's file): a prefix is split at the last "/" of its text, the folder before held and
// the rest kept as written, so the names the command makes up land where their text says, never beside
// the folder; an ordinary name lands where fixed_file_name leads. Both hold whatever folder is current
// by the time the files are written, with or without /proc.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/kept_names.h"
#include "runtime/streams.h"
#include "test_util/child.h"
#include "test_util/tempdir.h"

namespace held_name_test {
namespace {

// Every entry below a folder, by its path there: a file's bytes, "<dir>" for a folder.
void list_below(const std::string &root, const std::string &rel, std::map<std::string, std::string> *out) {
    DIR *d = opendir((root + rel).c_str());
    if (!d) return;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string key = rel + "/" + name;
        struct stat st {};
        lstat((root + key).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            (*out)[key] = "<dir>";
            list_below(root, key, out);
            continue;
        }
        std::string bytes;
        if (FILE *f = std::fopen((root + key).c_str(), "rb")) {
            for (int c; (c = std::fgetc(f)) != EOF;)
                bytes += char(c);
            std::fclose(f);
        }
        (*out)[key] = bytes;
    }
    closedir(d);
}

class HeldFileNames : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm_held_names_XXXXXX"));
        streams_reset();
        ASSERT_NE(getcwd(start, sizeof start), nullptr);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(start), 0);
        remove_dir();
    }
    // top/sub (where the command is called) with the folders frames and abs, a user's frames.wav beside
    // frames, and top/elsewhere, where the current folder has moved by the time the files are written.
    void layout() {
        for (const char *folder : {"top", "top/sub", "top/sub/frames", "top/abs", "top/elsewhere"})
            ASSERT_EQ(mkdir(path(folder).c_str(), 0755), 0);
        put("top/sub/frames.wav", "the user's");
    }
    std::map<std::string, std::string> entries() const {
        std::map<std::string, std::string> out;
        list_below(path("top"), "", &out);
        return out;
    }
    // Binds each name in top/sub, moves to top/elsewhere and writes "<suffix>" into each name with its
    // suffixes through replacing streams, as a dump or a download writes them. "" when every write was
    // taken, else what failed.
    std::string write_all(const std::vector<std::string> &names, const std::vector<std::string> &suffixes,
                          bool prefix) {
        if (chdir(path("top/sub").c_str()) != 0) return "no chdir";
        std::vector<HeldFileName> held(names.size());
        for (size_t i = 0; i < names.size(); i++)
            held[i].hold(nullptr, names[i].c_str(), prefix);
        if (chdir(path("top/elsewhere").c_str()) != 0) return "no chdir";
        std::string failed;
        for (size_t i = 0; i < names.size(); i++) {
            if (!held[i].held()) failed += names[i] + " not held; ";
            for (const std::string &suffix : suffixes) {
                qmStream *s =
                    open_stream((held[i].name() + suffix).c_str(), STREAM_WRITE | STREAM_REPLACE, nullptr);
                if (!s) {
                    failed += names[i] + suffix + " did not open; ";
                    continue;
                }
                write_stream(s, suffix.data(), int64_t(suffix.size()));
                if (close_written_stream(s) != 0) failed += names[i] + suffix + " not written; ";
            }
        }
        return failed;
    }
    // Runs body in a child whose /proc is an empty tmpfs.
    static std::string without_proc(const std::function<std::string()> &body) {
        return test_util::in_child(
            [] {
                if (!test_util::private_mounts().empty() ||
                    mount("none", "/proc", "tmpfs", 0, "size=16k") != 0)
                    return std::string("skip: no tmpfs over /proc here");
                return std::string();
            },
            body);
    }
    char start[PATH_MAX] = {};
};

// The made-up names of a dump: prefix, number, "." and extension, and prefix and ".wav".
TEST_F(HeldFileNames, APrefixKeepsItsTextAfterTheLastSlash) {
    layout();
    const std::vector<std::string> prefixes = {"frames/",        ".", "d", "frames/d", "../up", "frames",
                                               path("top/abs/a")};
    const std::vector<std::string> suffixes = {"0.png", "1.png", ".wav"};
    std::map<std::string, std::string> want = {{"/sub", "<dir>"},
                                               {"/sub/frames", "<dir>"},
                                               {"/abs", "<dir>"},
                                               {"/elsewhere", "<dir>"},
                                               {"/sub/frames/0.png", "0.png"},
                                               {"/sub/frames/1.png", "1.png"},
                                               {"/sub/frames/.wav", ".wav"},
                                               {"/sub/.0.png", "0.png"},
                                               {"/sub/.1.png", "1.png"},
                                               {"/sub/..wav", ".wav"},
                                               {"/sub/d0.png", "0.png"},
                                               {"/sub/d1.png", "1.png"},
                                               {"/sub/d.wav", ".wav"},
                                               {"/sub/frames/d0.png", "0.png"},
                                               {"/sub/frames/d1.png", "1.png"},
                                               {"/sub/frames/d.wav", ".wav"},
                                               {"/up0.png", "0.png"},
                                               {"/up1.png", "1.png"},
                                               {"/up.wav", ".wav"},
                                               {"/sub/frames0.png", "0.png"},
                                               {"/sub/frames1.png", "1.png"},
                                               {"/sub/frames.wav", ".wav"},
                                               {"/abs/a0.png", "0.png"},
                                               {"/abs/a1.png", "1.png"},
                                               {"/abs/a.wav", ".wav"}};
    EXPECT_EQ(write_all(prefixes, suffixes, true), "");
    EXPECT_EQ(entries(), want);

    remove_dir();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    layout();
    const std::string answer = without_proc([&] { return write_all(prefixes, suffixes, true); });
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
    EXPECT_EQ(entries(), want);
}

// An ordinary name (a download's file, a plug-in saver's) lands where it did before it was held: the
// file it names, through a link at its name too; a plug-in, which opens the name itself, gets a name
// that leads there with or without /proc.
TEST_F(HeldFileNames, AnOrdinaryNameLandsWhereItsFixedNameLeads) {
    layout();
    ASSERT_EQ(mkdir(path("top/sub/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real/linked.txt", path("top/sub/link.txt").c_str()), 0);
    const std::vector<std::string> names = {"out.txt", "frames/in.txt", "link.txt", path("top/abs/abs.txt")};
    const std::map<std::string, std::string> want = {
        {"/sub", "<dir>"},      {"/sub/frames", "<dir>"},
        {"/abs", "<dir>"},      {"/elsewhere", "<dir>"},
        {"/sub/real", "<dir>"}, {"/sub/frames.wav", "the user's"},
        {"/sub/out.txt", ""},   {"/sub/frames/in.txt", ""},
        {"/sub/link.txt", ""},  {"/sub/real/linked.txt", ""},
        {"/abs/abs.txt", ""}};
    auto check = [&]() -> std::string {
        std::string out = write_all(names, {""}, false);
        if (chdir(path("top/sub").c_str()) != 0) return "no chdir";
        // what a plug-in opens: the file that name leads to, the one the stream layer wrote
        for (const std::string &name : names) {
            HeldFileName held;
            held.hold(nullptr, name.c_str());
            struct stat by_plugin {
            }, by_name{};
            if (stat(held.plugin_name().c_str(), &by_plugin) != 0 || stat(name.c_str(), &by_name) != 0 ||
                by_plugin.st_ino != by_name.st_ino)
                out += "a plug-in's " + held.plugin_name() + " does not lead to " + name + "; ";
        }
        return out;
    };
    EXPECT_EQ(check(), "");
    std::map<std::string, std::string> got = entries();
    got.erase("/sub/link.txt"); // a link: lstat's bytes are its target's
    std::map<std::string, std::string> wanted = want;
    wanted.erase("/sub/link.txt");
    EXPECT_EQ(got, wanted);
    struct stat link {};
    ASSERT_EQ(lstat(path("top/sub/link.txt").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));

    remove_dir();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    layout();
    ASSERT_EQ(mkdir(path("top/sub/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real/linked.txt", path("top/sub/link.txt").c_str()), 0);
    const std::string answer = without_proc(check);
    if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, "");
    got = entries();
    got.erase("/sub/link.txt");
    EXPECT_EQ(got, wanted);
}

// The folder is held, not its path: swapped for a link to another folder after the call, the files
// still go into the folder named at the call, with or without /proc, and the other folder is left alone.
TEST_F(HeldFileNames, TheHeldFolderTakesTheFilesWhateverItsPathLeadsTo) {
    auto run = [&]() -> std::string {
        HeldFileName prefix, name;
        prefix.hold(nullptr, path("top/sub/frames/").c_str(), true);
        name.hold(nullptr, path("top/sub/frames/body.txt").c_str());
        if (rename(path("top/sub/frames").c_str(), path("top/sub/moved").c_str()) != 0 ||
            symlink("../abs", path("top/sub/frames").c_str()) != 0)
            return "no swap";
        std::string out;
        for (const std::string &file : {prefix.name() + "0.png", name.name()}) {
            qmStream *s = open_stream(file.c_str(), STREAM_WRITE | STREAM_REPLACE, nullptr);
            if (!s || write_stream(s, "x", 1) != 1 || close_written_stream(s) != 0) out += file + " failed; ";
        }
        return out;
    };
    const std::map<std::string, std::string> want = {
        {"/sub", "<dir>"},           {"/sub/moved", "<dir>"},           {"/abs", "<dir>"},
        {"/elsewhere", "<dir>"},     {"/sub/frames.wav", "the user's"}, {"/sub/moved/0.png", "x"},
        {"/sub/moved/body.txt", "x"}};
    for (const bool proc : {true, false}) {
        SCOPED_TRACE(proc ? "with /proc" : "without /proc");
        remove_dir();
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        layout();
        const std::string answer = proc ? run() : without_proc(run);
        if (answer.rfind("skip", 0) == 0) GTEST_SKIP() << answer;
        EXPECT_EQ(answer, "");
        std::map<std::string, std::string> got = entries();
        got.erase("/sub/frames"); // the link
        EXPECT_EQ(got, want);
    }
}

} // namespace
} // namespace held_name_test
