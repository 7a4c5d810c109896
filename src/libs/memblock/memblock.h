// The memblock library: raw memory blocks (object type 39) that scripts read and write with typed
// values; the typed access itself is runtime/typed_access.h, which the string library shares.
#pragma once
#include <cstdint>

#include "engine/aux.h"
#include "engine/state.h"
#include "runtime/objects.h"
#include "runtime/streams.h"
#include "runtime/typed_access.h" // the value types and the typed access the commands share

// Byte orders of Poke and Peek; any other value is big-endian.
enum : int { MEM_BIGENDIAN = 0, MEM_NATIVEENDIAN = 1, MEM_LITTLEENDIAN = 2 };

struct qmMemBlock {
    objectheaderinfo header; // type OBJ_MEMORY
    qmMemBlock *next;
    int64_t size;         // 0: unknown, no range checks
    unsigned char *data;  // null for a block over a virtual file (read from the record at each use)
    int not_owned;        // the memory belongs to someone else
    qmVirtualFile *vfile; // the virtual string file the block lies over; the block counts as its user
    // A block made from a pointer into another block lies inside it: its bytes are the parent's from
    // parent_offset on, and it loses them (every access out of range) when the parent goes.
    qmMemBlock *parent;
    int64_t parent_offset;
    int anchor_ref = AUX_NO_REF; // keeps the script's userdata that the block lies in alive
    // The blocks that lie inside this one, linked through their sibling fields, so that a block lets go
    // of its own without a walk over all blocks.
    qmMemBlock *first_child = nullptr, *next_sibling = nullptr, *prev_sibling = nullptr;
    uint64_t made = 0; // the order of making: of the blocks an address lies in, the oldest is its block
    int place = 0;     // where the address index keeps the block (memblock.cpp)
};

extern qmMemBlock *memblock_list;
extern const qmCommandEntry memblock_commands[];
extern const qmConstantEntry memblock_constants[];

int open_memblock_library(qmVmState *L);
void memblock_shutdown(qmVmState *L);

// 0, 1041 (a handle) or 1180 (an id).
int find_memblock(const qmidinfo *reference, qmMemBlock **out);
// Lists and indexes a new block, its header filled in (and its parent set when it lies inside one).
// 0, or 1000 with the block and what it holds freed.
int memblock_add(qmVmState *L, qmMemBlock *node);
int free_memblock(qmVmState *L, const qmidinfo *reference);
// The block's current memory and size (a block over a virtual file follows the file's buffer). A size
// of -1 stands for a block without bytes: every access is out of range.
void memblock_view(const qmMemBlock *block, unsigned char **data, int64_t *size);
// The block whose bytes this one's are, itself when it lies in no other.
const qmMemBlock *memblock_root(const qmMemBlock *block);

// What the player knows of an address a script hands back as memory.
enum class qmMemOrigin {
    foreign,  // nothing the player can vouch against: a plug-in's memory, trusted as it is (also where
              // something of the player's was once, since gone)
    in_block, // inside a live block: *block is it, *offset the address's place in it
    refused,  // null, a live object's handle, or a pointer moved from one or from a live block of the
              // player's memory to outside it (runtime/known_addresses.h)
};
qmMemOrigin memblock_origin(const void *p, qmMemBlock **block, int64_t *offset);
// Tells the known addresses which live block of the player's own memory holds an address.
void memblock_tell_known_addresses();
