// Virtual string files (strings and copies of them that read like files under ":::chunkS" names) and
// region names of files. The records are linked into the stream layer's list.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "runtime/streams.h"

// Makes a record for the data (a copy when writable, else the string at stack index string_index, whose
// bytes data and length are, kept alive by a reference), links it and writes its name into out
// (VIRTUAL_NAME_SIZE bytes). Null when out of memory or when the name does not fit (the record then
// stays listed).
qmVirtualFile *define_virtual_file(qmVmState *L, const char *name, int writable, const void *data,
                                   int64_t length, int string_index, char *out);
// Unlinks the record and releases its references at once; the record and its data go now, or, while
// streams still read them, when the last one closes.
void free_virtual_file(qmVmState *L, qmVirtualFile *record);
void free_all_virtual_files(qmVmState *L);

// DefineVirtualFile: the ":::chunk" name of a region of a file (or of a region of a region). 0, 1055
// or 1000.
int define_region(const char *file, int offset, int size, const char *embedded, char *out, int out_size);
