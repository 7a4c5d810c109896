// The addresses the player gave scripts, as records of address ranges in an ordered map that never
// overlap: a block's bytes, or one byte for a handle. A record stays after its memory or object goes, and
// gives way only where memory is handed out again, so the map holds at most one record per address the
// player gave and the allocator has not given out again: it grows with the memory scripts hold, not with
// how many pointers they were given. Each record keeps the hull of the pointers derived from it.
#include "runtime/known_addresses.h"

#include <algorithm>
#include <map>
#include <new>
#include <set>

namespace {

struct Known {
    uintptr_t end;       // one past the last byte; that address still belongs to the record
    uintptr_t low, high; // the record and every pointer derived from it lie in [low, high]
    qmKnownKind kind;
};
using Records = std::map<uintptr_t, Known>;

// Commands run on the engine's thread only, so the records need no lock.
Records records;
// The starts of the records whose hull reaches beyond their own bytes: few, since only moved pointers
// widen a hull, so a lookup outside every record looks at each of them.
std::set<uintptr_t> widened;

uintptr_t address(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

Records::iterator holding(uintptr_t p) {
    auto it = records.upper_bound(p);
    if (it == records.begin()) return records.end();
    --it;
    return p <= it->second.end ? it : records.end();
}

Records::iterator bound_to(uintptr_t p) {
    const auto it = holding(p);
    if (it != records.end()) return it;
    for (uintptr_t start : widened) {
        const auto w = records.find(start);
        if (w != records.end() && w->second.low <= p && p <= w->second.high) return w;
    }
    return records.end();
}

// Puts the record's start among the widened ones when its hull reaches beyond its bytes; out of memory
// the hull shrinks to them, so that what the set holds and the hulls always agree.
void note_hull(Records::iterator it) {
    Known &k = it->second;
    if (k.low >= it->first && k.high <= k.end) return;
    try {
        widened.insert(it->first);
    } catch (const std::bad_alloc &) {
        k.low = it->first;
        k.high = k.end;
    }
}

// A record for [start, end) in the place of the parts of older ones that overlap it (that memory is the
// new record's now); their parts outside it stay, and their hulls become the new record's. The nodes
// are had before anything changes and the old ones serve again, so running out of memory loses nothing
// that was known.
void put(uintptr_t start, uintptr_t end, qmKnownKind kind) {
    Records made;
    try {
        made.emplace(start, Known{end, start, end, kind});
        made.emplace(end, Known{}); // for an older record that the new one cuts in two
    } catch (const std::bad_alloc &) {
        return;
    }
    auto fresh = made.extract(start), spare = made.extract(end);
    Known &f = fresh.mapped();
    auto it = records.upper_bound(start);
    if (it != records.begin() && std::prev(it)->second.end > start) --it;
    while (it != records.end() && it->first < end) {
        auto old = records.extract(it++);
        const uintptr_t old_start = old.key();
        const Known o = old.mapped();
        widened.erase(old_start);
        f.low = std::min(f.low, o.low);
        f.high = std::max(f.high, o.high);
        if (o.end > end) {
            auto &right = old_start < start ? spare : old;
            right.key() = end;
            right.mapped() = {o.end, end, o.end, o.kind};
            records.insert(std::move(right));
        }
        if (old_start < start) {
            old.key() = old_start;
            old.mapped() = {start, old_start, start, o.kind};
            records.insert(std::move(old));
        }
    }
    note_hull(records.insert(std::move(fresh)).position);
}

} // namespace

void known_memory_given(const void *start, int64_t size) {
    const uintptr_t s = address(start);
    if (!start || size <= 0 || uint64_t(size) > UINTPTR_MAX - s) return;
    const auto it = records.find(s);
    // the same bytes again: the record and its hull stay
    if (it != records.end() && it->second.end == s + uintptr_t(size) &&
        it->second.kind == qmKnownKind::memory)
        return;
    put(s, s + uintptr_t(size), qmKnownKind::memory);
}

void known_handle_given(const void *handle) {
    const uintptr_t h = address(handle);
    if (!handle || h == UINTPTR_MAX) return;
    const auto it = holding(h);
    // a handle known as such, or inside bytes that are gone (refused either way): nothing changes
    if (it != records.end() && (it->first == h || h < it->second.end)) return;
    put(h, h + 1, qmKnownKind::handle);
}

void known_pointer_derived(const void *from, const void *to) {
    const auto it = bound_to(address(from));
    if (it == records.end()) return;
    Known &k = it->second;
    k.low = std::min(k.low, address(to));
    k.high = std::max(k.high, address(to));
    note_hull(it);
}

qmKnownKind known_address(const void *p) {
    const auto it = bound_to(address(p));
    return it == records.end() ? qmKnownKind::none : it->second.kind;
}

void known_addresses_reset() {
    records.clear();
    widened.clear();
}
