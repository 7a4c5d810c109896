// The layer-record helpers of layer styles: the module scratch buffers, moving a layer in its list
// (z), placing it by its anchor, copying a state record with or without its images, and the slots of
// the layer engine and the clip regions this module fills.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/positions.h"
#include "draw/clip_region.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/image_set.h"
#include "layers/layer_content.h"
#include "libs/layers/layer_style.h"
#include "libs/layers/layer_style_internal.h"
#include "os/qmos.h"
#include "plugins/image_source.h"
#include "shapes/render_output.h"
#include "text/engine/text_layers.h"

namespace layerstyle {

namespace {

// Each slot owns one block until scratch_take replaces it or layer_style_free_scratch empties it.
// The working states of the style code point into these blocks without owning them.
void *scratch[3] = {nullptr, nullptr, nullptr};

// A record of the size the content type's tail needs.
size_t state_size(int type) {
    // layer_state_duplicate allocates and copies by this size, so a content type with a tail of
    // its own must be listed here, or its tail would be cut off.
    if (is_text(type)) return sizeof(qmTextLayerStyle);
    if (is_shape(type)) return sizeof(qmShapeLayerState);
    if (type == OBJ_VECTORPATH) return sizeof(qmPathLayerState);
    return sizeof(qmLayerState);
}

// Forgets the pointers without freeing them. It is meant for a fresh byte copy, whose pointers
// still belong to the source record; on a record that owns its images it would leak them.
void clear_images(qmLayerState *s) {
    s->images = s->transformed = s->filtered = {};
    s->border_alpha = s->border_chunky = s->shadow_alpha = s->shadow_chunky = nullptr;
    s->image_source = nullptr;
    s->palette = s->transformed_palette = s->filtered_palette = s->border_palette = nullptr;
    s->clip = nullptr;
    s->clip_private = 0;
}

// Takes the size from the first bitmap present and returns 1. For an empty set it returns 0 and
// leaves *w and *h alone.
int set_size(const qmImageSet &set, int *w, int *h) {
    for (qmBitmap *b : {set.bitmap, set.mask, set.alpha, set.chunky})
        if (b) return *w = b->width, *h = b->height, 1;
    return 0;
}

// An empty set is a success that leaves *to and *to_palette untouched, so the caller has to clear
// them first. Without to_palette, a palette that copy_image_set made is freed here.
int copy_set(const qmImageSet &from, const uint32_t *palette, qmImageSet *to, uint32_t **to_palette) {
    int w = 0, h = 0;
    if (!set_size(from, &w, &h)) return 0;
    uint32_t *p = nullptr;
    const int err = copy_image_set(from.bitmap, from.mask, from.alpha, from.chunky, palette, 0, 0, w, h, 0, 0,
                                   nullptr, nullptr, &to->bitmap, &to->mask, &to->alpha, &to->chunky, &p);
    if (to_palette)
        *to_palette = p;
    else
        qmos_free(p);
    return err;
}

qmClipRegion *copy_private_clip(const qmClipRegion *clip) {
    auto *c = static_cast<qmClipRegion *>(qmos_alloc(sizeof(qmClipRegion), 0));
    if (!c) return nullptr;
    *c = *clip;
    // The struct copy took over the list link, the header data and the mask of the original. They
    // are reset so that the copy stands outside the list and shares no mask.
    c->next = nullptr;
    c->header.data = nullptr;
    c->shape = nullptr;
    if (clip->shape) {
        qmImageSet out = {};
        // The mask travels alone in an otherwise empty image set, which lets copy_set do the work.
        const qmImageSet in = {nullptr, clip->shape, nullptr, nullptr};
        if (copy_set(in, nullptr, &out, nullptr) || !out.mask) {
            qmos_free(c);
            return nullptr;
        }
        c->shape = out.mask;
    }
    return c;
}

// The images, caches, image source and clip region of the copy. 0 or an error code.
int copy_images(const qmLayerState *from, qmLayerState *to) {
    // The palette target is passed just when the source has a palette, so to->palette stays null
    // for images without one.
    if (int err = copy_set(from->images, from->palette, &to->images, from->palette ? &to->palette : nullptr))
        return err;
    if (int err = copy_set(from->filtered, from->filtered_palette, &to->filtered,
                           from->filtered_palette ? &to->filtered_palette : nullptr))
        return err;
    // The border cache has no bitmap or mask, so its two parts are wrapped in a temporary set and
    // the results moved back by hand. The shadow below goes the same way, without a palette.
    qmImageSet border = {nullptr, nullptr, from->border_alpha, from->border_chunky}, out = {};
    if (int err = copy_set(border, from->border_palette, &out,
                           from->border_palette ? &to->border_palette : nullptr))
        return err;
    to->border_alpha = out.alpha, to->border_chunky = out.chunky;
    qmImageSet shadow = {nullptr, nullptr, from->shadow_alpha, from->shadow_chunky};
    out = {};
    if (int err = copy_set(shadow, nullptr, &out, nullptr)) return err;
    to->shadow_alpha = out.alpha, to->shadow_chunky = out.chunky;
    // The image source is shared through its reference count and not duplicated.
    if (from->image_source) to->image_source = image_source_addref(from->image_source);
    // A private clip region belongs to one record, so the copy needs its own. A shared region is
    // just pointed at, and layer_uses_clip finds such users by id.
    if (from->clip && from->clip_private) {
        to->clip = copy_private_clip(from->clip);
        if (!to->clip) return ERR_MEM;
        to->clip_private = 1;
    } else {
        to->clip = from->clip;
    }
    return 0;
}

} // namespace

// Takes ownership of block and frees what the slot held, so pointers borrowed from the old block
// die here. A null block empties the slot. Passing the block already in the slot would leave a
// freed pointer there.
void *scratch_take(int slot, void *block) {
    qmos_free(scratch[slot]);
    scratch[slot] = block;
    return block;
}

} // namespace layerstyle

using namespace layerstyle;

void layer_style_free_scratch() {
    for (void *&p : scratch) {
        qmos_free(p);
        // Nulled so that a later scratch_take or a second call does not free the block again.
        p = nullptr;
    }
}

// Returns 1 when the layer was relinked and 0 when nothing was done: no picture, the layer is not
// in the list, or it is already last for position 0 or first for position 1.
int layer_set_zpos(qmLayer *layer, int position) {
    qmBGPic *pic = layers_current_bgpic();
    if (!pic || layer_index_of(layer) < 1) return 0;
    if (position == 0 && !layer_following(layer)) return 0;
    if (position == 1 && !layer_preceding(layer)) return 0;
    // unlink, then link before the layer now at the place (or at the tail)
    layer->previous->next = layer->next;
    layer->next->previous = layer->previous;
    // The position is looked up with the layer already unlinked. For A B C D, moving A to 3 finds
    // D in B C D and links A before it: B C A D, where A is third. Looking it up before unlinking
    // would land one place short.
    qmLayer *before = position == 0 ? nullptr : layer_by_pos(pic, position);
    // With no layer at the place, the new neighbour is the last node of the list. The list ends
    // are nodes too, so the links can be written without null tests.
    qmLayer *after = before ? before->previous : reinterpret_cast<qmLayer *>(pic->layers.tailpred);
    qmLayer *next = before ? before : after->next;
    layer->previous = after, layer->next = next;
    after->next = layer;
    next->previous = layer;
    pic->layers_changed = 1;
    return 1;
}

void layer_move_anchored(qmLayer *layer, qmVmState *L, qmLayerState *state, int x, int y, int x_given,
                         int y_given, int flags, int ignore_anchor) {
    // a special position resolved against the basis; with ignore_anchor the anchor that
    // layer_set_position subtracts is added back
    auto place = [&](int v, bool given, bool relative, int basis, double anchor, bool vertical) {
        // These values go on unresolved: relative ones are offsets and not places, and the band
        // from 95001 to 104999 surrounds 100000, the value for a position not given.
        if (!given || relative || (v >= 95001 && v <= 104999)) return v;
        v = vertical ? resolve_y(v, basis, 0, anchor) : resolve_x(v, basis, 0, anchor);
        if (!ignore_anchor) return v;
        // Example: with basis 200, anchor 0.5 and a resolved v of 50, this gives 150;
        // layer_set_position takes the 100 off again and the layer lands at 50. The sum is formed
        // in 64 bits and clamped so that it cannot overflow.
        return int(
            std::clamp<int64_t>(int64_t(v) + int64_t(std::trunc(basis * anchor)), INT32_MIN, INT32_MAX));
    };
    x = place(x, x_given, flags & LAYERPOS_XREL, state->basis_width, layer->anchor_x, false);
    y = place(y, y_given, flags & LAYERPOS_YREL, state->basis_height, layer->anchor_y, true);
    if (!x_given) x = 100000;
    if (!y_given) y = 100000;
    // a place beyond any picture by far: kept far away, but where the anchor arithmetic cannot overflow
    x = std::clamp(x, -POSITION_LIMIT, POSITION_LIMIT), y = std::clamp(y, -POSITION_LIMIT, POSITION_LIMIT);
    layer_set_position(L, layer, nullptr, x, y, flags & (LAYERPOS_XREL | LAYERPOS_YREL), &layers_damage);
}

// Copies the record, replaces what its tail owns by copies, clears the image pointers and, with
// with_images, fills them again through copy_images. Null means a null state, a content type not
// handled here, or a failed copy.
qmLayerState *layer_state_duplicate(int type, qmVmState *, const qmLayerState *state, int clear_part_position,
                                    int with_images) {
    if (!state) return nullptr;
    switch (type) {
    case OBJ_BRUSH:
    case OBJ_BRUSHPART:
    case OBJ_BGPICPART:
    case OBJ_VIDEO:
    case OBJ_ANIM:
    case OBJ_TEXTOBJECT:
    case OBJ_TEXTOUT:
    case OBJ_PRINT:
    case OBJ_VECTORPATH: break;
    default:
        if (!is_shape(type)) return nullptr;
    }
    qmLayerState *copy = nullptr;
    if (is_text(type)) {
        qmTextLayerStyle *t = text_layer_state_clone(reinterpret_cast<const qmTextLayerStyle *>(state));
        if (!t) return nullptr;
        text_request_track(t, true);
        copy = &t->head;
    } else {
        const size_t size = state_size(type);
        copy = static_cast<qmLayerState *>(qmos_alloc(int(size), 1));
        if (!copy) return nullptr;
        std::memcpy(copy, state, size);
        if (is_shape(type)) {
            auto *s = reinterpret_cast<qmShapeLayerState *>(copy);
            const qmOutlinePoint *points = s->shape.points;
            s->shape.points = nullptr;
            shape_tail_adopt(s);
            if (points && s->shape.pointcount > 0) {
                const size_t bytes = sizeof(qmOutlinePoint) * size_t(s->shape.pointcount);
                auto *p = static_cast<qmOutlinePoint *>(qmos_alloc(int(bytes), 0));
                if (!p) {
                    layer_state_free(type, copy);
                    return nullptr;
                }
                std::memcpy(p, points, bytes);
                s->shape.points = p;
            }
        } else if (type == OBJ_VECTORPATH) {
            auto *p = reinterpret_cast<qmPathLayerState *>(copy);
            const uint8_t *buffer = p->buffer;
            p->buffer = nullptr;
            p->style.dashes = nullptr, p->style.dashcount = 0;
            path_tail_adopt(p);
            // The dashes come from the source record, because pointer and count in the copy were
            // just reset.
            const auto *from = reinterpret_cast<const qmPathLayerState *>(state);
            if (!copy_path_style_dashes(&from->style, &p->style)) {
                layer_state_free(type, copy);
                return nullptr;
            }
            // The whole capacity is copied, so the capacity taken over by the byte copy stays true
            // for the new buffer.
            if (buffer && p->capacity > 0) {
                p->buffer = static_cast<uint8_t *>(qmos_alloc(int(p->capacity), 0));
                if (!p->buffer) {
                    layer_state_free(type, copy);
                    return nullptr;
                }
                std::memcpy(p->buffer, buffer, size_t(p->capacity));
            }
        }
    }
    // copy_images fills just the parts the source has, so the other pointers must be null
    // beforehand. The transformed images are not copied and stay empty in the copy.
    clear_images(copy);
    if (clear_part_position && !is_text(type) && !is_shape(type) && type != OBJ_VECTORPATH)
        copy->part_x = copy->part_y = 0;
    if (with_images && copy_images(state, copy)) {
        layer_state_free(type, copy);
        return nullptr;
    }
    return copy;
}

namespace {

int resolve_position(int value, int size, double anchor, int vertical) {
    return vertical ? resolve_y(value, size, 0, anchor) : resolve_x(value, size, 0, anchor);
}

void free_clip_copy(qmClipRegion *clip) {
    free_temporary_clip_region(nullptr, clip);
}

// Some layer of any picture has the region (not a private copy) in one of its states.
bool layer_uses_clip(const qmidinfo *id) {
    // Compares number and handle of the id, as both together identify a region. Private copies are
    // skipped because they own their mask and do not depend on the region.
    auto holds = [id](qmBGPic *pic) {
        for (qmLayer *l = layer_first(pic); l; l = layer_following(l)) {
            qmLayerState *states[3];
            const int n = l->content_type == OBJ_NOOBJECT ? 0 : layer_distinct_states(l, states);
            for (int i = 0; i < n; i++) {
                const qmClipRegion *c = states[i]->clip;
                if (c && !states[i]->clip_private && c->header.id.id == id->id &&
                    c->header.id.handle == id->handle)
                    return true;
            }
        }
        return false;
    };
    // With the service in place every picture it lists is searched; without it, just the pictures
    // attached to displays.
    if (layer_content_services.next_bgpic) {
        for (qmBGPic *p = layer_content_services.next_bgpic(nullptr); p;
             p = layer_content_services.next_bgpic(p))
            if (holds(p)) return true;
        return false;
    }
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (d->bgpic && holds(d->bgpic)) return true;
    return false;
}

} // namespace

// Called once from open_layers_library. The layer engine and the clip region code reach this
// module through these slots.
void layer_style_install() {
    layer_services.apply_style = apply_layer_style;
    layer_services.resolve_position = resolve_position;
    layer_services.free_clip_region = free_clip_copy;
    layer_services.sweep_clip_regions = sweep_freed_clip_regions;
    clip_region_hooks.layer_uses = layer_uses_clip;
}
