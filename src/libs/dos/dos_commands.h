// The dos library: files, directories, paths and patterns, asynchronous copy, move and delete, whole-file
// commands and virtual files. Everything it owns is freed by dos_shutdown.
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

// The command table and the constants, each ended by an entry with a null name; recorded as "dos".
extern const qmCommandEntry dos_commands[];
extern const qmConstantEntry dos_constants[];

// Called once at start-up in a protected run: the userdata metatables, commands, constants and the
// file, directory and operation lists. 0, or 1000.
int open_dos_library(qmVmState *L);
// Frees the operations, file objects, temporary copies, directory objects and virtual files.
void dos_shutdown(qmVmState *L);
