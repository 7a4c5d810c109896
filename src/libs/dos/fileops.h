// The copy, move and delete operations of the dos library: their payloads, step and free functions and
// the callback protocol, run through the asynchronous operation core.
#pragma once
#include <sys/stat.h>

#include <string>

#include "engine/state.h"

// An object to delete: the entry name of the held folder, the object it was when it was listed or bound
// (another object found there is never deleted), and its full path as callbacks show it (system bytes).
struct DeleteTarget {
    int folder;
    const std::string &name;
    const struct stat &expect;
    const std::string &shown;
};

// Deletes one file system object with the callback protocol: 0, 1003 or an error. *removed (when given)
// tells whether the object is gone. An object swapped for another at its name answers 1143 whatever
// failonerror says.
int delete_one(qmVmState *L, const DeleteTarget &target, const char *pattern, int failonerror, int force,
               int callback, int userdata, int move, bool *removed = nullptr);
// A write-protected folder whose entries are to go, held open: unprotected first (its entries cannot go
// from a folder that is), with the same question delete_one asks of a protected object. 0 (also when it
// stays protected), 1003 or an error.
int unprotect_folder(qmVmState *L, int fd, const struct stat &st, const std::string &shown, int force,
                     int callback, int userdata, int move);
