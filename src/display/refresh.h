// Bringing drawn rectangles of a display's buffers to its window: refresh_rect decides whether a
// rectangle is shown now, later or not at all; fx_blit is the transition effects' variant.
#pragma once
#include <cstdint>

#include "display/display.h"

// The result of display_blit, or 0 when nothing was shown. Flags as display_blit's (BLIT_WHOLE_BUFFER,
// BLIT_SHOW_RECORDING, BLIT_IGNORE_BRACKET); all are handed on.
int refresh_rect(qmBitmap *src, int sx, int sy, displayarrayinfo *display, int dx, int dy, int width, int height,
                 qmBitmap *src_pens, const uint32_t *palette, int flags);
// A rectangle of the background buffer at any place of the display, clipped to the shown bgpic;
// recomposed first when a sprite or layer-less video lies under it.
void fx_blit(qmVmState *L, int sx, int sy, displayarrayinfo *display, int dx, int dy, int width, int height);
