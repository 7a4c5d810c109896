// Placement of layers: positions (with anchors, borders and shadows taken into the damage), showing
// and hiding layers and their groups, and the style arguments and frames that SetLayerStyle-like
// commands apply to each named layer.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "display/geometry.h"
#include "display/regions.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "layers/damage.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "runtime/command.h"
#include "runtime/services.h"

namespace {

// Values from 95001 to 104999 stand for an offset around 100000, so 100010 means ten to the right
// or down and 99990 ten to the left or up.
bool relative_value(int v) {
    return v >= 95001 && v <= 104999;
}

} // namespace

// Moves the source and logical states first, derives the shown state from them, then reports one
// rectangle covering the old and new places. That rectangle goes to acc if given, else to list,
// else straight to the output's damage. A layer lacking a source or shown state is left alone.
void layer_set_position(qmVmState *L, qmLayer *layer, int acc[4], int x, int y, int flags,
                        rectctrlinfo *list) {
    qmLayerState *src = layer->source_state, *shown = layer->shown_state;
    if (!src || !shown) return;
    const bool extras = layer->border.on || layer->shadow.on;
    int ob[4] = {0, 0, 0, 0};
    // The old bounds must be read before the move, because layer_bounds works from the shown state
    // that is about to change.
    if (extras) layer_bounds(L, layer, shown, &ob[0], &ob[1], &ob[2], &ob[3]);
    const int old_x = shown->x, old_y = shown->y;

    // A pair of 100000s is a zero offset, so the move is skipped, but the damage below is still
    // reported and a changed hidden flag gets repainted.
    if (!(x == 100000 && y == 100000)) {
        auto absolute = [](int v, int given, bool rel) -> int {
            // The flag is tested before the 100000 range. With a given position of 50, a value of
            // 10 with the flag and 100010 without it both yield 60. The sum is made in 64 bits and
            // clamped to int.
            int64_t r = v;
            if (rel)
                r = int64_t(given) + v;
            else if (relative_value(v))
                r = int64_t(given) + (v - 100000);
            return int(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
        };
        x = absolute(x, src->given_x, flags & LAYERPOS_XREL);
        y = absolute(y, src->given_y, flags & LAYERPOS_YREL);
        // A direct move touches the shown state alone, so the next ordinary move still starts from
        // the source's given position.
        if (flags & LAYERPOS_DIRECT) {
            shown->x = x, shown->y = y;
        } else {
            // source, then the logical state when it is a record of its own
            auto move = [&](qmLayerState *s) {
                // These deltas must be taken before given_x and given_y are overwritten below.
                const int gdx = layer_coord(int64_t(x) - s->given_x),
                          gdy = layer_coord(int64_t(y) - s->given_y);
                const int ax = layer_coord(x - layer_anchor_offset(s->basis_width, layer->anchor_x));
                const int ay = layer_coord(y - layer_anchor_offset(s->basis_height, layer->anchor_y));
                // Shifting by the change of the anchored position keeps any distance between x and
                // anchored_x. With x 140, anchored_x 150 and a new ax of 170, x becomes 160.
                s->x = layer_coord(int64_t(s->x) + ax - s->anchored_x);
                s->y = layer_coord(int64_t(s->y) + ay - s->anchored_y);
                s->anchored_x = ax, s->anchored_y = ay;
                s->given_x = x, s->given_y = y;
                if (layer->content_type == OBJ_LINE && layer_services.move_line)
                    layer_services.move_line(layer, s, gdx, gdy);
            };
            move(src);
            qmLayerState *logical = layer->logical_state;
            if (logical && logical != src) move(logical);
            // A shown state shared with the source or logical state has already been moved, so
            // only a separate record is recomputed.
            if (shown != src && shown != logical && logical) {
                // the shown state sits at the layer factors (none under auto scaling)
                double fx = 1, fy = 1;
                display_layer_factors(current_display, &fx, &fy);
                shown->x = geometry_to_shown(logical->x, fx);
                shown->y = geometry_to_shown(logical->y, fy);
            }
        }
    }
    if (flags & LAYERPOS_NODAMAGE) return;

    // The union spans the gap too: a layer 10 wide going from 0 to 100 damages a width of 110.
    int rx = old_x, ry = old_y, rw = shown->width, rh = shown->height;
    rect_union(&rx, &ry, &rw, &rh, shown->x, shown->y, shown->width, shown->height);
    if (extras) {
        int nb[4];
        layer_bounds(L, layer, shown, &nb[0], &nb[1], &nb[2], &nb[3]);
        rect_union(&rx, &ry, &rw, &rh, ob[0], ob[1], ob[2], ob[3]);
        rect_union(&rx, &ry, &rw, &rh, nb[0], nb[1], nb[2], nb[3]);
    }
    if (rw <= 0 || rh <= 0) return;
    if (acc)
        rect_union(&acc[0], &acc[1], &acc[2], &acc[3], rx, ry, rw, rh);
    else if (list)
        damage_list_append(list, rx, ry, rw, rh, 1);
    else
        add_damage_rect(L, rx, ry, rw, rh);
}

namespace {

// The members of the layer or group at argument 1, all found before anything changes.
int collect_members(qmVmState *L, qmBGPic *pic, std::vector<qmLayer *> *members, int *group) {
    int cursor = 0;
    do {
        qmLayer *l = nullptr;
        // The cursor carries the walk from one call to the next and reads -1 after the last
        // member.
        if (int err = layer_arg_next(1, L, pic, &l, &cursor, group)) return err;
        if (l) members->push_back(l);
    } while (cursor != -1);
    return 0;
}

} // namespace

// Works in two passes: each member's target is computed while all of them still stand at their old
// places, then the hidden flags and positions are set. Moving inside the first pass would disturb
// the group box.
int layers_show_hide(qmVmState *L, int x, int y, int hide) {
    displayarrayinfo *d = current_display;
    if (int err = layer_precondition(d)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_NOLAYERS;
    std::vector<qmLayer *> members;
    std::vector<std::array<int, 2>> place;
    int group = 0;
    try {
        if (int err = collect_members(L, pic, &members, &group)) return err;
        // When hiding, the coordinates reach layer_set_position just as they were given.
        place.assign(members.size(), {x, y});
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }

    // where the members go: one layer for its own size and anchor, a group as one box
    if (!hide) {
        int bx = 0, by = 0, bw = 0, bh = 0;
        for (qmLayer *l : members) {
            const qmLayerState *s = l->source_state;
            if (s)
                rect_union(&bx, &by, &bw, &bh, s->anchored_x, s->anchored_y, std::max(s->basis_width, 1),
                           std::max(s->basis_height, 1));
        }
        auto resolve = [&](int v, int size, double anchor, int vertical) {
            // Relative values stay encoded, so layer_set_position later adds the offset to each
            // layer's own given position.
            if (relative_value(v) || !layer_services.resolve_position) return v;
            return layer_services.resolve_position(v, size, anchor, vertical);
        };
        for (size_t i = 0; i < members.size(); ++i) {
            qmLayer *l = members[i];
            const qmLayerState *s = l->source_state;
            if (!s) continue;
            if (!group) {
                place[i] = {resolve(x, s->basis_width, l->anchor_x, 0),
                            resolve(y, s->basis_height, l->anchor_y, 1)};
                continue;
            }
            // each member keeps its offset from the box
            int px = x, py = y;
            // With the box starting at 20, a member given at 50 and a target of 100, the member
            // lands at 130, still 30 from the box's edge.
            if (!relative_value(x))
                px = int(std::clamp<int64_t>(int64_t(resolve(x, bw, 0, 0)) - bx + s->given_x, INT32_MIN,
                                             INT32_MAX));
            if (!relative_value(y))
                py = int(std::clamp<int64_t>(int64_t(resolve(y, bh, 0, 1)) - by + s->given_y, INT32_MIN,
                                             INT32_MAX));
            place[i] = {px, py};
        }
    }

    pic->layers_changed = 1;
    const bool selected = layers_output_kind(d) == OUTPUT_BGPIC;
    // For a selected background picture the list is null and each move reports its damage
    // directly. Otherwise the rectangles gather here and are flushed once after the last member.
    rectctrlinfo *list = selected ? nullptr : &layers_damage;
    if (list) list->count = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        members[i]->hidden = hide ? 1 : 0;
        layer_set_position(L, members[i], nullptr, place[i][0], place[i][1], 0, list);
    }
    if (list) {
        damage_flush(L, list);
        list->count = 0;
    }
    return 0;
}

// Arguments come in pairs of a layer or group and its style table, and a last argument without a
// partner is ignored: a count of 5 handles pairs 1 and 3.
int layers_set_style_args(int count, qmVmState *L, int no_flush) {
    displayarrayinfo *d = current_display;
    if (int err = layer_precondition(d)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_NOLAYERS;
    layers_damage.count = 0;
    // Collects what apply_style reports over all the layers, for the single purge at the end.
    int kinds = 0;
    for (int i = 1; i + 1 <= count; i += 2) {
        int cursor = 0;
        do {
            qmLayer *l = nullptr;
            int group = 0;
            if (int err = layer_arg_next(i, L, pic, &l, &cursor, &group)) return err;
            if (l && layer_services.apply_style)
                if (int err = layer_services.apply_style(L, l, i + 1, &kinds)) return err;
        } while (cursor != -1);
    }
    bool whole_display = false;
    // The whole picture is searched, not just the styled layers. One layer with such an effect
    // holds back the partial flush, and the rectangles then stay in layers_damage.
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        whole_display |= l->whole_display_effect != 0;
    if (!no_flush && layers_output_kind(d) != OUTPUT_BGPIC && !whole_display) {
        damage_flush(L, &layers_damage);
        layers_damage.count = 0;
    }
    objects_purge_freed(L, kinds);
    pic->layers_changed = 1;
    return 0;
}

// Packs the position and frame into a temporary table, so the change takes the same apply_style
// path as a style command.
int layer_set_pos_frame(qmVmState *L, qmLayer *layer, int x, int y, int frame, int no_flush) {
    displayarrayinfo *d = current_display;
    if (int err = layer_precondition(d)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic || !layer_services.apply_style) return 0;
    const int top = vm_get_top(L);
    vm_new_table(L);
    table_put_int(L, "x", x);
    table_put_int(L, "y", y);
    table_put_int(L, "frame", frame);
    layers_damage.count = 0;
    int kinds = 0;
    const int err = layer_services.apply_style(L, layer, vm_get_top(L), &kinds);
    // Restoring the stack before the error check drops the table on both outcomes.
    vm_set_top(L, top);
    if (err) return err;
    bool whole_display = false;
    for (qmLayer *l = layer_first(pic); l; l = layer_following(l))
        whole_display |= l->whole_display_effect != 0;
    if (!no_flush && layers_output_kind(d) != OUTPUT_BGPIC && !whole_display) {
        damage_flush(L, &layers_damage);
        layers_damage.count = 0;
    }
    objects_purge_freed(L, kinds);
    pic->layers_changed = 1;
    return 0;
}
