// An in-memory built-in back end for tests: windows are records in memory, the screen bitmap's
// refreshed rectangles are copied into a presented frame that tests read back, and monitors, modes,
// pointer moves and fades are what the test set or can inspect. No window ever opens.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "display/display.h"
#include "display/display_backend.h"

namespace membackend {

struct Refresh {
    displayarrayinfo *display;
    int x, y, width, height;
};

// Fills display_backend with the in-memory slots and forgets everything recorded before.
void install();
// Empties display_backend.
void uninstall();

// What the back end reports: monitors {x, y, width, height} in order, and modes {width, height}.
void set_monitors(const std::vector<std::array<int, 4>> &monitors);
void set_modes(const std::vector<std::array<int, 2>> &modes);

// Makes the display's window: platform data, a screen bitmap of width x height (0: the display's own
// size; format 10) cleared to black, open = 1. 0, or 1000/1522 when memory runs out.
int open_display(displayarrayinfo *display, int width = 0, int height = 0);
// Closes it: open 0, the platform data freed and cleared; the screen bitmap stays with the display.
void close_display(displayarrayinfo *display);

// The presented pixel (0x00RRGGBB) at x, y of the display's window; 0 outside or before any refresh.
uint32_t presented(const displayarrayinfo *display, int x, int y);
int presented_width(const displayarrayinfo *display);
int presented_height(const displayarrayinfo *display);
// Every refresh rectangle in order, as asked (not clipped).
const std::vector<Refresh> &refreshes();
void clear_refreshes();

// Synthetic pointer moves {x, y} in screen points, fades out and in, input resets, shutdowns.
const std::vector<std::array<int, 2>> &pointer_moves();
int fade_outs();
int fade_ins();
int input_resets();
int shutdowns();

} // namespace membackend
