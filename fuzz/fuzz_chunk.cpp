// Fuzzes the compiled-chunk reader: the input is handed over in blocks of varying size, as a file
// reader would; whatever loads must dump and load again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/vm.h"

namespace {

struct Blocks {
    const char *data;
    size_t size, pos = 0, calls = 0;
};

// Block sizes cycle through a few values so that fields straddle block boundaries.
const char *next_block(qmVmState *, void *d, size_t *size) {
    static const size_t sizes[] = {1, 7, 64, 3, 4096};
    auto *b = static_cast<Blocks *>(d);
    size_t n = sizes[b->calls++ % 5];
    if (n > b->size - b->pos) n = b->size - b->pos;
    *size = n;
    const char *p = b->data + b->pos;
    b->pos += n;
    return p;
}

int append(qmVmState *, const void *bytes, size_t n, void *d) {
    static_cast<std::string *>(d)->append(static_cast<const char *>(bytes), n);
    return 0;
}

int load(qmVmState *L, const char *data, size_t size) {
    Blocks b{data, size};
    return vm_load_chunk(L, next_block, &b, "fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qmVmState *L = vm_open();
    if (!L) return 0;
    if (load(L, reinterpret_cast<const char *>(data), size) == 0) {
        std::string first, second;
        if (vm_dump_function(L, -1, append, &first) != 0) std::abort();
        if (load(L, first.data(), first.size()) != 0) std::abort();
        if (vm_dump_function(L, -1, append, &second) != 0 || second != first) std::abort();
    }
    vm_close(L);
    return 0;
}
