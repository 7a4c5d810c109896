// The anim library: anim and anim stream commands, their constants and the opener.
#pragma once
#include "engine/state.h"

// Registers the commands and constants, records the library and the lists of types 4 and 52, and
// fills the slots through which other subsystems reach anims. 0 or 1000.
int open_anim_library(qmVmState *L);
// Shutdown: every anim freed, every open stream finished.
void anim_library_shutdown(qmVmState *L);
// After the first display opened: the frames of anims declared before it get their bitmaps.
int anim_library_after_first_open(qmVmState *L);
