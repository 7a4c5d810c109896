// Fuzz target for the parser of selection replies (the targets an owner lists and the bytes it sends,
// whole or in INCR chunks, read in property pieces): every piece is handed over as Xlib hands it out, in
// a block of exactly the size its format and item count give, so that AddressSanitizer sees any read
// past it; a transfer never grows past its limit, and an accepted picture holds only what was appended.
// What the transfer holds at the end is joined and then taken as text, ISO 8859-1 or UTF-8 by the limit
// byte's lowest bit, into UTF-8 or ISO 8859-1 by its next bit: the result is well-formed UTF-8 (or, as
// ISO 8859-1, no longer than the bytes) without NUL bytes.
// Input: a byte for the transfer's limit (its value times 64 bytes, at most the real limit when 0), then
// pieces: a byte whose bits 0-2 pick the type (None, ATOM, TARGETS, INCR, image/png, another) and bits
// 3-4 the format (8, 16, 32, 7), two bytes of item count (big-endian), then the item bytes, cycled when
// the input runs short.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "charset/encoding.h"
#include "fuzz_bytes.h"
#include "platform/x11_selection.h"

namespace {

constexpr unsigned long kAtom = 4, kTargets = 300, kIncr = 301, kPng = 302, kBmp = 303, kOther = 999;
const unsigned long kTypes[8] = {0, kAtom, kTargets, kIncr, kPng, kOther, kPng, kBmp};
const int kFormats[4] = {8, 16, 32, 7};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Bytes in{data, size};
    qmSelectionTransfer t;
    const int limit = in.byte();
    if (limit) t.limit = int64_t(limit) * 64;
    const unsigned long wanted[] = {kPng, kBmp};
    long offset = 0;
    bool first = true, open = true;
    SelectionReply kind = SelectionReply::BAD;
    std::string kept; // what the transfer should hold
    for (int piece = 0; piece < 64 && in.pos < size; piece++) {
        const uint8_t head = in.byte();
        const unsigned long type = kTypes[head & 7];
        const int format = kFormats[(head >> 3) & 3];
        const unsigned long items = static_cast<unsigned long>(in.byte()) << 8 | in.byte();
        size_t bytes = 0;
        const bool sized = selection_piece_bytes(format, items, &bytes);
        if (!sized && (format == 8 || format == 16 || format == 32)) __builtin_trap();
        std::unique_ptr<uint8_t[]> block(new uint8_t[bytes ? bytes : 1]);
        for (size_t i = 0; i < bytes; i++)
            block[i] = in.byte();
        const void *p = sized ? block.get() : nullptr;

        const int pick =
            selection_pick_target(type, format, p, sized ? items : 0, kAtom, kTargets, wanted, 2);
        if (pick < -1 || pick > 1) __builtin_trap();
        long next = 0;
        if (selection_next_offset(offset, format, items, &next)) {
            if (next < offset) __builtin_trap();
            offset = next;
        }
        if (!sized) continue;
        const int64_t before = t.size;
        const bool fits = selection_fits(t, int64_t(items));
        bool took = false;
        if (first) {
            kind = selection_first_piece(&t, type, format, p, items, kIncr);
            first = false;
            if (kind == SelectionReply::INCR && t.size != 0) __builtin_trap();
            took = kind == SelectionReply::DATA;
            if (took && t.size != int64_t(items)) __builtin_trap();
        } else if (open) {
            took = selection_append(&t, type, format, p, items);
            if (t.size != before + (took ? int64_t(items) : 0) || (took && !fits)) __builtin_trap();
            open = took;
        }
        if (took) kept.append(static_cast<const char *>(p), items);
        if (t.size > t.limit || t.size != int64_t(kept.size())) __builtin_trap();
    }
    size_t n = 0;
    uint8_t *joined = selection_join(&t, &n);
    if (!joined) return 0;
    if (n != kept.size() || joined[n] != 0 || (n && std::memcmp(joined, kept.data(), n))) __builtin_trap();
    const bool utf8 = !(limit & 2);
    if (!selection_text(&joined, &n, limit & 1, utf8)) {
        std::free(joined);
        return 0;
    }
    const char *text = reinterpret_cast<const char *>(joined);
    int bad = 0;
    if (utf8) utf8_check_n(text, n, &bad);
    if (bad || joined[n] != 0 || std::memchr(text, 0, n) || (!utf8 && n > kept.size())) __builtin_trap();
    std::free(joined);
    return 0;
}
