// One colour-cycling range: the fields of an IFF CRNG chunk, shared by the image readers and every
// picture, brush, palette and frame that keeps cycle ranges.
#pragma once
#include <cstdint>

struct qmCycleRange {
    uint16_t rate;
    uint16_t flags; // 1 active, 2 reverse
    uint8_t low;
    uint8_t high;
};
static_assert(sizeof(qmCycleRange) == 6);
