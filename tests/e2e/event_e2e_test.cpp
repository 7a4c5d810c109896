// The built player serving events: a time-out's handler ends the script with its own exit status,
// and a script blocked in WaitEvent ends normally when the session asks the program to quit (the player
// turns SIGINT into a quit request and wakes the wait).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/e2e_util.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

// SetTimeout(1, on_timeout, 20); repeat WaitEvent() forever; on_timeout prints and calls End(3).
const char timeout_applet[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "settimeout"
LOADNUM r1, 1, 0
MAKECLOSURE r2, on_timeout
LOADCONST r3, 20
CALL r0, 4, 1
.line 2
wait:
GLOBAL_GET r0, "waitevent"
CALL r0, 1, 1
JUMP wait
RETURN r0, 1, 0
.function on_timeout
.params 1
.line 5
GLOBAL_GET r1, "debugprint"
LOADCONST r2, "timeout"
CALL r1, 2, 1
GLOBAL_GET r1, "end"
LOADCONST r2, 3
CALL r1, 2, 1
RETURN r0, 1, 0
.end
.end
)";

// Prints "waiting", then repeats WaitEvent() forever.
const char wait_applet[] = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "waiting"
CALL r0, 2, 1
.line 2
wait:
GLOBAL_GET r0, "waitevent"
CALL r0, 1, 1
JUMP wait
RETURN r0, 1, 0
.end
)";

// The pid of our child process, 0 while there is none.
pid_t child_pid() {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            return pid_t(std::stoi(name));
    }
    return 0;
}

// Whether the process has a handler of its own for SIGINT (the player installs one as it starts).
bool catches_sigint(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
    return false;
}

// InstallEventHandler({OnMouseMove = on_position, OnRightMouseDown = on_end}); the sdlinput plug-in
// moves the pointer twice; CheckEvents(); prints "checked"; a right click ends the script. on_position
// prints its "action", "x" and "y".
const std::string move_applet = R"(.function main
.source "@main.qws"
.line 1
GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
MAKECLOSURE r2, on_position
INDEX_SET r1, "onmousemove", r2
MAKECLOSURE r2, on_end
INDEX_SET r1, "onrightmousedown", r2
CALL r0, 2, 1
GLOBAL_GET r0, "sdlinput"
INDEX_GET r0, r0, "move"
LOADCONST r1, 37
LOADCONST r2, 45
CALL r0, 3, 1
GLOBAL_GET r0, "sdlinput"
INDEX_GET r0, r0, "move"
LOADCONST r1, 61
LOADCONST r2, 150
CALL r0, 3, 1
GLOBAL_GET r0, "checkevents"
CALL r0, 1, 1
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "checked"
CALL r0, 2, 1
GLOBAL_GET r0, "sdlinput"
INDEX_GET r0, r0, "click"
LOADCONST r1, 5
LOADCONST r2, 5
LOADCONST r3, 3
CALL r0, 4, 1
wait:
GLOBAL_GET r0, "waitevent"
CALL r0, 1, 1
JUMP wait
RETURN r0, 1, 0
)" + std::string(e2e::on_position_function) +
                                std::string(e2e::on_end_function) + ".end\n";

class EventE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-event-e2e-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    void TearDown() override { remove_dir(); }

    test_util::Outcome run(const char *qasm, std::vector<std::string> options = {}) {
        put("events.qma", qmapplet::build(test_util::main_applet(qasm)));
        options.insert(options.end(), {"-QUIET", "-PRINTERROR", path("events.qma")});
        return test_util::run_program(test_util::player_path(), options, dir, e2e::offscreen_env());
    }
};

// With the built-in SDL input, OnMouseMove reports where the pointer is: the window system's moves
// carry no position of their own into the event. Both moves arrive before one CheckEvents, which
// serves them as one OnMouseMove at the second position.
TEST_F(EventE2E, OnMouseMoveReportsThePointerPosition) {
    e2e::install_with_sdl_input(dir, test_util::player_path());
    qmapplet::Applet a = test_util::main_applet(move_applet);
    qmapplet::Declared d(DECLARED_DISPLAY, 1);
    d.display.width = 320;
    d.display.height = 240;
    // at the origin: the offscreen driver keeps no desktop-wide pointer position
    d.display.x = 0;
    d.display.y = 0;
    a.declared.push_back(d);
    put("move.qma", qmapplet::build(a));
    const test_util::Outcome r = e2e::run_installed(dir, path("move.qma"));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnMouseMove 61 150\nchecked\nOnRightMouseDown\n") << r;
}

TEST_F(EventE2E, ATimeoutHandlerEndsTheScriptWithItsStatus) {
    const test_util::Outcome r = run(timeout_applet);
    EXPECT_EQ(r.status, 3) << r;
    EXPECT_EQ(r.out, "timeout\n") << r;
}

TEST_F(EventE2E, WaitEventStopsOnAQuitRequest) {
    std::atomic<bool> done{false};
    std::thread quitter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // the applet has printed (every line is flushed), so WaitEvent is its next step
            const pid_t pid = child_pid();
            std::error_code ec;
            if (pid && catches_sigint(pid) && std::filesystem::file_size(std::filesystem::path(dir) / ".stdout", ec) > 0 && !ec) {
                kill(pid, SIGINT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const test_util::Outcome r = run(wait_applet, {"-FORCEFLUSH"});
    done = true;
    quitter.join();
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "waiting\n") << r;
}

} // namespace
