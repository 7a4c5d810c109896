// The FILE objects (type 44) of the dos library: one open stream each, in one list registered with the
// object registry, and the lookup that other libraries use to reach them.
#pragma once
#include <cstdint>

#include "engine/state.h"
#include "runtime/objects.h"
#include "runtime/streams.h"

enum : int { MODE_READWRITE = 1004, MODE_READ = 1005, MODE_WRITE = 1006 };
enum : int { IO_LITTLEENDIAN = 1, IO_SIGNED = 2, IO_UNSIGNED = 4, IO_FAKE64 = 8 };

struct qmFile {
    objectheaderinfo header; // type OBJ_FILE
    qmFile *next;            // new objects go to the end
    int open_mode;           // MODE_READ, MODE_WRITE or MODE_READWRITE
    int stream_mode;         // 1 read, 2 write, 4 read and write
    int encoding;            // -1 none, 0 ISO 8859-1, 1 UTF-8; other numbers kept as given
    qmStream *stream;        // owned
};

extern qmFile *file_list;
int register_file_list(); // 0 or 1000

// The node that both members of the reference name: 0, or 1041 (a handle) / 1179 (an id, as the
// message's number) with *out null.
int find_file(const qmidinfo *reference, qmFile **out);
// Unlinks the node, closes its stream, frees its object data and the node: 0, or 1005 when the close
// of a file opened for writing lost data (a full disk).
int close_file_object(qmVmState *L, qmFile *file);
void free_all_files(qmVmState *L);

// Reads length (1, 2, 4 or 8) bytes from the stream or, with a null stream, from *cursor (advanced).
// With raw the bytes are copied as they come; otherwise they are stored in host order, big-endian in the
// data unless flags has IO_LITTLEENDIAN. 0, or 1009 when the stream delivers fewer.
int read_value(qmStream *stream, void *destination, int raw, int length, int flags,
               const unsigned char **cursor);

// The stream operations that follow SetIOMode.
int64_t dos_read(qmStream *stream, void *buffer, int64_t n);
int64_t dos_write(qmStream *stream, const void *data, int64_t n);

// The default I/O encoding of the text commands: the text library's second default encoding; until it
// is set, the program's UTF-8 mode.
int dos_io_encoding();
