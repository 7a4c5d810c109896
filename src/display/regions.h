// Drag and size regions of a display: the boxes a script names in the display options, by which the
// user moves or resizes a (typically borderless) window.
#pragma once
#include "display/display.h"

constexpr int REGION_BOX = 14;

// Reads the field key ("dragregion" or "sizeregion") of the option table at the stack index into list
// (DISPLAY_REGION_MAX entries). Absent or Nil: nothing changes. 0, 1140, 1014 or 1055 (also for more
// than DISPLAY_REGION_MAX entries); the list is never written past its end.
int region_list_parse(qmVmState *L, int options, const char *key, qmreginfo *list, int *count, int *given);

enum : int { REGION_HIT_NONE = 0, REGION_HIT_DRAG = 1, REGION_HIT_SIZE = 2 };
// What a point in display pixels hits: a size region wins over a drag region.
int region_hit_test(const displayarrayinfo *display, int x, int y);
