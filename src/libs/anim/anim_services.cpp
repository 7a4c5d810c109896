// What other subsystems reach anims through: the render lookup and layer insertion, the output
// device's anim target, the layer engine's purge, private copies for layers, and anim frames turned
// into brushes.
#include "libs/anim/anim_services.h"

#include "anims/anim.h"
#include "display/open_display.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layers/layer_content.h"
#include "layers/layers.h"
#include "layers/render_object.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "os/qmos.h"
#include "plugins/image_source.h"

namespace {

// Fills out for one frame, counted from 0 here, while output_find, palette_slots and
// frame_to_brush count from 1. An index outside the anim is no error at this point: the size and
// frame count are set, the images stay empty and the result is 0.
int render_find(qmVmState *L, int kind, const qmidinfo *id, int frame, int find_flags, qmRenderSource *out) {
    if (kind != OBJ_ANIM) return ERR_WRONGUSAGE;
    qmAnim *a = nullptr;
    if (int err = find_anim(L, id, &a, (find_flags & 2) ? FA_PENDING : 0)) return err;
    *out = qmRenderSource{};
    out->frame_count = a->frame_count;
    out->width = a->width, out->height = a->height;
    out->transparent_pen = -1;
    if (frame < 0 || frame >= a->frame_count) return 0; // the caller answers 1094
    qmFrameImages im;
    if (int err = anim_frame_images(L, a, frame, 0, 0, a->type == ANIMTYPE_VECTOR, &im)) return err;
    out->images = qmImageSet{im.bitmap, im.mask, im.alpha, im.chunky};
    out->palette = im.palette;
    // A pen has a meaning only for palette pixels, so a bitmap frame reports -1 even if im.pen
    // holds something else.
    out->transparent_pen = im.chunky ? im.pen : -1;
    out->image_source = a->type == ANIMTYPE_VECTOR ? im.image_source : nullptr;
    out->frame_delay = anim_frame_delay(a, frame);
    out->owned = im.owned;
    // Freeing im.palette leaves the pointer stored in out->palette above dangling, so it has to be
    // replaced by the cache's palette before returning. That palette belongs to the anim and holds
    // only until another frame is decoded into the cache.
    if (im.owned) {
        // the palette of a decoded frame is not the renderer's to free: the frame cache keeps a copy
        qmos_free(im.palette);
        out->palette = a->cache.palette;
        // A vector anim's source has already gone to the caller through out, so it must not be
        // released here. For other types nobody else holds it.
        if (!out->image_source) image_source_release(im.image_source);
    }
    return 0;
}

int output_find(qmVmState *L, const qmidinfo *id, int, int frame, int bind, qmOutputTarget *t) {
    qmAnim *a = nullptr;
    if (int err = find_anim(L, id, &a, FA_MODIFY)) return err;
    // The frame record taken below is used in place. A disk anim decodes its frames on demand, so
    // there is no lasting image to draw into.
    if (a->disk) return ERR_ANIMDISK;
    if (a->type == ANIMTYPE_VECTOR) return ERR_VECTORANIM;
    if (frame < 1 || frame > a->frame_count) return ERR_ANIMFRAME;
    (void)bind;
    qmFrame &f = a->frames[frame - 1];
    t->record = a;
    t->set = qmImageSet{f.bitmap, f.mask, f.alpha, f.chunky};
    // The mask and alpha are also given as addresses inside the frame record, so a plane put there
    // through them becomes part of the anim.
    t->mask_slot = &f.mask;
    t->alpha_slot = &f.alpha;
    t->palette = f.palette;
    t->width = a->width, t->height = a->height, t->depth = f.depth;
    t->video = 0;
    return 0;
}

void purge(qmVmState *L) {
    anims_purge_freed(L);
}

// The source and index are checked before free_brush_for_new, so a wrong anim or frame number
// leaves a brush that already has the target id alone.
int frame_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index) {
    qmAnim *a = nullptr;
    if (int err = find_anim(L, source, &a, 0)) return err;
    if (index < 1 || index > a->frame_count) return ERR_ANIMFRAME;
    if (int err = free_brush_for_new(L, id)) return err;
    qmFrameImages im;
    // The images become the new brush's parts, so they are freed here only when new_brush_node
    // fails. After success, freeing them would pull them from under the brush.
    if (int err = anim_frame_images(L, a, index - 1, 1, 0, 0, &im)) return err;
    qmBrushParts p = {};
    p.width = a->width, p.height = a->height;
    p.bitmap = im.bitmap, p.mask = im.mask, p.alpha = im.alpha, p.chunky = im.chunky;
    p.palette = im.palette;
    p.depth = im.depth;
    // A pen of -1, meaning none, is stored as 0xFFFFFFFF. cmd_write_anim_frame casts the field
    // back to int and gets -1 again.
    p.transparent_colour = uint32_t(im.pen);
    if (int err = new_brush_node(id, &p, nullptr)) {
        frame_images_free(&im);
        return err;
    }
    return 0;
}

// The layer engine's private objects: other kinds go on to whoever filled the slot before.
int (*next_private_copy)(qmVmState *, int, const qmidinfo *, qmidinfo *) = nullptr;
int (*next_make_private)(qmVmState *, int, const qmidinfo *, int, qmLayerImages *) = nullptr;

int private_copy(qmVmState *L, int kind, const qmidinfo *id, qmidinfo *out) {
    if (kind != LAYER_OBJ_ANIM)
        return next_private_copy ? next_private_copy(L, kind, id, out) : ERR_WRONGUSAGE;
    qmAnim *a = nullptr;
    if (int err = find_anim(L, id, &a, FA_PENDING)) return err;
    // The marker only supplies a non-null handle to go with id 0. anim_copy must put the copy's
    // own handle in its place, because the code below reads out->handle as a qmAnim.
    static int marker;
    *out = {0, &marker};
    if (int err = anim_copy(L, a, out)) return err;
    static_cast<qmAnim *>(out->handle)->pending_free = 1; // it goes with its last layer
    return 0;
}

// Hands a layer the images of one frame, counted from 0, without copying them: out points at the
// planes the anim itself holds. The checks come before layer_owned is set, so a refused call
// leaves the anim unmarked.
int make_private(qmVmState *L, int kind, const qmidinfo *id, int frame, qmLayerImages *out) {
    if (kind != LAYER_OBJ_ANIM)
        return next_make_private ? next_make_private(L, kind, id, frame, out) : ERR_WRONGUSAGE;
    qmAnim *a = nullptr;
    if (int err = find_anim(L, id, &a, FA_PENDING)) return err;
    if (a->disk) return ERR_ANIMDISK;
    if (frame < 0 || frame >= a->frame_count) return ERR_ANIMFRAME;
    a->layer_owned = 1;
    qmFrame &f = a->frames[frame];
    // The pointer is cleared along with the release, so a later release of this frame cannot drop
    // the same reference twice.
    image_source_release(f.image_source);
    f.image_source = nullptr;
    *out = {};
    out->set = qmImageSet{f.bitmap, f.mask, f.alpha, f.chunky};
    out->palette = f.palette;
    out->depth = f.depth;
    out->transparent_pen = f.chunky ? f.transparent_pen : -1;
    out->width = a->width, out->height = a->height;
    return 0;
}

// The pen and palette operations on an anim frame: its palette pixels, palette, pen and depth.
int palette_slots(qmVmState *L, const qmidinfo *id, int frame, int, qmPaletteSlots *out) {
    qmAnim *a = nullptr;
    if (int err = find_anim(L, id, &a, FA_MODIFY)) return err;
    if (a->disk) return ERR_WRONGUSAGE;
    if (frame < 1 || frame > a->frame_count) return ERR_ANIMFRAME;
    qmFrame &f = a->frames[frame - 1];
    // These are addresses of the frame's own fields, so an operation that swaps the palette or
    // pixels, or changes the pen or depth, changes the anim directly.
    out->palette = &f.palette;
    out->pixels = &f.chunky;
    out->depth = &f.depth;
    out->transparent_pen = &f.transparent_pen;
    out->width = a->width, out->height = a->height;
    return 0;
}

// An anim that cannot be found counts as 0 frames; the error code itself is dropped.
int palette_frame_count(qmVmState *L, const qmidinfo *id) {
    qmAnim *a = nullptr;
    return find_anim(L, id, &a, FA_PENDING) ? 0 : a->frame_count;
}

// ExtractPalette of a frame. A disk anim decodes the frame so that its one-frame cache holds the
// colours of the frame asked for rather than of whichever frame was decoded last.
int palette_extract(qmVmState *L, const qmidinfo *id, int frame, qmPaletteObjectView *out) {
    qmAnim *a = nullptr;
    if (int err = find_anim(L, id, &a, 0)) return err;
    if (frame < 1 || frame > a->frame_count) return ERR_ANIMFRAME;
    if (!a->disk) {
        const qmFrame &f = a->frames[frame - 1];
        *out = {f.palette, f.depth, f.transparent_pen, nullptr, 0};
        return 0;
    }
    qmFrameImages im;
    // The decode is wanted only for its effect on the cache. The images are freed at once and the
    // colours are then read from a->cache, so the view handed out is borrowed and lasts only until
    // the next decode.
    if (int err = anim_frame_images(L, a, frame - 1, 0, 1, 0, &im)) return err;
    frame_images_free(&im);
    *out = {a->cache.palette, a->cache.depth, a->cache.transparent_pen, nullptr, 0};
    return 0;
}

} // namespace

int anim_frame_to_brush(qmVmState *L, const qmidinfo *source, qmidinfo *id, int index) {
    return frame_to_brush(L, source, id, index);
}

// The plain slots are simply overwritten, so calling this again changes nothing there. The two
// layer content slots are chained instead, and the previous holder is remembered for the kinds
// that are not anims.
void anim_install_services() {
    render_lookups.find_anim = render_find;
    output_hooks.find_anim = output_find;
    layer_services.purge[1] = purge; // PURGE_ANIMS
    brush_hooks.anim_convert_to_brush = frame_to_brush;
    palette_hooks.anim_slots = palette_slots;
    palette_hooks.anim_frame_count = palette_frame_count;
    palette_hooks.extract_anim = palette_extract;
    // Without this test a second call would save private_copy as its own successor, and a request
    // for another kind of object would then recurse without end.
    if (layer_content_services.private_copy != private_copy) {
        next_private_copy = layer_content_services.private_copy;
        layer_content_services.private_copy = private_copy;
    }
    if (layer_content_services.make_private != make_private) {
        next_make_private = layer_content_services.make_private;
        layer_content_services.make_private = make_private;
    }
}
