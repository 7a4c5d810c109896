// Opening a library on first use: the soname and its symbols, with no diagnostics of the loader's on the
// console (a missing library is an ordinary answer here, not an error of the program).
#include "native/lazy_lib.h"

#include <climits>
#include <cstddef>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

#ifndef QM_MODULE_INSTALL_DIR
#define QM_MODULE_INSTALL_DIR "/usr/local/lib/quillmere"
#endif

namespace {

std::string g_linked_dir; // written once at start-up, before any module is opened

std::vector<std::string> program_search_path() {
    std::vector<std::string> dirs;
    void *self = dlopen(nullptr, RTLD_NOW);
    if (!self) return dirs;
    Dl_serinfo size;
    if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
        auto *info = reinterpret_cast<Dl_serinfo *>(buffer.data());
        *info = size; // dls_size and dls_cnt, as dlinfo asks
        if (dlinfo(self, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; i++)
                dirs.emplace_back(info->dls_serpath[i].dls_name);
    }
    dlclose(self);
    return dirs;
}

} // namespace

void *lazy_open(const char *soname) {
    return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

bool lazy_symbol(void *handle, const char *name, void **slot) {
    *slot = handle ? dlsym(handle, name) : nullptr;
    return *slot != nullptr;
}

void *lazy_open_module(const char *name, std::string *error) {
    std::string dir;
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        dir.assign(exe, size_t(n));
        dir.erase(dir.rfind('/') + 1);
    }
    std::string reason;
    bool reason_of_a_file = false;
    auto attempt = [&](const std::string &path) -> void * {
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) return h;
        // a file that is there but does not open (a dependency missing) says more than one that is not
        const bool there = path.find('/') != std::string::npos && access(path.c_str(), F_OK) == 0;
        const char *e = dlerror();
        if (e && (there || !reason_of_a_file)) reason = e, reason_of_a_file = reason_of_a_file || there;
        return nullptr;
    };
    void *h = nullptr;
    if (!g_linked_dir.empty()) h = attempt(g_linked_dir + "/" + name);
    if (!dir.empty()) {
        if (!h) h = attempt(dir + name);
        if (!h) h = attempt(dir + "../lib/quillmere/" + name);
    }
    if (!h) h = attempt(std::string(QM_MODULE_INSTALL_DIR "/") + name);
    // the program's own search path, its run path included, asked of the loader rather than left to a
    // bare-name dlopen, whose run path would be a sanitizer's (its dlopen wraps ours)
    for (const std::string &d : program_search_path()) {
        if (h) break;
        h = attempt(d + "/" + name);
    }
    if (!h) h = attempt(name);
    if (!h && error) *error = reason;
    return h;
}

void lazy_set_linked_module_dir(const char *dir) {
    g_linked_dir = dir ? dir : "";
}
