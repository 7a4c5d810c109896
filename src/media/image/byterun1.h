// ByteRun1, the run-length code of IFF bodies: the packer of one row and the worst-case size of its
// output. The unpacking side lives with the ILBM body readers, which decode straight from a stream.
#pragma once
#include <cstddef>
#include <cstdint>

// The most bytes that packing n bytes can give: one control byte per 128-byte literal on top.
constexpr size_t byterun1_max_packed(size_t n) {
    return n + (n + 127) / 128;
}

// Packs n bytes (n >= 1) into out, which holds byterun1_max_packed(n) bytes; returns the bytes written.
// Runs need three equal bytes inside a literal; literals and runs hold at most 128 bytes; -128 is never
// written.
size_t byterun1_pack(const uint8_t *in, size_t n, uint8_t *out);

// Unpacks from a memory block until out holds n bytes; bytes a code would put past the end are
// dropped. Returns the input bytes used, or 0 when the input ends first.
size_t byterun1_unpack(const uint8_t *in, size_t in_size, uint8_t *out, size_t n);
