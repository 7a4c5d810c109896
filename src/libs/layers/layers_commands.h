// The layers library: the 50 layer commands, the move lists they run and the opener.
#pragma once
#include "engine/state.h"

// Registers the commands as globals, records the library, registers the move lists (type 51), points
// the style, selection and move-list slots at this library and makes the module damage list. 0 or 1000.
int open_layers_library(qmVmState *L);
// Shutdown: the move lists, the module damage list and the style scratch buffers freed.
void layers_library_shutdown(qmVmState *L);
