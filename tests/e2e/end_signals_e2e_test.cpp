// A linked program ended from outside: a hang-up, SIGTERM or SIGINT ends its script as a quit request
// does (status 0) and its shutdown removes the private folder it made, whether the script waits for
// events or computes, whether SDL's own signal handlers are turned off, and when the program was started
// with SIGTERM ignored (as some service managers start programs). A signal it was started with ignored
// (nohup's hang-up) stays ignored. Each run has a temporary folder of its own, so an empty folder
// afterwards means nothing was left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Writes the file "ready" beside the program (the folder it works in) once it runs, then waits for events or
// computes without end.
std::string endless(bool wait_events) {
    std::string text = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "stringtofile"
LOADCONST r1, "ready"
LOADCONST r2, "ready"
CALL r0, 3, 1
LOADNUM r1, 0, 0
again:
)";
    text += wait_events ? "GLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\n" : "ADD r1, r1, 1\n";
    return text + "JUMP again\nRETURN r0, 1, 0\n.end\n";
}

// The signals whose action in the process is "ignore", from its status file.
uint64_t ignored_signals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

bool ignores(pid_t pid, int signal) {
    return (ignored_signals(pid) >> (signal - 1)) & 1;
}

class EndSignals : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        make_dir("/tmp/qm-end-signals-XXXXXX");
        for (bool wait_events : {true, false}) {
            std::string image, error, warning;
            ASSERT_TRUE(qmapplet::link_program(test_util::player_path(), {}, false,
                                               qmapplet::build(test_util::main_applet(endless(wait_events))),
                                               &image, &error, &warning))
                << error;
            programs[wait_events] = path(wait_events ? "waiting" : "computing");
            ASSERT_TRUE(qmapplet::write_file(programs[wait_events], image, 0755));
        }
    }
    void TearDown() override { remove_dir(); }

    // Starts a program in a fresh folder of its own, through a shell that first runs prelude (a "trap"
    // that has the program start with a signal ignored), with the temporary folder t in it. Returns
    // once the script runs.
    pid_t start(bool wait_events, const std::string &prelude, const std::vector<std::string> &env) {
        run_dir = fs::path(dir) / ("run" + std::to_string(++runs));
        temp = run_dir / "t";
        fs::create_directories(temp);
        const fs::path ready = fs::path(dir) / "ready";
        fs::remove(ready);
        std::vector<std::string> all_env = {"SDL_AUDIODRIVER=dummy"};
        all_env.insert(all_env.end(), env.begin(), env.end());
        const int out = open((run_dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // an interrupt this process ignores would stay ignored in the program (a shell cannot reset it)
        struct sigaction interrupt {};
        sigaction(SIGINT, nullptr, &interrupt);
        std::signal(SIGINT, SIG_DFL);
        const pid_t pid = test_util::start_program(
            "/bin/sh", {"-c", prelude + " exec \"$0\" -TEMPDIR \"$1\"", programs[wait_events], temp.string()},
            run_dir, all_env, out, run_dir / "err");
        sigaction(SIGINT, &interrupt, nullptr);
        close(out);
        for (int i = 0; i < 3000 && !fs::exists(ready); i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(fs::exists(ready)) << test_util::read_whole_file(run_dir / "err");
        EXPECT_FALSE(fs::is_empty(temp)) << "the linked program made no private folder";
        return pid;
    }
    // How the program ended, and what it left in its temporary folder. One that runs on for half a
    // minute is killed.
    std::string end(pid_t pid) {
        int status = 0;
        for (int i = 0; i < 3000 && waitpid(pid, &status, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::string how;
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            how = "still running";
        } else if (WIFSIGNALED(status)) {
            how = std::string("killed by ") + strsignal(WTERMSIG(status));
        } else {
            how = "status " + std::to_string(WEXITSTATUS(status));
        }
        std::string left;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(temp, ec))
            left += " " + e.path().filename().string();
        return how + (left.empty() ? "" : ", left" + left) + test_util::read_whole_file(run_dir / "err");
    }

    std::string programs[2];
    fs::path run_dir, temp;
    int runs = 0;
};

TEST_F(EndSignals, EachEndsThroughShutdown) {
    struct Case {
        int signal;
        bool wait_events;
        std::vector<std::string> env;
    };
    const std::vector<std::string> own = {"SDL_NO_SIGNAL_HANDLERS=1"};
    const Case cases[] = {
        {SIGHUP, true, {}},   {SIGTERM, true, {}},   {SIGINT, true, {}},
        {SIGHUP, false, own}, {SIGTERM, false, own}, {SIGINT, false, own},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.wait_events ? ", waiting" : ", computing") +
                     (c.env.empty() ? "" : ", " + c.env[0]));
        const pid_t pid = start(c.wait_events, "", c.env);
        kill(pid, c.signal);
        EXPECT_EQ(end(pid), "status 0");
    }
}

// Started with SIGTERM ignored, the program keeps it ignored and a hang-up still ends it; started with
// the hang-up ignored (nohup), it keeps that ignored and SIGTERM ends it.
TEST_F(EndSignals, IgnoredAtStartStaysIgnored) {
    struct Case {
        int kept, ending;
    };
    for (const Case &c : {Case{SIGTERM, SIGHUP}, Case{SIGHUP, SIGTERM}}) {
        SCOPED_TRACE(strsignal(c.kept));
        const pid_t pid =
            start(true, std::string("trap '' ") + (c.kept == SIGTERM ? "TERM" : "HUP") + ";", {});
        EXPECT_TRUE(ignores(pid, c.kept));
        EXPECT_FALSE(ignores(pid, c.ending));
        kill(pid, c.ending);
        EXPECT_EQ(end(pid), "status 0");
    }
}

} // namespace
