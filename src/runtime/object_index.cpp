// The index beside the object stores' lists: per list an open-addressed table from (type, number,
// handle) to the first node under that id with the count of nodes sharing it, one from each listed node
// to the node before it, and the list's tail.
// Nodes are reached as raw memory, as the registry reaches them: {header; next; the kind's own fields}.
#include "runtime/object_index.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "engine/errcodes.h"

namespace {

// An open-addressed table with linear probing, of slots that are empty while their node is null and
// whose key_hash() mixes their key; deletion closes the gap, so that no tombstones pile up.
template <class Slot> struct ProbeTable {
    std::vector<Slot> slots;
    size_t used = 0;
    int shift = 64;

    size_t home(uint64_t key_hash) const { return size_t((key_hash * 0x9E3779B97F4A7C15ull) >> shift); }
    size_t mask() const { return slots.size() - 1; }

    template <class Match> Slot *find(uint64_t key_hash, Match match) {
        if (slots.empty()) return nullptr;
        for (size_t i = home(key_hash);; i = (i + 1) & mask()) {
            Slot &slot = slots[i];
            if (!slot.node) return nullptr;
            if (match(slot)) return &slot;
        }
    }
    // Room for one more key; false when the table could not grow (it is unchanged then).
    bool make_room() { return (used + 1) * 4 <= slots.size() * 3 || grow(); }
    // A key that is not in the table yet, after make_room.
    void insert(const Slot &fresh) {
        size_t i = home(fresh.key_hash());
        while (slots[i].node)
            i = (i + 1) & mask();
        slots[i] = fresh;
        used++;
    }
    void erase(Slot *slot) {
        size_t i = size_t(slot - slots.data());
        // later entries of the probe run move back unless their home lies after the gap
        for (size_t j = (i + 1) & mask(); slots[j].node; j = (j + 1) & mask()) {
            const size_t h = home(slots[j].key_hash());
            const bool stays = i < j ? (h > i && h <= j) : (h > i || h <= j);
            if (stays) continue;
            slots[i] = slots[j];
            i = j;
        }
        slots[i] = {};
        used--;
    }
    void clear() {
        slots.clear();
        slots.shrink_to_fit();
        used = 0;
        shift = 64;
    }
    bool grow() {
        const size_t size = slots.empty() ? 16 : slots.size() * 2;
        std::vector<Slot> old;
        try {
            old.swap(slots);
            slots.assign(size, Slot{});
        } catch (const std::bad_alloc &) {
            slots.swap(old);
            return false;
        }
        shift = 64 - __builtin_ctzll(size);
        used = 0;
        for (const Slot &o : old)
            if (o.node) insert(o);
        return true;
    }
};

uint64_t id_hash(int type, int id, const void *handle) {
    return uint64_t(reinterpret_cast<uintptr_t>(handle)) ^ (uint64_t(uint32_t(id)) * 0xFF51AFD7ED558CCDull) ^
           (uint64_t(uint32_t(type)) << 48);
}

// The first listed node under an id, and how many listed nodes share that id.
struct IndexSlot {
    int type;
    int id;
    const void *handle;
    void *node; // null: an empty slot
    int count;
    uint64_t key_hash() const { return id_hash(type, id, handle); }
};

// A listed node and the node before it (null for the first), so that a node leaves the list without a
// walk to its link.
struct LinkSlot {
    void *node; // null: an empty slot
    void *prev;
    uint64_t key_hash() const { return uint64_t(reinterpret_cast<uintptr_t>(node)); }
};

struct ListStore {
    void *head_addr = nullptr; // the address of the list's head pointer
    void *head_seen = nullptr; // the head as the last change here left it
    void *tail = nullptr;
    bool valid = false; // the tables hold every listed node
    ProbeTable<IndexSlot> ids;
    ProbeTable<LinkSlot> links;
};

constexpr int MAX_LIST_STORES = 48;
ListStore list_stores[MAX_LIST_STORES];
int list_store_count = 0;
// The store whose list holds nodes of each built-in type, once one was seen there.
ListStore *type_stores[OBJ_FIRST_PLUGIN_TYPE];

void *load_pointer(const void *at) {
    void *p;
    std::memcpy(&p, at, sizeof p);
    return p;
}
void save_pointer(void *at, const void *p) {
    std::memcpy(at, &p, sizeof p);
}
const objectheaderinfo &node_header(const void *node) {
    return *static_cast<const objectheaderinfo *>(node);
}
void *next_link(void *node) {
    return static_cast<char *>(node) + offsetof(qmObjectNode, next);
}
void *following(void *node) {
    return load_pointer(next_link(node));
}
void *first_listed(const ListStore &s) {
    return load_pointer(s.head_addr);
}
// The node whose next field is the link; null for the head pointer.
void *owner_of_link(const ListStore &s, void *link) {
    return link == s.head_addr ? nullptr : static_cast<char *>(link) - offsetof(qmObjectNode, next);
}

bool same_listed_id(const objectheaderinfo &a, const objectheaderinfo &b) {
    return a.type == b.type && a.id.id == b.id.id && a.id.handle == b.id.handle;
}

IndexSlot *find_id(ListStore &s, int type, int id, const void *handle) {
    return s.ids.find(id_hash(type, id, handle), [&](const IndexSlot &slot) {
        return slot.type == type && slot.id == id && slot.handle == handle;
    });
}
LinkSlot *find_link(ListStore &s, const void *node) {
    return s.links.find(uint64_t(reinterpret_cast<uintptr_t>(node)),
                        [&](const LinkSlot &slot) { return slot.node == node; });
}

// Whether a precedes b in the list (both listed).
bool listed_before(const ListStore &s, const void *a, const void *b) {
    for (void *n = first_listed(s); n; n = following(n)) {
        if (n == a) return true;
        if (n == b) return false;
    }
    return false;
}

// Indexes a listed node by its id. at_end: it is the last node of the list, so an earlier node of its
// id stays the first. false when the table could not grow (it is unchanged then).
bool index_add(ListStore &s, void *node, bool at_end) {
    const objectheaderinfo &h = node_header(node);
    if (IndexSlot *slot = find_id(s, h.type, h.id.id, h.id.handle)) {
        if (!at_end && listed_before(s, node, slot->node)) slot->node = node;
        slot->count++;
        return true;
    }
    if (!s.ids.make_room()) return false;
    s.ids.insert({h.type, h.id.id, h.id.handle, node, 1});
    if (h.type > 0 && h.type < OBJ_FIRST_PLUGIN_TYPE) type_stores[h.type] = &s;
    return true;
}

// Indexes a node linked after prev (null: at the head), by its id and its place. false when either
// table could not grow (both are unchanged then).
bool index_listed(ListStore &s, void *node, void *prev) {
    if (!s.links.make_room() || !index_add(s, node, true)) return false;
    s.links.insert({node, prev});
    return true;
}

// Takes a node, still listed, out of the table; a later node of its id becomes the first.
void index_remove(ListStore &s, void *node) {
    const objectheaderinfo &h = node_header(node);
    IndexSlot *slot = find_id(s, h.type, h.id.id, h.id.handle);
    if (!slot) return;
    if (slot->count <= 1) {
        if (slot->node == node) s.ids.erase(slot);
        return;
    }
    slot->count--;
    if (slot->node != node) return;
    for (void *n = following(node); n; n = following(n))
        if (same_listed_id(node_header(n), h)) {
            slot->node = n;
            return;
        }
}

void clear_index(ListStore &s) {
    s.ids.clear();
    s.links.clear();
    s.valid = false;
}

// Indexes the list from its nodes; false when memory ran out (the store stays invalid).
bool reindex(ListStore &s) {
    clear_index(s);
    s.tail = nullptr;
    s.head_seen = first_listed(s);
    for (void *n = s.head_seen; n; n = following(n)) {
        if (!index_listed(s, n, s.tail)) {
            clear_index(s);
            return false;
        }
        s.tail = n;
    }
    s.valid = true;
    return true;
}

// The store of the list; null when there is no room for another one.
ListStore *store_of_list(void *list_head) {
    for (int i = 0; i < list_store_count; i++)
        if (list_stores[i].head_addr == list_head) return &list_stores[i];
    if (list_store_count == MAX_LIST_STORES) return nullptr;
    ListStore *s = &list_stores[list_store_count++];
    s->head_addr = list_head;
    return s;
}

// The store, its table brought in step with the list when other code moved the list's ends (set its
// head, linked a node after the tail); null when there is none (the list is then walked).
inline ListStore *in_step(ListStore *s) {
    if (!s) return nullptr;
    if (s->valid && first_listed(*s) == s->head_seen && (!s->tail || !following(s->tail))) return s;
    return reindex(*s) ? s : nullptr;
}

ListStore *store_in_step(void *list_head) {
    return in_step(store_of_list(list_head));
}

} // namespace

int object_list_append(void *list_head, void *node) {
    save_pointer(next_link(node), nullptr);
    ListStore *s = store_in_step(list_head);
    if (!s) {
        // no index: the list alone, walked to its end
        void *link = list_head;
        while (void *n = load_pointer(link))
            link = next_link(n);
        save_pointer(link, node);
        return 0;
    }
    if (!index_listed(*s, node, s->tail)) return ERR_MEM;
    save_pointer(s->tail ? next_link(s->tail) : list_head, node);
    s->tail = node;
    s->head_seen = first_listed(*s);
    return 0;
}

void object_list_unlink_at(void *list_head, void *link) {
    void *node = load_pointer(link);
    if (!node) return;
    void *after = following(node);
    ListStore *s = store_in_step(list_head);
    if (s) index_remove(*s, node); // while the node still leads to the rest of the list
    save_pointer(link, after);
    save_pointer(next_link(node), nullptr);
    if (!s) return;
    void *before = owner_of_link(*s, link);
    if (LinkSlot *gone = find_link(*s, node)) s->links.erase(gone);
    if (after) {
        if (LinkSlot *next = find_link(*s, after)) next->prev = before;
    }
    if (s->tail == node) s->tail = before;
    s->head_seen = first_listed(*s);
    // an emptied list gives back large tables (the next change builds small ones)
    if (!s->head_seen && s->ids.slots.size() + s->links.slots.size() > 2048) clear_index(*s);
}

void object_list_unlink(void *list_head, void *node) {
    if (ListStore *s = store_in_step(list_head)) {
        const LinkSlot *slot = find_link(*s, node);
        if (!slot) return; // not listed
        void *link = slot->prev ? next_link(slot->prev) : list_head;
        if (load_pointer(link) == node) return object_list_unlink_at(list_head, link);
        // a link changed behind the index's back: the walk below finds the node, and the next change
        // indexes the list afresh
        s->valid = false;
    }
    for (void *link = list_head; void *n = load_pointer(link); link = next_link(n))
        if (n == node) return object_list_unlink_at(list_head, link);
}

void object_list_set_id(void *list_head, void *node, const qmidinfo &id) {
    ListStore *s = store_in_step(list_head);
    if (s) index_remove(*s, node);
    static_cast<objectheaderinfo *>(node)->id = id;
    // a new id of its own needs no more room than the old one held; only a shared id can fail to fit
    if (s && !index_add(*s, node, false)) clear_index(*s);
}

void *object_list_find(void *list_head, int type, const qmidinfo *id, int *count) {
    ListStore *s = type > 0 && type < OBJ_FIRST_PLUGIN_TYPE ? type_stores[type] : nullptr;
    s = in_step(s && s->head_addr == list_head ? s : store_of_list(list_head));
    if (s) {
        const IndexSlot *slot = find_id(*s, type, id->id, id->handle);
        if (count) *count = slot ? slot->count : 0;
        return slot ? slot->node : nullptr;
    }
    void *first = nullptr;
    int n = 0;
    for (void *node = load_pointer(list_head); node; node = following(node)) {
        const objectheaderinfo &h = node_header(node);
        if (h.type != type || h.id.id != id->id || h.id.handle != id->handle) continue;
        if (!first) first = node;
        n++;
    }
    if (count) *count = n;
    return first;
}

bool object_list_kept(const void *list_head) {
    for (int i = 0; i < list_store_count; i++)
        if (list_stores[i].head_addr == list_head) return true;
    return false;
}

void object_list_forget_all() {
    for (int i = 0; i < list_store_count; i++) {
        clear_index(list_stores[i]);
        list_stores[i] = ListStore{};
    }
    list_store_count = 0;
    for (ListStore *&s : type_stores)
        s = nullptr;
}
