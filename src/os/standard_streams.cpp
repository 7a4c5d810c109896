// Standard streams that are no regular file (a pipe, a FIFO, a terminal, a socket, a device) become streams
// of ours over the same descriptors, whose reads and writes wait in qmos_wait_ready: a quit ends a read
// of a silent pipe or terminal and a write whose reader stalls, and the flush at the end waits for nobody
// once a quit has come. Every writer of the C library's stdout and stderr and reader of its stdin shares
// them, so the order of what is printed stays as it was.
#include "os/qmos.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptors are left as they are, since other programs share them: a call is made only once poll()
// says it will not wait. The description may still be non-blocking (another program sharing it made it
// so, as a shell or a terminal program may), and another reader or writer may take the room or the bytes
// between poll() and the call: a call that would have waited (EAGAIN) waits for the descriptor and is
// made again, as one that a signal interrupted is. Only a quit, an error or a reader that has gone
// leaves bytes unmoved.
bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, 0) > 0;
}

bool try_again(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

int descriptor(void *cookie) {
    return int(reinterpret_cast<intptr_t>(cookie));
}

ssize_t read_input(void *cookie, char *buffer, size_t size) {
    const int fd = descriptor(cookie);
    for (;;) {
        if (!ready_now(fd, POLLIN) && qmos_wait_ready(fd, QMOS_WAIT_READ, -1) != QMOS_WAIT_READY) {
            errno = EINTR; // the read fails as one that a quit interrupted
            return -1;
        }
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0 || !try_again(errno)) return n;
    }
}

// A pipe with room takes a write of at most PIPE_BUF bytes whole, without waiting; a blocking terminal
// or socket takes what it has room for. The C library drops what a short count leaves.
ssize_t write_output(void *cookie, const char *data, size_t size) {
    const int fd = descriptor(cookie);
    size_t done = 0;
    while (done < size) {
        if (!ready_now(fd, POLLOUT) && qmos_wait_ready(fd, QMOS_WAIT_WRITE, -1) != QMOS_WAIT_READY) break;
        const ssize_t put = write(fd, data + done, std::min(size - done, size_t(PIPE_BUF)));
        if (put > 0)
            done += size_t(put);
        else if (put == 0 || !try_again(errno))
            break;
    }
    return ssize_t(done);
}

// A regular file never makes a read or write wait; everything else may.
bool may_wait(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

void *cookie_of(int fd) {
    return reinterpret_cast<void *>(intptr_t(fd));
}

} // namespace

void qmos_watch_standard_streams() {
    if (may_wait(STDIN_FILENO)) {
        if (FILE *in = fopencookie(cookie_of(STDIN_FILENO), "r", {read_input, nullptr, nullptr, nullptr}))
            stdin = in;
    }
    if (may_wait(STDOUT_FILENO)) {
        std::fflush(stdout);
        if (FILE *out =
                fopencookie(cookie_of(STDOUT_FILENO), "w", {nullptr, write_output, nullptr, nullptr})) {
            // as the C library buffers its own: by lines into a terminal, in blocks elsewhere
            std::setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
            stdout = out;
        }
    }
    if (may_wait(STDERR_FILENO)) {
        std::fflush(stderr);
        if (FILE *err =
                fopencookie(cookie_of(STDERR_FILENO), "w", {nullptr, write_output, nullptr, nullptr})) {
            std::setvbuf(err, nullptr, _IONBF, 0); // standard error shows each message as it is written
            stderr = err;
        }
    }
}
