// Tables: an array part for the keys 1..n beside a hash part of 2^k nodes whose collision chains live
// inside the node array. Raw lookup and insertion with rehashing, traversal, and the metamethod names
// with the absence cache that spares the interpreter lookups in metatables.
#include <bit>
#include <cmath>
#include <cstring>

#include "fastpath.h"
#include "lazy_names.h"
#include "vm.h"

const qmValue vm_absent_value = {QM_TNIL, {nullptr}};

const char *const vm_event_names[VM_EV_COUNT] = {
    "__index", "__newindex", "__gc",  "__mode", "__eq",  "__add",    "__sub", "__mul",
    "__div",   "__divint",   "__mod", "__lsh",  "__rsh", "__or",     "__and", "__xor",
    "__pow",   "__unm",      "__not", "__lt",   "__le",  "__concat", "__call"};

namespace {

constexpr int MAX_LOG2 = 24;             // at most 2^24 nodes
constexpr int MAX_ARRAY = 1 << MAX_LOG2; // integer keys up to here may live in the array part

inline qmNode *shared_empty_node(qmVmState *L) {
    return &L->shared->empty_node;
}

// Adding 1.0 first folds -0 onto 0, which compares equal and so must share a chain.
inline uint32_t number_hash(double n) {
    const uint64_t bits = std::bit_cast<uint64_t>(n + 1.0);
    return uint32_t(bits) + uint32_t(bits >> 32);
}

// Odd moduli spread numbers and pointers, whose low bits are often all alike, over every node.
inline uint32_t odd_mod(const qmTable *t) {
    return ((1u << t->log2_nodes) - 1) | 1;
}
inline uint32_t mask(const qmTable *t) {
    return (1u << t->log2_nodes) - 1;
}

inline qmNode *number_position(const qmTable *t, double n) {
    return &t->node[number_hash(n) % odd_mod(t)];
}

qmNode *main_position(const qmTable *t, const qmValue *key) {
    switch (key->type) {
    case QM_TNUMBER: return number_position(t, key->u.n);
    case QM_TSTRING: return &t->node[val_string(key)->hash & mask(t)];
    case QM_TBOOLEAN: return &t->node[uint32_t(key->u.b) & mask(t)];
    default: return &t->node[reinterpret_cast<uintptr_t>(key->u.p) % odd_mod(t)];
    }
}

const qmValue *get_number(const qmTable *t, double d) {
    if (d >= 1 && d <= t->array_size) {
        const int i = int(d);
        if (double(i) == d) return &t->array[i - 1];
    }
    for (const qmNode *n = number_position(t, d); n; n = n->next)
        if (n->key.type == QM_TNUMBER && n->key.u.n == d) return &n->val;
    return &vm_absent_value;
}

const qmValue *get_string(const qmTable *t, const qmString *s) {
    const qmValue *v = vm_find_str(t, s);
    return v ? v : &vm_absent_value;
}

// The slice of an array index: 0 holds 1, slice j holds (2^(j-1), 2^j].
inline int slice_of(uint32_t index) {
    return std::bit_width(index - 1);
}

// An integral number key in 1..2^24, or 0.
inline int array_candidate(const qmValue *key) {
    if (key->type != QM_TNUMBER) return 0;
    const double d = key->u.n;
    if (!(d >= 1 && d <= MAX_ARRAY)) return 0;
    const int i = int(d);
    return double(i) == d ? i : 0;
}

struct Sizes {
    int array_size;
    int log2_nodes;
};

// Chooses the largest power-of-two array part that would be more than half full, and a node array
// strictly larger than what is left over. `extra` is a key about to be inserted that no node holds.
Sizes compute_sizes(qmVmState *L, const qmTable *t, const qmValue *extra) {
    int slices[MAX_LOG2 + 1] = {};
    int64_t candidates = 0, total = 0;
    for (int i = 0; i < t->array_size; i++) {
        if (val_is_nil(&t->array[i])) continue;
        total++;
        if (i < MAX_ARRAY) {
            slices[slice_of(uint32_t(i) + 1)]++;
            candidates++;
        }
    }
    auto count_key = [&](const qmValue *key) {
        total++;
        if (const int k = array_candidate(key)) {
            slices[slice_of(uint32_t(k))]++;
            candidates++;
        }
    };
    if (t->log2_nodes > 0)
        for (int i = (1 << t->log2_nodes) - 1; i >= 0; i--)
            if (!val_is_nil(&t->node[i].val)) count_key(&t->node[i].key);
    if (extra) count_key(extra);

    int64_t running = slices[0], in_array = running;
    int log2_array = running > 0 ? 0 : -1;
    for (int j = 1; j <= MAX_LOG2 && running < candidates && (int64_t(1) << (j - 1)) <= candidates; j++) {
        if (slices[j] == 0) continue;
        running += slices[j];
        if (running >= (int64_t(1) << (j - 1))) {
            log2_array = j;
            in_array = running;
        }
    }
    const int64_t in_hash = total - in_array;
    const int log2_nodes = in_hash > 0 ? std::bit_width(uint64_t(in_hash)) : 0;
    if (log2_nodes > MAX_LOG2) vm_raise(L, ERR_TABLEOVERFLOW);
    return {log2_array < 0 ? 0 : 1 << log2_array, log2_nodes};
}

// Frees a block on unwinding unless released: keeps a failed rehash from leaking or changing the table.
template <class T> struct BlockGuard {
    qmVmState *L;
    T *p;
    size_t n;
    ~BlockGuard() {
        if (p) vm_free_array(L, p, n);
    }
};

void set_node_vector(qmTable *t, qmNode *nodes, int log2_nodes) {
    t->node = nodes;
    t->log2_nodes = uint8_t(log2_nodes);
    const int count = 1 << log2_nodes;
    for (int i = 0; i < count; i++) {
        set_nil(&nodes[i].key);
        set_nil(&nodes[i].val);
        nodes[i].next = nullptr;
    }
    t->free_node = &nodes[count - 1];
}

// Every allocation comes before the first change, so running out of memory leaves the table intact.
void resize(qmVmState *L, qmTable *t, int new_asize, int new_log2) {
    const int old_asize = t->array_size;
    qmValue *old_array = t->array;
    const int old_log2 = t->log2_nodes;
    qmNode *old_nodes = t->node;
    const bool old_owned = old_nodes != shared_empty_node(L);

    BlockGuard<qmNode> nodes{L, nullptr, 0};
    if (new_log2 > 0) {
        nodes.n = size_t(1) << new_log2;
        nodes.p = vm_new_array<qmNode>(L, nodes.n);
    }
    BlockGuard<qmValue> smaller{L, nullptr, 0};
    if (new_asize < old_asize && new_asize > 0) {
        smaller.n = size_t(new_asize);
        smaller.p = vm_new_array<qmValue>(L, smaller.n);
    }
    if (new_asize > old_asize) {
        t->array = static_cast<qmValue *>(
            vm_alloc(L, old_array, size_t(old_asize) * sizeof(qmValue), size_t(new_asize) * sizeof(qmValue)));
        for (int i = old_asize; i < new_asize; i++)
            set_nil(&t->array[i]);
        t->array_size = new_asize;
        old_array = t->array;
    }

    if (new_log2 > 0) {
        set_node_vector(t, nodes.p, new_log2);
        nodes.p = nullptr;
    } else {
        t->node = shared_empty_node(L);
        t->log2_nodes = 0;
        t->free_node = nullptr;
    }
    if (new_asize < old_asize) {
        if (new_asize > 0) std::memcpy(smaller.p, old_array, size_t(new_asize) * sizeof(qmValue));
        t->array = smaller.p;
        t->array_size = new_asize;
        smaller.p = nullptr;
        for (int i = new_asize; i < old_asize; i++)
            if (!val_is_nil(&old_array[i])) *vm_table_set_int(L, t, i + 1) = old_array[i];
        vm_free_array(L, old_array, size_t(old_asize));
    }
    if (old_owned) {
        for (int i = (1 << old_log2) - 1; i >= 0; i--)
            if (!val_is_nil(&old_nodes[i].val)) *vm_table_set(L, t, &old_nodes[i].key) = old_nodes[i].val;
        vm_free_array(L, old_nodes, size_t(1) << old_log2);
    }
}

void rehash(qmVmState *L, qmTable *t, const qmValue *extra) {
    const Sizes s = compute_sizes(L, t, extra);
    resize(L, t, s.array_size, s.log2_nodes);
}

// Resets the value of a key stored just before a rehash that failed, so that it reads as absent again.
struct PendingGuard {
    qmValue *v;
    ~PendingGuard() {
        if (v) set_nil(v);
    }
};

// Inserts a key known to be absent, not nil and not NaN; returns its (nil) value slot.
qmValue *new_key(qmVmState *L, qmTable *t, const qmValue *key) {
    if (!t->free_node) { // the shared empty node never holds a key: grow first, counting the key
        rehash(L, t, key);
        return vm_table_set(L, t, key);
    }
    qmNode *mp = main_position(t, key);
    if (!val_is_nil(&mp->val)) {
        qmNode *other = main_position(t, &mp->key);
        qmNode *n = t->free_node;
        if (other != mp) { // the occupant is a guest here: move it out of the way
            while (other->next != mp)
                other = other->next;
            other->next = n;
            *n = *mp;
            mp->next = nullptr;
            set_nil(&mp->val);
        } else {
            n->next = mp->next;
            mp->next = n;
            mp = n;
        }
    }
    mp->key = *key;
    for (;;) {
        if (val_is_nil(&t->free_node->key)) return &mp->val;
        if (t->free_node == t->node) break;
        --t->free_node;
    }
    // The last free node is gone. A non-nil placeholder makes the rehash count the new key.
    set_boolean(&mp->val, 0);
    {
        PendingGuard pending{&mp->val};
        rehash(L, t, nullptr);
        pending.v = nullptr;
    }
    qmValue *v = const_cast<qmValue *>(vm_table_get(t, key));
    set_nil(v);
    return v;
}

// The node of a traversal key. A key that a weak table dropped while the caller still held it keeps
// its place as a dead key with the same object pointer, so the traversal can go on from there.
int traversal_index(qmVmState *L, qmTable *t, const qmValue *key) {
    if (val_is_nil(key)) return -1;
    if (key->type == QM_TNUMBER) {
        const double d = key->u.n;
        if (d >= 1 && d <= t->array_size) {
            const int i = int(d);
            if (double(i) == d) return i - 1;
        }
    }
    for (qmNode *n = main_position(t, key); n; n = n->next) {
        if (vm_raw_equal(&n->key, key) ||
            (n->key.type == QM_TDEADKEY && val_is_collectable(key) && n->key.u.gc == key->u.gc))
            return t->array_size + int(n - t->node);
    }
    vm_raise(L, ERR_INVNEXTKEY);
}

} // namespace

qmTable *vm_new_table_sized(qmVmState *L, int narray, int log2_nodes) {
    if (log2_nodes > MAX_LOG2) vm_raise(L, ERR_TABLEOVERFLOW);
    if (log2_nodes < 0) log2_nodes = 0;
    // Sizes are hints: an array part beyond the array-index limit could never be counted by a rehash.
    if (narray < 0) narray = 0;
    if (narray > MAX_ARRAY) narray = MAX_ARRAY;

    auto *t = static_cast<qmTable *>(vm_alloc(L, nullptr, 0, sizeof(qmTable)));
    t->gc_mark = 0;
    t->absent_flags = 0xFF;
    t->log2_nodes = 0;
    const qmValue *meta = &L->shared->default_meta;
    t->metatable = meta->type == QM_TTABLE ? val_table(meta) : nullptr;
    t->array = nullptr;
    t->node = shared_empty_node(L);
    t->free_node = nullptr;
    t->gray_next = nullptr;
    t->array_size = 0;
    // Linked before its parts exist, so that a failed allocation below leaves nothing unowned.
    vm_link_object(L, t, QM_TTABLE);
    if (narray > 0) {
        t->array = vm_new_array<qmValue>(L, size_t(narray));
        for (int i = 0; i < narray; i++)
            set_nil(&t->array[i]);
        t->array_size = narray;
    }
    if (log2_nodes > 0) set_node_vector(t, vm_new_array<qmNode>(L, size_t(1) << log2_nodes), log2_nodes);
    return t;
}

void vm_free_table(qmVmState *L, qmTable *t) {
    if (lazy_names_tables) lazy_names_forget(t);
    if (t->node != shared_empty_node(L)) vm_free_array(L, t->node, size_t(1) << t->log2_nodes);
    vm_free_array(L, t->array, size_t(t->array_size));
    vm_alloc(L, t, sizeof(qmTable), 0);
}

const qmValue *vm_table_get(qmTable *t, const qmValue *key) {
    switch (key->type) {
    case QM_TNIL: return get_number(t, 0);
    case QM_TNUMBER: return get_number(t, key->u.n);
    case QM_TSTRING: {
        const qmValue *v = get_string(t, val_string(key));
        // a name registered for later is made on its first lookup
        if (lazy_names_tables && vm_is_absent(v)) return lazy_names_miss(nullptr, t, val_string(key));
        return v;
    }
    default:
        for (const qmNode *n = main_position(t, key); n; n = n->next)
            if (vm_raw_equal(&n->key, key)) return &n->val;
        return &vm_absent_value;
    }
}

const qmValue *vm_table_get_int(qmTable *t, int n) {
    if (uint32_t(n) - 1u < uint32_t(t->array_size)) return &t->array[n - 1];
    const double d = n;
    for (const qmNode *p = number_position(t, d); p; p = p->next)
        if (p->key.type == QM_TNUMBER && p->key.u.n == d) return &p->val;
    return &vm_absent_value;
}

const qmValue *vm_table_get_str(qmTable *t, qmString *key) {
    const qmValue *v = get_string(t, key);
    if (lazy_names_tables && vm_is_absent(v)) return lazy_names_miss(nullptr, t, key);
    return v;
}

qmValue *vm_table_set(qmVmState *L, qmTable *t, const qmValue *key) {
    const qmValue *slot = vm_table_get(t, key);
    t->absent_flags = 0;
    if (!vm_is_absent(slot)) return const_cast<qmValue *>(slot);
    if (val_is_nil(key)) {
        qmValue zero;
        set_number(&zero, 0);
        return new_key(L, t, &zero);
    }
    if (key->type == QM_TNUMBER && std::isnan(key->u.n)) vm_raise(L, ERR_TABLEINDEX);
    return new_key(L, t, key);
}

qmValue *vm_table_set_int(qmVmState *L, qmTable *t, int n) {
    t->absent_flags = 0;
    if (uint32_t(n) - 1u < uint32_t(t->array_size)) return &t->array[n - 1];
    qmValue key;
    set_number(&key, n);
    const qmValue *slot = vm_table_get(t, &key);
    if (!vm_is_absent(slot)) return const_cast<qmValue *>(slot);
    return new_key(L, t, &key);
}

int vm_table_next(qmVmState *L, qmTable *t, qmValue *key, qmValue *value) {
    // a traversal sees every name, also those registered for later
    if (lazy_names_tables) lazy_names_fill_all(L, t);
    int i = traversal_index(L, t, key) + 1;
    for (; i < t->array_size; i++) {
        if (!val_is_nil(&t->array[i])) {
            set_number(key, i + 1);
            *value = t->array[i];
            return 1;
        }
    }
    const int count = 1 << t->log2_nodes;
    for (i -= t->array_size; i < count; i++) {
        const qmNode *n = &t->node[i];
        if (!val_is_nil(&n->val)) {
            *key = n->key;
            *value = n->val;
            return 1;
        }
    }
    return 0;
}

const qmValue *vm_meta_fast(qmTable *meta, int event, qmString *name) {
    if (!meta) return nullptr;
    const qmValue *tm = get_string(meta, name);
    if (val_is_nil(tm)) {
        if (event < VM_EV_CACHED) meta->absent_flags |= uint8_t(1u << event);
        return nullptr;
    }
    return tm;
}

const qmValue *vm_meta_of(qmVmState *L, const qmValue *v, int event) {
    qmTable *meta;
    switch (v->type) {
    case QM_TTABLE: meta = val_table(v)->metatable; break;
    case QM_TUSERDATA: meta = val_userdata(v)->metatable; break;
    default: return &vm_absent_value;
    }
    if (!meta) return &vm_absent_value;
    return get_string(meta, L->shared->event_names[event]);
}
