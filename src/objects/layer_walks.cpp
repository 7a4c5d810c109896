// Walks over the layers of every picture for the objects they show.
#include "objects/layer_walks.h"

#include <cstdint>
#include <new>
#include <vector>

#include "layers/layers.h"
#include "objects/bgpic.h"

namespace {

// Answers which objects the layers of all pictures show, and points layers at another record.
// Single questions walk the picture list; mark_shown_ids instead hashes the ids into a table and
// looks up each layer's source during one walk. This function gives an id's starting slot there:
// the top 64 - shift bits of a multiplied mix of number and handle.
size_t id_slot(const qmidinfo &id, int shift) {
    const uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(id.handle)) ^ (uint64_t(uint32_t(id.id)) << 32);
    return size_t((x * 0x9E3779B97F4A7C15ull) >> shift);
}

} // namespace

int find_layer_using_object(uint64_t type_bits, const qmidinfo *id) {
    for (qmBGPic *pic = bgpic_list; pic; pic = pic->next)
        if (bgpic_layers_show(pic, type_bits, id)) return 1;
    return 0;
}

int layers_take_object(uint64_t type_bits, const qmidinfo *from, const qmidinfo *to) {
    const int shown = find_layer_using_object(type_bits, from);
    if (shown)
        for (qmBGPic *pic = bgpic_list; pic; pic = pic->next)
            bgpic_layers_retarget(pic, type_bits, from, to);
    return shown;
}

int detach_layer_copies(qmVmState *L, uint64_t type_bits, const qmidinfo *id,
                        int (*copy)(qmVmState *L, void *object, qmidinfo *target), void *object,
                        qmidinfo *copy_id) {
    if (copy_id) *copy_id = {};
    if (!find_layer_using_object(type_bits, id)) return 0;
    int marker = 1;
    qmidinfo target = {0, &marker}; // an automatic handle: the copy becomes its own handle
    // The layers are pointed at the copy after it has been made, so an error leaves them showing
    // the original.
    if (int err = copy(L, object, &target)) return err;
    layers_take_object(type_bits, id, &target);
    if (copy_id) *copy_id = target;
    return 0;
}

bool mark_shown_ids(uint64_t type_bits, const qmidinfo *ids, int count, unsigned char *shown) {
    if (count <= 0) return true;
    // the ids by position in an open-addressed table of at least twice their number (-1: empty)
    int shift = 64 - 1;
    // Five ids need at least 10 slots, so shift stops at 60 with 16. At least half the slots stay
    // empty, which is what ends the probing loops below.
    while ((size_t(1) << (64 - shift)) < size_t(count) * 2)
        shift--;
    const size_t mask = (size_t(1) << (64 - shift)) - 1;
    std::vector<int> table;
    try {
        table.assign(mask + 1, -1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (int i = 0; i < count; i++) {
        size_t at = id_slot(ids[i], shift);
        while (table[at] >= 0)
            at = (at + 1) & mask;
        table[at] = i;
    }
    for (qmBGPic *pic = bgpic_list; pic; pic = pic->next)
        for (qmLayer *l = layer_first(pic); l; l = layer_following(l)) {
            // The range is tested first because shifting a 64-bit value by 64 or more is
            // undefined.
            if (l->content_type < 0 || l->content_type >= 64 || !(type_bits >> l->content_type & 1)) continue;
            for (size_t at = id_slot(l->source, shift); table[at] >= 0; at = (at + 1) & mask) {
                const qmidinfo &id = ids[table[at]];
                // The probing goes on after a match, so an id listed twice is marked at both
                // positions.
                if (id.id == l->source.id && id.handle == l->source.handle) shown[table[at]] = 1;
            }
        }
    return true;
}
