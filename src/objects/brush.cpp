// The brush store: records, lookup, creation, copies and frees. (Bodies follow.)
#include "objects/brush.h"

#include "engine/errcodes.h"

qmBrush *brush_list = nullptr;
qmBrushHooks brush_hooks = {};

int find_brush(qmVmState *, const qmidinfo *, qmBrush **out, int) {
    *out = nullptr;
    return ERR_FINDBRUSH;
}
int brush_detach_layer_copies(qmVmState *, qmBrush *) { return 0; }
int new_brush_node(qmidinfo *, const qmBrushParts *, qmBrush **) { return ERR_MEM; }
int create_brush(qmidinfo *, const qmBrushCreate *, qmBrush **) { return ERR_MEM; }
int copy_brush(qmBrush *, qmVmState *, qmidinfo *, int, int, void *, qmBrush **) { return ERR_MEM; }
int copy_brush_for_layer(qmVmState *, qmBrush *, qmidinfo *) { return ERR_MEM; }
int free_brush(qmVmState *, const qmidinfo *, int) { return 0; }
void free_brush_parts(qmBrush *) {}
void sweep_freed_brushes(qmVmState *) {}
void free_all_brushes(qmVmState *) {}
void brush_replace_images(qmBrush *, qmBitmap *, qmBitmap *, qmBitmap *, qmBitmap *, int, int) {}
int realize_pending_brushes(qmVmState *, int, int) { return 0; }
int crop_argb(void *, const uint32_t *, int, int, int, int, int, int, int, uint32_t **, void **) { return ERR_MEM; }
int get_brush_images(const qmidinfo *, qmBitmap **, qmBitmap **, qmBitmap **, qmBitmap **, uint32_t **, int *,
                     int *, int *, uint32_t *) {
    return 0;
}
int convert_to_brush(qmVmState *, int, const qmidinfo *, qmidinfo *, int, int) { return ERR_WRONGUSAGE; }
void brush_install_services() {}
