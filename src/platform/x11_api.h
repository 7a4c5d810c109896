// libX11 (with libXfixes, libxcb and libX11-xcb) for the parts of the platform layer that speak to the X
// server beside SDL (desktop grabs, the clipboard, the bell): opened on first use by their sonames, as SDL
// opens them, so that the program needs no link-time dependency on them. Each of those parts opens a
// connection of its own, since SDL's is private to SDL and its thread; protocol errors on our connections
// are noted, never fatal.
#pragma once
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <xcb/xcb.h>

#include "native/lazy_lib.h"

// clang-format off
#define QM_X11_FUNCTIONS(X)                                                                                \
    X(XOpenDisplay) X(XCloseDisplay) X(XDefaultRootWindow) X(XGetWindowAttributes) X(XGetImage)           \
    X(XInternAtom) X(XCreateWindow) X(XDestroyWindow) X(XSelectInput) X(XSetSelectionOwner)               \
    X(XGetSelectionOwner) X(XConvertSelection) X(XChangeProperty) X(XGetWindowProperty)                   \
    X(XDeleteProperty) X(XSendEvent) X(XNextEvent) X(XPending) X(XFlush) X(XSync) X(XFree)                \
    X(XSetErrorHandler) X(XMaxRequestSize) X(XCheckWindowEvent) X(XEventsQueued) X(XBell)
#define QM_XFIXES_FUNCTIONS(X) X(XFixesQueryExtension) X(XFixesQueryVersion) X(XFixesSelectSelectionInput)
#define QM_X11_XCB_FUNCTIONS(X) X(XGetXCBConnection) X(XSetEventQueueOwner)
#define QM_XCB_FUNCTIONS(X) X(xcb_poll_for_event) X(xcb_wait_for_event)
// clang-format on

struct X11Api {
    QM_X11_FUNCTIONS(QM_LAZY_SLOT)
};

struct XFixesApi {
    QM_XFIXES_FUNCTIONS(QM_LAZY_SLOT)
};
// Events read one at a time from libxcb, for a connection whose event queue Xlib leaves to it: Xlib's
// own reading takes in everything the server has sent before it returns.
struct XcbApi {
    QM_X11_XCB_FUNCTIONS(QM_LAZY_SLOT)
    QM_XCB_FUNCTIONS(QM_LAZY_SLOT)
};

// The tables, or null when a library or one of its functions is missing.
const X11Api *x11_api();
const XFixesApi *x11_fixes_api();
const XcbApi *x11_xcb_api();

// For tests: the tables that need the library of that soname ("libX11-xcb.so.1") answer null from now
// on, as where it is not installed; null makes every one answer again.
void x11_pretend_missing(const char *soname);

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
