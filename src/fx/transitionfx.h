// The transitionfx script library: ten commands that show, replace, hide or remove objects with a
// transition effect, and the effect constants.
#pragma once

struct qmVmState;
struct qmConstantEntry;
struct qmCommandEntry;

// Registers the commands as globals, records the library and registers its constants. 0 or 1000.
int open_transitionfx_library(qmVmState *L);
const qmCommandEntry *transitionfx_command_table();
const qmConstantEntry *transitionfx_constants_table();
