// File handles of the OS layer: C library files with their own position and size bookkeeping, regions of
// container files named by ":::chunk" names, the standard streams and "PROGDIR:", plus the conversion of
// names between the program's encoding and the system's UTF-8, and the environment.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_sys.h"

#include "charset/encoding.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

void keep_nothing(const char *) {}

bool fits_copy(char *buffer, int size, const char *text) {
    size_t n = std::strlen(text);
    if (n >= size_t(size)) {
        buffer[0] = 0;
        return false;
    }
    std::memcpy(buffer, text, n + 1);
    return true;
}

bool legacy(int utf8) {
    return !utf8 && !text_utf8_mode;
}

// ":::chunk<offset>:<size>*<embedded name>?<container path>". The digits must be there and fit 32 bits;
// a missing "*...?" leaves the path empty. The ":::chunkS" form names memory data, which the stream
// layer serves: the OS layer has no file for it.
bool parse_region(const char *name, int64_t *offset, int64_t *size, const char **path) {
    const char *p = name + 8;
    auto number = [&p](int64_t *out) {
        if (*p < '0' || *p > '9') return false;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + uint64_t(*p++ - '0');
            if (v > 0xFFFFFFFFu) return false;
        }
        *out = int64_t(v);
        return true;
    };
    if (!number(offset) || *p++ != ':' || !number(size)) return false;
    *path = "";
    if (const char *star = std::strchr(p, '*'))
        if (const char *q = std::strchr(star + 1, '?')) *path = q + 1;
    return true;
}

// Opens a file as fopen does, again after a signal other than a quit request interrupted the open (a
// FIFO waits in it for its other end); a quit request ends the wait with no file.
FILE *open_waiting(const char *native, const char *mode) {
    for (;;) {
        FILE *f = std::fopen(native, mode);
        if (f || errno != EINTR || qmos_interrupted_by_quit()) return f;
    }
}

// The open of a FIFO waits for its other end, and there is no descriptor to watch meanwhile: a thread of
// ours makes the open while the caller waits in qmos_wait_ready for the thread's word. The state is
// shared, since a thread that cannot be let go is left to end with the program.
struct FifoOpening {
    std::string path;
    int at = AT_FDCWD;     // the folder the path is relative to: a descriptor of the opening's own
    int access = O_RDONLY; // or O_WRONLY, and O_NOFOLLOW when a link at the path is not to be followed
    int done = -1;         // an event descriptor that the thread marks
    int fd = -1;           // the thread's descriptor, until the caller takes it
    int error = 0;
    ~FifoOpening() {
        if (fd >= 0) sys::close(fd);
        if (done >= 0) sys::close(done);
        if (at >= 0) sys::close(at);
    }
};

void open_fifo_thread(std::shared_ptr<FifoOpening> o) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr); // the end signals are for the threads that wait on them
    int fd;
    while ((fd = sys::openat(o->at, o->path.c_str(), o->access | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    o->error = errno;
    o->fd = fd;
    const uint64_t one = 1;
    (void)!sys::write(o->done, &one, sizeof one);
}

// At a quit the thread still waits in open(): an open of the other end that does not wait lets it through
// (a reader's never waits; a writer's fails until the thread's reader is there, so it is tried again).
// The thread's word ends this wait of at most two seconds, which no quit may cut short.
void let_fifo_thread_go(const std::shared_ptr<FifoOpening> &o, std::thread &thread) {
    const int other_access = (o->access & O_ACCMODE) == O_RDONLY ? O_WRONLY : O_RDONLY;
    int other = -1;
    bool done = false;
    for (int i = 0; i < 200 && !done; i++) {
        if (other < 0)
            other = sys::openat(o->at, o->path.c_str(),
                           other_access | (o->access & O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
        pollfd p{o->done, POLLIN, 0};
        done = poll(&p, 1, 10) > 0;
    }
    if (done)
        thread.join();
    else
        thread.detach(); // the FIFO went away under it
    if (other >= 0) sys::close(other);
}

// The descriptor of the FIFO opened for reading or writing, relative to the folder at (AT_FDCWD: the
// current one), or -1 with errno (EINTR at a quit).
int open_fifo(int at, const char *native, int access) {
    auto o = std::make_shared<FifoOpening>();
    o->path = native;
    o->access = access;
    // the thread may outlive the caller's folder descriptor (it is let go at a quit)
    if (at != AT_FDCWD && (o->at = sys::dup_cloexec(at)) < 0) return -1;
    o->done = eventfd(0, EFD_CLOEXEC);
    if (o->done < 0) return -1;
    std::thread thread;
    try {
        thread = std::thread(open_fifo_thread, o);
    } catch (...) {
        errno = EAGAIN;
        return -1;
    }
    int ready;
    while ((ready = qmos_wait_ready(o->done, QMOS_WAIT_READ, -1)) == QMOS_WAIT_TIMEOUT) {
    }
    if (ready != QMOS_WAIT_READY) {
        let_fifo_thread_go(o, thread);
        errno = ready == QMOS_WAIT_QUIT ? EINTR : EIO;
        return -1;
    }
    thread.join();
    const int fd = std::exchange(o->fd, -1);
    errno = o->error;
    return fd;
}

// After a read of the C stream came back short: true when the read goes on, after the wait for more of
// the handle's own descriptor, or after a signal other than a quit cut a read of a standard stream. A
// quit sets *quit: the read fails. An error the stream had before this read is not touched: a written
// file answers for it at its close.
bool read_again(qmos_filehandle *h, bool had_error, bool *quit) {
    FILE *f = h->file;
    if (had_error || !std::ferror(f)) return false;
    if (h->own_waits && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::clearerr(f);
        const int ready = qmos_wait_ready(fileno(f), QMOS_WAIT_READ, -1);
        *quit = ready == QMOS_WAIT_QUIT;
        return ready == QMOS_WAIT_READY;
    }
    if (errno != EINTR) return false;
    std::clearerr(f);
    *quit = qmos_interrupted_by_quit() != 0;
    return !*quit;
}

// A pipe or terminal (a file of unknown size) may wait for input without end: once a quit has come,
// nothing more is read from it.
bool quit_before_read(const qmos_filehandle *h) {
    return h->size < 0 && qmos_interrupted_by_quit();
}

// A read that the system failed, or that a quit cut short: never the end of the file. The handle keeps
// the system's error (EINTR for a quit) until it is moved; -1 for the caller.
int64_t failed_read(qmos_filehandle *h, bool quit) {
    h->read_error = quit ? EINTR : errno ? errno : EIO;
    return -1;
}

// A file of unknown size (a pipe, a terminal, a standard stream) is at its end only once the system
// says so: the next byte is read ahead, waiting for it as a read would, and put back for the read.
void look_ahead(qmos_filehandle *h) {
    if (quit_before_read(h)) return;
    const bool had_error = std::ferror(h->file);
    bool quit = false;
    int c;
    while ((c = std::fgetc(h->file)) == EOF && read_again(h, had_error, &quit)) {
    }
    if (c != EOF)
        std::ungetc(c, h->file);
    else if (quit || !std::feof(h->file))
        failed_read(h, quit);
    else
        h->at_end = 1;
}

// Writes straight to the handle's own non-blocking descriptor, waiting in qmos_wait_ready while the
// reader takes nothing; a quit or a failure leaves the write short. Since no byte waits in the C
// library's buffer, no later flush or close waits for the reader either.
size_t write_watched(qmos_filehandle *h, const char *data, size_t n) {
    const int fd = fileno(h->file);
    size_t done = 0;
    while (done < n) {
        const ssize_t put = sys::write(fd, data + done, n - done);
        if (put > 0) {
            done += size_t(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            qmos_wait_ready(fd, QMOS_WAIT_WRITE, -1) == QMOS_WAIT_READY)
            continue;
        break;
    }
    return done;
}

// Brings the C library's position to the handle's after a change of direction. Files of unknown size
// (pipes, standard streams) cannot be positioned: their data is only flushed, so that a standard
// stream redirected to a file is never moved back over output that others wrote.
void resync(qmos_filehandle *h) {
    if (h->size >= 0 && !h->standard_stream) {
        if (fseeko(h->file, off_t(h->region_offset + h->position), SEEK_SET) == 0) return;
    }
    sys::fflush(h->file);
}

qmos_filehandle *fail(qmos_filehandle *h, FILE *f) {
    if (f) sys::fclose(f);
    qmos_free(h);
    return nullptr;
}

qmos_filehandle *open_standard(qmos_filehandle *h, const char *name, int flags) {
    FILE *f = nullptr;
    if (std::strcmp(name, "::stdin") == 0 && (flags & QMOS_OPEN_READ))
        f = stdin;
    else if (std::strcmp(name, "::stdout") == 0 && (flags & QMOS_OPEN_WRITE))
        f = stdout;
    else if (std::strcmp(name, "::stderr") == 0 && (flags & QMOS_OPEN_WRITE))
        f = stderr;
    if (!f) return fail(h, nullptr);
    h->file = f;
    h->standard_stream = 1;
    h->size = -1;
    fits_copy(h->name, sizeof h->name, name);
    return h;
}

qmos_filehandle *open_region(qmos_filehandle *h, const char *name, int flags) {
    int64_t offset, size;
    const char *path;
    // A region lies inside an applet or the program file: writing to it would damage the container.
    if ((flags & (QMOS_OPEN_WRITE | QMOS_OPEN_READWRITE)) || !parse_region(name, &offset, &size, &path))
        return fail(h, nullptr);
    if (!fits_copy(h->name, sizeof h->name, name)) return fail(h, nullptr); // never keep a cut name
    h->linked_region = 1;
    h->region_offset = offset;
    h->size = size;
    if (*path) {
        char native[PATH_MAX];
        if (!qmos_native_path(path, native, sizeof native, !(flags & QMOS_OPEN_UTF8)))
            return fail(h, nullptr);
        FILE *f = open_waiting(native, "rbe");
        if (!f) return fail(h, nullptr);
        if (fseeko(f, off_t(offset), SEEK_SET) != 0) return fail(h, f);
        h->file = f;
    }
    return h;
}

// Opens the entry base of the folder at for writing as fopen's "wb" does, links at base not followed
// with nofollow; again after a signal other than a quit request interrupted the open.
FILE *open_writing_at(int at, const char *base, bool nofollow) {
    const int how = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0);
    for (;;) {
        const int fd = sys::openat(at, base, how, 0666);
        if (fd >= 0) {
            FILE *f = sys::fdopen(fd, "wb");
            if (!f) sys::close(fd);
            return f;
        }
        if (errno != EINTR || qmos_interrupted_by_quit()) return nullptr;
    }
}

FILE *open_system(const char *native, int flags, int at = AT_FDCWD, bool nofollow = false) {
    struct stat st;
    if (!(flags & QMOS_OPEN_READWRITE) && sys::fstatat(at, native, &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
        S_ISFIFO(st.st_mode)) {
        const bool write = flags & QMOS_OPEN_WRITE;
        const int fd = open_fifo(at, native, (write ? O_WRONLY : O_RDONLY) | (nofollow ? O_NOFOLLOW : 0));
        if (fd < 0) return nullptr;
        FILE *f = sys::fdopen(fd, write ? "wb" : "rb");
        if (!f) sys::close(fd);
        return f;
    }
    if (at != AT_FDCWD || nofollow)
        return flags & QMOS_OPEN_WRITE ? open_writing_at(at, native, nofollow) : nullptr;
    if (flags & QMOS_OPEN_WRITE) return open_waiting(native, "wbe");
    if (flags & QMOS_OPEN_READWRITE) {
        // Created only when missing; an existing file that merely refuses reading is never truncated.
        int fd;
        while ((fd = sys::open(native, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) < 0 && errno == EINTR &&
               !qmos_interrupted_by_quit()) {
        }
        if (fd < 0) return nullptr;
        FILE *f = sys::fdopen(fd, "r+b");
        if (!f) sys::close(fd);
        return f;
    }
    return open_waiting(native, "rbe");
}

} // namespace

void (*qmos_error_string_hook)(const char *text) = keep_nothing;

// ---------------------------------------------------------------------------------------------------
// Names

char *qmos_native_path(const char *name, char *buffer, int size, int convert) {
    if (!buffer || size <= 0) return nullptr;
    buffer[0] = 0;
    if (!name) return nullptr;
    if (std::strncmp(name, ":::chunk", 8) == 0) return fits_copy(buffer, size, name) ? buffer : nullptr;
    size_t out = 0;
    const bool widen = convert && !text_utf8_mode;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        const size_t need = widen && *p >= 0x80 ? 2 : 1;
        if (out + need >= size_t(size)) {
            buffer[0] = 0;
            return nullptr;
        }
        if (need == 2) {
            buffer[out++] = char(0xC0 | (*p >> 6));
            buffer[out++] = char(0x80 | (*p & 0x3F));
        } else {
            buffer[out++] = *p == '\\' ? '/' : char(*p);
        }
    }
    buffer[out] = 0;
    return buffer;
}

int qmos_program_name(const char *system_name, char *buffer, int size, int utf8) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    if (!system_name) return 0;
    if (!legacy(utf8)) return fits_copy(buffer, size, system_name);
    const size_t n = std::strlen(system_name);
    std::string narrow(n + 1, '\0');
    const size_t len = utf8_to_latin1_into(system_name, narrow.data(), n);
    if (len >= size_t(size)) return 0;
    std::memcpy(buffer, narrow.data(), len);
    buffer[len] = 0;
    return 1;
}

int qmos_name_handle(qmos_filehandle *h, const char *system_name, int utf8) {
    h->name_unspellable = 0;
    if (!qmos_program_name(system_name, h->name, sizeof h->name, utf8)) return 0;
    // with utf8 the name is shown in the system's own bytes, which lead back
    char back[sizeof h->name];
    h->name_unspellable = !utf8 && !qmos_script_name(system_name, back, sizeof back) ? 1 : 0;
    return 1;
}

int qmos_script_name(const char *system_name, char *buffer, int size) {
    if (!qmos_program_name(system_name, buffer, size, 0)) return 0;
    bool same = std::strchr(system_name, '\\') == nullptr;
    if (same && legacy(0)) {
        // "?" stands for what ISO 8859-1 cannot hold, and a broken sequence reads as another character
        const size_t n = std::strlen(buffer);
        std::string back(2 * n + 1, '\0');
        back.resize(latin1_to_utf8_into(buffer, back.data(), n));
        same = back == system_name;
    }
    if (!same) buffer[0] = 0;
    return same ? 1 : 0;
}

void qmos_precompose_path(const char *path, char *buffer, int size) {
    if (!buffer || size <= 0) return;
    size_t n = path ? strnlen(path, size_t(size) - 1) : 0;
    if (n) std::memcpy(buffer, path, n);
    buffer[n] = 0;
}

char *qmos_utf8_copy(const char *text, int utf8) {
    if (!text) return nullptr;
    if (legacy(utf8)) return latin1_to_utf8(text, 0);
    size_t n = std::strlen(text);
    if (n >= size_t(INT_MAX)) return nullptr;
    auto *copy = static_cast<char *>(qmos_alloc(int(n + 1), 0));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

FILE *qmos_fopen(const char *name, const char *mode, int utf8) {
    char native[PATH_MAX];
    if (!mode || !qmos_native_path(name, native, sizeof native, !utf8)) return nullptr;
    return open_waiting(native, mode);
}

int qmos_resources_dir(char *buffer, int size, int utf8) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = 0;
    char *slash = std::strrchr(exe, '/');
    if (!slash) return 0;
    if (slash == exe)
        slash[1] = 0; // a program in "/"
    else
        *slash = 0;
    return qmos_program_name(exe, buffer, size, utf8);
}

// ---------------------------------------------------------------------------------------------------
// File handles

namespace {

// The handle of a file just opened: its name and, for a regular file, its size. shown is the name the
// program gave (in its encoding), system_name the one the system opened.
qmos_filehandle *finish_open(qmos_filehandle *h, FILE *f, const char *shown, const char *system_name,
                             int utf8) {
    struct stat st;
    if (sys::fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) return fail(h, f);
    h->file = f;
    // the resolved path when it fits, else the name as given when that fits; never a cut one
    char resolved[PATH_MAX];
    if (!realpath(system_name, resolved) || !qmos_name_handle(h, resolved, utf8)) {
        if (h->flags & QMOS_OPEN_NATIVE)
            qmos_name_handle(h, system_name, utf8);
        else {
            h->name_unspellable = 0; // the name the program gave, which it spells
            fits_copy(h->name, sizeof h->name, shown);
        }
    }
    h->size = -1;
    // Only regular files have a size worth recording; pipes and devices are read until they end.
    if (S_ISREG(st.st_mode)) {
        if (fseeko(f, 0, SEEK_END) == 0) {
            h->size = int64_t(ftello(f));
            if (h->size < 0 || fseeko(f, 0, SEEK_SET) != 0) return fail(h, f);
        }
        return h;
    }
    // A pipe or FIFO waits for its other end. The description is the handle's own (an open of a name
    // makes a new one, /dev/stdout's too), so making it non-blocking touches no other program. Devices
    // keep the C library's buffer, whose failed writes (a full device) the close answers for.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        const int flags = fcntl(fileno(f), F_GETFL);
        if (flags >= 0 && fcntl(fileno(f), F_SETFL, flags | O_NONBLOCK) == 0) h->own_waits = 1;
    }
    return h;
}

} // namespace

qmos_filehandle *qmos_open_file(const char *name, int flags) {
    auto *h = static_cast<qmos_filehandle *>(qmos_alloc(int(sizeof(qmos_filehandle)), 1));
    if (!h) return nullptr;
    if (!name) return fail(h, nullptr);
    h->flags = flags;

    if (flags & QMOS_OPEN_NATIVE) {
        FILE *f = std::strlen(name) < PATH_MAX ? open_system(name, flags) : nullptr;
        if (!f) return fail(h, nullptr);
        return finish_open(h, f, name, name, flags & QMOS_OPEN_UTF8);
    }

    char progdir[PATH_MAX];
    if (std::strncmp(name, "PROGDIR:", 8) == 0) {
        const char *rest = name + 8;
        const int utf8 = flags & QMOS_OPEN_UTF8;
        if (!qmos_resources_dir(progdir, sizeof progdir, utf8)) return fail(h, nullptr);
        size_t len = std::strlen(progdir);
        if (*rest && len > 0 && progdir[len - 1] != '/') progdir[len++] = '/';
        if (len + std::strlen(rest) >= sizeof progdir) return fail(h, nullptr);
        std::strcpy(progdir + len, rest);
        name = progdir;
    }
    if (std::strncmp(name, "::std", 5) == 0) return open_standard(h, name, flags);
    if (std::strncmp(name, ":::chunk", 8) == 0) return open_region(h, name, flags);

    char native[PATH_MAX], system_name[PATH_MAX];
    const int utf8 = flags & QMOS_OPEN_UTF8;
    if (!qmos_native_path(name, native, sizeof native, 0) ||
        !qmos_native_path(native, system_name, sizeof system_name, !utf8))
        return fail(h, nullptr);
    FILE *f = open_system(system_name, flags);
    if (!f) return fail(h, nullptr);
    return finish_open(h, f, native, system_name, utf8);
}

qmos_filehandle *qmos_open_file_at(int folder, const char *base, int flags, int follow, const char *shown) {
    auto *h = static_cast<qmos_filehandle *>(qmos_alloc(int(sizeof(qmos_filehandle)), 1));
    if (!h) return nullptr;
    if (!base || !*base || std::strchr(base, '/') || !(flags & QMOS_OPEN_WRITE)) {
        errno = EINVAL;
        return fail(h, nullptr);
    }
    h->flags = flags | QMOS_OPEN_NATIVE;
    FILE *f = open_system(base, QMOS_OPEN_WRITE, folder, !follow);
    if (!f) return fail(h, nullptr);
    // the name shown is the caller's: a path through the folder's descriptor would name nothing later
    const std::string through = "/proc/self/fd/" + std::to_string(folder) + "/" + base;
    if (!finish_open(h, f, through.c_str(), through.c_str(), flags & QMOS_OPEN_UTF8)) return nullptr;
    h->flags = flags;
    if (shown) fits_copy(h->name, sizeof h->name, shown);
    return h;
}

namespace {
// A buffered write that failed on its way out (a full disk) leaves the error flag of the C stream set:
// the file then lacks bytes that were taken, however a later flush or the close goes. The standard
// streams are shared with the rest of the program and answer for their own flush only.
bool lost_writes(const qmos_filehandle *h) {
    return !h->standard_stream && (h->flags & (QMOS_OPEN_WRITE | QMOS_OPEN_READWRITE)) &&
           std::ferror(h->file);
}
} // namespace

int qmos_close_file(qmos_filehandle *h) {
    if (!h) return 0;
    int ok = 1;
    if (h->file) {
        const bool lost = lost_writes(h);
        ok = (h->standard_stream ? sys::fflush(h->file) == 0 : sys::fclose(h->file) == 0) && !lost;
    }
    qmos_free(h);
    return ok;
}

int64_t qmos_seek_file(qmos_filehandle *h, int64_t offset, int mode) {
    const int64_t previous = h->position;
    int64_t base;
    switch (mode) {
    case 0: base = h->position; break;
    case 1: base = 0; break;
    case 2:
        if (h->size < 0) return -1;
        base = h->size;
        break;
    default: return -1;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target)) return -1;
    if (target < 0) target = 0;
    const bool clamp = h->linked_region || (h->flags & (QMOS_OPEN_WRITE | QMOS_OPEN_READWRITE));
    if (clamp && h->size >= 0 && target > h->size) target = h->size;
    // Files of unknown size cannot move: staying where they are is the only seek they take.
    if (h->size < 0) return target == h->position ? previous : -1;
    if (h->file && fseeko(h->file, off_t(h->region_offset + target), SEEK_SET) != 0) return -1;
    h->position = target;
    h->last_was_write = 0;
    h->at_end = 0;
    h->read_error = 0;
    return previous;
}

int64_t qmos_read_file(qmos_filehandle *h, void *buffer, int64_t n) {
    if (n <= 0 || !h->file) return 0;
    if (h->linked_region) {
        const int64_t left = h->size - h->position;
        if (left <= 0) return 0;
        if (n > left) n = left;
    }
    if (h->last_was_write) resync(h);
    h->last_was_write = 0;
    if (quit_before_read(h)) return failed_read(h, true);
    const bool had_error = std::ferror(h->file);
    bool quit = false;
    size_t got = 0;
    do
        got += sys::fread(static_cast<char *>(buffer) + got, 1, size_t(n) - got, h->file);
    while (got < size_t(n) && read_again(h, had_error, &quit));
    h->position += int64_t(got);
    if (int64_t(got) < n) {
        if (quit || !std::feof(h->file)) return failed_read(h, quit);
        h->at_end = 1;
    }
    h->read_error = 0;
    return int64_t(got);
}

int qmos_getc_file(qmos_filehandle *h) {
    if (!h->file || (h->linked_region && h->position >= h->size)) return -1;
    if (h->last_was_write) resync(h);
    h->last_was_write = 0;
    if (quit_before_read(h)) return int(failed_read(h, true));
    const bool had_error = std::ferror(h->file);
    bool quit = false;
    int c;
    while ((c = std::fgetc(h->file)) == EOF && read_again(h, had_error, &quit)) {
    }
    if (c == EOF) {
        if (quit || !std::feof(h->file)) return int(failed_read(h, quit));
        h->at_end = 1;
        h->read_error = 0;
        return -1;
    }
    h->read_error = 0;
    h->position++;
    return c;
}

int64_t qmos_write_file(qmos_filehandle *h, const void *data, int64_t n) {
    if (n <= 0 || !h->file || h->linked_region) return 0;
    if (!h->last_was_write) resync(h);
    h->last_was_write = 1;
    const size_t put = h->own_waits ? write_watched(h, static_cast<const char *>(data), size_t(n))
                                    : sys::fwrite(data, 1, size_t(n), h->file);
    h->position += int64_t(put);
    if (h->size >= 0 && h->position > h->size) h->size = h->position;
    return int64_t(put);
}

int qmos_putc_file(qmos_filehandle *h, int c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return qmos_write_file(h, &byte, 1) == 1;
}

int qmos_flush_file(qmos_filehandle *h) {
    if (!h->file) return 1;
    return sys::fflush(h->file) == 0 && !lost_writes(h);
}

int qmos_eof_file(qmos_filehandle *h) {
    if (h->read_error) return 0; // the bytes after a failed read are unknown, not gone
    if (h->size >= 0) return h->position >= h->size;
    if (!h->at_end && h->file && !(h->flags & (QMOS_OPEN_WRITE | QMOS_OPEN_READWRITE))) look_ahead(h);
    return h->at_end;
}

int64_t qmos_file_size(qmos_filehandle *h) {
    return h->size;
}

void qmos_stat_info(const struct stat *st, qmFileInfo *info) {
    static const struct {
        mode_t bit;
        int flag;
    } map[] = {{S_IRUSR, FILEATTR_READ_USR}, {S_IWUSR, FILEATTR_WRITE_USR}, {S_IXUSR, FILEATTR_EXECUTE_USR},
               {S_IRGRP, FILEATTR_READ_GRP}, {S_IWGRP, FILEATTR_WRITE_GRP}, {S_IXGRP, FILEATTR_EXECUTE_GRP},
               {S_IROTH, FILEATTR_READ_OTH}, {S_IWOTH, FILEATTR_WRITE_OTH}, {S_IXOTH, FILEATTR_EXECUTE_OTH}};
    info->is_directory = S_ISDIR(st->st_mode) ? 1 : 0;
    info->size = int64_t(st->st_size);
    info->flags = 0;
    for (const auto &m : map)
        if (st->st_mode & m.bit) info->flags |= m.flag;
    info->comment[0] = 0;
    info->times[0] = int(st->st_atime);
    info->times[1] = int(st->st_mtime);
    info->times[2] = int(st->st_ctime);
}

int qmos_examine_file(qmos_filehandle *h, qmFileInfo *info) {
    struct stat st;
    // a standard stream by its fixed number: the C library's stream of it may be one of ours, which has
    // no descriptor of its own (qmos_watch_standard_streams)
    const int fd = !h->file              ? -1
                   : !h->standard_stream ? fileno(h->file)
                   : h->file == stdin    ? STDIN_FILENO
                   : h->file == stdout   ? STDOUT_FILENO
                                         : STDERR_FILENO;
    if (fd >= 0 && sys::fstat(fd, &st) == 0) {
        qmos_stat_info(&st, info);
    } else {
        std::memset(info, 0, sizeof *info);
        info->flags = FILEATTR_READ_USR;
    }
    if (h->linked_region) {
        info->is_directory = 0;
        info->size = h->size;
    }
    info->full_path = h->name_unspellable ? "" : h->name;
    info->path_unspellable = h->name_unspellable;
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Environment

char *qmos_getenv(const char *name) {
    const char *value = name ? std::getenv(name) : nullptr;
    if (!value) return nullptr;
    size_t n = std::strlen(value);
    if (n >= size_t(INT_MAX)) return nullptr;
    auto *copy = static_cast<char *>(qmos_alloc(int(n + 1), 0));
    if (copy) std::memcpy(copy, value, n + 1);
    return copy;
}

int qmos_setenv(const char *name, const char *value) {
    if (!name || !value || setenv(name, value, 1) != 0) return qmos_err::ERR_SETENV;
    return 0;
}

int qmos_unsetenv(const char *name) {
    if (name) unsetenv(name);
    return 0;
}
