// The brush library: its opener (commands, constants, the brush list) and its free-all for shutdown,
// plus the core routines behind the commands that tests and other libraries call directly.
#pragma once
#include <cstdint>

struct qmVmState;
struct qmBrush;
struct qmidinfo;

struct qmCommandEntry;
// The library's command table, in its fixed order.
extern const qmCommandEntry brush_commands[];

int open_brush_library(qmVmState *L);
void brush_library_shutdown(qmVmState *L);

// LoadBrush's options as its table gives them (the five-argument form sets pen and flag).
struct qmBrushLoadOptions {
    int load_alpha = 0, load_transparency = 0, load_palette = 0;
    int global_alpha = -1;
    int x = 0, y = 0, width = 0, height = 0;
    int scale_width = 0, scale_height = 0, smooth = 0; // negative: a percentage
    char loader[256] = {};
    char adapter[256] = {};
    int transparency = -1;
    int has_transparency = 0, has_pen = 0, has_global_alpha = 0;
    int pen_arg = -1, flag_arg = 0;
    int hardware = 0;               // into the video memory of the display, when the adapter allows
    int display_id = 0;             // "display": a number, or
    void *display_handle = nullptr; // a handle; none of both is the current display
    char cache[1024] = {};          // "cache": keep the decoded picture under this name
    int cache_alpha = 0;            // "cachealpha": keep its alpha channel too
    char cached_load[1024] = {};    // "cachedload": take the picture from the cache instead of the file
};
// Loads the picture into a new brush under the id (an old brush of a number id is freed first).
// 0 or an error code; the option combinations are the caller's to check.
int brush_load(qmVmState *L, qmidinfo *id, const char *file, const qmBrushLoadOptions *options);

// FloodFill on a found brush: border -1 fills the seed's value region. 0 or an error code.
int brush_flood_fill(qmBrush *brush, int x, int y, int64_t border, int64_t fill, int alpha_channel,
                     int colour_source);
// The box of the visible pixels of a brush: 0, or 1383 when nothing is visible.
int brush_visible_bounds(qmBrush *brush, int *x, int *y, int *width, int *height);
