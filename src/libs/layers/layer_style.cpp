// Layer styles (not yet built: every style application is refused).
#include "libs/layers/layer_style.h"

#include "engine/errcodes.h"

void layer_style_install() {}
void layer_style_free_scratch() {}

int apply_layer_style(qmVmState *, qmLayer *, int, int *) {
    return ERR_WRONGUSAGE;
}

int layer_style_push_table(qmVmState *) {
    return ERR_WRONGUSAGE;
}

int layer_set_zpos(qmLayer *, int) {
    return 0;
}

qmLayerState *layer_state_duplicate(int, qmVmState *, const qmLayerState *, int, int) {
    return nullptr;
}
