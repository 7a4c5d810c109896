// Tables: where keys land (array part, hash part, shared empty node), raw lookup and store, traversal
// and its errors, the absence cache of metatables, and a randomized cross-check against std::map.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

// A model key: type tag plus payload, ordered so that equal doubles (0 and -0) are one key.
struct ModelKey {
    // The tag is compared first, so the number 1 and the string "1" are separate keys in the model
    // just as they must be in a table.
    int type;
    double n;
    const void *p;
    // Neither 0 < -0 nor -0 < 0 holds, so std::map treats them as one key. A NaN would break the
    // ordering the map relies on, so no NaN may become a model key.
    bool operator<(const ModelKey &o) const {
        if (type != o.type) return type < o.type;
        if (type == QM_TNUMBER) return n < o.n;
        return p < o.p;
    }
};

// Fills one payload and zeroes the other. A string is identified by its address alone, which works
// because strings are interned: equal text gives the same pointer.
ModelKey model_key(const qmValue &k) {
    return ModelKey{k.type, k.type == QM_TNUMBER ? k.u.n : 0, k.type == QM_TNUMBER ? nullptr : k.u.p};
}

struct Tables : EngineTest {
    // The second argument is the base-2 logarithm of the node count, so 2 asks for 4 nodes. With 0
    // the table has no nodes of its own and points at the shared empty node.
    qmTable *table(int narray = 0, int log2 = 0) { return vm_new_table_sized(L, narray, log2); }
    qmString *str(const std::string &s) { return vm_intern_string(L, s.data(), s.size()); }
    static qmValue num(double n) {
        qmValue v;
        set_number(&v, n);
        return v;
    }
    qmValue strv(const std::string &s) {
        qmValue v;
        set_string(&v, str(s));
        return v;
    }
    // vm_table_set finds or creates the key's slot and returns it; the assignment then fills it. A
    // later store can rehash and move the slots, so the pointer is used at once and not kept.
    void put(qmTable *t, const qmValue &k, const qmValue &v) { *vm_table_set(L, t, &k) = v; }
    void put(qmTable *t, double k, double v) { put(t, num(k), num(v)); }
    bool in_array(const qmTable *t, const qmValue *slot) {
        return slot >= t->array && slot < t->array + t->array_size;
    }
    // Compares byte addresses because a slot points at the value inside a node, not at the node's
    // start. The shared empty node is ruled out first, since it belongs to no single table.
    bool in_nodes(const qmTable *t, const qmValue *slot) {
        const char *p = reinterpret_cast<const char *>(slot), *n = reinterpret_cast<const char *>(t->node);
        return t->node != &L->shared->empty_node && p >= n && p < n + sizeof(qmNode) * table_node_count(t);
    }
    // Every key the traversal yields, with its value; fails the test on a key seen twice.
    std::vector<std::pair<qmValue, qmValue>> traverse(qmTable *t) {
        std::vector<std::pair<qmValue, qmValue>> out;
        qmValue k, v;
        // A nil key asks the traversal for its first entry. After that k carries the position from
        // one call to the next, so the loop must not change it.
        set_nil(&k);
        EXPECT_EQ(run([&] {
                      while (vm_table_next(L, t, &k, &v))
                          out.push_back({k, v});
                  }),
                  0);
        // Goes through the model ordering, so keys that differ in bits but are equal as table keys
        // would count as a repeat.
        std::set<ModelKey> seen;
        for (auto &[key, val] : out)
            EXPECT_TRUE(seen.insert(model_key(key)).second);
        return out;
    }
};

TEST_F(Tables, NilKeyStandsForZeroInLookupAndStore) {
    qmTable *t = table();
    qmValue nil;
    set_nil(&nil);
    put(t, nil, num(5));
    EXPECT_EQ(vm_table_get(t, &nil)->u.n, 5);
    // The value stored under nil must be found under both zeros, which shows that nil is turned
    // into the number before the search.
    qmValue zero = num(0), negzero = num(-0.0);
    EXPECT_EQ(vm_table_get(t, &zero)->u.n, 5);
    EXPECT_EQ(vm_table_get(t, &negzero)->u.n, 5); // -0 and 0 are one key
    auto all = traverse(t);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].first.type, QM_TNUMBER); // stored as the number 0, not as nil
    EXPECT_EQ(all[0].first.u.n, 0);
}

// Each key list is stored in order into an empty table, and then the sizes of both parts and the
// home of each key are checked. In {1, 2, 1000} the first two fill an array of 2, while 1000 would
// leave the array nearly empty and so goes to a node.
TEST_F(Tables, PlacementOfIntegerKeys) {
    struct Case {
        std::vector<double> keys;
        int array_size;
        int log2_nodes;
        std::vector<double> hashed; // keys that must live in the hash part
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8}, 8, 0, {}},
        {{0, 1, 2, 3, 4, 5, 6, 7}, 8, 1, {0}},
        {{1, 2, 1000}, 2, 1, {1000}},
        {{8, 7, 6, 5, 4, 3, 2, 1}, 8, 0, {}}, // reverse order migrates from the hash part to the array
        {{-1, 0.5, 1}, 0, 2, {-1, 0.5, 1}},   // no rehash after 1: it stays where it landed
        {{16777216, 16777217}, 0, 2, {16777216, 16777217}},
    };
    for (const Case &c : cases) {
        qmTable *t = table();
        for (double k : c.keys)
            put(t, k, k * 10);
        EXPECT_EQ(t->array_size, c.array_size);
        EXPECT_EQ(t->log2_nodes, c.log2_nodes);
        // A node count logarithm of 0 could also mean one private node; this makes sure that the
        // table really owns none.
        if (c.log2_nodes == 0) {
            EXPECT_EQ(t->node, &L->shared->empty_node);
        }
        for (double k : c.keys) {
            qmValue key = num(k);
            const qmValue *slot = vm_table_get(t, &key);
            // Must stop here on a miss: the placement checks below mean something only for a slot
            // that belongs to this table.
            ASSERT_FALSE(vm_is_absent(slot)) << k;
            EXPECT_EQ(slot->u.n, k * 10);
            // A key not listed as hashed has to be in the array, so the two checks together put
            // every key in exactly one part.
            bool hashed = std::find(c.hashed.begin(), c.hashed.end(), k) != c.hashed.end();
            EXPECT_EQ(in_nodes(t, slot), hashed) << k;
            EXPECT_EQ(in_array(t, slot), !hashed) << k;
        }
    }
    // Every table without nodes reads this one node, so a single write to it would make a key
    // appear in all of them.
    EXPECT_EQ(L->shared->empty_node.key.type, QM_TNIL); // nothing was ever stored in the shared node
    EXPECT_EQ(L->shared->empty_node.val.type, QM_TNIL);
}

TEST_F(Tables, SizedTablesAndTheirLimits) {
    qmTable *t = table(3, 2);
    EXPECT_EQ(t->array_size, 3);
    EXPECT_EQ(table_node_count(t), 4);
    EXPECT_EQ(t->free_node, t->node + 3);
    // All bits set means every cached metamethod is known to be missing, which is true of a table
    // that holds nothing yet.
    EXPECT_EQ(t->absent_flags, 0xFF);
    EXPECT_EQ(t->metatable, val_table(&L->shared->default_meta));
    // 25 asks for 2^25 nodes, which is refused with an error that run returns as a code.
    EXPECT_EQ(run([&] { table(0, 25); }), ERR_TABLEOVERFLOW);
    EXPECT_EQ(table(-4, -1)->array_size, 0); // nonsense hints give an empty table
}

TEST_F(Tables, ArrayShrinksWhenSparse) {
    // With no free node left, the rehash finds the array part sparse and moves its far keys to the hash.
    struct Case {
        std::vector<int> keys;
        int array_size;
    };
    const Case cases[] = {{{16}, 0}, {{1, 16}, 1}, {{1, 2, 3, 16}, 4}};
    for (const Case &c : cases) {
        // All sixteen array slots exist from the start, so the integer stores below land in them
        // without needing a node or causing a rehash.
        qmTable *t = table(16, 0);
        for (int k : c.keys)
            *vm_table_set_int(L, t, k) = num(k);
        // A string cannot live in the array and there is no node for it, so this store forces the
        // rehash. An array size is kept when more than half of it is used: for {1, 2, 3, 16} three
        // of the first four slots are, giving 4, while for {1, 16} one of two is not enough,
        // giving 1.
        put(t, strv("a"), num(-1));
        EXPECT_EQ(t->array_size, c.array_size);
        for (int k : c.keys)
            EXPECT_EQ(vm_table_get_int(t, k)->u.n, k);
        EXPECT_EQ(vm_table_get_str(t, str("a"))->u.n, -1);
        // One more than the integer keys, for "a": the move to the hash part neither lost nor
        // doubled an entry.
        EXPECT_EQ(traverse(t).size(), c.keys.size() + 1);
    }
}

TEST_F(Tables, KeysOfDifferentTypesNeverMeet) {
    qmTable *t = table();
    qmValue t_true, t_false, light;
    set_boolean(&t_true, 1);
    set_boolean(&t_false, 0);
    // A light pointer whose address is 1 has a payload that looks like the number 1 or true, so
    // just the type tag keeps them apart.
    set_pointer(&light, reinterpret_cast<void *>(uintptr_t(1)));
    const qmValue keys[] = {num(1),    strv("1"), num(0),
                            strv("0"), t_true,    t_false,
                            light,     strv(""),  strv(std::string("a\0b", 3)),
                            strv("a")};
    // Each key gets its own index as value. If two keys met, the later store would overwrite the
    // earlier one and the first lookup would show the wrong index.
    for (size_t i = 0; i < std::size(keys); i++)
        put(t, keys[i], num(double(i)));
    for (size_t i = 0; i < std::size(keys); i++)
        EXPECT_EQ(vm_table_get(t, &keys[i])->u.n, double(i)) << i;
    EXPECT_EQ(traverse(t).size(), std::size(keys));
}

TEST_F(Tables, AbsentKeysReadTheSharedAbsentValue) {
    qmTable *t = table(4, 2);
    // Reading with a NaN key is a plain miss, unlike storing under one, which raises an error.
    qmValue key = strv("missing"), nan = num(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(vm_is_absent(vm_table_get(t, &key)));
    EXPECT_TRUE(vm_is_absent(vm_table_get(t, &nan)));
    EXPECT_TRUE(vm_is_absent(vm_table_get_int(t, 5)));
    // The smallest int, spelled as a subtraction because 2147483648 does not fit an int. It checks
    // that the array range test copes with the extreme negative key.
    EXPECT_TRUE(vm_is_absent(vm_table_get_int(t, -2147483647 - 1)));
    EXPECT_FALSE(vm_is_absent(vm_table_get_int(t, 4))); // an existing array slot, even when nil
    // The absent value is shared by all misses, so it must still be nil after them.
    EXPECT_EQ(vm_absent_value.type, QM_TNIL);
}

TEST_F(Tables, NaNKeyIsRefusedAndLeavesTheTableAlone) {
    qmTable *t = table();
    put(t, 1, 1);
    put(t, strv("x"), num(2));
    // Both sizes are noted so that a rehash done before the key is refused would be noticed.
    const int before_array = t->array_size, before_log2 = t->log2_nodes;
    qmValue nan = num(std::nan(""));
    EXPECT_EQ(run([&] { vm_table_set(L, t, &nan); }), ERR_TABLEINDEX);
    EXPECT_EQ(t->array_size, before_array);
    EXPECT_EQ(t->log2_nodes, before_log2);
    EXPECT_EQ(traverse(t).size(), 2u);
}

TEST_F(Tables, TraversalSurvivesRemovalButNotStrangers) {
    qmTable *t = table();
    for (int i = 1; i <= 5; i++)
        put(t, i, i);
    // Together with the five array keys and the key 100 this makes 5 + 20 + 1 = 26 entries, spread
    // over both parts so that the traversal has to cross from one to the other.
    for (int i = 0; i < 20; i++)
        put(t, strv("k" + std::to_string(i)), num(i));
    put(t, 100, 100);

    // Clearing every key as it is visited still visits every key once.
    size_t visited = 0;
    qmValue k, v;
    set_nil(&k);
    EXPECT_EQ(run([&] {
                  // Clearing is allowed during the walk because the store finds the existing slot
                  // and adds no node, so no rehash moves the entries. Adding a new key here could
                  // reorder them.
                  while (vm_table_next(L, t, &k, &v)) {
                      visited++;
                      *vm_table_set(L, t, &k) = vm_absent_value;
                  }
              }),
              0);
    EXPECT_EQ(visited, 26u);
    EXPECT_TRUE(traverse(t).empty());

    // A removed hash key keeps its node, so traversal may still continue from it.
    qmValue removed = strv("k3");
    // The value written is not looked at; it matters just that the call raises no error for a key
    // whose value is gone.
    EXPECT_EQ(run([&] { vm_table_next(L, t, &removed, &v); }), 0);

    // A string, an integer outside the array, a fraction and a negative number: none was ever
    // stored, so there is no position to go on from.
    const qmValue strangers[] = {strv("never"), num(1000), num(0.5), num(-1)};
    for (const qmValue &s : strangers) {
        // Works on a copy, as a successful call would overwrite the key.
        qmValue key = s;
        EXPECT_EQ(run([&] { vm_table_next(L, t, &key, &v); }), ERR_INVNEXTKEY);
    }
    qmTable *empty = table();
    qmValue one = num(1);
    EXPECT_EQ(run([&] { vm_table_next(L, empty, &one, &v); }), ERR_INVNEXTKEY);
}

TEST_F(Tables, AbsenceFlagsCacheMissingMetamethods) {
    qmTable *meta = table();
    qmString *index = L->shared->event_names[VM_EV_INDEX];
    qmString *eq = L->shared->event_names[VM_EV_EQ];
    qmString *add = L->shared->event_names[VM_EV_ADD];
    put(meta, strv("other"), num(1));
    EXPECT_EQ(meta->absent_flags, 0); // any raw store clears the cache
    // Each failed lookup of an early event sets that event's bit, so the next one can be answered
    // without a search. The lookup of VM_EV_ADD fails too but leaves no bit.
    EXPECT_EQ(vm_meta_fast(meta, VM_EV_INDEX, index), nullptr);
    EXPECT_EQ(vm_meta_fast(meta, VM_EV_EQ, eq), nullptr);
    EXPECT_EQ(vm_meta_fast(meta, VM_EV_ADD, add), nullptr);
    EXPECT_EQ(meta->absent_flags, (1 << VM_EV_INDEX) | (1 << VM_EV_EQ)); // only events 0..4 are cached

    qmValue idx;
    set_string(&idx, index);
    // The bit for this event is set at this point. If the store left it, the lookup below would
    // still report the metamethod as missing.
    put(meta, idx, num(42));
    EXPECT_EQ(meta->absent_flags, 0);
    const qmValue *tm = vm_meta_fast(meta, VM_EV_INDEX, index);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->u.n, 42);
    *vm_table_set_int(L, meta, 1) = num(0); // also the integer store
    // Sets the bit again, so that the integer store after it has something to clear; otherwise the
    // final check would pass without testing anything.
    vm_meta_fast(meta, VM_EV_EQ, eq);
    *vm_table_set_int(L, meta, 1) = num(1);
    EXPECT_EQ(meta->absent_flags, 0);
}

TEST_F(Tables, MetamethodsOfValues) {
    // The enum and the name array are indexed together, so an event added to one must be added at
    // the same place in the other.
    for (int e = 0; e < VM_EV_COUNT; e++)
        EXPECT_STREQ(str_data(L->shared->event_names[e]), vm_event_names[e]);
    EXPECT_STREQ(vm_event_names[VM_EV_DIVINT], "__divint");
    EXPECT_STREQ(vm_event_names[VM_EV_CALL], "__call");

    qmTable *meta = table(), *t = table();
    t->metatable = meta;
    qmValue add;
    set_string(&add, L->shared->event_names[VM_EV_ADD]);
    put(meta, add, num(3));
    qmValue tv;
    set_table(&tv, t);
    EXPECT_EQ(vm_meta_of(L, &tv, VM_EV_ADD)->u.n, 3);
    // A missing metamethod comes back as the absent value here, whereas vm_meta_fast returns a
    // null pointer.
    EXPECT_TRUE(vm_is_absent(vm_meta_of(L, &tv, VM_EV_SUB)));
    qmUserdata *u = vm_new_userdata_object(L, 8);
    u->metatable = meta;
    qmValue uv;
    set_gc(&uv, QM_TUSERDATA, u);
    EXPECT_EQ(vm_meta_of(L, &uv, VM_EV_ADD)->u.n, 3);
    const qmValue others[] = {num(1), strv("s")};
    for (const qmValue &o : others)
        EXPECT_TRUE(vm_is_absent(vm_meta_of(L, &o, VM_EV_ADD)));
}

TEST_F(Tables, TraversalContinuesFromAKeyAWeakTableDropped) {
    // The collector may drop an entry whose key the traversing caller still holds: the node keeps the
    // object's pointer under the dead-key tag, and the traversal goes on from it.
    qmTable *t = table(), *obj = table();
    qmValue key;
    set_table(&key, obj);
    put(t, key, num(1));
    put(t, strv("other"), num(2));
    // A table used as a key is always hashed, so this slot lies inside a node, and stepping back
    // by the offset of val reaches the node itself.
    auto *slot = const_cast<qmValue *>(vm_table_get(t, &key));
    qmNode *node = reinterpret_cast<qmNode *>(reinterpret_cast<char *>(slot) - offsetof(qmNode, val));
    // Does by hand what the collector does to a dropped entry: the value becomes nil and the tag
    // changes, while the pointer in the key stays for the traversal to recognise.
    set_nil(&node->val);
    node->key.type = QM_TDEADKEY;
    EXPECT_TRUE(vm_is_absent(vm_table_get(t, &key))); // a dead key never matches a lookup
    qmValue v;
    EXPECT_EQ(run([&] { vm_table_next(L, t, &key, &v); }), 0);
    EXPECT_EQ(traverse(t).size(), 1u);
}

TEST_F(Tables, RandomizedAgainstStdMap) {
    // A fixed seed makes every run perform the same operations, so a failure can be repeated.
    std::mt19937 rng(12345);
    std::vector<qmValue> pool;
    for (int i = -8; i <= 80; i++)
        pool.push_back(num(i));
    // Draws may repeat or differ little from one another; duplicates do no harm, as they are the
    // same key in the table and in the model.
    for (int i = 0; i < 60; i++)
        pool.push_back(num(std::uniform_int_distribution<int>(81, 70000)(rng)));
    for (double d : {0.5, -2.25, 1e10, 16777216.0, 16777217.0, 1e300, -0.0})
        pool.push_back(num(d));
    for (int i = 0; i < 150; i++)
        pool.push_back(strv("key" + std::to_string(i)));
    // The digits of numbers already in the pool, as strings, so that a mix-up of the two types
    // would show.
    for (int i = 1; i <= 20; i++)
        pool.push_back(strv(std::to_string(i)));
    qmValue b;
    set_boolean(&b, 0);
    pool.push_back(b);
    set_boolean(&b, 1);
    pool.push_back(b);
    for (int i = 1; i <= 10; i++) {
        qmValue p;
        set_pointer(&p, reinterpret_cast<void *>(uintptr_t(i) * 8));
        pool.push_back(p);
        qmValue tk;
        set_table(&tk, table());
        pool.push_back(tk);
    }

    for (int round = 0; round < 3; round++) {
        // Round 0 starts empty, round 1 with 32 array slots and round 2 with 2^5 = 32 nodes, so
        // growth begins from three different layouts.
        qmTable *t = table(round == 1 ? 32 : 0, round == 2 ? 5 : 0);
        std::map<ModelKey, double> model;
        for (int op = 0; op < 6000; op++) {
            const qmValue &k = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
            const bool erase = std::uniform_int_distribution<int>(0, 9)(rng) < 3;
            // Every other operation with a whole number takes the integer store, so both paths
            // meet on the same keys. The bound keeps the cast to int in range: 1e10 and 1e300 are
            // whole too but would not fit.
            const bool as_int =
                k.type == QM_TNUMBER && k.u.n == std::floor(k.u.n) && std::fabs(k.u.n) < 1e9 && (op & 1);
            qmValue *slot = as_int ? vm_table_set_int(L, t, int(k.u.n)) : vm_table_set(L, t, &k);
            // Three draws in ten erase. The slot is fetched first even then, so erasing a key that
            // was not there leaves a nil entry, which must read as missing.
            if (erase) {
                set_nil(slot);
                model.erase(model_key(k));
            } else {
                // The operation's number is the value, so a stale value from an earlier store
                // cannot pass for the current one.
                set_number(slot, op);
                model[model_key(k)] = op;
            }
            // The full comparison runs after operations 499, 999 and so on up to 5999, twelve
            // times a round.
            if (op % 500 != 499) continue;
            for (const qmValue &probe : pool) {
                auto it = model.find(model_key(probe));
                const qmValue *got = vm_table_get(t, &probe);
                if (it == model.end()) {
                    // Tests for nil and not for the absent value, because an erased key may still
                    // have its slot.
                    EXPECT_TRUE(val_is_nil(got));
                } else {
                    ASSERT_EQ(got->type, QM_TNUMBER);
                    EXPECT_EQ(got->u.n, it->second);
                }
            }
            auto all = traverse(t);
            // Equal sizes, no key seen twice, and every key found in the model below: together
            // these prove that both hold the same set.
            ASSERT_EQ(all.size(), model.size()) << "round " << round << " op " << op;
            for (auto &[key, val] : all) {
                auto it = model.find(model_key(key));
                ASSERT_NE(it, model.end());
                EXPECT_EQ(val.u.n, it->second);
            }
            EXPECT_EQ(L->shared->empty_node.key.type, QM_TNIL);
        }
    }
}

TEST_F(Tables, GrowthKeepsEveryKey) {
    qmTable *ints = table(), *strs = table();
    const int n = 50000;
    // Descending order is the hard case: the first keys are far too sparse for an array, so they
    // start in nodes and must move over as the range fills.
    for (int i = n; i >= 1; i--)
        *vm_table_set_int(L, ints, i) = num(i); // from the hash part into the array
    for (int i = 0; i < n; i++)
        put(strs, strv("s" + std::to_string(i)), num(i));
    EXPECT_GE(ints->array_size, n); // dense keys end in the array part, whatever their order
    for (int i = 1; i <= n; i++)
        ASSERT_EQ(vm_table_get_int(ints, i)->u.n, i);
    for (int i = 0; i < n; i++)
        ASSERT_EQ(vm_table_get_str(strs, str("s" + std::to_string(i)))->u.n, i);
    // Node counts are powers of two: 32768 is too few for 50000 strings, so the next one, 65536,
    // is expected.
    EXPECT_EQ(table_node_count(strs), 65536);
    EXPECT_EQ(traverse(strs).size(), size_t(n));
}

} // namespace
