// Fixing a name a command keeps: the full path taken at the call, kept only when it leads to the very
// object (or folder) the name leads to now; where the program's encoding cannot spell that path, the
// name's folder is held open and the name kept relative to it.
#include "runtime/kept_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/qmos.h"
#include "os/qmos_files.h"
#include "os/qmos_locale.h"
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

bool same_object(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool fixed_already(qmVmState *L, const char *name) {
    if (!*name || is_chunk_name(name) || is_memory_name(name) || !std::strncmp(name, "::std", 5) ||
        !std::strncmp(name, "PROGDIR:", 8))
        return true;
    // a linked file is found by the name itself whatever folder is current
    int as_font = 0;
    return command_redirect_linked_file(L, name, 0, &as_font) != name;
}

// The name kept by its folder, held: "/proc/self/fd/<n>/" and its last part, which the script wrote
// and its encoding therefore spells; the folder part leads there now, spelled as the script gave it.
// Empty when the folder cannot be held.
std::string held_name(const char *name) {
    const char *last = nullptr;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '\\') last = p;
    const std::string folder = last ? std::string(name, size_t(last - name)) : ".";
    char sys[QMOS_PATH_SIZE];
    if (!qmos_native_path(folder.c_str(), sys, sizeof sys, 1)) return {};
    const int fd = qmos_hold_object(sys, 1);
    if (fd < 0) return {};
    std::string kept = "/proc/self/fd/" + std::to_string(fd);
    const char *rest = last ? last + 1 : name;
    if (*rest) kept += "/" + std::string(rest);
    return kept;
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
    if (qmos_full_path(name, full, sizeof full) && full[0] && examine_kept(full, !there, &made) &&
        same_object(given, made))
        return full;
    // The full path leads elsewhere: the program's encoding cannot spell a folder of it, or a folder's
    // name holds a "\", which a script's name reads as "/". An absolute name leads where it did whatever
    // folder is current; a relative one is kept by its folder, held.
    if (*name == '/' || *name == '\\') return name;
    const std::string kept = held_name(name);
    if (!kept.empty() && examine_kept(kept.c_str(), !there, &made) && same_object(given, made)) return kept;
    return name;
}

HeldFileName::~HeldFileName() {
    release();
}

void HeldFileName::release() {
    qmos_release_named_folder(folder_);
    folder_ = -1;
}

void HeldFileName::hold(qmVmState *L, const char *name, bool prefix) {
    release();
    name_.clear();
    plugin_name_.clear();
    if (!name) return;
    // A prefix is split as written: its full path would lose a last "/" or "." (the folder "frames/"
    // would become the start "frames" of names beside it). A file's name is split as fixed_file_name
    // gives it, which follows what the name leads to now.
    name_ = prefix ? std::string(name) : fixed_file_name(L, name, KEPT_TO_MAKE);
    plugin_name_ = name_;
    if (fixed_already(L, name)) return;
    const std::string given = name_;
    size_t cut = given.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : given.substr(0, cut);
    const std::string last = cut == std::string::npos ? given : given.substr(cut + 1);
    if (last.empty() && !prefix) return; // names a folder: the later open refuses it as it is
    char sys[QMOS_PATH_SIZE];
    if (!qmos_native_path(folder.c_str(), sys, sizeof sys, 1)) return;
    const int fd = qmos_hold_named_folder(sys);
    if (fd < 0) return;
    folder_ = fd;
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    name_ = through + "/" + last;
    // a plug-in opens the name itself: the descriptor's name leads to the folder only where /proc is there
    // to follow it
    struct stat by_name {
    }, held{};
    if (stat(through.c_str(), &by_name) == 0 && fstat(fd, &held) == 0 && by_name.st_dev == held.st_dev &&
        by_name.st_ino == held.st_ino)
        plugin_name_ = name_;
}
