// InstallEventHandler's work on the handler slots.
#pragma once
#include "engine/state.h"

// The handler table at stack index 1, user data at 2 when given. 0, 1140, 1185, or the error of the
// file-drop switch or of the tick claim.
int install_event_handlers(qmVmState *L);
// The name of a global handler slot, null outside 0..13.
const char *global_handler_name(int index);
