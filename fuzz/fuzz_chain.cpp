// Fuzz target for loader-chain strings, which scripts and applets hand in as loader and adapter
// options: the walk over them must end, yield each plug-in of the word "plugin" at most once per
// word, never yield a disabled plug-in, and the allows-test must agree with itself on the built-in
// names. A few made-up plug-ins sit in the loader lists so the walk has something to find.
// Input: a byte selecting the capability's list (low 3 bits) and the mode (bit 3: file adapters),
// then the chain string.
#include <cstdint>
#include <cstring>
#include <string>

#include "os/qmos.h"
#include "plugins/plugins.h"

namespace {

constexpr uint32_t loader_caps[] = {PLUGINCAPS_FILEADAPTER,    PLUGINCAPS_DIRADAPTER, PLUGINCAPS_IMAGE,
                                    PLUGINCAPS_ANIM,           PLUGINCAPS_SOUND,      PLUGINCAPS_VIDEO,
                                    PLUGINCAPS_NETWORKADAPTER, PLUGINCAPS_ICON};

qmPluginInfo *fake(const char *module, int disabled, uint32_t loader_flags, uintptr_t own_chain) {
    auto *info = static_cast<qmPluginInfo *>(qmos_alloc(int(sizeof(qmPluginInfo)), 1));
    auto *handle = static_cast<pluginhandleinfo *>(qmos_alloc(int(sizeof(pluginhandleinfo)), 1));
    if (!info || !handle) __builtin_trap();
    uint32_t caps = 0;
    for (uint32_t cap : loader_caps)
        caps |= cap;
    info->capabilities = handle->mask = caps;
    info->modulename = info->name = module;
    info->disabled = disabled;
    for (uint32_t &f : info->loaderflags)
        f = loader_flags;
    handle->info = info;
    if (adopt_bound_plugin(handle, (std::string(module) + ".qmp").c_str(), "", nullptr)) __builtin_trap();
    for (int bit = 0; bit < 32; bit++)
        if (caps & (1u << bit)) info->extflags[bit] = own_chain;
    if (!own_chain)
        for (uint32_t cap : loader_caps)
            if (loader_list_add(info, cap)) __builtin_trap();
    return info;
}

void set_up() {
    fake("alpha", 0, 0, 0);
    fake("beta", 1, 0, 0);   // disabled
    fake("gamma", 0, 3, 0);  // loader flags share bits with both modes
    fake("delta", 0, 0, 1);  // serves only chains that name it
    fake("Plugin", 0, 0, 0); // a module named like the word
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (set_up(), true);
    (void)ready;
    if (size < 1) return 0;
    const uint32_t cap = loader_caps[data[0] & 7];
    const int mode = (data[0] & 8) ? LOADER_MODE_FILEADAPTER : LOADER_MODE_DEFAULT;
    const std::string chain(reinterpret_cast<const char *>(data) + 1, size - 1);

    qmLoaderIter it;
    init_loader_iter(&it, chain.c_str(), cap, mode);
    // every word yields at most every plug-in once plus the two built-in loaders; words are at least
    // one byte of the chain plus a separator, so this bounds any honest walk
    const size_t limit = (chain.size() + 2) * 8 + 16;
    size_t steps = 0;
    for (int kind; (kind = next_loader(&it)) != LOADER_NONE;) {
        if (++steps > limit) __builtin_trap(); // the walk does not end
        if (kind == LOADER_PLUGIN) {
            if (!it.current || !it.current->info || it.current->info->disabled) __builtin_trap();
        } else if (kind != LOADER_INBUILT && kind != LOADER_NATIVE) {
            __builtin_trap();
        }
    }
    for (const char *name : {"inbuilt", "native", "plugin", "alpha", "delta"}) {
        const int a = loader_string_allows(chain.c_str(), name, 0);
        const int b = loader_string_allows(chain.c_str(), name, 1);
        if (a && !b) __builtin_trap(); // admitting "plugin" only ever widens
    }
    return 0;
}
