// The records of the handles scripts got and of the pointers they moved from live things: each moved
// pointer as the exact address it reached, with its owner (a handle, or a block of the player's memory),
// so that nothing between it and where it came from is taken for the player's; all go with their owner.
#include "runtime/known_addresses.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/objects.h"

namespace {

struct Owner {
    std::vector<uintptr_t> moved; // the addresses of the pointers moved from it
};
using Owners = std::unordered_map<const void *, Owner>;
struct Moved {
    const void *owner;
    qmKnownKind kind; // memory: the owner is among the blocks, handle: among the handles
};

// Commands run on the engine's thread only, so the records need no lock.
Owners handles;
Owners blocks; // only the blocks that pointers were moved from
std::unordered_map<uintptr_t, Moved> moved;
constexpr size_t MIN_SWEEP = 1024;
size_t sweep_at = MIN_SWEEP; // the number of handles that starts the next sweep
// Installed once by the libraries; they stay over a reset, which empties what they answer from.
const void *(*block_of)(const void *) = nullptr;
void (*each_unlisted)(qmHandleVisitor, void *) = nullptr;

uintptr_t address(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

const void *block_holding(const void *p) {
    return block_of ? block_of(p) : nullptr;
}

// Takes out the owner with the pointers moved from it; the iterator after it.
Owners::iterator forget(Owners &owners, Owners::iterator it) {
    const qmKnownKind kind = &owners == &handles ? qmKnownKind::handle : qmKnownKind::memory;
    for (uintptr_t a : it->second.moved) {
        const auto m = moved.find(a);
        if (m != moved.end() && m->second.owner == it->first && m->second.kind == kind) moved.erase(m);
    }
    return owners.erase(it);
}

bool handle_live(const void *h) {
    if (object_type_of_handle(h) != -1) return true;
    if (!each_unlisted) return false;
    struct Probe {
        const void *handle;
        bool found;
    } probe{h, false};
    each_unlisted(
        [](const void *handle, void *context) {
            auto *p = static_cast<Probe *>(context);
            p->found = p->found || handle == p->handle;
        },
        &probe);
    return probe.found;
}

// A block's records go when the memory library says the block goes. A handle's go when its object is
// found gone: at once when a lookup meets them, and all at a time here, once the handles recorded since
// the last sweep reach the number of objects it walked (at least 1,024), so that the records stay within
// a multiple of what lives however many objects a script frees and makes, at a constant cost per handle.
void sweep() {
    struct Live {
        std::unordered_set<const void *> handles;
        bool failed = false;
    } live;
    const qmHandleVisitor add = [](const void *handle, void *context) {
        auto *l = static_cast<Live *>(context);
        if (l->failed) return;
        try {
            l->handles.insert(handle);
        } catch (const std::bad_alloc &) {
            l->failed = true;
        }
    };
    // the next sweep waits for as many new handles as this one walked objects
    const size_t walked = each_object_handle(add, &live);
    if (each_unlisted) each_unlisted(add, &live);
    if (live.failed) { // nothing is known to be gone: try again later
        sweep_at = handles.size() + MIN_SWEEP;
        return;
    }
    for (auto it = handles.begin(); it != handles.end();)
        it = live.handles.count(it->first) ? std::next(it) : forget(handles, it);
    sweep_at = handles.size() + std::max({MIN_SWEEP, walked, live.handles.size()});
}

} // namespace

void known_handle_given(const void *handle) {
    if (!handle || handles.count(handle)) return;
    if (handles.size() >= sweep_at) sweep();
    try {
        handles.emplace(handle, Owner{});
    } catch (const std::bad_alloc &) {
        // unknown, the handle is still refused while its object lives (memblock_origin asks the objects)
    }
}

void known_pointer_derived(const void *from, const void *to) {
    const uintptr_t t = address(to);
    if (from == to || moved.count(t)) return;
    const void *owner = block_holding(from);
    qmKnownKind kind = qmKnownKind::memory;
    if (!owner) {
        if (const auto m = moved.find(address(from)); m != moved.end()) {
            owner = m->second.owner;
            kind = m->second.kind;
        } else if (handles.count(from)) {
            owner = from;
            kind = qmKnownKind::handle;
        } else {
            return;
        }
    }
    // back inside its block, or onto its handle: that is known without a record
    if (kind == qmKnownKind::memory ? block_holding(to) == owner : to == owner) return;
    try {
        Owner &o = (kind == qmKnownKind::memory ? blocks : handles)[owner];
        o.moved.push_back(t);
        try {
            moved.emplace(t, Moved{owner, kind});
        } catch (const std::bad_alloc &) {
            o.moved.pop_back();
        }
    } catch (const std::bad_alloc &) {
    }
}

qmKnownKind known_address(const void *p) {
    if (!p) return qmKnownKind::none;
    if (const auto m = moved.find(address(p)); m != moved.end()) {
        if (m->second.kind == qmKnownKind::memory) return qmKnownKind::memory;
        const void *h = m->second.owner;
        if (handle_live(h)) return qmKnownKind::handle;
        if (const auto it = handles.find(h); it != handles.end())
            forget(handles, it);
        else
            moved.erase(m);
    }
    if (const auto it = handles.find(p); it != handles.end()) {
        if (handle_live(p)) return qmKnownKind::handle;
        forget(handles, it);
    }
    return block_holding(p) ? qmKnownKind::memory : qmKnownKind::none;
}

void known_block_gone(const void *block) {
    if (const auto it = blocks.find(block); it != blocks.end()) forget(blocks, it);
    // a block made with a Nil id has its node's address for its handle
    if (const auto it = handles.find(block); it != handles.end()) forget(handles, it);
}

void known_blocks_from(const void *(*holding)(const void *p)) {
    block_of = holding;
}

void known_handles_unlisted(void (*each)(qmHandleVisitor visit, void *context)) {
    each_unlisted = each;
}

void known_addresses_reset() {
    handles.clear();
    blocks.clear();
    moved.clear();
    sweep_at = MIN_SWEEP;
}

size_t known_addresses_held() {
    return handles.size() + moved.size();
}
