// A layer as the output device (SelectLayer): the layer becomes a brush layer with a private brush (an
// anim layer a private anim, for the frame asked) whose images drawing then writes, and the layer's
// caches are dropped when the selection ends.
#include "anims/anim.h"
#include "engine/errcodes.h"
#include "layers/layer_content.h"
#include "layers/layer_state.h"
#include "libs/layers/layers_core.h"
#include "objects/brush.h"
#include "objects/output.h"

namespace {

// The mask and alpha slots of the image the layer shows (its brush, or the anim frame).
void image_slots(qmVmState *L, qmLayer *l, int frame, qmOutputTarget *t) {
    if (l->content_type == OBJ_ANIM) {
        qmAnim *a = nullptr;
        if (!find_anim(L, &l->source, &a, FA_PENDING) && frame >= 1 && frame <= a->frame_count) {
            t->mask_slot = &a->frames[frame - 1].mask;
            t->alpha_slot = &a->frames[frame - 1].alpha;
        }
        return;
    }
    qmBrush *b = nullptr;
    if (!find_brush(L, &l->source, &b, FB_PENDING | FB_HARDWARE | FB_NODETACH)) {
        t->mask_slot = &b->mask;
        t->alpha_slot = &b->alpha;
    }
}

int find_layer_target(qmVmState *L, const qmidinfo *id, int, int frame, int, qmOutputTarget *t) {
    qmBGPic *pic = layers_current_bgpic();
    qmLayer *l = pic ? layer_by_pos(pic, id->id) : nullptr;
    if (!l) return ERR_LAYERRANGE;
    if (frame == 0 && l->content_type == OBJ_ANIM) return ERR_MISSINGPARAMTR;
    if (frame > 0) {
        if (l->content_type != OBJ_ANIM) return ERR_NOANMLAYER;
        qmAnim *a = nullptr;
        if (int err = find_anim(L, &l->source, &a, FA_PENDING)) return err;
        if (a->disk) return ERR_ANIMDISK;
        if (a->type == ANIMTYPE_VECTOR) return ERR_VECTORANIM;
        if (frame > a->frame_count) return ERR_ANIMFRAME;
    }
    qmLayerImages images = {};
    if (int err = layer_convert_to_brush(L, l, frame > 0 ? frame - 1 : 0, &images)) return err;
    t->record = l;
    t->set = images.set;
    t->palette = const_cast<uint32_t *>(images.palette);
    t->width = images.width, t->height = images.height;
    t->depth = images.depth;
    image_slots(L, l, frame, t);
    return 0;
}

// The selected layer was drawn into: unless it went meanwhile, or it is an anim layer that now shows
// another frame than the one drawn into, its caches go and its area is redrawn.
int invalidate_layer(qmVmState *L, void *record, int frame, int mask_or_alpha) {
    qmBGPic *pic = layers_current_bgpic();
    for (qmLayer *l = pic ? layer_first(pic) : nullptr; l; l = layer_following(l)) {
        if (l != record) continue;
        const qmLayerState *s = l->shown_state;
        if (l->content_type == OBJ_ANIM && s && frame > 0 && s->frame != frame - 1) return 0;
        layer_invalidate_image(L, l->source_state, l, mask_or_alpha);
        pic->layers_changed = 1;
        return 0;
    }
    return 0;
}

// The end of a picture selection: the layers the display listed were rebuilt by the output code; the
// picture's layers count as changed.
void layers_done(qmVmState *, displayarrayinfo *d, int invalidate) {
    if (!invalidate || !d) return;
    if (qmBGPic *pic = layers_current_bgpic()) pic->layers_changed = 1;
}

} // namespace

void layers_install_output_hooks() {
    output_hooks.find_layer = find_layer_target;
    output_hooks.layer_invalidate = invalidate_layer;
    output_hooks.selection_layers_done = layers_done;
}
