// The block list and the typed access routines. Range checks are made in 64 bits so that no offset or
// count, however large, can wrap past them.
#include "libs/memblock/memblock.h"

#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos.h"

qmMemBlock *memblock_list = nullptr;

int find_memblock(const qmidinfo *reference, qmMemBlock **out) {
    for (qmMemBlock *b = memblock_list; b; b = b->next)
        if (b->header.id.id == reference->id && b->header.id.handle == reference->handle) {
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

int memblock_type_size(int type) {
    switch (type) {
    case MEM_INTEGER:
    case MEM_FLOAT: return 4;
    case MEM_SHORT: return 2;
    case MEM_DOUBLE: return 8;
    default: return type >= 1 && type <= 12 ? 1 : 0;
    }
}

namespace {

bool numeric(int type) {
    return type == MEM_INTEGER || type == MEM_SHORT || type == MEM_BYTE || type == MEM_FLOAT || type == MEM_DOUBLE;
}

// true when n bytes at offset lie in a block of that size (size 0: unknown, always)
bool in_range(int64_t size, int64_t offset, int64_t n) {
    if (offset < 0) return false;
    if (size == 0) return true;
    return size > 0 && offset <= size && n <= size - offset;
}

bool big_order(int native, int little) {
    if (native) return false; // this host is little-endian
    return !little;
}

} // namespace

int peek_typed(qmVmState *L, const unsigned char *data, int64_t size, int type, int64_t offset, int native,
               int little) {
    if (offset < 0) return ERR_MEMRANGE;
    if (!numeric(type)) return ERR_WRONGUSAGE;
    const int n = memblock_type_size(type);
    if (!in_range(size, offset, n)) return ERR_MEMRANGE;
    const bool big = big_order(native, little);
    uint64_t word = 0;
    for (int i = 0; i < n; i++) word = word << 8 | data[offset + (big ? i : n - 1 - i)];
    if (type == MEM_FLOAT) {
        const uint32_t w = uint32_t(word);
        float f;
        std::memcpy(&f, &w, 4);
        vm_push_number(L, f);
    } else if (type == MEM_DOUBLE) {
        double d;
        std::memcpy(&d, &word, 8);
        vm_push_number(L, d);
    } else {
        vm_push_number(L, double(word));
    }
    return 0;
}

int poke_typed(unsigned char *data, int64_t size, int type, int64_t offset, int32_t integer, float single,
               double dbl, int native, int little) {
    if (offset < 0) return ERR_MEMRANGE;
    if (!numeric(type)) return ERR_WRONGUSAGE;
    const int n = memblock_type_size(type);
    if (!in_range(size, offset, n)) return ERR_MEMRANGE;
    uint64_t word;
    if (type == MEM_FLOAT) {
        uint32_t w;
        std::memcpy(&w, &single, 4);
        word = w;
    } else if (type == MEM_DOUBLE) {
        std::memcpy(&word, &dbl, 8);
    } else {
        word = uint32_t(integer);
    }
    const bool big = big_order(native, little);
    for (int i = 0; i < n; i++) data[offset + (big ? i : n - 1 - i)] = uint8_t(word >> (8 * (n - 1 - i)));
    return 0;
}
