// The old file's side of a whole-file replacement: whether a new file under its name could be everything
// it was (other hard links, a mount, a descriptor of the program's own writing it, a sticky folder, flags
// that no rename may pass), and what the new file gets of it: owner, group, extended attributes (the ACL
// among them), the inode flags a user may set, and permissions.
#include "os/replacement_checks.h"
#include "os/qmos_locale.h"
#include "os/qmos_sys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

int (*qmos_held_for_writing_hook)(unsigned long long device, unsigned long long inode) = nullptr;

namespace qmos_replace {
namespace {

// The inode flags a file's owner sets with chattr that a new file can be given. Appending only and
// immutable are not among them: a file that has one cannot be renamed over, and a new file given one
// could not be removed again.
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                              FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                              FS_DAX_FL;

// Answers of a file system that keeps no inode flags.
bool no_flags_here(int error) {
    return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// A file mounted over its name (a bind mount into a container): the system refuses a rename over it,
// and a new file would not reach the file mounted there anyway. -1 with errno when it cannot be told.
int mount_point(int folder, const std::string &base, const struct stat &st, const struct stat &folder_st) {
    if (st.st_dev != folder_st.st_dev) return 1;
    // a file bound from the same file system keeps its device: the mount itself tells
    struct statx file {
    }, dir{};
    if (sys::statx(folder, base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &file) != 0) return -1;
    if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (file.stx_attributes & STATX_ATTR_MOUNT_ROOT))
        return 1;
    if (!(file.stx_mask & STATX_MNT_ID)) return 0;
    if (sys::statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir) != 0) return -1;
    return (dir.stx_mask & STATX_MNT_ID) && dir.stx_mnt_id != file.stx_mnt_id ? 1 : 0;
}

// A file only appended to or never changed refuses to be renamed over. -1 with errno when it cannot be
// told.
int fixed_by_flags(int folder, const std::string &base) {
    struct statx file {};
    if (sys::statx(folder, base.c_str(), AT_SYMLINK_NOFOLLOW, 0, &file) != 0) return -1;
    const auto fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (file.stx_attributes_mask & fixed) && (file.stx_attributes & fixed) ? 1 : 0;
}

// The old file, as the source of its extended attributes and flags, through a descriptor of its own:
// opened for reading where it may be read, else for writing (a file the player may write but not read
// has attributes too; an open without truncation changes nothing). No /proc is needed for either.
struct AttributeSource {
    int fd = -1;
    ~AttributeSource() {
        if (fd >= 0) sys::close(fd);
    }
    bool open(int folder, const std::string &base) {
        for (const int how : {O_RDONLY, O_WRONLY}) {
            fd = sys::openat(folder, base.c_str(), how | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0 || (errno != EACCES && errno != EPERM)) break;
        }
        return fd >= 0;
    }
    ssize_t list(char *buffer, size_t size) const { return sys::flistxattr(fd, buffer, size); }
    ssize_t get(const char *name, char *buffer, size_t size) const {
        return sys::fgetxattr(fd, name, buffer, size);
    }
    // The inode flags. False with errno.
    bool flags(int *out) const { return sys::ioctl(fd, FS_IOC_GETFLAGS, out) == 0; }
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
bool copy_attributes(const AttributeSource &from, int to) {
    std::vector<char> list, value;
    std::vector<std::string> old_names;
    if (read_whole([&](char *b, size_t n) { return from.list(b, n); }, &list))
        old_names = names_of(list);
    else if (errno != ENOTSUP)
        return false;
    for (const std::string &name : old_names) {
        if (!read_whole([&](char *b, size_t n) { return from.get(name.c_str(), b, n); }, &value) ||
            sys::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    if (!read_whole([&](char *b, size_t n) { return sys::flistxattr(to, b, n); }, &list))
        return errno == ENOTSUP;
    for (const std::string &name : names_of(list)) {
        bool old = false;
        for (const std::string &o : old_names)
            old = old || o == name;
        if (!old && sys::fremovexattr(to, name.c_str()) != 0) return false;
    }
    return true;
}

// Gives the new file the old one's user-settable inode flags (synchronous writes, no access times, no
// dump, no copy on write...), and takes away those it got from its folder that the old one lacks: a
// rename would otherwise drop them silently. False when they cannot be given.
bool copy_flags(const AttributeSource &from, int to) {
    int old_flags = 0, now = 0;
    if (!from.flags(&old_flags)) {
        if (!no_flags_here(errno)) return false;
        old_flags = 0;
    }
    const int carried = old_flags & kCarriedFlags;
    if (sys::ioctl(to, FS_IOC_GETFLAGS, &now) != 0) return carried == 0 && no_flags_here(errno);
    if ((now & kCarriedFlags) == carried) return true;
    int wanted = (now & ~kCarriedFlags) | carried;
    // a file system may take a flag and keep it otherwise (no copy on write once there is data)
    return sys::ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 && sys::ioctl(to, FS_IOC_GETFLAGS, &now) == 0 &&
           (now & kCarriedFlags) == carried;
}

} // namespace

// Owner and group first, then the extended attributes and flags, the permissions last: with an ACL the
// group bits of the permissions are the ACL's mask, so they never widen what the ACL gives the group.
bool give_old_properties(int fd, int folder, const std::string &base, const struct stat &old) {
    struct stat made {};
    if (sys::fstat(fd, &made) != 0) return false;
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
        sys::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    AttributeSource from;
    return from.open(folder, base) && copy_attributes(from, fd) && copy_flags(from, fd) &&
           sys::fchmod(fd, old.st_mode & 07777) == 0;
}

bool written_by_program(const struct stat &st) {
    if (qmos_held_for_writing_hook && qmos_held_for_writing_hook(st.st_dev, st.st_ino)) return true;
    auto writes = [&st](int fd) {
        struct stat o {};
        const int how = fcntl(fd, F_GETFL);
        return sys::fstat(fd, &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino && how >= 0 &&
               !(how & O_PATH) && (how & O_ACCMODE) != O_RDONLY;
    };
    DIR *d = opendir("/proc/self/fd");
    if (!d) return writes(STDOUT_FILENO) || writes(STDERR_FILENO);
    bool found = false;
    while (const dirent *e = sys::readdir(d)) {
        char *end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd == dirfd(d)) continue;
        if (writes(int(fd))) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

int replace_or_keep(int folder, const std::string &base, const struct stat &st) {
    // a file that may not be written stays refused, as opening it would refuse it
    if (sys::faccessat(folder, base.c_str(), W_OK, AT_EACCESS) != 0) return -1;
    struct stat fs {};
    if (sys::fstat(folder, &fs) != 0) return -1;
    // the file's other names would keep the old content
    if (st.st_nlink > 1) return 0;
    const int mounted = mount_point(folder, base, st, fs);
    const int fixed = mounted ? mounted : fixed_by_flags(folder, base);
    if (mounted < 0 || fixed < 0) return -1;
    if (mounted || fixed) return 0;
    // a descriptor of the program's own (an OpenFile handle, standard output redirected to the file)
    // would go on writing into a file without a name
    if (written_by_program(st)) return 0;
    // in a sticky folder only the owner may rename over another user's file
    const uid_t me = geteuid();
    if ((fs.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && fs.st_uid != me) return 0;
    return 1;
}

} // namespace qmos_replace
