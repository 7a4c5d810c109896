// The serializer protocol through which table images reach the JSON serializer and serializer plug-ins:
// the item records, the four entry points, and the memory transfer callbacks that serializers and the
// binary images write to and read from. Knows nothing of the script engine.
#pragma once
#include <cstddef>

#include "charset/encoding.h"
#include "libs/encodings/base64.h"
#include "plugins/manager.h"
#include <quillmere/qmplugin.h>

// The item records, item types, table flags and init tags are those of the plug-in interface.

// qmSerializerFuncs: a serializer's four entry points (plugins/manager.h).

// 1 when a string must travel as binary: it holds a NUL; in 8-bit mode a byte below 32 other than tab,
// line feed and carriage return; in UTF-8 mode it is not well-formed UTF-8.
int text_is_binary(const char *bytes, size_t len, int utf8);

// A growing block that the memory write callback appends to; free the data with memory_block_free.
struct qmMemoryBlock {
    char *data;
    size_t size;
    size_t capacity;
};
// The write callback of a qmMemoryBlock: grows by at least 16384 bytes (by half its size once larger), or
// to the size needed when more; returns the count, 0 when out of memory.
size_t memory_append(void *block, const void *bytes, size_t size);
void memory_block_free(qmMemoryBlock *block);

// Data in memory read from position up to size.
struct qmMemoryReader {
    const char *data;
    size_t position;
    size_t size;
};
// The read callback of a qmMemoryReader: copies at most what is left, 0 at the end.
size_t memory_read(void *reader, void *buffer, size_t size);
