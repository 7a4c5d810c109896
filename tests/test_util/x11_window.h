// Windows of a private X server (test_util/xvfb.h) as a window manager sees them: a test that plays
// the user finds the player's window by its title and reads back what it really shows. Include it after GoogleTest: Xlib's macros (True,
// None, ...) must not reach the headers before it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_util {

// A top-level window of the X server with that name, or 0.
inline ::Window find_x_window(Display *x, const char *name) {
    ::Window root = 0, parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; i++) {
        char *title = nullptr;
        if (XFetchName(x, children[i], &title) && title) {
            if (std::string(title) == name) found = children[i];
            XFree(title);
        }
    }
    if (children) XFree(children);
    return found;
}

// What a window manager sends when the user closes the window (WM_DELETE_WINDOW), synced so that the
// server has passed it on.
inline void send_close_request(Display *x, ::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &e);
    XSync(x, False);
}

// The window's pixels as 0x00RRGGBB words row by row, with its size; empty while it cannot be read
// (not mapped yet, partly off the screen, gone). The server's errors are not fatal meanwhile.
inline std::vector<uint32_t> x_window_pixels(Display *x, ::Window w, int *width, int *height) {
    *width = *height = 0;
    XErrorHandler old = XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    std::vector<uint32_t> out;
    XWindowAttributes a{};
    XImage *image = nullptr;
    XSync(x, False);
    if (XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable && a.width > 0 && a.height > 0)
        image = XGetImage(x, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    XSync(x, False);
    XSetErrorHandler(old);
    if (!image) return out;
    out.resize(size_t(a.width) * size_t(a.height));
    for (int y = 0; y < a.height; y++)
        for (int i = 0; i < a.width; i++)
            out[size_t(y) * size_t(a.width) + size_t(i)] = uint32_t(XGetPixel(image, i, y)) & 0xFFFFFFu;
    XDestroyImage(image);
    *width = a.width, *height = a.height;
    return out;
}

} // namespace test_util
