// The index kept beside an object store's list: a node is found by its type and id (number and handle),
// appended and taken out in constant time, whatever the number of objects and the order of frees. The
// list keeps its order (creation order, which the commands that enumerate objects report); the index
// maps each id to the first node of the list under it and each node to the one before it. A store
// whose list is kept here changes it only through these functions.
#pragma once
#include "runtime/objects.h"

// list_head is the address of the list's head pointer (&brush_list); its nodes begin like qmObjectNode.
// A list whose head pointer was set by other code since the last call here (a fixture, a test) is
// indexed afresh from its nodes.

// Appends the node, its header filled in, and indexes it. 0, or 1000 when the index cannot grow; the
// list is unchanged then.
int object_list_append(void *list_head, void *node);
// Takes the node out of the list and the index; nothing when it is not listed.
void object_list_unlink(void *list_head, void *node);
// Takes out the node at *link (the head pointer or a listed node's next field), for walks that free as
// they go: *link then holds the node after it, and the walk stays linear.
void object_list_unlink_at(void *list_head, void *link);
// A listed node takes another id in place (a free deferred while layers show it).
void object_list_set_id(void *list_head, void *node, const qmidinfo &id);
// The first node of the list of that type under the id, null when none; *count (when given) is the
// number of listed nodes of that type and id, so that a caller that passes over some of them stops
// after the last.
void *object_list_find(void *list_head, int type, const qmidinfo *id, int *count = nullptr);
// Whether the list is kept here (some call above named it), so that a lookup may go through its index.
bool object_list_kept(const void *list_head);
// Drops every index (tests that restart with fresh lists). The lists are not touched.
void object_list_forget_all();

// Calls f(node) for the listed nodes of the type and id in list order until it returns true; returns
// that node, else null. T is the store's node type.
template <class T, class F> T *object_list_each(void *list_head, int type, const qmidinfo *id, F f) {
    int left = 0;
    for (T *n = static_cast<T *>(object_list_find(list_head, type, id, &left)); n && left > 0; n = n->next) {
        if (n->header.type != type || n->header.id.id != id->id || n->header.id.handle != id->handle)
            continue;
        if (f(n)) return n;
        --left;
    }
    return nullptr;
}
