// The desktop behind the windows, where SDL runs on its X11 driver: the pixels of the root window read
// back through libX11, which is opened on first use (as SDL opens it). Other video drivers (Wayland,
// offscreen, dummy) have no such desktop here. Main thread only.
#pragma once
#include <cstdint>
#include <vector>

// Whether SDL's video runs on its X11 driver.
bool x11_desktop_available();
// Reads width x height desktop pixels from x, y (desktop coordinates) into out as 0x00RRGGBB words,
// rows without gaps; what lies outside the root window stays black. False when there is no X11
// desktop, the server cannot be reached, or its pixels have a layout other than 16, 24 or 32 bits.
bool x11_read_desktop(int x, int y, int width, int height, std::vector<uint32_t> *out);
