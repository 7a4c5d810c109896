// Child processes of tests: ending a helper program a test started (an X server, a clipboard owner), and
// running a piece of the test in a child of its own (as another user, in a private mount namespace),
// whose complaints come back as text.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

namespace test_util {

// Asks the child to end, waits for it and forgets it; nothing when there is none.
inline void end_child(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

// Runs prepare, then (when it returned "") body, in a child process, and hands back what the one that
// ran last returned ("" for no complaints; by convention "skip..." when prepare found the system
// unwilling), with the child's status added when it did not end normally.
inline std::string in_child(const std::function<std::string()> &prepare,
                            const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = prepare();
        if (out.empty()) out = body();
        if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        out += " (the child ended with status " + std::to_string(status) + ")";
    return out;
}

// For in_child: a private mount namespace, so that mounts made there stay the child's.
inline std::string private_mounts() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "skip: no private mount namespace here";
    return "";
}

// body in a child whose private mount namespace has a fresh tmpfs of that size ("size=8m") at folder, an
// existing folder: a second file system beside the test's. "skip..." when the child cannot mount.
inline std::string on_private_tmpfs(const std::string &folder, const char *size,
                                    const std::function<std::string()> &body) {
    return in_child(
        [&]() -> std::string {
            if (!private_mounts().empty() || mount("qmtest", folder.c_str(), "tmpfs", 0, size) != 0)
                return "skip: no private tmpfs here";
            return "";
        },
        body);
}

} // namespace test_util
