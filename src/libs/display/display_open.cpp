// The display library's opener and shutdown. Opening the library also wires the display code into
// the program: the display module, the SDL back end, start-up's display and main-chunk steps, the
// requesters of the mode question, the layer, clip-region, draw-option and async-draw modules and
// the picture services; shutdown undoes it after every display is gone.
#include "display/display_backend.h"
#include "display/display_options.h"
#include "display/display_size.h"
#include "display/geometry.h"
#include "display/menus.h"
#include "display/open_display.h"
#include "draw/clip_region.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"
#include "layers/async_draw.h"
#include "layers/composite.h"
#include "layers/layer_state.h"
#include "layers/layers.h"
#include "libs/display/display_commands.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "objects/output.h"
#include "platform/qmos_menu.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_screens.h"
#include "platform/qmos_window.h"
#include "platform/requester.h"
#include "platform/sdl_backend.h"
#include "runtime/command.h"
#include "runtime/objects.h"

namespace {

// What drawing into given bitmaps uses as display when no display exists.
displayarrayinfo default_display_record{};

int (*sdl_open_window)(displayarrayinfo *, int, qmBitmap *, qmBitmap *) = nullptr;

// The mode SDL chooses for a full screen of width x height on the display's monitor: the closest one of
// at least that size. A driver without fixed modes (one mode of 0 x 0, as the offscreen one) offers
// every size, but the window's picture of a full screen can be no larger than any other picture.
bool closest_screen_mode(displayarrayinfo *d, int width, int height, SDL_DisplayMode *got) {
    qmPlatformWindow *w = platform_window_of(d);
    int index = w && w->window ? SDL_GetWindowDisplayIndex(w->window) : qmos_monitor_display(d->monitor);
    if (index < 0) index = 0;
    SDL_DisplayMode want{};
    want.w = width;
    want.h = height;
    return SDL_GetClosestDisplayMode(index, &want, got) && image_size_ok(got->w, got->h);
}

int sdl_check_screen_mode(displayarrayinfo *d, int width, int height) {
    SDL_DisplayMode got{};
    return closest_screen_mode(d, width, height, &got) ? 0 : ERR_WINDOW;
}

// Full screen on SDL: the monitor's mode closest to the display's mode size.
int sdl_set_screen_mode(displayarrayinfo *d, int fullscreen) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w || !w->window) return 0;
    if (!fullscreen) return SDL_SetWindowFullscreen(w->window, 0) == 0 ? 0 : ERR_WINDOW;
    SDL_DisplayMode got{};
    if (!closest_screen_mode(d, d->mode.width > 0 ? d->mode.width : d->width,
                             d->mode.height > 0 ? d->mode.height : d->height, &got))
        return ERR_WINDOW;
    if (SDL_SetWindowDisplayMode(w->window, &got) != 0) return ERR_WINDOW;
    if (SDL_SetWindowFullscreen(w->window, SDL_WINDOW_FULLSCREEN) != 0) return ERR_WINDOW;
    platform_window_mark_changed(w);
    return 0;
}

// The window code sizes the screen bitmap to the window; a scaled display shows its bgpic-sized
// picture stretched into the fitted area, so its screen bitmap keeps the bgpic's size.
int open_window_keeping_picture_size(displayarrayinfo *d, int activate, qmBitmap *mask, qmBitmap *alpha) {
    if (int rc = sdl_open_window(d, activate, mask, alpha)) return rc;
    // the backfill copies its owner's full-screen word but is a plain window over the monitor
    if (d->fullscreen && !d->backfill_display && display_backend.set_screen_mode)
        if (int rc = display_backend.set_screen_mode(d, 1)) return rc;
    if (!(d->auto_scale || d->layer_scale) || !d->bgpic) return 0;
    const int w = d->bgpic->shown_width, h = d->bgpic->shown_height;
    if (d->screen_bitmap && d->screen_bitmap->width == w && d->screen_bitmap->height == h) return 0;
    qmBitmap *screen = alloc_bitmap(w, h, BMF_CLEAR, nullptr);
    if (!screen) return ERR_BITMAP;
    if (d->screen_bitmap) free_bitmap(d->screen_bitmap);
    d->screen_bitmap = screen;
    if (display_backend.resize_window) display_backend.resize_window(d); // lays the letterbox out again
    return 0;
}

int list_request_slot(qmVmState *L, displayarrayinfo *d, const char *title, const char *body,
                      const char *entries, int active, int tagword, int *chosen) {
    return list_request(L, d, title, body, entries, active, nullptr, tagword, chosen);
}

int select_output_slot(qmVmState *, displayarrayinfo *d) {
    current_output_bgpic = d->double_buffer && d->double_buffer_bgpic ? d->double_buffer_bgpic : d->bgpic;
    return 0;
}

int prepare_bgpic_slot(qmVmState *L, displayarrayinfo *d, qmBGPic *) {
    if (int rc = display_prepare_images(L, d)) return rc;
    return select_output_slot(L, d);
}

// A display declared with a texture of a declared brush made its picture while the brush had no
// pixels yet: now that it has them, the picture is tiled with the copy it takes of the brush, in each
// of its sets.
int tile_declared_texture(qmVmState *L, displayarrayinfo *d) {
    qmBGPic *pic = d->bgpic;
    qmBGPicFill &f = pic->fill;
    if (!d->own_bgpic || !f.made_from_fill || f.fill_type != FILL_TEXTURE || f.texture_bitmap ||
        f.texture_chunky)
        return 0;
    const qmImageSet *sets[] = {&pic->loaded, &pic->logical, &pic->shown};
    const int widths[] = {pic->loaded_width, pic->logical_width, pic->shown_width};
    const int heights[] = {pic->loaded_height, pic->logical_height, pic->shown_height};
    for (int i = 0; i < 3; i++) {
        const qmImageSet *s = sets[i];
        if (i > 0 && s->bitmap == sets[i - 1]->bitmap && s->chunky == sets[i - 1]->chunky) continue;
        if (i > 1 && s->bitmap == pic->loaded.bitmap && s->chunky == pic->loaded.chunky) continue;
        if (int rc = fill_backfill_image(&f, L, s->bitmap, widths[i], heights[i], s->chunky, nullptr, i > 0))
            return rc;
    }
    return 0;
}

// The pictures declared with the applet get their pixels only after the first display opened, when
// the displays had already made their buffers from the waiting picture: they are made again and shown.
int prepare_first_picture_slot(qmVmState *L, displayarrayinfo *d) {
    if (!d->bgpic) return 0;
    if (int rc = tile_declared_texture(L, d)) return rc;
    if (int rc = display_buffers(L, d)) return rc;
    if (d->open && display_services.redraw_display) display_services.redraw_display(L, d, 0);
    return 0;
}

int find_bgpic_slot(qmVmState *L, const qmidinfo &id, qmBGPic **out) {
    qmidinfo copy = id;
    return find_bgpic(L, &copy, out, 0);
}

void wire_display_code() {
    // tests install an in-memory back end first
    if (!display_backend.new_window_data) {
        platform_install_sdl_backend();
        platform_install_menus(); // the drawn menu bar reads the menu objects
        display_backend.set_screen_mode = sdl_set_screen_mode;
        display_backend.check_screen_mode = sdl_check_screen_mode;
        display_backend.start_application = qmos_start_application;
    }
    if (display_backend.open_window && display_backend.open_window != open_window_keeping_picture_size) {
        sdl_open_window = display_backend.open_window;
        display_backend.open_window = open_window_keeping_picture_size;
    }
    open_display_install();
    open_display_services.system_request = system_request;
    open_display_services.list_request = list_request_slot;
    open_display_services.select_output = select_output_slot;
    open_display_services.prepare_first_picture = prepare_first_picture_slot;
    display_services.change_size = [](qmVmState *L, displayarrayinfo *d, int x, int y, int w, int h,
                                      int smooth, int flags) {
        return display_change_size(L, d, x, y, w, h, smooth, 0, 0, flags);
    };
    display_option_services.find_bgpic = find_bgpic_slot;
    display_option_services.bgpic_fill = [](qmBGPic *p) { return &p->fill; };
    display_option_services.prepare_bgpic = prepare_bgpic_slot;
    display_option_services.change_size = [](qmVmState *L, displayarrayinfo *d, int x, int y, int w, int h,
                                             int flags) {
        return display_change_size(L, d, x, y, w, h, 0, 0, 0, flags);
    };
    display_create_install();
    display_backfill_install();
    layer_state_install();
    layers_install_lookups();
    draw_options_module_init();
    bgpic_install_display_services();
    output_settings_reset();
    menus_install();
    default_display_record.out_kind = OUTPUT_DISPLAY;
    display_reset_scale_factors(&default_display_record);
    default_display_record.scale_factor = default_display_record.base_scale_factor = 1.0;
    draw_globals.default_display = &default_display_record;
}

} // namespace

int open_display_library(qmVmState *L) {
    layers_install_display_content(); // the display module's start installs the composition
    if (int rc = display_module_init()) return rc;
    wire_display_code();
    if (int rc = clip_region_register()) return rc;
    if (int rc = asyncdraw_module_init()) return rc;
    if (int rc = register_object_list(&display_list)) return rc;
    if (int rc = register_object_list(&menu_list)) return rc;
    vm_push_copy(L, VM_GLOBALS_INDEX); // commands become globals
    register_library(L, nullptr, display_command_table(), 0);
    vm_set_top(L, -2);
    register_constants(L, display_constant_table(), 0);
    return record_library(display_command_table(), "display");
}

void display_library_shutdown(qmVmState *L) {
    free_all_displays(L);
    menus_free_all(L);
    asyncdraw_module_shutdown(L);
    draw_image_shutdown();
    draw_globals.default_display = nullptr;
}

int display_startup_open(qmVmState *L) {
    return open_initial_displays(L);
}
int display_startup_run_main(qmVmState *L) {
    return run_main_chunk(L);
}
