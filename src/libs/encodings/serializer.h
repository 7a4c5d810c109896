// The serializer protocol through which table images reach the JSON serializer and serializer plug-ins:
// the item records, the four entry points, and the memory transfer callbacks that serializers and the
// binary images write to and read from. Knows nothing of the script engine.
#pragma once
#include <cstddef>

#include "libs/encodings/base64.h"
#include "text/encoding.h"

// Key item types and value item types.
enum : int { SER_KEY_NUMBER = 0, SER_KEY_STRING = 1 };
enum : int { SER_VALUE_NUMBER = 0, SER_VALUE_STRING = 1, SER_VALUE_TABLE = 2, SER_VALUE_FUNCTION = 3 };
// Table flags on key items: the table is no pure 0-based list; one of its values is a function or a
// binary string.
enum : int { SER_FLAG_NOT_LIST = 1, SER_FLAG_BINARY = 2 };
// Tags handed to init: the encoding the text comes from and the one it goes to (ENCODING_*).
enum : int { SER_TAG_SOURCE_ENCODING = 1, SER_TAG_TARGET_ENCODING = 2 };

struct qmSerializeKey {
    int type;         // SER_KEY_*
    const void *data; // the double, or the bytes
    int length;       // of the bytes
    int table_flags;  // SER_FLAG_* of the table the key belongs to; readers leave them 0
};

struct qmSerializeValue {
    int type;         // SER_VALUE_*
    const void *data; // the double, the bytes or the compiled chunk; none for tables
    int length;       // bytes; for a table 1 at its start and 0 at its end
};

// A serializer: what a plug-in with the serialize capability provides, and the built-in JSON one.
// init returns a handle or null; the others return 1 for success and 0 for failure.
struct qmSerializerFuncs {
    void *(*init)(qmReadFunc read, qmWriteFunc write, void *user, const qmTagItem *tags);
    int (*free)(void *handle);
    int (*write_item)(void *handle, const qmSerializeKey *key, const qmSerializeValue *value, void *reserved);
    int (*read_item)(void *handle, qmSerializeKey *key, qmSerializeValue *value, int *done, void *reserved);
};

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
