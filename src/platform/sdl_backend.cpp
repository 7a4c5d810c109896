// The SDL2 back end record: thin adapters from the display code's back-end slots to the platform
// layer's windows, refresh, screens and pointers, and the platform's housekeeping.
#include "platform/sdl_backend.h"

#include <vector>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/display_blit.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_screens.h"
#include "platform/qmos_window.h"

// Runs the optional hook first, then gives back the gamma ramps of a fade whose reservation has
// run out. The result is 0 in either case.
int qmos_platform_housekeeping() {
    if (platform_housekeeping_hook) platform_housekeeping_hook();
    qmos_lapse_fade_reservation();
    return 0;
}

namespace {

// Set in every answer of qualifiers, so a result without any qualifier still differs from 0.
constexpr uint32_t QUALIFIERS_VALID = 0x80000000u;

void border_sizes(displayarrayinfo *d) {
    qmos_border_sizes(d);
}
void minimize_window(displayarrayinfo *d, int hide) {
    qmos_minimize_window(d, hide);
}

void show_pointer(displayarrayinfo *d, int show) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w) return;
    // Kept on the window because set_pointer reads it: a pointer changed while hidden stays hidden
    // until this is called with show set.
    w->pointer_hidden = !show;
    qmos_show_pointer_kind(w->pointer_image ? QMOS_POINTER_CUSTOM : QMOS_POINTER_SYSTEM, w->pointer_image,
                           w->pointer_hidden);
}

void set_pointer(displayarrayinfo *d, void *image, int kind) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w) return;
    // The image is kept only for a custom pointer; show_pointer takes a null here to mean the
    // system's pointer.
    w->pointer_image = kind == QMOS_POINTER_CUSTOM ? image : nullptr;
    w->pointer_kind = kind;
    qmos_show_pointer_kind(kind, image, w->pointer_hidden);
}

// Takes desktop coordinates as they are: neither the window's position nor its pixel scale is
// applied, unlike in mouse_pos.
void move_pointer(displayarrayinfo *, int x, int y) {
    SDL_WarpMouseGlobal(x, y);
}

// Gives the pointer's place in the window's content, in scaled pixels, or 0, 0 when the display
// has no open window. Positions left of or above the content come out negative.
void mouse_pos(displayarrayinfo *d, int *x, int *y) {
    *x = *y = 0;
    qmPlatformWindow *w = platform_window_of(d);
    if (!w || !w->window) return;
    int rx = 0, ry = 0;
    if (SDL_GetMouseFocus() == w->window) {
        // relative to the window already; drivers without a desktop-wide pointer (offscreen, some
        // compositors) answer the global query in window coordinates too, so it cannot serve here
        SDL_GetMouseState(&rx, &ry);
    } else {
        // Without the mouse focus the place is worked out from the desktop: a pointer at x 500 and
        // a window at x 300 give 200.
        int mx = 0, my = 0, wx = 0, wy = 0;
        SDL_GetGlobalMouseState(&mx, &my);
        SDL_GetWindowPosition(w->window, &wx, &wy);
        rx = mx - wx, ry = my - wy;
    }
    *x = int(double(rx) * w->pixel_scale);
    *y = int(double(ry - w->menu_strip) * w->pixel_scale);
}

// Reads the state stored on the window; without a window only the valid bit is returned.
uint32_t qualifiers(displayarrayinfo *d) {
    const qmPlatformWindow *w = platform_window_of(d);
    return (w ? w->qualifiers : 0) | QUALIFIERS_VALID;
}

void reset_input(displayarrayinfo *d) {
    if (qmPlatformWindow *w = platform_window_of(d)) w->qualifiers = 0;
}

qmBitmap *grab_screen(displayarrayinfo *d, int x, int y, int width, int height) {
    // Called before the pixels are read, here and in read_window; keep it ahead of the copy.
    display_finish_held();
    return qmos_grab_screen(d->monitor, x, y, width, height);
}

// The screen bitmap is what the window presents: refreshes copy it to the renderer unchanged.
qmBitmap *read_window(displayarrayinfo *d) {
    display_finish_held();
    qmBitmap *screen = d->screen_bitmap;
    // The caller gets null without a screen bitmap or a platform window, and also when the copy
    // cannot be allocated. Otherwise it gets a separate bitmap, so later drawing does not change
    // it.
    if (!screen || !platform_window_of(d)) return nullptr;
    qmBitmap *copy = alloc_bitmap(screen->width, screen->height, 0, nullptr);
    if (copy) blit_bitmap(screen, 0, 0, copy, 0, 0, screen->width, screen->height);
    return copy;
}

// Waits while the screen darkens, about half a second. The int token travels inside the pointer
// value and points at nothing; it is null when no fade was started, for instance while another is
// in progress, and the return value is 0 even then.
int fade_out(void **token) {
    int t = 0;
    const int rc = qmos_fade_out(&t, 1);
    *token = reinterpret_cast<void *>(intptr_t(t));
    return rc;
}
// Turns the pointer value back into the int token and waits about a second for the fade. A null
// token, or one whose reservation has lapsed, changes nothing.
void fade_in(void *token) {
    qmos_fade_in(int(reinterpret_cast<intptr_t>(token)), 1);
}

// Windows still open when the display code has let go of every display.
void shutdown() {
    for (qmPlatformWindow *w = platform_window_list(); w; w = w->next)
        qmos_close_window(w->display);
}

// Copies the platform's monitor list into the display code's node type, in the same order, scaled
// by the display's pixel_divisor, or by 1.0 without a display or a positive divisor. The result is
// null when no monitors could be read.
qmMonitorNode *monitor_list(displayarrayinfo *d) {
    qmos_monitor *list = qmos_get_monitors(d && d->pixel_divisor > 0 ? d->pixel_divisor : 1.0);
    qmMonitorNode *head = nullptr, **tail = &head;
    for (const qmos_monitor *m = list; m; m = m->next) {
        auto *n = static_cast<qmMonitorNode *>(qmos_alloc(int(sizeof(qmMonitorNode)), 1));
        if (!n) {
            // A partial list is not handed out: the nodes made so far are freed and head ends as
            // null. The break still leads to the release of the platform's list below.
            while (head) {
                qmMonitorNode *next = head->next;
                qmos_free(head);
                head = next;
            }
            break;
        }
        n->x = m->x;
        n->y = m->y;
        n->width = m->width;
        n->height = m->height;
        *tail = n;
        tail = &n->next;
    }
    qmos_free_monitors(list);
    return head;
}

// With a null array this returns the count to make room for, at five ints a mode. That count
// includes modes of equal size, which the filling call drops: three modes, two of them 1920 by
// 1080, count as 3 but fill 2 entries. Callers must go by the second result when reading the
// array.
int display_modes(displayarrayinfo *d, int *array) {
    const int monitor = d ? d->monitor : 0;
    const int total = qmos_list_screen_modes(monitor, nullptr, 0);
    if (!array || total <= 0) return total;
    std::vector<qmos_screenmode> modes(size_t(total), qmos_screenmode{});
    const int n = qmos_list_screen_modes(monitor, modes.data(), total);
    for (int i = 0; i < n; i++) {
        // Five ints a mode, so the third mode starts at index 10; only the width and height are
        // filled in, the other three are 0.
        int *e = array + size_t(i) * 5;
        e[0] = modes[size_t(i)].width;
        e[1] = modes[size_t(i)].height;
        e[2] = e[3] = e[4] = 0;
    }
    return n;
}

} // namespace

void platform_install_sdl_backend() {
    // Starts from a fresh record, so a slot not assigned below keeps nothing from a back end
    // installed earlier.
    display_backend = qmDisplayBackend{};
    display_backend.new_window_data = qmos_new_display_data;
    display_backend.free_window_data = qmos_free_display_data;
    display_backend.open_window = qmos_open_window;
    display_backend.close_window = qmos_close_window;
    display_backend.border_sizes = border_sizes;
    display_backend.move_window = qmos_move_window;
    display_backend.resize_window = qmos_resize_window;
    display_backend.set_title = qmos_set_window_title;
    display_backend.minimize_window = minimize_window;
    display_backend.activate_window = qmos_activate_window;
    display_backend.show_pointer = show_pointer;
    display_backend.set_pointer = set_pointer;
    display_backend.move_pointer = move_pointer;
    display_backend.create_pointer = qmos_create_pointer;
    display_backend.screen_dpi = qmos_screen_dpi;
    display_backend.free_pointer = qmos_free_pointer;
    display_backend.mouse_pos = mouse_pos;
    display_backend.qualifiers = qualifiers;
    display_backend.reset_input = reset_input;
    display_backend.refresh_rect = qmos_refresh_rect;
    display_backend.grab_screen = grab_screen;
    display_backend.read_window = read_window;
    display_backend.fade_out = fade_out;
    display_backend.fade_in = fade_in;
    display_backend.shutdown = shutdown;
    display_backend.monitor_list = monitor_list;
    display_backend.display_modes = display_modes;
}
