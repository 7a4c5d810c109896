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
    int64_t size;           // 0: unknown, no range checks
    unsigned char *data;    // null for a block over a virtual file (read from the record at each use)
    int not_owned;          // the memory belongs to someone else
    qmVirtualFile *vfile;   // the virtual string file the block lies over; the block counts as its user
    // A block made from a pointer into another block lies inside it: its bytes are the parent's from
    // parent_offset on, and it loses them (every access out of range) when the parent goes.
    qmMemBlock *parent;
    int64_t parent_offset;
    int children;                // blocks that lie inside this one
    int anchor_ref = AUX_NO_REF; // keeps the script's userdata that the block lies in alive
};

extern qmMemBlock *memblock_list;
extern const qmCommandEntry memblock_commands[];
extern const qmConstantEntry memblock_constants[];

int open_memblock_library(qmVmState *L);
void memblock_shutdown(qmVmState *L);

// 0, 1041 (a handle) or 1180 (an id).
int find_memblock(const qmidinfo *reference, qmMemBlock **out);
int free_memblock(qmVmState *L, const qmidinfo *reference);
// The block's current memory and size (a block over a virtual file follows the file's buffer). A size
// of -1 stands for a block without bytes: every access is out of range.
void memblock_view(const qmMemBlock *block, unsigned char **data, int64_t *size);

// What the player knows of an address a script hands back as memory.
enum class qmMemOrigin {
    foreign,  // nothing of the player's: a plug-in's memory, trusted as it is
    in_block, // inside a live block: *block is it, *offset the address's place in it
    refused,  // null, an object's handle, the memory of a block gone since, or a pointer moved from one
              // of these or from a block to outside it
};
qmMemOrigin memblock_origin(const void *p, qmMemBlock **block, int64_t *offset);
// GetMemPointer hands out an address inside the block: its bytes are remembered, so that an address in
// them, or moved from one, is known once the block has gone (runtime/known_addresses.h).
void memblock_pointer_given(const qmMemBlock *block);
