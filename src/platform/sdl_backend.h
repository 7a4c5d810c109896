// The built-in display back end of the program on SDL2: fills the display code's back-end record with
// the window, refresh, screen, mode and pointer operations of the platform layer.
#pragma once

// Fills display_backend (the in-memory test back end fills it instead in tests).
void platform_install_sdl_backend();
