// The network library: its command table, constants and opener. Objects are freed at shutdown with
// net_free_all (net_objects.h).
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

extern const qmCommandEntry network_commands[];
extern const qmConstantEntry network_constants[];

int open_network_library(qmVmState *L);
