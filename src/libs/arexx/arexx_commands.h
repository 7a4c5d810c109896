// The arexx library: three commands that report the feature as unsupported on this platform.
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

extern const qmCommandEntry arexx_commands[];
int open_arexx_library(qmVmState *L);
