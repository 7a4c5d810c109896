// The signals that ask the player to end (a hang-up of its terminal, SIGTERM, SIGINT) and a broken
// standard output or error become a quit request, so that every such end passes through shutdown. A
// handler only counts the request and writes a byte into a pipe, both safe inside a signal handler; a
// thread of ours that waits on the pipe wakes the main thread, whose event pump takes the request. The
// end signals interrupt the system call they land in, so that a read or open that waits for a peer
// which never comes ends too; the callers retry a call that another signal interrupted.
#include "os/qmos.h"
#include "os/qmos_timer.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");
std::atomic<int> g_requests{0};
std::atomic<int> g_wake_pipe{-1}; // the writing end; -1 while there is no watcher
std::atomic<int> g_cut{0};        // a call gave up because of a request

void request_end() {
    g_requests.fetch_add(1);
    const int fd = g_wake_pipe.load();
    if (fd >= 0) {
        const char byte = 0;
        (void)!write(fd, &byte, 1); // a full pipe has wake-ups enough
    }
}

void on_end_signal(int) {
    const int saved = errno;
    request_end();
    errno = saved;
}

// A reader that has gone shows as an error condition on the writing end; a broken pipe to some other
// program only fails that write.
void on_broken_pipe(int) {
    const int saved = errno;
    pollfd console[2] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(console, 2, 0) > 0 && ((console[0].revents | console[1].revents) & (POLLERR | POLLHUP)))
        request_end();
    errno = saved;
}

// Waking the main thread takes locks, which a signal handler must not: this thread does it for them.
void *watch(void *arg) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr); // the handlers run on the other threads
    const int fd = int(reinterpret_cast<intptr_t>(arg));
    char bytes[64];
    for (;;) {
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n > 0)
            qmos_wake_main_loop();
        else if (n == 0 || errno != EINTR)
            return nullptr;
    }
}

void start_watcher() {
    static bool started = false;
    if (started) return;
    started = true;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return; // the pump still sees the request at its next drain
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    pthread_t thread;
    pthread_attr_t attr;
    bool running = pthread_attr_init(&attr) == 0;
    if (running) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        running = pthread_create(&thread, &attr, watch, reinterpret_cast<void *>(intptr_t(p[0]))) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!running) {
        close(p[0]);
        close(p[1]);
        return;
    }
    g_wake_pipe = p[1];
}

void take(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

} // namespace

void qmos_take_end_signals() {
    start_watcher();
    // one the program was started with ignored stays ignored: nohup's hang-up, the interrupt of a
    // shell's background job, a termination the parent keeps for itself
    for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL)
            take(signal, on_end_signal, 0);
    }
    // a broken pipe to some other program must not make an unrelated read or write fail
    take(SIGPIPE, on_broken_pipe, SA_RESTART);
}

int qmos_take_end_request() {
    return g_requests.exchange(0) > 0 ? 1 : 0;
}

int qmos_end_request_pending() {
    return g_requests.load() > 0 ? 1 : 0;
}

int qmos_interrupted_by_quit() {
    if (!qmos_end_request_pending()) return 0;
    g_cut = 1;
    return 1;
}

int qmos_wait_cut_by_quit() {
    return g_cut.load();
}
