// The replies of another program that owns the CLIPBOARD selection, taken apart without trusting them:
// the list of targets it offers, and the bytes of a conversion, given whole or incrementally (INCR),
// read from the property in pieces, with a text's bytes made well-formed UTF-8. Sizes are bounded by the largest picture the decoders take, every
// length is checked before it is used, and nothing here talks to the server, so the fuzz target can
// drive it with made-up replies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The most bytes one transfer may carry: more than any PNG of the largest picture (2^28 pixels of four
// bytes, with the filter bytes and the format's own overhead).
constexpr int64_t SELECTION_MAX_BYTES = (int64_t(1) << 30) + (int64_t(1) << 24);
// The 32-bit units asked for with one property read.
constexpr long SELECTION_PIECE_UNITS = 65536;

// The bytes of a piece as Xlib hands it out: items of format 8 are bytes, of format 16 shorts and of
// format 32 longs (whatever the width of long). False for any other format or a size past the limit.
bool selection_piece_bytes(int format, unsigned long items, size_t *bytes);
// The offset, in the 32-bit units of the protocol, of the next piece of a property after a piece of
// items of the format; false when that piece is not a whole number of units (only the last may not be).
bool selection_next_offset(long offset, int format, unsigned long items, long *next);

// The first of the wanted targets, in their order of preference, that a reply to TARGETS lists: its
// index into wanted, or -1 when it lists none of them or is no list of atoms (type ATOM or TARGETS,
// format 32).
int selection_pick_target(unsigned long type, int format, const void *data, unsigned long items,
                          unsigned long atom_type, unsigned long targets_type, const unsigned long *wanted,
                          int wanted_count);

// One conversion's bytes as they arrive.
struct qmSelectionTransfer {
    std::vector<uint8_t> bytes;
    unsigned long type = 0; // the type of the data, from its first piece
    bool incremental = false;
    int64_t limit = SELECTION_MAX_BYTES;
};

enum class SelectionReply { DATA, INCR, BAD };

// The first piece of the property that a conversion filled: the data itself (format 8, a type other
// than None and INCR; its bytes are kept), the start of an incremental transfer (type INCR, format 32,
// a size hint within the limit as its first item, or no item), or neither.
SelectionReply selection_first_piece(qmSelectionTransfer *t, unsigned long type, int format, const void *data,
                                     unsigned long items, unsigned long incr_type);
// A later piece of the data (format 8, the type of the first piece, the total within the limit): false
// when it is refused. The pieces of each chunk of an incremental transfer come the same way.
bool selection_append(qmSelectionTransfer *t, unsigned long type, int format, const void *data,
                      unsigned long items);

// The bytes of a text reply made UTF-8 in place: cut at their first NUL, then turned from ISO 8859-1
// (STRING, and TEXT other than UTF8_STRING) into UTF-8, or, when they claim to be UTF-8, every byte that
// starts no well-formed sequence turned into "?". False when memory runs out.
bool selection_text_utf8(std::vector<uint8_t> *bytes, bool latin1);
