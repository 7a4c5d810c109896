// What the serializers share: the test for strings that must travel as binary, and the memory transfer
// callbacks (a block that grows as it is written, a reader that never reads past the end of its bytes).
#include "serializer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

int text_is_binary(const char *bytes, size_t len, int utf8) {
    if (len == 0) return 0;
    if (std::memchr(bytes, 0, len)) return 1;
    if (utf8) return utf8_validate_count(bytes, len, nullptr) ? 0 : 1;
    for (size_t i = 0; i < len; i++) {
        const uint8_t c = uint8_t(bytes[i]);
        if (c < 32 && c != '\t' && c != '\n' && c != '\r') return 1;
    }
    return 0;
}

size_t memory_append(void *block, const void *bytes, size_t size) {
    auto *b = static_cast<qmMemoryBlock *>(block);
    if (size == 0) return 0;
    if (size > b->capacity - b->size) {
        if (size > SIZE_MAX / 2 - b->size) return 0;
        // at least 16384 more; half again the size for large blocks, so that growing stays linear
        size_t want = b->size + (b->size / 2 > 16384 ? b->size / 2 : 16384);
        if (want < b->size + size) want = b->size + size;
        void *p = std::realloc(b->data, want);
        if (!p) return 0;
        b->data = static_cast<char *>(p);
        b->capacity = want;
    }
    std::memcpy(b->data + b->size, bytes, size);
    b->size += size;
    return size;
}

void memory_block_free(qmMemoryBlock *block) {
    std::free(block->data);
    *block = {};
}

size_t memory_read(void *reader, void *buffer, size_t size) {
    auto *m = static_cast<qmMemoryReader *>(reader);
    const size_t left = m->position < m->size ? m->size - m->position : 0;
    if (size > left) size = left;
    if (size) std::memcpy(buffer, m->data + m->position, size);
    m->position += size;
    return size;
}
