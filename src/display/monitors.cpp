// Monitors and full screen: monitor lists from the display adapter (arrays read up to their terminator
// and at most MONITOR_ARRAY_MAX entries) or the built-in back end, and the questions asked of them.
#include "display/monitors.h"

#include <algorithm>
#include <cstdint>

#include "display/open_display.h"
#include "display/positions.h"
#include "engine/errcodes.h"
#include "gfx/adapter_call.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"

namespace {

using GetMonitorInfoFn = int (*)(int kind, int index, int **array, void *reserved);
using FreeMonitorInfoFn = void (*)(int kind, int *array);

// An adapter without the monitor flag does not count, and the built-in back end is then asked
// instead.
bool adapter_monitors() {
    return display_adapter() && (gfxa::flags() & DISPADAPTER_MONITORS);
}

// Kind 0 yields four ints per monitor, kind 1 three ints per display mode. A nonzero *result means
// failure. The array belongs to the adapter and goes back through adapter_free with the same kind,
// not through qmos_free.
int *adapter_array(int kind, int index, int *result) {
    int *array = nullptr;
    *result = gfxa::call<GetMonitorInfoFn>(display_adapter()->GetMonitorInfo, kind, index, &array,
                                           static_cast<void *>(nullptr));
    return array;
}

void adapter_free(int kind, int *array) {
    gfxa::call<FreeMonitorInfoFn>(display_adapter()->FreeMonitorInfo, kind, array);
}

// Edges are half open, so rectangles that only touch do not overlap: a window at 0 with width 100
// misses a monitor starting at 100. The 64-bit parameters keep position plus size from wrapping.
bool overlap(int64_t ax, int64_t ay, int64_t aw, int64_t ah, int64_t bx, int64_t by, int64_t bw, int64_t bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

} // namespace

// A null display is accepted on the adapter path and asks for monitor 0. The caller frees the list
// with display_free_monitor_list. Null can mean a failure as well as no monitors.
qmMonitorNode *display_get_monitor_list(displayarrayinfo *d) {
    if (!adapter_monitors()) return display_backend.monitor_list ? display_backend.monitor_list(d) : nullptr;
    int result = 0;
    int *array = adapter_array(0, d ? d->monitor : 0, &result);
    if (result != 0 || !array) return nullptr;
    qmMonitorNode *head = nullptr, **tail = &head;
    bool failed = false;
    for (int i = 0; i < MONITOR_ARRAY_MAX; i++) {
        const int *e = array + i * 4;
        // A zero width or height marks the end of the array.
        if (e[2] == 0 || e[3] == 0) break;
        auto *n = static_cast<qmMonitorNode *>(qmos_alloc(int(sizeof(qmMonitorNode)), 1));
        if (!n) {
            failed = true;
            break;
        }
        n->x = e[0], n->y = e[1], n->width = e[2], n->height = e[3];
        *tail = n;
        tail = &n->next;
    }
    adapter_free(0, array);
    // The list is all or nothing: a partial one would give wrong counts and indices. The adapter's
    // array has been returned by now in either case.
    if (failed) {
        display_free_monitor_list(head);
        return nullptr;
    }
    return head;
}

void display_free_monitor_list(qmMonitorNode *list) {
    while (list) {
        qmMonitorNode *next = list->next;
        qmos_free(list);
        list = next;
    }
}

int display_count_monitors(displayarrayinfo *d) {
    qmMonitorNode *list = display_get_monitor_list(d);
    int n = 0;
    for (qmMonitorNode *m = list; m; m = m->next)
        n++;
    display_free_monitor_list(list);
    return n;
}

int display_monitor_rect(displayarrayinfo *d, int *x, int *y, int *width, int *height) {
    if (x) *x = 0;
    if (y) *y = 0;
    if (width) *width = 0;
    if (height) *height = 0;
    qmMonitorNode *list = display_get_monitor_list(d);
    qmMonitorNode *m = list;
    for (int i = 0; m && i < d->monitor; i++)
        m = m->next;
    // The sign needs its own test: with a negative index the loop above does not run, and m would
    // still be the first monitor.
    const int code = (m && d->monitor >= 0) ? 0 : ERR_GETMONITORINFO;
    if (!code) {
        if (x) *x = m->x;
        if (y) *y = m->y;
        if (width) *width = m->width;
        if (height) *height = m->height;
    }
    display_free_monitor_list(list);
    return code;
}

int display_is_fullscreen(displayarrayinfo *d) {
    if (d->fullscreen || d->fullscreen_scaled || d->fake_fullscreen) return 1;
    // A borderless window counts as full screen when its size equals its monitor's; its position
    // is not compared. If the monitor cannot be read the answer is 0.
    if (!(d->flags & DISPFLAG_BORDERLESS)) return 0;
    int w = 0, h = 0;
    if (display_monitor_rect(d, nullptr, nullptr, &w, &h) != 0) return 0;
    return d->width == w && d->height == h ? 1 : 0;
}

// The last monitor that matches wins, and 0 is returned when none does. With monitors at x 0 and x
// 1920, both 1920 wide, and a window at x 1800 of width 200, both match and the result is 1, while
// display_monitor_index gives 0 for the larger share.
int display_overlapping_monitor(displayarrayinfo *d) {
    qmMonitorNode *list = display_get_monitor_list(d);
    int index = 0, found = 0;
    for (qmMonitorNode *m = list; m; m = m->next, index++) {
        // inclusive corners: a window whose last column touches the monitor's first counts
        if (int64_t(d->x) <= int64_t(m->x) + m->width - 1 && int64_t(m->x) <= int64_t(d->x) + d->width - 1 &&
            int64_t(d->y) <= int64_t(m->y) + m->height - 1 && int64_t(m->y) <= int64_t(d->y) + d->height - 1)
            found = index;
    }
    display_free_monitor_list(list);
    return found;
}

int display_monitor_index(displayarrayinfo *d) {
    qmMonitorNode *list = display_get_monitor_list(d);
    int index = 0, best = 0;
    int64_t best_area = 0;
    for (qmMonitorNode *m = list; m; m = m->next, index++) {
        // Needed before the area is computed: for a monitor apart on both axes w and h are
        // negative, and their product would pass as a positive area.
        if (!overlap(d->x, d->y, d->width, d->height, m->x, m->y, m->width, m->height)) continue;
        const int64_t w =
            std::min<int64_t>(int64_t(d->x) + d->width, int64_t(m->x) + m->width) - std::max(d->x, m->x);
        const int64_t h =
            std::min<int64_t>(int64_t(d->y) + d->height, int64_t(m->y) + m->height) - std::max(d->y, m->y);
        // Only a larger area replaces the best one, so a tie keeps the lower index, and a window
        // on no monitor gives 0.
        if (w * h > best_area) best_area = w * h, best = index;
    }
    display_free_monitor_list(list);
    return best;
}

int display_list_modes(displayarrayinfo *d, qmDisplayModeEntry **out, int *count) {
    *out = nullptr;
    *count = 0;
    qmDisplayModeEntry *modes = nullptr;
    int n = 0;
    if (adapter_monitors()) {
        int result = 0;
        int *array = adapter_array(1, d->monitor, &result);
        if (result != 0) return result;
        if (!array) return ERR_NODISPMODES;
        int total = 0;
        // Modes are counted up to the terminator or the limit first, so the copy can be allocated
        // in one piece.
        while (total < MONITOR_ARRAY_MAX && array[total * 3] != 0 && array[total * 3 + 1] != 0)
            total++;
        if (total == 0) {
            adapter_free(1, array);
            return ERR_NODISPMODES;
        }
        modes = static_cast<qmDisplayModeEntry *>(qmos_alloc(int(sizeof(qmDisplayModeEntry)) * total, 1));
        if (!modes) {
            adapter_free(1, array);
            return ERR_NODISPMODES;
        }
        for (int i = 0; i < total; i++) {
            modes[i].width = array[i * 3];
            modes[i].height = array[i * 3 + 1];
            modes[i].extra[0] = array[i * 3 + 2];
        }
        n = total;
        adapter_free(1, array);
    } else {
        // The back end is called twice: with null it reports how many modes there are, then it
        // fills the array.
        const int total = display_backend.display_modes ? display_backend.display_modes(d, nullptr) : 0;
        if (total <= 0) return ERR_NODISPMODES;
        // Keeps the byte count within an int: at 20 bytes per entry, up to 107374182 modes fit.
        if (total > INT32_MAX / int(sizeof(qmDisplayModeEntry))) return ERR_MEM;
        modes = static_cast<qmDisplayModeEntry *>(qmos_alloc(int(sizeof(qmDisplayModeEntry)) * total, 1));
        if (!modes) return ERR_MEM;
        // The back end writes plain ints from the first width on, so the entry must remain five
        // ints without padding.
        n = display_backend.display_modes(d, &modes[0].width);
        // The second count may differ from the first; clamping keeps the sort inside the allocated
        // array.
        n = std::clamp(n, 0, total);
    }
    // adjacent swaps, n - 1 passes
    for (int pass = 0; pass + 1 < n; pass++)
        for (int i = 0; i + 1 < n; i++) {
            // The smaller width goes first, then the smaller height. 800x600, 640x480, 640x400
            // becomes 640x480, 640x400, 800x600 after one pass, and the second pass swaps the
            // first two. Equal sizes are not swapped.
            qmDisplayModeEntry &a = modes[i], &b = modes[i + 1];
            if (a.width > b.width || (a.width == b.width && a.height > b.height)) std::swap(a, b);
        }
    *out = modes;
    *count = n;
    return 0;
}

namespace {

// Copies the node out because the list is freed before returning. The copied next pointer is dead
// after that, so only the rectangle may be used.
bool monitor_at(displayarrayinfo *d, int index, qmMonitorNode *out) {
    qmMonitorNode *list = display_get_monitor_list(d);
    qmMonitorNode *m = list;
    for (int i = 0; m && i < index; i++)
        m = m->next;
    const bool found = m && index >= 0;
    if (found) *out = *m;
    display_free_monitor_list(list);
    return found;
}

} // namespace

int display_place_window(displayarrayinfo *d) {
    if (display_count_monitors(d) == 0) return 0;
    int mx = 0, my = 0, mw = 0, mh = 0;
    if (display_monitor_rect(d, &mx, &my, &mw, &mh)) return ERR_GETMONITORINFO;
    // The outer size passed to the resolvers includes the borders, so these must be known first.
    if (!d->borders_known) display_determine_borders(d);
    // Monitor 0 always contributes its origin, another monitor only on a marked axis. On a monitor
    // at x 1920, a resolved x of 100 becomes 2020 when marked and stays 100 when not.
    const int ox = d->monitor == 0 || d->x_relative ? mx : 0;
    const int oy = d->monitor == 0 || d->y_relative ? my : 0;
    // 64 bits: a script's position near the int limit plus an origin must not wrap
    const int64_t x = int64_t(ox) + resolve_x(d->x, d->width + d->border_width, mw, 0);
    const int64_t y = int64_t(oy) + resolve_y(d->y, d->height + d->border_height, mh, 0);
    d->x = int(std::clamp<int64_t>(x, INT32_MIN, INT32_MAX));
    d->y = int(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX));
    // The position is now a desktop position; a mark left set would add the monitor's origin again
    // at the next placement.
    d->x_relative = d->y_relative = 0;
    return 0;
}

void display_mark_monitor_relative(displayarrayinfo *d, int x_given, int y_given) {
    // No mark is needed on monitor 0, where display_place_window adds the origin anyway.
    if (d->monitor == 0) return;
    if (x_given) d->x_relative = 1;
    if (y_given) d->y_relative = 1;
}

int display_move_backfill_along(qmVmState *L, displayarrayinfo *owner, int old_monitor) {
    (void)L;
    if (!owner->backfill_display_id.handle && !owner->backfill_display_id.id) return 0;
    displayarrayinfo *b = nullptr;
    // An id that no longer finds a display, or finds one that is not a backfill, is treated like
    // having none.
    if (find_display(owner->backfill_display_id, &b) || !b || !b->backfill_display) return 0;
    qmMonitorNode from = {}, to = {};
    if (!monitor_at(b, old_monitor, &from) || !monitor_at(b, owner->monitor, &to)) return ERR_GETMONITORINFO;
    // the backfill keeps its offset from the monitor's origin (the menu bar above it)
    const int dx = b->x - from.x, dy = b->y - from.y;
    // The size is what remains right of and below the offset, at least 1. A backfill at 0,20 on a
    // monitor at 0,0 that moves to one at 1920,0 of 1280x1024 lands at 1920,20 with size
    // 1280x1004.
    const int w = std::max(1, to.width - dx), h = std::max(1, to.height - dy);
    b->monitor = owner->monitor;
    b->x = to.x + dx;
    b->y = to.y + dy;
    b->x_relative = b->y_relative = 0;
    if (w != b->width || h != b->height) {
        if (!image_size_ok(w, h)) return ERR_BITMAP;
        // The new bitmap is complete before the old one is freed, so a failed allocation leaves
        // the display with its previous bitmap and matching size.
        qmBitmap *screen = alloc_bitmap(w, h, 0, nullptr);
        if (!screen) return ERR_BITMAP;
        fill_bitmap_rect(screen, 0, 0, w, h, 0);
        if (b->screen_bitmap) free_bitmap(b->screen_bitmap);
        b->screen_bitmap = screen;
        b->width = w;
        b->height = h;
        // Only an open window is touched; otherwise the new fields wait for the next opening.
        if (b->open == 1) display_size_move_window(b);
    } else if (b->open == 1) {
        display_move_window(b);
    }
    return 0;
}
