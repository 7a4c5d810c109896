// Whole new contents for files: the new bytes go into a hidden file beside the target, in the folder a
// descriptor holds from the open to the close, and when they are complete the hidden file is renamed
// over the target, or, where a new file could not be everything the old one was (asked again at that
// moment), copied into the target in place. So a failed write leaves the old file whole either way.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_sys.h"
#include "os/qmos_locale.h"
#include "os/replacement_checks.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <memory>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

using qmos_replace::give_old_properties;
using qmos_replace::replace_or_keep;

struct qmos_replacement {
    int folder = -1;       // the target's folder, held from the open to the close
    std::string target;    // the target's name in the folder (system bytes)
    std::string temp;      // the new file's hidden name in the folder; empty when it was made elsewhere
    int removal = 0;       // the new file's removal, should the player end before the close
    bool existed = false;  // an old file is at stake
    bool in_place = false; // the old file is written in place at the close, whatever the folder allows
    int reached = -1;      // a target reached through a link of /proc: a descriptor that only holds it
    struct stat old {};    // the old file at the open
};

namespace {

constexpr int kMaxLinks = 40; // as many as the system follows in one open

// The system name that qmos_open_file would open; false when it does not fit.
bool system_name_of(const char *name, int flags, char (&out)[PATH_MAX]) {
    char joined[PATH_MAX], native[PATH_MAX];
    if (flags & QMOS_OPEN_NATIVE) {
        const size_t n = std::strlen(name);
        if (n >= sizeof out) return false;
        std::memcpy(out, name, n + 1);
        return true;
    }
    if (std::strncmp(name, "PROGDIR:", 8) == 0) {
        if (!qmos_resources_dir(joined, sizeof joined, flags & QMOS_OPEN_UTF8)) return false;
        const size_t len = std::strlen(joined);
        const bool slash = name[8] && len > 0 && joined[len - 1] != '/';
        if (len + slash + std::strlen(name + 8) >= sizeof joined) return false;
        if (slash) joined[len] = '/';
        std::strcpy(joined + len + slash, name + 8);
        name = joined;
    }
    return qmos_native_path(name, native, sizeof native, 0) &&
           qmos_native_path(native, out, sizeof out, !(flags & QMOS_OPEN_UTF8));
}

// A system name as its folder ("." when it has none) and its last component; false for a name that ends
// in "/", which names a folder.
bool split_name(const char *name, std::string *folder, std::string *base) {
    const char *slash = std::strrchr(name, '/');
    if (!slash) {
        *folder = ".";
        *base = name;
        return !base->empty();
    }
    if (!slash[1]) return false;
    *folder = slash == name ? std::string("/") : std::string(name, size_t(slash - name));
    *base = slash + 1;
    return true;
}

int open_folder(int at, const std::string &folder) {
    return sys::openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool on_proc(int folder) {
    struct statfs fs {};
    return sys::fstatfs(folder, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows symbolic links from the entry base of the held folder as an open follows them, each link's
// text relative to the folder it lies in. Afterwards *folder and *base name the entry the links lead to
// and *st describes it; *exists is false when nothing is there yet (the file a link names, not made
// yet). A link of /proc (a descriptor's, /proc/self/fd/1 behind /dev/stdout) leads where the system
// says, not where its text does: *magic then tells, and *st is the link's own status. False with errno
// when a link cannot be read, leads through a folder that does not open, or is one too many.
bool follow_links(int *folder, std::string *base, struct stat *st, bool *exists, bool *magic) {
    *magic = false;
    for (int links = 0;; links++) {
        *exists = sys::fstatat(*folder, base->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!*exists) return errno == ENOENT;
        if (!S_ISLNK(st->st_mode)) return true;
        if (on_proc(*folder)) {
            *magic = true;
            return true;
        }
        char text[PATH_MAX];
        const ssize_t n = sys::readlinkat(*folder, base->c_str(), text, sizeof text - 1);
        if (links == kMaxLinks || n <= 0) {
            if (n >= 0) errno = links == kMaxLinks ? ELOOP : ENOENT;
            return false;
        }
        text[n] = 0;
        std::string next_folder;
        if (!split_name(text, &next_folder, base)) {
            errno = EISDIR;
            return false;
        }
        const int next = open_folder(text[0] == '/' ? AT_FDCWD : *folder, next_folder);
        if (next < 0) return false;
        sys::close(*folder);
        *folder = next;
    }
}

// The standard stream (1 or 2) whose descriptor the entry base of a folder of /proc is, where that is
// the program's own table of descriptors; else 0.
int own_standard_stream(int folder, const std::string &base) {
    if (base != "1" && base != "2") return 0;
    struct stat dir {
    }, own{};
    if (sys::fstat(folder, &dir) != 0) return 0;
    for (const char *table : {"/proc/self/fd", "/proc/thread-self/fd"})
        if (stat(table, &own) == 0 && own.st_dev == dir.st_dev && own.st_ino == dir.st_ino)
            return base[0] - '0';
    return 0;
}

// A new file of the given permissions in the folder, ".<name>.XXXXXX", made exclusively, open for reading
// and writing (its bytes may have to be copied into the target at the end); -1 with errno.
int create_hidden(int folder, const std::string &name, mode_t mode, std::string *made) {
    // a name of the system's longest still leaves room for the dot and the suffix
    const std::string base = name.substr(0, 200);
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return -1;
        std::string candidate = "." + base + ".";
        for (unsigned char c : random)
            candidate += letters[c % (sizeof letters - 1)];
        const int fd =
            sys::openat(folder, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            *made = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// A private file without a name in the temporary directory, for the bytes of a target that is written in
// place where no hidden file can be made beside it; -1 with errno.
int create_unnamed() {
    char native[PATH_MAX];
    if (!qmos_native_path(qmos_get_temp_dir(), native, sizeof native, 0)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = sys::open(native, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // a file system without unnamed files: a private name, taken away at once
    const int dir = open_folder(AT_FDCWD, native);
    if (dir < 0) return -1;
    std::string name;
    const int made = create_hidden(dir, "quillmere", 0600, &name);
    if (made >= 0) sys::unlinkat(dir, name.c_str(), 0);
    sys::close(dir);
    return made;
}

// No room for one more file where it was to be made (no block or no inode left, a quota).
bool no_room(int error) {
    return error == ENOSPC || error == EDQUOT;
}

void remove_new_file(qmos_replacement *r) {
    if (r->temp.empty()) return;
    sys::unlinkat(r->folder, r->temp.c_str(), 0);
    qmos_forget_registered(r->removal);
}

struct Dropper {
    void operator()(qmos_replacement *r) const {
        if (r->folder >= 0) sys::close(r->folder);
        if (r->reached >= 0) sys::close(r->reached);
        delete r;
    }
};
using Held = std::unique_ptr<qmos_replacement, Dropper>;

// The handle of a new file the caller writes (fd is taken over); null with errno.
qmos_filehandle *handle_of(int fd, int flags) {
    auto *h = static_cast<qmos_filehandle *>(qmos_alloc(int(sizeof(qmos_filehandle)), 1));
    FILE *f = h ? sys::fdopen(fd, "wb") : nullptr;
    if (!f) {
        const int why = h ? errno : ENOMEM;
        sys::close(fd);
        qmos_free(h);
        errno = why;
        return nullptr;
    }
    h->file = f;
    h->flags = flags;
    return h;
}

// The full name of the entry base of the held folder, as the handle shows it (the folder's own path,
// which /proc knows, joined to the name).
void show_name(qmos_filehandle *h, int folder, const std::string &base, int flags) {
    char dir[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(folder)).c_str(), dir, sizeof dir - 1);
    std::string full = base;
    if (n > 0 && dir[0] == '/') full = std::string(dir, size_t(n)) + (dir[n - 1] == '/' ? "" : "/") + base;
    qmos_name_handle(h, full.c_str(), flags & QMOS_OPEN_UTF8);
}

// The target itself, opened to be written in place now (what is no plain file, or the last resort).
int open_in_place_now(qmos_replacement *r, int flags, bool follow, qmos_filehandle **out) {
    *out = qmos_open_file_at(r->folder, r->target.c_str(), flags & (QMOS_OPEN_WRITE | QMOS_OPEN_UTF8), follow,
                             nullptr);
    return *out ? 1 : -1;
}

} // namespace

int qmos_open_replacement_at(int folder, const char *base, int flags, int new_mode, qmos_filehandle **out,
                             qmos_replacement **replacement) {
    *out = nullptr;
    *replacement = nullptr;
    flags = (flags & QMOS_OPEN_UTF8) | QMOS_OPEN_WRITE;
    if (!base || !*base || std::strchr(base, '/')) {
        errno = EINVAL;
        return -1;
    }
    Held r(new (std::nothrow) qmos_replacement);
    if (!r) {
        errno = ENOMEM;
        return -1;
    }
    r->target = base;
    r->folder = sys::dup_cloexec(folder);
    struct stat st {};
    bool exists = false, magic = false;
    if (r->folder < 0 || !follow_links(&r->folder, &r->target, &st, &exists, &magic)) return -1;
    if (magic) {
        // a descriptor's link: what it leads to, however the system finds it
        if (sys::fstatat(r->folder, r->target.c_str(), &st, 0) != 0) return -1;
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // the program's own output, redirected to a file, goes on where the program's lines go
        const int stream = own_standard_stream(r->folder, r->target);
        if (stream && S_ISREG(st.st_mode) && (fcntl(stream, F_GETFL) & O_ACCMODE) != O_RDONLY) {
            *out = qmos_open_file(stream == 1 ? "::stdout" : "::stderr", QMOS_OPEN_WRITE);
            return *out ? 1 : -1;
        }
        if (!S_ISREG(st.st_mode)) return open_in_place_now(r.get(), flags, true, out);
        if (sys::faccessat(r->folder, r->target.c_str(), W_OK, AT_EACCESS) != 0) return -1;
        r->reached = sys::openat(r->folder, r->target.c_str(), O_PATH | O_CLOEXEC);
        if (r->reached < 0) return -1;
        r->in_place = true;
    } else if (exists) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // a device, a FIFO, a socket: written where it is
        if (!S_ISREG(st.st_mode)) return open_in_place_now(r.get(), flags, false, out);
        const int answer = replace_or_keep(r->folder, r->target, st);
        if (answer < 0) return -1;
        r->in_place = answer == 0;
    }
    r->existed = exists;
    r->old = st;

    // nothing is made in a folder of /proc
    int fd =
        r->reached < 0 ? create_hidden(r->folder, r->target, exists ? 0600 : mode_t(new_mode), &r->temp) : -1;
    if (fd >= 0) {
        r->removal = qmos_remove_at_exit_in(r->folder, r->temp.c_str());
    } else {
        // a folder the player may not create in, or no room left in it, still lets it write a file it may
        // write: the bytes wait in the temporary directory until they are whole
        const int why = r->reached < 0 ? errno : EACCES;
        if (!exists || (why != EACCES && why != EPERM && !no_room(why))) {
            errno = why;
            return -1;
        }
        r->in_place = true;
        fd = create_unnamed();
        // with no room there either, the old file is written as OpenFile writes it
        if (fd < 0) return open_in_place_now(r.get(), flags, r->reached >= 0, out);
    }
    if (exists && !r->in_place && !give_old_properties(fd, r->folder, r->target, st)) {
        r->in_place = true;
    }
    *out = handle_of(fd, flags);
    if (!*out) {
        remove_new_file(r.get());
        return -1;
    }
    show_name(*out, r->folder, r->target, flags);
    *replacement = r.release();
    return 1;
}

int qmos_open_replacement(const char *name, int flags, int new_mode, qmos_filehandle **out,
                          qmos_replacement **replacement) {
    *out = nullptr;
    *replacement = nullptr;
    if (!name) return 0;
    if (!*name) { // names no file: none is made for it anywhere
        errno = ENOENT;
        return -1;
    }
    if (!(flags & QMOS_OPEN_NATIVE) &&
        (std::strncmp(name, "::std", 5) == 0 || std::strncmp(name, ":::chunk", 8) == 0))
        return 0;
    char given[PATH_MAX];
    std::string folder, base;
    if (!system_name_of(name, flags, given)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!split_name(given, &folder, &base)) return 0;
    const int held = open_folder(AT_FDCWD, folder);
    if (held < 0) return -1;
    const int answer = qmos_open_replacement_at(held, base.c_str(), flags, new_mode, out, replacement);
    const int why = errno;
    sys::close(held);
    // the name the handle shows: the file's full path where it resolves, else the name as given, unless
    // that reaches the folder through a descriptor's link, which names nothing once the descriptor is gone
    char resolved[PATH_MAX];
    const bool full = answer > 0 && !(*out)->standard_stream && realpath(given, resolved);
    if (answer > 0 && !(*out)->standard_stream && (full || std::strncmp(given, "/proc/", 6) != 0))
        qmos_name_handle(*out, full ? resolved : given, flags & QMOS_OPEN_UTF8);
    errno = why;
    return answer;
}

namespace {

// The caller's mode and times for the file it made, as far as the system lets the player give them.
void give_attributes(int fd, const qmos_made_attributes *a) {
    if (!a) return;
    if (a->give_mode) (void)!sys::fchmod(fd, mode_t(a->mode & 07777));
    if (a->give_times) {
        const timespec times[2] = {{time_t(a->access_seconds), long(a->access_nanoseconds)},
                                   {time_t(a->modify_seconds), long(a->modify_nanoseconds)}};
        (void)!sys::futimens(fd, times);
    }
}

enum class Placed {
    renamed,  // the new file has the name
    written,  // its bytes are in the old file
    refused,  // whole, but the name cannot be given it nor the old file written
    cut_short // the bytes did not all reach the disk: the old file is as it was
};

bool full(int error) {
    return no_room(error) || error == EFBIG;
}

// Copies the whole new file into the old one in place. Room for all of it is asked first, so that a full
// disk leaves the old file as it was; only a failing disk can leave it cut after that.
Placed copy_in_place(int from, int to, const qmos_made_attributes *a) {
    struct stat made {
    }, old{};
    if (sys::fstat(from, &made) != 0 || sys::fstat(to, &old) != 0 || !S_ISREG(old.st_mode)) return Placed::refused;
    const off_t size = made.st_size;
    if (size > old.st_size && sys::fallocate(to, FALLOC_FL_KEEP_SIZE, old.st_size, size - old.st_size) != 0 &&
        full(errno))
        return Placed::cut_short;
    static thread_local char buffer[65536];
    for (off_t at = 0; at < size;) {
        const ssize_t got = sys::pread(from, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return Placed::cut_short;
        for (ssize_t put = 0; put < got;) {
            const ssize_t n = sys::pwrite(to, buffer + put, size_t(got - put), at + put);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Placed::cut_short;
            put += n;
        }
        at += got;
    }
    if (size < old.st_size && sys::ftruncate(to, size) != 0) return Placed::cut_short;
    give_attributes(to, a);
    return sys::fdatasync(to) == 0 || errno == EINVAL ? Placed::written : Placed::cut_short;
}

// Opens the entry of the held folder for a copy in place, links not followed; a FIFO put there does not
// hold the player.
int open_target(const qmos_replacement &r, int extra) {
    return sys::openat(r.folder, r.target.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra,
                  mode_t(r.old.st_mode & 07777));
}

Placed copied(int from, int to, const qmos_made_attributes *a) {
    if (to < 0) return Placed::refused;
    const Placed placed = copy_in_place(from, to, a);
    sys::close(to);
    return placed;
}

bool changed(const struct stat &now, const struct stat &then) {
    return now.st_dev != then.st_dev || now.st_ino != then.st_ino ||
           now.st_ctim.tv_sec != then.st_ctim.tv_sec || now.st_ctim.tv_nsec != then.st_ctim.tv_nsec;
}

// Puts the whole new file (staged) in the target's place: what the open checked is checked again now,
// and where the target can no longer be replaced, or the system refuses the rename, its bytes go into
// the old file in place.
Placed place(qmos_replacement *r, int staged, const qmos_made_attributes *a) {
    if (r->reached >= 0)
        return copied(staged,
                      sys::open(("/proc/self/fd/" + std::to_string(r->reached)).c_str(),
                           O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC),
                      a);
    struct stat st {};
    const bool there = sys::fstatat(r->folder, r->target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return Placed::refused;
    bool rename_it = !r->temp.empty();
    if (there && S_ISREG(st.st_mode)) {
        if (rename_it) {
            const int answer = replace_or_keep(r->folder, r->target, st);
            if (answer < 0) return Placed::refused;
            // another file than the one at the open, or one changed since, gives its properties again
            rename_it = answer > 0 && (r->existed && !r->in_place && !changed(st, r->old)
                                           ? true
                                           : give_old_properties(staged, r->folder, r->target, st));
        }
    } else if (there && !S_ISLNK(st.st_mode)) {
        return Placed::refused; // a folder or a device took the name meanwhile
    } else if (!rename_it) {
        // the old file went meanwhile, and the new bytes wait elsewhere: a new file of the old one's mode
        return there ? Placed::refused : copied(staged, open_target(*r, O_CREAT | O_EXCL), a);
    }
    if (rename_it) {
        give_attributes(staged, a);
        // the new data is on the disk before it takes the old file's name, so that a crash leaves one of
        // the two whole
        if (r->existed && sys::fsync(staged) != 0) return Placed::cut_short;
        if (sys::renameat(r->folder, r->temp.c_str(), r->folder, r->target.c_str()) == 0) return Placed::renamed;
        if (!there || !S_ISREG(st.st_mode)) return Placed::refused;
    }
    return copied(staged, open_target(*r, 0), a);
}

} // namespace

int qmos_finish_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep, int *not_placed,
                            const qmos_made_attributes *attributes) {
    if (not_placed) *not_placed = 0;
    if (!replacement) {
        // written in place from the start: the attributes go to the file itself, after its last byte
        if (keep && attributes && handle && handle->file && !handle->standard_stream &&
            sys::fflush(handle->file) == 0)
            give_attributes(fileno(handle->file), attributes);
        return qmos_close_file(handle);
    }
    Held r(replacement);
    int staged = -1;
    if (keep && handle && handle->file && sys::fflush(handle->file) == 0 && !std::ferror(handle->file))
        staged = fcntl(fileno(handle->file), F_DUPFD_CLOEXEC, 0);
    const int closed = qmos_close_file(handle);
    const Placed placed = staged >= 0 && closed ? place(r.get(), staged, attributes) : Placed::cut_short;
    if (staged >= 0) sys::close(staged);
    if (placed == Placed::renamed)
        qmos_forget_registered(r->removal);
    else
        remove_new_file(r.get());
    if (placed == Placed::refused && not_placed) *not_placed = 1;
    return placed == Placed::renamed || placed == Placed::written ? 1 : 0;
}

int qmos_close_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep) {
    return qmos_finish_replacement(handle, replacement, keep, nullptr);
}
