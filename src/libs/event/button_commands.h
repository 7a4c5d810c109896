// The button commands of the event library.
#pragma once
#include "engine/state.h"

int cmd_make_button(qmVmState *L);
int cmd_delete_button(qmVmState *L);
int cmd_enable_button(qmVmState *L);
int cmd_disable_button(qmVmState *L);
int cmd_dump_buttons(qmVmState *L);
