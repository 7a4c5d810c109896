// The memblock library: raw memory blocks (object type 39) that scripts read and write with typed
// values, and the typed access routines that the string library's byte commands share.
#pragma once
#include <cstdint>

#include "engine/aux.h"
#include "engine/state.h"
#include "runtime/objects.h"
#include "runtime/streams.h"

// Value types (the system library's type constants).
enum : int { MEM_INTEGER = 1, MEM_STRING = 3, MEM_SHORT = 6, MEM_BYTE = 7, MEM_FLOAT = 11, MEM_DOUBLE = 12 };
// Byte orders of Poke and Peek; any other value is big-endian.
enum : int { MEM_BIGENDIAN = 0, MEM_NATIVEENDIAN = 1, MEM_LITTLEENDIAN = 2 };

struct qmMemBlock {
    objectheaderinfo header; // type OBJ_MEMORY
    qmMemBlock *next;
    int64_t size;           // 0: unknown, no range checks
    unsigned char *data;    // null for a block over a virtual file (read from the record at each use)
    int not_owned;          // the memory belongs to someone else
    qmVirtualFile *vfile;   // the virtual string file the block lies over; the block counts as its user
};

extern qmMemBlock *memblock_list;
extern const qmCommandEntry memblock_commands[];
extern const qmConstantEntry memblock_constants[];

int open_memblock_library(qmVmState *L);
void memblock_shutdown(qmVmState *L);

// 0, 1041 (a handle) or 1180 (an id).
int find_memblock(const qmidinfo *reference, qmMemBlock **out);
int free_memblock(qmVmState *L, const qmidinfo *reference);
// The block's current memory and size (a block over a virtual file follows the file's buffer).
void memblock_view(const qmMemBlock *block, unsigned char **data, int64_t *size);

// 4 for 1 and 11, 2 for 6, 8 for 12, 1 for the other types 1..12, 0 outside.
int memblock_type_size(int type);
// Pushes the value of the type at data + offset; size 0 means unknown (no range check). The byte order:
// native when native is set, else little-endian when little is set, else big-endian. 0, 1055 or 1146.
int peek_typed(qmVmState *L, const unsigned char *data, int64_t size, int type, int64_t offset, int native,
               int little);
// Stores a value (integer types take the 32-bit integer, FLOAT the single, DOUBLE the double). 0, 1055
// or 1146.
int poke_typed(unsigned char *data, int64_t size, int type, int64_t offset, int32_t integer, float single,
               double dbl, int native, int little);
