// Shared by the fuzzers that draw their fields from the input in order: bytes and big-endian words,
// cycled when the input is short (an empty input reads zeros).
#pragma once
#include <cstddef>
#include <cstdint>

namespace fuzz {

struct Bytes {
    const uint8_t *data;
    size_t size, pos = 0;
    uint8_t byte() { return size ? data[pos++ % size] : 0; }
    int32_t word() {
        return int32_t(uint32_t(byte()) << 24 | uint32_t(byte()) << 16 | uint32_t(byte()) << 8 | byte());
    }
};

} // namespace fuzz
