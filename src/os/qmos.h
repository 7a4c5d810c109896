// The portable OS layer (qmos_*): the one place where portable code meets the operating system. This
// header holds the allocator, time values, dates and sleeping, and threads, recursive mutexes and
// signals; the timer thread, locale, files, programs, sockets and serial ports have headers beside it.
#pragma once
#include <atomic>
#include <csignal>
#include <pthread.h>

// ---------------------------------------------------------------------------------------------------
// Memory: one allocator for the whole program and for plug-ins (through their host table).

// A block of size bytes, zero-filled when zero is nonzero; null for a size of 0 or less and when memory
// is exhausted (callers report that as 1000, ERR_MEM). Safe on any thread.
void *qmos_alloc(int size, int zero);
// Frees a block of qmos_alloc or of the C library's allocator; null is allowed.
void qmos_free(void *block);
// Gives the free memory of the allocator back to the system where whole pages are free. The allocator
// keeps what a burst once needed (a backlog of queued events, most of it allocated by the threads that
// posted it) until then. Costs a walk of the free lists: for after such a burst, not for every call.
void qmos_release_free_memory();

// ---------------------------------------------------------------------------------------------------
// Time. qmos_time_now and qmos_seconds_now read a steady clock placed on the scale of seconds since
// 1970 when the process first asks: intervals, ages and time-outs measured with them never jump when
// the system clock is set. Dates that scripts see come from the C library (qmos_localtime).

struct qmos_timeval {
    unsigned seconds;
    unsigned microseconds; // 0 to 999,999
};

// A local date and time.
struct qmos_datefields {
    int seconds;
    int minutes;
    int hours;
    int day;   // of the month, 1 to 31
    int month; // 0 = January
    int year;  // the full year
};

void qmos_time_now(qmos_timeval *tv);
// a := a - b, borrowing 1,000,000 microseconds when a's are smaller.
void qmos_time_sub(qmos_timeval *a, const qmos_timeval *b);
// a := a + b, carrying into the seconds at 1,000,000 microseconds.
void qmos_time_add(qmos_timeval *a, const qmos_timeval *b);
// -1 when a is earlier than b, 0 when equal, 1 when later.
int qmos_time_compare(const qmos_timeval *a, const qmos_timeval *b);
// qmos_time_now as a number of seconds with the microseconds as fraction.
double qmos_seconds_now();

// Breaks times[index] (seconds since 1970) into local date fields.
void qmos_localtime(const int *times, qmos_datefields *fields, int index);
// Local date fields (daylight saving decided by the system) to seconds since 1970, stored at
// times[index]; 1, or 0 when the date has no 32-bit time.
int qmos_mktime(const qmos_datefields *fields, int *times, int index);

// Sleeps the calling thread for ms milliseconds (nothing for 0 or less).
void qmos_delay(int ms);

// Platform hooks that start-up, shutdown and the display code call; nothing to do on this platform.
int qmos_startup_hook();
void qmos_shutdown_hook();

// The signals that ask the player to end become a quit request, which the event pump takes, so that
// every such end passes through shutdown and removes what the player made: a hang-up of its terminal,
// SIGTERM, SIGINT, and a write to a standard output or error whose reader has gone (a pipe into
// "head -1"). A broken pipe elsewhere (a program the applet runs) only fails that write. A signal the
// program was started with ignored (nohup's hang-up) stays ignored. Each request also wakes the main
// thread (qmos_wake_main_loop).
// A file-size limit (SIGXFSZ, when the program was not started with it ignored) is ignored: the write
// past it fails with EFBIG.
void qmos_take_end_signals();
// The signals whose action qmos_take_end_signals changed to "ignore": a program the player starts gets
// their default action back.
void qmos_child_signal_defaults(sigset_t *set);
// 1 when such a request came since the last call (which takes it), else 0. Main thread.
int qmos_take_end_request();
// 1 while a request waits to be taken, without taking it.
int qmos_end_request_pending();
// 1 from the first such request on, and once the run ends as a quit (qmos_note_quit), even after the
// pump has taken the request: every wait of the player gives up while it holds. Any thread.
int qmos_quitting();
// The run ends as a quit that came another way (the window's close, a quit key, the pump's stop):
// from now on no wait holds the player, shutdown's included. Main thread.
void qmos_note_quit();
// Forgets every request, the quit and the cut: a new run begins (tests).
void qmos_reset_quit();
// For a system call that failed with EINTR: 1 when a quit interrupted it (the call gives up, and the cut
// is recorded for qmos_wait_cut_by_quit), 0 when another signal did (the caller retries). The end
// signals ask for no restart, so a call that waits outside qmos_wait_ready (the open of a device, a read
// of a device opened by name) ends at one too.
int qmos_interrupted_by_quit();
// 1 once a call has given up because of a quit: an error that followed it is the quit's own.
int qmos_wait_cut_by_quit();

// The one wait of the player for anything outside it: a socket, a pipe, a FIFO, a terminal, a device,
// a child (through its process descriptor), or only time (descriptor -1). It ends when the descriptor
// is ready for what (QMOS_WAIT_READ, QMOS_WAIT_WRITE; an error or hang-up counts as ready, the next call
// on it reports it), when ms milliseconds have passed (-1: no limit), or at a quit, which it watches
// through a descriptor of its own, so that a signal coming just before the wait is never missed. Other
// signals only resume it. Any thread.
enum : int { QMOS_WAIT_READ = 1, QMOS_WAIT_WRITE = 2 };
enum : int { QMOS_WAIT_QUIT = -2, QMOS_WAIT_FAILED = -1, QMOS_WAIT_TIMEOUT = 0, QMOS_WAIT_READY = 1 };
// QMOS_WAIT_READY, QMOS_WAIT_TIMEOUT, QMOS_WAIT_FAILED (the descriptor is not open), or QMOS_WAIT_QUIT
// (the cut is recorded for qmos_wait_cut_by_quit). On the thread of the windows it also watches the
// window system's connection (qmos_window_watch): a window's close that ends the run, there before the
// wait or coming during it, is a quit request, as an end signal is.
int qmos_wait_ready(int descriptor, int what, int ms);
// The window system's part in qmos_wait_ready, filled by the platform layer when it starts (null
// members: none). Both are called on the waiting thread, and answer only for the thread of the windows.
struct qmos_window_watch {
    // The connection's descriptor while a window is open, else -1 (and on every other thread).
    int (*descriptor)();
    // Takes in what the connection holds, leaving every event queued for the next pump: 1 when a close
    // that ends the run (a window whose display has no close handler) is among them.
    int (*close_waiting)();
};
void qmos_set_window_watch(const qmos_window_watch *watch);
// Standard input, output and error that are no regular file (a pipe, a FIFO, a terminal, a socket, a
// device) become streams whose reads and writes wait in qmos_wait_ready (the C library's stdin, stdout
// and stderr are replaced, so every reader and writer shares them): every byte moves, also through a
// description another program made non-blocking, unless a quit ends the wait (a read of a silent pipe,
// a write into a stalled one); at a quit's end what standard output still holds goes out only as far
// as its reader takes it at once. Start-up calls it first thing; regular files are left as they are.
void qmos_watch_standard_streams();

// ---------------------------------------------------------------------------------------------------
// Threads, mutexes and signals. All mutexes are recursive: the owner may lock again and must unlock as
// often.

// The entry of a system thread; its result is not used.
using qmos_thread_entry = void *(*)(void *argument);

// Starts a system thread running entry(argument) and stores its handle in *thread; false when no thread
// could be made. A nonzero priority asks for round-robin scheduling at that priority, clamped to the
// range the system allows; when the system refuses (no privilege) the thread starts with default
// scheduling instead.
bool thread_start_prio(qmos_thread_entry entry, void *argument, int priority, pthread_t *thread);

struct qmos_mutex; // a heap object around a recursive system mutex

qmos_mutex *qmos_new_mutex(); // null when out of memory
void qmos_lock_mutex(qmos_mutex *m);
void qmos_unlock_mutex(qmos_mutex *m);
void qmos_free_mutex(qmos_mutex *m); // null is allowed

// A worker thread with a start handshake and cooperative stop flags. Creator and thread reach it only
// through the functions below.
struct qmos_threadinfo {
    pthread_t thread;
    pthread_cond_t start_cond;
    pthread_mutex_t start_mutex; // recursive; guards init_result, started and ended
    void *user_data;
    int init_result; // nonzero: the thread's set-up failed
    int started;
    std::atomic<int> quit_requested;
    std::atomic<int> final_stop;
    qmos_thread_entry entry;
    int ended; // the entry has returned
};

// Creator side. qmos_new_thread starts entry with the new thread object as its argument and waits until
// the thread reports its start (the object is returned) or a failed set-up (the thread is joined and
// null returned); a thread whose entry returns without reporting counts as failed. The name and the two
// ints are not used on this platform; priority is as for thread_start_prio.
qmos_threadinfo *qmos_new_thread(const char *name, qmos_thread_entry entry, void *user_data, int, int,
                                 int priority);
void qmos_request_quit(qmos_threadinfo *t);
// Sets the final-stop flag, joins the thread and frees the object; null is allowed.
void qmos_free_thread(qmos_threadinfo *t);

// Thread side. Every entry starts with qmos_thread_self and, when it follows the protocol, calls
// qmos_thread_wait_final before it returns.
qmos_threadinfo *qmos_thread_self(void *argument);
void *qmos_thread_user_data(qmos_threadinfo *t);
void qmos_thread_started(qmos_threadinfo *t);
// Stores the set-up result; a nonzero result releases the creator, which then fails.
void qmos_thread_init_result(qmos_threadinfo *t, int result);
int qmos_thread_quit_requested(qmos_threadinfo *t);
// Returns once the creator has set the final-stop flag (polled every millisecond).
void qmos_thread_wait_final(qmos_threadinfo *t);
// Called first by the audio feeding threads; nothing to do on this platform.
void qmos_audio_thread_init();

// A signal: a condition with a pending flag, so that a signal sent while nobody waits is kept for the
// next wait. The flag has its own lock, so a signal is never lost, whether or not the sender holds the
// mutex that the waiter gives.
struct qmos_signalinfo {
    int pending; // under lock
    pthread_cond_t cond;
    pthread_mutex_t lock;
};

qmos_signalinfo *qmos_new_signal();        // null when out of memory
void qmos_free_signal(qmos_signalinfo *s); // null is allowed
// Sets the pending flag and wakes one waiter. Any thread, with or without the waiter's mutex.
void qmos_signal(qmos_signalinfo *s);
// Called with m locked once (m may be null): waits until the pending flag is set, clears it and returns
// 0 with m locked again. m is released while the call blocks, as with a condition variable. The thread
// argument is not used.
int qmos_wait_signal(qmos_signalinfo *s, qmos_mutex *m, qmos_threadinfo *t);

// Calls into plug-in code marked as foreign go through here. This platform has no such code: nothing is
// called and the result is null.
void *qmos_foreign_call(void *function, int count, ...);
