// Helpers of the file operations: names in the system's bytes, what is shown, patterns and callbacks.
#include "libs/dos/fileops_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "libs/dos/async_ops.h"
#include "libs/dos/patterns.h"
#include "os/qmos_sys.h"
#include "runtime/command.h"

namespace fileops {

bool on_stack(const std::vector<DirNode> &stack, const struct stat &st) {
    for (const DirNode &n : stack)
        if (n.started && qmos_same_object(n.folder.st, st)) return true;
    return false;
}

std::string name_part(const std::string &path) {
    const size_t at = path.rfind('/');
    return at == std::string::npos ? path : path.substr(at + 1);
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

int script_path(const std::string &system_path, bool folder, std::string *out) {
    out->clear();
    std::string text(system_path.size() + 1, '\0');
    if (qmos_script_name(system_path.c_str(), text.data(), int(text.size()))) {
        text.resize(std::strlen(text.c_str()));
        *out = std::move(text);
        return 0;
    }
    // only /proc leads to what the player holds
    if (sys::faccessat(AT_FDCWD, "/proc/self/fd", F_OK, 0) != 0) return ERR_TEXTCONVERT;
    const size_t slash = system_path.rfind('/');
    std::string spelled;
    if (slash != std::string::npos && slash + 1 < system_path.size()) {
        const std::string last = system_path.substr(slash + 1);
        spelled.assign(last.size() + 1, '\0');
        if (qmos_script_name(last.c_str(), spelled.data(), int(spelled.size())))
            spelled.resize(std::strlen(spelled.c_str()));
        else
            spelled.clear();
    }
    // by its folder, held, where its own name can be spelled; a folder whose name cannot, by itself held
    // (a file is never held for a name: one that goes would keep its bytes on the disk until the end)
    const int fd = !spelled.empty() ? qmos_hold_object(slash ? system_path.substr(0, slash).c_str() : "/", 1)
                   : folder         ? qmos_hold_object(system_path.c_str(), 1)
                                    : -1;
    if (fd < 0) return ERR_TEXTCONVERT;
    *out = "/proc/self/fd/" + std::to_string(fd) + (spelled.empty() ? "" : "/" + spelled);
    return 0;
}

int fail_naming(int code, const std::string &system_path, bool folder) {
    std::string name;
    if (script_path(system_path, folder, &name) != 0) return ERR_TEXTCONVERT;
    set_error_string(name.c_str());
    return code;
}

int walk_code(int code, int why) {
    return why == EMFILE || why == ENFILE ? ERR_TOOMANYFILES : code;
}

bool pattern_matches(const std::string &pattern, const std::string &name) {
    const std::string text = shown(name);
    return match_pattern_list(pattern.data(), pattern.size(), text.data(), text.size()) != 0;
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
