// The MD5 message digest (RFC 1321): a context fed in pieces of any size, and the digest in the byte
// order the RFC gives. Knows nothing of the script engine.
#pragma once
#include <cstddef>
#include <cstdint>

struct qmMD5Context {
    uint32_t count[2]; // bits hashed so far, low word first
    uint32_t state[4];
    uint8_t buffer[64];
};

void md5_init(qmMD5Context *ctx);
// A length of 0 or less does nothing.
void md5_update(qmMD5Context *ctx, const void *data, long length);
void md5_final(qmMD5Context *ctx, uint8_t digest[16]);

// 32 lower-case hexadecimal digits and a NUL.
constexpr int MD5_HEX_SIZE = 33;
void md5_hex(const uint8_t digest[16], char out[MD5_HEX_SIZE]);
