// What the event translation asks of the menu bar.
#pragma once
#include <SDL.h>

struct qmPlatformWindow;

// Height of the menu strip in window points.
constexpr int MENUBAR_HEIGHT = 12;

// Handles an event that belongs to the menu bar (a click in the strip, anything on an open pop-up list,
// a hot key with the GUI modifier): true when it was taken and must not reach the display.
bool qmos_menubar_event(qmPlatformWindow *window, const SDL_Event &e);
