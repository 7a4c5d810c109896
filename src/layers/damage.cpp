// Damage lists and the redraw of regions: rectangles are recorded with inclusive corners, merged
// once where they touch, and each remaining one is recomposed from the background and the layers
// and brought to the window. Also the rectangle helpers shared by layers, sprites and effects.
#include "layers/damage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "display/display_blit.h"
#include "draw/clip.h"
#include "draw/draw_image.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "layers/layers.h"
#include "objects/bgpic.h"
#include "runtime/command.h"
#include "runtime/services.h"

rectctrlinfo layers_damage = {nullptr, 0, 0};
void (*layers_free_move_lists)() = nullptr;

namespace {

bool fits(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// The corners of {x, y, w, h}; false for an empty rectangle or one whose corners leave the int range.
bool corners(int x, int y, int w, int h, qmrect2 *out) {
    if (w <= 0 || h <= 0) return false;
    const int64_t x2 = int64_t(x) + w - 1, y2 = int64_t(y) + h - 1;
    if (!fits(x2) || !fits(y2)) return false;
    *out = {x, y, int(x2), int(y2)};
    return true;
}

} // namespace

// --- lists ---

int damage_list_append(rectctrlinfo *list, int x, int y, int width, int height, int grow) {
    qmrect2 r;
    if (!list || !corners(x, y, width, height, &r)) return 0;
    if (list->count >= list->capacity) {
        if (!grow) return 0;
        const int64_t capacity = int64_t(list->capacity) + DAMAGE_GROWTH;
        const int64_t bytes = capacity * int64_t(sizeof(qmrect2));
        if (bytes > INT32_MAX) return 0;
        auto *rects = static_cast<qmrect2 *>(qmos_alloc(int(bytes), 0));
        if (!rects) return 0; // the list keeps what it had; this rectangle is lost
        if (list->count > 0) std::memcpy(rects, list->rects, size_t(list->count) * sizeof(qmrect2));
        qmos_free(list->rects);
        list->rects = rects;
        list->capacity = int(capacity);
    }
    list->rects[list->count++] = r;
    return 1;
}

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

void merge_damage_rects(rectctrlinfo *list) {
    if (!list) return;
    const int n = list->count;
    qmrect2 *r = list->rects;
    for (int i = 0; i < n; ++i) {
        qmrect2 &a = r[i];
        if (a.x1 == RECT_MERGED) continue;
        for (int j = 0; j < n; ++j) {
            if (j == i) continue;
            qmrect2 &b = r[j];
            if (b.x1 == RECT_MERGED) continue;
            // touching with no pixel between counts, corners included; 64-bit differences
            if (int64_t(b.x1) - a.x2 <= 1 && int64_t(a.x1) - b.x2 <= 1 && int64_t(b.y1) - a.y2 <= 1 &&
                int64_t(a.y1) - b.y2 <= 1) {
                a = {std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
                b.x1 = RECT_MERGED;
            }
        }
    }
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
    if (w > 0 && h > 0 && fits(w) && fits(h)) refresh_region(L, r.x1, r.y1, int(w), int(h), 0);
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
        if (sum > 0 && picture > 0 && sum * WHOLE_SHARE_DEN >= picture * WHOLE_SHARE_NUM && fits(x1) &&
            fits(y1) && fits(x2) && fits(y2)) {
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

void (*display_held_flush)(qmVmState *L) = nullptr;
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
    display_held_flush = nullptr;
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
    display_held_flush = finish_held;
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

// --- rectangles ---

void rect_intersection(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2, int *x, int *y, int *w,
                       int *h) {
    const int64_t l = std::max(x1, x2), t = std::max(y1, y2);
    const int64_t r = std::min(int64_t(x1) + w1, int64_t(x2) + w2),
                  b = std::min(int64_t(y1) + h1, int64_t(y2) + h2);
    *x = int(l), *y = int(t);
    // apart, or too large to name: an empty result
    *w = r - l > 0 && fits(r - l) ? int(r - l) : 0;
    *h = b - t > 0 && fits(b - t) ? int(b - t) : 0;
}

bool rects_overlap(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2) {
    return x1 < int64_t(x2) + w2 && x2 < int64_t(x1) + w1 && y1 < int64_t(y2) + h2 && y2 < int64_t(y1) + h1;
}

bool corner_rects_overlap(const qmrect2 &a, const qmrect2 &b) {
    return b.x2 >= a.x1 && a.x2 >= b.x1 && b.y2 >= a.y1 && a.y2 >= b.y1;
}

void rect_clip(int bx, int by, int bw, int bh, int *x, int *y, int *w, int *h) {
    int64_t rx = *x, ry = *y, rw = *w, rh = *h;
    if (rx < bx) rw -= bx - rx, rx = bx;
    if (ry < by) rh -= by - ry, ry = by;
    rw = std::min(rw, int64_t(bx) + bw - rx);
    rh = std::min(rh, int64_t(by) + bh - ry);
    *x = int(rx), *y = int(ry);
    *w = rw > 0 ? int(rw) : 0;
    *h = rh > 0 ? int(rh) : 0;
}

void rect_union(int *x, int *y, int *w, int *h, int x2, int y2, int w2, int h2) {
    if (w2 <= 0 || h2 <= 0) return;
    if (*w <= 0 || *h <= 0) {
        *x = x2, *y = y2, *w = w2, *h = h2;
        return;
    }
    const int64_t l = std::min(*x, x2), t = std::min(*y, y2);
    const int64_t r = std::max(int64_t(*x) + *w, int64_t(x2) + w2),
                  b = std::max(int64_t(*y) + *h, int64_t(y2) + h2);
    if (!fits(r - l) || !fits(b - t)) return; // a union past the int range keeps the first
    *x = int(l), *y = int(t), *w = int(r - l), *h = int(b - t);
}

void scale_rect(int x, int y, int w, int h, double sx, double sy, int *ox, int *oy, int *ow, int *oh) {
    auto round_even = [](double v) {
        const double r = std::nearbyint(v); // the default rounding mode: ties to even
        return r >= INT32_MIN && r <= INT32_MAX ? int(r) : (r < 0 ? INT32_MIN : INT32_MAX);
    };
    *ox = round_even(x * sx);
    *oy = round_even(y * sy);
    *ow = int(
        std::clamp<int64_t>(int64_t(round_even((double(x) + w - 1) * sx)) - *ox + 1, INT32_MIN, INT32_MAX));
    *oh = int(
        std::clamp<int64_t>(int64_t(round_even((double(y) + h - 1) * sy)) - *oy + 1, INT32_MIN, INT32_MAX));
}

// --- layers ---

namespace {

bool part_offset_type(int t) {
    return t == OBJ_BRUSHPART || t == OBJ_BGPICPART || t == OBJ_VIDEO;
}

double factor(double v) {
    return v > 0 ? v : 1.0;
}

// {x, y, w, h} from 64-bit values; false when it leaves the int range or is empty.
bool make_rect(int64_t x, int64_t y, int64_t w, int64_t h, int *ox, int *oy, int *ow, int *oh) {
    if (w <= 0 || h <= 0 || !fits(x) || !fits(y) || !fits(w) || !fits(h) || !fits(x + w) || !fits(y + h))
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

bool relative_value(int v) {
    return v >= 95001 && v <= 104999;
}

} // namespace

int border_transform_offset(const double m[4], int width, int height, int border_size) {
    const int64_t w2 = int64_t(width) + 2 * int64_t(border_size),
                  h2 = int64_t(height) + 2 * int64_t(border_size);
    if (!fits(w2) || !fits(h2) || !fits(-int64_t(border_size))) return border_size;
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
    const double sx = d ? factor(d->scale_x) : 1.0, sy = d ? factor(d->scale_y) : 1.0;
    const double *m = layer->options.matrix;
    const double scaled[4] = {m[0] * sx, m[1] * sy, m[2] * sx, m[3] * sy};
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
    const double sx = d ? factor(d->scale_x) : 1.0, sy = d ? factor(d->scale_y) : 1.0;
    const double dist = layer->shadow.size;
    const int64_t dy = int64_t(std::trunc(dist * sy)), dx = int64_t(std::trunc(sx * dist));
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
    const bool filtered =
        set.bitmap ? set.bitmap == s->filtered.bitmap : set.chunky && set.chunky == s->filtered.chunky;
    int sx = 0, sy = 0, dx = s->x, dy = s->y, w = s->width, h = s->height;
    if (part_offset_type(layer->content_type) && !filtered) sx = s->part_x, sy = s->part_y;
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

void layer_set_position(qmVmState *L, qmLayer *layer, int acc[4], int x, int y, int flags,
                        rectctrlinfo *list) {
    qmLayerState *src = layer->source_state, *shown = layer->shown_state;
    if (!src || !shown) return;
    const bool extras = layer->border.on || layer->shadow.on;
    int ob[4] = {0, 0, 0, 0};
    if (extras) layer_bounds(L, layer, shown, &ob[0], &ob[1], &ob[2], &ob[3]);
    const int old_x = shown->x, old_y = shown->y;

    if (!(x == 100000 && y == 100000)) {
        auto absolute = [](int v, int given, bool rel) -> int {
            int64_t r = v;
            if (rel)
                r = int64_t(given) + v;
            else if (relative_value(v))
                r = int64_t(given) + (v - 100000);
            return int(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
        };
        x = absolute(x, src->given_x, flags & LAYERPOS_XREL);
        y = absolute(y, src->given_y, flags & LAYERPOS_YREL);
        if (flags & LAYERPOS_DIRECT) {
            shown->x = x, shown->y = y;
        } else {
            // source, then the logical state when it is a record of its own
            auto move = [&](qmLayerState *s) {
                const int gdx = layer_coord(int64_t(x) - s->given_x),
                          gdy = layer_coord(int64_t(y) - s->given_y);
                const int ax = layer_coord(x - layer_anchor_offset(s->basis_width, layer->anchor_x));
                const int ay = layer_coord(y - layer_anchor_offset(s->basis_height, layer->anchor_y));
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
            if (shown != src && shown != logical && logical) {
                const displayarrayinfo *d = current_display;
                const double fx = d ? factor(d->scale_x) : 1.0, fy = d ? factor(d->scale_y) : 1.0;
                shown->x = int(std::trunc(logical->x * fx));
                shown->y = int(std::trunc(logical->y * fy));
            }
        }
    }
    if (flags & LAYERPOS_NODAMAGE) return;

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
        if (int err = layer_arg_next(1, L, pic, &l, &cursor, group)) return err;
        if (l) members->push_back(l);
    } while (cursor != -1);
    return 0;
}

} // namespace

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

int layers_set_style_args(int count, qmVmState *L, int no_flush) {
    displayarrayinfo *d = current_display;
    if (int err = layer_precondition(d)) return err;
    qmBGPic *pic = layers_current_bgpic();
    if (!pic) return ERR_NOLAYERS;
    layers_damage.count = 0;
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
