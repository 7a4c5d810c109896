// The fontconfig table, filled once. Its soname has been libfontconfig.so.1 through every 2.x release.
#include "native/fcapi.h"

namespace {

FcApi g_api;
const FcApi *g_table = nullptr;

} // namespace

bool fc_load() {
    static const bool loaded = [] {
        void *handle = lazy_open("libfontconfig.so.1");
        bool ok = handle != nullptr;
#define QM_FC_FILL(name) QM_LAZY_FILL(g_api, handle, ok, name)
        QM_FC_FUNCTIONS(QM_FC_FILL)
#undef QM_FC_FILL
        if (ok) g_table = &g_api;
        return ok;
    }();
    return loaded;
}

const FcApi *fc_table() {
    return g_table;
}
