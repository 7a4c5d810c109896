// libX11 for the parts of the platform layer that speak to the X server beside SDL (desktop grabs, the
// image clipboard): opened on first use by its soname, as SDL opens it, so that the program needs no
// link-time dependency on it. Each of those parts opens a connection of its own, since SDL's is private
// to SDL and its thread; protocol errors on our connections are noted, never fatal.
#pragma once
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "native/lazy_lib.h"

// clang-format off
#define QM_X11_FUNCTIONS(X)                                                                                \
    X(XOpenDisplay) X(XCloseDisplay) X(XDefaultRootWindow) X(XGetWindowAttributes) X(XGetImage)           \
    X(XInternAtom) X(XCreateWindow) X(XDestroyWindow) X(XSelectInput) X(XSetSelectionOwner)               \
    X(XGetSelectionOwner) X(XConvertSelection) X(XChangeProperty) X(XGetWindowProperty)                   \
    X(XDeleteProperty) X(XSendEvent) X(XNextEvent) X(XPending) X(XFlush) X(XSync) X(XFree)                \
    X(XSetErrorHandler) X(XMaxRequestSize) X(XCheckWindowEvent)
// clang-format on

struct X11Api {
    QM_X11_FUNCTIONS(QM_LAZY_SLOT)
};

// The table, or null when libX11 or one of its functions is missing.
const X11Api *x11_api();

// Whether SDL's video runs on its X11 driver.
bool x11_video_driver();

// An unmapped 1 x 1 input-only window of the connection that hears its own property changes: the window
// that owns or receives a selection. 0 when it cannot be made.
Window x11_hidden_window(Display *display);

// Our handler of protocol errors, installed (in front of SDL's, which it passes other connections' errors
// on to) when a connection of ours is watched. An error on a watched connection is counted instead of
// ending the program. At most two connections are watched at a time; false when none is free.
bool x11_watch_errors(Display *display);
void x11_unwatch_errors(Display *display);
// The errors counted on a watched connection since the last call, which clears the count. Call after
// XSync so that the replies of what was sent have arrived.
int x11_take_errors(Display *display);
