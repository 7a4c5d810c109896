// Clip regions (object type 35): a rectangle of the output, optionally shaped by a 1-bit mask, that
// limits drawing. The program-wide list, lookups, deferred freeing while layers use a region, the
// cropping of a region's mask, and the shape helpers (polygon into mask, polygon clipping, arc points)
// that the transition effects use as well.
#pragma once
#include "gfx/bitmap.h"
#include "gfx/polygon_fill.h"
#include "runtime/objects.h"

struct qmVmState;

struct qmClipRegion {
    objectheaderinfo header; // type OBJ_CLIPREGION
    qmClipRegion *next;
    int x, y; // top-left corner on the output
    int width, height;
    qmBitmap *shape;  // mask of kind 2 and of width x height (set bits visible), or null: a rectangle
    int pending_free; // freed while layers still used it; lookups skip it
    int locked;       // the object registry's lock count
    int temporary;    // a transformed copy owned by a layer, never in the list
};

// The head of the list of every region, in creation order (registered as the list of type 35).
extern qmClipRegion *clip_region_list;

// What other subsystems answer for clip regions. Every hook may be null.
struct qmClipRegionHooks {
    // some layer uses the region (its "clipregion" style key)
    bool (*layer_uses)(const qmidinfo *id);
};
extern qmClipRegionHooks clip_region_hooks;

// Registers the list with the object registry: 0 or 1000.
int clip_region_register();

// find_clip_region flags
enum : int { FCR_MODIFY = 1, FCR_PENDING = 2 };
// The region whose id and handle both match. Regions pending free are skipped unless FCR_PENDING;
// with FCR_MODIFY a locked region gives 1314. Not found: 1041 when a handle was given, else 1215 with
// the id stored for the message.
int find_clip_region(const qmidinfo *id, qmClipRegion **out, int flags);

// A new region appended to the list. The mask (may be null) is handed over in every case: on success it
// belongs to the region (cropped when x or y is negative), on failure it is freed. An id with a null
// handle and automatic set gets the record itself as handle. 0, 1000 or 1565.
int clip_region_add(const qmidinfo *id, int automatic, int x, int y, int width, int height, qmBitmap *mask,
                    qmClipRegion **out);

// Frees the mask and releases the user data; the record stays for the caller.
void free_clip_region_contents(qmVmState *L, qmClipRegion *region);
// FreeClipRegion: a region some layer uses only gets its pending-free flag; otherwise it is unlinked
// and freed at once. The caller first clears it where a picture has it as its active region.
void clip_region_release(qmVmState *L, qmClipRegion *region);
// Unlinks and frees every pending region that no layer uses any more (after layers were removed).
void sweep_freed_clip_regions(qmVmState *L);
// Frees every region (the graphics library's shutdown).
void free_all_clip_regions(qmVmState *L);
// A temporary region (a layer's transformed copy): contents and record.
void free_temporary_clip_region(qmVmState *L, qmClipRegion *region);

// Crops a region's geometry to non-negative x and y, moving the mask's bits along; with copy set an
// unmoved mask is copied too. With free_old the replaced mask is freed. 0 or 1565 (nothing changed).
int crop_clip_region_mask(int *x, int *y, int *width, int *height, qmBitmap **mask, int copy, int free_old);

// Sets the bits of a mask handle (kind 2) inside the polygon; spans are clipped to the mask. work holds
// one int per point (null: allocated here). Handles of other kinds are left alone.
void fill_polygon_mask(qmBitmap *mask, const qmPoint *points, int count, int *work);

// One boundary pass of polygon clipping. points needs room for count + 1 points (the first is copied
// behind the last); out must hold 2 x count points. side 0: keep x >= limit, 1: y >= limit,
// 2: x <= limit, 3: y <= limit. The number of points written.
int clip_polygon_edge(int count, qmPoint *points, qmPoint *out, int limit, int side);

// The arc of the ellipse filling a (2 rx + 1) x (2 ry + 1) box at 0, 0, clockwise from first to end
// degree (each taken mod 360, except that 0 to 360 is the full circle), closed as a pie slice by the
// centre and the first point unless it is the full circle. At most ELLIPSE_ARC_MAX_POINTS points; no
// more than capacity are written (the count returned is what was written); negative radii give 0.
enum : int { ELLIPSE_ARC_MAX_POINTS = 361 + 2 };
int ellipse_arc_points(qmPoint *out, int capacity, int rx, int ry, int first_angle, int end_angle);
