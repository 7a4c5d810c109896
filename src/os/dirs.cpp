// Directory locks and scans of the OS layer, and the file-system operations the dos library builds on:
// delete, rename, move, mount points, new directories, the current directory, full paths, dates and
// protection. Names arrive in the program's encoding and are converted at this boundary.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"

#include "charset/encoding.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The name in the system's encoding, or false when it does not fit.
bool system_name(const char *name, char (&out)[PATH_MAX]) {
    return qmos_native_path(name, out, PATH_MAX, 1);
}

char *copy_text(const char *text, size_t extra) {
    const size_t n = std::strlen(text);
    if (n + extra >= size_t(INT_MAX)) return nullptr;
    auto *copy = static_cast<char *>(qmos_alloc(int(n + extra + 1), 0));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Locks and scans

qmos_dirlock *qmos_lock_dir(const char *name, int mode) {
    if (!(mode & 1)) {
        qmos_console_printf("QMOS_LOCK_WRITE unsupported.\n");
        return nullptr;
    }
    char native[PATH_MAX], sys[PATH_MAX], resolved[PATH_MAX], shown[PATH_MAX];
    if (!name || !*name) name = ".";
    if (!qmos_native_path(name, native, sizeof native, 0) || !system_name(native, sys)) return nullptr;
    // An object whose full path lies past the system's limit is still locked by the name given, with
    // no full path: it is the object asked for, and those who need its full path learn it has none.
    const char *open_name = resolved;
    bool unspellable = false;
    if (realpath(sys, resolved)) {
        unspellable = !qmos_script_name(resolved, shown, sizeof shown);
    } else if (errno == ENAMETOOLONG) {
        open_name = sys;
        shown[0] = 0;
    } else {
        return nullptr;
    }
    struct stat st;
    if (stat(open_name, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return nullptr;

    auto *lock = static_cast<qmos_dirlock *>(qmos_alloc(int(sizeof(qmos_dirlock)), 1));
    if (!lock) return nullptr;
    lock->fd = -1;
    lock->full_path = copy_text(shown, 0);
    lock->unspellable = unspellable ? 1 : 0;
    // O_NONBLOCK: should the object have been swapped for a FIFO since it was examined, opening must not
    // hang; the type is checked again on the open descriptor.
    int fd = open(open_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!lock->full_path || fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        qmos_unlock_dir(lock);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        lock->dir = fdopendir(fd);
        if (!lock->dir) close(fd);
    } else if (S_ISREG(st.st_mode)) {
        lock->fd = fd;
    } else {
        close(fd);
    }
    if (!lock->dir && lock->fd < 0) {
        qmos_unlock_dir(lock);
        return nullptr;
    }
    return lock;
}

void qmos_unlock_dir(qmos_dirlock *lock) {
    if (!lock) return;
    if (lock->dir) closedir(lock->dir);
    if (lock->fd >= 0) close(lock->fd);
    qmos_free(lock->full_path);
    qmos_free(lock);
}

int qmos_examine_lock(qmos_dirlock *lock, qmFileInfo *info) {
    struct stat st;
    const int fd = lock->dir ? dirfd(lock->dir) : lock->fd;
    if (fstat(fd, &st) == 0)
        qmos_stat_info(&st, info);
    else
        std::memset(info, 0, sizeof *info);
    info->full_path = lock->full_path;
    return 0;
}

int qmos_lock_is_dir(qmos_dirlock *lock, const char **out) {
    if (lock->dir) {
        if (out) *out = lock->full_path;
        return 0;
    }
    qmos_error_string_hook(lock->full_path);
    return qmos_err::ERR_NOTADIR;
}

int qmos_next_dir_entry(qmos_dirlock *lock, const char **name, int *is_directory, qmFileInfo *info) {
    if (!lock->dir) return 0;
    while (const dirent *e = readdir(lock->dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // the entry's status through the directory itself: no path is joined, so none can be too long
        struct stat st;
        if (fstatat(dirfd(lock->dir), e->d_name, &st, 0) != 0) continue; // a dangling link or gone
        char composed[256];
        qmos_precompose_path(e->d_name, composed, sizeof composed);
        // a name the script cannot write back would lead it to another object: such entries are not listed
        if (!qmos_script_name(composed, lock->entry_name, sizeof lock->entry_name)) continue;
        if (name) *name = lock->entry_name;
        if (is_directory) *is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
        if (info) {
            qmos_stat_info(&st, info);
            info->full_path = nullptr;
        }
        return 1;
    }
    return 0;
}

int qmos_rewind_dir(qmos_dirlock *lock) {
    if (lock->dir) rewinddir(lock->dir);
    return 1;
}

int qmos_lock_path(qmos_dirlock *lock, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    // a cut path would name a folder above the object: nothing rather than that; nor is there any for
    // an object past the system's limit
    const size_t n = std::strlen(lock->full_path);
    if (n == 0 || n >= size_t(size)) {
        buffer[0] = 0;
        return 0;
    }
    std::memcpy(buffer, lock->full_path, n + 1);
    return 1;
}

void qmos_end_dir_scan(const char *) {}

// ---------------------------------------------------------------------------------------------------
// File-system operations

int qmos_delete_file(const char *name) {
    char sys[PATH_MAX];
    return system_name(name, sys) && remove(sys) == 0;
}

int qmos_rename(const char *old_name, const char *new_name) {
    char from[PATH_MAX], to[PATH_MAX];
    return system_name(old_name, from) && system_name(new_name, to) && rename(from, to) == 0;
}

int qmos_move_file(const char *source, const char *destination) {
    char from[PATH_MAX], to[PATH_MAX];
    if (!system_name(source, from) || !system_name(destination, to)) return qmos_err::ERR_MOVEFILE;
    struct stat st;
    if (lstat(from, &st) != 0) return qmos_err::ERR_MOVEFILE;
    std::string dir(to);
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return qmos_err::ERR_MOVEFILE;
    if (rename(from, to) == 0) return 0;
    return errno == EXDEV ? qmos_err::ERR_WRONGUSAGE : qmos_err::ERR_MOVEFILE;
}

int qmos_other_volume(const char *path) {
    char sys[PATH_MAX], resolved[PATH_MAX];
    struct stat st, parent;
    if (!system_name(path, sys) || !realpath(sys, resolved) || stat(resolved, &st) != 0) return 1;
    char *slash = std::strrchr(resolved, '/');
    if (!slash) return 1;
    if (slash == resolved)
        slash[1] = 0;
    else
        *slash = 0;
    if (stat(resolved, &parent) != 0) return 1;
    return st.st_dev != parent.st_dev ? 1 : 0;
}

int qmos_make_dir(const char *name) {
    char sys[PATH_MAX];
    if (system_name(name, sys) && mkdir(sys, 0755) == 0) return 0;
    qmos_error_string_hook(name ? name : "");
    return qmos_err::ERR_CREATEDIR;
}

char *qmos_current_dir() {
    // the system's own call names a directory of any depth; a buffer would refuse one past the limit
    char *cwd = getcwd(nullptr, 0);
    if (!cwd) return nullptr;
    const size_t n = std::strlen(cwd);
    char *block = n + 1 < size_t(INT_MAX) ? static_cast<char *>(qmos_alloc(int(n + 1), 1)) : nullptr;
    if (block && !qmos_script_name(cwd, block, int(n + 1))) block[0] = 0;
    std::free(cwd);
    return block;
}

int qmos_change_dir(const char *name, char **previous) {
    if (previous) {
        char *cwd = getcwd(nullptr, 0);
        const size_t n = cwd ? std::strlen(cwd) : 0;
        char *block = n + 1 < size_t(INT_MAX) ? static_cast<char *>(qmos_alloc(int(n + 1), 1)) : nullptr;
        // a directory that cannot be named is returned to as the empty name, which fails there
        if (block && cwd) std::memcpy(block, cwd, n + 1);
        std::free(cwd);
        *previous = block;
    }
    char sys[PATH_MAX];
    if (system_name(name, sys) && chdir(sys) == 0) return 0;
    if (previous) {
        qmos_free(*previous);
        *previous = nullptr;
    }
    qmos_error_string_hook(name ? name : "");
    return qmos_err::ERR_CHANGEDIR;
}

int qmos_return_to_dir(const char *previous) {
    if (previous && *previous && chdir(previous) == 0) return 0;
    const std::string shown = previous ? previous : "";
    std::string text(shown.size() + 1, '\0');
    qmos_error_string_hook(
        qmos_program_name(shown.c_str(), text.data(), int(text.size()), 0) ? text.c_str() : shown.c_str());
    return qmos_err::ERR_CHANGEDIR;
}

int qmos_full_path(const char *name, char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    char sys[PATH_MAX], resolved[PATH_MAX];
    // a name past the system's limit has no full path the system can give
    if (!system_name(name, sys)) return 0;
    std::string full;
    if (realpath(sys, resolved)) {
        full = resolved;
    } else if (sys[0] == '/') {
        full = sys;
    } else {
        if (!realpath(".", resolved)) return 0;
        full = resolved;
        if (full.back() != '/') full += '/';
        full += sys;
    }
    std::string narrow(full.size() + 1, '\0');
    if (text_utf8_mode)
        narrow = full;
    else
        narrow.resize(utf8_to_latin1_into(full.c_str(), narrow.data(), full.size()));
    // too long for the buffer: empty, since a cut path would name another object
    if (narrow.size() >= size_t(size)) return 0;
    std::memcpy(buffer, narrow.c_str(), narrow.size() + 1);
    return 1;
}

int qmos_set_file_date(const char *name, const int times[2]) {
    char sys[PATH_MAX];
    if (!system_name(name, sys)) return 0;
    timespec ts[2] = {{time_t(times[0]), 0}, {time_t(times[1]), 0}};
    return utimensat(AT_FDCWD, sys, ts, 0) == 0;
}

mode_t qmos_protection_mode(int flags) {
    static const struct {
        int flag;
        mode_t bit;
    } map[] = {{FILEATTR_READ_USR, S_IRUSR}, {FILEATTR_WRITE_USR, S_IWUSR}, {FILEATTR_EXECUTE_USR, S_IXUSR},
               {FILEATTR_READ_GRP, S_IRGRP}, {FILEATTR_WRITE_GRP, S_IWGRP}, {FILEATTR_EXECUTE_GRP, S_IXGRP},
               {FILEATTR_READ_OTH, S_IROTH}, {FILEATTR_WRITE_OTH, S_IWOTH}, {FILEATTR_EXECUTE_OTH, S_IXOTH}};
    if (flags & FILEATTR_NORMAL) return 0644;
    mode_t mode = 0;
    for (const auto &m : map)
        if (flags & m.flag) mode |= m.bit;
    return mode;
}

int qmos_set_protection(const char *name, int flags) {
    char sys[PATH_MAX];
    if (!system_name(name, sys)) return 0;
    return chmod(sys, qmos_protection_mode(flags)) == 0;
}

int qmos_set_comment(const char *, const char *) {
    return 0;
}

int qmos_volume_name(const char *, char *buffer, int size) {
    if (buffer && size > 0) {
        std::strncpy(buffer, "unimplemented", size_t(size) - 1);
        buffer[size - 1] = 0;
    }
    return 0;
}

int qmos_volume_info(const char *, int64_t sizes[2]) {
    if (sizes) sizes[0] = sizes[1] = 0;
    return 0;
}
