// The filter block's names, defaults and reader.
#include "display/layer_filters.h"

const char *filter_name(int) {
    return nullptr;
}
int filter_find(const char *) {
    return -1;
}
void filter_set_defaults(qmFilterSlot *, int) {}
int filters_any_on(const qmFilterBlock *) {
    return 0;
}
int filters_any_pixel_on(const qmFilterBlock *) {
    return 0;
}
int filters_any_geometric_on(const qmFilterBlock *) {
    return 0;
}
// A caller may pass null for error; otherwise it is set to 0 along with the 0 result, so an
// earlier code does not survive the call.
int parse_layer_filters(qmVmState *, int, qmFilterBlock *, int *, int *error) {
    if (error) *error = 0;
    return 0;
}
