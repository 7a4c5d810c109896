// Helpers of the file operations: directory walking, joined paths and callbacks.
#include "libs/dos/fileops_common.h"

#include <climits>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "libs/dos/async_ops.h"
#include "runtime/command.h"

namespace fileops {

void close_nodes(std::vector<DirNode> &stack) {
    for (DirNode &n : stack) {
        if (n.dir) closedir(n.dir);
        n.dir = nullptr;
    }
}

bool join_path(const std::string &dir, const std::string &name, std::string *out) {
    std::string joined = dir;
    if (!joined.empty() && joined.back() != '/' && joined.back() != '\\') joined += '/';
    joined += name;
    if (joined.size() > PATH_LIMIT) return false;
    *out = std::move(joined);
    return true;
}

std::string system_path(const std::string &name) {
    char buffer[PATH_MAX];
    if (!qmos_native_path(name.c_str(), buffer, sizeof buffer, 1)) return name;
    return buffer;
}

bool next_name(DIR *dir, std::string *name) {
    while (const dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // in the program's encoding, as every other name it handles
        char converted[1024];
        if (!qmos_program_name(e->d_name, converted, sizeof converted, 0)) continue;
        *name = converted;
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
