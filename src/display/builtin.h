// The built-in display drawing used when no display adapter is installed: blit, fill, pixel and line
// into the display's screen bitmap, each followed by the back end's refresh of the changed rectangle,
// the empty platform hooks of this platform, and the display side of the frame-rate limiter.
#pragma once
#include <cstdint>

#include "display/display.h"

// Always 0; draws nothing unless the window is open.
int display_builtin_blit(qmBitmap *src, int sx, int sy, displayarrayinfo *display, int x, int y, int width,
                         int height, int full_width, int full_height, qmBitmap *src_pens, const uint32_t *palette,
                         int flags);
void display_builtin_rectfill(displayarrayinfo *display, int x, int y, int width, int height, uint32_t colour);
void display_builtin_writepixel(displayarrayinfo *display, int x, int y, uint32_t colour);
void display_builtin_line(displayarrayinfo *display, int x1, int y1, int x2, int y2, uint32_t colour);

// Platform hooks; empty on this platform.
void gfxhook_screen_blit(displayarrayinfo *display);
void gfxhook_screen_rectfill(displayarrayinfo *display);
void gfxhook_screen_line(displayarrayinfo *display);
int gfxhook_cls(displayarrayinfo *display, uint32_t colour);

// Sleeps so that the display's frames come at most at the FPS limit per second.
void limit_fps(qmVmState *L, displayarrayinfo *display);
// VWait between frames unless DisableVWait switched it off: display_vwait on the current display.
void vwait_if_enabled(qmVmState *L, int value);
void set_vwait_disabled(int disabled);
