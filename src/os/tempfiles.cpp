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
