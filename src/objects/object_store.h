// What the object stores share: ids compared by number and handle, the error of a missing object, and
// adding a record to or taking it out of a store's singly linked list.
#pragma once
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "os/qmos_id.h"

inline bool same_object_id(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

// A missing object: by_handle (1041 unless given) for a handle, else `numbered` with the number kept for
// the message.
inline int object_not_found(const qmidinfo *id, int numbered, int by_handle = ERR_FINDARRAY) {
    if (id->handle) return by_handle;
    set_error_number(id->id);
    return numbered;
}

// Puts node at the end of the list at head (stores keep creation order).
template <class T> void store_append(T **head, T *node) {
    T **p = head;
    while (*p)
        p = &(*p)->next;
    *p = node;
}

// Takes node out of the list at head (nothing when it is not there); its link is cleared.
template <class T> void store_unlink(T **head, T *node) {
    for (T **p = head; *p; p = &(*p)->next)
        if (*p == node) {
            *p = node->next;
            node->next = nullptr;
            return;
        }
}
