// The end signals as the player takes them, inside a test program: the dispositions are kept and given
// back, and the quit is forgotten before and after. A signal sent from another thread a moment later
// cuts a wait short; should the wait outlive the quit, a rescue ends it from outside after a few
// seconds, so that a fault fails the test instead of holding it.
#pragma once
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "os/qmos.h"

namespace test_util {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class EndSignalsTaken {
  public:
    EndSignalsTaken() {
        for (int i = 0; i < 3; i++) {
            sigaction(kSignals[i], nullptr, &saved_[i]);
            std::signal(kSignals[i], SIG_DFL);
        }
        qmos_take_end_signals();
        qmos_reset_quit();
    }
    ~EndSignalsTaken() {
        qmos_reset_quit();
        for (int i = 0; i < 3; i++)
            sigaction(kSignals[i], &saved_[i], nullptr);
    }
    EndSignalsTaken(const EndSignalsTaken &) = delete;
    EndSignalsTaken &operator=(const EndSignalsTaken &) = delete;

  private:
    static constexpr int kSignals[3] = {SIGHUP, SIGTERM, SIGINT};
    struct sigaction saved_[3]{};
};

// Sends the signal to the process 100 ms from now (and `times` times in all, 20 ms apart); when the
// object is still alive rescue_after seconds later, runs the rescue (if any).
class SignalLater {
  public:
    SignalLater(int signal, std::function<void()> rescue, int times = 1, double rescue_after = 6) {
        thread_ = std::thread([this, signal, rescue, times, rescue_after] {
            for (int i = 0; i < times && !over_; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(i ? 20 : 100));
                kill(getpid(), signal);
            }
            const auto start = std::chrono::steady_clock::now();
            while (!over_ && seconds_since(start) < rescue_after)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!over_ && rescue) rescue();
        });
    }
    ~SignalLater() {
        over_ = true;
        thread_.join();
    }
    SignalLater(const SignalLater &) = delete;
    SignalLater &operator=(const SignalLater &) = delete;

  private:
    std::atomic<bool> over_{false};
    std::thread thread_;
};

// The program that a shell command of a test started and a quit left running: the command wrote the
// program's process id and its shell's into the file ("echo $$ $PPID > file; exec ...").
struct LeftProgram {
    pid_t program = 0, shell = 0;
    explicit LeftProgram(const std::string &file) {
        int p = 0, s = 0;
        std::ifstream(file) >> p >> s;
        program = p, shell = s;
    }
    // Ends both, the shell first, so that it reports nothing of the program's end.
    void end() const {
        if (shell > 0 && shell != getpid()) kill(shell, SIGKILL);
        if (program > 0) kill(program, SIGKILL);
    }
};

} // namespace test_util
