// The display module's start and reset: the display-list mutex and the service slots of other
// subsystems that the display code serves.
#include <cstring>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/display_blit.h"
#include "display/double_buffer.h"
#include "display/refresh.h"
#include "display/video_seams.h"
#include "engine/errcodes.h"
#include "gfx/video_bitmap.h"

// Connects the display code to the other subsystems by filling their function slots, and undoes
// that on reset. The small functions here mostly turn the untyped display pointer of a slot into a
// displayarrayinfo and pass the call on. Init creates the two mutexes before it fills any slot;
// reset empties the slots before it frees the mutexes and nulls their pointers, which is what lets
// a later init start over.
qmVideoSeams video_seams = {};
qmos_mutex *video_list_mutex = nullptr;

namespace {

int refreshes_directly(void *display) {
    auto *d = static_cast<displayarrayinfo *>(display);
    return d->double_buffer || d->hw_double_buffer;
}

void refresh_full_rect(void *display, int flags) {
    auto *d = static_cast<displayarrayinfo *>(display);
    // The work bitmap takes precedence over the back bitmap, and the pens are chosen by the same
    // test so both come from one pair. Either may be null; the size is taken from whichever
    // exists.
    qmBitmap *src = d->work_bitmap ? d->work_bitmap : d->back_bitmap;
    qmBitmap *pens = d->work_bitmap ? d->work_pens : d->back_pens;
    const qmBitmap *image = src ? src : pens;
    if (!image) return;
    const uint32_t *palette =
        d->bgpic && display_services.bgpic_palette ? display_services.bgpic_palette(d->bgpic) : nullptr;
    refresh_rect(src, 0, 0, d, 0, 0, image->width, image->height, pens, palette, flags);
}

void video_refresh_frames(void *display) {
    if (video_seams.refresh_display_frames)
        video_seams.refresh_display_frames(static_cast<displayarrayinfo *>(display));
}

void reset_current_input(qmVmState *) {
    // The slot passes no display, so the reset applies to whichever one is current.
    display_reset_input_state(current_display);
}

void redraw(qmVmState *L, displayarrayinfo *d, int flags) {
    redraw_display(L, d, flags);
}

} // namespace

int display_module_init() {
    // A mutex that exists is kept, so init can be repeated, also after a call that failed between
    // the two.
    if (!display_list_mutex) {
        display_list_mutex = qmos_new_mutex();
        if (!display_list_mutex) return ERR_SEMAPHORE;
    }
    if (!video_list_mutex) {
        video_list_mutex = qmos_new_mutex();
        if (!video_list_mutex) return ERR_SEMAPHORE;
    }
    redraw_services.refresh_hook = [](void *d) { display_refresh_hook(static_cast<displayarrayinfo *>(d)); };
    redraw_services.refreshes_directly = refreshes_directly;
    redraw_services.refresh_full_rect = refresh_full_rect;
    redraw_services.video_refresh_frames = video_refresh_frames;
    run_services.display_reset_input_state = reset_current_input;
    // A redraw function installed earlier is kept; the default only fills an empty slot.
    if (!display_services.redraw_display) display_services.redraw_display = redraw;
    if (display_content.install_compose) display_content.install_compose();
    double_buffer_install();
    gfx_display_adapter_data = [](void *d) { return static_cast<displayarrayinfo *>(d)->platform_data; };
    return 0;
}

void display_module_reset() {
    display_set_shutting_down(0);
    redraw_services.refresh_hook = nullptr;
    redraw_services.refreshes_directly = nullptr;
    redraw_services.refresh_full_rect = nullptr;
    redraw_services.video_refresh_frames = nullptr;
    // Init does not assign this slot and the next one directly, but they must not survive a reset
    // either.
    redraw_services.composite_full = nullptr;
    redraw_services.refresh_display = nullptr;
    run_services.display_reset_input_state = nullptr;
    gfx_display_adapter_data = nullptr;
    // Empties the whole table, including the free_menus slot that menus_install fills, so menus
    // have to be freed through it before this and installed again afterwards.
    display_services = {};
    video_seams = {};
    display_free_blit_work();
    qmos_free_mutex(display_list_mutex);
    display_list_mutex = nullptr;
    qmos_free_mutex(video_list_mutex);
    video_list_mutex = nullptr;
}
