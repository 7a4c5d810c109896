// The block list: lookup, freeing, shutdown and the view of a block's current memory. The typed access
// the commands use lives in runtime/typed_access.cpp, shared with the string library.
#include "libs/memblock/memblock.h"

#include <cstdint>
#include <cstdlib>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "runtime/known_addresses.h"

qmMemBlock *memblock_list = nullptr;

int find_memblock(const qmidinfo *reference, qmMemBlock **out) {
    for (qmMemBlock *b = memblock_list; b; b = b->next)
        if (b->header.id.id == reference->id && b->header.id.handle == reference->handle) {
            vm_hold_object(b);
            *out = b;
            return 0;
        }
    *out = nullptr;
    if (reference->handle) return ERR_FINDARRAY;
    set_error_number(reference->id);
    return ERR_FINDMEMBLK;
}

namespace {

void free_node(qmVmState *L, qmMemBlock *b) {
    if (b->children > 0)
        for (qmMemBlock *c = memblock_list; c; c = c->next)
            if (c->parent == b) c->parent = nullptr; // it keeps no bytes of its own
    if (b->parent) b->parent->children--;
    if (!b->not_owned) std::free(b->data);
    if (b->vfile) virtual_file_let_go(b->vfile);
    ref_release(L, VM_REGISTRY_INDEX, b->anchor_ref);
    free_object_data(L, b->header.data);
    delete b;
}

} // namespace

int free_memblock(qmVmState *L, const qmidinfo *reference) {
    qmMemBlock *b = nullptr;
    if (int rc = find_memblock(reference, &b)) return rc;
    if (int rc = vm_release_object(b)) return rc;
    for (qmMemBlock **p = &memblock_list; *p; p = &(*p)->next)
        if (*p == b) {
            *p = b->next;
            break;
        }
    free_node(L, b);
    return 0;
}

void memblock_shutdown(qmVmState *L) {
    while (qmMemBlock *b = memblock_list) {
        memblock_list = b->next;
        free_node(L, b);
    }
}

void memblock_view(const qmMemBlock *block, unsigned char **data, int64_t *size) {
    if (block->parent || (block->not_owned && !block->data && !block->vfile)) {
        unsigned char *outer = nullptr;
        int64_t room = -1;
        if (block->parent) memblock_view(block->parent, &outer, &room);
        room -= block->parent_offset;
        *data = room > 0 ? outer + block->parent_offset : nullptr;
        *size = room > 0 ? (block->size > 0 && block->size < room ? block->size : room) : -1;
        return;
    }
    if (block->vfile) {
        *data = block->vfile->data;
        *size = block->vfile->size;
        // an empty virtual file has no bytes at all: every access is out of range
        if (*size == 0) *size = -1;
        return;
    }
    *data = block->data;
    *size = block->size;
}

qmMemOrigin memblock_origin(const void *p, qmMemBlock **block, int64_t *offset) {
    if (!p) return qmMemOrigin::refused;
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (qmMemBlock *b = memblock_list; b; b = b->next) {
        unsigned char *data = nullptr;
        int64_t size = 0;
        memblock_view(b, &data, &size);
        const auto start = reinterpret_cast<uintptr_t>(data);
        if (data && size > 0 && at >= start && at - start < uint64_t(size)) {
            *block = b;
            *offset = int64_t(at - start);
            return qmMemOrigin::in_block;
        }
    }
    // the records know every handle a script got; a live object's is refused also when it came another
    // way (a plug-in's)
    if (known_address(p) != qmKnownKind::none || object_type_of_handle(p) != -1) return qmMemOrigin::refused;
    return qmMemOrigin::foreign;
}

void memblock_pointer_given(const qmMemBlock *block) {
    unsigned char *data = nullptr;
    int64_t size = 0;
    memblock_view(block, &data, &size);
    if (data && size > 0) known_memory_given(data, size);
}
