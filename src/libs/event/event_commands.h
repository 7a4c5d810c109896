// The event library: its command and constants tables, the opener that start-up calls, and the
// shutdown of what the library keeps program-wide (label records, the IPC port).
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

extern const qmCommandEntry event_commands[];
extern const qmConstantEntry event_constants[];

int open_event_library(qmVmState *L);
// Frees the label records, the IPC port and what the event loop still holds.
void event_library_shutdown(qmVmState *L);
