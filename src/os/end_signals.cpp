// The signals that ask the player to end (a hang-up of its terminal, SIGTERM, SIGINT) and a broken
// standard output or error become a quit request, so that every such end passes through shutdown; a
// file-size limit fails the write instead of ending the program. A
// handler only counts the request and writes into a pipe and an event descriptor, both safe inside a
// signal handler: a thread of ours that waits on the pipe wakes the main thread, whose event pump takes
// the request, and the event descriptor stays readable from then on, so that qmos_wait_ready, the one
// wait of the player for anything outside it, ends at once and for good.
#include "os/qmos.h"
#include "os/qmos_timer.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may only touch lock-free atomics");
std::atomic<int> g_requests{0};
std::atomic<int> g_wake_pipe{-1};  // the writing end; -1 while there is no watcher
std::atomic<int> g_cut{0};         // a call gave up because of a request
std::atomic<int> g_quitting{0};    // a quit is on its way: no wait holds the player any more
std::atomic<int> g_quit_event{-1}; // readable while g_quitting holds; -1 until made
// the window system's connection (qmos_set_window_watch)
std::atomic<int (*)()> g_window_descriptor{nullptr};
std::atomic<int (*)()> g_close_waiting{nullptr};
std::atomic<bool> g_size_limit_ignored{false}; // SIGXFSZ was the default and is ignored now

void mark_quit() {
    g_quitting.store(1);
    const int fd = g_quit_event.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)!write(fd, &one, sizeof one); // a counter at its limit is readable already
    }
}

// The event descriptor, made on first use; a quit marked before it existed is marked on it here.
int quit_event() {
    static const int fd = [] {
        const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        g_quit_event.store(made);
        if (made >= 0 && g_quitting.load()) mark_quit();
        return made;
    }();
    return fd;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void request_end() {
    g_requests.fetch_add(1);
    mark_quit();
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
    quit_event();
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
    // A write past the file-size limit (ulimit -f) fails with EFBIG, as on a full disk, so that the
    // writer reports it and removes what it made, where the signal's default would end the program on
    // the spot. The programs the player starts get the default back.
    struct sigaction size_limit {};
    if (sigaction(SIGXFSZ, nullptr, &size_limit) == 0 && !(size_limit.sa_flags & SA_SIGINFO) &&
        size_limit.sa_handler == SIG_DFL) {
        take(SIGXFSZ, SIG_IGN, 0);
        g_size_limit_ignored = true;
    }
}

void qmos_child_signal_defaults(sigset_t *set) {
    sigemptyset(set);
    if (g_size_limit_ignored) sigaddset(set, SIGXFSZ);
}

int qmos_take_end_request() {
    return g_requests.exchange(0) > 0 ? 1 : 0;
}

int qmos_end_request_pending() {
    return g_requests.load() > 0 ? 1 : 0;
}

int qmos_quitting() {
    return g_quitting.load();
}

void qmos_note_quit() {
    quit_event();
    mark_quit();
}

void qmos_reset_quit() {
    g_requests = 0;
    g_quitting = 0;
    g_cut = 0;
    uint64_t count;
    if (const int fd = g_quit_event.load(); fd >= 0) (void)!read(fd, &count, sizeof count);
}

int qmos_interrupted_by_quit() {
    if (!qmos_quitting()) return 0;
    g_cut = 1;
    return 1;
}

int qmos_wait_cut_by_quit() {
    return g_cut.load();
}

void qmos_set_window_watch(const qmos_window_watch *watch) {
    g_window_descriptor = watch ? watch->descriptor : nullptr;
    g_close_waiting = watch ? watch->close_waiting : nullptr;
}

int qmos_wait_ready(int descriptor, int what, int ms) {
    const int quit = quit_event();
    const int64_t deadline = ms >= 0 ? now_ms() + ms : 0;
    const short events =
        short(((what & QMOS_WAIT_READ) ? POLLIN : 0) | ((what & QMOS_WAIT_WRITE) ? POLLOUT : 0));
    int (*const window_descriptor)() = g_window_descriptor.load();
    int (*const close_waiting)() = g_close_waiting.load();
    int window = window_descriptor && close_waiting ? window_descriptor() : -1;
    // a close that came before the wait (read in already by an earlier call of the window system's) ends
    // it as one that comes during it
    bool look = window >= 0;
    for (;;) {
        if (look) {
            look = false;
            if (close_waiting()) request_end();
        }
        if (g_quitting.load()) {
            g_cut = 1;
            return QMOS_WAIT_QUIT;
        }
        int64_t left = -1;
        if (ms >= 0) {
            left = deadline - now_ms();
            if (left < 0) left = 0;
        }
        // without the event descriptor a signal just before poll() would go unseen until the next:
        // the quit is then looked at every tenth of a second
        if (quit < 0 && (left < 0 || left > 100)) left = 100;
        pollfd p[3] = {{descriptor, events, 0}, {quit, POLLIN, 0}, {window, POLLIN, 0}};
        const int n = poll(p, 3, int(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return QMOS_WAIT_FAILED;
        }
        if (descriptor >= 0 && p[0].revents)
            return (p[0].revents & POLLNVAL) ? QMOS_WAIT_FAILED : QMOS_WAIT_READY;
        if (window >= 0 && p[2].revents) {
            // a connection that failed is the pump's to report; this wait goes on without it
            if (p[2].revents & (POLLERR | POLLHUP | POLLNVAL))
                window = -1;
            else
                look = true;
            continue;
        }
        if (ms >= 0 && now_ms() >= deadline && !p[1].revents) return QMOS_WAIT_TIMEOUT;
    }
}
