// libX11 and its companions opened on first use, and the protocol-error handler of our own connections.
// Xlib's handler is one for the whole process: SDL installs its own in front of Xlib's (which ends the
// program), and ours goes in front of that while a connection of ours is watched, taking our errors (a
// requestor's window gone, a bad property) and handing every other one on.
#include "platform/x11_api.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <mutex>

namespace {

constexpr int kSlots = 2;
std::atomic<Display *> g_watched[kSlots];
std::atomic<int> g_errors[kSlots];
std::atomic<XErrorHandler> g_previous{nullptr};
std::mutex g_install;
thread_local bool t_in_handler = false;
std::atomic<const char *> g_missing{nullptr};

bool missing(const char *soname) {
    const char *m = g_missing.load();
    return m && std::strcmp(m, soname) == 0;
}

int on_error(Display *display, XErrorEvent *event) {
    for (int i = 0; i < kSlots; i++)
        if (g_watched[i].load() == display) {
            g_errors[i]++;
            return 0;
        }
    // a handler that chains back to us (installed while ours was) must not loop
    const XErrorHandler previous = g_previous.load();
    if (!previous || t_in_handler) return 0;
    t_in_handler = true;
    const int r = previous(display, event);
    t_in_handler = false;
    return r;
}

int slot_of(Display *display) {
    for (int i = 0; i < kSlots; i++)
        if (g_watched[i].load() == display) return i;
    return -1;
}

// A table that fill fills from the libraries it opens, once; null when one of them or of their functions
// is missing.
template <typename Api, typename Fill> const Api *table_once(Fill fill) {
    static Api api;
    static const Api *table = fill(api) ? &api : nullptr;
    return table;
}

// The table, unless a library it needs is to be taken for missing.
template <typename Api>
const Api *unless_missing(const Api *table, std::initializer_list<const char *> sonames) {
    for (const char *soname : sonames)
        if (missing(soname)) return nullptr;
    return table;
}
#define QM_FILL(name) QM_LAZY_FILL(api, handle, ok, name)

} // namespace

const X11Api *x11_api() {
    const X11Api *table = table_once<X11Api>([](X11Api &api) {
        void *handle = lazy_open("libX11.so.6");
        bool ok = handle != nullptr;
        QM_X11_FUNCTIONS(QM_FILL)
        return ok;
    });
    return unless_missing(table, {"libX11.so.6"});
}

const XFixesApi *x11_fixes_api() {
    const XFixesApi *table = table_once<XFixesApi>([](XFixesApi &api) {
        void *handle = x11_api() ? lazy_open("libXfixes.so.3") : nullptr;
        bool ok = handle != nullptr;
        QM_XFIXES_FUNCTIONS(QM_FILL)
        return ok;
    });
    return unless_missing(table, {"libX11.so.6", "libXfixes.so.3"});
}

const XcbApi *x11_xcb_api() {
    const XcbApi *table = table_once<XcbApi>([](XcbApi &api) {
        void *handle = x11_api() ? lazy_open("libX11-xcb.so.1") : nullptr;
        bool ok = handle != nullptr;
        QM_X11_XCB_FUNCTIONS(QM_FILL)
        handle = ok ? lazy_open("libxcb.so.1") : nullptr;
        QM_XCB_FUNCTIONS(QM_FILL)
        return ok;
    });
    return unless_missing(table, {"libX11.so.6", "libX11-xcb.so.1", "libxcb.so.1"});
}

void x11_pretend_missing(const char *soname) {
    g_missing = soname;
}

#undef QM_FILL

bool x11_video_driver() {
    const char *driver = SDL_WasInit(SDL_INIT_VIDEO) ? SDL_GetCurrentVideoDriver() : nullptr;
    return driver && std::strcmp(driver, "x11") == 0;
}

Window x11_hidden_window(Display *display) {
    const X11Api *x11 = x11_api();
    if (!x11 || !display) return 0;
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    return x11->XCreateWindow(display, x11->XDefaultRootWindow(display), -10, -10, 1, 1, 0, CopyFromParent,
                              InputOnly, CopyFromParent, CWEventMask, &attrs);
}

bool x11_watch_errors(Display *display) {
    const X11Api *x11 = x11_api();
    if (!x11 || !display) return false;
    std::lock_guard<std::mutex> hold(g_install);
    bool any = false;
    for (int i = 0; i < kSlots; i++)
        any = any || g_watched[i].load() != nullptr;
    int free_slot = -1;
    for (int i = 0; i < kSlots && free_slot < 0; i++)
        if (!g_watched[i].load()) free_slot = i;
    if (free_slot < 0) return false;
    g_errors[free_slot] = 0;
    g_watched[free_slot] = display;
    if (!any) {
        const XErrorHandler old = x11->XSetErrorHandler(on_error);
        if (old != on_error) g_previous = old;
    }
    return true;
}

void x11_unwatch_errors(Display *display) {
    const X11Api *x11 = x11_api();
    if (!x11 || !display) return;
    std::lock_guard<std::mutex> hold(g_install);
    const int slot = slot_of(display);
    if (slot < 0) return;
    g_watched[slot] = nullptr;
    for (int i = 0; i < kSlots; i++)
        if (g_watched[i].load()) return;
    // the last one: the handler before ours comes back, unless someone has put another in since
    const XErrorHandler current = x11->XSetErrorHandler(g_previous.load());
    if (current != on_error) x11->XSetErrorHandler(current);
}

int x11_take_errors(Display *display) {
    const int slot = slot_of(display);
    return slot < 0 ? 0 : g_errors[slot].exchange(0);
}
