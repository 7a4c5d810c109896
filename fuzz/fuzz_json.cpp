// Fuzzes the JSON reader through the table routines. The first byte picks the text mode and whether an
// 8-bit script reads a UTF-8 text; the rest is the JSON text, handed over in blocks of varying size.
// Whatever reads and then writes must read back to an equal table: what the writer writes, its reader
// reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "fuzz_util.h"
#include "libs/encodings/images.h"

namespace {

using namespace fuzz;

const BlockSizes block_sizes = {1, 7, 16384, 3, 5000};

struct Input {
    const char *data;
    size_t size;
    bool utf8_file; // the text is UTF-8 whatever the script's mode
};

void check(qmVmState *L, void *d) {
    const Input &in = *static_cast<Input *>(d);
    const int script = text_utf8_mode ? ENCODING_UTF8 : ENCODING_ISO8859_1;
    // (a UTF-8 script writing an 8-bit text loses the characters beyond 255, so that pair is left out)
    const int file = in.utf8_file ? ENCODING_UTF8 : script;
    const qmTagItem read_tags[] = {
        {SER_TAG_SOURCE_ENCODING, file}, {SER_TAG_TARGET_ENCODING, script}, {0, 0}};
    const qmTagItem write_tags[] = {
        {SER_TAG_SOURCE_ENCODING, script}, {SER_TAG_TARGET_ENCODING, file}, {0, 0}};
    const int top = vm_get_top(L);
    Blocks blocks{in.data, in.size, block_sizes};
    if (deserialize_with_plugin(L, "default", read_blocks, &blocks, read_tags, 0)) {
        if (vm_get_top(L) != top) std::abort();
        return;
    }
    const std::string first = canon(L, -1);
    std::string text;
    // numbers JSON cannot hold, and keys it cannot carry, are refused; anything written reads back
    if (serialize_with_plugin(L, -1, "default", write_string, &text, write_tags)) return;
    Blocks again{text.data(), text.size(), block_sizes};
    if (deserialize_with_plugin(L, "default", read_blocks, &again, read_tags, 0)) std::abort();
    if (canon(L, -1) != first) std::abort();
    vm_set_top(L, top);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Input in{reinterpret_cast<const char *>(data + 1), size - 1, (data[0] & 2) != 0};
    return run_check(data[0], check, &in);
}
