// xclip, the command-line client of X selections, as the other program of the clipboard tests: it reads
// a target of the CLIPBOARD selection, or offers a file under a target until it is stopped. It speaks to
// the server DISPLAY names (a private Xvfb of the test). Tests skip when it is not installed; CI
// installs it with the other test dependencies.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_util/child.h"

extern char **environ;

namespace test_util {

inline bool xclip_installed() {
    return std::system("command -v xclip >/dev/null 2>&1") == 0;
}

// Starts xclip on the CLIPBOARD selection with the extra arguments, its standard output into out_fd
// (or /dev/null when it is -1); the process id, or -1.
inline pid_t xclip_spawn(const std::vector<std::string> &extra, int out_fd) {
    std::vector<std::string> args{"xclip", "-selection", "clipboard"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "xclip", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// What xclip reads from the selection under the target; false when it fails or has not ended within
// 20 seconds (it is then killed).
inline bool xclip_read(const std::string &target, std::string *out) {
    out->clear();
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = xclip_spawn({"-t", target, "-o"}, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd p{fds[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0) break;
        char buffer[65536];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            ended = n == 0;
            break;
        }
        out->append(buffer, size_t(n));
    }
    close(fds[0]);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// xclip offering a file under a target while the object lives.
class XclipOffer {
  public:
    XclipOffer() = default;
    XclipOffer(const XclipOffer &) = delete;
    XclipOffer &operator=(const XclipOffer &) = delete;
    ~XclipOffer() { stop(); }

    // True once the selection gives the file's bytes under the target (xclip then owns it: the previous
    // owner may have offered the target too).
    bool start(const std::string &target, const std::string &file) {
        stop();
        std::string want;
        if (FILE *f = std::fopen(file.c_str(), "rb")) {
            char buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
                want.append(buffer, n);
            std::fclose(f);
        }
        pid_ = xclip_spawn({"-t", target, "-i", "-quiet", file}, -1);
        if (pid_ < 0) return false;
        for (int i = 0; i < 200; i++) {
            std::string got;
            if (xclip_read(target, &got) && got == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void stop() { end_child(pid_); }

  private:
    pid_t pid_ = -1;
};

} // namespace test_util
