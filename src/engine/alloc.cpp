// The engine's allocator: every engine object, stack and array goes through vm_alloc so that the shared
// byte count, which drives the collector, stays exact.
#include <cstdlib>

#include "vm.h"

// Blocks of this size or more are refused as out of memory (the engine counts bytes in 32 bits).
static constexpr size_t VM_MAX_BLOCK = 4294967293u;

void *vm_alloc(qmVmState *L, void *block, size_t old_size, size_t new_size) {
    if (new_size == 0) {
        if (block) {
            std::free(block);
            if (L) L->shared->bytes_in_use -= old_size;
        }
        return nullptr;
    }
    if (new_size >= VM_MAX_BLOCK) {
        if (L) vm_raise(L, ERR_MEM);
        return nullptr;
    }
    void *nb = std::realloc(block, new_size);
    if (!nb) {
        // The old block is still valid and still counted: the count only follows what really changed.
        if (L) vm_throw(L, ERR_MEM);
        return nullptr;
    }
    if (L) L->shared->bytes_in_use += new_size - old_size;
    return nb;
}

size_t vm_array_bytes(qmVmState *L, size_t n, size_t elem) {
    if (elem != 0 && n >= VM_MAX_BLOCK / elem) vm_raise(L, ERR_MEM);
    return n * elem;
}
