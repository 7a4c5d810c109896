// Selection replies, checked before anything is copied: the item sizes Xlib uses, the type and format
// each kind of reply must have, and the bound on what a transfer may grow to. A transfer keeps its
// pieces apart and joins them once, and a text is made well-formed in that one block, so that reading
// n bytes costs about 2n at its peak rather than a copy for every step.
#include "platform/x11_selection.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "charset/text_internal.h"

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
    t->pieces.clear();
    t->size = 0;
    t->incremental = false;
    t->type = 0;
    if (type == 0) return SelectionReply::BAD;
    if (type == incr_type) {
        // the hint is a lower bound of the size, and some owners give none; a negative one (the item is
        // a signed long) is no size
        if (format != 32 || (items > 0 && !data)) return SelectionReply::BAD;
        const long hint = items > 0 ? *static_cast<const long *>(data) : 0;
        if (hint < 0 || hint > t->limit) return SelectionReply::BAD;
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
    if (!data || items > uint64_t(INT64_MAX) || !selection_fits(*t, int64_t(items))) return false;
    if (t->type == 0) t->type = type;
    try {
        const auto *p = static_cast<const uint8_t *>(data);
        t->pieces.emplace_back(p, p + items);
    } catch (const std::bad_alloc &) {
        return false;
    }
    t->size += int64_t(items);
    return true;
}

bool selection_fits(const qmSelectionTransfer &t, int64_t bytes) {
    return bytes >= 0 && t.size <= t.limit && bytes <= t.limit - t.size;
}

uint8_t *selection_join(qmSelectionTransfer *t, size_t *size) {
    auto *out = static_cast<uint8_t *>(std::malloc(size_t(t->size) + 1));
    if (!out) return nullptr;
    size_t at = 0;
    for (std::vector<uint8_t> &piece : t->pieces) {
        if (!piece.empty()) std::memcpy(out + at, piece.data(), piece.size());
        at += piece.size();
        std::vector<uint8_t>().swap(piece);
    }
    t->pieces.clear();
    t->size = 0;
    out[at] = 0;
    *size = at;
    return out;
}

bool selection_text(uint8_t **text, size_t *size, bool latin1, bool utf8) {
    uint8_t *s = *text;
    size_t n = *size;
    if (const void *nul = std::memchr(s, 0, n)) n = size_t(static_cast<const uint8_t *>(nul) - s);
    if (latin1 && utf8) {
        size_t high = 0;
        for (size_t i = 0; i < n; i++)
            high += s[i] >> 7;
        if (high) {
            auto *grown = static_cast<uint8_t *>(std::realloc(s, n + high + 1));
            if (!grown) return false;
            s = *text = grown;
            // from the end, so that every byte is read before its place is written
            uint8_t *o = s + n + high;
            for (size_t i = n; i-- > 0;) {
                const uint8_t b = s[i];
                if (b < 0x80) {
                    *--o = b;
                } else {
                    *--o = uint8_t(0x80 | (b & 0x3F));
                    *--o = uint8_t(0xC0 | (b >> 6));
                }
            }
            n += high;
        }
    } else if (!latin1) {
        // what is written never passes what is read: the text shrinks or keeps its length
        size_t o = 0;
        for (size_t i = 0; i < n;) {
            const int len = utf8_legal_length(s + i, n - i);
            if (len == 0) {
                s[o++] = '?';
                i++;
            } else if (utf8) {
                for (int k = 0; k < len; k++)
                    s[o++] = s[i++];
            } else {
                const uint32_t cp = utf8_decode_legal(s + i, len);
                s[o++] = cp <= 0xFF ? uint8_t(cp) : uint8_t('?');
                i += size_t(len);
            }
        }
        n = o;
    }
    s[n] = 0;
    *size = n;
    return true;
}
