// The standard palettes (PALETTE_DEFAULT -1000 to PALETTE_MONOCHROME -985) and palette_lookup, through
// which every command that accepts a palette object or a standard palette constant gets its colours.
#pragma once
#include <cstdint>

#include "gfx/cycle_range.h"
#include "os/qmos_id.h"

enum : int {
    PALETTE_DEFAULT = -1000,
    PALETTE_CGA = -999,
    PALETTE_EGA = -998,
    PALETTE_OCS = -997,
    PALETTE_AGA = -996,
    PALETTE_WORKBENCH = -995,
    PALETTE_MACINTOSH = -994,
    PALETTE_WINDOWS = -993,
    PALETTE_GRAY4 = -992,
    PALETTE_GRAY256 = -986,
    PALETTE_MONOCHROME = -985,
};

// The colours (0x00RRGGBB, 256 entries, unused ones 0) and depth of a standard palette; false for a
// value outside PALETTE_DEFAULT .. PALETTE_MONOCHROME.
bool standard_palette(int which, uint32_t colours[256], int *depth);

// A palette object as the palette library keeps it; the library fills the lookup slot when it opens.
struct qmPaletteObjectView {
    const uint32_t *colours; // 256
    int depth;
    int transparent_pen;
    const qmCycleRange *cycle_ranges;
    int cycle_count;
};
// 0, 1041 (handle) or 1649 (id, with the error number set).
extern int (*palette_object_lookup)(const qmidinfo *id, qmPaletteObjectView *out);

// Clears the 256 colours, then fills them from the palette object (a handle or an id above 0) or the
// standard palette that id names, with the depth and, for objects, the cycle ranges (the object's own
// array: callers copy it) and, unless transparent_given, the object's transparent pen. The fill pen and
// a transparent pen other than -1 must lie below 2 to the power depth. 0, 1041, 1649, 1652 or 1646.
int palette_lookup(const qmidinfo *id, uint32_t colours[256], int fill_pen, int transparent_given, int *depth,
                   int *out_fill_pen, int *transparent_pen, const qmCycleRange **ranges, int *range_count);
