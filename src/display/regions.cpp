// Drag and size regions: reading the lists from the display options and hit-testing a point.
#include "display/regions.h"

int region_list_parse(qmVmState *, int, const char *, qmreginfo *, int *, int *) {
    return 0;
}

int region_hit_test(const displayarrayinfo *, int, int) {
    return REGION_HIT_NONE;
}
