// What the writer and the reader of table and function images share: the item tags and the magics of
// the binary forms, the buffer growth that turns a failed allocation into 1000, the depth check of nested
// tables, and the serializer handle of a plug-in transfer.
#pragma once
#include <cstdint>
#include <string>

#include "libs/encodings/images.h"

namespace imagebits {

// Item tags of the binary stream.
enum : uint8_t { TAG_END = 0, TAG_NUMBER = 2, TAG_STRING = 3, TAG_TABLE = 4, TAG_FUNCTION = 5 };

inline constexpr char TABLE_MAGIC[] = "QMT0";
inline constexpr char TABLE_TEXT_MAGIC[] = "QMT1";
inline constexpr char FUNCTION_MAGIC[] = "QMF0";
inline constexpr char FUNCTION_TEXT_MAGIC[] = "QMF1";

// Allocation failures of the buffers here become ERR_MEM rather than an exception.
bool resize(std::string *s, size_t n);

// Makes sure the recursion stays bounded and the frame has room for the traversal: 0 or 1135.
int enter_table(qmVmState *L, int depth);

// Frees a serializer handle when a transfer leaves early, thrown errors of the engine included.
struct HandleGuard {
    const qmSerializerFuncs *ser;
    void *handle;
    ~HandleGuard() {
        if (handle) ser->free(handle);
    }
    int release() {
        void *h = handle;
        handle = nullptr;
        return ser->free(h);
    }
};

// Opens the serializer the adapter names on the callback of the transfer's direction (the other one
// null) with the tags (none when null). 0, or 1531 (no such serializer) or 1639 (init gave no handle).
int open_serializer(HandleGuard *g, const char *adapter, qmReadFunc read, qmWriteFunc write, void *user,
                    const qmTagItem *tags);

} // namespace imagebits
