// The script event queue: the handler slots and their names, the event clock, queued records and
// their payloads, key texts and user messages, and the start and end of the event code.

#include <cstdlib>
#include <cstring>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "events/event_internal.h"
#include "events/event_posting.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/events.h"

namespace evq {

// The queue is a singly linked list in arrival order: event_append adds at the tail, unlink_event
// takes a record out, and both pointers are null when it is empty. g_queued follows every link and
// unlink made through those two.
qmEvent *g_head = nullptr;
qmEvent *g_tail = nullptr;
evtfuncinfo g_global[GLOBAL_HANDLER_COUNT];
int g_waitevent_running = 0;
int g_fill_handler = 0;
double g_start_time = 0;
double g_last_expiry = 0;
qmTimer *g_intervals = nullptr;
qmTimer *g_timeouts = nullptr;
int g_queued = 0;
// Set once the queue has held EVENT_BACKLOG records and kept while it drains, so the flag still
// tells of the flood when the last record is gone.
bool g_backlog = false;

// The records of a backlog were allocated while it grew, many of them by the threads that posted it, and
// freeing them leaves the pages with the allocator, in the middle of its heaps: a script that once
// waited through a flood would keep that memory for the rest of its run.
void event_settle() {
    // Works only on an empty queue, and clearing the flag first means one release of memory per
    // backlog, not one each time the queue runs empty.
    if (g_head || !g_backlog) return;
    g_backlog = false;
    qmos_release_free_memory();
}

// Cuts text that does not fit and always ends it with a zero: "RETURN" into 4 bytes gives "RET".
// size must be at least 1, because the clipped length is size - 1. The cut counts bytes, so it can
// fall inside a UTF-8 character.
void copy_text(char *dst, size_t size, const char *src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// prev must be the record directly before e, or null when e is the head. The record itself is
// neither freed nor changed, and taking out the only one leaves head and tail null.
void unlink_event(qmEvent *prev, qmEvent *e) {
    g_queued--;
    if (prev) prev->next = e->next;
    else g_head = e->next;
    if (g_tail == e) g_tail = prev;
}

// A program run ends with its finished notice: once delivered (or dropped unseen) the run is freed.
void free_run(qmVmState *L, void *record) {
    if (record && run_services.free_run) run_services.free_run(L ? L : program_main_state, record);
}

// The record must be unlinked first, since its memory goes here along with its reply and payload.
// L may be null at shutdown: the registry references are then left alone, while runs and payloads
// fall back to program_main_state.
void free_event(qmVmState *L, qmEvent *e) {
    if (e->type == EVENT_RUN_FINISHED) free_run(L, e->object);
    // a callback request owns its two references until its event is gone, dispatched or not
    if (e->type == EVENT_RUN_CALLBACK && L) {
        if (e->handler >= 0) ref_release(L, VM_REGISTRY_INDEX, e->handler);
        if (e->user_data >= 0) ref_release(L, VM_REGISTRY_INDEX, e->user_data);
    }
    if (e->payload) event_free_payload(L, e->payload_type, e->payload);
    std::free(e->reply);
    std::free(e);
}

// Negative means no reference, the -1 that event_append and event_init store, and the script then
// sees nil.
void push_ref(qmVmState *L, int ref) {
    if (ref < 0) vm_push_nil(L);
    else vm_direct_get_index(L, VM_REGISTRY_INDEX, ref);
}

// Expects the table on top of the stack: once key and value are pushed it sits at -3.
void set_num(qmVmState *L, const char *key, double v) {
    vm_push_string(L, key);
    vm_push_number(L, v);
    vm_direct_set(L, -3);
}

// The explicit length lets values hold zero bytes, as the argument block of event_split_message
// does; set_cstr would stop at the first one.
void set_str(qmVmState *L, const char *key, const char *v, size_t len) {
    vm_push_string(L, key);
    vm_push_bytes(L, v, len);
    vm_direct_set(L, -3);
}

void set_cstr(qmVmState *L, const char *key, const char *v) { set_str(L, key, v, std::strlen(v)); }

void set_id(qmVmState *L, const char *key, const qmidinfo &id) {
    vm_push_string(L, key);
    // An object with a handle and id 0 is known to the script by its pointer; every other one,
    // including the empty id with no handle, goes out as a number.
    if (id.handle && id.id == 0) vm_push_pointer(L, id.handle);
    else vm_push_number(L, id.id);
    vm_direct_set(L, -3);
}

qmidinfo display_id(displayarrayinfo *d) {
    if (!d) return qmidinfo{0, nullptr};
    return d->header.id;
}

} // namespace evq

using namespace evq;

namespace {


// The position of a name is its handler index, so the order has to agree with whatever indexes by
// it. The count must match as well: a missing entry would be a null pointer that
// display_handler_index passes to strcmp.
const char *const kDisplayHandlerNames[DISPLAY_HANDLER_COUNT] = {
    "onkeydown", "onkeyup", "onmousemove", "closewindow", "movewindow", "sizewindow", "activewindow",
    "inactivewindow", "hidewindow", "showwindow", "onmousedown", "onmouseup", "onrightmousedown",
    "onrightmouseup", "onwheeldown", "onwheelup", "modeswitch", "ondropfile", "clipboardchange",
    "onmidmousedown", "onmidmouseup", "orientationchange", "showkeyboard", "hidekeyboard", "hotkey",
    "trayicon", "ontouch", "onapplicationmessage", "onmenuselect", "ondockyclick", "vanillakey",
    "onrawkeydown", "onrawkeyup", "onaccelerometer", "ongyroscope", "showsystembars", "hidesystembars"};

// Shares its indices with g_global, so constants such as GLOBAL_FILL_MUSIC_BUFFER have to agree
// with the positions here.
const char *const kGlobalHandlerNames[GLOBAL_HANDLER_COUNT] = {
    "onsampleloop", "onsampleend", "onmusicend", "onarexx", "onconnect", "ondisconnect",
    "onreceivedata", "onreceiveudpdata", "onvideoend", "onusermessage", "fillmusicbuffer",
    "runfinished", "directorychanged", "runoutput"};

struct KeyName {
    const char *name;
    int code;
};
// The first four entries must stay in front: event_key_text starts its search behind them when it
// wants the typed character and not the key's name.
const KeyName kKeyNames[KEY_NAME_COUNT] = {
    {"TAB", 272},      {"RETURN", 274},   {"ENTER", 273},    {"SPACE", 276},    {"ESC", 275},
    {"UP", 256},       {"DOWN", 257},     {"RIGHT", 258},    {"LEFT", 259},     {"HELP", 260},
    {"BACKSPACE", 271}, {"DEL", 277},     {"F1", 261},       {"F2", 262},       {"F3", 263},
    {"F4", 264},       {"F5", 265},       {"F6", 266},       {"F7", 267},       {"F8", 268},
    {"F9", 269},       {"F10", 270},      {"F11", 278},      {"F12", 279},      {"F13", 287},
    {"F14", 288},      {"F15", 289},      {"F16", 290},      {"INSERT", 280},   {"HOME", 281},
    {"END", 282},      {"PAGEUP", 283},   {"PAGEDOWN", 284}, {"PRINT", 285},    {"PAUSE", 286},
    {"NP0", 291},      {"NP1", 292},      {"NP2", 293},      {"NP3", 294},      {"NP4", 295},
    {"NP5", 296},      {"NP6", 297},      {"NP7", 298},      {"NP8", 299},      {"NP9", 300},
    {"NPMUL", 301},    {"NPADD", 302},    {"NPSUB", 303},    {"NPDEC", 304},    {"NPDIV", 305},
    {"LSHIFT", 306},   {"RSHIFT", 307},   {"LALT", 308},     {"RALT", 309},     {"LCOMMAND", 310},
    {"RCOMMAND", 311}, {"LCONTROL", 312}, {"RCONTROL", 313}};

double (*g_clock)() = nullptr;

int pump_hook(qmVmState *L, int flags, int, int *code) { return pump_events(L, flags, code); }
int interval_add_hook(qmVmState *L, qmidinfo *owner, int ms, int no_handler) {
    return interval_add(L, owner, ms, no_handler);
}
int interval_remove_hook(qmVmState *L, qmidinfo *owner) { return interval_remove(L, owner); }

} // namespace

// --- slots ---

int display_handler_index(const char *name) {
    // The comparison is exact and the table is lower case, so a name in any other case gives -1.
    for (int i = 0; i < DISPLAY_HANDLER_COUNT; ++i)
        if (std::strcmp(name, kDisplayHandlerNames[i]) == 0) return i;
    return -1;
}
const char *display_handler_name(int index) {
    return index >= 0 && index < DISPLAY_HANDLER_COUNT ? kDisplayHandlerNames[index] : nullptr;
}
int global_handler_index(const char *name) {
    for (int i = 0; i < GLOBAL_HANDLER_COUNT; ++i)
        if (std::strcmp(name, kGlobalHandlerNames[i]) == 0) return i;
    return -1;
}
evtfuncinfo *global_handler_slot(int index) {
    // The range check lets the -1 of global_handler_index be passed straight in. The result points
    // into a static array, which the caller must not free.
    return index >= 0 && index < GLOBAL_HANDLER_COUNT ? &g_global[index] : nullptr;
}

// --- clock and flags ---

void event_set_clock(double (*now)()) { g_clock = now; }
// A clock set through event_set_clock replaces the system one at once, but event_init reads the
// start time only once, so it has to be set before that to count there.
double event_now() { return g_clock ? g_clock() : qmos_seconds_now(); }
double event_start_time() { return g_start_time; }
int event_end_flag() { return script_end_flag ? 1 : 0; }
void event_set_end_flag(int on) { script_end_flag = on != 0; }
int event_in_fill_handler() { return g_fill_handler; }

// --- the queue ---

qmEvent *event_queue_head() { return g_head; }

// The record is already linked when it is returned, and the caller fills in the rest afterwards.
// Null means out of memory, with the queue unchanged.
qmEvent *event_append(int type) {
    auto *e = static_cast<qmEvent *>(std::calloc(1, sizeof(qmEvent)));
    if (!e) return nullptr;
    e->type = type;
    // The zeroed memory is not enough here: 0 would pass the >= 0 tests for a valid reference.
    e->handler = -1;
    e->user_data = -1;
    if (++g_queued >= EVENT_BACKLOG) g_backlog = true;
    if (g_tail) g_tail->next = e;
    else g_head = e;
    g_tail = e;
    return e;
}

// kind is one of the EVENT_PURGE_ values or else an event type, which is matched together with its
// object. A running record is kept in every case, even for EVENT_PURGE_ALL, because its dispatch
// is still using it.
void event_purge_queued(qmVmState *L, int kind, void *object) {
    qmEvent *prev = nullptr;
    for (qmEvent *e = g_head; e;) {
        // Read before the record may be freed; prev moves on only past records that stay.
        qmEvent *next = e->next;
        bool match = false;
        if (!e->running) {
            if (kind == EVENT_PURGE_ALL) match = true;
            else if (kind == EVENT_PURGE_DISPLAY) match = e->display == object;
            else if (kind == EVENT_PURGE_SLOT) {
                auto *slot = static_cast<evtfuncinfo *>(object);
                // Either reference is enough for a match. The >= 0 guards matter: for a slot with
                // function 12 and no user data, comparing -1 with -1 would drop every event that
                // carries no user data.
                match = (slot->func_ref >= 0 && e->handler == slot->func_ref) ||
                        (slot->data_ref >= 0 && e->user_data == slot->data_ref);
            } else match = e->type == kind && e->object == object;
        }
        if (match) {
            unlink_event(prev, e);
            free_event(L, e);
        } else prev = e;
        e = next;
    }
}

void event_free_payload(qmVmState *L, int payload_type, void *payload) {
    if (!payload) return;
    if (payload_type == PLATFORM_EVENT_CALL) {
        auto *c = static_cast<qmMainCall *>(payload);
        // Reached for a call that never ran, so its argument is still owned by the record and goes
        // first, while c can still be read.
        if (c->free_arg) c->free_arg(c->arg);
        qmos_free(c);
        return;
    }
    if (payload_type < PLATFORM_EVENT_FIRST_PLUGIN) {
        qmos_free(payload);
        return;
    }
    // plug-in payloads belong to their type: mode 1 frees them through its callback, mode 0 keeps them
    qmUserEventType *t = user_event_type(payload_type, 1);
    // The lookup includes removed types, so a payload queued before its type was removed still
    // reaches the right callback.
    if (t && t->mode == 1 && t->free_payload) t->free_payload(L ? L : program_main_state, payload_type, payload);
}

qmSoundEventHooks sound_event_hooks;

void event_orphan_music_end(qmidinfo music) {
    // The records stay in the queue and are only marked. Id and handle must both agree, so music
    // objects that share id 0 are told apart by handle.
    for (qmEvent *e = g_head; e; e = e->next)
        if (e->type == EVENT_MEDIA && std::strcmp(e->action, "OnMusicEnd") == 0 &&
            e->object_id.id == music.id && e->object_id.handle == music.handle)
            e->orphaned = 1;
}

// With queue_it the event waits in the queue and the result is 0 or ERR_MEM; without it the
// handler runs at once and its result is returned.
int event_fill_music_buffer(qmVmState *L, int queue_it, qmidinfo music, int value1, int value2) {
    const evtfuncinfo &slot = g_global[GLOBAL_FILL_MUSIC_BUFFER];
    if (queue_it) {
        qmEvent *e = event_append(EVENT_FILL_MUSIC);
        if (!e) return ERR_MEM;
        // Copying the slot's references into the record is also what lets event_purge_queued find
        // it by slot.
        e->handler = slot.func_ref;
        e->user_data = slot.data_ref;
        e->object_id = music;
        e->value1 = value1;
        e->value2 = value2;
        e->use_dispatch_time = 1;
        copy_text(e->action, sizeof e->action, "FillMusicBuffer");
        return 0;
    }
    // This record lives on the stack and is never linked, so nothing frees it and purges do not
    // see it.
    qmEvent e{};
    e.type = EVENT_FILL_MUSIC;
    e.handler = slot.func_ref;
    e.user_data = slot.data_ref;
    e.object_id = music;
    e.value1 = value1;
    e.value2 = value2;
    copy_text(e.action, sizeof e.action, "FillMusicBuffer");
    return call_event_handler(&e, L, 1, 1);
}

// --- keys and messages ---

void event_utf8(int c, char *out) {
    // out needs room for 5 bytes. Example: 0x20AC takes the three-byte branch, 0xE0 | 2, 0x80 | 2,
    // 0x80 | 0x2C, giving E2 82 AC.
    unsigned u = static_cast<unsigned>(c);
    // Negative values, surrogates and values past the Unicode range have no UTF-8 form and give an
    // empty string.
    if (c < 0 || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
        out[0] = 0;
    } else if (u < 0x80) {
        out[0] = static_cast<char>(u);
        out[1] = 0;
    } else if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        out[2] = 0;
    } else if (u < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (u >> 12));
        out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (u & 0x3F));
        out[3] = 0;
    } else {
        out[0] = static_cast<char>(0xF0 | (u >> 18));
        out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (u & 0x3F));
        out[4] = 0;
    }
}

void event_key_text(int code, int raw, char *out) {
    // Raw asks for names throughout: 274 gives "RETURN". Otherwise the first four names are
    // skipped and 274 falls through to a newline, while 275 is still "ESC" both ways. Codes
    // without a name, such as 65, become their character, "A".
    for (int i = raw ? 0 : 4; i < KEY_NAME_COUNT; ++i)
        if (kKeyNames[i].code == code) {
            copy_text(out, EVENT_KEY_SIZE, kKeyNames[i].name);
            return;
        }
    if (code == 274 || code == 273) copy_text(out, EVENT_KEY_SIZE, "\n");
    else if (code == 272) copy_text(out, EVENT_KEY_SIZE, "        ");
    else if (code == 276) copy_text(out, EVENT_KEY_SIZE, " ");
    else event_utf8(code, out);
}

// command and rawargs point into message, which must outlive the result, and command is bounded by
// command_len, not by a zero. args is allocated and belongs to the caller. Example: open "a b" c
// gives command_len 4, argc 2, args_len 5 and args holding "a b", a zero, then "c".
int event_split_message(const char *message, qmUserMessage *out) {
    *out = qmUserMessage{};
    const char *space = std::strchr(message, ' ');
    out->command = message;
    if (!space) {
        out->command_len = std::strlen(message);
        out->rawargs = "";
        // Without a space argc stays 0, yet args is still a freeable empty string, so callers need
        // no special case.
        out->args = static_cast<char *>(std::calloc(1, 1));
        if (!out->args) return ERR_MEM;
        return 0;
    }
    out->command_len = static_cast<size_t>(space - message);
    out->rawargs = space + 1;
    size_t n = std::strlen(out->rawargs);
    // Each input byte writes at most one byte, so n + 1 covers the final zero too.
    out->args = static_cast<char *>(std::malloc(n + 1));
    if (!out->args) return ERR_MEM;
    int argc = 1;
    bool quoted = false;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = out->rawargs[i];
        if (c == '"') {
            // Quotes are dropped and only switch whether spaces split; an unclosed one keeps the
            // rest as a single argument.
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            // Every unquoted space ends an argument, so two in a row produce an empty one between
            // them.
            out->args[len++] = 0;
            ++argc;
        } else {
            out->args[len++] = c;
        }
    }
    out->args[len] = 0;
    out->args_len = len;
    out->argc = argc;
    return 0;
}

// --- life cycle ---

void event_init(qmVmState *) {
    // Static storage starts at 0, which would count as a reference, so both fields need -1 before
    // any slot is read.
    for (auto &s : g_global) s = evtfuncinfo{-1, -1};
    g_start_time = event_now();
    g_last_expiry = g_start_time;
    event_posting_open(1);
    event_module_install();
}

void event_install_hooks() {
    platform_event_free_payload = event_free_payload;
    // Static, because the OS layer is given its address and may use it after this function
    // returns.
    static const qmos_event_hooks hooks = {wait_platform_event, pump_hook, interval_add_hook,
                                           interval_remove_hook};
    qmos_set_event_hooks(&hooks);
}

void event_shutdown(qmVmState *L) {
    // the platform events go while their plug-in types still know how to free their payloads; nothing
    // new comes in behind them
    event_posting_open(0);
    drop_platform_events(L, -1, 1);
    // Follows the closing of posting and the dropping of platform events, so neither can refill
    // the queue behind it.
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
    for (qmTimer **list : {&g_intervals, &g_timeouts}) {
        while (*list) {
            qmTimer *t = *list;
            *list = t->next;
            // the timer service forgets it too: a record left there would fire for a later timer of
            // the same id and queue a second event for it
            if (!t->adapter_timer)
                qmos_timer_op(list == &g_intervals ? QMOS_REMOVE_INTERVAL : QMOS_REMOVE_TIMEOUT, &t->header.id, 0);
            // Without a state there is no registry to release from, and only the records are
            // freed.
            if (L) {
                ref_release(L, VM_REGISTRY_INDEX, t->handler);
                ref_release(L, VM_REGISTRY_INDEX, t->user_data);
            }
            free_timer(L, t);
        }
    }
    // Has to come last: event_free_payload looks up the type records while the queues above are
    // being emptied.
    free_user_events(L);
}

