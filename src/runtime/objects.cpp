// The object registry and the user data attached to objects. The registry walks lists that belong to
// other libraries, knowing only that each node starts with an objectheaderinfo followed by the next
// pointer; the node's own type is never named here.
#include "runtime/objects.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "charset/encoding.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/vm.h"
#include "os/qmos.h"
#include "runtime/object_index.h"

namespace {

qmObjectType *types = nullptr;
qmObjectType **types_tail = &types;
int next_type_id = OBJ_FIRST_PLUGIN_TYPE;

// Nodes are reached as raw memory: their real types are the libraries' own, so the pointers are read
// with memcpy rather than through a foreign struct type.
void *read_pointer(const void *at) {
    void *p;
    std::memcpy(&p, at, sizeof p);
    return p;
}

const objectheaderinfo *header_of(const void *node) {
    return static_cast<const objectheaderinfo *>(node);
}

void *next_node(const void *node) {
    return read_pointer(static_cast<const char *>(node) + offsetof(qmObjectNode, next));
}

// Calls f(node) for every node of every registered list, in registration and list order, until f
// returns true; returns that node, or null.
template <class F> void *walk_nodes(F f) {
    for (const qmObjectType *t = types; t; t = t->next) {
        if (!t->list_head) continue;
        for (void *node = read_pointer(t->list_head); node; node = next_node(node))
            if (f(node)) return node;
    }
    return nullptr;
}

const qmObjectType *named_type(int type) {
    for (const qmObjectType *t = types; t; t = t->next)
        if (t->name && t->type_id == type) return t;
    return nullptr;
}

// A user-data entry with its key copied right after the record; the value is not set yet.
objectdatainfo *new_data_entry(const char *key) {
    const size_t n = std::strlen(key);
    if (n >= size_t(INT32_MAX) - sizeof(objectdatainfo)) return nullptr;
    auto *e = static_cast<objectdatainfo *>(qmos_alloc(int(sizeof(objectdatainfo) + n + 1), 0));
    if (!e) return nullptr;
    e->next = nullptr;
    e->key = reinterpret_cast<char *>(e + 1);
    std::memcpy(e->key, key, n + 1);
    e->value_ref = AUX_NO_REF;
    return e;
}

// Frees the blocks of entries that were never handed out when the engine unwinds past their maker.
// Only memory is freed: no engine call may run while an engine error travels.
struct DataBlocksGuard {
    objectdatainfo *head;
    ~DataBlocksGuard() {
        while (head) {
            objectdatainfo *next = head->next;
            qmos_free(head);
            head = next;
        }
    }
};

} // namespace

// --- the registry ---

int register_object_list(void *list_head) {
    return register_object_type(list_head, nullptr, nullptr, nullptr, 0);
}

int register_object_type(void *list_head, const char *name, qmObjectAttrFunc attr, int *type_id,
                         int foreign) {
    auto *t = static_cast<qmObjectType *>(qmos_alloc(int(sizeof(qmObjectType)), 1));
    if (!t) return ERR_MEM;
    t->list_head = list_head;
    *types_tail = t;
    types_tail = &t->next;
    if (!name) return 0;
    t->foreign = foreign;
    t->attr = attr;
    const size_t n = std::strlen(name);
    char *copy = n < size_t(INT32_MAX) ? static_cast<char *>(qmos_alloc(int(n + 1), 0)) : nullptr;
    if (!copy) return ERR_MEM; // the entry stays, as a nameless list
    std::memcpy(copy, name, n + 1);
    t->name = copy;
    t->type_id = next_type_id++;
    if (type_id) *type_id = t->type_id;
    return 0;
}

void *find_object(int type, const qmidinfo *id) {
    void *node = nullptr;
    // the lists that keep an index answer through it, whatever their length; the others are walked
    for (const qmObjectType *t = types; t && !node; t = t->next) {
        if (!t->list_head) continue;
        if (object_list_kept(t->list_head)) {
            node = object_list_find(t->list_head, type, id);
            continue;
        }
        for (void *n = read_pointer(t->list_head); n && !node; n = next_node(n)) {
            const objectheaderinfo *h = header_of(n);
            if (h->type == type && h->id.id == id->id && h->id.handle == id->handle) node = n;
        }
    }
    vm_hold_object(node);
    return node;
}

int count_objects_of_type(int type) {
    int n = 0;
    walk_nodes([&](const void *node) {
        n += header_of(node)->type == type;
        return false;
    });
    return n;
}

int list_objects_of_type(qmVmState *L, int type) {
    int n = 0;
    walk_nodes([&](const void *node) {
        const objectheaderinfo *h = header_of(node);
        if (h->type == type) {
            push_object_id(L, &h->id);
            vm_direct_set_index(L, -2, n++);
        }
        return false;
    });
    return n;
}

int object_type_of_handle(const void *p) {
    if (!p) return -1;
    const void *node = walk_nodes([&](const void *n) { return header_of(n)->id.handle == p; });
    return node ? header_of(node)->type : -1;
}

size_t each_object_handle(void (*visit)(const void *handle, void *context), void *context) {
    size_t walked = 0;
    walk_nodes([&](const void *n) {
        walked++;
        if (const void *h = header_of(n)->id.handle) visit(h, context);
        return false;
    });
    return walked;
}

int plugin_object_type_count() {
    return next_type_id - OBJ_FIRST_PLUGIN_TYPE;
}

const char *object_type_name(int type) {
    const qmObjectType *t = named_type(type);
    return t ? t->name : nullptr;
}

int call_object_type_attr(qmVmState *L, int type, int attribute, void *object) {
    const qmObjectType *t = named_type(type);
    if (!t || !t->attr) return ERR_WRONGUSAGE;
    if (t->foreign) {
        void *r = qmos_foreign_call(reinterpret_cast<void *>(t->attr), 3, L, attribute, object);
        return int(reinterpret_cast<intptr_t>(r));
    }
    return t->attr(L, attribute, object);
}

void object_registry_reset() {
    while (types) {
        qmObjectType *next = types->next;
        qmos_free(types->name);
        qmos_free(types);
        types = next;
    }
    types_tail = &types;
    next_type_id = OBJ_FIRST_PLUGIN_TYPE;
}

// --- user data ---

int set_object_data(qmVmState *L, const char *key, int value_index, objectdatainfo **list) {
    objectdatainfo **link = list;
    for (; *link; link = &(*link)->next) {
        if (text_compare_nocase((*link)->key, key) != 0) continue;
        vm_push_copy(L, value_index);
        const int ref = ref_create(L, VM_REGISTRY_INDEX);
        ref_release(L, VM_REGISTRY_INDEX, (*link)->value_ref);
        (*link)->value_ref = ref;
        return 0;
    }
    DataBlocksGuard fresh{new_data_entry(key)};
    if (!fresh.head) return ERR_MEM;
    vm_push_copy(L, value_index);
    fresh.head->value_ref = ref_create(L, VM_REGISTRY_INDEX);
    *link = fresh.head;
    fresh.head = nullptr;
    return 0;
}

objectdatainfo *find_object_data(objectdatainfo *list, const char *key) {
    for (; list; list = list->next)
        if (text_compare_nocase(list->key, key) == 0) return list;
    return nullptr;
}

int remove_object_data(qmVmState *L, objectdatainfo **list, const char *key) {
    for (objectdatainfo **link = list; *link; link = &(*link)->next) {
        objectdatainfo *e = *link;
        if (text_compare_nocase(e->key, key) != 0) continue;
        *link = e->next;
        ref_release(L, VM_REGISTRY_INDEX, e->value_ref);
        qmos_free(e);
        return 1;
    }
    return 0;
}

int copy_object_data(qmVmState *L, const objectdatainfo *list, objectdatainfo **out) {
    *out = nullptr;
    DataBlocksGuard copy{nullptr};
    objectdatainfo **tail = &copy.head;
    for (const objectdatainfo *s = list; s; s = s->next) {
        objectdatainfo *e = new_data_entry(s->key);
        if (!e) {
            free_object_data(L, copy.head);
            copy.head = nullptr;
            return ERR_MEM;
        }
        *tail = e;
        tail = &e->next;
        vm_direct_get_index(L, VM_REGISTRY_INDEX, s->value_ref);
        e->value_ref = ref_create(L, VM_REGISTRY_INDEX);
    }
    *out = copy.head;
    copy.head = nullptr;
    return 0;
}

void free_object_data(qmVmState *L, objectdatainfo *list) {
    while (list) {
        objectdatainfo *next = list->next;
        ref_release(L, VM_REGISTRY_INDEX, list->value_ref);
        qmos_free(list);
        list = next;
    }
}
