// The end signals as the player takes them, inside a test program: the dispositions are kept and given
// back, and the quit is forgotten before and after. A signal that another thread sends once the wait has
// begun (the waiting thread asleep in it, or another sign from inside) cuts it short; should the wait
// outlive the quit, a rescue ends it from outside after a few seconds, so that a fault fails the test
// instead of holding it.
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
#include "test_util/signs.h"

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

// Sends the signal once sign() holds, to the thread `to` or, when it is 0, to the process as a user
// would; `times` times in all, awaiting the sign again after each signal was taken. When the object is
// still alive rescue_after seconds after the last signal, runs the rescue (if any). A sign that never
// comes sends nothing, and the rescue ends the wait all the same.
class SignalWhen {
  public:
    SignalWhen(std::function<bool()> sign, int signal, std::function<void()> rescue, int times = 1,
               pid_t to = 0, double rescue_after = 6) {
        thread_ = std::thread([this, sign, signal, rescue, times, to, rescue_after] {
            const pid_t self = getpid();
            for (int i = 0; i < times && !over_; i++) {
                if (i > 0) wait_until([&] { return over_ || !signal_pending(self, to, signal); });
                if (!wait_until([&] { return over_ || sign(); }) || over_) break;
                if (to)
                    syscall(SYS_tgkill, self, to, signal);
                else
                    kill(self, signal);
            }
            const auto start = std::chrono::steady_clock::now();
            while (!over_ && seconds_since(start) < rescue_after)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!over_ && rescue) rescue();
        });
    }
    ~SignalWhen() {
        over_ = true;
        thread_.join();
    }
    SignalWhen(const SignalWhen &) = delete;
    SignalWhen &operator=(const SignalWhen &) = delete;

  private:
    std::atomic<bool> over_{false};
    std::thread thread_;
};

// The sign that the calling thread sleeps in the player's wait, for another thread to look at.
inline std::function<bool()> this_thread_waits() {
    return [pid = getpid(), tid = this_thread_id()] { return asleep_in_wait(pid, tid); };
}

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
