// Script events: the program-wide queue of events waiting for their script handlers, their collection
// from the platform event queue, the object notifications and the timer service, the dispatch to the
// handlers, the pumping of the platform, and the interval and time-out records. Main thread only,
// except where a function says otherwise.
#pragma once
#include "display/display.h"
#include "engine/state.h"
#include "os/qmos_id.h"

struct qmUserEventType;

// Script event types (the type field of qmEvent).
enum : int {
    EVENT_BUTTON = 1,
    EVENT_KEY = 2,
    EVENT_DISPLAY = 3,
    EVENT_SIZE_WINDOW = 4,
    EVENT_MOVE_WINDOW = 5,
    EVENT_INTERVAL = 6,
    EVENT_TIMEOUT = 7,
    EVENT_MOUSE_MOVE = 8,
    EVENT_MEDIA = 9,
    EVENT_LABEL = 11,
    EVENT_MODE_SWITCH = 12,
    EVENT_DROP_FILE = 13,
    EVENT_CONNECT = 14,
    EVENT_DISCONNECT = 15,
    EVENT_RECEIVE_DATA = 16,
    EVENT_RECEIVE_UDP = 17,
    EVENT_USER_MESSAGE = 18,
    EVENT_ORIENTATION = 19,
    EVENT_FILL_MUSIC = 20,
    EVENT_PLUGIN = 21,
    EVENT_TOUCH = 22,
    EVENT_APP_MESSAGE = 23,
    EVENT_MENU_SELECT = 24,
    EVENT_RUN_FINISHED = 25,
    EVENT_DIRECTORY = 26,
    EVENT_ACCELEROMETER = 27,
    EVENT_GYROSCOPE = 28,
    EVENT_RUN_OUTPUT = 29,
    EVENT_RUN_CALLBACK = 30,
    EVENT_DIRECTORY_DETAIL = 34,
};

// Kinds of event_purge_queued besides the script event types.
enum : int { EVENT_PURGE_DISPLAY = 31, EVENT_PURGE_SLOT = 32, EVENT_PURGE_ALL = 33 };

// The global handler slots, in the order of their names.
enum : int {
    GLOBAL_ON_SAMPLE_LOOP,
    GLOBAL_ON_SAMPLE_END,
    GLOBAL_ON_MUSIC_END,
    GLOBAL_ON_AREXX,
    GLOBAL_ON_CONNECT,
    GLOBAL_ON_DISCONNECT,
    GLOBAL_ON_RECEIVE_DATA,
    GLOBAL_ON_RECEIVE_UDP,
    GLOBAL_ON_VIDEO_END,
    GLOBAL_ON_USER_MESSAGE,
    GLOBAL_FILL_MUSIC_BUFFER,
    GLOBAL_RUN_FINISHED,
    GLOBAL_DIRECTORY_CHANGED,
    GLOBAL_RUN_OUTPUT,
    GLOBAL_HANDLER_COUNT
};

constexpr int EVENT_ACTION_SIZE = 64;
constexpr int EVENT_KEY_SIZE = 32;
constexpr int KEY_NAME_COUNT = 58;

// One queued script event; allocated zero-filled and owned by the queue until dispatched or purged.
struct qmEvent {
    qmEvent *next;
    displayarrayinfo *display; // null for global events
    int type;                  // EVENT_
    void *object;              // button, timer, connection or UDP object
    void *object2;             // button events: the owning bgpic; OnConnect: the new client
    int handler;               // registry reference, -1 none
    int user_data;             // registry reference, -1 none
    int value1, value2;
    qmidinfo object_id;
    int qualifiers;
    int x, y;
    int state;
    char action[EVENT_ACTION_SIZE];
    char key[EVENT_KEY_SIZE];
    const char *command; // OnUserMessage: the message inside the payload
    char *reply;
    int payload_type;      // platform event code of the payload; 34 and up: a plug-in type
    void *payload;         // freed with the event
    size_t payload_length; // bytes of the payload that may be read (0: unknown, up to its first NUL)
    int stack_base;
    int has_id;
    qmidinfo reported_id;
    qmUserEventType *plugin_type;
    void *plugin_data;
    double timestamp;
    int use_dispatch_time;
    int running;
    unsigned char orphaned;
};

// --- handler slots ---

// The display slot named by a lower-case handler name ("onkeydown" ...), -1 for none.
int display_handler_index(const char *name);
const char *display_handler_name(int index);
// The global slot named by a lower-case name ("onsampleloop" ...), -1 for none.
int global_handler_index(const char *name);
evtfuncinfo *global_handler_slot(int index);

// --- the queue ---

// The first queued event (null when empty); the queue is a singly linked list in collection order.
qmEvent *event_queue_head();
// Appends a zero-filled event with handler and user data -1; null when out of memory.
qmEvent *event_append(int type);
// Removes queued events that are not running: EVENT_PURGE_DISPLAY (object: the display),
// EVENT_PURGE_SLOT (object: an evtfuncinfo whose references are matched), EVENT_PURGE_ALL, or any
// other kind: events of that script type naming the object.
void event_purge_queued(qmVmState *L, int kind, void *object);
// Frees a platform event's payload by its type: built-in types plainly, plug-in types through the
// type's free callback when it has one.
void event_free_payload(qmVmState *L, int payload_type, void *payload);
// The music is being freed: its queued OnMusicEnd events must not touch it.
void event_orphan_music_end(qmidinfo music);
// Queues (queue_it) or dispatches at once a FillMusicBuffer event for the music. 0, 1000 or the
// handler's error.
int event_fill_music_buffer(qmVmState *L, int queue_it, qmidinfo music, int value1, int value2);

// What the event code asks of the sound library, filled by the sound library when it opens (the
// display library does not link it). Null members: no sound library.
struct qmSoundEventHooks {
    // The first playing custom music that runs short of queued frames: its id, the frames missing
    // (returned, 0 when none) and the frames still queued.
    int (*find_buffer_request)(qmidinfo *owner, int *queued);
    // The script is handed the music's OnMusicEnd.
    void (*mark_ended)(qmidinfo owner);
};
extern qmSoundEventHooks sound_event_hooks;

// --- keys and messages ---

// The key text of an event: raw key events search the whole key-name table, the others from ESC on;
// codes outside 0..313 and negative ones never index a table. out holds EVENT_KEY_SIZE bytes.
void event_key_text(int code, int raw, char *out);
// The UTF-8 encoding of a code point (at most 4 bytes and a NUL); invalid ones give an empty text.
void event_utf8(int code, char *out);
// Splits a user message into command, raw arguments and arguments (NUL-separated, length in
// *args_len); argc out. 0, or 1000 when out of memory. args is malloc'ed and belongs to the caller.
struct qmUserMessage {
    const char *command; // points into the message
    size_t command_len;
    const char *rawargs; // points into the message ("" when none)
    char *args;          // malloc'ed
    size_t args_len;
    int argc;
};
int event_split_message(const char *message, qmUserMessage *out);

// --- collection and dispatch ---

// Turns everything that happened since the last call into queued script events. 0, 1000, 1003 for a
// quit request, or the error of a main-thread call.
int collect_events(qmVmState *L, int skip_hover_labels);
// Builds the message table of one event and calls its handler protected, as a callback (the callback
// nesting raised). 0, the handler's error, 1000, or 1003 when the end flag became set.
int call_event_handler(qmEvent *event, qmVmState *L, int no_results, int use_dispatch_time);
// With copy: dispatches the first event that is not running and copies it out (type 0: nothing).
// Without: every queued event. 0, -1 for a label event, or the first handler error.
int dispatch_events(qmVmState *L, qmEvent *copy);
// Mode 0 WaitEvent, 1 CheckEvent, 2 CheckEvents: the number of values pushed, -1 for a jump, or an
// error code (above 1).
int run_event_loop(qmVmState *L, int mode);
// Pumps the platform: 1 when the script must stop (code: the reason, 0 for a quit request, which has
// set the script's end flag), else 0.
int pump_events(qmVmState *L, int flags, int *code);
// Blocks until the platform has an event. 0 or an error.
int wait_platform_event(qmVmState *L, int flags);
// Flags of pump_events that ask for the platform's input now: CheckEvent and CheckEvents (4) and
// WaitEvent (8). The built-in pump drains the operating system at most every 10 ms for everybody else
// (the per-line hook above all), but these callers are about to look at the queues, so an input that
// arrived inside the 10 ms must reach them.
constexpr int PUMP_FLAGS_NOW = 4 | 8;
// The built-in platform layer's wait and pump, installed by it (the SDL pump); the pump gets the flags
// of pump_events. Without them the wait sleeps in the timer service's steps of 10 ms and the pump has
// nothing to drain.
extern int (*event_builtin_wait)(qmVmState *L, int flags);
extern int (*event_builtin_handle)(qmVmState *L, int flags, int *code);

// The end flag: set when a quit request was seen; the script stops before its next instruction.
int event_end_flag();
void event_set_end_flag(int on);
// 1 while a FillMusicBuffer handler runs.
int event_in_fill_handler();

// The clock of timestamps and ages (seconds on the monotonic clock); tests replace it.
void event_set_clock(double (*now)());
double event_now();
// The zero of every "timestamp".
double event_start_time();

// --- intervals and time-outs ---

struct qmTimer {
    objectheaderinfo header; // type 41 (INTERVAL) or 42 (TIMEOUT)
    qmTimer *next;
    int handler; // -1: none (the internal tick)
    int period;  // ms
    int user_data;
    void *adapter_timer;
};

// Appends an interval; the handler is the function at stack index 2 (unless no_handler) and the user
// data index 4 when 4 arguments were given. 0, 1000, 1297 or the timer service's error.
int interval_add(qmVmState *L, qmidinfo *id, int ms, int no_handler);
// The same for a one-shot time-out.
int timeout_add(qmVmState *L, qmidinfo *id, int ms);
int interval_remove(qmVmState *L, const qmidinfo *id);
int timeout_remove(qmVmState *L, const qmidinfo *id);
// ChangeInterval: gives the interval a new period (a new repeating timer from the timer adapter, else
// the timer service's node changed); the record keeps its stored period. 0, 1041/1194, 1297 or the
// timer service's error.
int interval_change(qmVmState *L, const qmidinfo *id, int ms);
// Registers the interval and time-out lists with the object registry (the event library's opener).
int event_register_timer_lists();
int find_interval(const qmidinfo *id, qmTimer **out);
int find_timeout(const qmidinfo *id, qmTimer **out);
qmTimer *interval_list();
qmTimer *timeout_list();

// --- commands ---

// SetInterval, SetTimeout, ClearInterval, ClearTimeout, WaitEvent, CheckEvent, CheckEvents.
int cmd_set_interval(qmVmState *L);
int cmd_set_timeout(qmVmState *L);
int cmd_clear_interval(qmVmState *L);
int cmd_clear_timeout(qmVmState *L);
int cmd_wait_event(qmVmState *L);
int cmd_check_event(qmVmState *L);
int cmd_check_events(qmVmState *L);
// Whether a plug-in suspended CheckEvent and CheckEvents (they then return at once, without a result,
// after the platform was pumped); filled by the event library, empty: never.
extern int (*event_checks_suspended)();

// --- life cycle ---

// Sets the global slots to -1, records the start time and installs the hooks of the platform queue
// and the OS layer. Called by the event library's opener.
void event_init(qmVmState *L);
// Installs the hooks of the platform queue and the OS layer (event_module_install calls it).
void event_install_hooks();
// The timer adapter's report of a firing: runs the interval's or time-out's handler at once. 0, or
// the handler's error; nothing while the program shuts down.
int timer_adapter_fired(qmVmState *L, void *handle);
// Frees every queued event, interval, time-out and plug-in event type.
void event_shutdown(qmVmState *L);
