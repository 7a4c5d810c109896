// Objects held open so that a name reaches them in any text encoding: "/proc/self/fd/<n>" leads to a
// held object whatever folder is current and whatever the program's encoding can spell, for as long as
// the program runs. A path the encoding can spell is given as it is spelled and holds nothing.
#include "os/qmos_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// One descriptor for each object, for the rest of the run: a name says nothing of how long its holder
// keeps it, and a descriptor closed while a name uses it would be reused for another file.
struct HeldObject {
    dev_t dev;
    ino_t ino;
    int fd;
};
std::mutex held_objects_lock;
std::vector<HeldObject> held_objects;

// The name as a script names it, when its bytes come back whole (see qmos_script_name).
bool spelled_for_script(const std::string &system_name, std::string *out) {
    std::string text(system_name.size() + 1, '\0');
    if (!qmos_script_name(system_name.c_str(), text.data(), int(text.size()))) return false;
    text.resize(std::strlen(text.c_str()));
    *out = text;
    return true;
}

} // namespace

int qmos_hold_object(const char *system_name, int folder) {
    if (!system_name || !*system_name) return -1;
    const int fd = open(system_name, O_PATH | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> hold(held_objects_lock);
    for (const HeldObject &h : held_objects)
        if (h.dev == st.st_dev && h.ino == st.st_ino) {
            close(fd);
            return h.fd;
        }
    try {
        held_objects.push_back({st.st_dev, st.st_ino, fd});
    } catch (const std::bad_alloc &) {
        close(fd);
        return -1;
    }
    return fd;
}

bool qmos_program_reach(const char *system_name, std::string *out) {
    out->clear();
    if (!system_name || !*system_name) return false;
    const std::string whole = system_name;
    if (spelled_for_script(whole, out)) return true;
    // By its folder, held, when its own name can be spelled: one descriptor serves every object of a
    // folder (the temporary files of a run among them). Else by the object itself.
    const size_t slash = whole.rfind('/');
    std::string last;
    if (slash != std::string::npos && slash + 1 < whole.size() &&
        spelled_for_script(whole.substr(slash + 1), &last)) {
        const std::string folder = slash == 0 ? "/" : whole.substr(0, slash);
        const int fd = qmos_hold_object(folder.c_str(), 1);
        if (fd >= 0) {
            *out = "/proc/self/fd/" + std::to_string(fd) + "/" + last;
            return true;
        }
    }
    const int fd = qmos_hold_object(system_name, 0);
    if (fd < 0) return false;
    *out = "/proc/self/fd/" + std::to_string(fd);
    return true;
}
