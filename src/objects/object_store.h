// What the object stores share: ids compared by number and handle, and the error of a missing object.
// Their lists change through runtime/object_index.h, which keeps the index by id beside each.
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
