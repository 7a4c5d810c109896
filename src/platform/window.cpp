// Windows of displays on SDL2: the private record of a display, opening and closing its window, keeping
// the display's position and size in step with the window, border sizes, and the hit test that moves
// and sizes borderless windows by their drag and size regions.
#include "platform/qmos_window.h"
#include "platform/window_scaler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "charset/encoding.h"
#include "display/display.h"
#include "display/display_blit.h"
#include "display/geometry.h"
#include "display/video_seams.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "platform/input.h"
#include "platform/qmos_menu.h"
#include "platform/qmos_screens.h"

void (*platform_menu_bar_draw)(qmPlatformWindow *, SDL_Renderer *) = nullptr;

namespace {

constexpr int ERR_MEM = 1000;
constexpr int ERR_WINDOW = 1010;
constexpr int HANDLER_DROPFILE = 17;
constexpr int MIN_SIZE = 16; // window points, the smallest a size region makes a window

qmPlatformWindow *windows = nullptr;
// The title bar height of the last decorated window seen; windows that do not exist yet are assumed
// to get the same decorations.
int known_decoration_top = 0;

// Positions the display code has not resolved (centre and the like) are far outside any screen.
bool placed(int v) {
    return v > -100000 && v < 100000;
}

int to_points(int pixels, double scale) {
    return int(double(pixels) / scale);
}
int to_pixels(double points, double scale) {
    return int(points * scale);
}

bool point_in(const qmreginfo &r, int x, int y) {
    return x >= r.x && y >= r.y && int64_t(x) < int64_t(r.x) + r.width &&
           int64_t(y) < int64_t(r.y) + r.height;
}

SDL_HitTestResult SDLCALL hit_test(SDL_Window *, const SDL_Point *point, void *data) {
    return platform_window_hit_test(static_cast<qmPlatformWindow *>(data), point->x, point->y);
}

void read_decorations(qmPlatformWindow *w) {
    int top = 0, left = 0, bottom = 0, right = 0;
    if (w->window && !(SDL_GetWindowFlags(w->window) & SDL_WINDOW_BORDERLESS) &&
        SDL_GetWindowBordersSize(w->window, &top, &left, &bottom, &right) == 0) {
        w->decoration_top = top;
        known_decoration_top = top;
    } else if (w->window) {
        w->decoration_top = 0;
    }
}

// The window's frame from the display record.
void apply_frame(qmPlatformWindow *w) {
    displayarrayinfo *d = w->display;
    if (!w->window || d->fullscreen) return;
    const double s = w->pixel_scale > 0 ? w->pixel_scale : 1.0;
    w->programmatic_change = 1;
    const int pw = std::max(1, to_points(d->width, s)), ph = std::max(0, to_points(d->height, s));
    SDL_SetWindowSize(w->window, pw, std::max(1, ph + w->menu_strip));
    if (placed(d->x) && placed(d->y))
        SDL_SetWindowPosition(w->window, to_points(d->x, s), to_points(d->y, s) + w->decoration_top);
    w->programmatic_change = 0;
    // laid out for the size just asked: the last measured size is the old one, and a window system may
    // report the new one only later
    w->content_width = pw, w->content_height = ph;
    platform_window_layout(w);
}

// Pixel scale from the renderer, and the window's sizes in points and output pixels.
void measure(qmPlatformWindow *w) {
    displayarrayinfo *d = w->display;
    int ww = 0, wh = 0, ow = 0, oh = 0;
    SDL_GetWindowSize(w->window, &ww, &wh);
    if (w->renderer) SDL_GetRendererOutputSize(w->renderer, &ow, &oh);
    if (ow <= 0 || oh <= 0) ow = ww, oh = wh;
    w->output_width = ow;
    w->output_height = oh;
    w->content_width = ww;
    w->content_height = std::max(0, wh - w->menu_strip);
    w->pixel_scale = (d->flags & DISPFLAG_NATIVEUNITS) || ww <= 0 ? 1.0 : double(ow) / double(ww);
    d->pixel_divisor = w->pixel_scale;
    d->backing_scale = ww > 0 ? double(ow) / double(ww) : 1.0;
}

void destroy_sdl(qmPlatformWindow *w) {
    if (w->texture) SDL_DestroyTexture(w->texture);
    if (w->renderer) SDL_DestroyRenderer(w->renderer);
    if (w->window) SDL_DestroyWindow(w->window);
    w->texture = nullptr;
    w->renderer = nullptr;
    w->window = nullptr;
    if (w->window_id) w->former_window_id = w->window_id;
    w->window_id = 0;
    w->texture_width = w->texture_height = 0;
    w->frame_changed = 0;
    w->flags &= ~(QMWIN_SHAPED | QMWIN_HIT_TEST | QMWIN_MINIMIZED);
}

// The shape of a shaped window as an SDL surface: the alpha plane in the alpha bytes.
int set_shape(qmPlatformWindow *w) {
    qmBitmap *plane = w->alpha_plane;
    uint8_t *base = nullptr;
    int bpr = 0;
    void *token = lock_plane(plane, &base, &bpr, 0);
    if (!token) return ERR_WINDOW;
    SDL_Surface *s =
        SDL_CreateRGBSurfaceWithFormat(0, plane->width, plane->height, 32, SDL_PIXELFORMAT_ARGB8888);
    if (s) {
        for (int y = 0; y < plane->height; y++) {
            auto *row = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(s->pixels) +
                                                     size_t(y) * size_t(s->pitch));
            const uint8_t *a = base + size_t(y) * size_t(bpr);
            for (int x = 0; x < plane->width; x++)
                row[x] = uint32_t(a[x]) << 24;
        }
    }
    unlock_plane(token);
    if (!s) return ERR_MEM;
    SDL_WindowShapeMode mode{};
    mode.mode = ShapeModeBinarizeAlpha;
    mode.parameters.binarizationCutoff = 1;
    const int rc = SDL_SetWindowShape(w->window, s, &mode);
    SDL_FreeSurface(s);
    return rc == 0 ? 0 : ERR_WINDOW;
}

// The display's title in the script encoding as SDL wants it (UTF-8).
struct Title {
    char text[2 * DISPLAY_TITLE_SIZE + 1];
    explicit Title(const displayarrayinfo *d) {
        const size_t len = strnlen(d->title, DISPLAY_TITLE_SIZE - 1);
        if (text_utf8_mode) {
            std::memcpy(text, d->title, len);
            text[len] = 0;
        } else {
            text[latin1_to_utf8_into(d->title, text, len)] = 0;
        }
    }
};

// The window system may lose what a window showed (uncovered, restored, resized): present it again.
// Window events come only from the main thread's event pumping, where this watch then runs.
int SDLCALL watch_windows(void *, SDL_Event *e) {
    if (e->type != SDL_WINDOWEVENT) return 0;
    switch (e->window.event) {
    case SDL_WINDOWEVENT_EXPOSED:
    case SDL_WINDOWEVENT_SIZE_CHANGED:
    case SDL_WINDOWEVENT_RESTORED:
        if (qmPlatformWindow *w = platform_window_from_id(e->window.windowID)) w->frame_changed = 1;
        break;
    default: break;
    }
    return 0;
}

int open_windows() {
    int n = 0;
    for (qmPlatformWindow *w = windows; w; w = w->next)
        n += w->window != nullptr;
    return n;
}

bool headless_video_driver() {
    const char *driver = SDL_GetCurrentVideoDriver();
    return driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
}

SDL_Renderer *make_renderer(SDL_Window *window, const displayarrayinfo *d) {
    const Uint32 vsync = (d->flags2 & DISPFLAG2_VSYNC) ? SDL_RENDERER_PRESENTVSYNC : 0;
    // A software renderer draws into the window's surface; that surface needs no GL texture behind it
    // (the environment may still ask for one).
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    SDL_Renderer *r = nullptr;
    // Without a screen there is no GPU: an accelerated renderer would only start a GL stack that
    // rasterises in software anyway, at a high cost in start-up time and memory.
    if (!(d->flags2 & DISPFLAG2_SOFTWARERENDERER) && !headless_video_driver())
        r = SDL_CreateRenderer(window, -1, vsync);
    if (!r) r = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE | vsync);
    return r;
}

// A window laid out anew shows the display's videos at the fitted size, unless the display asked for
// no live resizing or the display code is applying attributes: it places the videos itself then, and
// the size events of its own changes must not move them under it.
void live_resize_videos(displayarrayinfo *d, int width, int height) {
    if (!video_seams.live_resize || (d->flags & DISPFLAG_NOLIVERESIZE)) return;
    bool applying;
    {
        VideoListLock hold;
        applying = d->applying_attributes != 0;
    }
    if (!applying) video_seams.live_resize(d, width, height);
}

} // namespace

qmPlatformWindow *platform_window_of(const displayarrayinfo *display) {
    return display ? static_cast<qmPlatformWindow *>(display->platform_data) : nullptr;
}

namespace {

// The record with an open window whose id field holds the id (0 names none).
qmPlatformWindow *open_window_by(Uint32 qmPlatformWindow::*field, Uint32 id) {
    if (!id) return nullptr;
    for (qmPlatformWindow *w = windows; w; w = w->next)
        if (w->window && w->*field == id) return w;
    return nullptr;
}

} // namespace

qmPlatformWindow *platform_window_from_id(Uint32 window_id) {
    return open_window_by(&qmPlatformWindow::window_id, window_id);
}

qmPlatformWindow *platform_window_from_former_id(Uint32 window_id) {
    return open_window_by(&qmPlatformWindow::former_window_id, window_id);
}

qmPlatformWindow *platform_window_list() {
    return windows;
}

void platform_window_set_menu_strip(qmPlatformWindow *w, int height) {
    if (!w) return;
    height = std::max(0, height);
    if (height == w->menu_strip) return;
    w->menu_strip = height;
    displayarrayinfo *d = w->display;
    qmos_border_sizes(d);
    if (w->window) {
        apply_frame(w);
        measure(w);
        platform_window_layout(w);
        w->frame_changed = 1;
    }
}

void platform_window_mark_changed(qmPlatformWindow *w) {
    if (w && w->window) w->frame_changed = 1;
}

void platform_window_to_display(const qmPlatformWindow *w, int wx, int wy, int *x, int *y) {
    const qmDisplayGeometry g = display_geometry(w->display);
    const double scale = w->pixel_scale > 0 ? w->pixel_scale : 1.0;
    // the display's view lies below the menu strip and, letterboxed, inset by the margins: a point is
    // taken into the view, scaled, and the margin added back
    const double vx = wx - g.area_x / scale;
    const double vy = wy - w->menu_strip - g.area_y / scale;
    *x = int(vx * scale) + g.area_x;
    *y = int(vy * scale) + g.area_y;
}

void platform_window_update_geometry(qmPlatformWindow *w) {
    if (!w || !w->window) return;
    displayarrayinfo *d = w->display;
    read_decorations(w);
    measure(w);
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(w->window, &wx, &wy);
    const double s = w->pixel_scale;
    // a display that waits for an effect to let go of its picture keeps the picture's size meanwhile;
    // the window's size waits with it
    int &width = d->deferred_width > 0 ? d->deferred_width : d->width;
    int &height = d->deferred_width > 0 ? d->deferred_height : d->height;
    // a window shrunk to a sliver (no room below the menu strip) still shows a display of one pixel
    width = std::max(1, to_pixels(w->content_width, s));
    height = std::max(1, to_pixels(w->content_height, s));
    d->x = to_pixels(wx, s);
    d->y = to_pixels(wy - w->decoration_top, s);
    d->border_top = d->border_height = to_pixels(w->decoration_top + w->menu_strip, s);
    d->border_left = d->border_width = 0;
    platform_window_layout(w);
}

void platform_window_layout(qmPlatformWindow *w) {
    if (!w) return;
    displayarrayinfo *d = w->display;
    const int fw = std::max(1, to_pixels(w->content_width, w->pixel_scale));
    const int fh = std::max(1, to_pixels(w->content_height, w->pixel_scale));
    // the margins are laid out anew: none, unless a scaled area is fitted with them below
    display_set_scaled_area(d, {d->scaled_width, d->scaled_height, 0, 0, 0, 0});
    if (!(d->auto_scale || d->layer_scale)) {
        live_resize_videos(d, fw, fh);
        return;
    }
    // the picture's aspect fitted into the frame, as a size change fits it
    const qmDisplayGeometry g = display_geometry(d);
    display_fit_scaled_area(d, fw, fh, g.logical_width, g.logical_height);
    w->frame_changed = w->window != nullptr;
    live_resize_videos(d, d->scaled_width, d->scaled_height);
}

SDL_HitTestResult platform_window_hit_test(const qmPlatformWindow *w, int wx, int wy) {
    if (!w) return SDL_HITTEST_NORMAL;
    const displayarrayinfo *d = w->display;
    if (!(d->flags & DISPFLAG_BORDERLESS) || wy < w->menu_strip) return SDL_HITTEST_NORMAL;
    // display coordinates without the letterbox margins
    const int x = to_pixels(wx, w->pixel_scale), y = to_pixels(wy - w->menu_strip, w->pixel_scale);
    if (!(d->flags & DISPFLAG_FIXED)) {
        const int n = std::clamp(d->drag_count, 0, DISPLAY_REGION_MAX);
        for (int i = 0; i < n; i++)
            if (point_in(d->drag_regions[i], x, y)) return SDL_HITTEST_DRAGGABLE;
    }
    if (d->flags & DISPFLAG_SIZEABLE) {
        const int n = std::clamp(d->size_count, 0, DISPLAY_REGION_MAX);
        for (int i = 0; i < n; i++)
            if (point_in(d->size_regions[i], x, y)) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    }
    return SDL_HITTEST_NORMAL;
}

void qmos_update_display_scale(displayarrayinfo *d) {
    if (!d) return;
    if (qmPlatformWindow *w = platform_window_of(d); w && w->window) {
        measure(w);
        return;
    }
    const double screen = qmos_backing_scale();
    d->backing_scale = screen;
    d->pixel_divisor = (d->flags & DISPFLAG_NATIVEUNITS) ? 1.0 : screen;
}

// --- the record ---

int qmos_new_display_data(qmVmState *L, displayarrayinfo *d) {
    if (d->platform_data) return 0;
    auto *w = new (std::nothrow) qmPlatformWindow{};
    if (!w) return ERR_MEM;
    w->display = d;
    w->state = L;
    w->pending_mode_switch = -1;
    w->pixel_scale = 1.0;
    qmPlatformWindow **tail = &windows;
    while (*tail)
        tail = &(*tail)->next;
    *tail = w;
    {
        DisplayListLock list; // threads that post input look displays up by it
        d->platform_data = w;
    }
    // what a display adapter's OpenDisplay would otherwise answer
    d->refresh_bracketing = 1;
    d->backend_word_a = 1;
    return 0;
}

void qmos_free_display_data(displayarrayinfo *d) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w) return;
    qmos_close_window(d);
    scaler_free(w);
    for (qmPlatformWindow **p = &windows; *p; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            break;
        }
    delete w;
    DisplayListLock list;
    d->platform_data = nullptr;
}

// --- opening and closing ---

int qmos_open_window(displayarrayinfo *d, int activate, qmBitmap *mask, qmBitmap *alpha) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w) {
        if (int code = qmos_new_display_data(nullptr, d)) return code;
        w = platform_window_of(d);
    }
    if (w->window) return 0;
    qmos_update_display_scale(d);
    if (!d->screen_bitmap || d->screen_bitmap->width != d->width || d->screen_bitmap->height != d->height) {
        if (d->screen_bitmap) free_bitmap(d->screen_bitmap);
        d->screen_bitmap =
            d->width > 0 && d->height > 0 ? alloc_bitmap(d->width, d->height, 0, nullptr) : nullptr;
        if (!d->screen_bitmap) return 1522;
        fill_bitmap_rect(d->screen_bitmap, 0, 0, d->width, d->height, 0);
    }
    if (int code = qmos_alloc_window_buffers(d, mask, alpha)) return code;

    const bool borderless = d->flags & DISPFLAG_BORDERLESS;
    // noclose, traprmb and usequartz have no SDL form
    Uint32 style = SDL_WINDOW_HIDDEN;
    if (!(d->flags & DISPFLAG_NATIVEUNITS)) style |= SDL_WINDOW_ALLOW_HIGHDPI;
    if (borderless) style |= SDL_WINDOW_BORDERLESS;
    if ((d->flags & DISPFLAG_SIZEABLE) && !borderless) style |= SDL_WINDOW_RESIZABLE;
    if (d->flags & DISPFLAG_ALWAYSONTOP) style |= SDL_WINDOW_ALWAYS_ON_TOP;
    if (d->flags & DISPFLAG_HIDEFROMTASKBAR) style |= SDL_WINDOW_SKIP_TASKBAR;
    const double s = d->pixel_divisor > 0 ? d->pixel_divisor : 1.0;
    const int ww = std::max(1, to_points(d->width, s)),
              wh = std::max(1, to_points(d->height, s) + w->menu_strip);
    const bool centred = !placed(d->x) || !placed(d->y);
    const int wx = centred ? int(SDL_WINDOWPOS_CENTERED) : to_points(d->x, s);
    const int wy =
        centred ? int(SDL_WINDOWPOS_CENTERED) : to_points(d->y, s) + (borderless ? 0 : known_decoration_top);
    if (w->alpha_plane) {
        w->window = SDL_CreateShapedWindow(Title(d).text, unsigned(wx), unsigned(wy), unsigned(ww),
                                           unsigned(wh), style);
        if (!w->window) {
            // this video driver has no shaped windows
            qmos_free_window_buffers(d);
            return ERR_WINDOW;
        }
        w->flags |= QMWIN_SHAPED;
    } else {
        w->window = SDL_CreateWindow(Title(d).text, wx, wy, ww, wh, style);
    }
    if (w->window) w->renderer = make_renderer(w->window, d);
    if (!w->window || !w->renderer || (w->alpha_plane && set_shape(w) != 0)) {
        destroy_sdl(w);
        qmos_free_window_buffers(d);
        return ERR_WINDOW;
    }
    w->window_id = SDL_GetWindowID(w->window);
    if (open_windows() == 1) SDL_AddEventWatch(watch_windows, nullptr);
    SDL_SetRenderDrawBlendMode(w->renderer, SDL_BLENDMODE_NONE);
    if (borderless && SDL_SetWindowHitTest(w->window, hit_test, w) == 0) w->flags |= QMWIN_HIT_TEST;
    if (borderless && (d->flags & DISPFLAG_SIZEABLE)) SDL_SetWindowMinimumSize(w->window, MIN_SIZE, MIN_SIZE);
    measure(w);
    if (!(d->flags & DISPFLAG_NATIVEUNITS) && w->pixel_scale != s) apply_frame(w), measure(w);
    SDL_ShowWindow(w->window);
    if (activate) SDL_RaiseWindow(w->window);
    read_decorations(w);
    if (centred) {
        // the display learns where the window went
        int px = 0, py = 0;
        SDL_GetWindowPosition(w->window, &px, &py);
        d->x = to_pixels(px, w->pixel_scale);
        d->y = to_pixels(py - w->decoration_top, w->pixel_scale);
    } else if (!borderless && w->decoration_top) {
        apply_frame(w);
    }
    qmos_set_menu_bar(d);
    platform_window_layout(w);
    qmos_enable_file_drop(d);
    if (d->flags & DISPFLAG_DISABLEBLANKER) SDL_DisableScreenSaver();
    // the whole screen bitmap goes up with the first present
    display_finish_held();
    qmos_refresh_rect(d, 0, 0, d->screen_bitmap->width, d->screen_bitmap->height);
    return 0;
}

void qmos_close_window(displayarrayinfo *d) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w || !w->window) return;
    qmos_free_menu_bar(w);
    qmos_input_forget(d);
    destroy_sdl(w);
    qmos_free_window_buffers(d);
    if (open_windows() == 0) SDL_DelEventWatch(watch_windows, nullptr);
    bool blanker = false;
    for (qmPlatformWindow *o = windows; o; o = o->next)
        if (o->window && (o->display->flags & DISPFLAG_DISABLEBLANKER)) blanker = true;
    if (!blanker && (d->flags & DISPFLAG_DISABLEBLANKER)) SDL_EnableScreenSaver();
}

int qmos_check_display_size(displayarrayinfo *) {
    return 1;
}

void qmos_move_window(displayarrayinfo *d) {
    if (qmPlatformWindow *w = platform_window_of(d); w && w->window) {
        apply_frame(w);
        measure(w);
    }
}

void qmos_resize_window(displayarrayinfo *d) {
    qmos_move_window(d);
}

void qmos_display_attrs_changed(displayarrayinfo *) {}

void qmos_set_window_title(displayarrayinfo *d) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w || !w->window) return;
    SDL_SetWindowTitle(w->window, Title(d).text);
}

int qmos_minimize_window(displayarrayinfo *d, int minimize) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w || !w->window || d->fullscreen) return 0;
    if (minimize) {
        SDL_MinimizeWindow(w->window);
        w->flags |= QMWIN_MINIMIZED;
    } else {
        SDL_RestoreWindow(w->window);
        w->flags &= ~QMWIN_MINIMIZED;
        w->frame_changed = 1;
    }
    w->hidden_by_app = 0;
    return 0;
}

void qmos_activate_window(displayarrayinfo *d) {
    if (qmPlatformWindow *w = platform_window_of(d); w && w->window) SDL_RaiseWindow(w->window);
}

int qmos_enable_file_drop(displayarrayinfo *d) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w) return 0;
    w->file_drop = d->handlers[HANDLER_DROPFILE].func_ref != -1;
    if (w->file_drop) SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    return 0;
}

int qmos_border_sizes(displayarrayinfo *d) {
    qmPlatformWindow *w = platform_window_of(d);
    const int strip = w ? w->menu_strip : 0;
    int top = 0;
    if (!(d->flags & DISPFLAG_BORDERLESS)) {
        if (w && w->window) read_decorations(w);
        top = w && w->window ? w->decoration_top : known_decoration_top;
    }
    qmos_update_display_scale(d);
    d->border_left = d->border_width = 0;
    d->border_top = d->border_height = to_pixels(top + strip, d->pixel_divisor > 0 ? d->pixel_divisor : 1.0);
    return 0;
}

int qmos_set_presentation(int kind) {
    // there is no dock or global menu bar to hide here
    return kind != 0;
}

void qmos_relayout_display(displayarrayinfo *d) {
    qmPlatformWindow *w = platform_window_of(d);
    if (!w || !w->window || (w->flags & QMWIN_SHAPED)) return;
    measure(w);
    platform_window_layout(w);
}
