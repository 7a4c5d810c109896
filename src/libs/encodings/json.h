// The built-in JSON serializer ("default"): writes tables as tab-indented JSON with quoted base64 for
// binary strings and functions (keys marked " b" and " f"), and reads that form and ordinary JSON.
// It speaks the serializer protocol like a plug-in and knows nothing of the script engine.
#pragma once
#include "libs/encodings/serializer.h"

// Open tables the reader and writer accept at once: a backstop for callers that drive the items
// themselves (the table images stop nesting earlier, with their own error).
constexpr int JSON_MAX_DEPTH = 1024;

// A new transfer state (null when out of memory). The encodings start as the script's text mode; tag 1
// of the list sets the source encoding, tag 2 the target encoding.
void *json_init(qmReadFunc read, qmWriteFunc write, void *user, const qmTagItem *tags);
// Ends a transfer: a writer closes its top-level table (or writes "[]" when nothing was written) and
// returns 0 when any write failed; then the state is freed. 1 otherwise.
int json_free(void *handle);
// One entry of the table being written; 1, or 0 when the item cannot be written or a write failed.
// NaN and the infinities are refused (0), as are number keys that are not whole numbers of at most
// 63 bits and string keys that are empty, longer than 128 bytes or hold a byte below 33.
int json_write_item(void *handle, const qmSerializeKey *key, const qmSerializeValue *value, void *reserved);
// The next entry read; sets *done once the top-level table has closed and only white space follows.
// The key and value point into the state and stay valid until the next entry of their table is read. 1, or 0
// on failure.
int json_read_item(void *handle, qmSerializeKey *key, qmSerializeValue *value, int *done, void *reserved);

// The four entry points as one record, for the adapter name "default".
const qmSerializerFuncs *get_inbuilt_serializer();
