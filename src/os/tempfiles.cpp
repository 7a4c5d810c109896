// Temporary files and directories: unique names in the temporary directory (the TEMPDIR option), made
// by the system with exclusive creation and kept private; and the check that keeps names taken from
// outside data from stepping out of the directory they are meant for.
#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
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
    return qmos_native_path(joined, out, PATH_MAX, 0) != nullptr;
}

// The made name as the program reaches it; false (and the object removed again) when it cannot be
// reached or does not fit.
int hand_back(const char *made, char *buffer, int size) {
    std::string reach;
    if (qmos_program_reach(made, &reach) && reach.size() < size_t(size)) {
        std::memcpy(buffer, reach.c_str(), reach.size() + 1);
        return 1;
    }
    buffer[0] = 0;
    remove(made);
    return 0;
}

} // namespace

int qmos_set_temp_dir(const char *dir) {
    char sys[PATH_MAX], full[PATH_MAX];
    if (!qmos_native_path(dir && *dir ? dir : "/tmp", sys, sizeof sys, 1)) return 0;
    std::string use = sys;
    if (use[0] != '/') {
        if (realpath(sys, full)) {
            use = full;
        } else {
            if (!realpath(".", full)) return 0;
            use = std::string(full) + (std::strcmp(full, "/") == 0 ? "" : "/") + use;
        }
    }
    // cut, the name would put the temporary files into another folder
    if (use.size() >= sizeof g_temp_dir) return 0;
    std::memcpy(g_temp_dir, use.c_str(), use.size() + 1);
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
