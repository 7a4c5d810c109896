// Input posting and plug-in event types: how display adapters, satellite plug-ins and other plug-ins
// feed input into the event system (post_adapter_event), the event types plug-ins register (ids from
// 34), the timer adapter, and the wiring of the event module into the OS layer, the pump and start-up.
#pragma once
#include "display/display.h"
#include "engine/state.h"
#include <cstddef>
#include <cstdint>
#include <quillmere/qmhost.h>

// The record behind post_adapter_event's data for codes 1 to 16 (codes 34 and up take the plug-in's
// payload itself): the plug-in ABI's record, whose header comment gives the words by code.
using qmAdapterInput = qmPostedEvent;

// Adapter codes (besides 34 and up for plug-in event types).
enum : int {
    ADAPTER_QUIT = 0,
    ADAPTER_CALL = 1,
    ADAPTER_NOTHING = 2,
    ADAPTER_MOUSE = 3,
    ADAPTER_KEY = 4,
    ADAPTER_CLOSE = 5,
    ADAPTER_RESIZED = 6,
    ADAPTER_MOVED = 7,
    ADAPTER_SHOWN = 8,
    ADAPTER_ACTIVATED = 9,
    ADAPTER_CHARACTER = 10,
    ADAPTER_DROP = 11,
    ADAPTER_RAW_KEY = 12,
    ADAPTER_WHEEL = 13,
    ADAPTER_MENU = 14,
    ADAPTER_USER_MESSAGE = 15,
    ADAPTER_TRAY_ICON = 16,
};

// Callbacks of a plug-in event type. Mode 0 uses fill; mode 1 push, finish and free.
typedef void (*qmUserEventFill)(qmVmState *L, int type_id, void *data);
typedef int (*qmUserEventPush)(qmVmState *L, int type_id, void *data);
typedef void (*qmUserEventFinish)(qmVmState *L, int type_id, void *data);
typedef void (*qmUserEventFree)(qmVmState *L, int type_id, void *payload);

// One event type a plug-in registered; one block with its name stored behind it.
struct qmUserEventType {
    qmUserEventType *next; // registration order
    const char *name;
    int id;
    int mode;
    int removed;
    evtfuncinfo handler;
    qmUserEventFill fill;
    qmUserEventPush push;
    qmUserEventFinish finish;
    qmUserEventFree free_payload;
    int foreign;
};

// --- input posting (any thread) ---

// Feeds one adapter input; codes in qmAdapterInput. 0, 1344 (no display for codes 3, 5 to 9, 11, 13,
// 14), 1000 or 1528. Off the main thread the display is only looked for, and the input is handed to the
// main thread as a main-thread call, which writes the display's input words and queues the events.
// 1528 means refused: the queue is full (PLATFORM_EVENT_PLUGIN_LIMIT for events of plug-in types and
// main-thread calls, PLATFORM_EVENT_LIMIT for input, QMOS_PLUGIN_MESSAGE_LIMIT and, for their bytes,
// QMOS_PLUGIN_MESSAGE_BYTES for user messages) or the player is shutting down, and what the poster
// handed over (a plug-in type's payload, a call's argument) is still its own. Answered 0, a payload of
// a plug-in type goes to the type's free callback exactly once: after its dispatch, when it expires or
// is dropped, or at shutdown.
int post_adapter_event(qmVmState *L, int code, void *data);
// The payload of a main-thread call (platform event 24). free_arg, when set, releases arg where the
// call never runs (the player ends first); a call that runs owns its argument.
struct qmMainCall {
    int (*fn)(qmVmState *L, void *arg);
    void *arg;
    void (*free_arg)(void *arg);
};
// Queues a main-thread call of the player's own, from any thread: 0, 1000, or 1528 when refused (the
// queue is full or the player shuts down), arg then released through free_arg.
int post_main_call(int (*fn)(qmVmState *L, void *arg), void *arg, void (*free_arg)(void *arg));
// Opens posting (event_init) or closes it (event_shutdown, before the queued events are freed). Closing
// takes the platform queue's lock, so a post under way is either queued before or refused after.
void event_posting_open(int open);
// Makes a blocked platform wait return.
void wake_main_thread();
// Whether the calling thread is the main thread (the one that ran event_module_install).
int on_main_thread();

// --- plug-in event types (main thread) ---

// The new type's id (34 up), or 0 when the name is a display or global handler name or a type that
// is not removed (any case), or out of memory.
int register_user_event(const char *name, int mode, qmUserEventFill fill, qmUserEventPush push,
                        qmUserEventFinish finish, qmUserEventFree free_payload, int foreign);
// Marks the type removed and returns it; null when no type has that id.
qmUserEventType *remove_user_event(int id);
// The handler slot of a non-removed type of that name (any case); null when none.
evtfuncinfo *user_event_handler_slot(const char *name);
// The handler reference of a non-removed type of that name, -1 when none; tag 1 (int *) receives the
// user-data reference.
int user_event_handler(const char *name, const qmTagItem *tags);
// The type id of a non-removed type of that name, -1 when none.
int find_user_event(const char *name);
// Runs the type's handler at once, outside the queue, then frees data like a payload. 0 or the
// handler's error.
int fire_user_event(qmVmState *L, int id, void *data);
// The first non-removed type with that id, or null; any type with that id when removed_too.
qmUserEventType *user_event_type(int id, int removed_too);
// The registered types in registration order (removed ones included).
qmUserEventType *user_event_types();
// Frees every type record (event_shutdown).
void free_user_events(qmVmState *L);

// --- timer adapter (main thread) ---

// The installed timer adapter, or null.
qmPluginInfo *timer_adapter();
// 0, 1055 without PLUGINCAPS_TIMERADAPTER, 1518 when adapters may not be installed now or the
// installed one forbids replacing.
int install_timer_adapter(qmPluginInfo *info, uint32_t flags);
// Start-up opens the window in which the timer adapter may be installed (the plug-in start phase).
void timer_adapter_window(int open);
// Forgets the adapter (shutdown, tests).
void timer_adapter_reset();
// The adapter's RegisterTimer (null without adapter or on its failure) and FreeTimer.
void *timer_adapter_register(qmVmState *L, int ms, int once);
void timer_adapter_free(void *handle);

// --- wiring ---

// What posting needs of the platform layer, which fills these: the quit switches (4 Ctrl-C, 5 left
// mouse button, 6 Escape; empty: only Ctrl-C is on), whether a display may switch mode (empty: yes)
// and whether the program is shutting down (empty: no).
extern int (*event_quit_key)(int which);
extern int (*event_can_switch_mode)(displayarrayinfo *display);
extern int (*event_shutting_down)();

// The per-line pump of start-up (runs only when something asked the script for attention):
// pump_events with flags 1. 0, or the error that stops the script.
int event_line_pump(qmVmState *L);

// Connects the event module: the OS layer's event hooks, the platform queue's callbacks, the
// start-up pump, the program and network service slots and the system host table's event slots.
// Called by the event library's opener on the main thread.
void event_module_install();
