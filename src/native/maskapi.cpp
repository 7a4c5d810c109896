// The coverage-mask module's table: found by lazy_open_module, filled once, on the first thread that asks.
#include "native/maskapi.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

MaskApi g_api;
const MaskApi *g_table = nullptr;
std::atomic<bool> g_missing{false};

bool open_module() {
    std::string why;
    void *h = lazy_open_module(MASK_MODULE_NAME, &why);
    bool ok = h != nullptr;
#define QM_FILL_MASK(name) QM_LAZY_FILL(g_api, h, ok, name)
    if (ok) QM_MASK_FUNCTIONS(QM_FILL_MASK)
#undef QM_FILL_MASK
    if (!ok) {
        // an installation fault rather than a fault of the applet: say once what is missing
        if (h) why = "it lacks the entry qm_mask_draw_v1";
        std::fprintf(stderr, "QuillmerePlayer: shapes cannot be drawn without the module %s (%s)\n",
                     MASK_MODULE_NAME, why.c_str());
    }
    return ok;
}

} // namespace

bool masks_load() {
    if (g_missing.load(std::memory_order_relaxed)) return false;
    static const bool loaded = [] {
        if (!open_module()) return false;
        g_table = &g_api;
        return true;
    }();
    return loaded;
}

const MaskApi *masks_table() {
    return g_table;
}

void masks_pretend_missing(bool missing) {
    g_missing = missing;
}
