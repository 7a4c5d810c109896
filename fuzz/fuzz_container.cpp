// Fuzzes the applet container's readers on data in memory. The first byte modulo 3 picks the reader: 0
// the container loader (every chunk, the declarations, the icon block; with bit 0x80 it is not told the
// size, as for a pipe), 1 the header pre-read, 2 the plug-in chunk of a linked program, or with bit 0x40
// its module chunk (their files go into a private directory removed after each run, their packed
// entries bounded by a mebibyte together).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/vm.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/streams.h"
#include "startup/container.h"

namespace {

void free_applet(qmAppletInfo &a) {
    qmos_free(a.code);
    while (qmDeclaredObject *o = a.declared) {
        a.declared = o->next;
        release_declared_object(o);
    }
    while (qmLinkedFile *f = a.fonts) {
        a.fonts = f->next;
        qmos_free(f);
    }
    while (qmIncludeRecord *r = a.includes) {
        a.includes = r->next;
        qmos_free(r);
    }
    free_app_icons();
}

void read_container(qmStream *s, int64_t size) {
    qmVmState *L = vm_open();
    if (!L) return;
    auto *applet = new qmAppletInfo{};
    applet->major = 9;
    applet->minor = 1;
    reset_display_overrides();
    int keep = 0;
    const qmContainerSource source{s, 0, size, "/fuzz/applet.qma", nullptr, 0};
    read_applet_container(L, &source, applet, &keep);
    free_applet(*applet);
    delete applet;
    vm_close(L);
}

std::string fuzz_root;
void remove_root() {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_root, ignored);
}

void extract(qmStream *s, bool modules) {
    if (fuzz_root.empty()) {
        char t[] = "/tmp/qmfuzz.XXXXXX";
        const char *made = mkdtemp(t);
        if (!made) std::abort();
        fuzz_root = made;
        std::atexit(remove_root);
    }
    const std::string &root = fuzz_root;
    // the bound's own path, reached without writing gigabytes for one input
    appended_unpack_limit = int64_t(1) << 20;
    qmos_set_temp_dir(root.c_str());
    startup_state.plugin_dir[0] = 0;
    if (modules)
        extract_appended_modules(s);
    else
        extract_appended_plugins(s);
    std::error_code ignored;
    if (startup_state.plugin_dir[0]) std::filesystem::remove_all(startup_state.plugin_dir, ignored);
    startup_state.plugin_dir[0] = 0;
    // nothing may be written beside the plug-in directory
    if (!std::filesystem::is_empty(root)) std::abort();
    qmos_set_temp_dir(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int mode = data[0] % 3;
    const bool size_known = (data[0] & 0x80) == 0;
    const bool modules = (data[0] & 0x40) != 0;
    data++;
    size--;
    if (mode == 1) {
        qmAppletInfo info{};
        read_applet_header(data, int(size), &info);
        return 0;
    }
    qmMemoryName name{};
    if (!make_memory_name(&name, size ? data : nullptr, uint32_t(size))) return 0;
    if (qmStream *s = open_stream(reinterpret_cast<const char *>(&name), STREAM_READ, nullptr)) {
        if (mode == 0)
            read_container(s, size_known ? int64_t(size) : -1);
        else
            extract(s, modules);
        close_stream(s);
    }
    release_memory_name(&name);
    return 0;
}
