// Brushes that layers make their own: the layer content slots for brushes (whether a layer owns one,
// a private copy, handing out its images) and new layer-owned brushes from images. Other object kinds
// go on to the slots the anim and bgpic libraries filled. A brush that only layers can reach is one
// whose free is pending: it goes with its last layer, and no script command finds it, so that word
// also says that a layer owns it.
#include "anims/anim.h"
#include "engine/errcodes.h"
#include "layers/layer_content.h"
#include "libs/layers/layers_core.h"
#include "objects/brush.h"
#include "plugins/image_source.h"

namespace {

int (*next_layer_owned)(qmVmState *, int, const qmidinfo *) = nullptr;
int (*next_private_copy)(qmVmState *, int, const qmidinfo *, qmidinfo *) = nullptr;
int (*next_make_private)(qmVmState *, int, const qmidinfo *, int, qmLayerImages *) = nullptr;

int layer_owned(qmVmState *L, int kind, const qmidinfo *id) {
    if (kind == LAYER_OBJ_BRUSH) {
        qmBrush *b = nullptr;
        return find_brush(L, id, &b, FB_PENDING | FB_HARDWARE | FB_NODETACH) ? 0 : b->pending_free;
    }
    if (kind == LAYER_OBJ_ANIM) {
        qmAnim *a = nullptr;
        return find_anim(L, id, &a, FA_PENDING | FA_NODETACH) ? 0 : a->layer_owned;
    }
    return next_layer_owned ? next_layer_owned(L, kind, id) : 0;
}

int private_copy(qmVmState *L, int kind, const qmidinfo *id, qmidinfo *out) {
    if (kind != LAYER_OBJ_BRUSH)
        return next_private_copy ? next_private_copy(L, kind, id, out) : ERR_WRONGUSAGE;
    qmBrush *b = nullptr;
    if (int err = find_brush(L, id, &b, FB_PENDING | FB_HARDWARE | FB_NODETACH)) return err;
    static int marker;
    *out = {0, &marker};
    if (int err = copy_brush_for_layer(L, b, out)) return err;
    static_cast<qmBrush *>(out->handle)->pending_free = 1; // it goes with its last layer
    return 0;
}

int make_private(qmVmState *L, int kind, const qmidinfo *id, int frame, qmLayerImages *out) {
    if (kind != LAYER_OBJ_BRUSH)
        return next_make_private ? next_make_private(L, kind, id, frame, out) : ERR_WRONGUSAGE;
    qmBrush *b = nullptr;
    if (int err = find_brush(L, id, &b, FB_PENDING | FB_HARDWARE | FB_NODETACH)) return err;
    b->pending_free = 1;
    image_source_release(b->image_source);
    b->image_source = nullptr;
    *out = {};
    out->set = {b->bitmap, b->mask, b->alpha, b->chunky};
    out->palette = b->palette;
    out->depth = b->depth;
    out->transparent_pen =
        b->chunky && b->transparent_colour != BRUSH_NOCOLOR ? int(b->transparent_colour) : -1;
    out->width = b->width, out->height = b->height;
    return 0;
}

int brush_from_images(qmVmState *, qmImageSet *images, int width, int height, qmidinfo *out) {
    static int marker;
    *out = {0, &marker};
    qmBrushParts p = {};
    p.width = width, p.height = height;
    p.bitmap = images->bitmap, p.mask = images->mask, p.alpha = images->alpha, p.chunky = images->chunky;
    p.depth = images->mask || images->alpha ? 32 : 24;
    p.transparent_colour = BRUSH_NOCOLOR;
    qmBrush *b = nullptr;
    if (int err = new_brush_node(out, &p, &b)) return err;
    b->pending_free = 1; // owned by its layer, it goes with it
    return 0;
}

} // namespace

void layers_install_brush_slots() {
    qmLayerContentServices &cs = layer_content_services;
    if (cs.layer_owned != layer_owned) next_layer_owned = cs.layer_owned, cs.layer_owned = layer_owned;
    if (cs.private_copy != private_copy) next_private_copy = cs.private_copy, cs.private_copy = private_copy;
    if (cs.make_private != make_private) next_make_private = cs.make_private, cs.make_private = make_private;
    cs.brush_from_images = brush_from_images;
}
