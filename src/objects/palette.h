// Palette objects: the record with its colour bitmap, the one list that owns every record, lookup,
// creation and freeing; the small questions drawing code asks about palettes; and the one road by
// which every pen and palette command reaches its target (resolve_palette_source).
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "gfx/cycle_range.h"
#include "gfx/palette_pen.h"
#include "objects/bgpic.h"
#include "objects/palette_std.h"
#include "runtime/objects.h"

struct qmPalette {
    objectheaderinfo header; // type OBJ_PALETTE
    qmPalette *next;
    qmBitmap *colour_bitmap; // 256 x 1, wraps colours so that colour effects run over them in place
    uint32_t colours[256];   // 0x00RRGGBB; the first 2^depth are in use
    int transparent_pen;     // -1 none
    int depth;               // 1..8
    qmCycleRange *cycle_ranges;
    int cycle_count;
    const void *loader; // the loader that decoded the palette, or null
};

// The head of the list of every palette, in creation order (registered as the list of type 62).
extern qmPalette *palette_list;

// 0 with the record; 1041 for a handle, else 1649 with the id as error number.
int find_palette(const qmidinfo *id, qmPalette **out);
// Appends a record with a copy of the 256 colours and of the ranges. A handle in id asks for an
// automatic handle: the record becomes it and is written back. 0 or 1000 (nothing left behind).
int palette_create(const uint32_t colours[256], qmidinfo *id, int depth, int transparent_pen,
                   const qmCycleRange *ranges, int range_count, const void *loader, qmPalette **out);
// 0, 1041 or 1649.
int palette_free(qmVmState *L, const qmidinfo *id);
// Shutdown: every record freed, the list empty.
void palettes_free_all(qmVmState *L);

// The palette when given, else the palette of the current display's background picture (or null).
const uint32_t *palette_or_current(int given, const uint32_t *palette);

// Reads the cycle table at the argument index: elements from 0 on while not nil, each a table (1237)
// with active, reverse, rate, low and high; low and high must lie below pen_count (1646). An empty
// table gives null and 0. The array is the caller's (qmos_free). 0 or an error code.
int cycle_table_read(int index, qmVmState *L, int pen_count, qmCycleRange **out, int *out_count);

// brush_hooks.palette_lookup: a palette object or a standard palette with a copy of its cycle ranges
// (qmos_free). 0, 1041, 1649, 1652 or 1000.
int palette_lookup_copy(qmVmState *L, const qmidinfo *id, uint32_t colours[256], int *depth, int *pen,
                        qmCycleRange **ranges, int *range_count);
// Fills palette_object_lookup and brush_hooks.palette_lookup and registers the list; 0 or 1000.
int palette_install_services();

// --- pen and palette operations on any palette image ---

enum : int {
    PALOP_SETPEN = 0,
    PALOP_GETPEN = 1,
    PALOP_SETPALETTE = 2,
    PALOP_READPEN = 3,
    PALOP_WRITEPEN = 4,
    PALOP_TRANSPARENTPEN = 5,
    PALOP_DEPTH = 6,
    PALOP_CYCLETABLE = 7,
};

struct qmPaletteRequest {
    qmVmState *L;
    int type;       // OBJ_ of the target
    qmidinfo id;    // the target; for a layer its position (or name through the source table)
    int source_arg; // stack index of the optional source table, 0 for none
    int op;         // PALOP_
    int frame;      // anims, sprites and anim layers; 0: not given (1, or a layer's current frame)
    // PALOP_SETPALETTE
    const uint32_t *colours;
    int depth;           // also PALOP_DEPTH
    int transparent_pen; // also PALOP_TRANSPARENTPEN
    const qmCycleRange *ranges;
    int range_count;
    int dither, remap, copy_cycle_table; // from the source table; dither defaults to 1
    // PALOP_CYCLETABLE: the new array, taken over on success
    qmCycleRange *new_ranges;
    int new_count;
    int pen;         // PALOP_SETPEN, PALOP_GETPEN, PALOP_WRITEPEN
    uint32_t colour; // PALOP_SETPEN
    int x, y;        // PALOP_READPEN, PALOP_WRITEPEN
    int64_t result;  // PALOP_GETPEN colour, PALOP_READPEN pen or -1
};

// Where an operation acts. Any slot may be null where the target has no such part.
struct qmPaletteSlots {
    uint32_t **palette; // an owned 256-colour array that the operation may replace ...
    uint32_t *colours;  // ... or fixed colours changed in place (palette objects)
    qmBitmap **pixels;  // palette pixels
    int *depth;
    int *transparent_pen;
    qmCycleRange **ranges;
    int *range_count;
    int width, height;
    qmBGPic *picture;  // a background picture target (remaps go through its update)
    void *layer;       // a layer target (its pixels are copied into, not replaced)
    void *shown_entry; // a sprite's entry on the current picture, for the refresh
    int other_frame;   // a frame other than the layer's current one was addressed
};

// The anim and sprite libraries fill these; empty: such targets are not found (1041 or the lookup's
// own error through the library). changes_pixels tells whether the operation writes pixels.
struct qmPaletteHooks {
    int (*anim_slots)(qmVmState *L, const qmidinfo *id, int frame, int changes_pixels, qmPaletteSlots *out);
    int (*sprite_slots)(qmVmState *L, const qmidinfo *id, int frame, qmPaletteSlots *out);
    // the frame count of an anim (for anim layers), 0 when there is none
    int (*anim_frame_count)(qmVmState *L, const qmidinfo *anim);
    // ExtractPalette's sources of these kinds: the frame's (1-based; checked against the frame count,
    // 1094) colours, depth, transparent pen and cycle ranges. 0 or an error code.
    int (*extract_anim)(qmVmState *L, const qmidinfo *id, int frame, qmPaletteObjectView *out);
    int (*extract_sprite)(qmVmState *L, const qmidinfo *id, int frame, qmPaletteObjectView *out);
    // a shown sprite entry's rectangle brought to the display
    void (*refresh_shown_entry)(qmVmState *L, void *entry);
};
extern qmPaletteHooks palette_hooks;

// 0 or an error code; a failing operation leaves the target as it was (a layer may already be a brush
// layer and own a palette copy).
int resolve_palette_source(qmPaletteRequest *request);

// Remaps the pixels of a palette image to at most 2^new_depth colours: onto target_palette when given,
// else onto colours the quantizer picks. Replaces pixels (or copies into a layer's), palette, depth and
// transparent pen. 0 or an error code (the target unchanged).
int palette_remap_pixels(qmVmState *L, const qmPaletteSlots *slots, const uint32_t *target_palette,
                         int new_depth, int dither, int transparent_pen);

// Brings a changed picture palette to every display that shows the picture: a display adapter that
// offers SetPalette gets the colours, every other display is redrawn.
void palette_refresh_picture(qmVmState *L, qmBGPic *pic);
