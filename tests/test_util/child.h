// Ends a helper program a test started (an X server, a clipboard owner) and reaps it.
#pragma once

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>

namespace test_util {

// Asks the child to end, waits for it and forgets it; nothing when there is none.
inline void end_child(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

} // namespace test_util
