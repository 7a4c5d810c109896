// Starting other programs. Every child comes from posix_spawn with file actions (never a hand-made fork
// or the C library's system()), and a directory option is a file action too, so the player's own
// current directory never moves. Runner threads watch asynchronous children for the dos library.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <strings.h>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_programs.h"

extern char **environ;

namespace {

bool ends_with_ci(const char *name, const char *ext) {
    const size_t n = std::strlen(name), e = std::strlen(ext);
    return n >= e && strcasecmp(name + n - e, ext) == 0;
}

const char *file_part_of(const char *name) {
    const char *p = name;
    for (const char *c = name; *c; c++)
        if (*c == '/') p = c + 1;
    return p;
}

// Children that nobody waits for are reaped by a small detached thread each, so none stays a zombie.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] {
            int status;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        int status;
        waitpid(pid, &status, WNOHANG);
    }
}

// Reaps the child when it has ended: 1, or 1 also when it is none of ours; 0 while it runs.
int reap_if_ended(pid_t pid) {
    int status;
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == 0) return 0;
        if (got > 0 || errno != EINTR) return 1;
    }
}

struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

// argv[0] is searched on PATH when search is set. 0, or 1579.
int spawn(const std::vector<std::string> &args, bool search, const std::string &redirect, const char *dir,
          int pipe_read, int pipe_write, pid_t *pid) {
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    FileActions f;
    if (!redirect.empty()) {
        posix_spawn_file_actions_addopen(&f.fa, 1, redirect.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&f.fa, 1, 2);
    }
    if (pipe_write >= 0) {
        posix_spawn_file_actions_addclose(&f.fa, pipe_read);
        posix_spawn_file_actions_adddup2(&f.fa, pipe_write, 1);
        posix_spawn_file_actions_addclose(&f.fa, pipe_write);
    }
    if (dir && *dir) posix_spawn_file_actions_addchdir_np(&f.fa, dir);
    pid_t child = 0;
    // a signal the player ignores for itself alone acts in the program as it would anywhere else
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    qmos_child_signal_defaults(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    const int rc = search ? posix_spawnp(&child, argv[0], &f.fa, &attr, argv.data(), environ)
                          : posix_spawn(&child, argv[0], &f.fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return ERR_EXECUTE;
    *pid = child;
    return 0;
}

} // namespace

int qmos_split_arguments(const char *program, const char *text, std::vector<std::string> *argv,
                         std::string *redirect) {
    argv->clear();
    redirect->clear();
    argv->emplace_back(program);
    const char *p = text ? text : "";
    bool want_redirect = false;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (!*p) break;
        std::string word;
        if (*p == '"') {
            const char *close = std::strchr(p + 1, '"');
            if (!close) return ERR_WRONGUSAGE;
            word.assign(p + 1, close);
            p = close + 1;
        } else {
            const char *s = p;
            while (*p && *p != ' ' && *p != '\t') p++;
            word.assign(s, p);
            if (!want_redirect && word[0] == '>') {
                if (word.size() > 1) *redirect = word.substr(1);
                else want_redirect = true;
                continue;
            }
        }
        if (want_redirect) {
            *redirect = word;
            want_redirect = false;
            continue;
        }
        if (int(argv->size()) >= QMOS_MAX_ARGS - 1) return ERR_WRONGUSAGE;
        argv->push_back(std::move(word));
    }
    if (want_redirect) return ERR_WRONGUSAGE;
    return 0;
}

std::string qmos_shell_quote(const char *text) {
    std::string out = "'";
    for (const char *c = text; *c; c++) {
        if (*c == '\'') out += "'\\''";
        else out += *c;
    }
    out += '\'';
    return out;
}

int qmos_open_file_default(const char *name) {
    pid_t pid;
    if (spawn({"xdg-open", name}, true, std::string(), nullptr, -1, -1, &pid)) return ERR_EXECUTE;
    reap_later(pid);
    return 0;
}

int qmos_run_program(const char *arguments, const char *program, const char *directory, int flags,
                     qmos_RunState *run, pid_t *pid, int *output_fd) {
    if (output_fd) *output_fd = -1;
    if (!program || !*program) return ERR_WRONGUSAGE;
    const size_t len = std::strlen(program);
    const bool is_app = len > 5 && ends_with_ci(program, ".app");
    const bool force = (flags & QMOS_RUN_FORCE) != 0;
    if (!force && std::strchr(file_part_of(program), '.') && !is_app && !(len > 5 && ends_with_ci(program, ".exe")))
        return qmos_open_file_default(program) ? ERR_EXECUTE : 0;
    if (run || (flags & QMOS_RUN_DIRECT) || (is_app && !force)) {
        std::vector<std::string> argv;
        std::string redirect;
        if (int rc = qmos_split_arguments(program, arguments, &argv, &redirect)) return rc;
        int fds[2] = {-1, -1};
        if (run && run->want_output) {
            if (pipe2(fds, O_CLOEXEC) != 0) return ERR_PIPE;
            fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        }
        pid_t child = 0;
        const int rc = spawn(argv, true, redirect, directory, fds[0], fds[1], &child);
        if (fds[1] >= 0) close(fds[1]);
        if (rc) {
            if (fds[0] >= 0) close(fds[0]);
            return rc;
        }
        if (pid) *pid = child;
        if (run) {
            if (output_fd) *output_fd = fds[0];
            else if (fds[0] >= 0) close(fds[0]);
        } else {
            reap_later(child);
        }
        return 0;
    }
    // Through the shell: the program is one quoted word, the argument text follows as given.
    std::string command = qmos_shell_quote(program);
    if (arguments && *arguments) {
        command += ' ';
        command += arguments;
    }
    pid_t child = 0;
    if (spawn({"/bin/sh", "-c", command}, false, std::string(), directory, -1, -1, &child)) return ERR_EXECUTE;
    if (pid) *pid = child;
    if ((flags & QMOS_RUN_CALLER_WAITS) && pid) return 0;
    if (qmos_wait_program(child, -1) == QMOS_WAIT_QUIT) {
        qmos_leave_program(child);
        return ERR_USERABORT;
    }
    return 0;
}

int qmos_wait_program(pid_t pid, int ms) {
    if (reap_if_ended(pid)) return 1;
    // the C library's declaration lacks C linkage in some versions: the system call itself
    const int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        const int ready = qmos_wait_ready(fd, QMOS_WAIT_READ, ms);
        close(fd);
        if (ready == QMOS_WAIT_QUIT) return QMOS_WAIT_QUIT;
        return reap_if_ended(pid);
    }
    // a system without process descriptors: the child is looked at every 10 ms
    const double end = qmos_seconds_now() + ms / 1000.0;
    for (;;) {
        const double left = (end - qmos_seconds_now()) * 1000;
        const int slice = ms < 0 || left > 10 ? 10 : left > 0 ? int(left) : 0;
        if (qmos_wait_ready(-1, 0, slice) == QMOS_WAIT_QUIT) return QMOS_WAIT_QUIT;
        if (reap_if_ended(pid)) return 1;
        if (ms >= 0 && slice < 10) return 0;
    }
}

void qmos_leave_program(pid_t pid) {
    reap_later(pid);
}

int qmos_run_command(const char *program, const char *arguments, const char *directory, int flags) {
    return qmos_run_program(arguments, program, directory, flags, nullptr, nullptr, nullptr);
}

namespace {

// The most one output notification carries: a program that writes without pause is read in pieces.
constexpr size_t kOutputPiece = 65536;
// At the program's end, at most this many pieces are still read from a pipe that others keep open.
constexpr int kDrainPieces = 16;

// The output pipe of a run as its runner reads it.
struct OutputPipe {
    int fd = -1;
    bool open = false;
    std::string carry;          // the start of a UTF-8 sequence whose rest has not come yet
    const void *last = nullptr; // the block of the last notification posted (compared, never read)
};

// The length of the text without an incomplete UTF-8 sequence at its end: a character cut between two
// reads waits for its rest instead of reaching the script in two broken halves.
size_t complete_length(const std::string &text) {
    const size_t n = text.size();
    for (size_t back = 1; back <= 3 && back <= n; back++) {
        const auto b = static_cast<unsigned char>(text[n - back]);
        if ((b & 0xC0) == 0x80) continue; // a continuation byte: its lead is further back
        const size_t need = b >= 0xF0 && b <= 0xF4  ? 4
                            : b >= 0xE0 && b < 0xF0 ? 3
                            : b >= 0xC2 && b < 0xE0 ? 2
                                                    : 1;
        return back < need ? n - back : n;
    }
    return n;
}

void post_output(qmos_RunState *r, OutputPipe &p, const std::string &text) {
    if (text.empty() || text.size() >= size_t(INT_MAX) - sizeof(qmos_RunOutput) - 1) return;
    auto *out = static_cast<qmos_RunOutput *>(qmos_alloc(int(sizeof(qmos_RunOutput) + text.size() + 1), 0));
    if (!out) return;
    out->owner = r->owner;
    out->text = reinterpret_cast<char *>(out + 1);
    out->length = int(text.size());
    std::memcpy(out->text, text.data(), text.size());
    out->text[text.size()] = 0;
    qmidinfo obj{0, out};
    if (qmos_post_event(QMOS_EVENT_RUN_OUTPUT, &obj, 0, 1, 0, 1))
        p.last = out;
    else
        qmos_free(out);
}

// Reads what the pipe holds, up to one piece, and posts it as one notification 12; with flush set an
// incomplete character at the end goes too (nothing more will come for it). Returns the bytes read;
// p.open turns false at the pipe's end.
size_t collect_output(qmos_RunState *r, OutputPipe &p, bool flush) {
    std::string got = std::move(p.carry);
    p.carry.clear();
    size_t read_now = 0;
    char block[4096];
    while (got.size() < kOutputPiece) {
        const size_t want =
            kOutputPiece - got.size() < sizeof block ? kOutputPiece - got.size() : sizeof block;
        const ssize_t n = read(p.fd, block, want);
        if (n > 0) {
            got.append(block, size_t(n));
            read_now += size_t(n);
            continue;
        }
        if (n == 0)
            p.open = false;
        else if (errno == EINTR)
            continue;
        break;
    }
    const size_t keep = flush || !p.open ? got.size() : complete_length(got);
    p.carry.assign(got, keep, std::string::npos);
    got.resize(keep);
    post_output(r, p, got);
    return read_now;
}

void runner_wait(qmos_RunState *r, pid_t pid, int fd) {
    OutputPipe pipe;
    pipe.fd = fd;
    pipe.open = fd >= 0;
    while (!r->quit.load()) {
        if (r->exited.load()) {
            usleep(10000);
            continue;
        }
        // One notification at a time: until the main thread has taken the last one the pipe is left to
        // fill, and a program that writes faster than the script reads waits for it.
        if (pipe.open && !(pipe.last && qmos_event_queued(QMOS_EVENT_RUN_OUTPUT, pipe.last))) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 10);
            collect_output(r, pipe, false);
        } else {
            usleep(10000);
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // what the program wrote before its end, and the rest of a cut character
            for (int i = 0; pipe.open && i < kDrainPieces; i++)
                if (collect_output(r, pipe, true) == 0) break;
            post_output(r, pipe, pipe.carry);
            pipe.carry.clear();
            const int code = WIFEXITED(status) ? (WEXITSTATUS(status) & 0xFF)
                                               : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
            r->exit_code.store(code);
            r->exited.store(true);
            qmidinfo obj{0, r->owner};
            qmos_post_event(QMOS_EVENT_RUN_EXITED, &obj, code, 2, 0, 1);
        }
    }
    if (fd >= 0) close(fd);
    if (!r->exited.load()) reap_later(pid);
}

} // namespace

int qmos_run_async_program(qmos_RunState *run) {
    pid_t pid = 0;
    int fd = -1;
    if (qmos_run_program(run->arguments.c_str(), run->program.c_str(), run->directory.c_str(),
                         run->flags | QMOS_RUN_DIRECT | QMOS_RUN_FORCE, run, &pid, &fd))
        return ERR_THREAD;
    try {
        run->runner = std::thread(runner_wait, run, pid, fd);
    } catch (...) {
        if (fd >= 0) close(fd);
        reap_later(pid);
        return ERR_THREAD;
    }
    return 0;
}

void qmos_stop_run_thread(qmos_RunState *run) {
    run->quit.store(true);
    if (run->runner.joinable()) run->runner.join();
}

int qmos_temp_file_with_suffix(const char *suffix, std::string *path) {
    std::string keep;
    if (suffix && suffix[0] == '.' && suffix[1]) {
        keep = suffix;
        for (size_t i = 1; i < keep.size(); i++) {
            const char c = keep[i];
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
                keep.clear();
                break;
            }
        }
        if (keep.size() > 32) keep.clear();
    }
    std::string dir = qmos_get_temp_dir();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string made = dir + "quillmere.XXXXXX" + keep;
    std::vector<char> buf(made.begin(), made.end());
    buf.push_back(0);
    const int fd = mkostemps(buf.data(), int(keep.size()), O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    *path = buf.data();
    return 1;
}
