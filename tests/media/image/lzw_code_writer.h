// GIF LZW codes written by the tests: codes of the widths given, packed least significant bit first,
// cut into data sub-blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec_test {

struct LzwCodeWriter {
    std::vector<uint8_t> bytes;
    uint64_t acc = 0;
    int bits = 0;
    void put(int code, int width) {
        acc |= uint64_t(code) << bits;
        bits += width;
        while (bits >= 8) {
            bytes.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // The codes in sub-blocks of at most block bytes, with the terminator unless told otherwise.
    std::vector<uint8_t> blocks(size_t block = 255, bool terminated = true) {
        if (bits > 0) bytes.push_back(uint8_t(acc)), bits = 0;
        std::vector<uint8_t> out;
        for (size_t at = 0; at < bytes.size(); at += block) {
            const size_t n = bytes.size() - at < block ? bytes.size() - at : block;
            out.push_back(uint8_t(n));
            out.insert(out.end(), bytes.begin() + long(at), bytes.begin() + long(at + n));
        }
        if (terminated) out.push_back(0);
        return out;
    }
};

} // namespace codec_test
