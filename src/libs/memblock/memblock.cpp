// The block list: lookup, freeing, shutdown and the view of a block's current memory. The typed access
// the commands use lives in runtime/typed_access.cpp, shared with the string library.
#include "libs/memblock/memblock.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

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

// The memory of blocks whose addresses GetMemPointer handed out, as {start, end}: an address in one of
// them that no live block holds is a dangling pointer. The newest are kept; the oldest go first.
std::vector<std::pair<uintptr_t, uintptr_t>> g_given;
constexpr size_t kGivenKept = 4096;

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
    g_given.clear();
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
    for (const auto &[start, end] : g_given)
        if (at >= start && at < end) return qmMemOrigin::freed_block;
    return qmMemOrigin::foreign;
}

void memblock_pointer_given(const qmMemBlock *block) {
    unsigned char *data = nullptr;
    int64_t size = 0;
    memblock_view(block, &data, &size);
    if (!data || size <= 0) return;
    const auto start = reinterpret_cast<uintptr_t>(data);
    const std::pair<uintptr_t, uintptr_t> range{start, start + uint64_t(size)};
    for (auto it = g_given.rbegin(); it != g_given.rend(); ++it)
        if (*it == range) return;
    if (g_given.size() >= kGivenKept) g_given.erase(g_given.begin());
    g_given.push_back(range);
}
