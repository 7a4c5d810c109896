// The program-wide allocator of the OS layer: the C library's allocator behind the one allocation
// call that the whole program and the plug-ins use, so that blocks of either can be freed here.
#include "os/qmos.h"

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void *qmos_alloc(int size, int zero) {
    // A negative size would become an enormous unsigned request; no caller means that.
    if (size <= 0) return nullptr;
    return zero ? std::calloc(1, static_cast<size_t>(size)) : std::malloc(static_cast<size_t>(size));
}

void qmos_free(void *block) {
    std::free(block);
}

void qmos_release_free_memory() {
#if defined(__GLIBC__)
    // the pages of free blocks in every arena, those in the middle of a heap included: a thread's arena
    // is otherwise only ever cut at its top
    malloc_trim(0);
#endif
}
