// What the graphics library's command files share among themselves.
#pragma once
#include <cstdint>

#include "engine/aux.h"

struct qmVmState;
struct displayarrayinfo;

// MixRGB: each channel c1 + floor((c2 - c1) * ratio / 256); the top byte is 0.
int32_t mix_rgb(int32_t c1, int32_t c2, int ratio);
// $RGB to $RRGGBB.
uint32_t nibble_colour(uint16_t rgb12);
// The table GetRandomColor picks from.
const uint16_t *graphics_random_colours(int *count);

const qmConstantEntry *graphics_constant_table();

// The save settings of SaveSnapshot after its options were read.
struct qmSnapshotRequest {
    int format, fill_colour, quality, depth, dither;
};
// SaveSnapshot of the display (the current one; null: 1347 for a window): 0 or an error code.
int save_snapshot(qmVmState *L, displayarrayinfo *display, const char *file, int type,
                  const qmSnapshotRequest *request);

// Frees every pointer (shutdown).
void free_all_pointers(qmVmState *L);
