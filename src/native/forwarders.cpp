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

bool forward_open(const char *soname, const qmForwardSlot *slots, size_t count) {
    void *h = lazy_open(soname);
    if (!h) return false;
    bool ok = true;
    for (size_t i = 0; i < count; i++)
        ok = lazy_symbol(h, slots[i].name, slots[i].slot) && ok;
    return ok;
}

void forward_missing(const char *what, const char *soname) {
    std::fprintf(stderr, "%s (%s) cannot be opened\n", what, soname);
    std::abort();
}
