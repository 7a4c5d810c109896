// The positions and names of one picture's layers, built from its list when a command asks and kept
// until a layer list or a layer's name changes, so that commands naming layers by position or name,
// and the walks that ask for each layer's position, do not walk the list at every call.
#include "layers/layer_table.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "charset/encoding.h"
#include "charset/text_internal.h"

namespace {

struct LayerTable {
    const qmBGPic *pic = nullptr;
    uint64_t epoch = 0;
    int utf8 = -1; // the text mode the names were folded in
    const qmLayer *first = nullptr, *last = nullptr;
    std::vector<qmLayer *> layers; // by position - 1
    // open-addressed, -1 empty: the index into layers of each named layer by its folded name, and of
    // every layer by its record
    std::vector<int> names, records;
    int shift = 64;
};

LayerTable table;
uint64_t epoch = 1;

// A hash of the name as case-insensitive comparison sees it: ASCII and code points by simple folding
// in UTF-8 mode, bytes upper-cased in 8-bit mode. Names that compare equal hash equal.
uint64_t name_hash(const char *name, int utf8) {
    uint64_t h = 0xCBF29CE484222325ull;
    const auto *p = reinterpret_cast<const uint8_t *>(name);
    const uint8_t *upper = utf8 ? nullptr : latin1_upper_table();
    while (*p) {
        uint32_t c;
        if (!utf8) {
            c = upper[*p++];
        } else if (*p < 0x80) {
            c = *p >= 'A' && *p <= 'Z' ? uint32_t(*p + 32) : *p;
            p++;
        } else {
            p += utf8_read_lenient(p, SIZE_MAX, &c);
            c = uni_fold(c);
        }
        h = (h ^ c) * 0x100000001B3ull;
    }
    return h;
}

size_t slot_of(uint64_t h) {
    return size_t((h * 0x9E3779B97F4A7C15ull) >> table.shift);
}
size_t slot_mask() {
    return table.names.size() - 1;
}
uint64_t record_hash(const qmLayer *l) {
    return uint64_t(reinterpret_cast<uintptr_t>(l));
}

void put(std::vector<int> &slots, uint64_t h, int index) {
    size_t at = slot_of(h);
    while (slots[at] >= 0)
        at = (at + 1) & slot_mask();
    slots[at] = index;
}

// The two hash tables for the layers listed, at least twice their number of slots. false when memory
// ran out (the table is then dropped).
bool hash_layers() {
    try {
        size_t size = 16;
        while (size < table.layers.size() * 2)
            size *= 2;
        table.names.assign(size, -1);
        table.records.assign(size, -1);
        table.shift = 64 - __builtin_ctzll(size);
    } catch (const std::bad_alloc &) {
        table = LayerTable{};
        return false;
    }
    for (size_t i = 0; i < table.layers.size(); i++) {
        const qmLayer *l = table.layers[i];
        if (l->name) put(table.names, name_hash(l->name, table.utf8), int(i));
        put(table.records, record_hash(l), int(i));
    }
    return true;
}

bool build(qmBGPic *pic) {
    table = LayerTable{};
    try {
        for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
            table.layers.push_back(l);
    } catch (const std::bad_alloc &) {
        table = LayerTable{};
        return false;
    }
    table.utf8 = text_utf8_mode;
    if (!hash_layers()) return false;
    table.pic = pic;
    table.epoch = epoch;
    table.first = layer_first(pic);
    table.last = layer_last(pic);
    return true;
}

// The ends are checked too, for lists that code outside the layer engine linked by hand.
bool current(qmBGPic *pic) {
    return pic && table.pic == pic && table.epoch == epoch && table.utf8 == text_utf8_mode &&
           table.first == layer_first(pic) && table.last == layer_last(pic);
}

} // namespace

void layer_list_changed() {
    epoch++;
}

void layer_list_appended(qmBGPic *pic, qmLayer *layer) {
    // a layer put in front of a current table joins it; anything else lets the table go
    qmLayer *before = layer_preceding(layer);
    const bool joins = table.pic == pic && table.epoch == epoch && table.utf8 == text_utf8_mode &&
                       !layer_following(layer) && table.last == before &&
                       table.first == (before ? layer_first(pic) : nullptr);
    if (!joins) {
        epoch++;
        return;
    }
    try {
        table.layers.push_back(layer);
    } catch (const std::bad_alloc &) {
        epoch++;
        return;
    }
    table.first = layer_first(pic);
    table.last = layer;
    if (table.layers.size() * 2 > table.names.size()) {
        if (!hash_layers()) epoch++;
        return;
    }
    const int i = int(table.layers.size()) - 1;
    if (layer->name) put(table.names, name_hash(layer->name, table.utf8), i);
    put(table.records, record_hash(layer), i);
}

const qmLayerTable *layer_table_if_current(qmBGPic *pic) {
    return current(pic) ? reinterpret_cast<const qmLayerTable *>(&table) : nullptr;
}

const qmLayerTable *layer_table(qmBGPic *pic) {
    if (!pic || (!current(pic) && !build(pic))) return nullptr;
    return reinterpret_cast<const qmLayerTable *>(&table);
}

int layer_table_count(const qmLayerTable *) {
    return int(table.layers.size());
}

qmLayer *layer_table_at(const qmLayerTable *, int position) {
    return position >= 1 && size_t(position) <= table.layers.size() ? table.layers[size_t(position) - 1]
                                                                    : nullptr;
}

int layer_table_position(const qmLayerTable *, const qmLayer *layer) {
    for (size_t at = slot_of(record_hash(layer)); table.records[at] >= 0; at = (at + 1) & slot_mask())
        if (table.layers[size_t(table.records[at])] == layer) return table.records[at] + 1;
    return 0;
}

int layer_table_find_name(const qmLayerTable *, const char *name, const qmLayer *except) {
    // the first named so from the back: names are unique, but a list linked by hand may repeat one
    int found = 0;
    for (size_t at = slot_of(name_hash(name, table.utf8)); table.names[at] >= 0;
         at = (at + 1) & slot_mask()) {
        const int i = table.names[at];
        const qmLayer *l = table.layers[size_t(i)];
        if ((!found || i + 1 < found) && l != except && text_compare_nocase(l->name, name) == 0)
            found = i + 1;
    }
    return found;
}
