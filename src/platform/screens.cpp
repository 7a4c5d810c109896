// Monitors, modes and pointers over SDL's video displays and cursors.
#include "platform/qmos_screens.h"

#include <SDL.h>

#include <new>
#include <vector>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "platform/qmos_platform.h"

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

int qmos_fade_out(int *token, int) {
    if (token) *token = 0;
    return 0;
}

void qmos_fade_in(int, int) {}

qmBitmap *qmos_grab_screen(int, int, int, int, int) {
    return nullptr;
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
