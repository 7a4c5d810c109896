// Fixing a name a command keeps: the full path taken at the call, and kept only when it leads to the very
// object (or folder) the name leads to now, since the program's encoding may not spell every folder.
#include "runtime/kept_names.h"

#include <sys/stat.h>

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
