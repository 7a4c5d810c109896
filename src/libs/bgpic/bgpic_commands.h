// The bgpic library: background picture commands and their opener.
#pragma once
#include "engine/state.h"

// Registers the commands as globals, records the library and the list of type 1. 0 or 1000.
int open_bgpic_library(qmVmState *L);
// Shutdown: every picture freed.
void bgpic_library_shutdown(qmVmState *L);
// The realize step after the first display opened.
int bgpic_library_realize(qmVmState *L);
