// The brush library: its opener (commands, constants, the brush list) and its free-all for shutdown,
// plus the core routines behind the commands that tests and other libraries call directly.
#pragma once
#include <cstdint>

#include "objects/gfx_cache.h"

struct qmVmState;
struct qmBrush;
struct qmidinfo;
struct qmPluginPixelDesc;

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
    int hardware = 0;                    // into the video memory of the display, when the adapter allows
    int display_id = 0;                  // "display": a number, or
    void *display_handle = nullptr;      // a handle; none of both is the current display
    char cache[GFXCACHE_NAME_SIZE] = {}; // "cache": keep the decoded picture under this name
    int cache_alpha = 0;                 // "cachealpha": keep its alpha channel too
    char cached_load[GFXCACHE_NAME_SIZE] = {}; // "cachedload": take the picture from the cache instead
};
// Loads the picture into a new brush under the id (an old brush of a number id is freed first).
// 0 or an error code; the option combinations are the caller's to check.
int brush_load(qmVmState *L, qmidinfo *id, const char *file, const qmBrushLoadOptions *options);

// FloodFill on a found brush: border -1 fills the seed's value region. 0 or an error code.
int brush_flood_fill(qmBrush *brush, int x, int y, int64_t border, int64_t fill, int alpha_channel,
                     int colour_source);
// The box of the visible pixels of a brush: 0, or 1383 when nothing is visible.
int brush_visible_bounds(qmBrush *brush, int *x, int *y, int *width, int *height);

// --- the brush library's services to other code ---

// Brushes declared before any display: their pixels are made from the image source now.
int realize_pending_brushes(qmVmState *L, int forget_hardware, int defer_hardware);
// Hardware brushes across display changes. Before the display's video memory goes: every hardware
// brush of it keeps its pixels as ARGB words and lets go of its video bitmap (0 or the first read's
// error). After it came back: brushes with saved pixels get video bitmaps of the display again, or
// become memory brushes when the adapter no longer allows it (0 or the first error). When the display
// closes for good its hardware brushes are freed.
int save_display_hardware_brushes(void *display);
int restore_hardware_brushes(void *display);
void free_display_hardware_brushes(qmVmState *L, void *display);
// Cuts a rectangle out of ARGB pixels (and of the alpha channel). Unchanged pointers when the rectangle
// is the whole picture. 0, 1000, 1564 or 1152.
int crop_argb(void *alpha, const uint32_t *argb, int x, int y, int width, int height, int source_width,
              int source_height, int source_row_length, uint32_t **out_argb, void **out_alpha);
// BrushFromPixels of plug-ins: a brush made (Nil id: automatic handle) or replaced (number id) from
// caller pixels (see qmPluginPixelDesc). 0, 1000, 1055, 1149, 1152, 1314, 1522, 1564, 1565, 1648.
int brush_from_pixels(qmVmState *L, qmidinfo *id, int width, int height, const qmPluginPixelDesc *desc);
// With video null: the adapter bitmap of the hardware brush id names (null for a memory brush or none).
// With a video bitmap: the hardware brush whose bitmap it is goes into *id and video is returned.
void *hardware_brush_video_bitmap(qmidinfo *id, void *video);
// Converting another object (a background picture, brush, anim frame, text object, layer, sprite frame,
// icon image or vector paths) into a new brush: index is the 1-based frame or icon entry (for vector
// paths the argument index of their table), flag picks an icon's selected image. 0 or an error code.
int convert_to_brush(qmVmState *L, int type, const qmidinfo *source, qmidinfo *id, int index, int flag);
// Fills the slots other code reaches brushes through: the output device's find_brush, the render
// lookups for brushes, the layer engine's brush purge, the image host's build_images, and the
// object registry's list. The brush library's opener calls it.
void brush_install_services();
