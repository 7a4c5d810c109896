// The walks over every picture's layers that objects shown by layers share: whether a layer still shows
// an object, pointing the layers at another record of it, and giving them a private copy before the
// object changes. Content types are bits (1 << OBJ_ type id), as bgpic_layers_show takes them.
#pragma once
#include <cstdint>
#include <new>
#include <vector>

#include "runtime/objects.h"

struct qmVmState;

// 1 when a layer of some background picture shows the object.
int find_layer_using_object(uint64_t type_bits, const qmidinfo *id);
// Points the layers that show from at to; 1 when some layer did.
int layers_take_object(uint64_t type_bits, const qmidinfo *from, const qmidinfo *to);
// Before the object changes: when layers show it, the callback copies it under an automatic handle
// (into *copy_id), and the layers show the copy from then on. 0 or the callback's error.
int detach_layer_copies(qmVmState *L, uint64_t type_bits, const qmidinfo *id,
                        int (*copy)(qmVmState *L, void *object, qmidinfo *target), void *object,
                        qmidinfo *copy_id);
// For the purges of objects that wait for their last layer: sets shown[i] to 1 for each of the count ids
// that a layer of the types shows, in one walk over every picture's layers whatever the count (a walk
// per waiting object made freeing many shown objects cost their number times the layers' at every
// layer removal). false when memory ran out, with nothing set.
bool mark_shown_ids(uint64_t type_bits, const qmidinfo *ids, int count, unsigned char *shown);

// Frees the records of the list at head that wait for their last layer (pending_free) and that no layer
// of the types shows any more: free_at(link) takes the record at *link out of the list and frees it.
// Short of memory, each waiting record asks the layers on its own.
template <class T, class FreeAt> void free_unshown_waiting(T **head, uint64_t type_bits, FreeAt free_at) {
    std::vector<qmidinfo> waiting;
    std::vector<unsigned char> shown;
    bool marked = false;
    try {
        for (const T *n = *head; n; n = n->next)
            if (n->pending_free) waiting.push_back(n->header.id);
        if (waiting.empty()) return;
        shown.assign(waiting.size(), 0);
        marked = mark_shown_ids(type_bits, waiting.data(), int(waiting.size()), shown.data());
    } catch (const std::bad_alloc &) {
    }
    // the waiting records come in the same order as they were gathered
    size_t i = 0;
    for (T **p = head; *p;) {
        T *n = *p;
        bool unshown = false;
        if (n->pending_free)
            unshown = marked ? !shown[i++] : !find_layer_using_object(type_bits, &n->header.id);
        if (unshown)
            free_at(p);
        else
            p = &n->next;
    }
}
