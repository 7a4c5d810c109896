// Windows of displays on SDL2: the private record, opening and closing, geometry and hit tests.
#include "platform/qmos_window.h"

#include "display/display.h"

void (*platform_menu_bar_draw)(qmPlatformWindow *, SDL_Renderer *) = nullptr;

qmPlatformWindow *platform_window_of(const displayarrayinfo *display) {
    return display ? static_cast<qmPlatformWindow *>(display->platform_data) : nullptr;
}
qmPlatformWindow *platform_window_from_id(Uint32) { return nullptr; }
qmPlatformWindow *platform_window_list() { return nullptr; }
void platform_present_all() {}
void platform_window_present(qmPlatformWindow *) {}
void platform_window_set_menu_strip(qmPlatformWindow *, int) {}
void platform_window_mark_changed(qmPlatformWindow *w) {
    if (w) w->frame_changed = 1;
}
void platform_window_to_display(const qmPlatformWindow *, int wx, int wy, int *x, int *y) {
    *x = wx;
    *y = wy;
}
void platform_window_update_geometry(qmPlatformWindow *) {}
void platform_window_layout(qmPlatformWindow *) {}
SDL_HitTestResult platform_window_hit_test(const qmPlatformWindow *, int, int) { return SDL_HITTEST_NORMAL; }
void qmos_update_display_scale(displayarrayinfo *) {}
int qmos_new_display_data(qmVmState *, displayarrayinfo *) { return 1000; }
void qmos_free_display_data(displayarrayinfo *) {}
int qmos_open_window(displayarrayinfo *, int, qmBitmap *, qmBitmap *) { return 1010; }
void qmos_close_window(displayarrayinfo *) {}
int qmos_check_display_size(displayarrayinfo *) { return 1; }
void qmos_move_window(displayarrayinfo *) {}
void qmos_resize_window(displayarrayinfo *) {}
void qmos_display_attrs_changed(displayarrayinfo *) {}
void qmos_set_window_title(displayarrayinfo *) {}
int qmos_minimize_window(displayarrayinfo *, int) { return 0; }
void qmos_activate_window(displayarrayinfo *) {}
int qmos_enable_file_drop(displayarrayinfo *) { return 0; }
int qmos_border_sizes(displayarrayinfo *) { return 0; }
int qmos_set_presentation(int kind) { return kind != 0; }
void qmos_relayout_display(displayarrayinfo *) {}
int qmos_alloc_window_buffers(displayarrayinfo *, qmBitmap *, qmBitmap *) { return 0; }
void qmos_free_window_buffers(displayarrayinfo *) {}
void qmos_refresh_rect(displayarrayinfo *, int, int, int, int) {}
