// Temporary files and directories: unique names in the temporary directory (the TEMPDIR option), made
// by the system with exclusive creation and kept private; the new files that replace a file only once
// they are whole; and the check that keeps names taken from outside data from stepping out of the
// directory they are meant for.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char g_temp_dir[QMOS_PATH_SIZE] = "/tmp";

constexpr char kPattern[] = "quillmere.XXXXXX";

// The pattern joined to the temporary directory, in the system's encoding; false when it does not fit.
bool make_pattern(char (&out)[PATH_MAX]) {
    char joined[PATH_MAX];
    const size_t len = std::strlen(g_temp_dir);
    const bool slash = len > 0 && g_temp_dir[len - 1] != '/' && g_temp_dir[len - 1] != '\\';
    if (len + slash + sizeof kPattern > sizeof joined) return false;
    std::memcpy(joined, g_temp_dir, len);
    if (slash) joined[len] = '/';
    std::memcpy(joined + len + slash, kPattern, sizeof kPattern);
    return qmos_native_path(joined, out, PATH_MAX, 1) != nullptr;
}

// The made name as the program wants it; false (and the object removed again) when it does not fit.
int hand_back(const char *made, char *buffer, int size) {
    char composed[PATH_MAX];
    qmos_precompose_path(made, composed, sizeof composed);
    if (qmos_program_name(composed, buffer, size, 0)) return 1;
    remove(made);
    return 0;
}

} // namespace

int qmos_set_temp_dir(const char *dir) {
    const char *use = dir && *dir ? dir : "/tmp";
    char full[QMOS_PATH_SIZE];
    if (use[0] != '/' && use[0] != '\\') {
        if (!qmos_full_path(use, full, sizeof full) || !full[0]) return 0;
        use = full;
    }
    // cut, the name would put the temporary files into another folder
    const size_t n = std::strlen(use);
    if (n >= sizeof g_temp_dir) return 0;
    std::memcpy(g_temp_dir, use, n + 1);
    return 1;
}

const char *qmos_get_temp_dir() {
    return g_temp_dir;
}

int qmos_temp_file_name(char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    char made[PATH_MAX];
    if (!make_pattern(made)) return 0;
    // mkostemp creates the file with O_EXCL and permissions 0600.
    int fd = mkostemp(made, O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return hand_back(made, buffer, size);
}

int qmos_temp_dir_name(char *buffer, int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    char made[PATH_MAX];
    if (!make_pattern(made) || !mkdtemp(made)) return 0; // 0700
    return hand_back(made, buffer, size);
}

int qmos_safe_name_component(const char *name) {
    if (!name || !*name || name[0] == '.') return 0; // also "." and ".."
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '\\') return 0;
    return 1;
}

// ---------------------------------------------------------------------------------------------------
// Replacements

struct qmos_replacement {
    std::string temp; // system names
    std::string target;
    bool existed; // an old file is at stake
};

namespace {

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

// A new file of the given permissions beside the target: ".<target's name>.XXXXXX", made exclusively.
int create_beside(const std::string &target, mode_t mode, std::string *temp) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    // a name of the system's longest still leaves room for the dot and the suffix
    const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1, 200);
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return -1;
        std::string name = dir + "." + base + ".";
        for (unsigned char r : random)
            name += letters[r % (sizeof letters - 1)];
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            *temp = std::move(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

int qmos_open_replacement(const char *name, int flags, int new_mode, qmos_filehandle **out,
                          qmos_replacement **replacement) {
    *out = nullptr;
    *replacement = nullptr;
    if (!name) return 0;
    if (!(flags & QMOS_OPEN_NATIVE) &&
        (std::strncmp(name, "::std", 5) == 0 || std::strncmp(name, ":::chunk", 8) == 0))
        return 0;
    char given[PATH_MAX];
    if (!system_name_of(name, flags, given)) return -1;

    std::string target = given;
    struct stat st {};
    bool exists = lstat(given, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        // a link that leads nowhere would have the file made wherever it points
        if (!realpath(given, resolved) || stat(resolved, &st) != 0) return -1;
        target = resolved;
    }
    if (exists) {
        if (!S_ISREG(st.st_mode)) return 0;
        // a file that may not be written stays refused, as opening it would refuse it
        if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return -1;
        const size_t slash = target.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
        struct stat ds {};
        const uid_t me = geteuid();
        // in a sticky folder only the owner may rename over another user's file
        if (stat(dir.c_str(), &ds) != 0 ||
            ((ds.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && ds.st_uid != me))
            return 0;
    } else if (errno != ENOENT) {
        return -1;
    }

    auto *r = new (std::nothrow) qmos_replacement;
    auto *h = static_cast<qmos_filehandle *>(qmos_alloc(int(sizeof(qmos_filehandle)), 1));
    if (!r || !h) {
        delete r;
        qmos_free(h);
        return -1;
    }
    r->target = std::move(target);
    r->existed = exists;
    const int fd = create_beside(r->target, exists ? 0600 : mode_t(new_mode), &r->temp);
    if (fd < 0) {
        const int why = errno;
        delete r;
        qmos_free(h);
        // a folder the player may not create in still lets it write a file it may write
        return exists && (why == EACCES || why == EPERM) ? 0 : -1;
    }
    if (exists) {
        if (st.st_uid != geteuid() || st.st_gid != getegid())
            if (fchown(fd, st.st_uid, st.st_gid) != 0) {
                // not allowed to give the file away: it stays the player's
            }
        fchmod(fd, st.st_mode & 07777);
    }
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(r->temp.c_str());
        delete r;
        qmos_free(h);
        return -1;
    }
    h->file = f;
    h->flags = flags;
    if (!qmos_program_name(r->target.c_str(), h->name, sizeof h->name, flags & QMOS_OPEN_UTF8))
        h->name[0] = 0;
    *out = h;
    *replacement = r;
    return 1;
}

int qmos_close_replacement(qmos_filehandle *handle, qmos_replacement *replacement, int keep) {
    if (!replacement) return qmos_close_file(handle);
    // the new data is on the disk before it takes the old file's name, so that a crash leaves one of the
    // two whole
    if (keep && replacement->existed && handle && handle->file &&
        (std::fflush(handle->file) != 0 || fsync(fileno(handle->file)) != 0))
        keep = 0;
    const int closed = qmos_close_file(handle);
    const bool placed = keep && closed && rename(replacement->temp.c_str(), replacement->target.c_str()) == 0;
    if (!placed) unlink(replacement->temp.c_str());
    delete replacement;
    return placed ? 1 : 0;
}
