// The blocks: their list with the object index beside it (a block by its id in constant time), an index
// by address (the block an address lies in in logarithmic time), freeing, shutdown and the view of a
// block's current memory. The typed access the commands use lives in runtime/typed_access.cpp.
#include "libs/memblock/memblock.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "runtime/known_addresses.h"
#include "runtime/object_index.h"

qmMemBlock *memblock_list = nullptr;

namespace {

// The blocks that lie in no other and have bytes, by where those begin: the ones whose bytes stay put
// and overlap no other's in the map; the rest (over a virtual file, whose buffer moves, or over memory a
// block in the map has too) in the order they were made, walked. A block inside another is never
// indexed: its bytes lie in those of the block it is in, which is older.
enum : int { UNINDEXED, IN_MAP, WALKED };
std::map<uintptr_t, qmMemBlock *> by_address;
std::map<uint64_t, qmMemBlock *> walked;
uint64_t blocks_made = 0;

uintptr_t address(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

uintptr_t end_of(uintptr_t start, int64_t size) {
    return uint64_t(size) > UINTPTR_MAX - start ? UINTPTR_MAX : start + uintptr_t(size);
}

// Indexes a block new to the list; false when memory ran out (nothing changed then).
bool index_block(qmMemBlock *b) {
    if (b->parent || (!b->vfile && (!b->data || b->size <= 0))) return true;
    try {
        if (!b->vfile) {
            const uintptr_t start = address(b->data), end = end_of(start, b->size);
            const auto after = by_address.lower_bound(start);
            bool overlaps = after != by_address.end() && after->first < end;
            if (!overlaps && after != by_address.begin()) {
                const auto before = std::prev(after);
                overlaps = end_of(before->first, before->second->size) > start;
            }
            if (!overlaps) {
                by_address.emplace_hint(after, start, b);
                b->place = IN_MAP;
                return true;
            }
        }
        walked.emplace(b->made, b);
        b->place = WALKED;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void unindex_block(qmMemBlock *b) {
    if (b->place == IN_MAP) by_address.erase(address(b->data));
    if (b->place == WALKED) walked.erase(b->made);
    b->place = UNINDEXED;
}

void link_child(qmMemBlock *parent, qmMemBlock *c) {
    c->prev_sibling = nullptr;
    c->next_sibling = parent->first_child;
    if (parent->first_child) parent->first_child->prev_sibling = c;
    parent->first_child = c;
}

void unlink_child(qmMemBlock *c) {
    if (c->prev_sibling)
        c->prev_sibling->next_sibling = c->next_sibling;
    else
        c->parent->first_child = c->next_sibling;
    if (c->next_sibling) c->next_sibling->prev_sibling = c->prev_sibling;
    c->prev_sibling = c->next_sibling = nullptr;
}

// Frees a block that is out of the list.
void free_node(qmVmState *L, qmMemBlock *b) {
    while (qmMemBlock *c = b->first_child) {
        unlink_child(c);
        c->parent = nullptr; // it keeps no bytes of its own
    }
    if (b->parent) unlink_child(b);
    unindex_block(b);
    known_block_gone(b);
    if (!b->not_owned) std::free(b->data);
    if (b->vfile) virtual_file_let_go(b->vfile);
    ref_release(L, VM_REGISTRY_INDEX, b->anchor_ref);
    free_object_data(L, b->header.data);
    delete b;
}

// The oldest block whose bytes hold the address, and the address's place in them; null when none.
qmMemBlock *block_holding(uintptr_t at, int64_t *offset) {
    qmMemBlock *found = nullptr;
    uintptr_t start = 0;
    if (auto it = by_address.upper_bound(at); it != by_address.begin()) {
        --it;
        if (at - it->first < uint64_t(it->second->size)) {
            found = it->second;
            start = it->first;
        }
    }
    for (const auto &[made, b] : walked) {
        if (found && made > found->made) break;
        unsigned char *data = nullptr;
        int64_t size = 0;
        memblock_view(b, &data, &size);
        if (data && size > 0 && at >= address(data) && at - address(data) < uint64_t(size)) {
            found = b;
            start = address(data);
            break;
        }
    }
    if (found) *offset = int64_t(at - start);
    return found;
}

// Memory the player vouches for: what it allocated, a virtual file's buffer, a script's userdata. A
// plug-in's memory the script made a block over is the plug-in's.
const void *player_block_holding(const void *p) {
    int64_t offset = 0;
    const qmMemBlock *b = block_holding(address(p), &offset);
    return b && (!b->not_owned || b->vfile || b->anchor_ref != AUX_NO_REF) ? b : nullptr;
}

} // namespace

int find_memblock(const qmidinfo *reference, qmMemBlock **out) {
    *out = static_cast<qmMemBlock *>(object_list_find(&memblock_list, OBJ_MEMORY, reference));
    if (*out) {
        vm_hold_object(*out);
        return 0;
    }
    if (reference->handle) return ERR_FINDARRAY;
    set_error_number(reference->id);
    return ERR_FINDMEMBLK;
}

int memblock_add(qmVmState *L, qmMemBlock *node) {
    node->made = ++blocks_made;
    if (!index_block(node) || object_list_append(&memblock_list, node)) {
        unindex_block(node);
        node->parent = nullptr; // not linked to it yet
        free_node(L, node);
        return ERR_MEM;
    }
    if (node->parent) link_child(node->parent, node);
    return 0;
}

int free_memblock(qmVmState *L, const qmidinfo *reference) {
    qmMemBlock *b = nullptr;
    if (int rc = find_memblock(reference, &b)) return rc;
    if (int rc = vm_release_object(b)) return rc;
    object_list_unlink(&memblock_list, b);
    free_node(L, b);
    return 0;
}

void memblock_shutdown(qmVmState *L) {
    while (qmMemBlock *b = memblock_list) {
        object_list_unlink_at(&memblock_list, &memblock_list);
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

const qmMemBlock *memblock_root(const qmMemBlock *block) {
    while (block->parent)
        block = block->parent;
    return block;
}

qmMemOrigin memblock_origin(const void *p, qmMemBlock **block, int64_t *offset) {
    if (!p) return qmMemOrigin::refused;
    if ((*block = block_holding(address(p), offset))) return qmMemOrigin::in_block;
    // a live object's handle is refused also when it came another way (a plug-in's)
    if (known_address(p) != qmKnownKind::none || object_type_of_handle(p) != -1) return qmMemOrigin::refused;
    return qmMemOrigin::foreign;
}

void memblock_tell_known_addresses() {
    known_blocks_from(player_block_holding);
}
