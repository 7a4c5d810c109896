// Folders held by descriptors and the entries reached relative to them: what the walkers of the file
// commands act through, so that a folder swapped for a link, moved away or mounted over while they run
// changes nothing outside the tree they were given.
#include "os/qmos_tree.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_sys.h"

qmos_fd &qmos_fd::operator=(qmos_fd &&o) noexcept {
    if (this != &o) {
        reset(o.fd);
        o.fd = -1;
    }
    return *this;
}

void qmos_fd::reset(int f) {
    if (fd >= 0) sys::close(fd);
    fd = f;
}

qmos_folder::qmos_folder(qmos_folder &&o) noexcept : fd(o.fd), scan(o.scan), st(o.st) {
    o.fd = -1;
    o.scan = nullptr;
}

qmos_folder &qmos_folder::operator=(qmos_folder &&o) noexcept {
    if (this != &o) {
        close();
        fd = o.fd;
        scan = o.scan;
        st = o.st;
        o.fd = -1;
        o.scan = nullptr;
    }
    return *this;
}

void qmos_folder::close() {
    if (scan)
        closedir(scan);
    else if (fd >= 0)
        sys::close(fd);
    scan = nullptr;
    fd = -1;
}

namespace {

// The path a held descriptor has now: as /proc tells it, or, where there is no /proc (a chroot, a
// container), the name it was opened by resolved component by component, when that still leads to the
// object held. False when neither tells it within the system's limit.
bool held_path(int fd, const char *name, std::string *out) {
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = sys::readlinkat(AT_FDCWD, link, path, sizeof path);
    if (n > 0 && size_t(n) < sizeof path && path[0] == '/') {
        out->assign(path, size_t(n));
        return true;
    }
    struct stat held, there;
    if (!realpath(name, path) || sys::fstat(fd, &held) != 0 || sys::fstatat(AT_FDCWD, path, &there, 0) != 0 ||
        !qmos_same_object(held, there))
        return false;
    out->assign(path);
    return true;
}

// A name as given, made absolute against the current directory where it can be: what is shown of an
// object whose folder's path cannot be told.
std::string given_path(const char *name) {
    char cwd[PATH_MAX];
    if (name[0] == '/' || !getcwd(cwd, sizeof cwd)) return name;
    const std::string whole = qmos_shown_entry(cwd, name);
    return whole.size() < sizeof cwd ? whole : name;
}

// The name of the object st in the folder held by parent, found by listing it: what a folder named as
// "." is called where no path of it can be told. 0 or an errno (ENOENT: none).
int name_in(int parent, const struct stat &st, std::string *name) {
    qmos_folder listing;
    if (const int why = qmos_open_folder(parent, ".", 0, nullptr, &listing)) return why;
    std::string entry;
    for (int got; (got = qmos_next_entry(&listing, &entry)) != 0;) {
        if (got < 0) return errno;
        struct stat there;
        if (sys::fstatat(listing.fd, entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            qmos_same_object(there, st)) {
            *name = entry;
            return 0;
        }
    }
    return ENOENT;
}

// A folder named as "", ".", ".." or with a trailing "/": the folder itself, bound to its parent and its
// name there, found again by device and inode.
int bind_folder_itself(const char *system_name, qmos_bound *out) {
    const char *named = *system_name ? system_name : ".";
    qmos_fd self(sys::open(named, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!self) return errno;
    struct stat st, above;
    if (sys::fstat(self.fd, &st) != 0) return errno;
    qmos_fd parent(sys::openat(self.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent || sys::fstat(parent.fd, &above) != 0) return errno;
    if (qmos_same_object(above, st)) return EBUSY; // the root has no folder above it
    std::string path, name;
    if (held_path(self.fd, named, &path)) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) return ENOENT;
        name = path.substr(slash + 1);
        out->folder_path = slash ? path.substr(0, slash) : "/";
        out->shown = path;
    } else {
        // past the system's limit: its name is found in its parent, and it shows as named
        if (const int why = name_in(parent.fd, st, &name)) return why;
        out->shown = given_path(named);
    }
    struct stat there;
    if (sys::fstatat(parent.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!qmos_same_object(there, st)) return ESTALE;
    out->folder = std::move(parent);
    out->name = name;
    out->st = st;
    out->exists = true;
    return 0;
}

} // namespace

int qmos_bind_name(const char *system_name, int follow, qmos_bound *out) {
    *out = qmos_bound{};
    const char *slash = std::strrchr(system_name, '/');
    const char *base = slash ? slash + 1 : system_name;
    if (!*base || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0)
        return bind_folder_itself(system_name, out);
    std::string folder = slash ? std::string(system_name, size_t(slash - system_name)) : ".";
    if (folder.empty()) folder = "/";
    out->folder.reset(sys::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out->folder) return errno;
    out->name = base;
    if (held_path(out->folder.fd, folder.c_str(), &out->folder_path))
        out->shown = qmos_shown_entry(out->folder_path, out->name);
    // a path past the system's limit would lead nowhere: the name as given leads there
    if (out->shown.empty() || out->shown.size() >= size_t(PATH_MAX)) out->shown = given_path(system_name);
    if (sys::fstatat(out->folder.fd, base, &out->st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    out->exists = true;
    // what a link leads to is shown as itself, where its path can be told
    if (follow) {
        char resolved[PATH_MAX];
        if (realpath(out->shown.c_str(), resolved)) out->shown = resolved;
    }
    return 0;
}

int qmos_open_folder(int at, const char *name, int follow, const struct stat *expect, qmos_folder *out) {
    out->close();
    const int fd = sys::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno;
    struct stat st;
    int why = 0;
    if (sys::fstat(fd, &st) != 0)
        why = errno;
    else if (expect && !qmos_same_object(st, *expect))
        why = ESTALE;
    if (why) {
        sys::close(fd);
        return why;
    }
    out->fd = fd;
    out->st = st;
    return 0;
}

int qmos_make_folder(int at, const char *name, mode_t mode, int exclusive, qmos_folder *out,
                     qmos_reach *how) {
    *how = qmos_reach::made;
    if (sys::mkdirat(at, name, mode) == 0) return qmos_open_folder(at, name, 0, nullptr, out);
    if (errno != EEXIST || exclusive) return errno;
    struct stat seen;
    if (sys::fstatat(at, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    *how = qmos_reach::taken;
    if (S_ISDIR(seen.st_mode)) return qmos_open_folder(at, name, 0, &seen, out);
    if (!S_ISLNK(seen.st_mode)) return ENOTDIR;
    // the user's link: what it leads to now is the folder held, and only that folder
    struct stat target;
    if (sys::fstatat(at, name, &target, 0) != 0) return errno == ENOENT ? ENOTDIR : errno;
    if (!S_ISDIR(target.st_mode)) return ENOTDIR;
    *how = qmos_reach::followed;
    return qmos_open_folder(at, name, 1, &target, out);
}

int qmos_open_parent(int child, const struct stat &expect, qmos_folder *out) {
    return qmos_open_folder(child, "..", 0, &expect, out);
}

int qmos_next_entry(qmos_folder *folder, std::string *name) {
    if (!folder->scan && !(folder->scan = sys::fdopendir(folder->fd))) return -1;
    for (;;) {
        errno = 0;
        const dirent *e = sys::readdir(folder->scan);
        if (!e) return errno ? -1 : 0;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        *name = e->d_name;
        return 1;
    }
}

int qmos_folder_within(int fd, const struct stat &top) {
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return -1;
    qmos_fd at;
    // a climb never ends only where the system's folders loop: give up long after any real tree
    for (long depth = 0; depth < (1L << 20); depth++) {
        if (qmos_same_object(st, top)) return 1;
        qmos_fd up(sys::openat(at ? at.fd : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        if (!up || sys::fstat(up.fd, &above) != 0) return -1;
        if (qmos_same_object(above, st)) return 0; // the root
        at = std::move(up);
        st = above;
    }
    errno = ELOOP;
    return -1;
}

namespace {

// The mount an object was reached through; 0 where the system cannot tell (a kernel before 5.8).
int mount_of(int fd, unsigned long long *id) {
    struct statx sx {};
    if (sys::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0) {
        *id = 0;
        return errno == ENOSYS ? 0 : errno;
    }
    *id = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    return 0;
}

} // namespace

int qmos_still_at(int held, const std::string &path) {
    if (path.empty()) return ENAMETOOLONG;
    qmos_fd there(sys::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!there) return errno;
    struct stat a, b;
    unsigned long long mount_a = 0, mount_b = 0;
    if (sys::fstat(held, &a) != 0 || sys::fstat(there.fd, &b) != 0) return errno;
    if (const int why = mount_of(held, &mount_a)) return why;
    if (const int why = mount_of(there.fd, &mount_b)) return why;
    return qmos_same_object(a, b) && mount_a == mount_b ? 0 : ESTALE;
}

int qmos_stat_entry(int folder, const std::string &name, int follow, struct stat *st) {
    return sys::fstatat(folder, name.c_str(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int qmos_open_entry(int folder, const std::string &name, int follow, const struct stat *expect,
                    struct stat *st) {
    struct stat seen;
    if (sys::fstatat(folder, name.c_str(), &seen, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
    // a device may act on an open, and a FIFO waits for its writer: neither is opened
    if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
        errno = S_ISLNK(seen.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    const int fd = sys::openat(folder, name.c_str(),
                               O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return -1;
    int why = 0;
    if (sys::fstat(fd, st) != 0)
        why = errno;
    else if (!qmos_same_object(*st, seen) || (expect && !qmos_same_object(*st, *expect)))
        why = ESTALE;
    if (why) {
        sys::close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

int qmos_remove_entry(int folder, const std::string &name, const struct stat &expect) {
    struct stat st;
    if (sys::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!qmos_same_object(st, expect)) return ESTALE;
    return sys::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int qmos_chmod_entry(int folder, const std::string &name, mode_t mode, const struct stat &expect) {
    struct stat st;
    if (sys::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!qmos_same_object(st, expect)) return ESTALE;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    // through the object's own descriptor where it opens without acting (a file or folder it may read)
    const int kind = S_ISDIR(st.st_mode) ? O_DIRECTORY : S_ISREG(st.st_mode) ? 0 : -1;
    if (kind >= 0) {
        qmos_fd held(sys::openat(folder, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | kind));
        if (held) {
            struct stat opened;
            if (sys::fstat(held.fd, &opened) != 0) return errno;
            if (!qmos_same_object(opened, expect)) return ESTALE;
            return sys::fchmod(held.fd, mode) == 0 ? 0 : errno;
        }
        if (errno != EACCES) return errno;
    }
    // one it may not read: by its name in the held folder, examined just before
    if (sys::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!qmos_same_object(st, expect) || S_ISLNK(st.st_mode)) return ESTALE;
    return sys::fchmodat(folder, name.c_str(), mode, 0) == 0 ? 0 : errno;
}

int qmos_rename_entry(int from, const std::string &from_name, const struct stat &expect, int to,
                      const std::string &to_name) {
    struct stat st;
    if (sys::fstatat(from, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!qmos_same_object(st, expect)) return ESTALE;
    if (sys::renameat2(from, from_name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // a file system without the exclusive rename: a second name never replaces anything, then the first
    // goes; a folder (which takes no second name) is checked just before
    if (!S_ISDIR(st.st_mode)) {
        if (sys::linkat(from, from_name.c_str(), to, to_name.c_str(), 0) != 0) return errno;
        if (sys::unlinkat(from, from_name.c_str(), 0) == 0) return 0;
        const int why = errno;
        sys::unlinkat(to, to_name.c_str(), 0);
        return why;
    }
    if (sys::fstatat(to, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return sys::renameat(from, from_name.c_str(), to, to_name.c_str()) == 0 ? 0 : errno;
}

int qmos_make_hidden(int folder, const std::string &name, mode_t mode, std::string *made) {
    // a name of the system's longest still leaves room for the dot and the suffix
    const std::string base = "." + name.substr(0, 200) + ".";
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return -1;
        std::string candidate = base;
        for (unsigned char c : random)
            candidate += letters[c % (sizeof letters - 1)];
        const int fd = sys::openat(folder, candidate.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            *made = std::move(candidate);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

int qmos_place_entry(int folder, const std::string &hidden, const std::string &name) {
    if (sys::renameat2(folder, hidden.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // a file system without the exclusive rename: a second name never replaces anything
    if (sys::linkat(folder, hidden.c_str(), folder, name.c_str(), 0) != 0) return errno;
    return sys::unlinkat(folder, hidden.c_str(), 0) == 0 ? 0 : errno;
}

int qmos_read_link(int folder, const std::string &name, std::string *text) {
    char buffer[PATH_MAX];
    const ssize_t n = sys::readlinkat(folder, name.c_str(), buffer, sizeof buffer);
    if (n < 0) return errno;
    if (size_t(n) >= sizeof buffer) return ENAMETOOLONG;
    text->assign(buffer, size_t(n));
    return 0;
}

int qmos_make_link(const std::string &text, int folder, const std::string &name) {
    return sys::symlinkat(text.c_str(), folder, name.c_str()) == 0 ? 0 : errno;
}

int qmos_give_times_and_mode(int fd, const int times[2], mode_t mode) {
    const timespec when[2] = {{time_t(times[0]), 0}, {time_t(times[1]), 0}};
    if (sys::futimens(fd, when) != 0) return errno;
    return sys::fchmod(fd, mode) == 0 ? 0 : errno;
}

namespace {

qmos_filehandle *wrap_descriptor(int fd, const char *shown, bool write) {
    auto *h = static_cast<qmos_filehandle *>(qmos_alloc(int(sizeof(qmos_filehandle)), 1));
    struct stat st;
    FILE *f = h && sys::fstat(fd, &st) == 0 && sys::lseek(fd, 0, SEEK_SET) == 0
                  ? sys::fdopen(fd, write ? "wb" : "rb")
                  : nullptr;
    if (!f) {
        const int why = errno;
        sys::close(fd);
        qmos_free(h);
        errno = why;
        return nullptr;
    }
    h->file = f;
    h->flags = (write ? QMOS_OPEN_WRITE : QMOS_OPEN_READ) | QMOS_OPEN_NATIVE;
    h->size = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
    qmos_name_handle(h, shown, 0);
    return h;
}

} // namespace

qmos_filehandle *qmos_read_handle_of(int fd, const char *shown) {
    return wrap_descriptor(fd, shown, false);
}

qmos_filehandle *qmos_write_handle_of(int fd, const char *shown) {
    return wrap_descriptor(fd, shown, true);
}

std::string qmos_shown_entry(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}
