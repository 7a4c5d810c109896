// Opening a library whose functions are forwarded under their own names (forwarders.h).
#include "native/forwarders.h"

#include <cstdio>
#include <cstdlib>

#include "native/jpegapi.h"
#include "native/lazy_lib.h"
#include "native/pngapi.h"

// libpng and libjpeg stay on the link line (other parts of the build take their headers and libraries
// from it), ahead of this archive: their forwarders' objects would not be pulled in for names the
// libraries define already. This object is always linked with FreeType's forwarders, which nothing else
// defines, and holds the other two in; a definition in a linked object then takes precedence over the
// library's, and the linker's as-needed rule leaves libraries whose names nothing uses out of the program.
__attribute__((used)) void *const qm_forwarded_libraries[] = {reinterpret_cast<void *>(&png_load),
                                                              reinterpret_cast<void *>(&jpeg_load)};

namespace {

bool open_once(qmForwardedLibrary &lib) {
    std::call_once(lib.once, [&] {
        void *h = lazy_open(lib.soname);
        if (!h) return;
        bool ok = true;
        for (size_t i = 0; i < lib.count; i++)
            ok = lazy_symbol(h, lib.slots[i].name, lib.slots[i].slot) && ok;
        lib.opened = ok;
    });
    return lib.opened;
}

} // namespace

bool forward_load(qmForwardedLibrary &lib) {
    return open_once(lib) && !lib.missing.load(std::memory_order_relaxed);
}

void forward_resolve(qmForwardedLibrary &lib) {
    if (!open_once(lib)) forward_missing(lib);
}

void forward_missing(const qmForwardedLibrary &lib) {
    std::fprintf(stderr, "%s (%s) cannot be opened\n", lib.what, lib.soname);
    std::abort();
}
