// The copy, move and delete operations of the dos library: their payloads, step and free functions and
// the callback protocol, run through the asynchronous operation core.
#pragma once
#include "engine/state.h"

// deletes one file system object with the callback protocol; 0, 1003 or an error.
int delete_one(qmVmState *L, const char *path, const char *pattern, int failonerror, int force, int callback,
               int userdata, int move);
