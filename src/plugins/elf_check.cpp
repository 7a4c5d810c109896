// The loadable segments of a shared object against its file's size, read from the ELF header and the
// program header table only, with every sum checked before it is used.
#include "plugins/elf_check.h"

#include <elf.h>

#include <cstring>

namespace {

// a + b <= limit, without the sum wrapping
bool ends_within(uint64_t a, uint64_t b, uint64_t limit) {
    return a <= limit && b <= limit - a;
}

} // namespace

qmElfFit elf_segments_fit(uint64_t file_size, qmElfRead read, void *context) {
    Elf64_Ehdr header;
    if (file_size < sizeof header || !read(context, 0, &header, sizeof header)) return qmElfFit::Other;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr))
        return qmElfFit::Other;
    const uint64_t table = uint64_t(header.e_phnum) * sizeof(Elf64_Phdr);
    if (!ends_within(header.e_phoff, table, file_size)) return qmElfFit::CutShort;
    for (unsigned i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr segment;
        if (!read(context, header.e_phoff + uint64_t(i) * sizeof segment, &segment, sizeof segment))
            return qmElfFit::CutShort;
        if (segment.p_type == PT_LOAD && !ends_within(segment.p_offset, segment.p_filesz, file_size))
            return qmElfFit::CutShort;
    }
    return qmElfFit::Inside;
}
