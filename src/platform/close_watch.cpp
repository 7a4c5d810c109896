// The window system's connection in the OS layer's one wait (qmos_wait_ready): a wait for a pipe, a
// FIFO or a name lookup does not pump, so the X connection is watched beside what it waits for, and a
// window's close that ends the run ends the wait as a quit request. Events are only taken into SDL's
// queue, never out of it: the next pump finds every one of them, the close included.
#include "platform/qmos_platform.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "display/display.h"
#include "os/qmos.h"
#include "platform/qmos_window.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<pthread_t> g_windows_thread{};
bool g_looking = false; // a look is under way (the thread of the windows only)
// The connection as last found, through the first open window (one connection serves every window of
// SDL's video, which a new start of the application makes anew); thread of the windows only.
SDL_Window *g_found_for = nullptr;
int g_found = -1;

bool on_windows_thread() {
    return g_watching.load() && pthread_equal(pthread_self(), g_windows_thread.load());
}

int connection_descriptor() {
    if (!on_windows_thread() || g_looking) return -1;
    for (qmPlatformWindow *w = platform_window_list(); w; w = w->next) {
        if (!w->window) continue;
        if (w->window == g_found_for) return g_found;
        g_found_for = w->window;
        g_found = -1;
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
#if defined(SDL_VIDEO_DRIVER_X11)
        if (SDL_GetWindowWMInfo(w->window, &info) && info.subsystem == SDL_SYSWM_X11 && info.info.x11.display)
            g_found = ConnectionNumber(info.info.x11.display);
#endif
        return g_found;
    }
    return -1;
}

// Whether the pump, finding this event, ends the run: a window's close (or the session's quit request,
// which asks every display to close) on a display without a close handler.
bool ends_run(const SDL_Event &e) {
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) {
        const qmPlatformWindow *w = platform_window_from_id(e.window.windowID);
        if (!w || !w->display) return false;
        for (displayarrayinfo *d = display_list; d; d = d->next)
            if (d == w->display) return !d->close_handled;
        return false;
    }
    if (e.type == SDL_QUIT) {
        for (displayarrayinfo *d = display_list; d; d = d->next)
            if (platform_window_of(d) && !d->close_handled) return true;
    }
    return false;
}

int close_waiting() {
    if (!on_windows_thread() || g_looking) return 0;
    g_looking = true;
    SDL_PumpEvents();
    // a look at the window events and quit requests in the queue, which stay where they are
    std::vector<SDL_Event> events;
    const int count = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_QUIT, SDL_WINDOWEVENT);
    if (count > 0) {
        events.resize(size_t(count));
        events.resize(size_t(
            std::max(0, SDL_PeepEvents(events.data(), count, SDL_PEEKEVENT, SDL_QUIT, SDL_WINDOWEVENT))));
    }
    g_looking = false;
    for (const SDL_Event &e : events)
        if (ends_run(e)) return 1;
    return 0;
}

} // namespace

void qmos_watch_window_connection(bool on) {
    g_found_for = nullptr;
    if (on) {
        g_windows_thread = pthread_self();
        g_watching = true;
        static const qmos_window_watch watch{connection_descriptor, close_waiting};
        qmos_set_window_watch(&watch);
    } else {
        qmos_set_window_watch(nullptr);
        g_watching = false;
    }
}
