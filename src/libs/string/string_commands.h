// The command library "string": its opener, which start-up calls first of all libraries, and its command
// table. The commands themselves are thin wrappers over strfuncs, strnum, strformat, the pattern
// matcher and the evaluator.
#pragma once
#include "engine/aux.h"

// Registers the commands as global commands under their lower-cased names and records the library as
// "string". Returns 0, or 1000 when the record cannot be allocated.
int open_string_library(qmVmState *L);

extern const qmCommandEntry string_commands[];
