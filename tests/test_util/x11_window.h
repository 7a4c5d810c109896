// Windows of a private X server (test_util/xvfb.h) as a window manager sees them: a test that plays
// the user finds the player's window by its title. Include it after GoogleTest: Xlib's macros (True,
// None, ...) must not reach the headers before it.
#pragma once

#include <X11/Xlib.h>

#include <string>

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

} // namespace test_util
