// The layer operations behind the layers library's commands: removing layer groups with one merged
// redraw, swapping and reordering, inserting objects and copies of layers, names, clearing a picture,
// empty layers made from a size, the layer under a point, shadows, borders and the console dump.
#include "libs/layers/layers_core.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "anims/anim.h"
#include "charset/encoding.h"
#include "display/geometry.h"
#include "display/refresh.h"
#include "draw/draw_options.h"
#include "draw/layer_filters.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layer_state.h"
#include "layers/layer_table.h"
#include "layers/render_object.h"
#include "libs/layers/layer_style.h"
#include "objects/brush.h"
#include "os/qmos.h"
#include "runtime/services.h"
#include "text/engine/text_objects.h"

namespace {

// One layer more than this and layers_remove_arg gives up with ERR_INTERNAL, before it has freed
// anything.
constexpr int GROUP_MAX = 256; // layers one RemoveLayer collects

// The cast holds only while a layer's link fields come first in qmLayer and match qmos_Node, so
// keep them there.
qmos_Node *node_of(qmLayer *l) {
    return reinterpret_cast<qmos_Node *>(l);
}

// Asks the object libraries for an automatic handle.
void *const AUTO_HANDLE = reinterpret_cast<void *>(uintptr_t(1));

bool same_id(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

// Counts from 1 by walking the list; 0 means the layer is not on this picture.
int position_of(qmBGPic *pic, const qmLayer *layer) {
    int pos = 1;
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l), ++pos)
        if (l == layer) return pos;
    return 0;
}

// The bounds lie on the picture (right and bottom edges above 0, left and top edges inside).
bool on_picture(const qmBGPic *pic, int x, int y, int w, int h) {
    return int64_t(x) + w > 0 && int64_t(y) + h > 0 && x < pic->shown_width && y < pic->shown_height;
}

// Fills b with x, y, width and height of the shown state, not with right and bottom edges.
void bounds_of(qmVmState *L, qmLayer *l, int b[4]) {
    layer_bounds(L, l, l->shown_state, &b[0], &b[1], &b[2], &b[3]);
}

// Marks only the area the layer covers now. A caller that shrinks or enlarges a layer has to read
// the old bounds before the change and merge them itself.
void redraw_bounds(qmVmState *L, qmLayer *l) {
    int b[4];
    bounds_of(L, l, b);
    add_damage_rect(L, b[0], b[1], b[2], b[3]);
}

// Exchanges two list nodes of the picture.
void swap_nodes(qmBGPic *pic, qmLayer *a, qmLayer *b) {
    // From here a is the earlier of the two, so neighbours can only appear as a directly before b.
    if (position_of(pic, a) > position_of(pic, b)) std::swap(a, b);
    // Both predecessors are read while the list is intact, as they are the anchors for
    // reinsertion. With P a M b N, a goes in after M, giving P M a b N, then b is taken out and
    // put after P, giving P b M a N. A null pa puts b at the head.
    qmLayer *pa = layer_preceding(a), *pb = layer_preceding(b);
    list_remove(node_of(a));
    // For neighbours pb is a itself, which has just been unlinked and cannot serve as an anchor.
    // Moving a behind b already completes the exchange.
    if (pb == a) {
        list_insert(&pic->layers, node_of(a), node_of(b));
        layer_list_changed();
        return;
    }
    list_insert(&pic->layers, node_of(a), node_of(pb));
    list_remove(node_of(b));
    list_insert(&pic->layers, node_of(b), pa ? node_of(pa) : nullptr);
    layer_list_changed();
}

// The service slot may be empty, in which case no layer counts as in use.
bool async_uses(const qmLayer *l) {
    return layer_services.async_uses && layer_services.async_uses(l);
}

qmDrawTags insert_tags(int position, int hidden) {
    qmDrawTags tags;
    std::memcpy(&tags, &draw_tags_template(), sizeof tags);
    tags.name[0] = 0;
    tags.insertpos = position;
    tags.hidden = hidden;
    return tags;
}

// A copy of the layer at position source_pos, made at position pos.
int copy_layer(qmVmState *L, qmBGPic *pic, int source_pos, int pos, int hidden, int hidden_given) {
    // The source is held by pointer from here on, because inserting the copy can shift positions:
    // copying layer 3 to position 1 leaves the source at position 4.
    qmLayer *src = layer_by_pos(pic, source_pos);
    if (!src) return ERR_LAYERRANGE;
    if (async_uses(src)) return ERR_WRONGUSAGE;
    auto *empty = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    if (!empty) return ERR_MEM;
    const int hide = hidden_given ? hidden : src->hidden;
    qmLayer *made = nullptr;
    if (int err = create_layer(L, src->content_type, nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                               empty, pos, hide ? LAYER_HIDDEN : 0, src->depth, src->transparent_pen, &made))
        return err;
    // the whole record but its links; what the source owns is duplicated below
    qmLayer *next = made->next, *previous = made->previous;
    // The placeholder state and the name belong to the new layer and are released now, since the
    // copy of the record overwrites the pointers to them. The links were saved above for the same
    // reason.
    qmos_free(made->source_state);
    qmos_free(made->name);
    std::memcpy(static_cast<void *>(made), src, sizeof *made);
    made->next = next, made->previous = previous;
    // After the raw copy these pointers still refer to the source's property. They are cleared
    // before anything can fail, so that freeing a half-built copy never frees what the source
    // owns. The button is not duplicated afterwards, so a copy starts without one.
    made->name = nullptr;
    made->button = nullptr;
    made->own_palette = nullptr;
    made->data = nullptr;
    made->source_state = made->logical_state = made->shown_state = nullptr;
    const int type = src->content_type;
    bool failed = false;
    // The three state pointers may refer to one record, and the copy keeps the same sharing. If
    // source and logical are one record and shown is another, two duplicates are made and
    // made->logical_state equals made->source_state. Duplicating each pointer blindly would split
    // states that should change together.
    qmLayerState *s = layer_state_duplicate(type, L, src->source_state, 0, 1);
    failed |= src->source_state && !s;
    made->source_state = s;
    made->logical_state = s;
    if (!failed && src->logical_state && src->logical_state != src->source_state) {
        made->logical_state = layer_state_duplicate(type, L, src->logical_state, 0, 1);
        failed |= !made->logical_state;
    }
    made->shown_state = made->logical_state;
    if (!failed && src->shown_state == src->source_state) {
        made->shown_state = made->source_state;
    } else if (!failed && src->shown_state && src->shown_state != src->logical_state) {
        made->shown_state = layer_state_duplicate(type, L, src->shown_state, 0, 1);
        failed |= !made->shown_state;
    }
    if (!failed && src->own_palette) {
        made->own_palette = static_cast<uint32_t *>(qmos_alloc(1024, 0));
        if (made->own_palette)
            std::memcpy(made->own_palette, src->own_palette, 1024);
        else
            failed = true;
    }
    if (!failed && src->data && copy_object_data(L, src->data, &made->data)) failed = true;
    // Failures are gathered in one flag so that this single exit frees the layer, which is already
    // linked into the picture, with whatever parts it has received.
    if (failed) {
        layer_free(L, made, 1, nullptr, nullptr, 0);
        return ERR_MEM;
    }
    // The record copy replaced the flag set at creation with the source's, so the wanted one is
    // written again.
    made->hidden = hide;
    return 0;
}

} // namespace

// Works in two passes: the argument is first resolved into a complete list of layers, and only
// then are they freed. Freeing during the walk would pull layers out from under the cursor that
// layer_arg_next keeps, and an error halfway would leave the group partly removed.
int layers_remove_arg(qmVmState *L, int index) {
    displayarrayinfo *d = current_display;
    if (int err = layer_precondition(d)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_NOLAYERS;
    std::vector<qmLayer *> members;
    int cursor = 0;
    do {
        qmLayer *l = nullptr;
        int group = 0;
        if (int err = layer_arg_next(index, L, pic, &l, &cursor, &group)) return err;
        // In a do-while loop, continue jumps to the cursor test, so a step that yields no layer
        // still ends the loop when the cursor is -1.
        if (!l) continue;
        if (int(members.size()) == GROUP_MAX) return ERR_INTERNAL;
        members.push_back(l);
    } while (cursor != -1);
    // Checked for the whole group before the first layer is freed, so a refusal leaves every
    // member in place.
    for (qmLayer *l : members)
        if (async_uses(l)) return ERR_REMADLAYER;
    if (layers_output_kind(d) != OUTPUT_BGPIC) {
        // The damage list is shared by the module, so it is emptied before use and again after the
        // flush. All the freed layers go through this one list, and the flush comes once at the
        // end.
        layers_damage.count = 0;
        for (qmLayer *l : members)
            layer_free(L, l, 0, nullptr, &layers_damage, 1);
        damage_flush(L, &layers_damage);
        layers_damage.count = 0;
    } else {
        for (qmLayer *l : members)
            layer_free(L, l, 0, nullptr, nullptr, 1);
    }
    pic->layers_changed = 1;
    return 0;
}

int layers_swap(qmVmState *L, int a, int b) {
    qmBGPic *pic = layers_current_bgpic();
    if (!pic || a < 1) return ERR_LAYERRANGE;
    qmLayer *la = layer_by_pos(pic, a), *lb = layer_by_pos(pic, b);
    if (!la || !lb) return ERR_LAYERRANGE;
    if (la == lb) return 0;
    swap_nodes(pic, la, lb);
    pic->layers_changed = 1;
    int ba[4], bb[4];
    bounds_of(L, la, ba);
    bounds_of(L, lb, bb);
    if (on_picture(pic, ba[0], ba[1], ba[2], ba[3]) && on_picture(pic, bb[0], bb[1], bb[2], bb[3])) {
        rect_union(&ba[0], &ba[1], &ba[2], &ba[3], bb[0], bb[1], bb[2], bb[3]);
        add_damage_rect(L, ba[0], ba[1], ba[2], ba[3]);
    }
    return 0;
}

// Adds a layer showing an existing object, or a copy of a layer, at a position counted from 1. For
// OBJ_LAYER, id->id is the position of the layer to copy and not an object number. On failure *out
// is null; on success it is the new layer.
int insert_object_layer(qmVmState *L, int position, int type, const qmidinfo *id, int x, int y, int no_redraw,
                        int hidden, int hidden_given, qmLayer **out) {
    if (out) *out = nullptr;
    if (int err = layer_precondition(current_display)) return err;
    if (position < 0) return ERR_INVINSERT;
    if (type < OBJ_BRUSH || type > OBJ_VIDEO) return ERR_WRONGUSAGE;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_NOLAYERS;
    const int n = layer_count(pic);
    // Zero or a position past the end means on top. With 3 layers, 0 and 9 both become 4, while 2
    // stays 2. The result is always a concrete position, which the lookup after the switch needs
    // to find the new layer.
    const int pos = position >= 1 && position <= n + 1 ? position : n + 1;
    switch (type) {
    case OBJ_BRUSH:
    case OBJ_ANIM: {
        const qmDrawTags tags = insert_tags(pos, hidden);
        qmRenderRequest req = {};
        req.L = L;
        req.kind = type;
        req.id = *id;
        req.frame = 0;
        req.x = x, req.y = y;
        req.options = &draw_options_template();
        req.tags = &tags;
        // Drawing is held back here because the redraw is decided once for all types at the end,
        // from no_redraw and the layer's hidden flag.
        req.flags = RENDER_NO_DRAW;
        if (int err = render_object(&req)) return err;
        break;
    }
    case OBJ_TEXTOBJECT: {
        qmTextObject *t = nullptr;
        // The lookup serves only as a check, so an unknown text object fails before a layer is
        // made.
        if (int err = find_text_object(L, id, 0, &t)) return err;
        qmDrawTags tags = insert_tags(pos, hidden);
        if (int err = text_object_display(L, pos, nullptr, id, x, y, &tags, 0, 0)) return err;
        break;
    }
    case OBJ_VIDEO: {
        if (!layer_services.video_insert) return ERR_BADLAYERTYPE;
        const qmDrawTags tags = insert_tags(pos, hidden);
        if (int err = layer_services.video_insert(L, id, x, y, &tags)) return err;
        break;
    }
    case OBJ_LAYER:
        if (int err = copy_layer(L, pic, id->id, pos, hidden, hidden_given)) return err;
        break;
    default: return ERR_WRONGUSAGE;
    }
    qmLayer *made = layer_by_pos(pic, pos);
    if (!made) return ERR_LAYERRANGE;
    if (!no_redraw && !made->hidden) redraw_bounds(L, made);
    if (out) *out = made;
    return 0;
}

// Returns 0 when the name may be used. The limit counts bytes without the terminator, and a name
// of exactly LAYER_NAME_MAX bytes still passes. Pass the layer being renamed as except, or null
// for a new one.
int layer_name_check(qmBGPic *pic, const char *name, const qmLayer *except) {
    if (std::strlen(name) > size_t(LAYER_NAME_MAX)) return ERR_NAMETOOLONG;
    if (layer_name_taken(pic, name, except)) return ERR_NAMEUSED;
    // the layer's own group name counts too
    if (except && except->group[0] && text_compare_nocase(except->group, name) == 0) return ERR_NAMEUSED;
    return 0;
}

// A position of 0 or less means the last layer. An empty string removes the name; a null pointer
// is not accepted, since the first character is read straight away.
int layer_set_name(qmBGPic *pic, int position, const char *name) {
    qmLayer *l = position <= 0 ? layer_last(pic) : layer_by_pos(pic, position);
    if (!l) return ERR_LAYERRANGE;
    if (!*name) {
        qmos_free(l->name);
        l->name = nullptr;
        layer_list_changed();
        return 0;
    }
    // the old name stays until the new one is known to be free
    if (int err = layer_name_check(pic, name, l)) return err;
    const size_t len = std::strlen(name);
    char *copy = static_cast<char *>(qmos_alloc(int(len + 1), 0));
    if (!copy) return ERR_MEM;
    std::memcpy(copy, name, len + 1);
    // The old name is freed only once the copy exists, so running out of memory leaves the layer
    // named as before.
    qmos_free(l->name);
    l->name = copy;
    layer_list_changed();
    return 0;
}

namespace {

// The whole picture composed (layers, no sprites) into the work buffer and kept as the background.
void compose_into_background(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    if (display_services.composite_region)
        display_services.composite_region(L, d, 0, 0, pic->shown_width, pic->shown_height, 1);
    if (d->work_bitmap && d->back_bitmap)
        blit_bitmap(d->work_bitmap, 0, 0, d->back_bitmap, 0, 0, pic->shown_width, pic->shown_height);
}

} // namespace

// Removes all layers, and the order of composing and freeing decides the result. With keep, the
// picture is composed first, so the layers' pixels become part of the background; without it, the
// layers go first and the background is composed without them. A layer in use by async drawing
// stops the call before anything changes.
int layers_clear(qmVmState *L, int keep) {
    displayarrayinfo *d = current_display;
    if (int err = layer_precondition(d)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_NOLAYERS;
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        if (async_uses(l)) return ERR_REMADLAYER;
    const bool selected = layers_output_kind(d) == OUTPUT_BGPIC;
    if (keep && selected && pic != d->bgpic) return ERR_WRONGUSAGE;
    pic->layers_changed = 1;
    if (keep) {
        if (!selected) compose_into_background(L, d, pic);
        layers_free_all(L, pic, 1, 1);
        return 0;
    }
    layers_free_all(L, pic, 1, 1);
    if (!selected) {
        compose_into_background(L, d, pic);
        if (d->back_bitmap)
            refresh_rect(d->back_bitmap, 0, 0, d, 0, 0, pic->shown_width, pic->shown_height, d->back_pens,
                         pic->palette, 0);
    } else if (pic == d->bgpic) {
        // Only the display's own picture needs repainting; clearing any other selected picture
        // changes nothing on screen.
        damage_list_append(&d->damage, 0, 0, pic->shown_width, pic->shown_height, 1);
    }
    return 0;
}

namespace {

// Empty frames of one size and colour; null with *err set on failure (nothing left behind).
qmFrame *empty_frames(const qmEmptyLayer &r, int *err) {
    qmFrame *frames = frames_alloc(r.frames);
    if (!frames) {
        *err = ERR_MEM;
        return nullptr;
    }
    for (int i = 0; i < r.frames; ++i) {
        qmFrame &f = frames[i];
        f.bitmap = alloc_bitmap(r.width, r.height, 0, nullptr);
        *err = !f.bitmap ? ERR_BITMAP : 0;
        // Each later step runs only while *err is 0, so the first failure is the one reported. The
        // bitmap has to come first because the mask is allocated from it.
        if (!*err && r.mask) {
            f.mask = alloc_mask(f.bitmap, r.width, r.height, 0, nullptr, 0);
            if (!f.mask) *err = ERR_ALLOCMASK;
        }
        if (!*err && r.alpha) {
            f.alpha = alloc_alpha(r.width, r.height, 0, nullptr, 0);
            if (!f.alpha) *err = ERR_ALLOCALPHA;
        }
        if (*err) {
            // The whole array is released, including frames the loop has not reached, which relies
            // on frames_alloc handing them out empty.
            frames_free(nullptr, frames, r.frames);
            return nullptr;
        }
        fill_bitmap_rect(f.bitmap, 0, 0, r.width, r.height, r.colour);
        if (f.mask) fill_mask_rect(f.mask, 0, 0, r.width, r.height, r.clear ? MASKINVISIBLE : MASKVISIBLE);
        if (f.alpha) fill_plane_rect(f.alpha, 0, 0, r.width, r.height, r.clear ? 0 : 255);
        f.depth = r.mask || r.alpha ? 32 : 24;
        f.transparent_pen = r.mask ? 0xAFC0DE : -1;
    }
    return frames;
}

} // namespace

// Zero frames makes a brush layer, one or more an anim layer. Mask and alpha exclude each other.
// The object is created first and then rendered as a layer; if rendering fails, the object is
// freed again, so no orphan remains.
int create_empty_layer(qmVmState *L, const qmEmptyLayer *r, int option_index) {
    if (r->frames < 0 || (r->alpha && r->mask)) return ERR_WRONGUSAGE;
    if (r->width <= 0 || r->height <= 0) return ERR_WRONGUSAGE;
    // sizes past the largest image fail as the first image they would make
    const int64_t pixels = int64_t(r->width) * r->height;
    // Both sides can be within their limit while the area is not. The product is taken in 64 bits
    // because 100000 by 100000 is 10000000000, which does not fit in an int.
    if (r->width > QM_MAX_IMAGE_SIDE || r->height > QM_MAX_IMAGE_SIDE || pixels > QM_MAX_IMAGE_PIXELS)
        return ERR_BITMAP;
    qmRenderRequest req = {};
    req.L = L;
    req.x = r->x, req.y = r->y;
    req.option_index = option_index;
    if (r->frames == 0) {
        qmBrushCreate c = {};
        c.width = r->width, c.height = r->height;
        c.colour = r->colour;
        c.transparent_colour = BRUSH_NOCOLOR;
        c.mask = r->mask, c.alpha = r->alpha, c.clear = r->clear;
        qmidinfo id = {0, AUTO_HANDLE};
        qmBrush *b = nullptr;
        if (int err = create_brush(&id, &c, &b)) return err;
        req.kind = OBJ_BRUSH;
        req.id = b->header.id;
        if (int err = render_object(&req)) {
            free_brush(L, &b->header.id, 0);
            return err;
        }
        b->pending_free = 1; // owned by its layer: it goes with it
        return 0;
    }
    int err = 0;
    qmFrame *frames = empty_frames(*r, &err);
    if (!frames) return err;
    qmAnimCreate c = {};
    c.type = ANIMTYPE_RASTER;
    c.width = r->width, c.height = r->height;
    c.frames = frames;
    c.frame_count = r->frames;
    qmidinfo id = {0, AUTO_HANDLE};
    qmAnim *a = nullptr;
    if ((err = anim_create(&id, &c, &a))) {
        // Until anim_create succeeds the frames still belong to this function. Afterwards they
        // belong to the anim, so the later error path frees only the anim.
        frames_free(nullptr, frames, r->frames);
        return err;
    }
    req.kind = OBJ_ANIM;
    req.id = a->header.id;
    req.frame = 0;
    if ((err = render_object(&req))) {
        anim_free(L, &a->header.id, 0);
        return err;
    }
    // Tells layer_modify_frames that this anim may be edited in place, without making a private
    // copy first.
    a->layer_owned = 1;
    a->pending_free = 1; // it goes with its layer
    return 0;
}

// Walks from the last layer to the first, so the topmost hit wins, and returns its position or 0.
// Hidden layers are not skipped. The name returned is the layer's own string, so it must not be
// used after a rename or removal.
int layer_at_pos(qmBGPic *pic, int x, int y, const char **name) {
    *name = "";
    // the layers' shown states lie on the shown images
    double sx = 1, sy = 1;
    display_layer_factors(current_display, &sx, &sy);
    x = geometry_to_shown(x, sx), y = geometry_to_shown(y, sy);
    int pos = layer_count(pic);
    for (qmLayer *l = layer_last(pic); l; l = layer_preceding(l), --pos) {
        const qmLayerState *s = l->shown_state;
        if (!s || l->content_type == OBJ_NOOBJECT) continue;
        // The right and bottom edges are exclusive: x 10 with width 5 covers 10 to 14. The sums
        // are 64-bit so that a layer far out cannot overflow.
        if (x >= s->x && int64_t(x) < int64_t(s->x) + s->width && y >= s->y &&
            int64_t(y) < int64_t(s->y) + s->height) {
            if (l->name) *name = l->name;
            return pos;
        }
    }
    return 0;
}

int layer_set_shadow(qmVmState *L, qmLayer *l, int on, uint32_t colour, double radius, int distance,
                     int direction, double sigma) {
    // Written as negated comparisons so that NaN, which fails every comparison, is rejected too.
    // The values are checked even when the shadow is being switched off.
    if (!(radius >= 1) || distance < 0 || !(sigma > 0) || !std::isfinite(radius) || !std::isfinite(sigma))
        return ERR_WRONGUSAGE;
    if (!on && !l->shadow.on) return 0;
    qmBGPic *pic = layers_current_bgpic();
    if (pic) pic->layers_changed = 1;
    int b[4];
    // The old bounds must be read before the shadow changes. Switching on repaints the union of
    // old and new bounds; switching off repaints the old bounds, which still include the shadow
    // that has to vanish.
    bounds_of(L, l, b);
    layer_drop_caches(l, 1);
    if (on) {
        l->shadow.on = 1;
        l->shadow.color = colour;
        l->shadow.size = distance;
        l->shadow.direction = direction;
        l->shadow.radius = radius;
        l->shadow.sigma = sigma;
        int n[4];
        bounds_of(L, l, n);
        rect_union(&b[0], &b[1], &b[2], &b[3], n[0], n[1], n[2], n[3]);
    } else {
        l->shadow.on = 0;
    }
    add_damage_rect(L, b[0], b[1], b[2], b[3]);
    return 0;
}

// Follows the same steps as layer_set_shadow, with old bounds first, then caches, then the change.
// The size must be positive even when switching off.
int layer_set_border(qmVmState *L, qmLayer *l, int on, uint32_t colour, int size) {
    if (size <= 0) return ERR_WRONGUSAGE;
    if (!on && !l->border.on) return 0;
    qmBGPic *pic = layers_current_bgpic();
    if (pic) pic->layers_changed = 1;
    int b[4];
    bounds_of(L, l, b);
    layer_drop_caches(l, 1 | 2);
    if (on) {
        l->border.on = 1;
        l->border.color = colour;
        l->border.size = size;
        int n[4];
        bounds_of(L, l, n);
        rect_union(&b[0], &b[1], &b[2], &b[3], n[0], n[1], n[2], n[3]);
    } else {
        l->border.on = 0;
    }
    add_damage_rect(L, b[0], b[1], b[2], b[3]);
    return 0;
}

int layer_zpos(qmVmState *L, qmLayer *l, int position) {
    if (position < 0) return ERR_WRONGUSAGE;
    // A zero result skips the redraw, so asking for a position that changes nothing costs no
    // repaint.
    if (layer_set_zpos(l, position)) {
        if (qmBGPic *pic = layers_current_bgpic()) pic->layers_changed = 1;
        redraw_bounds(L, l);
    }
    return 0;
}

// With swap, only two layers change places; otherwise the layer moves and those beyond it shift.
// For A B C D, sending B to the front gives A D C B with swap and A C D B without.
int layer_to_end(qmVmState *L, qmLayer *l, int front, int swap) {
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_LAYERRANGE;
    if (swap) {
        qmLayer *end = front ? layer_last(pic) : layer_first(pic);
        if (!end || end == l) return 0;
        return layers_swap(L, position_of(pic, l), position_of(pic, end));
    }
    return layer_zpos(L, l, front ? 0 : 1);
}

int layer_modify_frames(qmVmState *L, qmLayer *l, int count, int position) {
    if (l->content_type != OBJ_ANIM) return ERR_NOANMLAYER;
    qmAnim *a = nullptr;
    if (int err = find_anim(L, &l->source, &a, FA_PENDING)) return err;
    qmBGPic *pic = layers_current_bgpic();
    int shows = 0;
    // Counts how many layers of the current picture show this anim, including the layer itself.
    for (qmLayer *o = pic ? layer_first(pic) : nullptr; o; o = layer_following(o))
        shows += o->content_type == OBJ_ANIM && same_id(o->source, l->source);
    // An anim that is not owned by a layer, or that several layers show, is copied first and this
    // layer pointed at the copy. Otherwise the change would appear in the user's own anim or in
    // the other layers.
    if (!a->layer_owned || shows > 1) {
        qmidinfo copy = {0, AUTO_HANDLE};
        if (int err = anim_copy(L, a, &copy)) return err;
        l->source = copy;
        if (int err = find_anim(L, &copy, &a, FA_PENDING)) return err;
    }
    a->layer_owned = 1;
    qmLayerState *s = l->shown_state ? l->shown_state : l->source_state;
    const int cur = s && s->frame >= 0 && s->frame < a->frame_count ? s->frame : 0;
    // Frame numbers shift when frames are added or removed, so the current frame is remembered by
    // its pixel buffer. If frame 2 is showing and 3 frames go in before it, the buffer turns up at
    // index 5. The pointer is only compared afterwards, never read through, because its frame may
    // be gone.
    const qmBitmap *noted =
        a->frames ? (a->frames[cur].bitmap ? a->frames[cur].bitmap : a->frames[cur].chunky) : nullptr;
    if (int err = anim_modify_frames(L, &l->source, count, position, 1)) return err;
    if (int err = find_anim(L, &l->source, &a, FA_PENDING)) return err;
    int frame = -1;
    for (int i = 0; noted && i < a->frame_count; ++i)
        if (a->frames[i].bitmap == noted || a->frames[i].chunky == noted) frame = i;
    qmLayerState *states[3];
    // States may share a record, so the distinct ones are collected and all get the same frame
    // number.
    const int n = layer_distinct_states(l, states);
    for (int i = 0; i < n; ++i)
        states[i]->frame = frame < 0 ? 0 : frame;
    // If the noted frame survived, the layer still shows the same image and needs no repaint. If
    // it was removed, the layer falls back to frame 0 and has to be redrawn.
    if (frame < 0) redraw_bounds(L, l);
    return 0;
}

namespace {

const char *content_name(int type) {
    switch (type) {
    case OBJ_BRUSH: return "BRUSH";
    case OBJ_ANIM: return "ANIM";
    case OBJ_NOOBJECT: return "NOOBJECT";
    case OBJ_TEXTOBJECT: return "TEXTOBJECT";
    case OBJ_TEXTOUT: return "TEXTOUT";
    case OBJ_PRINT: return "PRINT";
    case OBJ_BRUSHPART: return "BRUSHPART";
    case OBJ_BGPICPART: return "BGPICPART";
    case OBJ_BOX: return "BOX";
    case OBJ_CIRCLE: return "CIRCLE";
    case OBJ_ELLIPSE: return "ELLIPSE";
    case OBJ_LINE: return "LINE";
    case OBJ_POLYGON: return "POLYGON";
    case OBJ_ARC: return "ARC";
    case OBJ_VECTORPATH: return "VECTORPATH";
    case OBJ_VIDEO: return "VIDEO";
    default: return "";
    }
}

} // namespace

void dump_layers(qmBGPic *pic, int which) {
    console_printf("LAYER SYSTEM INFO - BGPIC: %d (%p)\nsizeof(qmLayer): %d\nLayers: %d\n", pic->header.id.id,
                   pic->header.id.handle, int(sizeof(qmLayer)), layer_count(pic));
    int pos = 1;
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l), ++pos) {
        // Selects the state to print: 2 is shown, 1 is logical, and any other value is source. A
        // layer without that state prints zeros from the static record.
        const qmLayerState *s = which == 2 ? l->shown_state : which == 1 ? l->logical_state : l->source_state;
        static const qmLayerState none = {};
        if (!s) s = &none;
        // In each pair the first number is the given or basis value and the one in brackets is the
        // state's resulting value.
        console_printf(
            "(%d) %s #%d (%p / \"%s\") - X: %d (%d) - Y: %d (%d) - Width: %d (%d) - Height: %d (%d) - "
            "Visible: %d\n",
            pos, content_name(l->content_type), l->source.id, l->source.handle, l->name ? l->name : "",
            s->given_x, s->x, s->given_y, s->y, s->basis_width, s->width, s->basis_height, s->height,
            l->hidden ? 0 : 1);
    }
}
