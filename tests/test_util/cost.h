// What a piece of work costs in processor time: the time a process or thread ran, which a loaded
// machine does not stretch (it only makes the work wait longer for its turn). A fault that makes work
// grow with its input shows in it whatever else the machine runs.
#pragma once
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace test_util {

// The processor time the running (or ended and not yet reaped) process pid has used, in seconds: -1
// when it is gone.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    const size_t name_end = line.rfind(')'); // the name in parentheses may hold blanks
    if (name_end == std::string::npos) return -1;
    // after the name: the state (field 3) ... utime (14) and stime (15)
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    long long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; n++)
        if (n >= 14) ticks += std::strtoll(field.c_str(), nullptr, 10);
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

// The processor time a reaped child used, from the usage wait4 gave with its status.
inline double cpu_seconds(const rusage &usage) {
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The processor time the calling thread has used, in seconds.
inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

} // namespace test_util
