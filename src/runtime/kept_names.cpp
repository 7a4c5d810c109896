// Fixing a name a command keeps: the full path taken at the call, and kept only when it leads to the very
// object (or folder) the name leads to now, since the program's encoding may not spell every folder.
#include "runtime/kept_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/qmos.h"
#include "os/qmos_files.h"
#include "runtime/command.h"
#include "runtime/streams.h"

namespace {

// The object a program name leads to, or with folder its folder ("." for a bare name).
bool examine_kept(const char *name, bool folder, struct stat *st) {
    char sys[QMOS_PATH_SIZE];
    if (!qmos_native_path(name, sys, sizeof sys, 1)) return false;
    std::string at = sys;
    if (folder) {
        const size_t slash = at.rfind('/');
        at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    }
    return stat(at.c_str(), st) == 0;
}

bool fixed_already(qmVmState *L, const char *name) {
    if (!*name || is_chunk_name(name) || is_memory_name(name) || !std::strncmp(name, "::std", 5) ||
        !std::strncmp(name, "PROGDIR:", 8))
        return true;
    // a linked file is found by the name itself whatever folder is current
    int as_font = 0;
    return command_redirect_linked_file(L, name, 0, &as_font) != name;
}

} // namespace

std::string fixed_file_name(qmVmState *L, const char *name, int mode) {
    if (!name) return {};
    if (fixed_already(L, name)) return name;
    struct stat given, made;
    const bool there = examine_kept(name, false, &given);
    // nothing on disk: a plug-in's name (a stream it makes up), which the disk's folders do not bind
    if (!there && (mode != KEPT_TO_MAKE || !examine_kept(name, true, &given))) return name;
    char full[QMOS_PATH_SIZE];
    if (!qmos_full_path(name, full, sizeof full) || !full[0]) return name;
    if (!examine_kept(full, !there, &made) || given.st_dev != made.st_dev || given.st_ino != made.st_ino)
        return name;
    return full;
}

HeldFileName::~HeldFileName() {
    if (folder_ >= 0) close(folder_);
}

void HeldFileName::hold(qmVmState *L, const char *name, bool prefix) {
    if (folder_ >= 0) close(folder_);
    folder_ = -1;
    name_ = fixed_file_name(L, name, KEPT_TO_MAKE);
    if (!name || fixed_already(L, name)) return;
    const char *given = name_.c_str();
    const char *cut = std::strrchr(given, '/');
    if (const char *back = std::strrchr(given, '\\'); back && (!cut || back > cut)) cut = back;
    const std::string folder = !cut ? "." : cut == given ? "/" : std::string(given, size_t(cut - given));
    const std::string last = cut ? cut + 1 : given;
    if (last.empty() && !prefix) return; // names a folder: the later open refuses it as it is
    char sys[QMOS_PATH_SIZE];
    if (!qmos_native_path(folder.c_str(), sys, sizeof sys, 1)) return;
    const int fd = open(sys, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // the descriptor's name leads to the folder only where /proc is there to follow it
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    struct stat by_name {
    }, held{};
    if (stat(through.c_str(), &by_name) != 0 || fstat(fd, &held) != 0 || by_name.st_dev != held.st_dev ||
        by_name.st_ino != held.st_ino) {
        close(fd);
        return;
    }
    folder_ = fd;
    name_ = through + "/" + last;
}
