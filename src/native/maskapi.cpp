// The coverage-mask module's table: found by lazy_open_module, filled once, on the first thread that asks.
#include "native/maskapi.h"

#include <atomic>
#include <string>

#include "engine/errarg.h"
#include "engine/errcodes.h"

namespace {

MaskApi g_api;
const MaskApi *g_table = nullptr;
std::atomic<bool> g_missing{false};
std::string g_failure; // the error text while the module is missing: its name and the loader's reason

bool open_module() {
    std::string why;
    void *h = lazy_open_module(MASK_MODULE_NAME, &why);
    bool ok = h != nullptr;
#define QM_FILL_MASK(name) QM_LAZY_FILL(g_api, h, ok, name)
    if (ok) QM_MASK_FUNCTIONS(QM_FILL_MASK)
#undef QM_FILL_MASK
    if (!ok) {
        if (h) why = "it lacks the entry qm_mask_draw_v1";
        g_failure = std::string(MASK_MODULE_NAME) + (why.empty() ? "" : " (" + why + ")");
    }
    return ok;
}

} // namespace

int masks_open() {
    if (g_missing.load(std::memory_order_relaxed)) {
        set_error_string(MASK_MODULE_NAME);
        return ERR_OPENLIB;
    }
    static const bool loaded = [] {
        if (!open_module()) return false;
        g_table = &g_api;
        return true;
    }();
    if (loaded) return 0;
    set_error_string(g_failure.c_str());
    return ERR_OPENLIB;
}

const MaskApi *masks_table() {
    return g_table;
}

void masks_pretend_missing(bool missing) {
    g_missing = missing;
}
