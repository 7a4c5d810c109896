// The palette library: palette objects, their colour effects, the pen and palette commands on any
// palette image, and the settings for drawing into palette images; its opener and shutdown.
#pragma once
#include "engine/state.h"

// Registers the commands, the constants and the list of type 62. 0 or 1000.
int open_palette_library(qmVmState *L);
// Shutdown: every palette freed.
void palette_library_shutdown(qmVmState *L);
