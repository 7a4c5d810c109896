// Pending command and constant names: the entries of the static tables that registration handed over,
// an index of their lower-cased names built on the first miss, and the making of one entry when its
// name is looked up. The engine runs on the main thread only, so the list of tables is not locked.
#include "lazy_names.h"

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "vm.h"

int lazy_names_tables = 0;

namespace {

constexpr size_t MAX_NAME = AUX_NAME_SIZE - 1;

struct Entry {
    const char *name;
    uint32_t len;
    bool done;                  // made, or hidden by a later entry of the same name
    const qmCommandEntry *cmd;  // a command, or
    const qmConstantEntry *cst; // a constant
};

struct Source {
    qmTable *table;
    qmVmState *L; // the registering state, for allocations when the caller has none at hand
    std::vector<Entry> entries;
    std::vector<uint32_t> index; // entry number + 1, 0 empty; built on the first miss after an addition
    size_t pending = 0;
};

std::vector<std::unique_ptr<Source>> &sources() {
    static std::vector<std::unique_ptr<Source>> list;
    return list;
}

Source *source_of(const qmTable *t) {
    for (auto &s : sources())
        if (s->table == t) return s.get();
    return nullptr;
}

inline unsigned char lower_ascii(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// FNV-1a over the lower-cased bytes, so that a stored name and a script's key meet.
uint32_t name_hash(const char *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ lower_ascii(static_cast<unsigned char>(p[i]))) * 16777619u;
    return h;
}

bool same_name(const Entry &e, const char *key, size_t n) {
    if (e.len != n) return false;
    for (size_t i = 0; i < n; i++)
        if (lower_ascii(static_cast<unsigned char>(e.name[i])) != static_cast<unsigned char>(key[i]))
            return false;
    return true;
}

// The name of an entry lower-cased, as registration stores it.
std::array<char, AUX_NAME_SIZE> lowered(const Entry &e) {
    std::array<char, AUX_NAME_SIZE> out;
    for (uint32_t k = 0; k < e.len; k++)
        out[k] = char(lower_ascii(static_cast<unsigned char>(e.name[k])));
    out[e.len] = 0;
    return out;
}

// The length of a name that can wait (plain ASCII, at most 127 bytes), or -1.
long plain_name_length(const char *name) {
    size_t n = 0;
    for (; name[n]; n++)
        if (n == MAX_NAME || static_cast<unsigned char>(name[n]) >= 0x80) return -1;
    return long(n);
}

// A string key the table holds already (even one whose value was cleared) would hide a later entry of
// its name, where registration would have replaced its value: such a name cannot wait. The keys are
// gathered once per registration; a table with many of them registers eagerly.
struct HeldKeys {
    static constexpr int MAX = 64;
    const qmString *keys[MAX];
    int count = 0;
    bool too_many = false;
    explicit HeldKeys(const qmTable *t) {
        const int n = table_node_count(t);
        for (int i = 0; i < n && !too_many; i++) {
            if (t->node[i].key.type != QM_TSTRING) continue;
            if (count == MAX)
                too_many = true;
            else
                keys[count++] = val_string(&t->node[i].key);
        }
    }
    bool clash(const char *name, size_t n) const {
        for (int i = 0; i < count; i++) {
            const qmString *k = keys[i];
            if (k->len != n) continue;
            const Entry e{name, uint32_t(n), false, nullptr, nullptr};
            if (same_name(e, str_data(k), n)) return true;
        }
        return false;
    }
};

// The source that receives entries for t, created on first use.
Source *source_for(qmVmState *L, qmTable *t) {
    if (Source *s = source_of(t)) return s;
    auto s = std::make_unique<Source>();
    s->table = t;
    s->L = L->shared->main_state;
    sources().push_back(std::move(s));
    lazy_names_tables = int(sources().size());
    return sources().back().get();
}

void add(Source *s, const Entry &e) {
    s->entries.push_back(e);
    s->pending++;
    s->index.clear();
}

// Index of the names: a later entry of a name hides the earlier ones, as a later store would replace.
void build_index(Source *s) {
    size_t size = 16;
    while (size < s->entries.size() * 2)
        size *= 2;
    s->index.assign(size, 0);
    for (uint32_t i = 0; i < s->entries.size(); i++) {
        Entry &e = s->entries[i];
        if (e.done) continue;
        for (size_t at = name_hash(e.name, e.len) & (size - 1);; at = (at + 1) & (size - 1)) {
            uint32_t &slot = s->index[at];
            if (!slot) {
                slot = i + 1;
                break;
            }
            Entry &other = s->entries[slot - 1];
            if (other.len == e.len && same_name(other, lowered(e).data(), e.len)) {
                if (!other.done) {
                    other.done = true;
                    s->pending--;
                }
                slot = i + 1;
                break;
            }
        }
    }
}

Entry *find(Source *s, const char *key, size_t n) {
    if (n > MAX_NAME) return nullptr;
    if (s->index.empty()) build_index(s);
    const size_t mask = s->index.size() - 1;
    for (size_t at = name_hash(key, n) & mask; s->index[at]; at = (at + 1) & mask) {
        Entry &e = s->entries[s->index[at] - 1];
        if (same_name(e, key, n)) return e.done ? nullptr : &e;
    }
    return nullptr;
}

void drop(Source *s) {
    auto &list = sources();
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].get() == s) {
            list.erase(list.begin() + long(i));
            break;
        }
    lazy_names_tables = int(list.size());
}

// Stores the entry under key as registration would have and returns its slot. The entry is marked made
// first, so that the store's own lookup finds nothing pending. A source left with nothing pending goes,
// and with it the cost of the hooks.
qmValue *make(qmVmState *L, Source *s, Entry *e, qmString *key) {
    qmTable *t = s->table;
    qmValue v;
    if (e->cmd) {
        qmClosure *c = vm_new_command_closure(L, 0);
        c->func = e->cmd->func;
        set_closure(&v, c);
    } else if (e->cst->str) {
        set_string(&v, vm_intern_cstr(L, e->cst->str));
    } else {
        set_number(&v, e->cst->num);
    }
    qmValue k;
    set_string(&k, key);
    e->done = true;
    s->pending--;
    qmValue *slot;
    try {
        slot = vm_table_set(L, t, &k);
    } catch (...) {
        // out of memory: the entry stays pending for the next lookup
        e->done = false;
        s->pending++;
        throw;
    }
    *slot = v;
    if (!s->pending) drop(s);
    return slot;
}

// Takes the entries that `wanted` keeps into t's source (see lazy_names.h); *count receives their
// number. Entries of both kinds share this: a command or a constant waits the same way.
template <typename E, typename Wanted, typename Make>
bool add_entries(qmVmState *L, qmTable *t, const E *entries, Wanted wanted, Make make, size_t *count) {
    *count = 0;
    const HeldKeys held(t);
    if (held.too_many) return false;
    for (const E *e = entries; e && e->name; e++) {
        if (!wanted(e)) continue;
        const long n = plain_name_length(e->name);
        if (n < 0 || held.clash(e->name, size_t(n))) return false;
        ++*count;
    }
    if (!*count) return true;
    Source *s = source_for(L, t);
    for (const E *e = entries; e->name; e++)
        if (wanted(e)) add(s, make(e, uint32_t(std::strlen(e->name))));
    return true;
}

} // namespace

bool lazy_names_add_commands(qmVmState *L, qmTable *t, const qmCommandEntry *entries, int *any) {
    size_t count;
    const bool taken = add_entries(
        L, t, entries, [](const qmCommandEntry *e) { return e->func != nullptr; },
        [](const qmCommandEntry *e, uint32_t len) {
            return Entry{e->name, len, false, e, nullptr};
        },
        &count);
    *any = taken && count > 0;
    return taken;
}

bool lazy_names_add_constants(qmVmState *L, qmTable *t, const qmConstantEntry *entries) {
    size_t count;
    return add_entries(
        L, t, entries, [](const qmConstantEntry *) { return true; },
        [](const qmConstantEntry *e, uint32_t len) {
            return Entry{e->name, len, false, nullptr, e};
        },
        &count);
}

const qmValue *lazy_names_miss(qmVmState *L, qmTable *t, qmString *key) {
    Source *s = source_of(t);
    if (!s) return &vm_absent_value;
    Entry *e = find(s, str_data(key), key->len);
    if (!e) return &vm_absent_value;
    return make(L ? L : s->L, s, e, key);
}

void lazy_names_fill_all(qmVmState *L, qmTable *t) {
    Source *s = source_of(t);
    if (!s) return;
    if (s->index.empty()) build_index(s);
    // make() drops the source with its last entry: walk by number, and stop there
    for (size_t i = 0; i < s->entries.size(); i++) {
        Entry *e = &s->entries[i];
        if (e->done) continue;
        const bool last = s->pending == 1;
        make(L, s, e, vm_intern_string(L, lowered(*e).data(), e->len));
        if (last) return;
    }
}

void lazy_names_forget(qmTable *t) {
    if (Source *s = source_of(t)) drop(s);
}

size_t lazy_names_pending(const qmTable *t) {
    const Source *s = source_of(t);
    return s ? s->pending : 0;
}
