// Monitors, modes and pointers over SDL's video displays and cursors; fades through the windows' gamma
// ramps and screen grabs from the X11 desktop where the video driver has them.
#include "platform/qmos_screens.h"

#include <SDL.h>

#include <cstdint>
#include <new>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/pixfmt.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"
#include "platform/x11_desktop.h"

namespace {

SDL_Cursor *g_busy = nullptr;
bool g_pointer_set = false; // a pointer other than the system's was shown

// SDL's video starts with the first window; a question about the monitors before that starts it too.
void need_video() {
    qmos_ensure_application(nullptr);
}

} // namespace

double qmos_backing_scale() {
    return 1.0;
}

void qmos_screen_dpi(int *x, int *y) {
    const int dpi = int(72 * qmos_backing_scale());
    if (x) *x = dpi;
    if (y) *y = dpi;
}

qmos_monitor *qmos_get_monitors(double pixel_scale) {
    need_video();
    const int n = SDL_GetNumVideoDisplays();
    if (n < 1) return nullptr;
    qmos_monitor *head = nullptr, **tail = &head;
    for (int i = 0; i < n; i++) {
        SDL_Rect r;
        auto *m = static_cast<qmos_monitor *>(qmos_alloc(int(sizeof(qmos_monitor)), 1));
        if (!m || SDL_GetDisplayBounds(i, &r) != 0) {
            qmos_free(m);
            qmos_free_monitors(head);
            return nullptr;
        }
        m->x = int(r.x * pixel_scale);
        m->y = int(r.y * pixel_scale);
        m->width = int(r.w * pixel_scale);
        m->height = int(r.h * pixel_scale);
        *tail = m;
        tail = &m->next;
    }
    return head;
}

void qmos_free_monitors(qmos_monitor *list) {
    while (list) {
        qmos_monitor *next = list->next;
        qmos_free(list);
        list = next;
    }
}

int qmos_monitor_display(int monitor) {
    need_video();
    const int n = SDL_GetNumVideoDisplays();
    return monitor >= 0 && monitor < n ? monitor : 0;
}

int qmos_list_screen_modes(int monitor, qmos_screenmode *modes, int capacity) {
    const int display = qmos_monitor_display(monitor);
    const int n = SDL_GetNumDisplayModes(display);
    if (n < 1) return 0;
    if (!modes) return n;
    int written = 0;
    for (int i = 0; i < n && written < capacity; i++) {
        SDL_DisplayMode m;
        if (SDL_GetDisplayMode(display, i, &m) != 0) continue;
        bool seen = false;
        for (int k = 0; k < written && !seen; k++)
            seen = modes[k].width == m.w && modes[k].height == m.h;
        if (seen) continue;
        modes[written].width = m.w;
        modes[written].height = m.h;
        written++;
    }
    return written;
}

int qmos_choose_mode(const qmos_screenmode *modes, int n, int width, int height) {
    int best = -1, bw = 100000, bh = 100000;
    for (int i = 0; i < n; i++) {
        const int w = modes[i].width, h = modes[i].height;
        if (w >= width && h >= height && w < bw && h < bh) {
            best = i;
            bw = w;
            bh = h;
        }
    }
    return best;
}

int qmos_find_fullscreen_mode(int monitor, int width, int height, void *sdl_mode) {
    auto *out = static_cast<SDL_DisplayMode *>(sdl_mode);
    const int display = qmos_monitor_display(monitor);
    const int n = SDL_GetNumDisplayModes(display);
    if (n < 0) return ERR_SCREEN;
    std::vector<SDL_DisplayMode> sdl;
    std::vector<qmos_screenmode> modes;
    try {
        for (int i = 0; i < n; i++) { // SDL's order; a mode SDL cannot give is left out of the choice
            SDL_DisplayMode m;
            if (SDL_GetDisplayMode(display, i, &m) != 0) continue;
            sdl.push_back(m);
            modes.push_back({m.w, m.h, {}});
        }
    } catch (const std::bad_alloc &) {
        return ERR_MEM;
    }
    const int chosen = qmos_choose_mode(modes.data(), int(modes.size()), width, height);
    if (chosen >= 0)
        *out = sdl[size_t(chosen)];
    else if (SDL_GetCurrentDisplayMode(display, out) != 0)
        return ERR_SCREEN;
    return 0;
}

// --- fades: every window's gamma ramp, where the video driver has one ---

namespace {

constexpr Uint32 FADE_OUT_MS = 500, FADE_IN_MS = 1000, FADE_STEP_MS = 20;
constexpr int FADE_RESERVATION_MS = 10000;

// The ramps the windows had before the fade (the first window that gave one speaks for all), the
// token of the fade in progress (0 none; each reservation gets a new one), when its reservation lapses
// (on the timers' clock) and the timer thread's wake-up for that moment.
Uint16 g_fade_ramp[3][256];
int g_fade_token = 0, g_last_token = 0;
int64_t g_reserved_until = 0;
uint64_t g_lapse_wake = 0;

// Sets every open window's ramp to the saved one times level (0 black, 1 as before).
void set_fade_level(double level) {
    Uint16 ramp[3][256];
    for (int c = 0; c < 3; c++)
        for (int i = 0; i < 256; i++)
            ramp[c][i] = Uint16(g_fade_ramp[c][i] * level);
    for (qmPlatformWindow *w = platform_window_list(); w; w = w->next)
        if (w->window) SDL_SetWindowGammaRamp(w->window, ramp[0], ramp[1], ramp[2]);
}

// Steps the level from `from` to `to` over ms milliseconds; without wait, or at a quit, it goes there
// at once.
void run_fade(double from, double to, Uint32 ms, int wait) {
    if (wait) {
        const Uint32 start = SDL_GetTicks();
        for (Uint32 t = 0; t < ms; t = SDL_GetTicks() - start) {
            set_fade_level(from + (to - from) * double(t) / double(ms));
            if (qmos_wait_ready(-1, 0, FADE_STEP_MS) == QMOS_WAIT_QUIT) break;
        }
    }
    set_fade_level(to);
}

void release_reservation() {
    g_fade_token = 0;
    qmos_remove_wake_timer(g_lapse_wake);
    g_lapse_wake = 0;
}

} // namespace

// The fader is reserved for 10 seconds: a fade-out whose fade-in never came lets go of it then, and the
// windows get back the ramps they had. SDL is the main thread's, so the timer thread only wakes it for
// the moment and the pump gives the ramps back.
void qmos_lapse_fade_reservation() {
    if (!g_fade_token || qmos_timer_now_us() < g_reserved_until) return;
    set_fade_level(1.0);
    release_reservation();
}

int qmos_fade_out(int *token, int wait) {
    if (token) *token = 0;
    qmos_lapse_fade_reservation();
    if (g_fade_token || !SDL_WasInit(SDL_INIT_VIDEO)) return 0; // one fade at a time
    // the fader is "reserved" when some window takes a gamma ramp: the first one that does
    bool have = false;
    for (qmPlatformWindow *w = platform_window_list(); w && !have; w = w->next)
        have = w->window &&
               SDL_GetWindowGammaRamp(w->window, g_fade_ramp[0], g_fade_ramp[1], g_fade_ramp[2]) == 0 &&
               SDL_SetWindowGammaRamp(w->window, g_fade_ramp[0], g_fade_ramp[1], g_fade_ramp[2]) == 0;
    if (!have) return 0;
    g_last_token = g_last_token == INT32_MAX ? 1 : g_last_token + 1;
    g_fade_token = g_last_token;
    // the wake-up is due no earlier than the lapse: the pump it brings about finds the lapse due
    g_reserved_until = qmos_timer_now_us() + int64_t(FADE_RESERVATION_MS) * 1000;
    g_lapse_wake = qmos_add_wake_timer(FADE_RESERVATION_MS);
    run_fade(1.0, 0.0, FADE_OUT_MS, wait);
    if (token) *token = g_fade_token;
    return 0;
}

void qmos_fade_in(int token, int wait) {
    qmos_lapse_fade_reservation();
    if (!token || token != g_fade_token) return; // a lapsed reservation brought the screens back already
    // the windows open now, some of them perhaps opened while the screen was dark
    run_fade(0.0, 1.0, FADE_IN_MS, wait);
    release_reservation();
}

// --- screen grabs: the X11 desktop ---

qmBitmap *qmos_grab_screen(int monitor, int x, int y, int width, int height) {
    need_video();
    if (!image_size_ok(width, height) || width <= 0 || height <= 0) return nullptr;
    // the Part reads the monitor's own image at x, y made relative to it: on X11 the root window holds
    // every monitor at its desktop position, so desktop coordinates read the same pixels
    (void)monitor;
    std::vector<uint32_t> pixels;
    if (!x11_read_desktop(x, y, width, height, &pixels)) return nullptr;
    qmBitmap *bm = alloc_bitmap(width, height, 0, nullptr);
    if (!bm) return nullptr;
    argb_to_bitmap_rect(pixels.data(), 0, 0, width * 4, bm, 0, 0, width, height);
    return bm;
}

int qmos_create_pointer(const uint32_t *argb, int, int hot_x, int hot_y, void **pointer, int *width,
                        int *height) {
    if (!argb || !pointer || !width || !height || *width <= 0 || *height <= 0 || *width > 32767 ||
        *height > 32767)
        return ERR_POINTERIMG;
    // SDL copies the pixels into the cursor: the caller's words are read as they are, never swapped
    SDL_Surface *s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t *>(argb), *width, *height, 32,
                                                        *width * 4, SDL_PIXELFORMAT_ARGB8888);
    if (!s) return ERR_MEM;
    SDL_Cursor *c = SDL_CreateColorCursor(s, hot_x, hot_y);
    SDL_FreeSurface(s);
    if (!c) return ERR_POINTERIMG;
    *pointer = c;
    return 0;
}

void qmos_free_pointer(void *pointer) {
    if (pointer) SDL_FreeCursor(static_cast<SDL_Cursor *>(pointer));
}

void qmos_create_builtin_pointers() {
    if (!g_busy) g_busy = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_WAIT); // null where the driver has none
}

void qmos_free_builtin_pointers() {
    if (g_pointer_set && SDL_WasInit(SDL_INIT_VIDEO)) SDL_SetCursor(SDL_GetDefaultCursor());
    g_pointer_set = false;
    if (g_busy) SDL_FreeCursor(g_busy);
    g_busy = nullptr;
}

void qmos_show_pointer_kind(int kind, void *image, int hidden) {
    if (hidden) {
        SDL_ShowCursor(SDL_DISABLE);
        return;
    }
    SDL_Cursor *c = kind == QMOS_POINTER_BUSY     ? g_busy
                    : kind == QMOS_POINTER_SYSTEM ? SDL_GetDefaultCursor()
                                                  : static_cast<SDL_Cursor *>(image);
    if (c) SDL_SetCursor(c);
    g_pointer_set = kind != QMOS_POINTER_SYSTEM;
    SDL_ShowCursor(SDL_ENABLE);
}
