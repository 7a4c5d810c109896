// What the player made and removes when it ends, however it ends (temporary files and directories, the
// hidden files of replacements being written): the names are kept as the system names they were made
// with, or relative to a held folder, so that a later switch of the text encoding or of the current
// directory does not change what is removed, and a directory goes with the files in it.
#include "os/qmos_files.h"
#include "os/qmos_locale.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Removal {
    Removal *next;
    int id;
    int folder; // a descriptor of the folder the name is relative to, or -1 for a full name
    char *name; // the system name, stored behind the node
};

// Plain storage, so that the exit handler still finds it while static objects are destroyed.
std::mutex g_removals_lock;
Removal *g_removals = nullptr;
Removal **g_removals_tail = &g_removals; // where the next one goes: registering takes constant time
int g_last_removal_id = 0;

// A directory loses the entries in it first (no deeper: the player writes no folders into its own);
// the descriptor keeps the scan on the directory that was made, whatever its name points at now.
void remove_named(const char *name) {
    struct stat st {};
    if (lstat(name, &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(name);
        return;
    }
    const int fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR *dir = fdopendir(fd)) {
            while (const dirent *e = readdir(dir)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                if (unlinkat(fd, e->d_name, 0) != 0) unlinkat(fd, e->d_name, AT_REMOVEDIR);
            }
            closedir(dir); // closes fd
        } else {
            close(fd);
        }
    }
    rmdir(name);
}

// A name in a held folder is a file the player made there.
void remove_object(Removal *r) {
    if (r->folder < 0) return remove_named(r->name);
    unlinkat(r->folder, r->name, 0);
    close(r->folder);
}

void forget_removal(Removal *r) {
    if (r->folder >= 0) close(r->folder);
    std::free(r);
}

Removal *take_removal(int id) {
    std::lock_guard<std::mutex> hold(g_removals_lock);
    for (Removal **p = &g_removals; *p; p = &(*p)->next)
        if ((*p)->id == id) {
            Removal *found = *p;
            *p = found->next;
            if (g_removals_tail == &found->next) g_removals_tail = p;
            return found;
        }
    return nullptr;
}

pid_t g_owner = 0;

// A child that some library forks and that leaves through exit() must not take the player's files.
void remove_at_process_exit() {
    if (getpid() == g_owner) qmos_remove_all_registered();
}

} // namespace

namespace {

int add_removal(const char *sys, int folder) {
    const size_t n = std::strlen(sys);
    auto *r = static_cast<Removal *>(std::malloc(sizeof(Removal) + n + 1));
    if (!r) return 0;
    r->next = nullptr;
    r->folder = -1;
    if (folder >= 0 && (r->folder = fcntl(folder, F_DUPFD_CLOEXEC, 0)) < 0) {
        std::free(r);
        return 0;
    }
    r->name = reinterpret_cast<char *>(r + 1);
    std::memcpy(r->name, sys, n + 1);
    std::lock_guard<std::mutex> hold(g_removals_lock);
    if (!g_owner) {
        g_owner = getpid();
        std::atexit(remove_at_process_exit);
    }
    r->id = ++g_last_removal_id;
    *g_removals_tail = r;
    g_removals_tail = &r->next;
    return r->id;
}

} // namespace

int qmos_remove_at_exit(const char *name) {
    char sys[PATH_MAX];
    if (!name || !qmos_native_path(name, sys, sizeof sys, 1)) return 0;
    return add_removal(sys, -1);
}

int qmos_remove_at_exit_in(int folder, const char *name) {
    return folder >= 0 && name && *name ? add_removal(name, folder) : 0;
}

void qmos_remove_registered(int id) {
    if (Removal *found = take_removal(id)) {
        remove_object(found);
        std::free(found);
    }
}

void qmos_forget_registered(int id) {
    if (Removal *found = take_removal(id)) forget_removal(found);
}

void qmos_remove_all_registered() {
    std::lock_guard<std::mutex> hold(g_removals_lock);
    while (Removal *r = g_removals) {
        g_removals = r->next;
        remove_object(r);
        std::free(r);
    }
    g_removals_tail = &g_removals;
}
