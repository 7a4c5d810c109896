// The hang-up and broken-pipe signals, whose default ends the process on the spot, routed into the end
// that SIGTERM gives, so that every end of the player passes through its shutdown. The handlers only
// look at descriptors and raise a signal: both are safe inside a signal handler.
#include "os/qmos.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {

// SIGTERM is taken by a handler (SDL's, while its event loop runs) rather than left to kill.
bool terminate_is_handled() {
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) != 0) return false;
    if (current.sa_flags & SA_SIGINFO) return true;
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

void on_hang_up(int) {
    const int saved = errno;
    raise(SIGTERM);
    errno = saved;
}

// A reader that has gone shows as an error condition on the writing end. Once SIGTERM kills again (the
// event loop has ended, shutdown is done) a broken console only loses what is written to it.
void on_broken_pipe(int) {
    const int saved = errno;
    pollfd console[2] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(console, 2, 0) > 0 && ((console[0].revents | console[1].revents) & (POLLERR | POLLHUP)) &&
        terminate_is_handled())
        raise(SIGTERM);
    errno = saved;
}

void take(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

} // namespace

void qmos_take_end_signals() {
    struct sigaction hang_up {};
    if (sigaction(SIGHUP, nullptr, &hang_up) == 0 && !(hang_up.sa_flags & SA_SIGINFO) &&
        hang_up.sa_handler == SIG_DFL)
        take(SIGHUP, on_hang_up);
    take(SIGPIPE, on_broken_pipe);
}
