// The redraw of damage: the rectangles of a damage list (display/regions.h), merged once where they
// touch, are each recomposed from the background and the layers and brought to the window; and the
// held rectangles that several commands in a row add to.
#include "layers/damage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "display/display_blit.h"
#include "display/geometry.h"
#include "display/picture.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "gfx/blit.h"
#include "gfx/clip.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "runtime/command.h"
#include "runtime/services.h"

rectctrlinfo layers_damage = {nullptr, 0, 0};
void (*layers_free_move_lists)() = nullptr;

// --- lists ---

void add_damage_rect(qmVmState *L, int x, int y, int width, int height) {
    displayarrayinfo *d = current_display;
    if (!d) return;
    if (d->out_kind == OUTPUT_DISPLAY) {
        refresh_region(L, x, y, width, height, 0);
        return;
    }
    if (layers_output_kind(d) == OUTPUT_BGPIC) damage_list_append(&d->damage, x, y, width, height, 1);
}

void display_mark_dirty(int x, int y, int width, int height) {
    displayarrayinfo *d = current_display;
    if (!d || !d->bgpic) return;
    rectctrlinfo &list = d->damage;
    if (x <= 0 && y <= 0 && width >= d->bgpic->logical_width && height >= d->bgpic->logical_height) {
        list.count = list.capacity;
        return;
    }
    if (list.count >= list.capacity) return; // already a full refresh
    damage_list_append(&list, x, y, width, height, 0);
}

namespace {

// The parts of r outside cut (up to four: the rows above and below, then left and right of it).
void subtract(const qmrect2 &r, const qmrect2 &cut, std::vector<qmrect2> *out) {
    if (!corner_rects_overlap(r, cut)) {
        out->push_back(r);
        return;
    }
    int y1 = r.y1, y2 = r.y2;
    if (cut.y1 > r.y1) out->push_back({r.x1, r.y1, r.x2, cut.y1 - 1}), y1 = cut.y1;
    if (cut.y2 < r.y2) out->push_back({r.x1, cut.y2 + 1, r.x2, r.y2}), y2 = cut.y2;
    if (cut.x1 > r.x1) out->push_back({r.x1, y1, cut.x1 - 1, y2});
    if (cut.x2 < r.x2) out->push_back({cut.x2 + 1, y1, r.x2, y2});
}

constexpr size_t MAX_PIECES = 64; // beyond this an entry is recomposed whole
// Entries whose areas add up to this share of the picture are recomposed as one rectangle.
constexpr int64_t WHOLE_SHARE_NUM = 3, WHOLE_SHARE_DEN = 4;

void refresh_corners(qmVmState *L, const qmrect2 &r) {
    const int64_t w = int64_t(r.x2) - r.x1 + 1, h = int64_t(r.y2) - r.y1 + 1;
    if (w > 0 && h > 0 && fits_int32(w) && fits_int32(h)) refresh_region(L, r.x1, r.y1, int(w), int(h), 0);
}

// Recomposes each entry not merged away without what earlier entries recomposed, so that no pixel is
// composed twice (the pixels are the same): entries that only met after the merging pass grew them
// still overlap, and held rectangles overlap where moves cross.
void refresh_disjoint(qmVmState *L, const qmrect2 *rects, int count) {
    std::vector<qmrect2> pieces, next;
    for (int i = 0; i < count; ++i) {
        const qmrect2 &r = rects[i];
        if (r.x1 == RECT_MERGED) continue;
        bool split = false;
        try {
            pieces.assign(1, r);
            for (int j = 0; j < i && !pieces.empty() && pieces.size() <= MAX_PIECES; ++j) {
                const qmrect2 &done = rects[j];
                if (done.x1 == RECT_MERGED || !corner_rects_overlap(r, done)) continue;
                next.clear();
                for (const qmrect2 &p : pieces)
                    subtract(p, done, &next);
                pieces.swap(next);
                split = true;
            }
        } catch (const std::bad_alloc &) {
            split = false;
        }
        if (!split || pieces.size() > MAX_PIECES) {
            refresh_corners(L, r);
            continue;
        }
        for (const qmrect2 &p : pieces)
            refresh_corners(L, p);
    }
}

} // namespace

void damage_flush(qmVmState *L, rectctrlinfo *list) {
    if (!list) return;
    merge_damage_rects(list);
    // Entries that together reach most of the picture cost more apart (each recomposed on its own, cut
    // around the others, in many short rows) than one recomposition of the rectangle that holds them
    // all; the pixels are the same.
    if (const displayarrayinfo *d = current_display; d && d->bgpic) {
        int64_t sum = 0, x1 = INT64_MAX, y1 = INT64_MAX, x2 = INT64_MIN, y2 = INT64_MIN;
        for (int i = 0; i < list->count; ++i) {
            const qmrect2 &r = list->rects[i];
            if (r.x1 == RECT_MERGED) continue;
            sum += (int64_t(r.x2) - r.x1 + 1) * (int64_t(r.y2) - r.y1 + 1);
            x1 = std::min<int64_t>(x1, r.x1), y1 = std::min<int64_t>(y1, r.y1);
            x2 = std::max<int64_t>(x2, r.x2), y2 = std::max<int64_t>(y2, r.y2);
        }
        const int64_t picture = int64_t(d->bgpic->shown_width) * d->bgpic->shown_height;
        if (sum > 0 && picture > 0 && sum * WHOLE_SHARE_DEN >= picture * WHOLE_SHARE_NUM && fits_int32(x1) &&
            fits_int32(y1) && fits_int32(x2) && fits_int32(y2)) {
            refresh_corners(L, {int(x1), int(y1), int(x2), int(y2)});
            return;
        }
    }
    refresh_disjoint(L, list->rects, list->count);
}

void refresh_region(qmVmState *L, int x, int y, int width, int height, int flags) {
    displayarrayinfo *d = current_display;
    if (!d || !d->bgpic) return;
    qmBGPic *pic = d->bgpic;
    const int64_t pw = pic->shown_width, ph = pic->shown_height;
    int64_t x0 = x, y0 = y, x1 = int64_t(x) + width, y1 = int64_t(y) + height;
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x1, pw), y1 = std::min(y1, ph);
    if (x1 <= x0 || y1 <= y0) return;
    const int cx = int(x0), cy = int(y0), cw = int(x1 - x0), ch = int(y1 - y0);
    // Without layers the work buffer only carries each composition to the screen (whoever reads it
    // composes first): where the display allows, the pixels are composed on the screen itself.
    if (!d->layers_on && d->out_kind == OUTPUT_DISPLAY && d->work_bitmap && !d->work_pens &&
        display_services.composite_region && display_direct_screen(d, pic->shown_width, pic->shown_height)) {
        display_services.composite_region(L, d, cx, cy, cw, ch, flags | COMPOSE_SCREEN);
        display_screen_changed(d, cx, cy, cw, ch);
        return;
    }
    if (display_services.composite_region) display_services.composite_region(L, d, cx, cy, cw, ch, flags);
    // without a work buffer there is nothing to copy (an empty source would draw as a colour)
    if (!d->work_bitmap && !d->work_pens) return;
    draw_image(L, d->work_bitmap, cx, cy, nullptr, nullptr, nullptr, 0, cx, cy, cw, ch, pic->shown_width,
               pic->shown_height, pic->shown_width, pic->shown_height, DRAW_NOCLIPREGION | DRAW_NOSPRITES,
               nullptr, nullptr, d->work_pens, pic->palette, -1, PALETTEMODE_PEN, -1, -1, nullptr);
}

// --- held rectangles ---

int (*refresh_hold_command)(qmVmState *L) = nullptr;

namespace {

// Beyond this many rectangles that none of the others absorbs, the held ones are finished first.
constexpr int HELD_MAX = 256;

struct HeldRects {
    displayarrayinfo *display = nullptr; // null: nothing held
    int count = 0;
    qmrect2 rects[HELD_MAX];
};
HeldRects held;

int64_t corner_area(const qmrect2 &r) {
    return (int64_t(r.x2) - r.x1 + 1) * (int64_t(r.y2) - r.y1 + 1);
}

// Joins two held rectangles into their bounding box wherever the box is no larger than the two
// together, until no pair joins. Moves that cross or crowd together then cost one composition of
// their box, each sprite drawn whole once, instead of many slivers that each draw every sprite over
// them; the box holds pixels that did not change, recomposed to what they were.
void join_crowded(qmrect2 *rects, int count) {
    for (bool joined = true; joined;) {
        joined = false;
        for (int i = 0; i < count; ++i) {
            qmrect2 &a = rects[i];
            if (a.x1 == RECT_MERGED) continue;
            for (int j = i + 1; j < count; ++j) {
                qmrect2 &b = rects[j];
                // apart or only touching, the box is larger than the two (and the held rectangles
                // that share a side have already been joined)
                if (b.x1 == RECT_MERGED || !corner_rects_overlap(a, b)) continue;
                const qmrect2 box = {std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2),
                                     std::max(a.y2, b.y2)};
                if (corner_area(box) > corner_area(a) + corner_area(b)) continue;
                a = box;
                b.x1 = RECT_MERGED;
                joined = true;
            }
        }
    }
}

void finish_held(qmVmState *L) {
    displayarrayinfo *d = held.display;
    vm_command_prelude = nullptr;
    display_content.held_flush = nullptr;
    if (!d) return;
    // taken out first: the copies to the window come back here through display_blit
    const int count = held.count;
    qmrect2 rects[HELD_MAX];
    std::memcpy(rects, held.rects, sizeof(qmrect2) * size_t(count));
    held.display = nullptr, held.count = 0;
    displayarrayinfo *const was = current_display;
    current_display = d;
    join_crowded(rects, count);
    refresh_disjoint(L ? L : program_main_state, rects, count);
    current_display = was;
}

void prelude(qmVmState *L, int (*command)(qmVmState *)) {
    if (command != refresh_hold_command) finish_held(L);
}

// b takes in a: a lies inside b, or the two share a full side's extent and touch or overlap along it,
// so that their bounding box holds no pixel outside them (nothing is recomposed that was not changed).
bool absorb(qmrect2 *b, const qmrect2 &a) {
    if (a.x1 >= b->x1 && a.x2 <= b->x2 && a.y1 >= b->y1 && a.y2 <= b->y2) return true;
    const bool rows = a.y1 == b->y1 && a.y2 == b->y2 && int64_t(a.x1) <= int64_t(b->x2) + 1 &&
                      int64_t(b->x1) <= int64_t(a.x2) + 1;
    const bool columns = a.x1 == b->x1 && a.x2 == b->x2 && int64_t(a.y1) <= int64_t(b->y2) + 1 &&
                         int64_t(b->y1) <= int64_t(a.y2) + 1;
    if (!rows && !columns) return false;
    *b = {std::min(a.x1, b->x1), std::min(a.y1, b->y1), std::max(a.x2, b->x2), std::max(a.y2, b->y2)};
    return true;
}

} // namespace

void refresh_region_held(qmVmState *L, int x, int y, int width, int height) {
    displayarrayinfo *d = current_display;
    if (!d || !d->bgpic || d->out_kind != OUTPUT_DISPLAY || !refresh_hold_command) {
        refresh_region(L, x, y, width, height, 0);
        return;
    }
    if (held.display && held.display != d) finish_held(L);
    const qmBGPic *pic = d->bgpic;
    const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(x) + width, pic->shown_width);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + height, pic->shown_height);
    if (x1 <= x0 || y1 <= y0) return;
    const qmrect2 r = {int(x0), int(y0), int(x1 - 1), int(y1 - 1)};
    // the latest rectangles first: a moving sprite's last one usually takes the new one in
    for (int i = held.count - 1; i >= 0; --i)
        if (absorb(&held.rects[i], r)) return;
    if (held.count == HELD_MAX) finish_held(L);
    held.display = d;
    held.rects[held.count++] = r;
    vm_command_prelude = prelude;
    display_content.held_flush = finish_held;
}

int layers_damage_init() {
    if (layers_damage.rects) return 0;
    layers_damage.rects = static_cast<qmrect2 *>(qmos_alloc(DAMAGE_GROWTH * int(sizeof(qmrect2)), 0));
    if (!layers_damage.rects) return ERR_MEM;
    layers_damage.capacity = DAMAGE_GROWTH;
    layers_damage.count = 0;
    return 0;
}

void layers_shutdown() {
    if (layers_free_move_lists) layers_free_move_lists();
    qmos_free(layers_damage.rects);
    layers_damage = {nullptr, 0, 0};
}

// --- layers ---

namespace {

bool part_offset_type(int t) {
    return t == OBJ_BRUSHPART || t == OBJ_BGPICPART || t == OBJ_VIDEO;
}

// {x, y, w, h} from 64-bit values; false when it leaves the int range or is empty.
bool make_rect(int64_t x, int64_t y, int64_t w, int64_t h, int *ox, int *oy, int *ow, int *oh) {
    if (w <= 0 || h <= 0 || !fits_int32(x) || !fits_int32(y) || !fits_int32(w) || !fits_int32(h) ||
        !fits_int32(x + w) || !fits_int32(y + h))
        return false;
    *ox = int(x), *oy = int(y), *ow = int(w), *oh = int(h);
    return true;
}

// The work buffer's rectangle brought to the window (the copy of a redraw).
void work_to_screen(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, int x, int y, int w, int h) {
    draw_image(L, d->work_bitmap, x, y, nullptr, nullptr, nullptr, 0, x, y, w, h, pic->shown_width,
               pic->shown_height, pic->shown_width, pic->shown_height, DRAW_NOCLIPREGION | DRAW_NOSPRITES,
               nullptr, nullptr, d->work_pens, pic->palette, -1, PALETTEMODE_PEN, -1, -1, nullptr);
}

// Whether s is a layer's shown state kept as a record of its own: the layer-scaled images.
bool shown_of_its_own(const qmLayer *layer, const qmLayerState *s) {
    return s && s == layer->shown_state && s != layer->logical_state && s != layer->source_state;
}

} // namespace

void layer_state_factors(const displayarrayinfo *d, const qmLayer *layer, const qmLayerState *s, double *sx,
                         double *sy) {
    *sx = *sy = 1;
    if (shown_of_its_own(layer, s)) display_layer_factors(d, sx, sy);
}

void layer_state_matrix(const displayarrayinfo *d, const qmLayer *layer, const qmLayerState *s,
                        double out[4]) {
    if (shown_of_its_own(layer, s))
        display_shown_matrix(d, layer->options.matrix, out);
    else
        std::memcpy(out, layer->options.matrix, 4 * sizeof(double));
}

int border_transform_offset(const double m[4], int width, int height, int border_size) {
    const int64_t w2 = int64_t(width) + 2 * int64_t(border_size),
                  h2 = int64_t(height) + 2 * int64_t(border_size);
    if (!fits_int32(w2) || !fits_int32(h2) || !fits_int32(-int64_t(border_size))) return border_size;
    int inner = 0, outer = 0;
    transformed_bounds(0, 0, width, height, 0.5, 0.5, m, &inner, nullptr, nullptr, nullptr);
    transformed_bounds(-border_size, -border_size, int(w2), int(h2), 0.5, 0.5, m, &outer, nullptr, nullptr,
                       nullptr);
    return inner - outer;
}

void layer_border_rect(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, qmLayer *layer, qmLayerState *s,
                       int *x, int *y, int *width, int *height) {
    *x = s->x, *y = s->y, *width = s->width, *height = s->height;
    if (layer_services.border_image && layer_services.border_image(L, d, pic, layer, s, x, y, width, height))
        return;
    if (s->border_alpha || s->border_chunky) {
        make_rect(int64_t(s->x) - s->border_x, int64_t(s->y) - s->border_y, s->border_width, s->border_height,
                  x, y, width, height);
        return;
    }
    // no builder yet: the rectangle the border image will have
    double scaled[4];
    layer_state_matrix(d, layer, s, scaled);
    int b = layer->border.size;
    if (!(scaled[0] == 1 && scaled[1] == 0 && scaled[2] == 0 && scaled[3] == 1))
        b = border_transform_offset(scaled, s->width, s->height, b);
    make_rect(int64_t(s->x) - b, int64_t(s->y) - b, int64_t(s->width) + 2 * int64_t(b),
              int64_t(s->height) + 2 * int64_t(b), x, y, width, height);
}

void layer_shadow_rect(qmVmState *L, displayarrayinfo *d, qmBGPic *pic, qmLayer *layer, qmLayerState *s,
                       int *x, int *y, int *width, int *height) {
    int bx = s->x, by = s->y, bw = s->width, bh = s->height;
    if (layer->border.on) layer_border_rect(L, d, pic, layer, s, &bx, &by, &bw, &bh);
    *x = bx, *y = by, *width = bw, *height = bh;
    const double radius = layer->shadow.radius;
    int64_t grow = radius > 0 && radius < 1e6 ? int64_t(radius) : 0;
    bool hard;
    if (layer_services.shadow_hard_edged) {
        hard = layer_services.shadow_hard_edged(L, d, layer, s);
    } else {
        const bool chunky = s->images.chunky || s->transformed.chunky || s->filtered.chunky;
        hard = d && d->work_pens && chunky && layer->palette_mode == PALETTEMODE_PEN &&
               layer_rendered_kind(layer->content_type);
    }
    if (hard) grow = 0;
    // the offset lies on the state's images: the shown ones at the display's scale, the picture's not
    double sx = 1, sy = 1;
    layer_state_factors(d, layer, s, &sx, &sy);
    const double dist = layer->shadow.size;
    const int64_t dy = geometry_to_shown(dist, sy), dx = geometry_to_shown(dist, sx);
    int64_t ox = 0, oy = 0;
    switch (layer->shadow.direction) {
    case 0: oy = -dy; break;
    case 1: oy = -dy, ox = dx; break;
    case 2: ox = dx; break;
    case 3: oy = dy, ox = dx; break;
    case 4: oy = dy; break;
    case 5: oy = dy, ox = -dx; break;
    case 6: ox = -dx; break;
    case 7: oy = -dy, ox = -dx; break;
    default: break;
    }
    make_rect(int64_t(bx) - grow + ox, int64_t(by) - grow + oy, int64_t(bw) + 2 * grow,
              int64_t(bh) + 2 * grow, x, y, width, height);
}

void layer_bounds(qmVmState *L, qmLayer *layer, qmLayerState *s, int *x, int *y, int *width, int *height) {
    *x = *y = *width = *height = 0;
    if (!s) return;
    *x = s->x, *y = s->y, *width = s->width, *height = s->height;
    displayarrayinfo *d = current_display;
    qmBGPic *pic = layers_current_bgpic();
    int ex, ey, ew, eh;
    if (layer->border.on) {
        layer_border_rect(L, d, pic, layer, s, &ex, &ey, &ew, &eh);
        rect_union(x, y, width, height, ex, ey, ew, eh);
    }
    if (layer->shadow.on) {
        layer_shadow_rect(L, d, pic, layer, s, &ex, &ey, &ew, &eh);
        rect_union(x, y, width, height, ex, ey, ew, eh);
    }
}

int layer_is_topmost(qmBGPic *pic, qmLayer *layer) {
    const qmLayerState *s = layer->shown_state;
    if (!pic || !s) return 0;
    for (qmLayer *l = layer_following(layer); l; l = layer_following(l)) {
        if (l->content_type == OBJ_NOOBJECT || l->hidden || l->held_back || !l->shown_state) continue;
        // a later layer's shadow or border covers as much as its body
        int x, y, w, h;
        layer_bounds(nullptr, l, l->shown_state, &x, &y, &w, &h);
        if (rects_overlap(s->x, s->y, s->width, s->height, x, y, w, h)) return 0;
    }
    return 1;
}

void layer_add_damage(qmVmState *L, rectctrlinfo *list, qmLayer *layer, qmLayerState *s) {
    int x, y, w, h;
    layer_bounds(L, layer, s, &x, &y, &w, &h);
    damage_list_append(list, x, y, w, h, 1);
}

void layer_show_new_top(qmVmState *L, displayarrayinfo *d, qmBGPic *pic) {
    qmLayer *top = pic ? layer_last(pic) : nullptr;
    if (!d || !top) return;
    if (d->out_kind == OUTPUT_DISPLAY)
        layer_refresh(L, top, 1);
    else
        layer_add_damage(L, &d->damage, top, top->shown_state);
}

int layer_refresh(qmVmState *L, qmLayer *layer, int content_only) {
    displayarrayinfo *d = current_display;
    if (!d || layer->content_type == OBJ_NOOBJECT) return 0;
    qmLayerState *s = layer->shown_state;
    if (!s) return 0;
    // a held-back layer is never drawn straight: its damage waits in the list for the selection's end;
    // a shown border or shadow reaches past the image, so the whole of it is composed
    const bool extras = !layer->hidden && (layer->border.on || layer->shadow.on);
    if (!content_only || layer->held_back || extras) {
        int x, y, w, h;
        layer_bounds(L, layer, s, &x, &y, &w, &h);
        add_damage_rect(L, x, y, w, h);
        return 0;
    }
    if (layer->hidden) return 0;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return 0;

    qmImageSet set = s->images;
    const uint32_t *palette = s->palette;
    int depth = 0, pen = -1, iw = s->width, ih = s->height;
    if (layer_services.get_image) {
        if (int err = layer_services.get_image(L, layer, s, -1, 3, &set, &palette, &depth, &pen, &iw, &ih))
            return err;
    }
    // the filtered cache and a transformed image are of the part alone
    auto is = [&](const qmImageSet &c) {
        return set.bitmap ? set.bitmap == c.bitmap : set.chunky && set.chunky == c.chunky;
    };
    int sx = 0, sy = 0, dx = s->x, dy = s->y, w = s->width, h = s->height;
    if (part_offset_type(layer->content_type) && !is(s->filtered) && !is(s->transformed))
        sx = s->part_x, sy = s->part_y;
    if (s->clip) {
        // the region's bounds cut the placed rectangle; the source moves with its left and top edges
        int cx = dx, cy = dy, cw = w, ch = h;
        rect_clip(s->clip->x, s->clip->y, s->clip->width, s->clip->height, &cx, &cy, &cw, &ch);
        if (cw <= 0 || ch <= 0) return 0;
        sx += cx - dx, sy += cy - dy, dx = cx, dy = cy, w = cw, h = ch;
    }
    if (!clip_blit64(sx, sy, dx, dy, w, h, iw, ih, pic->shown_width, pic->shown_height)) return 0;

    // Only an image that covers its whole rectangle may skip composition: a mask or a transparent pen
    // would leave the old content visible where the new image is clear.
    const bool opaque =
        (set.bitmap || set.chunky) && !set.mask && !set.alpha && !(set.chunky && !set.bitmap && pen >= 0);
    const bool quick = layers_output_kind(d) == OUTPUT_DISPLAY && opaque && !(s->clip && s->clip->shape) &&
                       !layer->transparency && !d->back_pens && d->work_bitmap &&
                       layer_is_topmost(pic, layer);
    if (quick) {
        // through the work buffer, so that it keeps showing what the window shows
        draw_image(L, set.bitmap, sx, sy, d->work_bitmap, d->work_pens, pic->palette, pic->depth, dx, dy, w,
                   h, iw, ih, pic->shown_width, pic->shown_height, DRAW_TARGETONLY | DRAW_NOSPRITES, nullptr,
                   nullptr, set.chunky, palette, pen,
                   layer->remap_override ? PALETTEMODE_REMAP : layer->palette_mode, layer->draw_pen,
                   layer->dither_mode, s->clip);
        work_to_screen(L, d, pic, dx, dy, w, h);
        return 0;
    }
    add_damage_rect(L, dx, dy, w, h);
    return 0;
}
