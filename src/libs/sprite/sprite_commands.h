// The sprite library: the sprite commands and the opener.
#pragma once
#include "engine/state.h"

// Registers the commands, records the library, registers the list of type 32 and fills the slots
// through which composition, pictures, layers, palettes, brushes and the builder reach sprites. 0 or 1000.
int open_sprite_library(qmVmState *L);
// Shutdown: every sprite freed.
void sprite_library_shutdown(qmVmState *L);
