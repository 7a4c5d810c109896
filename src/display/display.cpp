// The display record and the display list: creation values, lookups, the resets of input state, text
// cursor and off-screen selection, and the release of one display or of all of them at shutdown.
#include "display/display.h"

#include <cstdlib>
#include <cstring>

#include "display/display_backend.h"
#include "display/display_blit.h"
#include "display/geometry.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "gfx/qmos_bitmap.h"

// Display records form a singly linked list headed here, and current_display points at one of them
// or is null. A record is made by display_new, joins the list in display_append and leaves it
// through display_unlink or the shutdown loop. display_release then frees what the record owns but
// leaves the record's own block to the caller. List changes run under DisplayListLock, while the
// lookups here walk the list without taking it. Work that belongs to other subsystems goes through
// the slots of display_services and display_backend, each tested before its call.
displayarrayinfo *display_list = nullptr;
displayarrayinfo *current_display = nullptr;
qmDisplayContent display_content = {};
qmos_mutex *display_list_mutex = nullptr;
qmDisplayServices display_services = {};

namespace {

using ListLock = DisplayListLock;

// Taking the pointer by reference clears the record's own field, so a second release of the same
// record passes over it.
template <typename T> void free_and_clear(T *&bm, void (*fn)(qmBitmap *)) {
    if (bm) fn(bm);
    bm = nullptr;
}

} // namespace

// --- records ---

int display_new(const qmidinfo &id, displayarrayinfo **out) {
    *out = nullptr;
    auto *d = static_cast<displayarrayinfo *>(qmos_alloc(int(sizeof(displayarrayinfo)), 1));
    if (!d) return ERR_MEM;
    d->x = d->y = POSITION_CENTER;
    d->width = 640;
    d->height = 480;
    d->out_kind = OUTPUT_DISPLAY;
    display_reset_scale_factors(d);
    d->scale_factor = d->base_scale_factor = 1.0;
    d->pixel_divisor = d->backing_scale = 1.0;
    d->x_relative = d->y_relative = 1;
    std::strcpy(d->title, "Quillmere");
    // -1 marks a slot without a reference. display_release skips such slots; a 0 left here would
    // make it release registry reference 0.
    for (evtfuncinfo &h : d->handlers)
        h.func_ref = h.data_ref = -1;
    display_mode_init(&d->mode);
    d->right_margin = -1; // no bgpic yet: width 0 - 1
    list_init(&d->selection_list);
    d->frame_lock = qmos_new_mutex();
    // On failure the block is freed while *out is still null, so the caller gets either a complete
    // record or none.
    if (!d->frame_lock) {
        qmos_free(d);
        return ERR_SEMAPHORE;
    }
    (void)id;
    *out = d;
    return 0;
}

void display_append(displayarrayinfo *display, const qmidinfo &id) {
    ListLock lock;
    display->next = nullptr;
    // tail points at the link to be written, first the list head and then each next field, so an
    // empty list needs no case of its own.
    displayarrayinfo **tail = &display_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = display;
    // the header last: a reader that walks the list without the lock sees no half-made display
    display->header.id = id;
    display->header.type = OBJ_DISPLAY;
}

void display_unlink(displayarrayinfo *display) {
    ListLock lock;
    // p addresses the link that leads to the record, so removing the head and removing a later
    // entry are the same assignment. A record that is not in the list falls through, and only its
    // next field and the current display are touched.
    for (displayarrayinfo **p = &display_list; *p; p = &(*p)->next) {
        if (*p == display) {
            *p = display->next;
            break;
        }
    }
    display->next = nullptr;
    if (current_display == display) current_display = nullptr;
}

// --- lookups ---

int find_display(const qmidinfo &id, displayarrayinfo **out) {
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        // Both parts must agree: a search for handle null and id 5 does not match a record that
        // has a handle, even if its id is also 5.
        if (d->header.id.handle == id.handle && d->header.id.id == id.id) {
            vm_hold_object(d);
            *out = d;
            return 0;
        }
    }
    *out = nullptr;
    // An object found by handle has no number to show, so only the numeric case stores one before
    // returning its error.
    if (id.handle) return ERR_FINDARRAY;
    set_error_number(id.id);
    return ERR_FINDDISPLAY;
}

displayarrayinfo *find_display_by_platform_data(const void *data) {
    // A display without a window has null platform data, so a null key would otherwise match the
    // first closed display.
    if (!data) return nullptr;
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (d->platform_data == data) return d;
    return nullptr;
}

int display_for_hardware(const qmidinfo &id, displayarrayinfo **out) {
    *out = nullptr;
    // Here 0 comes back with *out null, so a caller has to test the pointer as well as the code.
    if (!(qmos_video_bitmap_caps(0x20) & 0x20)) return 0;
    displayarrayinfo *d = nullptr;
    if (id.id == 0 && !id.handle) {
        d = current_display;
    } else {
        const int code = find_display(id, &d);
        if (code) return code;
    }
    // This catches a missing current display as well as a found display without a window; *out is
    // still null on this path.
    if (!d || !d->platform_data) return ERR_HWBMCLOSEDISP;
    *out = d;
    return 0;
}

displayarrayinfo *display_of_video_layer(const qmidinfo &video) {
    return display_services.display_of_video_layer ? display_services.display_of_video_layer(video) : nullptr;
}

// --- resets ---

void display_reset_input_state(displayarrayinfo *display) {
    if (!display) return;
    // sizeof spans both halves of the array, the key states and the raw key states: 2 * 314 = 628
    // bytes.
    std::memset(display->key_states, 0, sizeof display->key_states);
    display->left_button = display->right_button = display->middle_button = 0;
    if (!have_display_adapter() && display_backend.reset_input) display_backend.reset_input(display);
    if (display->bgpic && display_services.bgpic_reset_buttons)
        display_services.bgpic_reset_buttons(display->bgpic);
}

// Margins are inclusive columns: a width of 640 gives 0 to 639, and a width of 0 gives a right
// margin of -1.
void display_reset_text_cursor(displayarrayinfo *display, int bgpic_width) {
    display->cursor_x = display->cursor_y = 0;
    display->left_margin = 0;
    display->right_margin = bgpic_width - 1;
}

void display_begin_select(displayarrayinfo *display, int target_kind, int target_width) {
    psvd_settings &s = display->saved_selection;
    // A second selection before display_end_select changes nothing, so the values saved first, the
    // display's own, are the ones restored.
    if (s.saved) return;
    s.saved = 1;
    s.layers = display->layers_on;
    s.cursor_x = display->cursor_x;
    s.cursor_y = display->cursor_y;
    s.left_margin = display->left_margin;
    s.right_margin = display->right_margin;
    // Layers stay as they were only when the target is a bgpic; any other target is drawn with
    // them off until display_end_select.
    if (target_kind != OUTPUT_BGPIC) display->layers_on = 0;
    display->cursor_x = display->cursor_y = 0;
    display->left_margin = 0;
    display->right_margin = target_width - 1;
}

// Pairs with display_begin_select: the saved values are copied back without looking at the saved
// flag, so a call without a selection would overwrite the live cursor and margins.
void display_end_select(displayarrayinfo *display) {
    psvd_settings &s = display->saved_selection;
    s.saved = 0;
    display->layers_on = s.layers;
    display->cursor_x = s.cursor_x;
    display->cursor_y = s.cursor_y;
    display->left_margin = s.left_margin;
    display->right_margin = s.right_margin;
}

void display_refresh_hook(displayarrayinfo *) {}

// --- release ---

void display_release(displayarrayinfo *d, qmVmState *L, int keep_bgpic) {
    if (!d) return;
    // Rectangles still held back are finished first, while the record's bitmaps exist.
    display_finish_held(L);
    if (!keep_bgpic && d->own_bgpic && d->bgpic) {
        if (display_services.free_bgpic) display_services.free_bgpic(L, d->bgpic);
        d->bgpic = nullptr;
        d->own_bgpic = 0;
    }
    free_and_clear(d->back_bitmap, free_bitmap);
    free_and_clear(d->back_pens, free_chunky);
    free_and_clear(d->work_bitmap, free_bitmap);
    free_and_clear(d->work_pens, free_chunky);
    free_and_clear(d->buffer_a, free_bitmap);
    free_and_clear(d->buffer_a_pens, free_chunky);
    free_and_clear(d->buffer_b, free_bitmap);
    free_and_clear(d->buffer_b_pens, free_chunky);
    free_and_clear(d->screen_bitmap, free_bitmap);
    free_and_clear(d->window_mask, free_mask);
    free_and_clear(d->window_alpha, free_alpha);
    qmos_free(d->placement);
    d->placement = nullptr;
    d->placement_length = 0;
    if (!have_display_adapter() && d->platform_data) {
        // The back end gets the record with its platform data still set. The field is cleared
        // afterwards under the list lock, because other threads search by that value.
        if (display_backend.free_window_data) display_backend.free_window_data(d);
        DisplayListLock list;
        d->platform_data = nullptr;
    }
    for (evtfuncinfo &h : d->handlers) {
        // References can be given back only with a VM state; without one the slots are just marked
        // empty.
        if (L && h.func_ref != -1) ref_release(L, VM_REGISTRY_INDEX, h.func_ref);
        if (L && h.data_ref != -1) ref_release(L, VM_REGISTRY_INDEX, h.data_ref);
        h.func_ref = h.data_ref = -1;
    }
    // the double-buffer bgpic is a bare record of the output selection: its pixels are the back buffers
    qmos_free(d->double_buffer_bgpic);
    d->double_buffer_bgpic = nullptr;
    qmos_free(d->selection_state);
    d->selection_state = nullptr;
    qmos_free(d->damage.rects);
    // Count and capacity go to zero together with the pointer, so the list never claims room it no
    // longer has.
    d->damage = {};
    qmos_free(d->menu_restore);
    d->menu_restore = nullptr;
    display_free_video_frames(d);
    qmos_free_mutex(d->frame_lock);
    d->frame_lock = nullptr;
    free_display_satellites(d);
    if (L) free_object_data(L, d->header.data);
    d->header.data = nullptr;
}

void free_all_displays(qmVmState *L) {
    if (display_services.free_async_draws) display_services.free_async_draws(L);
    // Other threads only look displays up (by platform data, under the list's lock) and hand their input
    // to the main thread, so the lock is held only where the list changes: closing a display takes the
    // event queue's lock, which must never be taken inside this one.
    void *fade_token = nullptr;
    bool faded = false;
    if (!have_display_adapter()) {
        for (displayarrayinfo *d = display_list; d; d = d->next) {
            if (d->fullscreen) {
                // Only the first full-screen display found starts a fade, and faded is set only
                // when fade_out returned 0, so fade_in below gets a token from a successful call.
                faded = display_backend.fade_out && display_backend.fade_out(&fade_token) == 0;
                break;
            }
        }
    }
    // The records stay linked during this pass and next is read after the close, so close_display
    // must not free the record it closes.
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        // close flags: free the backfill objects (0x04), no fading (0x08)
        if (d->open && !d->backfill_display && display_services.close_display)
            display_services.close_display(L, d, 0x04 | 0x08);
    }
    for (;;) {
        displayarrayinfo *d = nullptr;
        {
            // The head is detached inside this scope and released outside it. Starting from the
            // head each time means no link of a freed record is read, and the break also unlocks
            // through the destructor.
            ListLock lock;
            d = display_list;
            if (!d) break;
            display_list = d->next;
        }
        display_release(d, L, 1);
        qmos_free(d);
    }
    // The loop above bypasses display_unlink, so the current display still has to be cleared here.
    current_display = nullptr;
    // The fade is undone before the back end is shut down below.
    if (faded && display_backend.fade_in) display_backend.fade_in(fade_token);
    if (display_services.free_menus) display_services.free_menus(L);
    if (!have_display_adapter() && display_backend.shutdown) display_backend.shutdown();
    display_free_blit_work();
}

// Siblings are handled by the loop and only children by recursion, so the stack grows with the
// depth of the menu and not with its length. A null node is an empty tree.
void menu_tree_free(qmos_menutreeinfo *node, int system_allocator) {
    while (node) {
        qmos_menutreeinfo *next = node->next;
        menu_tree_free(node->child, system_allocator);
        // The flag must match how the tree was allocated, as one choice of allocator applies to
        // every node and text in it.
        if (system_allocator) {
            std::free(node->id);
            std::free(node->hotkey);
            std::free(node);
        } else {
            qmos_free(node->id);
            qmos_free(node->hotkey);
            qmos_free(node);
        }
        node = next;
    }
}
