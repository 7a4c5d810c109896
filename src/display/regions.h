// Drag and size regions of a display: the boxes a script names in the display options, by which the
// user moves or resizes a (typically borderless) window. The window's hit test reads the lists.
#pragma once
#include "display/display.h"

constexpr int REGION_BOX = 14;

// Reads the field key ("dragregion" or "sizeregion") of the option table at the stack index into list
// (DISPLAY_REGION_MAX entries). Absent or Nil: nothing changes. 0, 1140, 1014 or 1055 (also for more
// than DISPLAY_REGION_MAX entries); the list is never written past its end.
int region_list_parse(qmVmState *L, int options, const char *key, qmreginfo *list, int *count, int *given);
