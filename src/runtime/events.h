// The platform event queue: one program-wide FIFO into which the platform layer posts input, window and
// menu events from any thread, read later on the main thread by the event collection. Also the start
// and end of the runtime core: the queue's mutex, the start-up date and the freeing of the registries.
#pragma once
#include "engine/state.h"
#include "os/qmos.h"

struct displayarrayinfo; // the display code's record; only compared and handed on here

// Codes of platform events (the display code turns them into script events).
enum qmPlatformEventType : int {
    PLATFORM_EVENT_CANCELLED = 0, // replaced by a newer event in the queue; readers skip it
    PLATFORM_EVENT_LEFT_BUTTON = 1,
    PLATFORM_EVENT_RIGHT_BUTTON = 2,
    PLATFORM_EVENT_KEY = 3,
    PLATFORM_EVENT_MOVE_WINDOW = 4,
    PLATFORM_EVENT_SIZE_WINDOW = 5,
    PLATFORM_EVENT_INACTIVE_WINDOW = 6,
    PLATFORM_EVENT_CLOSE_WINDOW = 7,
    PLATFORM_EVENT_ACTIVE_WINDOW = 8,
    PLATFORM_EVENT_HIDE_WINDOW = 9,
    PLATFORM_EVENT_SHOW_WINDOW = 10,
    PLATFORM_EVENT_WHEEL_UP = 11,
    PLATFORM_EVENT_WHEEL_DOWN = 12,
    PLATFORM_EVENT_MODE_SWITCH = 13,
    PLATFORM_EVENT_DROP_FILE = 14,
    PLATFORM_EVENT_CLIPBOARD = 15,
    PLATFORM_EVENT_MIDDLE_BUTTON = 16,
    PLATFORM_EVENT_ORIENTATION = 17,
    PLATFORM_EVENT_SHOW_KEYBOARD = 18,
    PLATFORM_EVENT_HIDE_KEYBOARD = 19,
    PLATFORM_EVENT_HOTKEY = 20,
    PLATFORM_EVENT_TRAY_ICON = 21,
    PLATFORM_EVENT_TOUCH = 22,
    PLATFORM_EVENT_QUIT = 23,
    PLATFORM_EVENT_CALL = 24,
    PLATFORM_EVENT_APP_MESSAGE = 25,
    PLATFORM_EVENT_MENU = 26,
    PLATFORM_EVENT_DOCK_CLICK = 27,
    PLATFORM_EVENT_VANILLA_KEY = 28,
    PLATFORM_EVENT_RAW_KEY = 29,
    PLATFORM_EVENT_ACCELEROMETER = 30,
    PLATFORM_EVENT_GYROSCOPE = 31,
    PLATFORM_EVENT_SHOW_SYSTEM_BARS = 32,
    PLATFORM_EVENT_HIDE_SYSTEM_BARS = 33,
    PLATFORM_EVENT_FIRST_PLUGIN = 34, // plug-in event types count from here
};

// One queued event. The time is taken when it is queued, under the queue's mutex, so the queue is
// ordered by time.
struct qmPlatformEvent {
    qmPlatformEvent *next;
    int type;
    int a, b, c;
    qmos_timeval time;
    double seconds;
    displayarrayinfo *display; // null for events of no display and after the display was closed
    void *payload;             // a heap block or null; freed with the event unless a reader took it
    int own;                   // queued by the collecting thread during its pass
};

// What get_platform_event copies out of an event; the ints are spread by type.
struct qmPlatformEventRecord {
    displayarrayinfo *display;
    int type;
    int x;
    int y;
    int state;
    int key_code;
    int key_extra;
    double seconds;
    void *payload;
};

constexpr int EVENT_TIMEOUT_DEFAULT = 60000; // ms
constexpr int EVENT_TIMEOUT_KEEP = -1;       // nothing ever expires
// The most events the queue holds: about 5 MB of records. Past it posts are refused, so a poster that
// outruns the main thread (or posts while the script sits in one long wait) cannot grow the program
// without bound; it hears of the refusal and keeps its payload.
constexpr int PLATFORM_EVENT_LIMIT = 65536;
// Plug-ins' events and main-thread calls stop at a lower mark: a plug-in that fills the queue leaves
// room for the player's own input (the window's keys and close, input that adapters feed).
constexpr int PLATFORM_EVENT_PLUGIN_LIMIT = PLATFORM_EVENT_LIMIT - 4096;

// --- the queue; every call may come from any thread unless it says otherwise ---

// 1 when queued; 0 when skipped (the runtime is not running, or a size event of a display whose size
// the scaling engines keep); -1 when out of memory or the queue holds PLATFORM_EVENT_LIMIT events. A
// size event cancels the queued size events of the same display so that only its newest size is
// delivered. Unless it returns 1 the payload stays the caller's.
int post_platform_event(displayarrayinfo *display, int type, int a, int b, int c, void *payload);
// As post_platform_event for what a plug-in posts of its own accord (events of its types, main-thread
// calls): refused (-1) once the queue holds PLATFORM_EVENT_PLUGIN_LIMIT events.
int post_plugin_platform_event(displayarrayinfo *display, int type, int a, int b, int c, void *payload);
// The number of queued events (cancelled ones included).
int platform_event_count();

// A reader that walks the queue by position holds it meanwhile, so posts wait and positions stay put.
// Holding it, run no code of a plug-in or script: the code may wait for a thread that is posting. The
// payloads of events dropped or expired while the calling thread holds it are freed when it lets go.
void lock_platform_events();
void unlock_platform_events();
// Holds the queue for its scope.
struct PlatformEventsLock {
    PlatformEventsLock() { lock_platform_events(); }
    ~PlatformEventsLock() { unlock_platform_events(); }
    PlatformEventsLock(const PlatformEventsLock &) = delete;
    PlatformEventsLock &operator=(const PlatformEventsLock &) = delete;
};

// Copies the event at position n (from 0) and returns n + 1, the position to ask for next; 0 when there
// is none. With take_payload the payload belongs to the caller and the event no longer frees it. A walk
// from 0 up costs one step per event.
int get_platform_event(qmVmState *L, int n, qmPlatformEventRecord *out, int take_payload);
// The collection's pass takes events one at a time and handles each without holding the queue: the
// events queued when the pass begins, then those the calling thread queues during the pass (a call's
// own input), up to the first that another thread queued meanwhile, so that posters that never pause
// (calls that post included) cannot keep the pass going. take_platform_event unlinks the oldest such
// event into *out (its payload is then the caller's) and returns 1, or 0 when the pass has taken all it
// may (or none is open on this thread). Passes nest: an inner one takes all that is queued when it
// begins.
void begin_platform_pass();
int take_platform_event(qmPlatformEventRecord *out);
void end_platform_pass();

// Frees the events at positions 0 to n (n = -1: all) with their payloads. The mutex is recursive and
// always taken here, so the lock flag only states whether the caller holds it already.
void drop_platform_events(qmVmState *L, int n, int lock);
// Drops the events older than the event time-out, oldest first; the event pump calls it every 10 s.
// Main-thread calls never expire: they wait for the collection that runs them.
void expire_platform_events(qmVmState *L);
// A display is being closed: its queued events keep their place but name no display any more.
void forget_display_events(displayarrayinfo *display);

// The maximum age of queued events in milliseconds (SetEventTimeout); any negative value keeps them.
void set_event_timeout(int ms);
int get_event_timeout();

// --- hooks of the display code, installed when it starts; main thread ---

// Nonzero when a size event of this display is not to be queued: it uses automatic or layer scaling
// without system scaling. Called under the queue's mutex from the posting thread. Default: never.
extern int (*platform_event_size_ignored)(displayarrayinfo *display);
// Frees an event's payload: built-in types plainly, plug-in types through their free callback. The
// default frees the payloads of built-in types and leaves plug-in payloads, whose owner it cannot know.
extern void (*platform_event_free_payload)(qmVmState *L, int type, void *payload);
// The clock the queue stamps and ages events with; null restores the monotonic qmos_time_now. Tests set
// a clock of their own; set it only while no thread posts.
void set_platform_event_clock(void (*now)(qmos_timeval *tv));

// --- the runtime core ---

// Early in start-up: creates the queue's mutex, opens the queue, records the start-up date and installs
// the error hooks of the runtime. 0, or 1298 (ERR_SEMAPHORE) when no mutex can be made.
int init_runtime();
// At shutdown: frees the attribute callbacks, the library records, the registered errors, the object
// types and the hooks, then every queued event; the queue is closed and later posts return 0. The
// mutex is kept, since a thread may still be about to post.
void free_runtime(qmVmState *L);

// The local date and time at which the runtime started (memory streams and virtual files report it);
// all zero before init_runtime.
const qmos_datefields &runtime_start_date();
// The current local date and time.
void current_date_fields(qmos_datefields *out);
