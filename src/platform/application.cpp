// Start-up and shutdown of SDL, the quit switches and the wake-up of the main thread. Other threads wake
// it by pushing one registered SDL event type (SDL_PushEvent is safe on any thread); the main thread's
// wait blocks in SDL's queue, so that window events and wake-ups end it alike. One pending wake-up is
// enough, so no more is pushed while one waits in the queue.
#include "platform/qmos_platform.h"

#include <SDL.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_joystick.h"
#include "platform/qmos_screens.h"
#include "runtime/services.h"

namespace {

std::atomic<uint32_t> g_wake_type{0}; // 0 while SDL's queue is not running
bool g_events = false;                // we started SDL's event subsystem
bool g_video = false;                 // the application exists
qmos_timeval g_last_drain{};
int g_quit_keys[3] = {1, 0, 0}; // Ctrl-C, left mouse button, Escape

void push_wake() {
    const uint32_t type = g_wake_type.load();
    if (!type) return;
    // a fast timer firing while the main thread computes must not fill SDL's queue; a wake-up taken out
    // of the queue just after this look ends a wait that then finds whatever this one stood for. Wakers
    // look and push one at a time, or two threads could both find the queue without one.
    static std::mutex wakers;
    std::lock_guard<std::mutex> hold(wakers);
    if (SDL_HasEvent(type)) return;
    SDL_Event e{};
    e.type = type;
    SDL_PushEvent(&e); // a full queue drops it: the queue then has events that end the wait anyway
}

// When the X server goes away, Xlib's own handler calls exit() from whichever thread saw it first, and
// often from a second one as well: the exit handlers then run twice and beside threads that still draw
// and mix, and the player dies in a library's teardown. Ours says what happened once, removes what the
// player made in the temporary directory and ends the process at once; a second thread that finds the
// connection gone waits for that end.
std::atomic<bool> g_x_lost{false};

int x_connection_lost(void *) {
    if (g_x_lost.exchange(true)) {
        for (;;)
            pause();
    }
    std::fflush(stdout);
    static const char text[] = "The connection to the window system was lost: the player ends.\n";
    const ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
    qmos_remove_all_registered();
    _exit(1);
}

void take_x_connection_loss() {
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return;
    // SDL has libX11 loaded by now; only its handler setter is needed, so no link-time dependency
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11) return;
    using handler = int (*)(void *);
    using setter = handler (*)(handler);
    if (auto set = reinterpret_cast<setter>(dlsym(x11, "XSetIOErrorHandler"))) set(x_connection_lost);
    dlclose(x11); // drops only the reference taken above
}

// Where the X server offers no direct rendering (Xvfb, a display across the network), an accelerated
// renderer would start a GL stack that rasterises in software: most of a second and tens of megabytes
// at every start and again at the exit, for what the software renderer does as well. SDL then chooses
// the software renderer, unless the environment names one (SDL_RENDER_DRIVER). One look at the
// server's extensions on a short connection of our own (SDL's is private to it): DRI3 and DRI2 are how
// Mesa renders on the GPU, NV-GLX how NVIDIA's driver does.
void software_renderer_without_direct_rendering() {
    const char *driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return;
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!x11) return;
    auto open = reinterpret_cast<void *(*)(const char *)>(dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<int (*)(void *)>(dlsym(x11, "XCloseDisplay"));
    auto list = reinterpret_cast<char **(*)(void *, int *)>(dlsym(x11, "XListExtensions"));
    auto free_list = reinterpret_cast<int (*)(char **)>(dlsym(x11, "XFreeExtensionList"));
    void *display = open && close && list && free_list ? open(nullptr) : nullptr;
    if (display) {
        int n = 0;
        bool direct = false;
        if (char **names = list(display, &n)) {
            for (int i = 0; i < n && !direct; i++)
                for (const char *gpu : {"DRI3", "DRI2", "NV-GLX"})
                    direct = direct || std::strcmp(names[i], gpu) == 0;
            free_list(names);
            if (!direct) SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_DEFAULT);
        }
        close(display);
    }
    dlclose(x11); // drops only the reference taken above
}

// SDL tries its video drivers in turn, and its Wayland driver prints an alarming line where there is no
// Wayland session before SDL goes on to the next. So unless a Wayland display is named (or
// SDL_VIDEODRIVER chooses), the drivers are tried in SDL's order without it.
void skip_wayland_without_display() {
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if ((wayland && *wayland) || SDL_GetHint(SDL_HINT_VIDEODRIVER)) return;
    std::string drivers;
    for (int i = 0; i < SDL_GetNumVideoDrivers(); i++) {
        const char *d = SDL_GetVideoDriver(i);
        if (!d || std::strcmp(d, "wayland") == 0) continue;
        drivers += (drivers.empty() ? "" : ",") + std::string(d);
    }
    if (!drivers.empty()) SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
}

} // namespace

int qmos_platform_init() {
    if (qmos_timers_init() != 0) return ERR_SEMAPHORE;
    qmos_time_now(&g_last_drain);
    if (!g_events) {
        if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return ERR_MEM;
        g_events = true;
        const uint32_t type = SDL_RegisterEvents(1);
        if (type == uint32_t(-1)) return ERR_MEM;
        g_wake_type = type;
        qmos_set_wake_main_loop_hook(push_wake);
    }
    return 0;
}

void qmos_platform_shutdown() {
    qmos_clipboard_shutdown(); // its connections are watched by our error handler, which SDL's end drops
    qmos_free_joysticks();
    qmos_free_builtin_pointers();
    if (g_events) {
        qmos_set_wake_main_loop_hook(nullptr);
        g_wake_type = 0;
        SDL_QuitSubSystem(SDL_INIT_EVENTS);
        g_events = false;
    }
    if (g_video) {
        qmos_watch_window_connection(false);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    g_video = false;
    qmos_timers_free();
}

int qmos_ensure_application(qmVmState *) {
    if (g_video) return 0;
    const char *title = applet_text ? applet_text(APPLET_TEXT_TITLE) : nullptr;
    SDL_SetHint(SDL_HINT_APP_NAME, title && *title ? title : "Quillmere");
    skip_wayland_without_display();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return ERR_SCREEN;
    g_video = true;
    take_x_connection_loss();
    software_renderer_without_direct_rendering();
    qmos_watch_window_connection(true);
    return 0;
}

bool qmos_can_ask_user() {
    if (qmos_ensure_application(nullptr) != 0) return false;
    const char *driver = SDL_GetCurrentVideoDriver();
    for (const char *headless : {"offscreen", "dummy", "evdev"})
        if (driver && std::strcmp(driver, headless) == 0) return false;
    return driver != nullptr;
}

int qmos_start_application(qmVmState *L) {
    if (const int rc = qmos_ensure_application(L)) return rc;
    qmos_create_builtin_pointers();
    // the clipboard is watched from the first display on, whenever a handler comes to listen
    qmos_watch_clipboard(nullptr);
    return 0;
}

bool qmos_application_exists() {
    return g_video;
}

const char *qmos_platform_applet() {
    return nullptr;
}

void qmos_open_debug_device(const char *) {}

void *qmos_platform_icons() {
    return nullptr;
}

int qmos_display_init() {
    return 0;
}

int qmos_wait_events(qmVmState *) {
    const uint32_t type = g_wake_type.load();
    if (!type) return 0;
    SDL_WaitEvent(nullptr);
    SDL_FlushEvent(type);
    return 0;
}

uint32_t qmos_wake_event_type() {
    return g_wake_type.load();
}

void qmos_last_drain(qmos_timeval *tv) {
    *tv = g_last_drain;
}

void qmos_mark_drain() {
    qmos_time_now(&g_last_drain);
}

void qmos_set_quit_key(void *, int which, int value) {
    if (which >= 4 && which <= 6) g_quit_keys[which - 4] = value;
}

int qmos_quit_key(int which) {
    return which >= 4 && which <= 6 ? g_quit_keys[which - 4] : 0;
}
