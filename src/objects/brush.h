// Brushes: the record, the one list that owns every record, the lookup with its usage checks, the
// ways a record is made (create, copy, from pixels, from another object) and freed (at once, or
// deferred while layers show it), private copies for layers, and the late realisation of brushes
// declared before any display existed.
#pragma once
#include <cstdint>

#include "gfx/bitmap.h"
#include "objects/bgpic.h"
#include "runtime/objects.h"
#include "runtime/services.h"

struct qmImageSource;
struct qmVectorBrushPath;
struct qmBrushLock;

enum : int { BRUSHKIND_RASTER = 0, BRUSHKIND_VECTOR = 1 };

// The transparent colour that marks "a mask, but no real colour" for CreateBrush masks and for
// brushes made from layers with a mask.
constexpr uint32_t BRUSH_MASK_MARKER = 0xAFC0DE;
constexpr uint32_t BRUSH_LAYER_MASK_MARKER = 0x123456;
constexpr uint32_t BRUSH_NOCOLOR = 0xFFFFFFFF;

struct qmBrush {
    objectheaderinfo header; // type OBJ_BRUSH
    qmBrush *next;
    qmImageSource *image_source; // a reference, or null
    qmBitmap *bitmap;            // RGB, or null for palette brushes
    qmBitmap *mask;
    qmBitmap *alpha;
    qmBitmap *chunky;         // palette pixels
    uint32_t *palette;        // 256 colours, owned, or null
    qmBitmap *palette_bitmap; // 256 x 1 wrap of the palette, made on first use
    qmCycleRange *cycle_ranges;
    int cycle_count;
    int width, height;
    int source_row_length;
    int depth; // 24, 32 (mask or alpha), 1..8 palette, 0 for grabbed and special brushes
    int locked;         // locks out (plug-ins' LockBrush): while nonzero every change fails with 1314
    qmBrushLock *locks; // those locks, so that a brush freed at shutdown can let go of them
    int pending_free;
    uint32_t transparent_colour; // colour or pen, BRUSH_NOCOLOR for none
    int scaled;
    int kind; // BRUSHKIND_
    int crop_x, crop_y, crop_width, crop_height;
    int hardware;
    int smooth_scale;
    int hardware_parts; // 1 mask, 2 alpha channel in the video bitmap
    qmidinfo display_id;
    void *display;
    uint32_t *saved_pixels; // ARGB of a hardware brush while its display has no video memory
    void *loader;
    qmVectorBrushPath *vector_paths;
    int pending_alpha; // a pending brush makes an alpha channel from its pixels when realised
};

// The head of the list of every brush, in creation order (registered as the list of type 3). Changed
// only through runtime/object_index.h, which keeps the index that finds a brush by its id.
extern qmBrush *brush_list;

enum : int {
    FB_MODIFY = 1,
    FB_PENDING = 2,
    FB_NODETACH = 4,
    FB_NOVECTOR = 8,
    FB_HARDWARE = 16,
    FB_NOPALETTE = 32,
};

// 0 with the record; 1388, 1645, 1497, 1314, the layer copies' code; 1041 (handle) or 1174 (number,
// with the error number set) when nothing matched.
int find_brush(qmVmState *L, const qmidinfo *id, qmBrush **out, int flags);

// The layer-copy step of a modifying lookup, for commands that search the list themselves: layers
// that show the brush get a private copy (marked pending free). 0 or the copy's error.
int brush_detach_layer_copies(qmVmState *L, qmBrush *brush);

// Appends a zeroed record that takes the parts given (they stay the caller's on failure). A handle
// in id asks for an automatic handle: the record becomes it and is written back. 0 or 1000.
struct qmBrushParts {
    int kind;
    int width, height;
    int source_row_length;
    int scaled;
    qmImageSource *image_source; // the record takes this reference
    qmBitmap *bitmap, *mask, *alpha, *chunky;
    uint32_t transparent_colour;
    int depth;
    uint32_t *palette;
    const qmidinfo *display_id;
    qmCycleRange *cycle_ranges; // taken over
    int cycle_count;
};
int new_brush_node(qmidinfo *id, const qmBrushParts *parts, qmBrush **out);

struct qmBrushCreate {
    int width, height;
    uint32_t colour;
    uint32_t transparent_colour; // transparent pen of palette brushes, BRUSH_NOCOLOR none
    int mask, alpha, clear, no_fill;
    int hardware, smooth_scale;
    int depth; // 0: 24, or 32 with a mask or alpha channel; 1..8 palette brush
    const uint32_t *palette;
    const qmCycleRange *cycle_ranges;
    int cycle_count;
    void *display;
};
// 0, 1000, 1522, 1564, 1565 or 1648; sizes beyond the maximum image size give the allocation error
// of the first part they would make.
int create_brush(qmidinfo *id, const qmBrushCreate *request, qmBrush **out);

// A deep copy under the new id (automatic handle as above). 0 or an error code; nothing left behind.
int copy_brush(qmBrush *src, qmVmState *L, qmidinfo *id, int hardware, int smooth, void *display,
               qmBrush **out);
// The copy callback of detach_layer_copies.
int copy_brush_for_layer(qmVmState *L, qmBrush *src, qmidinfo *target);

// FreeBrush: 0, 1149, 1314, or for a missing brush (report_missing) 1041 / 1174.
int free_brush(qmVmState *L, const qmidinfo *id, int report_missing);
// Frees what the record owns (not the record).
void free_brush_parts(qmBrush *brush);
// Frees the pending records no layer shows any more.
void sweep_freed_brushes(qmVmState *L);
// Shutdown: every record freed, the list empty.
void free_all_brushes(qmVmState *L);

// Replaces the images of a brush (the old ones are freed) and sets its size. The palette stays.
void brush_replace_images(qmBrush *brush, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky,
                          int width, int height);
// New palette pixels from the width x height pens at x, y of rows row_length bytes apart: 0, 1648 or 1152.
int copy_pens(const uint8_t *pens, int row_length, int x, int y, int width, int height, qmBitmap **out);




// Before a new brush takes a number id, the brush of that id goes: 0 (also for a handle request or when
// there is none), or free_brush's refusal (1149, 1314), which must stop the new brush.
int free_brush_for_new(qmVmState *L, const qmidinfo *id);

// A plug-in's lock on a brush's planes (LockBrush of the graphics host table): the RGB bitmap, the mask
// (else the alpha channel) and the pens, described in *lock. The brush counts as locked until the handle
// is released; a brush freed at shutdown lets go of the planes of the locks still out, and their
// release then frees only the handle. Null when a plane cannot be locked or memory runs out.
qmBrushLock *brush_lock_planes(qmBrush *brush, qmPluginBrushLock *lock, int read_only, int want_pen);
void brush_unlock_planes(qmBrushLock *handle);

// Plug-in services. get_brush_images: 1 found (not pending, not hardware, raster), else 0.
int get_brush_images(const qmidinfo *id, qmBitmap **bitmap, qmBitmap **mask, qmBitmap **alpha,
                     qmBitmap **chunky, uint32_t **palette, int *width, int *height, int *depth,
                     uint32_t *transparent_colour);



// What other subsystems do for brushes; every hook may be null.
struct qmBrushHooks {
    // the picture a layer of the current background picture shows now (1-based position; index is
    // the 1-based frame of an anim layer) made into a new brush
    int (*layer_convert_to_brush)(qmVmState *L, int position, int index, qmidinfo *id);
    // the palette library: a palette object or a standard palette (-1000 .. -985): 256 colours, depth,
    // transparent pen and a copy of the cycle ranges; 0, 1041, 1649 or 1652
    int (*palette_lookup)(qmVmState *L, const qmidinfo *id, uint32_t colours[256], int *depth, int *pen,
                          qmCycleRange **ranges, int *range_count);
    // the anim library: frame index (1-based) of an anim made into a new brush; 0 or an error code
    int (*anim_convert_to_brush)(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index);
    // the sprite library: frame index (1-based) of a sprite made into a new brush; 0 or an error code
    int (*sprite_convert_to_brush)(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index);
    // the vector paths: the table of path items at argument index made into a new vector brush
    int (*paths_convert_to_brush)(qmVmState *L, qmidinfo *id, int index);
};
extern qmBrushHooks brush_hooks;
