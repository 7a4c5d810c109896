// The ELF check in front of the loader, over the example plug-in's own bytes and copies with one field
// changed: where the program headers and the loadable segments lie against the file's end, sums that
// would wrap, and files that are left to the loader.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "plugins/elf_check.h"

namespace {

// If the file cannot be opened, the result is an empty string and no failure is reported here. The
// size assertion at the head of the test is what stops a run without the example.
std::string example_bytes() {
    std::string data;
    if (FILE *f = std::fopen(QM_EXAMPLE_PLUGIN, "rb")) {
        // c is an int so that EOF stays distinct from a byte of 0xFF.
        for (int c; (c = std::fgetc(f)) != EOF;)
            data += char(c);
        std::fclose(f);
    }
    return data;
}

// Serves as the checker's read callback, with the string as its context. The offset is compared
// first, so the subtraction cannot go below zero, and n is compared with what is left, so no sum
// of offset and n can wrap. A refused read leaves the buffer alone.
bool read_string(void *context, uint64_t offset, void *buffer, size_t n) {
    const auto *data = static_cast<const std::string *>(context);
    if (offset > data->size() || n > data->size() - offset) return false;
    std::memcpy(buffer, data->data() + offset, n);
    return true;
}

// The cast only satisfies the void pointer of the callback's context. read_string turns it back
// into a const string, so the bytes are not changed.
qmElfFit fit(const std::string &data) {
    return elf_segments_fit(data.size(), read_string, const_cast<std::string *>(&data));
}

// The example with its header, or its program header of the given type (the first one), changed.
std::string with_header(const std::function<void(Elf64_Ehdr &)> &change) {
    std::string data = example_bytes();
    change(*reinterpret_cast<Elf64_Ehdr *>(data.data()));
    return data;
}
std::string with_segment(uint32_t type, const std::function<void(Elf64_Phdr &)> &change) {
    std::string data = example_bytes();
    const auto &h = *reinterpret_cast<const Elf64_Ehdr *>(data.data());
    for (unsigned i = 0; i < h.e_phnum; i++) {
        auto &p = *reinterpret_cast<Elf64_Phdr *>(data.data() + h.e_phoff + i * sizeof(Elf64_Phdr));
        if (p.p_type != type) continue;
        change(p);
        return data;
    }
    // ADD_FAILURE does not stop the test. The unchanged bytes go back to the caller, so the run is
    // marked as failed even if the check then gives the wanted answer.
    ADD_FAILURE() << "the example has no segment of type " << type;
    return data;
}

// Where the example's last loadable segment ends in the file (its section headers follow).
size_t loads_end(const std::string &data) {
    const auto &h = *reinterpret_cast<const Elf64_Ehdr *>(data.data());
    size_t end = 0;
    for (unsigned i = 0; i < h.e_phnum; i++) {
        const auto &p =
            *reinterpret_cast<const Elf64_Phdr *>(data.data() + h.e_phoff + i * sizeof(Elf64_Phdr));
        // Segments need not be stored in file order, so the furthest end counts, not that of the
        // last entry.
        if (p.p_type == PT_LOAD) end = std::max(end, size_t(p.p_offset + p.p_filesz));
    }
    return end;
}

TEST(ElfCheck, SegmentsAgainstTheFilesEnd) {
    const std::string whole = example_bytes();
    // This must hold before the cases below are built: they write into header fields of a copy,
    // which an empty or tiny string does not have.
    ASSERT_GT(whole.size(), 8192u);
    const uint64_t size = whole.size();
    const size_t end = loads_end(whole);
    ASSERT_LE(end, whole.size());
    // The two wrapping cases give small sums. A segment at 2^64-16 with 32 bytes would end at 16
    // if simply added up, and a table at 2^64-9 holding one 56-byte entry would end at 47; both
    // must still be CutShort. A table starting 8 bytes before the end has no room for one entry.
    // The cut at 40 bytes is Other instead, because the 64-byte ELF header itself is incomplete.
    const struct {
        const char *what;
        std::string data;
        qmElfFit want;
    } cases[] = {
        {"the whole file", whole, qmElfFit::Inside},
        {"cut at 4,096 bytes", whole.substr(0, 4096), qmElfFit::CutShort},
        {"cut where its last loadable segment ends", whole.substr(0, end), qmElfFit::Inside},
        {"cut one byte before", whole.substr(0, end - 1), qmElfFit::CutShort},
        {"cut inside the ELF header", whole.substr(0, 40), qmElfFit::Other},
        {"no ELF file", "not a shared object at all", qmElfFit::Other},
        {"32-bit", with_header([](Elf64_Ehdr &h) { h.e_ident[EI_CLASS] = ELFCLASS32; }), qmElfFit::Other},
        {"big-endian", with_header([](Elf64_Ehdr &h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }), qmElfFit::Other},
        {"program headers of another size", with_header([](Elf64_Ehdr &h) { h.e_phentsize = 32; }),
         qmElfFit::Other},
        {"program headers past the end", with_header([&](Elf64_Ehdr &h) { h.e_phoff = size - 8; }),
         qmElfFit::CutShort},
        {"program headers at an offset that wraps", with_header([](Elf64_Ehdr &h) { h.e_phoff = ~0ull - 8; }),
         qmElfFit::CutShort},
        {"no program headers", with_header([](Elf64_Ehdr &h) { h.e_phnum = 0; }), qmElfFit::Inside},
        {"a loadable segment one byte too long",
         with_segment(PT_LOAD, [&](Elf64_Phdr &p) { p.p_filesz = size - p.p_offset + 1; }),
         qmElfFit::CutShort},
        {"a loadable segment ending at the end",
         with_segment(PT_LOAD, [&](Elf64_Phdr &p) { p.p_filesz = size - p.p_offset; }), qmElfFit::Inside},
        {"a loadable segment whose end wraps",
         with_segment(PT_LOAD, [](Elf64_Phdr &p) { p.p_offset = ~0ull - 15, p.p_filesz = 32; }),
         qmElfFit::CutShort},
        {"an empty loadable segment at the end",
         with_segment(PT_LOAD, [&](Elf64_Phdr &p) { p.p_offset = size, p.p_filesz = 0; }), qmElfFit::Inside},
        {"a segment that is not loaded, past the end",
         with_segment(PT_DYNAMIC, [&](Elf64_Phdr &p) { p.p_offset = size * 2; }), qmElfFit::Inside},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fit(c.data), c.want) << c.what;
}

} // namespace
