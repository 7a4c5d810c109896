// Table and function images: the binary item stream of a table ("QMT0") and its base64 text form
// ("QMT1"), the image of a function ("QMF0", "QMF1"), the choice of format by adapter name, and the
// transfers through a serializer (the built-in JSON one or a plug-in). Every reader checks lengths
// against the bytes that are really there and bounds the nesting depth.
#pragma once
#include <cstddef>

#include "engine/state.h"
#include "libs/encodings/serializer.h"

// Tables nest at most this deep in an image, written or read; deeper nesting, and a table that contains
// itself, ends with 1135 before the C stack runs out.
constexpr int IMAGE_MAX_DEPTH = 512;

// A stream as the images see it. The stream layer fills in its callbacks (for the dos library in the
// variant its I/O mode selects); a callback that is not needed may be null.
struct qmImageStream {
    qmReadFunc read;
    qmWriteFunc write;
    void *user;
};

// --- formats and serializers by adapter name (compared case-insensitively) ---

// 1 for none, the empty name and "inbuilt": the binary image.
int is_inbuilt_adapter(const char *name);
// "default" gives the JSON serializer; any other name the plug-in that the hook below answers for.
// 0 with *out set, or 1531 with the name stored as the error's "%s" argument.
int find_serializer(const char *name, const qmSerializerFuncs **out);
// The serializer of the enabled plug-in with that module name, or null: the plug-in manager's
// (plugin_serializer); empty, no plug-in answers.
extern const qmSerializerFuncs *(*image_plugin_serializer)(const char *name);

// --- item streams of one table ---

// Writes the table at idx: with a serializer through its write_item, else as binary items (entries and
// the closing 0 byte) to the stream. 0, or 1055 (a key that is no number or string, a boolean or
// coroutine value), 1640 (userdata through a serializer), 1639 (the serializer failed), 1324, 1005 (the
// stream took less than offered), 1000, 1135 (nested deeper than IMAGE_MAX_DEPTH).
int serialize_value(qmVmState *L, int idx, const qmSerializerFuncs *ser, void *handle,
                    const qmImageStream *stream);
// Reads one table through the serializer, else binary items from memory (when given) or the stream.
// Without fill a new table is pushed; with fill the table on the stack top is filled (entries go through
// the ordinary table write, so its metamethods apply). 0, or 1009 (the data ends inside an item), 1577
// (an unknown tag), 1641 (the serializer failed or gave an item of the wrong type), 1135, 1000, or an
// error of the function loader. On failure nothing is pushed; a filled table keeps what was read.
int deserialize_value(qmVmState *L, const qmSerializerFuncs *ser, void *handle, const qmImageStream *stream,
                      qmMemoryReader *memory, int fill);

// --- tables ---

// WriteTable without text mode: "QMT0" and the items, or the serializer the adapter names (with the
// encoding tags, which may be null).
int serialize_table_file(qmVmState *L, int idx, const char *adapter, const qmImageStream *stream,
                         const qmTagItem *tags);
// SerializeTable: the image in a new block (freed again on failure).
int serialize_table_memory(qmVmState *L, int idx, const char *adapter, qmMemoryBlock *out);
// The text form: "QMT1", the length of the base64 text as 8 lower-case hexadecimal digits, and the base64
// text of the binary image in lines of 72 characters (ended by "\r\n" with crlf) unless no_line_breaks.
int serialize_table_text(qmVmState *L, int idx, int no_line_breaks, int crlf, const qmImageStream *stream);
// DeserializeTable: pushes the table read from memory; the binary form must start with "QMT0" (1328).
int deserialize_table_memory(qmVmState *L, const char *adapter, qmMemoryReader *memory);
// ReadTable after its magic: the binary items or the serializer's text from the stream's position.
int deserialize_table_file(qmVmState *L, const char *adapter, const qmImageStream *stream,
                           const qmTagItem *tags, int fill);
// Reads a whole table image, binary or text form, from the stream and pushes the table; any other
// magic gives 1328.
int read_table_image(qmVmState *L, const qmImageStream *stream);

// Transfers through the serializer the adapter names (1531 when none): init (no handle: 1639), the
// items, free (failure: 1639 when all else went well).
int serialize_with_plugin(qmVmState *L, int idx, const char *adapter, qmWriteFunc write, void *user,
                          const qmTagItem *tags);
int deserialize_with_plugin(qmVmState *L, const char *adapter, qmReadFunc read, void *user,
                            const qmTagItem *tags, int fill);

// --- functions ---

// The compiled chunk of the script function at idx in a new block; 1324 for a command.
int function_to_chunk(qmVmState *L, int idx, qmMemoryBlock *out);
// The function part of an image after its magic: the chunk length as 32-bit big-endian and the chunk,
// or in text form the length of the base64 text as 8 hexadecimal digits and the base64 text.
int serialize_function(qmVmState *L, int idx, int text, int no_line_breaks, int crlf,
                       const qmImageStream *stream);
// Pushes the function of a chunk given directly, or read (as serialize_function writes it) from memory or
// the stream. 0, or 1009, 1577 (a text length that is not 8 hexadecimal digits), 1323, 1000, or the
// loader's error.
int deserialize_function(qmVmState *L, const char *chunk, size_t chunk_len, const qmImageStream *stream,
                         qmMemoryReader *memory, int text);
// WriteFunction and ReadFunction: the magic "QMF0" (binary) or "QMF1" (text), then the function part.
// Reading any other magic gives 1322.
int write_function_image(qmVmState *L, int idx, int text, int no_line_breaks, int crlf,
                         const qmImageStream *stream);
int read_function_image(qmVmState *L, const qmImageStream *stream);
