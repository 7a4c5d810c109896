// The application half of the platform layer on SDL2: start-up and shutdown, the wake-up of the main
// thread, the quit switches, and the services the portable code asks of the system (XDG folders,
// notifications, memory size, message ports). SDL lives on the main thread; of these only the wake-up
// (through qmos_wake_main_loop) runs on other threads.
#pragma once
#include <cstdint>

struct qmVmState;

// --- start-up and shutdown ---

// Timers, the last-drain time stamp and SDL's event queue (the main thread's waits and wakes go through
// it): 0, 1298 (no timer-list mutex) or 1000 (SDL's events cannot start).
int qmos_platform_init();
// Closes the joysticks, frees the built-in pointers, stops SDL and frees the timers.
void qmos_platform_shutdown();
// Starts SDL's video once (the application); 0, or 1004 when no video driver starts. The application's
// name is the applet's title, else "Quillmere".
int qmos_ensure_application(qmVmState *L);
// qmos_ensure_application, then the built-in pointers.
int qmos_start_application(qmVmState *L);
bool qmos_application_exists();
// Whether a user can answer a requester: SDL's video starts on a driver that shows windows to someone
// (not the offscreen or dummy one). Starts the application when it can.
bool qmos_can_ask_user();
// Nothing to do or to offer on this platform.
const char *qmos_platform_applet();
void qmos_open_debug_device(const char *device);
void *qmos_platform_icons();
int qmos_display_init();

// --- waiting and waking ---

// The built-in WaitEvents: blocks until SDL's queue holds an event (left there for the pump) or a
// wake-up came; wake-ups are taken out. Main thread; returns 0.
int qmos_wait_events(qmVmState *L);
// Has the OS layer's waits watch the window system's connection on this thread, the thread of the
// windows (qmos_window_watch), or no longer. The application's start and end call it.
void qmos_watch_window_connection(bool on);
// The SDL event type of wake-ups, so that the pump can pass over them; 0 before start-up.
uint32_t qmos_wake_event_type();
// The time of the last full drain of the pump, and its update (the pump's 10-ms throttle).
void qmos_last_drain(struct qmos_timeval *tv);
void qmos_mark_drain();

// --- quit switches: 4 Ctrl-C quits (default on), 5 left mouse button quits, 6 Escape quits ---

void qmos_set_quit_key(void *unused, int which, int value);
int qmos_quit_key(int which); // 0 for other numbers

// --- services ---

// The folder of a GetSystemInfo kind in the script encoding: 1 for kinds 2 to 7, 13 and 14 (even when
// the system has no such folder: the text is then empty), 0 with the empty text for the others.
int qmos_special_dir(int kind, char *buffer, int size);
// The preferences folder (appdata, then "VarnholtStudios", "Quillmere", "Preferences"), each level
// created: the result of the last creation (0 or the creation's error).
int qmos_prefs_dir(char *buffer, int size);
// Shows a desktop notification through the session bus when there is one; the icon and the time-out
// are not used. Always 0: a desktop without the service shows nothing.
int qmos_show_notification(const char *title, const char *text, const char *icon, int timeout, int no_sound);
// Installed memory in bytes.
uint64_t qmos_physical_memory();
// Message ports do not exist here: 1256, and 1275 with the port's name as error argument.
int qmos_create_port(const char *name);
int qmos_send_message(const char *port, const char *message);
// Opens a URL with the desktop's default application (xdg-open, no shell). Always 0: the opener's own
// failures are the desktop's to report.
int qmos_open_url(const char *url);

// --- housekeeping ---

// Posts pending audio channel events and releases finished channels through the housekeeping hook of
// runtime/services.h, which the audio code sets, and lets a lapsed fade reservation go; 0.
int qmos_platform_housekeeping();
