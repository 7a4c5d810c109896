// The replies of another program that owns the CLIPBOARD selection, taken apart without trusting them:
// the list of targets it offers, and the bytes of a conversion, given whole or incrementally (INCR),
// read from the property in pieces and kept as pieces until the transfer ends, then joined once into
// one block; a text's bytes are made well-formed in that block. Sizes are bounded (a picture by the
// largest the decoders take, a text by a limit of its own), every length is checked before it is used,
// and nothing here talks to the server, so the fuzz target can drive it with made-up replies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// The most bytes one transfer of a picture may carry: more than any PNG of the largest picture (2^28
// pixels of four bytes, with the filter bytes and the format's own overhead).
constexpr int64_t SELECTION_MAX_BYTES = (int64_t(1) << 30) + (int64_t(1) << 24);
// The most bytes of a text: a longer one is refused (1365) before its bytes are kept.
constexpr int64_t SELECTION_MAX_TEXT = int64_t(1) << 28;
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

// One conversion's bytes as they arrive: each piece in a block of its own, so that no growing buffer is
// ever copied whole while the transfer runs.
struct qmSelectionTransfer {
    std::vector<std::vector<uint8_t>> pieces;
    int64_t size = 0;       // the bytes of all pieces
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
// Whether a property of that many bytes still fits the transfer: looked at before its pieces are read.
bool selection_fits(const qmSelectionTransfer &t, int64_t bytes);

// The transfer's bytes joined into one block of the C allocator (std::free), *size bytes with a NUL
// after them; each piece is let go once it is copied. Null when memory runs out.
uint8_t *selection_join(qmSelectionTransfer *t, size_t *size);

// The bytes of a text reply (a block of selection_join's, *size bytes and a NUL) made text in place:
// cut at their first NUL, then, from ISO 8859-1 (latin1: STRING, and TEXT other than UTF8_STRING) or
// from UTF-8 with every byte that starts no well-formed sequence turned into "?", written as UTF-8
// (utf8) or as ISO 8859-1 with "?" for the characters it cannot hold. Only ISO 8859-1 made UTF-8 can
// grow, and then the block is enlarged once to the exact size; false when memory runs out (the block
// stays the caller's).
bool selection_text(uint8_t **text, size_t *size, bool latin1, bool utf8);
