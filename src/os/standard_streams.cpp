// Standard input from a pipe or a terminal and standard output into a pipe become streams of ours over
// the same descriptors, whose reads and writes wait in qmos_wait_ready: a quit ends a read of a silent
// pipe or terminal and a write into a pipe whose reader stalls, and the flush at the end waits for
// nobody once a quit has come. Every writer of the C library's stdout and reader of its stdin shares
// them, so the order of what is printed stays as it was.
#include "os/qmos.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptors are left as they are, since other programs share them: a call is made only once poll()
// says it will not wait. The description may still be non-blocking (another program sharing it made it
// so), and another reader or writer may take the room or the bytes between poll() and the call: a call
// that would have waited (EAGAIN) waits for the descriptor and is made again, as one that a signal
// interrupted is.
bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

bool try_again(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

ssize_t read_input(void *, char *buffer, size_t size) {
    for (;;) {
        if (!ready_now(STDIN_FILENO, POLLIN) &&
            qmos_wait_ready(STDIN_FILENO, QMOS_WAIT_READ, -1) != QMOS_WAIT_READY) {
            errno = EINTR; // the read fails as one that a quit interrupted
            return -1;
        }
        const ssize_t n = read(STDIN_FILENO, buffer, size);
        if (n >= 0 || !try_again(errno)) return n;
    }
}

// A pipe with room takes a write of at most PIPE_BUF bytes whole, without waiting. Only a quit (or a
// reader that has gone) leaves bytes unwritten; the C library drops them, seeing the write come up short.
ssize_t write_output(void *, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        if (!ready_now(STDOUT_FILENO, POLLOUT) &&
            qmos_wait_ready(STDOUT_FILENO, QMOS_WAIT_WRITE, -1) != QMOS_WAIT_READY)
            break;
        const ssize_t put = write(STDOUT_FILENO, data + done, std::min(size - done, size_t(PIPE_BUF)));
        if (put > 0)
            done += size_t(put);
        else if (put == 0 || !try_again(errno))
            break;
    }
    return ssize_t(done);
}

} // namespace

void qmos_watch_standard_streams() {
    struct stat st;
    if (fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || isatty(STDIN_FILENO))) {
        if (FILE *in = fopencookie(nullptr, "r", {read_input, nullptr, nullptr, nullptr})) stdin = in;
    }
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)) {
        std::fflush(stdout);
        if (FILE *out = fopencookie(nullptr, "w", {nullptr, write_output, nullptr, nullptr})) {
            std::setvbuf(out, nullptr, _IOFBF, BUFSIZ); // a pipe's output comes in blocks, as before
            stdout = out;
        }
    }
}
