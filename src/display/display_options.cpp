// Display options: reading the option table, filling a display's picture and applying changed options.
#include "display/display_options.h"

qmDisplayOptionServices display_option_services{};

int display_parse_options(int, qmVmState *, displayarrayinfo *, displayarrayinfo *, int, int, int *, int *,
                          int *, int *) {
    return 0;
}

int fill_backfill_image(const qmBGPicFill *, qmVmState *, qmBitmap *, int, int, qmBitmap *, uint32_t *, int) {
    return 0;
}

int display_apply_attributes(qmVmState *, int, displayarrayinfo *, int) {
    return 0;
}
