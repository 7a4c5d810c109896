// The moveobject library: MoveBrush, MoveAnim, MoveTextObject, MoveLayer and MoveSprite with the effect
// constants, and the opener.
#pragma once
#include "engine/state.h"

// Registers the commands and constants and records the library. 0 or 1000.
int open_moveobject_library(qmVmState *L);
