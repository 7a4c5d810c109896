// A program ended from outside while it works: the test waits until the work has begun, asks for the
// end (a signal, or its own means such as a window's close button) and times the program's end.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace test_util {

// Polls ready every millisecond until it holds or the seconds have passed; whether it held.
inline bool wait_until(const std::function<bool()> &ready, double seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Ended {
    std::string how;    // "status N", "killed by <signal>", or "still running" (it was then killed)
    double seconds = 0; // from the request to the end
};

// Sends the signal (0: the request went another way just before) and waits for the program's end, at
// most limit seconds; one still running then is killed.
inline Ended end_program(pid_t pid, int signal, double limit = 30) {
    const auto asked = std::chrono::steady_clock::now();
    if (signal) kill(pid, signal);
    Ended e;
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        e.how = "still running";
    } else if (WIFSIGNALED(status)) {
        e.how = std::string("killed by ") + strsignal(WTERMSIG(status));
    } else {
        e.how = "status " + std::to_string(WEXITSTATUS(status));
    }
    return e;
}

} // namespace test_util
