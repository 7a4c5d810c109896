// Fuzz target for the ELF check in front of the plug-in loader: the input is the whole file. A file
// judged to fit must have every loadable segment's file bytes inside it (checked here in 128 bits), and
// nothing is read outside the input (the reader refuses such reads; AddressSanitizer sees the rest).
#include <elf.h>

#include <cstdint>
#include <cstring>

#include "plugins/elf_check.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
};

bool read_input(void *context, uint64_t offset, void *buffer, size_t n) {
    const auto *in = static_cast<const Input *>(context);
    if (offset > in->size || n > in->size - offset) return false;
    std::memcpy(buffer, in->data + offset, n);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Input in{data, size};
    if (elf_segments_fit(size, read_input, &in) != qmElfFit::Inside || size < sizeof(Elf64_Ehdr)) return 0;
    Elf64_Ehdr h;
    std::memcpy(&h, data, sizeof h);
    for (unsigned i = 0; i < h.e_phnum; i++) {
        const unsigned __int128 at = (unsigned __int128)h.e_phoff + (unsigned __int128)i * sizeof(Elf64_Phdr);
        if (at + sizeof(Elf64_Phdr) > size) __builtin_trap(); // judged without its program headers
        Elf64_Phdr p;
        std::memcpy(&p, data + size_t(at), sizeof p);
        if (p.p_type == PT_LOAD && (unsigned __int128)p.p_offset + p.p_filesz > size) __builtin_trap();
    }
    return 0;
}
