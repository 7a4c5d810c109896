// Opening a library on first use: the soname and its symbols, with no diagnostics of the loader's on the
// console (a missing library is an ordinary answer here, not an error of the program).
#include "platform/lazy_lib.h"

#include <dlfcn.h>

void *lazy_open(const char *soname) {
    return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

bool lazy_symbol(void *handle, const char *name, void **slot) {
    *slot = handle ? dlsym(handle, name) : nullptr;
    return *slot != nullptr;
}
