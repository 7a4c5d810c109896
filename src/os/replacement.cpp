// Whole new contents for files: the new file is made under a hidden name in the target's folder, which a
// descriptor holds from the open to the close, and renamed over the target once it is complete. A rename
// gives the name a new file, so it is done only where the new file can be everything the old one was;
// everywhere else the caller writes the old file in place, as it would without a replacement.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

int (*qmos_held_for_writing_hook)(unsigned long long device, unsigned long long inode) = nullptr;

struct qmos_replacement {
    int folder = -1;      // the target's folder, held from the open to the close
    std::string target;   // the target's name in the folder (system bytes)
    std::string temp;     // the new file's hidden name in the folder
    int removal = 0;      // the new file's removal, should the player end before the close
    bool existed = false; // an old file is at stake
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
// in "/", which names a folder: the caller's own open refuses it as it always did.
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
    return openat(at, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Follows symbolic links from the entry base of the held folder as an open follows them, each link's
// text relative to the folder it lies in. Afterwards *folder and *base name the entry the links lead to
// and *st describes it; *exists is false when nothing is there yet (the file a link names, not made
// yet). False when a link cannot be read, leads through a folder that does not open, or is one too many.
bool follow_links(int *folder, std::string *base, struct stat *st, bool *exists) {
    for (int links = 0;; links++) {
        *exists = fstatat(*folder, base->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!*exists) return errno == ENOENT;
        if (!S_ISLNK(st->st_mode)) return true;
        char text[PATH_MAX];
        const ssize_t n = readlinkat(*folder, base->c_str(), text, sizeof text - 1);
        if (links == kMaxLinks || n <= 0) return false;
        text[n] = 0;
        std::string next_folder;
        if (!split_name(text, &next_folder, base)) return false;
        const int next = open_folder(text[0] == '/' ? AT_FDCWD : *folder, next_folder);
        if (next < 0) return false;
        close(*folder);
        *folder = next;
    }
}

// A file mounted over its name (a bind mount into a container): the system refuses a rename over it,
// and a new file would not reach the file mounted there anyway.
bool mount_point(int folder, const std::string &base, const struct stat &st, const struct stat &folder_st) {
    if (st.st_dev != folder_st.st_dev) return true;
    // a file bound from the same file system keeps its device: the mount itself tells
    struct statx file {
    }, dir{};
    if (statx(folder, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0) return false;
    if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (file.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return true;
    return (file.stx_mask & STATX_MNT_ID) && statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) == 0 &&
           (dir.stx_mask & STATX_MNT_ID) && dir.stx_mnt_id != file.stx_mnt_id;
}

// The old file, as the source of its extended attributes: read through a descriptor when it may be
// read, else through the /proc name of a descriptor that only holds it (a file that may be written but
// not read has attributes too).
struct AttributeSource {
    int fd = -1;
    std::string proc; // empty: fd may be read
    ~AttributeSource() {
        if (fd >= 0) close(fd);
    }
    bool open(int folder, const std::string &base) {
        fd = openat(folder, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return true;
        fd = openat(folder, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        proc = "/proc/self/fd/" + std::to_string(fd);
        return true;
    }
    ssize_t list(char *buffer, size_t size) const {
        return proc.empty() ? flistxattr(fd, buffer, size) : listxattr(proc.c_str(), buffer, size);
    }
    ssize_t get(const char *name, char *buffer, size_t size) const {
        return proc.empty() ? fgetxattr(fd, name, buffer, size) : getxattr(proc.c_str(), name, buffer, size);
    }
};

// What a query of unknown size gives, asked again while it grows between the asking of the size and of
// the data; false on an error (errno kept).
template <typename Query> bool read_whole(Query query, std::vector<char> *out) {
    for (int tries = 0; tries < 8; tries++) {
        const ssize_t size = query(nullptr, 0);
        if (size < 0) return false;
        out->resize(size_t(size) + 1);
        const ssize_t got = query(out->data(), size_t(size));
        if (got >= 0) {
            out->resize(size_t(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    errno = ERANGE;
    return false;
}

// The names of a NUL-separated list.
std::vector<std::string> names_of(const std::vector<char> &list) {
    std::vector<std::string> names;
    for (size_t at = 0; at < list.size();) {
        const size_t n = strnlen(list.data() + at, list.size() - at);
        if (n) names.emplace_back(list.data() + at, n);
        at += n + 1;
    }
    return names;
}

// Gives the new file exactly the old file's extended attributes: each of the old one's (its access ACL
// among them), none that the new one got at its making (a folder's default ACL). False when one cannot
// be read, given or taken away.
bool copy_attributes(int folder, const std::string &base, int to) {
    AttributeSource from;
    if (!from.open(folder, base)) return false;
    std::vector<char> list, value;
    std::vector<std::string> old_names;
    if (read_whole([&](char *b, size_t n) { return from.list(b, n); }, &list))
        old_names = names_of(list);
    else if (errno != ENOTSUP)
        return false;
    for (const std::string &name : old_names) {
        if (!read_whole([&](char *b, size_t n) { return from.get(name.c_str(), b, n); }, &value) ||
            fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    if (!read_whole([&](char *b, size_t n) { return flistxattr(to, b, n); }, &list)) return errno == ENOTSUP;
    for (const std::string &name : names_of(list)) {
        bool old = false;
        for (const std::string &o : old_names)
            old = old || o == name;
        if (!old && fremovexattr(to, name.c_str()) != 0) return false;
    }
    return true;
}

// The old file's owner, group, extended attributes and permissions for the new file, in that order:
// with an ACL the group bits of the permissions are the ACL's mask, so the permissions come last and
// never widen what the ACL gives the owning group. False when one of them cannot be given.
bool give_old_properties(int fd, int folder, const std::string &base, const struct stat &old) {
    struct stat made {};
    if (fstat(fd, &made) != 0) return false;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    return copy_attributes(folder, base, fd) && fchmod(fd, old.st_mode & 07777) == 0;
}

// Whether the old file is replaced (1), written in place (0) or refused (-1).
int replace_or_keep(const qmos_replacement &r, const struct stat &st) {
    // a file that may not be written stays refused, as opening it would refuse it
    if (faccessat(r.folder, r.target.c_str(), W_OK, AT_EACCESS) != 0) return -1;
    struct stat fs {};
    if (fstat(r.folder, &fs) != 0) return 0;
    // the file's other names would keep the old content
    if (st.st_nlink > 1) return 0;
    if (mount_point(r.folder, r.target, st, fs)) return 0;
    // a handle of the program's own open for writing would go on writing into a file without a name
    if (qmos_held_for_writing_hook && qmos_held_for_writing_hook(st.st_dev, st.st_ino)) return 0;
    // in a sticky folder only the owner may rename over another user's file
    const uid_t me = geteuid();
    if ((fs.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && fs.st_uid != me) return 0;
    return 1;
}

// A new file of the given permissions in the held folder: ".<target's name>.XXXXXX", made exclusively.
int create_beside(qmos_replacement *r, mode_t mode) {
    // a name of the system's longest still leaves room for the dot and the suffix
    const std::string base = r->target.substr(0, 200);
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return -1;
        std::string name = "." + base + ".";
        for (unsigned char c : random)
            name += letters[c % (sizeof letters - 1)];
        const int fd =
            openat(r->folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            r->temp = std::move(name);
            r->removal = qmos_remove_at_exit_in(r->folder, r->temp.c_str());
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

void remove_new_file(qmos_replacement *r) {
    unlinkat(r->folder, r->temp.c_str(), 0);
    qmos_forget_registered(r->removal);
}

int drop(qmos_replacement *r, int answer) {
    if (r->folder >= 0) close(r->folder);
    delete r;
    return answer;
}

} // namespace

int qmos_open_replacement(const char *name, int flags, int new_mode, qmos_filehandle **out,
                          qmos_replacement **replacement) {
    *out = nullptr;
    *replacement = nullptr;
    if (!name) return 0;
    if (!*name) return -1; // names no file: none is made for it anywhere
    if (!(flags & QMOS_OPEN_NATIVE) &&
        (std::strncmp(name, "::std", 5) == 0 || std::strncmp(name, ":::chunk", 8) == 0))
        return 0;
    char given[PATH_MAX];
    if (!system_name_of(name, flags, given)) return -1;
    // What an open reaches by the name, through the links of /proc too (a pipe behind /dev/stdout): what
    // is no regular file is written where it is.
    struct stat reached {};
    const bool there = stat(given, &reached) == 0;
    if (there && !S_ISREG(reached.st_mode)) return 0;
    if (!there && errno != ENOENT) return -1;

    auto *r = new (std::nothrow) qmos_replacement;
    if (!r) return -1;
    std::string folder;
    if (!split_name(given, &folder, &r->target)) return drop(r, 0);
    struct stat st {};
    bool exists = false;
    r->folder = open_folder(AT_FDCWD, folder);
    if (r->folder < 0 || !follow_links(&r->folder, &r->target, &st, &exists)) return drop(r, -1);
    // a link that the system resolves otherwise than by its text (those of /proc) is written where the
    // system's open leads
    if (exists != there || (exists && (st.st_dev != reached.st_dev || st.st_ino != reached.st_ino)))
        return drop(r, 0);
    if (exists)
        if (const int answer = replace_or_keep(*r, st); answer <= 0) return drop(r, answer);
    r->existed = exists;

    const int fd = create_beside(r, exists ? 0600 : mode_t(new_mode));
    if (fd < 0) {
        // a folder the player may not create in still lets it write a file it may write
        const int why = errno;
        return drop(r, exists && (why == EACCES || why == EPERM) ? 0 : -1);
    }
    if (exists && !give_old_properties(fd, r->folder, r->target, st)) {
        close(fd);
        remove_new_file(r);
        return drop(r, 0);
    }
    auto *h = static_cast<qmos_filehandle *>(qmos_alloc(int(sizeof(qmos_filehandle)), 1));
    FILE *f = h ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        close(fd);
        qmos_free(h);
        remove_new_file(r);
        return drop(r, -1);
    }
    h->file = f;
    h->flags = flags;
    // the name the handle shows: the file's full path where it resolves, else the name as given
    char resolved[PATH_MAX];
    const char *shown = exists && realpath(given, resolved) ? resolved : given;
    if (!qmos_program_name(shown, h->name, sizeof h->name, flags & QMOS_OPEN_UTF8)) h->name[0] = 0;
    *out = h;
    *replacement = r;
    return 1;
}

int qmos_finish_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep,
                            int *not_placed) {
    if (not_placed) *not_placed = 0;
    if (!replacement) return qmos_close_file(handle);
    // the new data is on the disk before it takes the old file's name, so that a crash leaves one of the
    // two whole
    if (keep && replacement->existed && handle && handle->file &&
        (std::fflush(handle->file) != 0 || fsync(fileno(handle->file)) != 0))
        keep = 0;
    const int closed = qmos_close_file(handle);
    bool placed = false;
    if (keep && closed) {
        placed = renameat(replacement->folder, replacement->temp.c_str(), replacement->folder,
                          replacement->target.c_str()) == 0;
        if (!placed && not_placed) *not_placed = 1;
    }
    if (placed)
        qmos_forget_registered(replacement->removal);
    else
        remove_new_file(replacement);
    drop(replacement, 0);
    return placed ? 1 : 0;
}

int qmos_close_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep) {
    return qmos_finish_replacement(handle, replacement, keep, nullptr);
}
