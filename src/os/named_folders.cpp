// Folders the program holds for the names it hands on ("/proc/self/fd/<n>/<name>"): a whole-file
// replacement whose name is an entry of one reaches it through the descriptor itself, so that such names
// work where no /proc is mounted (a chroot, a container), and its handle shows the folder's own path.
#include "os/qmos_locale.h"
#include "os/qmos_sys.h"
#include "os/replacement_checks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

struct NamedFolder {
    int fd;
    std::string shown; // the folder's full path when it was held, as the system names it
};

std::mutex named_folders_lock;
std::vector<NamedFolder> named_folders;

constexpr char kDescriptors[] = "/proc/self/fd/";

} // namespace

int qmos_hold_named_folder(const char *system_name) {
    if (!system_name || !*system_name) {
        errno = ENOENT;
        return -1;
    }
    const int fd = sys::openat(AT_FDCWD, system_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // only shown: where the full path cannot be taken, the name as given still tells the user the folder
    char full[PATH_MAX];
    const char *shown = realpath(system_name, full) ? full : system_name;
    try {
        std::lock_guard<std::mutex> hold(named_folders_lock);
        named_folders.push_back({fd, shown});
    } catch (const std::bad_alloc &) {
        sys::close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

void qmos_release_named_folder(int fd) {
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> hold(named_folders_lock);
        for (auto it = named_folders.begin(); it != named_folders.end(); ++it)
            if (it->fd == fd) {
                named_folders.erase(it);
                break;
            }
    }
    sys::close(fd);
}

namespace qmos_replace {

int reach_named_folder(const std::string &folder, std::string *shown) {
    const size_t prefix = sizeof kDescriptors - 1;
    if (folder.compare(0, prefix, kDescriptors) != 0) return -2;
    size_t end = folder.size();
    while (end > prefix && folder[end - 1] == '/')
        end--;
    long fd = 0;
    for (size_t i = prefix; i < end; i++) {
        if (folder[i] < '0' || folder[i] > '9' || fd > INT_MAX / 10) return -2;
        fd = fd * 10 + (folder[i] - '0');
    }
    if (end == prefix) return -2;
    std::lock_guard<std::mutex> hold(named_folders_lock);
    for (const NamedFolder &n : named_folders)
        if (n.fd == fd) {
            try {
                *shown = n.shown;
            } catch (const std::bad_alloc &) {
                errno = ENOMEM;
                return -1;
            }
            return sys::dup_cloexec(n.fd);
        }
    return -2;
}

} // namespace qmos_replace
