// The copy, move and delete operations of the dos library: their payloads, step and free functions and
// the callback protocol, run through the asynchronous operation core.
#pragma once
#include <string>

#include "engine/state.h"

// Deletes one file system object, named by its full system path, with the callback protocol: 0, 1003
// or an error. *removed (when given) tells whether the object is gone.
int delete_one(qmVmState *L, const std::string &path, const char *pattern, int failonerror, int force,
               int callback, int userdata, int move, bool *removed = nullptr);
