// Selection replies, checked before anything is copied: the item sizes Xlib uses, the type and format
// each kind of reply must have, and the bound on what a transfer may grow to.
#include "platform/x11_selection.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "charset/encoding.h"

namespace {

// A hint past this is still honoured as a bound but not reserved at once: the owner may say more than it
// sends.
constexpr int64_t kMaxReserve = int64_t(64) << 20;

} // namespace

bool selection_piece_bytes(int format, unsigned long items, size_t *bytes) {
    size_t unit = 0;
    switch (format) {
    case 8: unit = 1; break;
    case 16: unit = sizeof(short); break;
    case 32: unit = sizeof(long); break;
    default: return false;
    }
    if (items > uint64_t(SELECTION_MAX_BYTES) / unit) return false;
    *bytes = size_t(items) * unit;
    return true;
}

bool selection_next_offset(long offset, int format, unsigned long items, long *next) {
    if (format != 8 && format != 16 && format != 32) return false;
    if (offset < 0 || items > uint64_t(SELECTION_MAX_BYTES)) return false;
    const uint64_t wire = uint64_t(items) * uint64_t(format / 8);
    if (wire % 4 != 0) return false;
    const uint64_t units = uint64_t(offset) + wire / 4;
    if (units > uint64_t(SELECTION_MAX_BYTES) / 4) return false;
    *next = long(units);
    return true;
}

int selection_pick_target(unsigned long type, int format, const void *data, unsigned long items,
                          unsigned long atom_type, unsigned long targets_type, const unsigned long *wanted,
                          int wanted_count) {
    size_t bytes = 0;
    if ((type != atom_type && type != targets_type) || format != 32 || !data ||
        !selection_piece_bytes(format, items, &bytes))
        return -1;
    const auto *list = static_cast<const unsigned long *>(data);
    for (int w = 0; w < wanted_count; w++)
        for (unsigned long i = 0; i < items; i++)
            if (list[i] == wanted[w] && wanted[w] != 0) return w;
    return -1;
}

SelectionReply selection_first_piece(qmSelectionTransfer *t, unsigned long type, int format, const void *data,
                                     unsigned long items, unsigned long incr_type) {
    t->bytes.clear();
    t->incremental = false;
    t->type = 0;
    if (type == 0) return SelectionReply::BAD;
    if (type == incr_type) {
        // the hint is a lower bound of the size, and some owners give none; a negative one (the item is
        // a signed long) is no size
        if (format != 32 || (items > 0 && !data)) return SelectionReply::BAD;
        const long hint = items > 0 ? *static_cast<const long *>(data) : 0;
        if (hint < 0 || hint > t->limit) return SelectionReply::BAD;
        try {
            t->bytes.reserve(size_t(hint < kMaxReserve ? hint : kMaxReserve));
        } catch (const std::bad_alloc &) {
            return SelectionReply::BAD;
        }
        t->incremental = true;
        return SelectionReply::INCR;
    }
    t->type = type;
    return selection_append(t, type, format, data, items) ? SelectionReply::DATA : SelectionReply::BAD;
}

bool selection_append(qmSelectionTransfer *t, unsigned long type, int format, const void *data,
                      unsigned long items) {
    if (format != 8 || type == 0 || (t->type != 0 && type != t->type)) return false;
    if (items == 0) return true;
    const int64_t room = t->limit - int64_t(t->bytes.size());
    if (!data || room < 0 || uint64_t(items) > uint64_t(room)) return false;
    if (t->type == 0) t->type = type;
    try {
        const auto *p = static_cast<const uint8_t *>(data);
        t->bytes.insert(t->bytes.end(), p, p + items);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

bool selection_text_utf8(std::vector<uint8_t> *bytes, bool latin1) {
    bytes->erase(std::find(bytes->begin(), bytes->end(), uint8_t(0)), bytes->end());
    try {
        const std::string text(bytes->begin(), bytes->end());
        std::string out(latin1 ? 2 * text.size() + 1 : text.size() + 1, '\0');
        const size_t n = latin1 ? latin1_to_utf8_into(text.c_str(), out.data(), text.size())
                                : std::strlen(utf8_sanitize(text.c_str(), out.data()));
        bytes->assign(out.begin(), out.begin() + std::ptrdiff_t(n));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}
