// Preferences across runs of the built QuillmerePlayer: an applet with an identifier saves a table in
// one run and reads it into its defaults in the next, as JSON by default and as the binary form with
// the "inbuilt" adapter; a corrupt preferences file stops the applet with its error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "test_util/tempdir.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

std::string player_path() {
    if (const char *env = std::getenv("QM_PLAYER")) return env;
#ifdef QM_PLAYER_PATH
    return QM_PLAYER_PATH;
#else
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "QuillmerePlayer").string();
#endif
}

struct Outcome {
    int status = -1; // exit status; -1 when it did not exit normally
    std::string out, err;
};

std::ostream &operator<<(std::ostream &os, const Outcome &r) {
    return os << "status " << r.status << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err;
}

// Saves {a = 1, b = "x"}, with the options {adapter = ...} when an adapter is given.
std::string save_script(const char *adapter) {
    std::string s = ".line 1\n"
                    "TABLE_NEW r2, 0, 0\n"
                    "INDEX_SET r2, \"a\", 1\n"
                    "INDEX_SET r2, \"b\", \"x\"\n"
                    "GLOBAL_GET r1, \"saveprefs\"\n";
    if (!adapter) return s + "CALL r1, 2, 1\n";
    return s + "TABLE_NEW r3, 0, 0\nINDEX_SET r3, \"adapter\", \"" + adapter + "\"\nCALL r1, 3, 1\n";
}

// Loads into the defaults {a = 0, b = "none", c = "default"} and prints a, b and c.
const char load_script[] = ".line 1\n"
                           "TABLE_NEW r0, 0, 0\n"
                           "INDEX_SET r0, \"a\", 0\n"
                           "INDEX_SET r0, \"b\", \"none\"\n"
                           "INDEX_SET r0, \"c\", \"default\"\n"
                           "GLOBAL_GET r1, \"loadprefs\"\n"
                           "COPY r2, r0\n"
                           "CALL r1, 2, 1\n"
                           ".line 2\n"
                           "GLOBAL_GET r1, \"debugprint\"\n"
                           "INDEX_GET r2, r0, \"a\"\n"
                           "INDEX_GET r3, r0, \"b\"\n"
                           "INDEX_GET r4, r0, \"c\"\n"
                           "CALL r1, 4, 1\n";

class E2EPrefs : public ::testing::Test, public test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-e2e-prefs-XXXXXX");
        player = player_path();
        ASSERT_TRUE(fs::exists(player)) << "build QuillmerePlayer first: " << player;
    }
    void TearDown() override { remove_dir(); }

    std::string prefs_file() const { return dir + "/data/VarnholtStudios/Quillmere/Preferences/" + ID; }

    std::string applet(const std::string &name, const std::string &body) {
        std::string error;
        qmapplet::Applet a;
        a.code = qmapplet::assemble(
            ".function main\n.source \"@main.qws\"\n" + body + "RETURN r0, 1, 0\n.end\n", &error);
        EXPECT_FALSE(a.code.empty()) << error;
        a.includes.push_back({27, 1, 100000, 0, "main.qws", "@main.qws"});
        a.identifier = ID;
        put(name, qmapplet::build(a));
        return path(name);
    }

    // Runs the program quietly on the applet, its data directory inside the test's directory.
    Outcome run(const std::string &applet_path) {
        std::vector<std::string> vars;
        for (char **e = environ; *e; e++) {
            const std::string v = *e;
            if (v.rfind("XDG_DATA_HOME=", 0) && v.rfind("LC_ALL=", 0)) vars.push_back(v);
        }
        vars.push_back("XDG_DATA_HOME=" + dir + "/data");
        vars.push_back("LC_ALL=C.UTF-8");
        vars.push_back("ASAN_OPTIONS=exitcode=99"); // a sanitizer report must fail the run
        std::vector<char *> envp, argv;
        for (std::string &v : vars)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{player, "-QUIET", applet_path};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        const std::string out = path(".stdout"), err = path(".stderr");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid;
        Outcome r;
        const int rc = posix_spawn(&pid, player.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << player << ": " << std::strerror(rc);
            return r;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
        r.out = get(".stdout");
        r.err = get(".stderr");
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    static constexpr const char *ID = "org.example.e2e";
    std::string player;
};

TEST_F(E2EPrefs, SavedInOneRunReadInTheNext) {
    const std::string load = applet("load.qma", load_script);
    // before any save the defaults stand
    Outcome r = run(load);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "0 none default\n") << r;

    struct Case {
        const char *adapter;
        const char *starts_with;
    } cases[] = {{nullptr, "{"}, {"inbuilt", "PRFS"}};
    for (const Case &c : cases) {
        fs::remove(prefs_file());
        r = run(applet("save.qma", save_script(c.adapter)));
        ASSERT_EQ(r.status, 0) << r;
        std::ifstream in(prefs_file(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str().rfind(c.starts_with, 0), 0u) << content.str();
        EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(prefs_file()).parent_path()),
                                fs::directory_iterator{}),
                  1)
            << "only the preferences file, no temporary file";

        r = run(load);
        EXPECT_EQ(r.status, 0) << r;
        EXPECT_EQ(r.out, "1 x default\n") << (c.adapter ? c.adapter : "default") << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

TEST_F(E2EPrefs, CorruptFileStopsTheApplet) {
    const std::string load = applet("load.qma", load_script);
    ASSERT_EQ(run(applet("save.qma", save_script(nullptr))).status, 0);
    struct Case {
        std::string data;
        const char *message;
    } cases[] = {
        {"{\"a\": ", "Error deserializing item!"},
        {std::string("PRFS\x09", 5), "File format error!"},
    };
    for (const Case &c : cases) {
        {
            std::ofstream out(prefs_file(), std::ios::binary | std::ios::trunc);
            out << c.data;
        }
        Outcome r = run(load);
        EXPECT_EQ(r.status, 1) << r;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
        EXPECT_EQ(r.out, "") << "the applet stops before printing" << r;
    }
}

} // namespace
