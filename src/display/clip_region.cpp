// Clip regions: the list, lookups, deferred freeing and mask cropping, and the shape helpers.
#include "display/clip_region.h"

#include "engine/errcodes.h"

// Holds the clip region list head and hook table, and answers requests without ever adding a
// region. Lookups and additions return an error code and a null region, while cropping and the
// shape helpers leave their arguments untouched.
qmClipRegion *clip_region_list = nullptr;
qmClipRegionHooks clip_region_hooks = {};

int clip_region_register() {
    return register_object_list(&clip_region_list);
}

int find_clip_region(const qmidinfo *, qmClipRegion **out, int) {
    *out = nullptr;
    return ERR_FINDCLIPREGION;
}

int clip_region_add(const qmidinfo *, int, int, int, int, int, qmBitmap *mask, qmClipRegion **out) {
    // The mask is consumed even though the call returns an error, so the caller must not free or
    // use it afterwards.
    if (mask) free_mask(mask);
    *out = nullptr;
    return ERR_MEM;
}

void free_clip_region_contents(qmVmState *, qmClipRegion *) {}
void clip_region_release(qmVmState *, qmClipRegion *) {}
void sweep_freed_clip_regions(qmVmState *) {}
void free_all_clip_regions(qmVmState *) {}
void free_temporary_clip_region(qmVmState *, qmClipRegion *) {}

int crop_clip_region_mask(int *, int *, int *, int *, qmBitmap **, int, int) {
    return 0;
}

void fill_polygon_mask(qmBitmap *, const qmPoint *, int, int *) {}

int clip_polygon_edge(int, qmPoint *, qmPoint *, int, int) {
    return 0;
}

int ellipse_arc_points(qmPoint *, int, int, int, int, int) {
    return 0;
}
