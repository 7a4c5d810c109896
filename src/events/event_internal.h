// What the parts of the script event code share: the queue and its globals, the timer lists, and
// the helpers that write the fields of a handler's message table. Only src/events/ includes it.
#pragma once
#include <cstddef>

#include "events/event_loop.h"

namespace evq {

// the queue of script events, oldest first
extern qmEvent *g_head;
extern qmEvent *g_tail;
extern evtfuncinfo g_global[GLOBAL_HANDLER_COUNT];
extern int g_waitevent_running;
extern int g_fill_handler;
extern double g_start_time;
extern double g_last_expiry;
extern qmTimer *g_intervals;
extern qmTimer *g_timeouts;

// A backlog: this many records in the queue, or taken by one collection. Once the queue is empty again
// the memory the backlog held is given back to the system (event_settle).
constexpr int EVENT_BACKLOG = 4096;
extern int g_queued;   // records in the queue
extern bool g_backlog; // a backlog since memory was last given back
void event_settle();

void copy_text(char *dst, size_t size, const char *src);
void unlink_event(qmEvent *prev, qmEvent *e);
// Frees a queued record with its payload, its run record and a callback request's references.
void free_event(qmVmState *L, qmEvent *e);
void free_run(qmVmState *L, void *record);

// Fields of the message table on the top of the stack, set raw: a handler that had the table may have
// given it metamethods.
void push_ref(qmVmState *L, int ref);
void set_num(qmVmState *L, const char *key, double v);
void set_str(qmVmState *L, const char *key, const char *v, size_t len);
void set_cstr(qmVmState *L, const char *key, const char *v);
void set_id(qmVmState *L, const char *key, const qmidinfo &id);
qmidinfo display_id(displayarrayinfo *d);

qmTimer *find_timer(qmTimer *list, const qmidinfo &id);
void unlink_timer(qmTimer **list, qmTimer *t);
// Frees an unlinked record with its object data and the timer adapter's timer; the handler and
// user-data references are the caller's business (a time-out's outlive the record until its handler ran).
void free_timer(qmVmState *L, qmTimer *t);

} // namespace evq
