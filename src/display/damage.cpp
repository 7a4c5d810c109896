// Damage lists and the redraw of regions: rectangles are recorded with inclusive corners, merged
// once where they touch, and each remaining one is recomposed from the background and the layers
// and brought to the window. Also the rectangle helpers shared by layers, sprites and effects.
#include "display/damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "display/draw_image.h"
#include "display/layers.h"
#include "engine/errcodes.h"
#include "display/refresh.h"
#include "gfx/blit.h"
#include "objects/bgpic.h"

// Collects changed rectangles and turns them into redraws of the current display. add_damage_rect
// either redraws at once or records in the display's list, and display_mark_dirty only records;
// damage_flush later merges a list and hands each survivor to refresh_region, which clips it to
// the background picture, runs the compositing hook and draws from the work bitmap. Flushing does
// not reset the count, so emptying the list is left to the caller. layers_damage is a separate
// list, allocated by layers_damage_init and released by layers_shutdown.
rectctrlinfo layers_damage = {nullptr, 0, 0};
void (*layers_free_move_lists)() = nullptr;

namespace {

bool fits(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}

// The corners of {x, y, w, h}; false for an empty rectangle or one whose corners leave the int range.
bool corners(int x, int y, int w, int h, qmrect2 *out) {
    if (w <= 0 || h <= 0) return false;
    // Inclusive corners: x = 10 with w = 5 ends at 14. The sums are 64-bit so that a rectangle
    // near the int limit is rejected rather than wrapped.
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
        // The byte size is passed on as an int, so growth stops before the cast could overflow.
        if (bytes > INT32_MAX) return 0;
        auto *rects = static_cast<qmrect2 *>(qmos_alloc(int(bytes), 0));
        if (!rects) return 0; // the list keeps what it had; this rectangle is lost
        if (list->count > 0) std::memcpy(rects, list->rects, size_t(list->count) * sizeof(qmrect2));
        // The old array is released only after its entries were copied, and the list is changed
        // only once the new one exists; a failed growth therefore leaves it usable.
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
    // A display as output shows changes immediately. When a background picture is the output, the
    // rectangle is only recorded; for other kinds it is dropped.
    if (d->out_kind == OUTPUT_DISPLAY) {
        refresh_region(L, x, y, width, height, 0);
        return;
    }
    if (layers_output_kind(d) == OUTPUT_BGPIC)
        damage_list_append(&d->damage, x, y, width, height, 1);
}

void display_mark_dirty(int x, int y, int width, int height) {
    displayarrayinfo *d = current_display;
    if (!d || !d->bgpic) return;
    rectctrlinfo &list = d->damage;
    if (x <= 0 && y <= 0 && width >= d->bgpic->logical_width && height >= d->bgpic->logical_height) {
        // A count equal to the capacity is the mark for a full refresh, so no rectangle is stored.
        // Ordinary rectangles that fill the last slot reach the same state, because the append
        // below may not grow the list.
        list.count = list.capacity;
        return;
    }
    if (list.count >= list.capacity) return; // already a full refresh
    damage_list_append(&list, x, y, width, height, 0);
}

// Works in place and leaves count alone: an absorbed entry keeps its slot with x1 set to
// RECT_MERGED, which readers of the list must skip.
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
                // The result is the bounding box, so two rectangles meeting only at a corner also
                // bring in pixels neither had. Spans 0..9 and 10..19 differ by 10 - 9 = 1 and join
                // to 0..19; a start at 11 would stay apart.
                a = {std::min(a.x1, b.x1), std::min(a.y1, b.y1), std::max(a.x2, b.x2), std::max(a.y2, b.y2)};
                b.x1 = RECT_MERGED;
            }
        }
    }
}

void damage_flush(qmVmState *L, rectctrlinfo *list) {
    if (!list) return;
    merge_damage_rects(list);
    for (int i = 0; i < list->count; ++i) {
        const qmrect2 &r = list->rects[i];
        if (r.x1 == RECT_MERGED) continue;
        // Converts inclusive corners back to a size, 10..14 giving 5. Merged boxes can be wider
        // than an int holds, hence the check before the casts.
        const int64_t w = int64_t(r.x2) - r.x1 + 1, h = int64_t(r.y2) - r.y1 + 1;
        if (w > 0 && h > 0 && fits(w) && fits(h)) refresh_region(L, r.x1, r.y1, int(w), int(h), 0);
    }
}

void refresh_region(qmVmState *L, int x, int y, int width, int height, int flags) {
    displayarrayinfo *d = current_display;
    if (!d || !d->bgpic) return;
    qmBGPic *pic = d->bgpic;
    const int64_t pw = pic->shown_width, ph = pic->shown_height;
    // x1 and y1 are exclusive ends here, unlike the corners in the lists. With x = -5 and width =
    // 20 the span becomes 0..15, so 15 columns are redrawn.
    int64_t x0 = x, y0 = y, x1 = int64_t(x) + width, y1 = int64_t(y) + height;
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min(x1, pw), y1 = std::min(y1, ph);
    if (x1 <= x0 || y1 <= y0) return;
    const int cx = int(x0), cy = int(y0), cw = int(x1 - x0), ch = int(y1 - y0);
    if (display_services.composite_region) display_services.composite_region(L, d, cx, cy, cw, ch, flags);
    draw_image(L, d->work_bitmap, cx, cy, nullptr, nullptr, nullptr, 0, cx, cy, cw, ch, pic->shown_width,
               pic->shown_height, pic->shown_width, pic->shown_height, DRAW_NOCLIPREGION | DRAW_NOSPRITES,
               nullptr, nullptr, d->work_pens, pic->palette, -1, PALETTEMODE_PEN, -1, -1, nullptr);
}

int layers_damage_init() {
    // A repeated call keeps the existing list and its contents. After a failed allocation rects is
    // still null, so the call can be tried again.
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
    // Clearing the pointer lets layers_damage_init allocate a fresh list later.
    layers_damage = {nullptr, 0, 0};
}

// --- rectangles ---

void rect_intersection(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2, int *x, int *y, int *w,
                       int *h) {
    // The position is written even when the result is empty, so callers must test the size. Spans
    // 0 + 10 and 6 + 10 give x = 6, w = 4.
    const int64_t l = std::max(x1, x2), t = std::max(y1, y2);
    const int64_t r = std::min(int64_t(x1) + w1, int64_t(x2) + w2), b = std::min(int64_t(y1) + h1, int64_t(y2) + h2);
    *x = int(l), *y = int(t);
    // apart, or too large to name: an empty result
    *w = r - l > 0 && fits(r - l) ? int(r - l) : 0;
    *h = b - t > 0 && fits(b - t) ? int(b - t) : 0;
}

bool rects_overlap(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2) {
    // Strict comparisons against exclusive ends: a rectangle ending where the other begins, such
    // as 0 + 10 and 10 + 5, does not overlap.
    return x1 < int64_t(x2) + w2 && x2 < int64_t(x1) + w1 && y1 < int64_t(y2) + h2 && y2 < int64_t(y1) + h1;
}

bool corner_rects_overlap(const qmrect2 &a, const qmrect2 &b) {
    // Corners are inclusive here, so equal values share a pixel: 0..9 and 9..12 overlap.
    return b.x2 >= a.x1 && a.x2 >= b.x1 && b.y2 >= a.y1 && a.y2 >= b.y1;
}

void rect_clip(int bx, int by, int bw, int bh, int *x, int *y, int *w, int *h) {
    int64_t rx = *x, ry = *y, rw = *w, rh = *h;
    // The near edges go first, because the far limit is measured from the moved origin. With a box
    // of 0 + 10, the span -5 + 20 first becomes 0 + 15 and then 0 + 10.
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
    // An empty first rectangle is simply replaced, so a caller can start from a zero size and
    // accumulate. Gaps are included: 0 + 10 with 20 + 5 gives 0 + 25.
    if (*w <= 0 || *h <= 0) {
        *x = x2, *y = y2, *w = w2, *h = h2;
        return;
    }
    const int64_t l = std::min(*x, x2), t = std::min(*y, y2);
    const int64_t r = std::max(int64_t(*x) + *w, int64_t(x2) + w2), b = std::max(int64_t(*y) + *h, int64_t(y2) + h2);
    if (!fits(r - l) || !fits(b - t)) return; // a union past the int range keeps the first
    *x = int(l), *y = int(t), *w = int(r - l), *h = int(b - t);
}

// Scales the first and last pixel and derives the size from them, rather than scaling the size. x
// = 1, w = 3 at factor 2 maps pixels 1 and 3 to 2 and 6, so the width is 5. Values outside the int
// range saturate at its limits.
void scale_rect(int x, int y, int w, int h, double sx, double sy, int *ox, int *oy, int *ow, int *oh) {
    auto round_even = [](double v) {
        const double r = std::nearbyint(v); // the default rounding mode: ties to even
        return r >= INT32_MIN && r <= INT32_MAX ? int(r) : (r < 0 ? INT32_MIN : INT32_MAX);
    };
    *ox = round_even(x * sx);
    *oy = round_even(y * sy);
    *ow = int(std::clamp<int64_t>(int64_t(round_even((double(x) + w - 1) * sx)) - *ox + 1, INT32_MIN, INT32_MAX));
    *oh = int(std::clamp<int64_t>(int64_t(round_even((double(y) + h - 1) * sy)) - *oy + 1, INT32_MIN, INT32_MAX));
}

// --- layers ---

void layer_bounds(qmVmState *, qmLayer *, qmLayerState *s, int *x, int *y, int *width, int *height) {
    *x = s ? s->x : 0, *y = s ? s->y : 0, *width = s ? s->width : 0, *height = s ? s->height : 0;
}
void layer_add_damage(qmVmState *, rectctrlinfo *, qmLayer *, qmLayerState *) {}
int layer_refresh(qmVmState *, qmLayer *, int) { return 0; }
void layer_set_position(qmVmState *, qmLayer *, int[4], int, int, int, rectctrlinfo *) {}
int layers_show_hide(qmVmState *, int, int, int) { return 0; }
int layers_set_style_args(int, qmVmState *, int) { return 0; }
int layer_set_pos_frame(qmVmState *, qmLayer *, int, int, int, int) { return 0; }
int layer_is_topmost(qmBGPic *, qmLayer *) { return 1; }
int border_transform_offset(const double[4], int, int, int border_size) { return border_size; }
void layer_border_rect(qmVmState *, displayarrayinfo *, qmBGPic *, qmLayer *, qmLayerState *, int *, int *, int *,
                       int *) {}
void layer_shadow_rect(qmVmState *, displayarrayinfo *, qmBGPic *, qmLayer *, qmLayerState *, int *, int *, int *,
                       int *) {}
