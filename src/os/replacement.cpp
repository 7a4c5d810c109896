// Whole new contents for files, their open: the target bound in the folder a descriptor holds from the
// open to the close, what a new file could not be of the old one asked, and the hidden file beside the
// target (or, where none can be made there, an unnamed one in the temporary directory) made for the new
// bytes. The close, which puts them in the target's place, is replacement_place.cpp's.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
#include "os/qmos_sys.h"
#include "os/replacement_checks.h"
#include "os/replacement_state.h"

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
using qmos_replace::Held;
using qmos_replace::no_room;
using qmos_replace::remove_new_file;
using qmos_replace::replace_or_keep;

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

// 1 for a folder of /proc, 0 for any other, -1 with errno when the system cannot tell.
int on_proc(int folder) {
    struct statfs fs {};
    if (sys::fstatfs(folder, &fs) != 0) return -1;
    return fs.f_type == PROC_SUPER_MAGIC ? 1 : 0;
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
        const int proc = on_proc(*folder);
        if (proc < 0) return false;
        if (proc) {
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
// the program's own table of descriptors; else 0; -1 with errno when the folder cannot be examined.
int own_standard_stream(int folder, const std::string &base) {
    if (base != "1" && base != "2") return 0;
    struct stat dir {
    }, own{};
    if (sys::fstat(folder, &dir) != 0) return -1;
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
    int made = create_hidden(dir, "quillmere", 0600, &name);
    // a private file that kept its name would stay in the temporary directory for good
    if (made >= 0 && sys::unlinkat(dir, name.c_str(), 0) != 0) {
        const int why = errno;
        sys::close(made);
        made = -1;
        errno = why;
    }
    const int why = errno;
    sys::close(dir);
    errno = why;
    return made;
}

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

// The target itself, opened to be written in place now (what is no plain file, or the last resort). The
// handle shows the target's name; a caller that knows the folder's path shows more.
int open_in_place_now(qmos_replacement *r, int flags, bool follow, qmos_filehandle **out) {
    *out = qmos_open_file_at(r->folder, r->target.c_str(), flags & (QMOS_OPEN_WRITE | QMOS_OPEN_UTF8), follow,
                             nullptr);
    if (*out && !(*out)->standard_stream) qmos_name_handle(*out, r->target.c_str(), flags & QMOS_OPEN_UTF8);
    return *out ? 1 : -1;
}

} // namespace

namespace qmos_replace {

void Dropper::operator()(qmos_replacement *r) const {
    if (r->folder >= 0) sys::close(r->folder);
    if (r->reached >= 0) sys::close(r->reached);
    delete r;
}

void remove_new_file(qmos_replacement *r) {
    if (r->temp.empty()) return;
    if (sys::unlinkat(r->folder, r->temp.c_str(), 0) == 0 || errno == ENOENT)
        qmos_forget_registered(r->removal);
}

} // namespace qmos_replace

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
        if (stream < 0) return -1;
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
        // a new file the end of the player could not take away is none to leave behind
        if (!r->removal) {
            sys::close(fd);
            remove_new_file(r.get());
            errno = ENOMEM;
            return -1;
        }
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
        const int why = errno;
        remove_new_file(r.get());
        errno = why;
        return -1;
    }
    qmos_name_handle(*out, r->target.c_str(), flags & QMOS_OPEN_UTF8);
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
    // a folder the program holds for this name is reached through its descriptor, /proc or none
    std::string named;
    int held = qmos_replace::reach_named_folder(folder, &named);
    if (held == -2) held = open_folder(AT_FDCWD, folder);
    if (held < 0) return -1;
    const int answer = qmos_open_replacement_at(held, base.c_str(), flags, new_mode, out, replacement);
    const int why = errno;
    sys::close(held);
    // the name the handle shows: the held folder's path and the name; else the file's full path where it
    // resolves, else the name as given, unless that reaches the folder through a descriptor's link, which
    // names nothing once the descriptor is gone
    if (answer > 0 && !(*out)->standard_stream) {
        char resolved[PATH_MAX];
        if (!named.empty())
            qmos_name_handle(*out, (named + (named.back() == '/' ? "" : "/") + base).c_str(),
                             flags & QMOS_OPEN_UTF8);
        else if (realpath(given, resolved))
            qmos_name_handle(*out, resolved, flags & QMOS_OPEN_UTF8);
        else if (std::strncmp(given, "/proc/", 6) != 0)
            qmos_name_handle(*out, given, flags & QMOS_OPEN_UTF8);
    }
    errno = why;
    return answer;
}
