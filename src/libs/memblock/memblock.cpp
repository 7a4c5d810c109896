// The block list: lookup, freeing, shutdown and the view of a block's current memory. The typed access
// the commands use lives in runtime/typed_access.cpp, shared with the string library.
#include "libs/memblock/memblock.h"

#include <cstdlib>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"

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
    if (!b->not_owned) std::free(b->data);
    if (b->vfile) virtual_file_let_go(b->vfile);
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
