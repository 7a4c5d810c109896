// Fuzzes the table and function image readers. The first byte picks the text mode and the reader (a
// table from memory, a table or function image from a stream that hands its bytes over in blocks of
// varying size, or the bare item stream); whatever reads must write again, read back, and compare
// equal to what was read first. Bit 3 with the bare item stream fills a table that already holds
// entries, as a preferences file is read into the script's table.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "charset/encoding.h"
#include "engine/api.h"
#include "fuzz_util.h"
#include "libs/encodings/images.h"

namespace {

using namespace fuzz;

const BlockSizes block_sizes = {1, 7, 64, 3, 4096};

struct Input {
    const char *data;
    size_t size;
    int mode;
    bool fill;
};

// The bare items read into a table on the stack that already holds a few entries: success or failure,
// the table stays the one on top and nothing else is left behind.
void check_fill(qmVmState *L, Blocks &blocks) {
    qmImageStream stream{read_blocks, nullptr, &blocks};
    const int top = vm_get_top(L);
    vm_new_table(L);
    vm_push_string(L, "kept");
    vm_push_number(L, 1);
    vm_set_field(L, -3);
    vm_push_number(L, 1);
    vm_push_string(L, "first");
    vm_set_field(L, -3);
    deserialize_value(L, nullptr, nullptr, &stream, nullptr, 1);
    if (vm_get_top(L) != top + 1 || vm_type(L, -1) != QM_TTABLE) std::abort();
    (void)canon(L, -1);
    vm_set_top(L, top);
}

void check(qmVmState *L, void *d) {
    const Input &in = *static_cast<Input *>(d);
    Blocks blocks{in.data, in.size, block_sizes};
    qmImageStream stream{read_blocks, nullptr, &blocks};
    qmMemoryReader memory{in.data, 0, in.size};
    if (in.fill) return check_fill(L, blocks);
    const int top = vm_get_top(L);
    int rc;
    switch (in.mode) {
    case 0: rc = deserialize_table_memory(L, "inbuilt", &memory); break;
    case 1: rc = read_table_image(L, &stream); break;
    case 2: rc = read_function_image(L, &stream); break;
    default: rc = deserialize_value(L, nullptr, nullptr, &stream, nullptr, 0); break;
    }
    if (rc) {
        if (vm_get_top(L) != top) std::abort();
        return;
    }
    if (vm_get_top(L) != top + 1) std::abort();
    const std::string first = canon(L, -1);
    std::string image;
    qmImageStream out{nullptr, write_string, &image};
    if (in.mode == 2) {
        // a function that loaded dumps and loads again to the same chunk
        if (write_function_image(L, -1, in.size & 1, 0, 0, &out)) std::abort();
        Blocks again{image.data(), image.size(), block_sizes};
        qmImageStream back{read_blocks, nullptr, &again};
        if (read_function_image(L, &back)) std::abort();
    } else {
        if (in.size & 1 ? serialize_table_text(L, -1, 0, 1, &out)
                        : serialize_table_file(L, -1, "", &out, nullptr))
            std::abort();
        Blocks again{image.data(), image.size(), block_sizes};
        qmImageStream back{read_blocks, nullptr, &again};
        if (read_table_image(L, &back)) std::abort();
    }
    if (canon(L, -1) != first) std::abort();
    vm_set_top(L, top);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Input in{reinterpret_cast<const char *>(data + 1), size - 1, (data[0] >> 1) & 3,
             (data[0] & 0x0E) == 0x0E};
    return run_check(data[0], check, &in);
}
