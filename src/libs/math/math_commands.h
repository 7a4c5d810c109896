// The math library: arithmetic, rounding, trigonometry, logarithms, random numbers and integer bit
// manipulation for scripts, and the constants PI, NAN and INF.
#pragma once
#include "engine/aux.h"
#include "engine/state.h"

// The command table, ended by an entry with a null name; recorded under the name "math".
extern const qmCommandEntry math_commands[];

// Called once at start-up with the main state, in a protected run:
// registers the commands and constants, records the library and seeds the random generators.
int open_math_library(qmVmState *L);
