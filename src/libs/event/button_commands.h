// The button commands of the event library.
#pragma once
#include "engine/state.h"
#include "runtime/known_addresses.h"

int cmd_make_button(qmVmState *L);
int cmd_delete_button(qmVmState *L);
int cmd_enable_button(qmVmState *L);
int cmd_disable_button(qmVmState *L);
int cmd_dump_buttons(qmVmState *L);
// The pictures hold the buttons, not a registered object list: their handles are listed for the known
// addresses (runtime/known_addresses.h) to tell live from gone.
void each_button_handle(qmHandleVisitor visit, void *context);
