// Text objects: rendered text kept as an image with the request that made it, so that it can be shown,
// copied, scaled and turned (rendered again, so that scalable fonts stay sharp and lines keep their
// recorded breaks). Objects freed while layers show them wait, without id, for the last such layer.
#include <cmath>
#include <cstring>

#include "display/positions.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/image_set.h"
#include "layers/layers.h"
#include "objects/layer_walks.h"
#include "os/qmos.h"
#include "runtime/object_index.h"
#include "text/engine/text_layers.h"
#include "text/engine/text_objects.h"

// Creates, finds, copies, transforms and frees text objects, all kept in this one list. Each
// object owns its images, palette, user data and the request it was rendered from, and a transform
// renders that request again instead of resampling the old pixels. Lookups for modification first
// give layers showing the object a copy of their own. Removing an object that layers still show
// turns it into a pending one, which the purge frees later. The list is changed only through the
// object-list helpers, since they also maintain the index by id.
qmTextObject *text_object_list = nullptr;

namespace {

// Layer calls take a set of types as bits: type 8 gives 1 << 8, or 256.
constexpr uint64_t TEXT_LAYER_TYPES = uint64_t(1) << OBJ_TEXTOBJECT;

void free_images(qmTextObject *t) {
    free_image_parts(&t->images.bitmap, &t->images.mask, &t->images.alpha, &t->images.chunky, nullptr);
    qmos_free(t->palette);
    t->palette = nullptr;
}

// Does not touch the list, so a listed object must be unlinked before it comes here.
void destroy(qmVmState *L, qmTextObject *t) {
    free_images(t);
    text_layer_state_free(t->request);
    free_object_data(L, t->header.data);
    qmos_free(t);
}

// With id 0 and the node as its handle, the object can no longer be found under its old id, which
// is free for a new object.
void make_pending(qmTextObject *t) {
    object_list_set_id(&text_object_list, t, qmidinfo{0, t});
    t->pending_free = 1;
}

// The first object under the id that the flags let a lookup see.
qmTextObject *listed(const qmidinfo *id, bool pending_too) {
    return object_list_each<qmTextObject>(&text_object_list, OBJ_TEXTOBJECT, id,
                                          [&](qmTextObject *t) { return pending_too || !t->pending_free; });
}

// Moves the image into the object and clears the source, so ownership is never double. The
// object's previous images must be freed beforehand, and anything else needed from img, such as
// its origin, read beforehand.
void take_image(qmTextObject *t, qmTextImage &img) {
    t->images = {img.bitmap, img.mask, img.alpha, img.chunky};
    t->palette = img.palette;
    t->transparent_pen = img.chunky ? img.transparent_pen : -1;
    t->depth = img.chunky ? 8 : 32;
    t->width = img.width, t->height = img.height;
    img = {};
}

int copy_for_layer(qmVmState *L, void *object, qmidinfo *target) {
    return text_object_copy(L, static_cast<qmTextObject *>(object), target, nullptr);
}

} // namespace

int find_text_object(qmVmState *L, const qmidinfo *id, int flags, qmTextObject **out) {
    *out = nullptr;
    if (qmTextObject *t = listed(id, flags & FTO_PENDING)) {
        if (flags & FTO_MODIFY) {
            // Checked before the detach, so a locked object is refused without any layer having
            // been changed.
            if (t->locked) return ERR_LOCKEDOBJ;
            if (!(flags & FTO_NODETACH)) {
                qmidinfo copy{};
                if (int err =
                        detach_layer_copies(L, TEXT_LAYER_TYPES, &t->header.id, copy_for_layer, t, &copy))
                    return err;
                // The copy serves only the layers that were detached, so it is marked pending at
                // once and goes when the last of them does.
                if (copy.handle) make_pending(static_cast<qmTextObject *>(copy.handle));
            }
        }
        vm_hold_object(t);
        *out = t;
        return 0;
    }
    // Only a numeric id can be reported as the error number; an unknown handle gets an error of
    // its own.
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDTEXTOBJECT;
}

int text_object_create(qmVmState *L, qmidinfo *id, qmTextLayerStyle *request, int palette_mode,
                       const qmDrawOptions *options, qmTextObject **out) {
    if (out) *out = nullptr;
    qmTextImage img{};
    int err = render_text(L, nullptr, request, TEXTCALL_OBJECT, 0, palette_mode, nullptr, nullptr, 0, &img);
    auto *t = err ? nullptr : static_cast<qmTextObject *>(qmos_alloc(sizeof(qmTextObject), 1));
    if (!err && !t) err = ERR_MEM;
    // An object already under this id is removed only after rendering and allocation have
    // succeeded, so a failed render leaves it in place. A locked one stops the creation here.
    if (!err && !id->handle) err = text_object_remove(L, id, 0);
    if (err) {
        text_image_free(&img);
        qmos_free(t);
        // The request belongs to this function from the call on, so it is freed on failure too and
        // the caller must not use it again.
        text_layer_state_free(request);
        return err;
    }
    t->header.type = OBJ_TEXTOBJECT;
    // A Nil id arrives with a handle set; the handle is replaced by the new node, which identifies
    // the object from then on.
    t->header.id = {id->id, id->handle ? t : nullptr};
    t->origin_x = img.origin_x, t->origin_y = img.origin_y;
    take_image(t, img);
    // This pair stays fixed through later transforms, while width and height follow the image
    // shown.
    t->rendered_width = t->width, t->rendered_height = t->height;
    t->palette_mode = palette_mode;
    t->request = request;
    request->head.width = t->width, request->head.height = t->height;
    if (options) {
        t->options = *options;
    } else {
        init_draw_options(&t->options, nullptr, 0, 0, 0, 0);
        t->options.scalex = t->options.scaley = 1;
        matrix_identity(t->options.matrix);
    }
    if (object_list_append(&text_object_list, t)) {
        destroy(L, t);
        return ERR_MEM;
    }
    id->handle = t->header.id.handle;
    if (out) *out = t;
    return 0;
}

int text_object_copy(qmVmState *L, qmTextObject *s, qmidinfo *target, qmTextObject **out) {
    if (out) *out = nullptr;
    auto *t = static_cast<qmTextObject *>(qmos_alloc(sizeof(qmTextObject), 1));
    if (!t) return ERR_MEM;
    *t = *s;
    // The struct assignment also copied the source's pointers. They are cleared or replaced before
    // the first possible failure, because destroy would otherwise free what the source still owns.
    t->next = nullptr;
    t->images = {};
    t->palette = nullptr;
    t->header.data = nullptr;
    t->locked = t->pending_free = 0;
    t->request = text_layer_state_clone(s->request);
    int err = t->request ? 0 : ERR_MEM;
    if (!err)
        err = copy_image_set(s->images.bitmap, s->images.mask, s->images.alpha, s->images.chunky, s->palette,
                             0, 0, s->width, s->height, 0, 0, nullptr, nullptr, &t->images.bitmap,
                             &t->images.mask, &t->images.alpha, &t->images.chunky, &t->palette);
    if (!err) err = copy_object_data(L, s->header.data, &t->header.data);
    if (err) {
        destroy(L, t);
        return ERR_MEM;
    }
    t->header.id = {target->id, target->handle ? t : nullptr};
    if (object_list_append(&text_object_list, t)) {
        destroy(L, t);
        return ERR_MEM;
    }
    target->handle = t->header.id.handle;
    if (out) *out = t;
    return 0;
}

int text_object_remove(qmVmState *L, const qmidinfo *id, int report_missing) {
    if (qmTextObject *t = listed(id, false)) {
        if (t->locked) return ERR_LOCKEDOBJ;
        if (int rc = vm_release_object(t)) return rc;
        const qmidinfo pending = {0, t};
        // Has to run before make_pending, which overwrites the id by which the layers are matched
        // here.
        if (layers_take_object(TEXT_LAYER_TYPES, &t->header.id, &pending)) {
            make_pending(t);
            return 0;
        }
        object_list_unlink(&text_object_list, t);
        destroy(L, t);
        return 0;
    }
    // Creation passes 0, as having nothing to replace is no error there.
    if (!report_missing) return 0;
    if (id->handle) return ERR_FINDARRAY;
    set_error_number(id->id);
    return ERR_FINDTEXTOBJECT;
}

void text_objects_purge_freed(qmVmState *L) {
    free_unshown_waiting(&text_object_list, TEXT_LAYER_TYPES, [&](qmTextObject **link) {
        qmTextObject *t = *link;
        object_list_unlink_at(&text_object_list, link);
        destroy(L, t);
    });
}

int text_object_transform(qmVmState *L, const qmidinfo *id, int rotate, double angle, int width, int height,
                          int smooth) {
    qmTextObject *t;
    if (int err = find_text_object(L, id, FTO_MODIFY, &t)) return err;
    // Changes go to a local copy, so every error return below leaves the object's options and
    // images as they were.
    qmDrawOptions o = t->options;
    if (rotate) {
        // The sign is kept: 450 becomes 90 and -450 becomes -90. The stored scale stays in force.
        o.rotate = std::fmod(angle, 360.0);
    } else {
        if (int err = keep_aspect(t->rendered_width, t->rendered_height, &width, &height)) return err;
        if (width <= 0 || height <= 0) return ERR_WRONGUSAGE;
        // Scales are measured from the size at creation, so they don't accumulate: at a rendered
        // width of 200, asking for 300 gives 1.5 however the object was scaled before.
        o.scalex = double(width) / t->rendered_width;
        o.scaley = double(height) / t->rendered_height;
    }
    o.smoothscale = smooth;
    make_transform(o.matrix, 0, 0, t->rendered_width, t->rendered_height, o.scalex, o.scaley, o.rotate);
    // rendered again from the request: scalable fonts at the new size, line breaks as recorded
    qmTextTarget target{};
    // The new image keeps the object's kind of pixels, palette or true colour.
    target.palette = t->depth == 8;
    qmTextImage img{};
    int scaled = 0;
    int err = text_render_scaled(L, t->request, 0, target, 1, 0, &o,
                                 TEXTRENDER_TRANSFORM | TEXTRENDER_HAND_BACK, &img, &scaled);
    const int origin_x = img.origin_x, origin_y = img.origin_y;
    if (!err) err = text_transform_image(&img, &o, scaled, smooth);
    if (err) {
        text_image_free(&img);
        return err;
    }
    // The old images go only now that the replacement is complete.
    free_images(t);
    take_image(t, img);
    t->options = o;
    // The offset describes an upright block, so it is dropped for any angle other than 0.
    t->origin_x = o.rotate == 0 ? origin_x : 0;
    t->origin_y = o.rotate == 0 ? origin_y : 0;
    return 0;
}

int text_object_insert_layer(qmVmState *L, qmTextObject *t, int x, int y, int width, int height,
                             const qmDrawOptions *options, qmDrawTags *tags, int position, int flags) {
    auto *state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    if (!state) return ERR_MEM;
    state->given_x = x, state->given_y = y;
    // The request's head holds the size stored at creation, so the layer's basis is not the scaled
    // size passed in as width and height.
    state->basis_width = t->request ? t->request->head.width : t->width;
    state->basis_height = t->request ? t->request->head.height : t->height;
    return create_layer(L, OBJ_TEXTOBJECT, &t->header.id, x, y, width, height, options, tags, nullptr,
                        nullptr, state, position, flags, t->depth, t->transparent_pen, nullptr);
}

void text_fonts_shutdown(qmVmState *L);

void text_shutdown(qmVmState *L) {
    // Takes the head each time, whether locked or pending. Fonts come after the loop because the
    // requests' styles hold pointers to them.
    while (qmTextObject *t = text_object_list) {
        object_list_unlink_at(&text_object_list, &text_object_list);
        destroy(L, t);
    }
    text_fonts_shutdown(L);
}
