// The stream layer: one handle type over operating-system files, regions of container files, blocks in
// memory and files that file-adapter plug-ins serve; the virtual file names that name embedded data, the
// redirection of files linked into the applet, and the whole-file operations built on streams.
#pragma once
#include <cstdint>
#include <string>

#include "charset/encoding.h" // qmTagItem
#include "os/qmos_files.h"

struct qmVmState;
struct pluginhandleinfo; // a bound plug-in; the plug-in binding defines it
struct qmos_replacement; // the OS layer's file being replaced

// --- virtual files in memory ---

// The dos library's virtual string file. The stream layer reads its data and, when the record is
// writable, writes it and grows the buffer (allocated with the C allocator, freed with qmos_free).
struct qmVirtualFile {
    qmVirtualFile *next;
    int writable;   // 1: data is a copy owned by the record
    int string_ref; // registry reference that keeps the script's string alive, -1 when none
    int record_ref; // registry reference of the record: the number in its ":::chunkS" name
    unsigned char *data;
    int64_t capacity;
    int64_t size;
    const char *name; // the dos library stores the text after the record
    int users;        // open streams (and memory blocks) reading the data
    int detached;     // undefined while in use: freed, data and all, when the last user lets go
    int writers;      // open streams writing the data in place: a whole new content goes there too
};

// The live virtual files, in the order they were defined. The dos library owns the records and links
// them here, so that a ":::chunkS" name can only ever reach a record that is still alive.
void virtual_file_add(qmVirtualFile *file);
// Unlinks the record; 1 when it was in the list.
int virtual_file_remove(qmVirtualFile *file);
// 1 when the pointer is a live record.
int is_virtual_file(const void *pointer);
// The live record with that record reference; null when none.
qmVirtualFile *find_virtual_file(int reference);
// The first live record (the dos library frees them all at shutdown).
qmVirtualFile *virtual_file_list();
// A user of the record's data comes and goes; the last to go frees a detached record (its data is then
// a block of the C allocator or qmos_alloc, and the record a block of qmos_alloc).
void virtual_file_use(qmVirtualFile *file);
void virtual_file_let_go(qmVirtualFile *file);

// --- ":::memory" descriptors ---

// A read-only block named by a descriptor that is passed to open_stream as the file name. The descriptor
// carries a registered id, never the block's address: opening accepts only a descriptor that is
// registered at that very address with that id, so a script cannot forge one, and nothing is read past
// the text of a name that is not a registered descriptor.
constexpr int MEMORY_NAME_TEXT_SIZE = 12;
struct qmMemoryName {
    char text[MEMORY_NAME_TEXT_SIZE]; // ":::memory" and zeros
    uint32_t id;
    uint32_t size;
};
// Registers the block and fills the descriptor; 1, or 0 when block is null with a size or out of memory.
// The block must stay valid until release_memory_name, which the owner calls before the descriptor or
// the block goes away (streams still open on it keep reading the block).
int make_memory_name(qmMemoryName *descriptor, const void *block, uint32_t size);
void release_memory_name(qmMemoryName *descriptor);
int is_memory_name(const char *name); // starts with ":::memory"

// --- virtual names of embedded data ---
// ":::chunk<offset>:<size>*<embedded name>?<container path>" names a region of a file;
// ":::chunkS<reference>:<size>*<embedded name>?unused" a virtual file in memory.

// Holds any virtual name whose embedded name and container path are each as long as the system takes.
constexpr int VIRTUAL_NAME_SIZE = QMOS_VIRTUAL_NAME_SIZE;

// Writes ":::chunk%u:%u" with (base + offset, size), or with offset -1 ":::chunkS%d:%u" with (reference,
// size), then "*", the name, "?" and the path. 0 (buffer emptied) when it does not fit, when base +
// offset passes 32 bits, or when the embedded name holds a "?" (it would end the name early); else 1.
int make_chunk_name(const char *embedded, char *buffer, int size, int offset, unsigned length,
                    int base_or_reference, const char *path);
int is_chunk_name(const char *name);
// Splits a virtual name; every output is optional. The extension is the last "." of the embedded
// name's file part and what follows it. For the S form the offset is 0, the path empty, and the size
// the live record's. 0 when the name is not a well-formed virtual name, a requested part does not fit,
// or an S reference leads to no live virtual file; else 1.
int parse_chunk_name(const char *name, unsigned *offset, unsigned *size, char *embedded, int embedded_size,
                     char *path, int path_size, char *extension, int extension_size, qmVirtualFile **file);
// The same with the embedded name and the container path held whole as strings (each optional).
int split_chunk_name(const char *name, unsigned *offset, unsigned *size, std::string *embedded,
                     std::string *path, qmVirtualFile **file);
// The name a message shows for a file: the file part of a virtual name's embedded name, "Unnamed" for a
// memory descriptor, else the name itself (copied, cut to the buffer).
const char *virtual_name_shown(const char *name, char *buffer, int size);

// --- files linked into the applet ---

// A linked file's name: a prefix and a name as long as a path may be, so that its virtual name fits.
constexpr int LINKED_NAME_SIZE = QMOS_PATH_SIZE + 8;
struct qmLinkedFile {
    qmLinkedFile *next;
    char name[LINKED_NAME_SIZE]; // fonts: "::font:" and the font's name
    char path[QMOS_PATH_SIZE];   // container path, empty for the applet itself
    uint32_t offset;             // from the start of the applet in its container
    uint32_t size;
};
// The applet loader hands over its lists (not copied; they must outlive their use or be replaced), the
// applet's start in its container file and the applet's path.
void set_linked_files(const qmLinkedFile *files, const qmLinkedFile *fonts, uint32_t applet_start,
                      const char *applet_path);
// The applet's path again, after the switch to the legacy 8-bit mode has converted it.
void set_linked_applet_path(const char *applet_path);
// The virtual name of a linked file (or, with font set, font) in a buffer that the next call overwrites;
// otherwise the name itself. *as_font is 1 for a linked font.
const char *redirect_linked_file(qmVmState *L, const char *name, int font, int *as_font);

// --- file adapters ---

// The entry points of file-adapter plug-ins as the stream layer calls them. The plug-in layer fills
// the record when it starts; while open is null no adapter is asked.
struct qmStreamAdapterCalls {
    // Walks the file adapters of the loader chain (null or empty: the default chain); for a virtual name
    // only adapters whose file-loader flags have bit 0 are asked. The first whose FOpen(name, mode, tags)
    // gives a handle serves the stream: returns it with *handle set; null when none does.
    pluginhandleinfo *(*open)(const char *loader, const char *name, int mode, const qmTagItem *tags,
                              int virtual_name, void **handle);
    int (*close)(pluginhandleinfo *adapter, void *handle);
    int64_t (*read)(pluginhandleinfo *adapter, void *handle, void *buffer, int64_t n);
    int (*getc)(pluginhandleinfo *adapter, void *handle); // -1 at the end
    int64_t (*write)(pluginhandleinfo *adapter, void *handle, const void *data, int64_t n);
    int (*putc)(pluginhandleinfo *adapter, void *handle, int c); // 1 when written
    int64_t (*seek)(pluginhandleinfo *adapter, void *handle, int64_t offset, int mode);
    int (*flush)(pluginhandleinfo *adapter, void *handle);
    int (*eof)(pluginhandleinfo *adapter, void *handle);
    // FStat: nonzero on success; a size of -1 means unknown.
    int (*stat)(pluginhandleinfo *adapter, void *handle, qmFileInfo *info);
    const char *(*module_name)(pluginhandleinfo *adapter);
};
extern qmStreamAdapterCalls stream_adapter_calls;

// Tags of the list that FOpen receives.
enum : int {
    STREAMTAG_FLAGS = 1,  // address of the stream's adapter-flags word
    STREAMTAG_PATH = 2,   // container path of a region
    STREAMTAG_OFFSET = 3, // offset of a region
    STREAMTAG_SIZE = 4,   // size of a region or of memory data
    STREAMTAG_DATA = 5,   // address of memory data
};

// Adapter flags, set by the adapter at open.
enum : int { STREAM_ADAPTER_LIVE = 1, STREAM_ADAPTER_NOSEEK = 2 };

// --- streams ---

enum : int {
    STREAM_READ = 1,
    STREAM_WRITE = 2,     // created or truncated
    STREAM_READWRITE = 4, // a missing file is created; an existing one is never truncated
    STREAM_ADAPTERS = 8,  // offer the name to the file adapters first
    STREAM_EMULATE_SEEK = 0x10,
    STREAM_UTF8_NAME = 0x20,
    // With STREAM_WRITE: a whole new content for the file. An operating-system file is written under a
    // private name beside it and takes its place at close_stream only when every write and the close
    // succeeded; until then, and for good when the stream is discarded, the old file stays whole. A
    // writable virtual file is written into a new buffer that takes the old one's place likewise. A file
    // that a new file could not stand in for (qmos_open_replacement says which) gets the whole new content
    // copied in at the close instead; adapter files and what is no plain file (devices, pipes, standard
    // streams) are written as they are.
    STREAM_REPLACE = 0x40,
    STREAM_PRIVATE = 0x80, // with STREAM_REPLACE: a file made new is its owner's alone (0600)
};
// Modes of an adapter stream's mode word.
enum : int { ADAPTER_MODE_WRITE = 1, ADAPTER_MODE_READWRITE = 2, ADAPTER_MODE_READ = 4 };

// Seek modes, equal to the dos library's SEEK_ constants.
enum : int { STREAM_SEEK_CURRENT = 0, STREAM_SEEK_BEGINNING = 1, STREAM_SEEK_END = 2 };

// Exactly one holds: an adapter serves the stream, memory data backs it, or the OS file does.
struct qmStream {
    pluginhandleinfo *adapter;
    void *adapter_handle;
    qmos_filehandle *file;
    int mode; // the caller's bits; for an adapter stream the adapter mode (plus STREAM_EMULATE_SEEK)
    int adapter_flags;
    qmVirtualFile *memory;
    int64_t position; // of memory data
    int owns_memory;  // the record (never the block) is the stream's own
    int virtual_name;
    qmos_replacement *replacement; // the file being replaced (STREAM_REPLACE), null when none
    int write_failed;              // a write took less than it was given
    // the writable virtual file whose content the stream's own record (memory) replaces at the close
    qmVirtualFile *replaced_memory;
    int read_failed;   // the last read failed: not at the end, until a read or a seek succeeds
    int read_failures; // reads that failed since the open: a reader that went on past one (a decoder
                       // that takes a cut stream for a short file) tells its caller from the count
};

// Whether a loader chain lets the program's own readers (OS files and directories) in: a missing or
// empty chain and "default" do, otherwise the word "inbuilt" must stand whole among the "|"-separated
// words.
bool loader_admits_inbuilt(const char *loader);
// Null when the name does not open in that mode (callers report 1045 or 1052 themselves).
qmStream *open_stream(const char *name, int mode, const char *loader);
// The close result (adapter FClose, 1 for memory, the OS close result); the handle is freed. A
// replacing stream answers 0 also when a write failed or its file could not take the old one's place.
int close_stream(qmStream *stream);
// Closes a stream whose writing the caller gave up: a replacing stream's new file goes and the old file
// stays as it was; any other stream is closed as close_stream does. Null is allowed.
void discard_stream(qmStream *stream);
// The end of a write that gave result: a clean write is closed, a failed one discarded and its result
// kept. A clean write whose close fails gives close_written_stream's 1005 (an operating-system file's
// lost bytes), or for finish_saved_stream the savers' 1530 (any stream's failed close); both give 1052
// with the file's name as error string when a whole new file could not take the old one's name.
int finish_written_stream(qmStream *stream, int result);
int finish_saved_stream(qmStream *stream, int result);
int file_readable(const char *name, const char *loader);
// 1 when both names lead to one file on disk (by device and inode; a region counts as the file that
// holds it) or to one virtual file; 0 otherwise, also when either cannot be examined.
int names_same_file(const char *a, const char *b);
// 1 when the stream writes or reads the operating-system file of that device and inode.
int stream_on_file(const qmStream *stream, unsigned long long device, unsigned long long inode);
// 1 when two streams reach one file: one stream, one virtual file's data, or one file on disk.
int streams_same_file(const qmStream *a, const qmStream *b);
// 0, or 1045 with the name as error string. Virtual names are accepted without opening (*not_plain 1);
// other names are opened and *not_plain tells whether something other than a plain OS file serves them.
int probe_file(const char *name, const char *loader, int *not_plain);
const char *stream_adapter_name(const qmStream *stream); // null for OS and memory streams
int stream_adapter_flags(const qmStream *stream);
int stream_is_noseek(const qmStream *stream);

// The count read, fewer than n only at the end of the data; -1 when the read failed (the system's
// error, a file adapter's failure or an answer it could not have given, a quit), for every kind of
// stream. After a failed read stream_at_end is 0, so that a caller that meets a short read or a missing
// byte tells an error (1009, or its own) from the end.
int64_t read_stream(qmStream *stream, void *buffer, int64_t n);
int64_t read_stream_raw(qmStream *stream, void *buffer, int64_t n);
int64_t write_stream(qmStream *stream, const void *data, int64_t n);
int64_t write_stream_raw(qmStream *stream, const void *data, int64_t n);
int64_t write_stream_text(qmStream *stream, const char *text);
int read_stream_byte(qmStream *stream); // 0..255, -1 at the end or when the read failed
int write_stream_byte(qmStream *stream, int c);
// The previous position, or -1.
int64_t seek_stream(qmStream *stream, int64_t offset, int mode);
// -1 when unknown (pipes, standard streams, adapters that cannot tell).
int64_t get_stream_size(qmStream *stream);
int stream_at_end(qmStream *stream);
// 1, or 0 when an operating-system file did not take all it was given (a full disk).
int flush_stream(qmStream *stream);
// A stream the caller wrote to, closed or flushed: 0, or 1005 when data was lost on the way to an
// operating-system file (1052, as finish_written_stream, when a new file could not take its place).
// File adapters agree on no result for FClose and FFlush, so theirs is not read as a failure; memory
// never fails.
int close_written_stream(qmStream *stream);
int flush_written_stream(qmStream *stream);

// Fixed-width values byte by byte; a byte missing at the end reads as 0xFF.
uint32_t read_stream_be32(qmStream *stream);
uint32_t read_stream_le32(qmStream *stream);
int read_stream_be16(qmStream *stream);
int read_stream_be16s(qmStream *stream);
int read_stream_le16s(qmStream *stream);
void write_stream_be32(qmStream *stream, uint32_t value);
void write_stream_le32(qmStream *stream, uint32_t value);
void write_stream_be16(qmStream *stream, int value);
void write_stream_le16(qmStream *stream, int value);

// --- whole files ---

// 0, 1000, 1045 (source, with its name as error string), 1052 (destination, likewise), 1009 or 1005.
int copy_file(const char *source, const char *loader, const char *destination, qmStream *open_source);
// A new block (qmos_free) of *length + extra bytes, the extra bytes not cleared; 0, 1045, 1009 or 1000.
int load_file(const char *name, const char *loader, qmStream *open, void **block, int *length, int adapters,
              int extra);
// A fresh temporary file name followed by the extension of the given name; 1, or 0 (buffer emptied).
int make_temp_name_like(char *buffer, int size, const char *name);

// --- program-wide state ---

// Installs redirect_linked_file as the command interface's linked-file redirect.
void streams_init();
// Forgets the linked files, the virtual files and memory descriptors (freeing nothing they own), and
// restores the adapter calls and the command interface's redirect.
void streams_reset();
