// The layer list of a background picture: lookups by position, name and group, creation and
// replacement of layers, their release (each distinct state once), and the purge of objects whose
// free was deferred while layers showed them.
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "charset/encoding.h"
#include "display/geometry.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/object.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/layer_table.h"
#include "layers/layers.h"
#include "runtime/command.h"

// Keeps the layers of a background picture as a linked list, back-most first, and answers position
// and name queries through a lookup table where it can, else by walking the list. Creation links a
// new layer in and, when it replaces one, moves over what belongs to the place before the old
// layer is freed. Release works from the states up to the layer: each distinct state once, then
// the layer itself, then a purge of object kinds it may have kept alive. Changes to order or names
// must be reported through layer_list_changed or layer_list_appended. Work that belongs to other
// modules goes through the optional hooks of this table, mostly tested for null before the call.
qmLayerServices layer_services;

namespace {

bool id_equal(const qmidinfo &a, const qmidinfo &b) {
    return a.id == b.id && a.handle == b.handle;
}

bool names_equal(const char *a, const char *b) {
    return text_compare_nocase(a, b) == 0;
}

// Valid only while the list node sits at the very start of qmLayer; moving it inside the struct
// would break every list call here.
qmos_Node *node(qmLayer *layer) {
    return reinterpret_cast<qmos_Node *>(layer);
}

// The palette slot is cleared after the free, so a second release of the same state finds nothing
// there. A null palette argument means the set has none to free.
void free_set(qmImageSet *s, uint32_t **palette) {
    free_image_parts(&s->bitmap, &s->mask, &s->alpha, &s->chunky, nullptr);
    if (palette) {
        qmos_free(*palette);
        *palette = nullptr;
    }
}

// Content types whose layers own their states (the others own none).
bool owns_state(int content_type) {
    return layer_image_kind(content_type) || layer_rendered_kind(content_type);
}

// The purge a layer of the content type calls for after it went; 0 for none.
int purge_kind_of(int content_type) {
    switch (content_type) {
    case OBJ_BRUSH:
    case OBJ_BRUSHPART: return PURGE_BRUSHES;
    case OBJ_ANIM: return PURGE_ANIMS;
    case OBJ_TEXTOBJECT: return PURGE_TEXTOBJECTS;
    case OBJ_BGPICPART: return PURGE_BGPICS;
    case OBJ_VIDEO: return PURGE_VIDEOS;
    default: return 0;
    }
}

// Compares exactly: a scale of 1.0000001 counts as a transformation and makes create_layer build a
// transformed state.
bool is_identity(const double m[4]) {
    return m[0] == 1 && m[1] == 0 && m[2] == 0 && m[3] == 1;
}

} // namespace

// A name is taken by another layer's name or by a non-empty group name of the picture.
bool layer_name_taken(qmBGPic *pic, const char *name, const qmLayer *except) {
    // With a table, layer names are settled by its lookup and the walk below only has to look at
    // groups. Without one, the walk compares both. The layer passed as except may keep its own
    // name or share its own group name.
    const qmLayerTable *t = layer_table(pic);
    if (t && layer_table_find_name(t, name, except)) return true;
    // group names are rare: a walk that passes over the layers without one
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l)) {
        if (l == except) continue;
        if (!t && l->name && names_equal(l->name, name)) return true;
        if (l->group[0] && names_equal(l->group, name)) return true;
    }
    return false;
}

// --- output and lookups ---

int layers_output_kind(const displayarrayinfo *d) {
    // Display, mask and alpha output win over any selection. Otherwise the selected object's type
    // is the answer, with a selected background picture mapped to OUTPUT_BGPIC so that callers
    // compare against one constant.
    if (!d) return 0;
    switch (d->out_kind) {
    case OUTPUT_DISPLAY:
    case OUTPUT_MASK:
    case OUTPUT_ALPHA: return d->out_kind;
    default: {
        // the selection picture stands in front of the selected object and names its type
        const auto *sel = static_cast<const qmBGPic *>(d->selection_state);
        if (!sel) return d->out_kind;
        return sel->target_type == OBJ_BGPIC ? OUTPUT_BGPIC : sel->target_type;
    }
    }
}

// The picture that layer commands act on: the selected one when output goes to a background
// picture, otherwise the display's own. Null without a display or when the display has no picture.
qmBGPic *layers_current_bgpic() {
    displayarrayinfo *d = current_display;
    if (!d) return nullptr;
    if (layers_output_kind(d) == OUTPUT_BGPIC)
        return static_cast<qmBGPic *>(static_cast<qmBGPic *>(d->selection_state)->target);
    return d->bgpic;
}

void layers_install_lookups() {
    // The hooks look up the current picture at each call, so they follow a change of display or
    // selection without being installed again.
    command_find_layer = [](qmVmState *, const char *name) { return layer_find_by_name(layers_current_bgpic(), name); };
    draw_options_layer_count = [](qmVmState *) { return layer_count(layers_current_bgpic()); };
    display_services.display_of_video_layer = [](const qmidinfo &video) -> displayarrayinfo * {
        for (displayarrayinfo *d = display_list; d; d = d->next)
            if (d->bgpic && bgpic_layers_show(d->bgpic, uint64_t(1) << OBJ_VIDEO, &video)) return d;
        return nullptr;
    };
}

// Needs a layer that is still linked, since the picture is found only by following the list. From
// the second of three layers the walk goes to the third, then to the tail slot, whose succ is
// null; subtracting the offsets of that slot and of the list gives the picture's address.
// layer_free therefore calls this before it unlinks the layer.
qmBGPic *layer_picture(qmLayer *layer) {
    static_assert(std::is_standard_layout_v<qmBGPic>);
    // the node after the last layer is the list's tail slot, inside the picture record
    qmos_Node *n = node(layer);
    while (n->succ)
        n = n->succ;
    return reinterpret_cast<qmBGPic *>(reinterpret_cast<char *>(n) - offsetof(qmBGPic, layers) -
                                       offsetof(qmos_List, tail));
}

int layer_count(qmBGPic *pic) {
    int n = 0;
    if (!pic) return 0;
    // Counting uses the table only if it is already up to date and otherwise walks, so a count
    // does not cause a table to be built.
    if (const qmLayerTable *t = layer_table_if_current(pic)) return layer_table_count(t);
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        ++n;
    return n;
}

// Positions start at 1, which leaves 0 free to mean not found, including for a null picture or
// name.
int layer_find_by_name(qmBGPic *pic, const char *name) {
    if (!pic || !name) return 0;
    if (const qmLayerTable *t = layer_table(pic)) return layer_table_find_name(t, name);
    int pos = 1;
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l), ++pos)
        if (l->name && names_equal(l->name, name)) return pos;
    return 0;
}

qmLayer *layer_by_pos(qmBGPic *pic, int n) {
    if (!pic || n <= 0) return nullptr;
    if (const qmLayerTable *t = layer_table_if_current(pic)) return layer_table_at(t, n);
    // the back-most layers are reached in a few steps; others through the table, built once for the
    // lookups until the next change
    constexpr int NEAR = 32;
    // Position 5 with no current table is found by five steps of the walk; position 200 asks for
    // the table first. If no table can be had, the walk serves that case as well.
    if (n > NEAR)
        if (const qmLayerTable *t = layer_table(pic)) return layer_table_at(t, n);
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        if (--n == 0) return l;
    return nullptr;
}

// Searches only the current output picture, so a layer of another picture gives -1. The table
// reports a missing layer as 0, which is turned into the same -1.
int layer_index_of(const qmLayer *layer) {
    qmBGPic *pic = layers_current_bgpic();
    if (!pic || !layer) return -1;
    if (const qmLayerTable *t = layer_table(pic)) {
        const int at = layer_table_position(t, layer);
        return at ? at : -1;
    }
    int pos = 1;
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l), ++pos)
        if (l == layer) return pos;
    return -1;
}

// Bit n of type_bits selects content type n. The range test comes before the shift because
// shifting a 64-bit value by a negative count or by 64 and more is undefined.
bool bgpic_layers_show(qmBGPic *pic, uint64_t type_bits, const qmidinfo *id) {
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        if (l->content_type >= 0 && l->content_type < 64 && (type_bits >> l->content_type & 1) &&
            id_equal(l->source, *id))
            return true;
    return false;
}

// Only the id of what is shown changes. creation_id stays, so layer_remove_object still finds the
// layer by the object it was created from.
void bgpic_layers_retarget(qmBGPic *pic, uint64_t type_bits, const qmidinfo *from, const qmidinfo *to) {
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        if (l->content_type >= 0 && l->content_type < 64 && (type_bits >> l->content_type & 1) &&
            id_equal(l->source, *from))
            l->source = *to;
}

// Turns a script argument, name or number, into a position. Only names are resolved against the
// picture; a number is cut toward zero and handed on, so 2.9 gives 2 and -3 stays -3.
int get_layer_arg(qmVmState *L, int index, qmBGPic *pic, int *position) {
    switch (vm_type(L, index)) {
    case QM_TSTRING: {
        const char *name = vm_to_string(L, index);
        const int pos = layer_find_by_name(pic, name);
        if (!pos) {
            set_error_string(name);
            return ERR_FINDLAYER;
        }
        *position = pos;
        return 0;
    }
    case QM_TNUMBER: {
        // The range is tested on the double, before the cast, because converting an out-of-range
        // value to int is undefined. NaN fails both comparisons and becomes 0.
        const double v = std::trunc(vm_to_number(L, index));
        // out-of-range numbers are left to the caller's range check
        *position = v >= INT32_MIN && v <= INT32_MAX ? int(v) : 0;
        return 0;
    }
    default: set_error_number(index); return ERR_STRORNUM;
    }
}

// Steps through the layers an argument names, one per call, with *cursor as the memory between
// calls. For a group of three, a call with cursor 0 gives the first member and cursor 1, the next
// gives the second and cursor 2, and the third gives the last and cursor -1. A layer's own name is
// tried before group names and ends the iteration at once. The layers must not be reordered
// between calls, as the cursor merely counts members.
int layer_arg_next(int index, qmVmState *L, qmBGPic *pic, qmLayer **layer, int *cursor, int *group) {
    *layer = nullptr;
    *group = 0;
    switch (vm_type(L, index)) {
    case QM_TSTRING: {
        const char *name = vm_to_string(L, index);
        if (const int pos = layer_find_by_name(pic, name)) {
            *layer = layer_by_pos(pic, pos);
            *cursor = -1;
            return 0;
        }
        const int k = *cursor > 0 ? *cursor : 0;
        int seen = 0;
        for (qmLayer *l = layer_first(pic); l; l = layer_following(l)) {
            if (!l->group[0] || !names_equal(l->group, name)) continue;
            // The walk goes on past the wanted member until it meets another one; that is how it
            // knows whether to leave a next cursor or -1.
            if (*layer) {
                // a further member exists
                *cursor = k + 1;
                return 0;
            }
            if (seen++ == k) {
                *layer = l;
                *group = 1;
            }
        }
        if (*layer) {
            *cursor = -1;
            return 0;
        }
        *cursor = -1;
        // Reached when no member has index k, which covers both an unknown name and a cursor
        // beyond the end of the group.
        set_error_string(name);
        return ERR_FINDLAYER;
    }
    case QM_TNUMBER: {
        *cursor = -1;
        const double v = std::trunc(vm_to_number(L, index));
        // Values below 1, above the int range or NaN become 0, for which layer_by_pos returns
        // null, so they end in ERR_LAYERRANGE like a position past the last layer.
        const int n = v >= 1 && v <= INT32_MAX ? int(v) : 0;
        *layer = layer_by_pos(pic, n);
        return *layer ? 0 : ERR_LAYERRANGE;
    }
    default: *cursor = -1; set_error_number(index); return ERR_STRORNUM;
    }
}

// Output to a background picture or the display passes the switch and depends only on whether
// layers are on. Alpha, mask, brush and anim output are refused first, each with its own error.
int layer_precondition(const displayarrayinfo *d) {
    if (!d) return ERR_NOLAYERS;
    switch (layers_output_kind(d)) {
    case OUTPUT_ALPHA: return ERR_SELECTALPHACHANNEL;
    case OUTPUT_MASK: return ERR_SELECTMASK;
    case OBJ_BRUSH: return ERR_SELECTBRUSH;
    case OBJ_ANIM: return ERR_SELECTANIM;
    default: break;
    }
    return d->layers_on ? 0 : ERR_NOLAYERS;
}

// Switches layers on as a side effect when no obstacle is found. Already being on is success
// before any other test, so the restrictions apply only to the moment of switching.
int layers_enable_check(displayarrayinfo *d) {
    if (d->layers_on) return 0;
    if (layer_services.async_active && layer_services.async_active()) return ERR_LAYERSWITCH;
    if (d->double_buffer) return ERR_ENDDOUBLEBUFFER;
    if (layers_output_kind(d) != OUTPUT_DISPLAY) return ERR_LAYERSON;
    // Without the has_sprites hook, a picture with anything in its shown list counts as having
    // sprites.
    if (d->bgpic && (layer_services.has_sprites ? layer_services.has_sprites(d->bgpic) : d->bgpic->shown_list != nullptr))
        return ERR_NOSPRITES;
    d->layers_on = 1;
    return 0;
}

// --- release ---

void layer_state_free_images(qmLayerState *s) {
    // A state holds up to three generations of its picture: the images as given, transformed and
    // filtered. Each has its own palette and is released separately.
    free_set(&s->images, &s->palette);
    free_set(&s->transformed, &s->transformed_palette);
    free_set(&s->filtered, &s->filtered_palette);
    if (s->image_source && layer_services.release_image_source) layer_services.release_image_source(s->image_source);
    s->image_source = nullptr;
    free_image_parts(nullptr, nullptr, &s->border_alpha, &s->border_chunky, nullptr);
    qmos_free(s->border_palette);
    s->border_palette = nullptr;
    free_image_parts(nullptr, nullptr, &s->shadow_alpha, &s->shadow_chunky, nullptr);
    // A clip region is freed only if the state holds a private copy. Otherwise it is borrowed, for
    // example from the picture's clip_region in create_layer, and just the pointer is dropped.
    if (s->clip_private && s->clip && layer_services.free_clip_region) layer_services.free_clip_region(s->clip);
    s->clip = nullptr;
    s->clip_private = 0;
}

// The content type decides ownership, so it must still be the real one when this runs. The
// library's tail goes first, while the rest of the state is intact, and the state's own memory
// last.
void layer_state_free(int content_type, qmLayerState *s) {
    if (!s || !owns_state(content_type)) return; // no content: the state is not this layer's to free
    // text objects keep no tail; printed text, shapes and paths free theirs through their library
    if (layer_rendered_kind(content_type) && content_type != OBJ_TEXTOBJECT && layer_services.free_state_tail)
        layer_services.free_state_tail(content_type, s);
    layer_state_free_images(s);
    qmos_free(s);
}

void layer_free_states(qmVmState *L, qmLayer *layer) {
    // The source, logical and shown pointers often lead to the same state; right after
    // create_layer fills them they are one. Freeing through the pointers directly would release
    // that state three times.
    qmLayerState *states[3];
    const int n = layer_distinct_states(layer, states);
    for (int i = 0; i < n; ++i)
        layer_state_free(layer->content_type, states[i]);
    layer->source_state = layer->logical_state = layer->shown_state = nullptr;
    qmos_free(layer->name);
    layer->name = nullptr;
    // Name lookups are served by the table, so a name that goes away counts as a change even
    // though the layer is still linked.
    layer_list_changed();
    qmos_free(layer->own_palette);
    layer->own_palette = nullptr;
    free_object_data(L, layer->data);
    layer->data = nullptr;
}

void objects_purge_freed(qmVmState *L, int kinds) {
    // Bit i of kinds calls purge slot i, so kinds of 5 runs slots 0 and 2. The clip region sweep
    // follows whatever the bits are.
    for (int i = 0; i < 5; ++i)
        if ((kinds >> i & 1) && layer_services.purge[i]) layer_services.purge[i](L);
    if (layer_services.sweep_clip_regions) layer_services.sweep_clip_regions(L);
}

void layer_free(qmVmState *L, qmLayer *layer, int no_damage, int bounds[4], rectctrlinfo *list,
                int stop_video) {
    // Kept in a local because the content type is masked during the damage step and the purge at
    // the end needs it after the layer's memory is gone.
    const int type = layer->content_type;
    if (bounds || !no_damage) {
        // Bounds must be taken before the states are freed. A NOOBJECT layer has none to measure
        // and reports four zeros.
        int b[4] = {0, 0, 0, 0};
        if (type != OBJ_NOOBJECT) layer_bounds(L, layer, layer->shown_state, &b[0], &b[1], &b[2], &b[3]);
        if (bounds) std::memcpy(bounds, b, sizeof b);
        if (!no_damage && type != OBJ_NOOBJECT) {
            // the layer must not be drawn by the redraw of its own damage
            layer->content_type = OBJ_NOOBJECT;
            if (list)
                damage_list_append(list, b[0], b[1], b[2], b[3], 1);
            else
                add_damage_rect(L, b[0], b[1], b[2], b[3]);
            // The real type has to be back before layer_free_states, which would otherwise treat
            // the states as not owned and leave them allocated.
            layer->content_type = type;
        }
    }
    if (stop_video && type == OBJ_VIDEO && layer_services.stop_video) layer_services.stop_video(L, layer);
    // the button is in the list of the layer's own picture, whichever picture is the output
    if (layer->button && layer_services.delete_button)
        layer_services.delete_button(L, layer_picture(layer), layer);
    layer->button = nullptr;
    layer_free_states(L, layer);
    list_remove(node(layer));
    layer_list_changed();
    qmos_free(layer);
    // The purge comes after unlinking, so this layer no longer counts as showing the object when
    // the deferred frees are examined.
    if (const int kind = purge_kind_of(type)) objects_purge_freed(L, kind);
}

void layers_free_all(qmVmState *L, qmBGPic *pic, int purge, int delete_buttons) {
    // Takes the first layer again each time instead of stepping on, because the layer just handled
    // is freed at the end of the loop body.
    while (qmLayer *l = layer_first(pic)) {
        // the picture itself goes (its free, its purge, shutdown): an async draw object drawing the layer
        // is told, and ends, before the layer is freed under it
        if (layer_services.async_uses && layer_services.async_uses(l) && layer_services.async_layer_gone)
            layer_services.async_layer_gone(L, l);
        if (l->content_type != OBJ_NOOBJECT) {
            if (l->content_type == OBJ_VIDEO && layer_services.stop_video) layer_services.stop_video(L, l);
            layer_free_states(L, l);
        } else {
            // a NOOBJECT layer owns no states, but its name and data are still its own
            qmos_free(l->name);
            qmos_free(l->own_palette);
            free_object_data(L, l->data);
        }
        if (delete_buttons && l->button && layer_services.delete_button) layer_services.delete_button(L, pic, l);
        list_remove(node(l));
        qmos_free(l);
    }
    layer_list_changed();
    pic->layers_changed = 1;
    // One purge for all kinds after the list is empty, rather than one per layer as layer_free
    // does.
    if (purge) objects_purge_freed(L, PURGE_BRUSHES | PURGE_ANIMS | PURGE_TEXTOBJECTS | PURGE_BGPICS | PURGE_VIDEOS);
}

// Removes the n-th layer, counted from the front, that was created from the given object; n of 1
// or less means the front-most match. Finding no such layer is not an error and leaves bounds
// untouched.
int layer_remove_object(qmVmState *L, int content_type, const qmidinfo *id, int n, int no_damage,
                        int bounds[4]) {
    if (int err = layer_precondition(current_display)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return 0;
    for (qmLayer *l = layer_last(pic); l; l = layer_preceding(l)) {
        if (l->content_type != content_type || !id_equal(l->creation_id, *id)) continue;
        if (--n > 0) continue;
        // Unlike layers_free_all, which tells an async draw object that its layer goes, a single
        // removal is refused while one is using the layer.
        if (layer_services.async_uses && layer_services.async_uses(l)) return ERR_REMADLAYER;
        layer_free(L, l, no_damage, bounds, nullptr, 1);
        pic->layers_changed = 1;
        return 0;
    }
    return 0;
}

// --- creation ---

namespace {

// Frees what create_layer was given when it fails before the layer took it.
void free_given(int content_type, const qmImageSet *images, uint32_t *palette, qmLayerState *state) {
    // Works on a copy of the set so that images also held by the state can be struck out; they are
    // freed once, with the state. The caller's own pointers are not cleared.
    qmImageSet set = images ? *images : qmImageSet{};
    if (state) {
        // the state may already hold the images (a caller that prepared it whole)
        auto same = [&](qmBitmap *a, qmBitmap *b) { return a && a == b; };
        if (same(set.bitmap, state->images.bitmap)) set.bitmap = nullptr;
        if (same(set.mask, state->images.mask)) set.mask = nullptr;
        if (same(set.alpha, state->images.alpha)) set.alpha = nullptr;
        if (same(set.chunky, state->images.chunky)) set.chunky = nullptr;
        if (palette && palette == state->palette) palette = nullptr;
        // a state handed over is freed whatever its content type says
        layer_state_free(content_type, state);
        // For content types that own no state, layer_state_free returned without doing anything,
        // so the state is released here.
        if (!owns_state(content_type)) {
            layer_state_free_images(state);
            qmos_free(state);
        }
    }
    free_set(&set, &palette);
}

int insert_position(qmBGPic *pic, qmDrawTags *tags, int insert_pos) {
    // A position in the tags overrides the argument. With 3 layers, 9 is cut to 4 and written back
    // into the tags; since no layer stands at 4, create_layer then appends.
    if (tags && tags->insertpos > 0) {
        const int n = layer_count(pic);
        if (n > 0 && tags->insertpos > n + 1) tags->insertpos = n + 1;
        insert_pos = tags->insertpos;
    }
    return insert_pos;
}

} // namespace

// Takes over images, palette and state whether it succeeds or not: failures before the layer is
// filled go through free_given, a failed transformation frees them with the new layer. The caller
// must not free them afterwards. The new layer is linked before the old one goes, so up to step 12
// a failure can still restore the old layer.
int create_layer(qmVmState *L, int content_type, const qmidinfo *id, int x, int y, int width, int height,
                 const qmDrawOptions *options, qmDrawTags *tags, const qmImageSet *images, uint32_t *palette,
                 qmLayerState *state, int insert_pos, int flags, int depth, int transparent_pen,
                 qmLayer **out) {
    if (out) *out = nullptr;
    displayarrayinfo *d = current_display;
    qmBGPic *pic = layers_current_bgpic();
    if (!d || !pic) {
        free_given(content_type, images, palette, state);
        return ERR_NOLAYERS;
    }
    // names are checked before anything changes
    if (tags && tags->name[0]) {
        // strnlen stops at the end of the array, so a name without a terminator is not read beyond
        // it.
        if (strnlen(tags->name, sizeof tags->name) > size_t(LAYER_NAME_MAX)) {
            free_given(content_type, images, palette, state);
            return ERR_NAMETOOLONG;
        }
        // No layer is excepted here, not even one about to be replaced, and step 9 does not carry
        // a name over.
        if (layer_name_taken(pic, tags->name, nullptr)) {
            free_given(content_type, images, palette, state);
            return ERR_NAMEUSED;
        }
    }
    auto *layer = static_cast<qmLayer *>(qmos_alloc(sizeof(qmLayer), 1));
    if (!state) state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    char *name = nullptr;
    if (layer && state && tags && tags->name[0]) {
        const size_t len = std::strlen(tags->name);
        name = static_cast<char *>(qmos_alloc(int(len + 1), 0));
        if (name) std::memcpy(name, tags->name, len + 1);
    }
    // The three allocations are tested together, before anything is linked, so failure needs no
    // change to the picture undone.
    if (!layer || !state || (tags && tags->name[0] && !name)) {
        qmos_free(layer);
        qmos_free(name);
        free_given(content_type, images, palette, state);
        return ERR_MEM;
    }

    // 1. images and placement
    layer->depth = depth;
    layer->transparent_pen = transparent_pen;
    if (images) {
        // a state that already holds these images keeps them
        if (images->bitmap) state->images.bitmap = images->bitmap;
        if (images->mask) state->images.mask = images->mask;
        if (images->alpha) state->images.alpha = images->alpha;
        if (images->chunky) state->images.chunky = images->chunky;
    }
    // A prepared state may already hold this very palette; freeing it first would leave the state
    // with a dead pointer.
    if (palette && palette != state->palette) {
        qmos_free(state->palette);
        state->palette = palette;
    }
    state->anchored_x = state->given_x;
    state->anchored_y = state->given_y;
    state->x = x;
    state->y = y;
    state->width = width;
    state->height = height;

    // 2. appearance
    if (!tags) {
        qmDrawTags defaults = {};
        copy_default_draw_attrs(&defaults);
        layer->shadow = defaults.shadow;
        layer->border = defaults.border;
    } else {
        layer->transparency = tags->transparency;
        layer->global_transparency = tags->globaltransparency;
        layer->shadow = tags->shadow;
        layer->border = tags->border;
        layer->filters = tags->filters;
        layer->geometric_filters = filters_any_geometric_on(&layer->filters);
        layer->has_filters = filters_any_pixel_on(&layer->filters);
        if (tags->hidden) flags |= LAYER_HIDDEN;
        layer->name = name;
    }
    insert_pos = insert_position(pic, tags, insert_pos);

    // 3, 4. kind, visibility and the global drawing settings
    layer->content_type = content_type;
    layer->hidden = flags & LAYER_HIDDEN ? 1 : 0;
    // Marks a visible layer added to the display's own picture while that picture itself, not the
    // display, is the selected output.
    layer->held_back = !layer->hidden && layers_output_kind(d) == OUTPUT_BGPIC && pic == d->bgpic;
    layer->palette_mode = draw_globals.palette_mode;
    // Pen mode depends on a picture palette; without one the layer falls back to remapping.
    if (layer->palette_mode == PALETTEMODE_PEN && !pic->palette) layer->palette_mode = PALETTEMODE_REMAP;
    layer->draw_pen = draw_globals.draw_pen;
    layer->dither_mode = gfx_dither_mode;

    // 5. states
    layer->source_state = layer->logical_state = layer->shown_state = state;
    // All three roles start on one state and split only when a build step makes another. A new
    // layer borrows the picture's clip region, while a replacement gets the old layer's in step 9.
    if (!(flags & LAYER_REPLACE)) state->clip = pic->clip_region;
    pic->layers_changed = 1;

    // 6. geometry
    if (options) {
        layer->options = *options;
        layer->anchor_x = options->anchorx;
        layer->anchor_y = options->anchory;
        // x and y may differ from the given position, so they are shifted by the anchor's offset
        // rather than set to it. With given_x 100, an offset of 20 and x 200, anchored_x becomes
        // 80 and x 180. Lines keep their coordinates as passed.
        if (content_type != OBJ_LINE) {
            state->anchored_x = layer_coord(state->given_x - layer_anchor_offset(state->basis_width, layer->anchor_x));
            state->anchored_y = layer_coord(state->given_y - layer_anchor_offset(state->basis_height, layer->anchor_y));
            state->x = layer_coord(int64_t(x) + state->anchored_x - state->given_x);
            state->y = layer_coord(int64_t(y) + state->anchored_y - state->given_y);
        }
    } else {
        // the template's values, or the identity before the templates exist
        matrix_identity(layer->options.matrix);
        layer->options.scalex = layer->options.scaley = 1.0;
        copy_default_draw_geometry(&layer->options);
    }

    // 7. what it shows
    if (id) layer->source = layer->creation_id = *id;

    // 8. link
    int needs_damage = 0;
    const int n = layer_count(pic);
    qmLayer *before = insert_pos >= 1 && insert_pos <= n ? layer_by_pos(pic, insert_pos) : nullptr;
    if (before) {
        // The list inserts after a predecessor, so the layer before the target is passed, or null
        // when the target is the back-most one. The new layer then holds the requested position
        // and the target moves up by one.
        list_insert(&pic->layers, node(layer), layer_preceding(before) ? node(layer_preceding(before)) : nullptr);
        needs_damage = !(flags & LAYER_REPLACE);
    } else {
        list_add_tail(&pic->layers, node(layer));
    }
    // An append leaves existing positions as they were, while an insertion shifts the layers from
    // that place on, so the two are reported differently.
    if (before)
        layer_list_changed();
    else
        layer_list_appended(pic, layer);

    // 9. replacement takes over what belongs to the place
    qmLayer *old = flags & LAYER_REPLACE ? before : nullptr;
    bool clip_moved = false;
    if (old) {
        if (layer_services.retarget_buttons) layer_services.retarget_buttons(pic, old, layer);
        state->clip = old->source_state ? old->source_state->clip : nullptr;
        if (old->source_state && old->source_state->clip_private) {
            // the clip region copy moves over with the state that owned it
            state->clip_private = 1;
            old->source_state->clip_private = 0;
            old->source_state->clip = nullptr;
            clip_moved = true;
        }
        layer->no_clip_transform = old->no_clip_transform;
        layer->button = old->button;
        // Button and data are cleared in the old layer as they move, since layer_free would
        // otherwise delete what the new layer now uses.
        old->button = nullptr;
        layer->data = old->data;
        old->data = nullptr;
        layer->palette_mode = old->palette_mode;
        layer->draw_pen = old->draw_pen;
        layer->dither_mode = old->dither_mode;
        layer->has_filters = old->has_filters;
        flags |= LAYER_CALLER_DAMAGE;
    }

    // 10, 11. transformed and scaled states
    if (!is_identity(layer->options.matrix) && layer_services.build_state) {
        if (int err = layer_services.build_state(L, layer, LAYER_PASS_LOGICAL, layer->has_filters, 1)) {
            // Everything lent in step 9 goes back before the new layer is freed. Were data or a
            // private clip region left in it, layer_free_states would free them while the old
            // layer lives on.
            if (old) {
                // give back what the replaced layer lent
                if (layer_services.retarget_buttons) layer_services.retarget_buttons(pic, layer, old);
                old->button = layer->button;
                old->data = layer->data;
                layer->button = nullptr;
                layer->data = nullptr;
                if (clip_moved) {
                    old->source_state->clip = state->clip;
                    old->source_state->clip_private = 1;
                    state->clip = nullptr;
                    state->clip_private = 0;
                }
            }
            list_remove(node(layer));
            layer_list_changed();
            layer_free_states(L, layer);
            qmos_free(layer);
            return err;
        }
        // A transformed layer skips the separate pass for display scaling below.
        flags &= ~LAYER_MAKE_SHOWN;
        if (!(flags & LAYER_CALLER_DAMAGE)) needs_damage = 1;
    }
    double lx = 1, ly = 1;
    display_layer_factors(d, &lx, &ly);
    // A shown state of its own is needed only on the display's picture and only when the display
    // is scaled; at factors of 1 the shared state serves.
    if ((flags & LAYER_MAKE_SHOWN) && pic == d->bgpic && (lx != 1 || ly != 1) && layer_services.build_state)
        layer_services.build_state(L, layer, LAYER_PASS_SHOWN, layer->has_filters, flags & LAYER_CALLER_DAMAGE);

    // 12. the replaced layer goes
    if (old) {
        // Positions are copied role by role. If the new layer still has a single state, the three
        // copies land in it one after another and the old shown position, written last, remains.
        if (flags & LAYER_KEEP_POSITIONS) {
            qmLayerState *from[3] = {old->source_state, old->logical_state, old->shown_state};
            qmLayerState *to[3] = {layer->source_state, layer->logical_state, layer->shown_state};
            for (int i = 0; i < 3; ++i) {
                if (!from[i] || !to[i]) continue;
                to[i]->given_x = from[i]->given_x, to[i]->given_y = from[i]->given_y;
                to[i]->x = from[i]->x, to[i]->y = from[i]->y;
                to[i]->anchored_x = from[i]->anchored_x, to[i]->anchored_y = from[i]->anchored_y;
            }
        }
        if (flags & LAYER_KEEP_FILTERS) {
            layer->geometric_filters = old->geometric_filters;
            layer->filters = old->filters;
            // The filters were exchanged after the states had been built, so the cache has to be
            // made again from the old layer's settings.
            if (layer_services.rebuild_filter_cache) layer_services.rebuild_filter_cache(L, layer);
        }
        if (layer_services.async_layer_gone) layer_services.async_layer_gone(L, old);
        // Frees without damage and without stopping a video. The new layer is already linked, so
        // the purge inside runs with it in the list.
        layer_free(L, old, 1, nullptr, nullptr, 0);
    }

    // 13. damage
    if (!(flags & LAYER_REPLACE) && !layer->hidden) {
        // A plain, borderless, untransformed layer appended at the front adds no damage here.
        // Insertion below others, a transformation, filters, transparency, shadow or border does.
        // Replacements and hidden layers are left out altogether.
        const bool plain = !filters_any_on(&layer->filters) && !layer->transparency && !layer->shadow.on;
        if (!needs_damage && plain) {
            if (layer->border.on) needs_damage = 1;
        } else {
            needs_damage = 1;
        }
        if (needs_damage) {
            int b[4];
            layer_bounds(L, layer, layer->shown_state, &b[0], &b[1], &b[2], &b[3]);
            add_damage_rect(L, b[0], b[1], b[2], b[3]);
        }
    }
    if (out) *out = layer;
    return 0;
}
