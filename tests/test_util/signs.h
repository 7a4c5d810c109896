// The signs a test waits for before it acts on a running command (a signal, a peer's move, an X event, a
// change of a file), given from inside that command: a thread asleep in the player's one wait, and a
// script callback that leaves its mark and then holds the command at a gate the test opens once it acted.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_util/ending.h"

namespace test_util {

inline pid_t this_thread_id() {
    return pid_t(syscall(SYS_gettid));
}

// The system call the thread tid of process pid sleeps in: its number, or -1 while the thread runs, and
// when it (or the process) is gone or a zombie. A system that hides the call (no right to trace the
// process) answers kAnyCall for a thread that sleeps.
constexpr long kAnyCall = -2;
inline long sleeping_call(pid_t pid, pid_t tid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    const size_t name_end = line.rfind(')'); // the name in parentheses may hold blanks
    if (name_end == std::string::npos || name_end + 2 >= line.size()) return -1;
    const char state = line[name_end + 2];
    if (state != 'S' && state != 'D') return -1;
    std::ifstream call(task + "/syscall");
    std::string number;
    if (!(call >> number)) return kAnyCall;
    if (number == "running") return -1;
    char *end = nullptr;
    const long n = std::strtol(number.c_str(), &end, 10);
    return end && *end == '\0' ? n : -1;
}

// Whether the thread sleeps in poll(): qmos_wait_ready, the one wait of the player for a peer, a pipe, a
// FIFO, a device, a child or a name lookup, waits there and nowhere else. Where the system hides the
// call, a thread that sleeps is taken to sleep there.
inline bool asleep_in_wait(pid_t pid, pid_t tid) {
    const long n = sleeping_call(pid, tid);
    return n == SYS_poll || n == SYS_ppoll || n == kAnyCall;
}

// Whether the signal waits to be taken by the thread tid of process pid, or by the process when tid is 0.
inline bool signal_pending(pid_t pid, pid_t tid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + (tid ? "/task/" + std::to_string(tid) : "") +
                         "/status");
    const unsigned long long bit = 1ull << (signal - 1);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            if (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) return true;
    return false;
}

// Waits until the thread (the process's main thread when tid is 0) sleeps in the player's wait: true
// then, false when the process ended first or the seconds passed, a bound for a player that hangs.
inline bool wait_until_asleep_in_wait(pid_t pid, pid_t tid = 0, double seconds = 30) {
    if (!tid) tid = pid;
    bool ended = false;
    const bool asleep = wait_until(
        [&] {
            if (asleep_in_wait(pid, tid)) return true;
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            ended = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
            return ended;
        },
        seconds);
    return asleep && !ended;
}

// A FIFO where a script's callback waits (held_callback): its open for reading returns only once a
// writer is there, which the test becomes when it opens the gate. Removed with the object.
class Gate {
  public:
    explicit Gate(std::string path) : path_(std::move(path)) { made_ = mkfifo(path_.c_str(), 0600) == 0; }
    ~Gate() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    Gate(const Gate &) = delete;
    Gate &operator=(const Gate &) = delete;

    bool made() const { return made_; }
    // Lets the callback at the gate through, and every later one at once: opened for reading and writing,
    // the FIFO has a writer for as long as the test keeps it, and the open itself never waits.
    void open() {
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }

  private:
    std::string path_;
    bool made_ = false;
    int fd_ = -1;
};

// The listing of a script function `name` for the callback option of a command: it writes the file mark
// (the command runs and has reached its callback) and then waits at the gate, a Gate's FIFO, until the
// test opens it. It returns nothing, which lets the command go on. Its file id 99 is free in the tests'
// scripts.
inline std::string held_callback(const std::string &name, const std::string &mark, const std::string &gate) {
    return ".function " + name + "\n.params 1\n" +
           "GLOBAL_GET r1, \"stringtofile\"\nLOADCONST r2, \"held\"\nLOADCONST r3, \"" + mark +
           "\"\nCALL r1, 3, 1\n"
           "GLOBAL_GET r1, \"openfile\"\nLOADCONST r2, 99\nLOADCONST r3, \"" +
           gate +
           "\"\nCALL r1, 3, 1\n"
           "GLOBAL_GET r1, \"closefile\"\nLOADCONST r2, 99\nCALL r1, 2, 1\n"
           "RETURN r0, 1, 0\n.end\n";
}

} // namespace test_util
