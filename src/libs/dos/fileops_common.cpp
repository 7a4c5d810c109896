// Helpers of the file operations: directory walking, full paths in the system's bytes, attributes and
// callbacks.
#include "libs/dos/fileops_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/patterns.h"
#include "runtime/command.h"

namespace fileops {

void close_nodes(std::vector<DirNode> &stack) {
    for (DirNode &n : stack) {
        if (n.dir) closedir(n.dir);
        n.dir = nullptr;
    }
}

DIR *open_node_dir(DirNode &node, bool no_links, struct stat *st) {
    const int fd = open(node.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_links ? O_NOFOLLOW : 0));
    if (fd < 0) return nullptr;
    // swapped for another directory (or a link to one) since its entry was read: not the one to walk
    const bool known = node.dev != 0 || node.ino != 0;
    if (fstat(fd, st) != 0 || (known && (st->st_dev != node.dev || st->st_ino != node.ino))) {
        close(fd);
        return nullptr;
    }
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return nullptr;
    }
    node.dev = st->st_dev;
    node.ino = st->st_ino;
    return dir;
}

bool join_path(const std::string &dir, const std::string &name, std::string *out) {
    std::string joined = dir;
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    if (joined.size() > PATH_LIMIT) return false;
    *out = std::move(joined);
    return true;
}

std::string name_part(const std::string &path) {
    const size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string folder_part(const std::string &path) {
    const size_t at = path.rfind('/');
    if (at == std::string::npos) return "";
    return at == 0 ? "/" : path.substr(0, at);
}

bool system_name(const std::string &name, std::string *out) {
    char buffer[PATH_MAX];
    if (!qmos_native_path(name.c_str(), buffer, sizeof buffer, 1)) return false;
    *out = buffer;
    return true;
}

std::string shown(const std::string &path) {
    // ISO 8859-1 never takes more bytes than UTF-8
    std::string text(path.size() + 1, '\0');
    if (!qmos_program_name(path.c_str(), text.data(), int(text.size()), 0)) return path;
    text.resize(std::strlen(text.c_str()));
    return text;
}

bool full_system_path(const std::string &path, bool follow, std::string *out) {
    char resolved[PATH_MAX];
    const std::string name = name_part(path);
    if (follow || name.empty() || name == "." || name == "..") {
        if (!realpath(path.empty() ? "." : path.c_str(), resolved)) return false;
        *out = resolved;
        return true;
    }
    const std::string folder = folder_part(path);
    if (!realpath(folder.empty() ? "." : folder.c_str(), resolved)) return false;
    return join_path(resolved, name, out);
}

bool lockable(const std::string &path, struct stat *st) {
    const char *name = path.empty() ? "." : path.c_str();
    // what is neither a plain file nor a directory is never opened: a device may act on an open
    if (stat(name, st) != 0 || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) return false;
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool ok = fstat(fd, st) == 0 && (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode));
    close(fd);
    return ok;
}

bool pattern_matches(const std::string &pattern, const std::string &name) {
    const std::string text = shown(name);
    return match_pattern_list(pattern.data(), pattern.size(), text.data(), text.size()) != 0;
}


void give_attributes(const std::string &path, const qmFileInfo &info) {
    const timespec times[2] = {{time_t(info.times[0]), 0}, {time_t(info.times[1]), 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    chmod(path.c_str(), qmos_protection_mode(info.flags));
}

bool next_name(DIR *dir, std::string *name) {
    while (const dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        *name = e->d_name;
        return true;
    }
    return false;
}

bool on_stack(const std::vector<DirNode> &stack, dev_t dev, ino_t ino) {
    for (const DirNode &n : stack)
        if (n.started && n.dev == dev && n.ino == ino) return true;
    return false;
}

int call_back(qmVmState *L, int callback, int userdata, int action, std::initializer_list<Field> fields,
              double *result) {
    async_callback_begin(L, callback, action, userdata);
    for (const Field &f : fields) {
        if (f.text)
            table_put_string(L, f.key, f.text);
        else
            table_put_number(L, f.key, f.number);
    }
    return async_callback_finish(L, result);
}

void release_ref(qmVmState *L, int *ref) {
    if (*ref != -1) ref_release(L, VM_REGISTRY_INDEX, *ref);
    *ref = -1;
}

} // namespace fileops
