// A private X server for the tests about the desktop: Xvfb on a display number it picks itself (it
// writes the number once it accepts connections), ended with the object. A test that needs it skips
// when Xvfb is not installed; CI installs it with the other test dependencies.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util/child.h"

extern char **environ;

namespace test_util {

class Xvfb {
  public:
    Xvfb() = default;
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;
    ~Xvfb() { stop(); }

    static bool installed() {
        return access("/usr/bin/Xvfb", X_OK) == 0 || std::system("command -v Xvfb >/dev/null 2>&1") == 0;
    }

    // Starts the server with one screen ("640x480x24") and the extra arguments; true once it accepts
    // connections, with display() naming it (":N").
    bool start(const std::string &screen = "640x480x24", const std::vector<std::string> &extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::vector<std::string> args{
            "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return false;
        }
        // the number arrives with a line end once the server is ready
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (number.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
            char buffer[16];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            number.append(buffer, size_t(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            stop();
            return false;
        }
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    // Points DISPLAY at the server and SDL at its X11 driver, for this process and what it starts.
    void use() const {
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
    }

    const std::string &display() const { return display_; }

    void stop() { end_child(pid_); }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace test_util

// Starts a private X server into the named Xvfb object and points this process at it; skips the test
// when Xvfb is not installed.
#define QM_START_XVFB(server, ...)                                                                           \
    do {                                                                                                     \
        if (!test_util::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";                          \
        ASSERT_TRUE((server).start(__VA_ARGS__)) << "Xvfb did not start";                                    \
        (server).use();                                                                                      \
    } while (0)
