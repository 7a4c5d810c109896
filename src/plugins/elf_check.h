// What a plug-in file's ELF headers say before the system's loader maps it: the loader maps each
// loadable segment from the file, and a page of one that lies past the file's end faults (SIGBUS) on
// the first touch, inside the loader or in the plug-in's start-up code, so a file cut short must not
// reach it. Only 64-bit little-endian files are judged; any other file is left to the loader, which
// refuses it from its header without mapping anything.
#pragma once
#include <cstddef>
#include <cstdint>

enum class qmElfFit {
    Other,   // not a 64-bit little-endian ELF file with program headers of the usual size
    Inside,  // its program headers and every loadable segment lie inside the file
    CutShort // the program headers, or a loadable segment's file bytes, reach past the file's end
};

// read(context, offset, buffer, n) fills the buffer with the n bytes at offset, or returns false.
using qmElfRead = bool (*)(void *context, uint64_t offset, void *buffer, size_t n);

// Judges a file of file_size bytes through read, every offset and length checked in 64 bits.
qmElfFit elf_segments_fit(uint64_t file_size, qmElfRead read, void *context);
