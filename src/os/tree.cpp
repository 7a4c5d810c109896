// Folders held by descriptors and the entries reached relative to them: what the walkers of the file
// commands act through, so that a folder swapped for a link, moved away or mounted over while they run
// changes nothing outside the tree they were given.
#include "os/qmos_tree.h"

#include <fcntl.h>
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
    if (fd >= 0) ::close(fd);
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
        ::close(fd);
    scan = nullptr;
    fd = -1;
}

namespace {

// The path a held descriptor has now, as the system tells it; false when it has none within the
// system's limit (or the folder has been removed).
bool held_path(int fd, std::string *out) {
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path);
    if (n <= 0 || size_t(n) >= sizeof path || path[0] != '/') return false;
    out->assign(path, size_t(n));
    return true;
}

bool fits(const std::string &path) {
    return path.size() < size_t(PATH_MAX);
}

// A folder named as "", ".", ".." or with a trailing "/": the folder itself, bound to its parent and its
// name there, found again by device and inode.
int bind_folder_itself(const char *system_name, qmos_bound *out) {
    qmos_fd self(sys::open(*system_name ? system_name : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!self) return errno;
    struct stat st;
    std::string path;
    if (sys::fstat(self.fd, &st) != 0) return errno;
    if (!held_path(self.fd, &path)) return ENAMETOOLONG;
    const size_t slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return EBUSY; // the root has no folder above it
    qmos_fd parent(sys::openat(self.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return errno;
    const std::string name = path.substr(slash + 1);
    struct stat there;
    if (sys::fstatat(parent.fd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!qmos_same_object(there, st)) return ESTALE;
    out->folder = std::move(parent);
    out->name = name;
    out->st = st;
    out->exists = true;
    out->shown = path;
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
    std::string at;
    if (held_path(out->folder.fd, &at)) {
        const std::string shown = qmos_shown_entry(at, out->name);
        if (fits(shown)) out->shown = shown;
    }
    if (sys::fstatat(out->folder.fd, base, &out->st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    out->exists = true;
    // what a link leads to is shown as itself
    if (follow && !out->shown.empty()) {
        char resolved[PATH_MAX];
        if (realpath(out->shown.c_str(), resolved))
            out->shown = resolved;
        else
            out->shown.clear();
    }
    return 0;
}

int qmos_open_folder(int at, const char *name, int follow, const struct stat *expect, qmos_folder *out) {
    out->close();
    const int fd = sys::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno;
    struct stat st;
    if (sys::fstat(fd, &st) != 0 || (expect && !qmos_same_object(st, *expect))) {
        const int why = expect ? ESTALE : errno;
        ::close(fd);
        return why;
    }
    out->fd = fd;
    out->st = st;
    return 0;
}

int qmos_make_folder(int at, const char *name, mode_t mode, qmos_folder *out, bool *made) {
    *made = sys::mkdirat(at, name, mode) == 0;
    if (!*made && errno != EEXIST) return errno;
    return qmos_open_folder(at, name, 0, nullptr, out);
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

bool qmos_folder_within(int fd, const struct stat &top) {
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return false;
    qmos_fd at;
    // deeper than any path the system takes: give up
    for (int depth = 0; depth < PATH_MAX / 2; depth++) {
        if (qmos_same_object(st, top)) return true;
        qmos_fd up(sys::openat(at ? at.fd : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        if (!up || sys::fstat(up.fd, &above) != 0 || qmos_same_object(above, st)) return false; // the root
        at = std::move(up);
        st = above;
    }
    return false;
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
        ::close(fd);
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
    qmos_fd held(sys::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!held || sys::fstat(held.fd, &st) != 0) return errno;
    if (!qmos_same_object(st, expect)) return ESTALE;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    // a descriptor that only holds the object changes it through its /proc name, never by a path
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", held.fd);
    return chmod(link, mode) == 0 ? 0 : errno;
}

int qmos_rename_entry(int from, const std::string &from_name, const struct stat &expect, int to,
                      const std::string &to_name) {
    struct stat st;
    if (sys::fstatat(from, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!qmos_same_object(st, expect)) return ESTALE;
    if (sys::renameat2(from, from_name.c_str(), to, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // a file system without the exclusive rename: what is there is checked just before
    if (sys::fstatat(to, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return sys::renameat(from, from_name.c_str(), to, to_name.c_str()) == 0 ? 0 : errno;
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
    const bool dated = sys::futimens(fd, when) == 0;
    return sys::fchmod(fd, mode) == 0 && dated;
}

qmos_filehandle *qmos_read_handle_of(int fd, const char *shown) {
    auto *h = static_cast<qmos_filehandle *>(qmos_alloc(int(sizeof(qmos_filehandle)), 1));
    struct stat st;
    FILE *f = h && sys::fstat(fd, &st) == 0 && sys::lseek(fd, 0, SEEK_SET) == 0 ? sys::fdopen(fd, "rb") : nullptr;
    if (!f) {
        ::close(fd);
        qmos_free(h);
        return nullptr;
    }
    h->file = f;
    h->flags = QMOS_OPEN_READ | QMOS_OPEN_NATIVE;
    h->size = S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
    qmos_name_handle(h, shown, 0);
    return h;
}

std::string qmos_shown_entry(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}
