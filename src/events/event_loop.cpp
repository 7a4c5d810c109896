// The script event queue, its collection and dispatch, the pump and the interval and time-out records.
#include "events/event_loop.h"
#include "display/display_backend.h"
#include "display/video_seams.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/buttons.h"
#include "events/event_posting.h"
#include "events/labels.h"
#include "gfx/adapter_call.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_programs.h"
#include "os/qmos_timer.h"
#include "runtime/command.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "text/text_internal.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char *const kDisplayHandlerNames[DISPLAY_HANDLER_COUNT] = {
    "onkeydown", "onkeyup", "onmousemove", "closewindow", "movewindow", "sizewindow", "activewindow",
    "inactivewindow", "hidewindow", "showwindow", "onmousedown", "onmouseup", "onrightmousedown",
    "onrightmouseup", "onwheeldown", "onwheelup", "modeswitch", "ondropfile", "clipboardchange",
    "onmidmousedown", "onmidmouseup", "orientationchange", "showkeyboard", "hidekeyboard", "hotkey",
    "trayicon", "ontouch", "onapplicationmessage", "onmenuselect", "ondockyclick", "vanillakey",
    "onrawkeydown", "onrawkeyup", "onaccelerometer", "ongyroscope", "showsystembars", "hidesystembars"};

const char *const kGlobalHandlerNames[GLOBAL_HANDLER_COUNT] = {
    "onsampleloop", "onsampleend", "onmusicend", "onarexx", "onconnect", "ondisconnect",
    "onreceivedata", "onreceiveudpdata", "onvideoend", "onusermessage", "fillmusicbuffer",
    "runfinished", "directorychanged", "runoutput"};

struct KeyName {
    const char *name;
    int code;
};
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

// Platform codes 1..33: display slot for down (or the only slot), slot for up (-1: none), script
// type, actions for down and up.
struct PlatformMap {
    int slot_down, slot_up, type;
    const char *action_down, *action_up;
};
const PlatformMap kPlatformMap[PLATFORM_EVENT_FIRST_PLUGIN] = {
    {-1, -1, 0, nullptr, nullptr},
    {10, 11, EVENT_DISPLAY, "OnMouseDown", "OnMouseUp"},
    {12, 13, EVENT_DISPLAY, "OnRightMouseDown", "OnRightMouseUp"},
    {0, 1, EVENT_KEY, "OnKeyDown", "OnKeyUp"},
    {4, -1, EVENT_MOVE_WINDOW, "MoveWindow", nullptr},
    {5, -1, EVENT_SIZE_WINDOW, "SizeWindow", nullptr},
    {7, -1, EVENT_DISPLAY, "InactiveWindow", nullptr},
    {3, -1, EVENT_DISPLAY, "CloseWindow", nullptr},
    {6, -1, EVENT_DISPLAY, "ActiveWindow", nullptr},
    {8, -1, EVENT_DISPLAY, "HideWindow", nullptr},
    {9, -1, EVENT_DISPLAY, "ShowWindow", nullptr},
    {15, -1, EVENT_DISPLAY, "OnWheelUp", nullptr},
    {14, -1, EVENT_DISPLAY, "OnWheelDown", nullptr},
    {16, -1, EVENT_MODE_SWITCH, "ModeSwitch", nullptr},
    {17, -1, EVENT_DROP_FILE, "OnDropFile", nullptr},
    {18, -1, EVENT_DISPLAY, "ClipboardChange", nullptr},
    {19, 20, EVENT_DISPLAY, "OnMidMouseDown", "OnMidMouseUp"},
    {21, -1, EVENT_ORIENTATION, "OrientationChange", nullptr},
    {22, -1, EVENT_DISPLAY, "ShowKeyboard", nullptr},
    {23, -1, EVENT_DISPLAY, "HideKeyboard", nullptr},
    {24, -1, EVENT_DISPLAY, "Hotkey", nullptr},
    {25, -1, EVENT_DISPLAY, "TrayIcon", nullptr},
    {26, -1, EVENT_TOUCH, "OnTouch", nullptr},
    {-1, -1, 0, nullptr, nullptr}, // 23 quit
    {-1, -1, 0, nullptr, nullptr}, // 24 main-thread call
    {27, -1, EVENT_APP_MESSAGE, "OnApplicationMessage", nullptr},
    {28, -1, EVENT_MENU_SELECT, "OnMenuSelect", nullptr},
    {29, -1, EVENT_DISPLAY, "OnDockyClick", nullptr},
    {30, -1, EVENT_KEY, "VanillaKey", nullptr},
    {31, 32, EVENT_KEY, "OnRawKeyDown", "OnRawKeyUp"},
    {33, -1, EVENT_ACCELEROMETER, "OnAccelerometer", nullptr},
    {34, -1, EVENT_GYROSCOPE, "OnGyroscope", nullptr},
    {35, -1, EVENT_DISPLAY, "ShowSystemBars", nullptr},
    {36, -1, EVENT_DISPLAY, "HideSystemBars", nullptr},
};

qmEvent *g_head = nullptr;
qmEvent *g_tail = nullptr;
evtfuncinfo g_global[GLOBAL_HANDLER_COUNT];
int g_waitevent_running = 0;
int g_fill_handler = 0;
double g_start_time = 0;
double g_last_expiry = 0;
double (*g_clock)() = nullptr;
qmTimer *g_intervals = nullptr;
qmTimer *g_timeouts = nullptr;

void copy_text(char *dst, size_t size, const char *src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

void unlink_event(qmEvent *prev, qmEvent *e) {
    if (prev) prev->next = e->next;
    else g_head = e->next;
    if (g_tail == e) g_tail = prev;
}

// A program run ends with its finished notice: once delivered (or dropped unseen) the run is freed.
void free_run(qmVmState *L, void *record) {
    if (record && run_services.free_run) run_services.free_run(L ? L : program_main_state, record);
}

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

void push_ref(qmVmState *L, int ref) {
    if (ref < 0) vm_push_nil(L);
    else vm_direct_get_index(L, VM_REGISTRY_INDEX, ref);
}

void set_num(qmVmState *L, const char *key, double v) {
    vm_push_string(L, key);
    vm_push_number(L, v);
    vm_set_field(L, -3);
}

void set_str(qmVmState *L, const char *key, const char *v, size_t len) {
    vm_push_string(L, key);
    vm_push_bytes(L, v, len);
    vm_set_field(L, -3);
}

void set_cstr(qmVmState *L, const char *key, const char *v) { set_str(L, key, v, std::strlen(v)); }

void set_id(qmVmState *L, const char *key, const qmidinfo &id) {
    vm_push_string(L, key);
    if (id.handle && id.id == 0) vm_push_pointer(L, id.handle);
    else vm_push_number(L, id.id);
    vm_set_field(L, -3);
}

qmidinfo display_id(displayarrayinfo *d) {
    if (!d) return qmidinfo{0, nullptr};
    return d->header.id;
}

qmTimer *find_timer(qmTimer *list, const qmidinfo &id) {
    for (qmTimer *t = list; t; t = t->next)
        if (t->header.id.id == id.id && t->header.id.handle == id.handle) return t;
    return nullptr;
}

void unlink_timer(qmTimer **list, qmTimer *t) {
    for (qmTimer **p = list; *p; p = &(*p)->next)
        if (*p == t) {
            *p = t->next;
            return;
        }
}

// Frees an unlinked record with its object data and the timer adapter's timer; the handler and
// user-data references are the caller's business (a time-out's outlive the record until its handler ran).
void free_timer(qmVmState *L, qmTimer *t) {
    if (L) free_object_data(L, t->header.data);
    timer_adapter_free(t->adapter_timer);
    std::free(t);
}

int timer_not_found(const qmidinfo &id, int code) {
    if (id.handle) return ERR_FINDARRAY;
    set_error_number(id.id);
    return code;
}

int pump_hook(qmVmState *L, int flags, int, int *code) { return pump_events(L, flags, code); }
int interval_add_hook(qmVmState *L, qmidinfo *owner, int ms, int no_handler) {
    return interval_add(L, owner, ms, no_handler);
}
int interval_remove_hook(qmVmState *L, qmidinfo *owner) { return interval_remove(L, owner); }

} // namespace

// --- slots ---

int display_handler_index(const char *name) {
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
    return index >= 0 && index < GLOBAL_HANDLER_COUNT ? &g_global[index] : nullptr;
}

// --- clock and flags ---

void event_set_clock(double (*now)()) { g_clock = now; }
double event_now() { return g_clock ? g_clock() : qmos_seconds_now(); }
double event_start_time() { return g_start_time; }
int event_end_flag() { return script_end_flag ? 1 : 0; }
void event_set_end_flag(int on) { script_end_flag = on != 0; }
int event_in_fill_handler() { return g_fill_handler; }

// --- the queue ---

qmEvent *event_queue_head() { return g_head; }

qmEvent *event_append(int type) {
    auto *e = static_cast<qmEvent *>(std::calloc(1, sizeof(qmEvent)));
    if (!e) return nullptr;
    e->type = type;
    e->handler = -1;
    e->user_data = -1;
    if (g_tail) g_tail->next = e;
    else g_head = e;
    g_tail = e;
    return e;
}

void event_purge_queued(qmVmState *L, int kind, void *object) {
    qmEvent *prev = nullptr;
    for (qmEvent *e = g_head; e;) {
        qmEvent *next = e->next;
        bool match = false;
        if (!e->running) {
            if (kind == EVENT_PURGE_ALL) match = true;
            else if (kind == EVENT_PURGE_DISPLAY) match = e->display == object;
            else if (kind == EVENT_PURGE_SLOT) {
                auto *slot = static_cast<evtfuncinfo *>(object);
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
    if (payload_type < PLATFORM_EVENT_FIRST_PLUGIN) {
        qmos_free(payload);
        return;
    }
    // plug-in payloads belong to their type: mode 1 frees them through its callback, mode 0 keeps them
    qmUserEventType *t = user_event_type(payload_type, 1);
    if (t && t->mode == 1 && t->free_payload) t->free_payload(L ? L : program_main_state, payload_type, payload);
}

qmSoundEventHooks sound_event_hooks;

void event_orphan_music_end(qmidinfo music) {
    for (qmEvent *e = g_head; e; e = e->next)
        if (e->type == EVENT_MEDIA && std::strcmp(e->action, "OnMusicEnd") == 0 &&
            e->object_id.id == music.id && e->object_id.handle == music.handle)
            e->orphaned = 1;
}

int event_fill_music_buffer(qmVmState *L, int queue_it, qmidinfo music, int value1, int value2) {
    const evtfuncinfo &slot = g_global[GLOBAL_FILL_MUSIC_BUFFER];
    if (queue_it) {
        qmEvent *e = event_append(EVENT_FILL_MUSIC);
        if (!e) return ERR_MEM;
        e->handler = slot.func_ref;
        e->user_data = slot.data_ref;
        e->object_id = music;
        e->value1 = value1;
        e->value2 = value2;
        e->use_dispatch_time = 1;
        copy_text(e->action, sizeof e->action, "FillMusicBuffer");
        return 0;
    }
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
    unsigned u = static_cast<unsigned>(c);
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

int event_split_message(const char *message, qmUserMessage *out) {
    *out = qmUserMessage{};
    const char *space = std::strchr(message, ' ');
    out->command = message;
    if (!space) {
        out->command_len = std::strlen(message);
        out->rawargs = "";
        out->args = static_cast<char *>(std::calloc(1, 1));
        if (!out->args) return ERR_MEM;
        return 0;
    }
    out->command_len = static_cast<size_t>(space - message);
    out->rawargs = space + 1;
    size_t n = std::strlen(out->rawargs);
    out->args = static_cast<char *>(std::malloc(n + 1));
    if (!out->args) return ERR_MEM;
    int argc = 1;
    bool quoted = false;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = out->rawargs[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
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

// --- collection ---

namespace {

// Appends the script event of one platform event; returns 0 (the payload is kept by the event or
// must be freed by the caller: *kept), or 1000.
int append_platform(const qmPlatformEventRecord &r, size_t payload_len, bool *kept) {
    *kept = false;
    displayarrayinfo *d = r.display;
    if (r.type <= 0 || r.type >= PLATFORM_EVENT_FIRST_PLUGIN || !d) return 0;
    const PlatformMap &m = kPlatformMap[r.type];
    if (m.slot_down < 0) return 0;
    bool up = m.slot_up >= 0 && !r.state;
    int slot = up ? m.slot_up : m.slot_down;
    const evtfuncinfo &h = d->handlers[slot];
    if (h.func_ref < 0) return 0;
    qmEvent *e = event_append(m.type);
    if (!e) return ERR_MEM;
    e->display = d;
    e->handler = h.func_ref;
    e->user_data = h.data_ref;
    e->x = r.x;
    e->y = r.y;
    e->state = r.state;
    e->timestamp = r.seconds;
    e->object_id = display_id(d);
    copy_text(e->action, sizeof e->action, up ? m.action_up : m.action_down);
    if (m.type == EVENT_KEY) {
        e->qualifiers = r.key_extra;
        if (r.type == PLATFORM_EVENT_VANILLA_KEY) event_utf8(r.key_code, e->key);
        else event_key_text(r.key_code, r.type == PLATFORM_EVENT_RAW_KEY, e->key);
    }
    if (r.payload && (r.type == PLATFORM_EVENT_DROP_FILE || r.type == PLATFORM_EVENT_APP_MESSAGE ||
                      r.type == PLATFORM_EVENT_MENU)) {
        e->payload = r.payload;
        e->payload_type = r.type;
        e->payload_length = payload_len;
        *kept = true;
    }
    return 0;
}

// A plug-in code: the first non-removed type of that id, when its handler is installed or it pushes
// its own arguments.
int append_plugin(const qmPlatformEventRecord &r, bool *kept) {
    *kept = false;
    qmUserEventType *t = user_event_type(r.type, 0);
    if (!t || (t->handler.func_ref < 0 && t->mode != 1)) return 0;
    qmEvent *e = event_append(EVENT_PLUGIN);
    if (!e) return ERR_MEM;
    e->handler = t->handler.func_ref;
    e->user_data = t->handler.data_ref;
    e->plugin_type = t;
    e->plugin_data = r.payload;
    e->payload = r.payload;
    e->payload_type = r.type;
    e->timestamp = r.seconds;
    copy_text(e->action, sizeof e->action, t->name);
    *kept = true;
    return 0;
}

// Polls the network objects, each kind only while its handler is installed: UDP objects, servers,
// connections for data, connections for disconnects.
// Notifications 10 (a program run ended) and 13 (a callback request). 0 or 1000.
int collect_run_notice(qmVmState *L, int type, const qmidinfo &obj, int value) {
    void *record = obj.handle;
    if (!record) return 0;
    if (type == QMOS_EVENT_CALLBACK) {
        const int *refs = static_cast<const int *>(record);
        qmEvent *e = event_append(EVENT_RUN_CALLBACK);
        if (!e) {
            if (L) {
                ref_release(L, VM_REGISTRY_INDEX, refs[0]);
                ref_release(L, VM_REGISTRY_INDEX, refs[1]);
            }
            qmos_free(record);
            return ERR_MEM;
        }
        e->handler = refs[0];
        e->user_data = refs[1];
        e->payload = record;
        e->payload_type = PLATFORM_EVENT_FIRST_PLUGIN - 1; // freed plainly
        e->object_id = qmidinfo{0, record};
        e->use_dispatch_time = 1;
        copy_text(e->action, sizeof e->action, "RunCallback");
        return 0;
    }
    // a run freed meanwhile (its library shut down) has nothing left to report
    qmRunInfo info{};
    if (!run_services.run_info || !run_services.run_info(record, &info)) return 0;
    const evtfuncinfo &h = g_global[GLOBAL_RUN_FINISHED];
    if (h.func_ref < 0 || info.no_notice) {
        free_run(L, record);
        return 0;
    }
    qmEvent *e = event_append(EVENT_RUN_FINISHED);
    if (!e) {
        free_run(L, record);
        return ERR_MEM;
    }
    e->object = record;
    e->object_id = qmidinfo{0, record};
    e->handler = h.func_ref;
    e->user_data = h.data_ref;
    e->value1 = value;
    e->use_dispatch_time = 1;
    copy_text(e->action, sizeof e->action, "RunFinished");
    return 0;
}

int collect_network() {
    const qmNetworkEventServices &net = network_event_services;
    struct Kind {
        void **head;
        int slot, type;
        const char *action;
    } kinds[] = {
        {net.udp_objects, GLOBAL_ON_RECEIVE_UDP, EVENT_RECEIVE_UDP, "OnReceiveUDPData"},
        {net.servers, GLOBAL_ON_CONNECT, EVENT_CONNECT, "OnConnect"},
        {net.connections, GLOBAL_ON_RECEIVE_DATA, EVENT_RECEIVE_DATA, "OnReceiveData"},
        {net.connections, GLOBAL_ON_DISCONNECT, EVENT_DISCONNECT, "OnDisconnect"},
    };
    for (const Kind &k : kinds) {
        const evtfuncinfo &h = g_global[k.slot];
        if (!k.head || h.func_ref < 0) continue;
        for (auto *node = static_cast<qmObjectNode *>(*k.head); node; node = node->next) {
            void *client = nullptr;
            int due = 0;
            switch (k.type) {
            case EVENT_RECEIVE_UDP: due = net.poll_udp && net.poll_udp(node); break;
            case EVENT_CONNECT: due = net.poll_accept && net.poll_accept(node, &client); break;
            case EVENT_RECEIVE_DATA: due = net.poll_data && net.poll_data(node); break;
            default: due = net.poll_disconnect && net.poll_disconnect(node); break;
            }
            if (!due) continue;
            qmEvent *e = event_append(k.type);
            if (!e) return ERR_MEM;
            e->object = node;
            e->object2 = client;
            e->object_id = node->header.id;
            e->handler = h.func_ref;
            e->user_data = h.data_ref;
            e->use_dispatch_time = 1;
            copy_text(e->action, sizeof e->action, k.action);
        }
    }
    return 0;
}

} // namespace

int collect_events(qmVmState *L, int skip_hover_labels) {
    // fill requests of custom music: at most one per pass
    if (sound_event_hooks.find_buffer_request) {
        qmidinfo owner{};
        int queued = 0;
        const int missing = sound_event_hooks.find_buffer_request(&owner, &queued);
        bool waiting = false; // a request the script has not taken yet is not repeated
        for (qmEvent *q = g_head; q && missing > 0 && !waiting; q = q->next)
            waiting = q->type == EVENT_FILL_MUSIC && !q->running && q->object_id.id == owner.id &&
                      q->object_id.handle == owner.handle;
        if (missing > 0 && !waiting)
            if (int rc = event_fill_music_buffer(L, 1, owner, missing, queued)) return rc;
    }

    // fired timers
    qmos_timernode *node = nullptr;
    do {
        int kind = QMOS_TIMER_NONE;
        qmidinfo owner{};
        node = qmos_next_fired_timer(node, &kind, &owner);
        if (kind == QMOS_TIMER_INTERVAL || kind == QMOS_TIMER_TIMEOUT) {
            qmTimer *t = find_timer(kind == QMOS_TIMER_INTERVAL ? g_intervals : g_timeouts, owner);
            if (t && t->handler >= 0) {
                qmEvent *e = event_append(kind == QMOS_TIMER_INTERVAL ? EVENT_INTERVAL : EVENT_TIMEOUT);
                if (!e) return ERR_MEM;
                e->object = t;
                e->object_id = t->header.id;
                e->handler = t->handler;
                e->user_data = t->user_data;
                e->use_dispatch_time = 1;
                copy_text(e->action, sizeof e->action,
                          kind == QMOS_TIMER_INTERVAL ? "Interval" : "Timeout");
            }
        }
    } while (node);

    // object notifications
    for (;;) {
        int type = 0, value = 0, count = 0;
        qmidinfo obj{};
        if (!qmos_next_event(&type, &obj, &value, &count)) break;
        int slot = -1;
        const char *action = nullptr;
        switch (type) {
        case 5: slot = GLOBAL_ON_SAMPLE_END, action = "OnSampleEnd"; break;
        case 6: slot = GLOBAL_ON_SAMPLE_LOOP, action = "OnSampleLoop"; break;
        case 7: slot = GLOBAL_ON_MUSIC_END, action = "OnMusicEnd"; break;
        case 8: slot = GLOBAL_ON_VIDEO_END, action = "OnVideoEnd"; break;
        case QMOS_EVENT_PLUGIN_MESSAGE: slot = GLOBAL_ON_USER_MESSAGE, action = "OnUserMessage"; break;
        case QMOS_EVENT_RUN_OUTPUT: slot = GLOBAL_RUN_OUTPUT, action = "RunOutput"; break;
        default: break;
        }
        if (type == QMOS_EVENT_RUN_EXITED || type == QMOS_EVENT_CALLBACK) {
            if (int rc = collect_run_notice(L, type, obj, value)) return rc;
            continue;
        }
        void *block = type >= 12 && type <= 15 ? obj.handle : nullptr;
        if (slot < 0 || g_global[slot].func_ref < 0) {
            qmos_free(block);
            continue;
        }
        if (type == QMOS_EVENT_PLUGIN_MESSAGE) {
            qmEvent *e = event_append(EVENT_USER_MESSAGE);
            if (!e) {
                qmos_free(block);
                return ERR_MEM;
            }
            e->handler = g_global[slot].func_ref;
            e->user_data = g_global[slot].data_ref;
            e->payload = block;
            e->payload_type = PLATFORM_EVENT_FIRST_PLUGIN - 1; // freed plainly
            // the message follows the sender's text and its NUL; the poster ends it with a NUL
            e->command = block ? static_cast<const char *>(block) + std::strlen(static_cast<const char *>(block)) + 1 : "";
            e->use_dispatch_time = 1;
            copy_text(e->action, sizeof e->action, action);
            continue;
        }
        if (type == QMOS_EVENT_RUN_OUTPUT) {
            if (!block) continue;
            qmEvent *e = event_append(EVENT_RUN_OUTPUT);
            if (!e) {
                qmos_free(block);
                return ERR_MEM;
            }
            e->handler = g_global[slot].func_ref;
            e->user_data = g_global[slot].data_ref;
            e->payload = block;
            e->payload_type = PLATFORM_EVENT_FIRST_PLUGIN - 1; // freed plainly
            e->object = static_cast<qmos_RunOutput *>(block)->owner;
            e->object_id = qmidinfo{0, e->object};
            e->use_dispatch_time = 1;
            copy_text(e->action, sizeof e->action, action);
            continue;
        }
        qmEvent *e = event_append(EVENT_MEDIA);
        if (!e) return ERR_MEM;
        e->handler = g_global[slot].func_ref;
        e->user_data = g_global[slot].data_ref;
        e->object_id = obj;
        e->value1 = value;
        e->value2 = count;
        e->use_dispatch_time = 1;
        copy_text(e->action, sizeof e->action, action);
    }

    // mouse moves: one per display and pass
    for (displayarrayinfo *d = display_list; d; d = d->next)
        if (d->mouse_moved && d->handlers[2].func_ref >= 0) {
            qmEvent *e = event_append(EVENT_MOUSE_MOVE);
            if (!e) return ERR_MEM;
            e->display = d;
            e->handler = d->handlers[2].func_ref;
            e->user_data = d->handlers[2].data_ref;
            e->object_id = display_id(d);
            e->x = d->last_mouse_x;
            e->y = d->last_mouse_y;
            e->timestamp = event_now();
            copy_text(e->action, sizeof e->action, "OnMouseMove");
        }

    if (int rc = collect_network()) return rc;

    // platform events
    expire_platform_events(L);
    lock_platform_events();
    // label events read the platform events without taking them
    int result = label_pass(L);
    for (; !result;) {
        qmPlatformEventRecord r{};
        if (!get_platform_event(L, 0, &r, 1)) break;
        drop_platform_events(L, 0, 1);
        if (r.type == PLATFORM_EVENT_QUIT) {
            event_free_payload(L, r.type, r.payload);
            result = ERR_USERABORT;
            break;
        }
        if (r.type == PLATFORM_EVENT_CALL) {
            struct Call {
                int (*fn)(qmVmState *, void *);
                void *arg;
            };
            int rc = 0;
            if (r.payload) {
                auto *c = static_cast<Call *>(r.payload);
                if (c->fn) rc = c->fn(L, c->arg);
            }
            event_free_payload(L, r.type, r.payload);
            if (rc) {
                result = rc;
                break;
            }
            continue;
        }
        bool kept = false;
        int rc = r.type >= PLATFORM_EVENT_FIRST_PLUGIN ? append_plugin(r, &kept) : append_platform(r, 0, &kept);
        // a press or release may also hit one of the display's buttons
        const int mouse = r.type == PLATFORM_EVENT_LEFT_BUTTON    ? 0
                          : r.type == PLATFORM_EVENT_RIGHT_BUTTON ? 1
                          : r.type == PLATFORM_EVENT_MIDDLE_BUTTON ? 2
                                                                   : -1;
        if (!rc && mouse >= 0 && r.display)
            rc = buttons_press_pass(L, r.display, mouse, r.state, r.x, r.y, r.seconds);
        if (!kept) event_free_payload(L, r.type, r.payload);
        if (rc) {
            result = rc;
            break;
        }
    }
    unlock_platform_events();
    if (result) return result;

    if (!skip_hover_labels)
        if (int rc = hover_label_pass(L)) return rc;
    for (displayarrayinfo *d = display_list; d; d = d->next) {
        if (!d->mouse_moved) continue;
        if (int rc = buttons_hover_pass(L, d)) return rc;
        d->mouse_moved = 0;
    }
    return 0;
}

// --- dispatch ---

namespace {

// A plug-in type that pushes its own arguments: no message table; the finish callback runs after the
// handler, and also when there is no handler to call.
int call_plugin_pushed(qmEvent *e, qmVmState *L, int no_results) {
    qmUserEventType *t = e->plugin_type;
    int rc = 0;
    if (e->handler >= 0) {
        push_ref(L, e->handler);
        int n = t->push ? t->push(L, t->id, e->plugin_data) : 0;
        if (n < 0) {
            vm_set_top(L, e->stack_base);
            rc = n == -1 ? 0 : -n;
        } else {
            rc = vm_protected_call(L, n, no_results ? 0 : -1, 0);
            if (!rc && script_end_flag) rc = ERR_USERABORT;
        }
    }
    if (t->finish) t->finish(L, t->id, e->plugin_data);
    return rc;
}

} // namespace

namespace {

// Program output for the script: each malformed UTF-8 sequence (a byte that starts no well-formed
// sequence, with the continuation bytes behind it) becomes "?".
std::string output_text(const char *text, size_t length) {
    std::string out;
    out.reserve(length);
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    size_t i = 0;
    while (i < length) {
        if (int n = utf8_legal_length(p + i, length - i)) {
            out.append(text + i, size_t(n));
            i += size_t(n);
            continue;
        }
        out += '?';
        ++i;
        for (int k = 0; k < 3 && i < length && utf8_is_cont(p[i]); ++k) ++i;
    }
    return out;
}

// "program", "args", "returncode" and "runuserdata" of a run record, and "output" of program output.
void run_message_fields(qmVmState *L, qmEvent *e) {
    qmRunInfo info{};
    const bool live = run_services.run_info && e->object && run_services.run_info(e->object, &info);
    set_cstr(L, "program", live && info.program ? info.program : "");
    set_cstr(L, "args", live && info.arguments ? info.arguments : "");
    if (e->type == EVENT_RUN_FINISHED && live && info.exit_code_known)
        set_num(L, "returncode", info.exit_code);
    if (e->type == EVENT_RUN_OUTPUT) {
        const auto *out = static_cast<const qmos_RunOutput *>(e->payload);
        const char *text = out && out->text ? out->text : "";
        const size_t length = out && out->text && out->length > 0 ? size_t(out->length) : 0;
        if (live && info.raw) set_str(L, "output", text, length);
        else {
            const std::string clean = output_text(text, length);
            set_str(L, "output", clean.data(), clean.size());
        }
    }
    if (live && info.user_data >= 0) {
        vm_push_string(L, "runuserdata");
        push_ref(L, info.user_data);
        vm_set_field(L, -3);
    }
}

} // namespace

int call_event_handler(qmEvent *e, qmVmState *L, int no_results, int use_dispatch_time) {
    e->stack_base = vm_get_top(L);
    e->has_id = 0;
    if (e->type == EVENT_MEDIA && std::strcmp(e->action, "OnMusicEnd") == 0) {
        if (e->orphaned) return 0; // the music was freed meanwhile
        if (sound_event_hooks.mark_ended) sound_event_hooks.mark_ended(e->object_id);
    }
    qmUserEventType *pt = e->type == EVENT_PLUGIN ? e->plugin_type : nullptr;
    if (pt && pt->mode == 1) return call_plugin_pushed(e, L, no_results);
    if (e->handler < 0) return 0; // nothing to call; what follows the call still runs
    push_ref(L, e->handler);
    vm_new_table(L);
    switch (e->type) {
    case EVENT_BUTTON:
        button_message_fields(L, e);
        break;
    case EVENT_PLUGIN:
        if (pt && pt->fill) pt->fill(L, pt->id, e->plugin_data);
        break;
    case EVENT_KEY:
        set_cstr(L, "key", e->key);
        set_id(L, "id", e->object_id);
        break;
    case EVENT_SIZE_WINDOW: {
        displayarrayinfo *d = e->display;
        double sx = d && d->scale_x > 0 ? d->scale_x : 1, sy = d && d->scale_y > 0 ? d->scale_y : 1;
        set_num(L, "width", d ? static_cast<int>(d->width / sx) : 0);
        set_num(L, "height", d ? static_cast<int>(d->height / sy) : 0);
        set_id(L, "id", e->object_id);
        break;
    }
    case EVENT_MOVE_WINDOW:
        set_num(L, "x", e->display ? e->display->x : e->x);
        set_num(L, "y", e->display ? e->display->y : e->y);
        set_id(L, "id", e->object_id);
        break;
    case EVENT_MOUSE_MOVE: {
        // where the pointer is now, in display coordinates: the move that queued the event may be
        // older than the handler's run, and the built-in input records no position with a move
        int x = e->x, y = e->y;
        if (displayarrayinfo *d = e->display) {
            int wx = 0, wy = 0;
            display_mouse_pos(d, &wx, &wy);
            const double sx = d->scale_x > 0 ? d->scale_x : 1, sy = d->scale_y > 0 ? d->scale_y : 1;
            x = static_cast<int>((wx - d->letterbox_left) / sx);
            y = static_cast<int>((wy - d->letterbox_top) / sy);
        }
        set_num(L, "x", x);
        set_num(L, "y", y);
        set_id(L, "id", e->object_id);
        break;
    }
    case EVENT_MEDIA:
        if (e->action[6] == 'a') { // OnSampleEnd / OnSampleLoop
            set_num(L, "time", e->value1);
            set_num(L, "starts", e->value2);
        }
        set_id(L, "id", e->object_id);
        break;
    case EVENT_DROP_FILE: {
        displayarrayinfo *d = e->display;
        double sx = d && d->scale_x > 0 ? d->scale_x : 1, sy = d && d->scale_y > 0 ? d->scale_y : 1;
        set_id(L, "id", e->object_id);
        set_num(L, "x", static_cast<int>(e->x / sx));
        set_num(L, "y", static_cast<int>(e->y / sy));
        vm_push_string(L, "dropfiles");
        vm_new_table(L);
        int n = 0;
        // NUL-separated names ended by an empty name; with a known length never read past it
        const char *p = static_cast<const char *>(e->payload);
        size_t left = e->payload_length ? e->payload_length : SIZE_MAX;
        while (p && left > 0 && *p) {
            size_t len = strnlen(p, left);
            vm_push_bytes(L, p, len);
            vm_direct_set_index(L, -2, n++);
            if (len >= left) break;
            p += len + 1;
            left -= len + 1;
        }
        vm_set_field(L, -3);
        set_num(L, "numdropfiles", n);
        break;
    }
    case EVENT_CONNECT:
        set_id(L, "serverid", e->object_id);
        set_id(L, "clientid", e->object2 ? static_cast<qmObjectNode *>(e->object2)->header.id : qmidinfo{});
        break;
    case EVENT_MENU_SELECT:
        set_id(L, "id", e->object_id);
        set_cstr(L, "item", e->payload ? static_cast<const char *>(e->payload) : "");
        set_num(L, "selected", e->state);
        break;
    case EVENT_APP_MESSAGE: {
        // message, NUL, sender; a payload of known length without the sender has none
        const char *msg = "", *sender = "";
        if (const char *p = static_cast<const char *>(e->payload)) {
            const size_t n = std::strlen(p);
            msg = p;
            if (!e->payload_length || n + 1 < e->payload_length) sender = p + n + 1;
        }
        set_cstr(L, "message", msg);
        set_cstr(L, "sender", sender);
        break;
    }
    case EVENT_RUN_FINISHED:
    case EVENT_RUN_OUTPUT:
        run_message_fields(L, e);
        break;
    case EVENT_RUN_CALLBACK:
        break;
    case EVENT_FILL_MUSIC:
        set_id(L, "id", e->object_id);
        set_num(L, "samples", e->value1);
        set_num(L, "count", e->value2);
        break;
    case EVENT_USER_MESSAGE: {
        qmUserMessage m;
        if (event_split_message(e->command ? e->command : "", &m)) {
            vm_set_top(L, e->stack_base);
            return ERR_MEM;
        }
        set_str(L, "command", m.command, m.command_len);
        set_str(L, "args", m.args, m.args_len);
        set_cstr(L, "rawargs", m.rawargs);
        set_num(L, "argc", m.argc);
        std::free(m.args);
        break;
    }
    default:
        set_id(L, "id", e->object_id);
        break;
    }
    set_cstr(L, "action", e->action);
    if (e->user_data >= 0) {
        vm_push_string(L, "userdata");
        push_ref(L, e->user_data);
        vm_set_field(L, -3);
    }
    double t = use_dispatch_time ? event_now() : e->timestamp;
    set_num(L, "timestamp", t - g_start_time);
    e->has_id = 1;
    e->reported_id = e->object_id;
    if (!no_results) {
        vm_push_copy(L, -1);
        vm_insert(L, -3); // table below the function
    }
    if (e->type == EVENT_FILL_MUSIC) g_fill_handler = 1;
    int rc = vm_protected_call(L, 1, no_results ? 0 : -1, 0);
    g_fill_handler = 0;
    if (rc) return rc;
    if (script_end_flag) return ERR_USERABORT;
    return 0;
}

int dispatch_events(qmVmState *L, qmEvent *copy) {
    qmEvent *prev = nullptr;
    for (qmEvent *e = g_head; e;) {
        if (e->running) {
            prev = e;
            e = e->next;
            continue;
        }
        int rc = 0;
        int handler = e->handler, user_data = e->user_data;
        if (e->type == EVENT_TIMEOUT && e->object) {
            auto *t = static_cast<qmTimer *>(e->object);
            unlink_timer(&g_timeouts, t);
            free_timer(L, t);
            e->object = nullptr;
        }
        if (e->type == EVENT_LABEL) {
            label_set_jump_target(e->value1); // each label event jumps to its own label
            rc = -1;
        } else {
            e->running = 1;
            rc = call_event_handler(e, L, copy ? 0 : 1, e->use_dispatch_time);
            e->running = 0;
        }
        if (e->type == EVENT_TIMEOUT) {
            ref_release(L, VM_REGISTRY_INDEX, handler);
            ref_release(L, VM_REGISTRY_INDEX, user_data);
        }
        // the handler may have changed the queue: find the record's predecessor again
        prev = nullptr;
        for (qmEvent *p = g_head; p && p != e; p = p->next) prev = p;
        qmEvent *next = e->next;
        if (copy) {
            *copy = *e;
            copy->next = nullptr;
            copy->payload = nullptr;
            copy->reply = nullptr;
        }
        unlink_event(prev, e);
        free_event(L, e);
        if (copy || rc) return rc;
        e = next;
    }
    if (copy) copy->type = 0;
    return 0;
}

namespace {

int event_result_table(qmVmState *L, int mode) {
    if (mode == 2) return dispatch_events(L, nullptr);
    qmEvent copy{};
    int top = vm_get_top(L);
    int rc = dispatch_events(L, &copy);
    if (rc) return rc;
    if (copy.type == 0) {
        if (mode == 0) return 0;
        vm_new_table(L);
        set_cstr(L, "action", "");
        set_num(L, "id", 0);
        set_num(L, "nresults", 0);
        set_num(L, "triggered", 0);
        return 1;
    }
    if (copy.handler < 0 || vm_get_top(L) <= top) {
        vm_set_top(L, top);
        vm_new_table(L);
        set_cstr(L, "action", copy.action);
        set_num(L, "id", 0);
        set_num(L, "nresults", 0);
        set_num(L, "triggered", 0);
        return 1;
    }
    // stack: top+1 the message table, above it the handler's values
    int nres = vm_get_top(L) - (top + 1);
    if (nres > 0) {
        vm_new_table(L);
        for (int i = 0; i < nres; ++i) {
            vm_push_copy(L, top + 2 + i);
            vm_direct_set_index(L, -2, i);
        }
        vm_push_string(L, "results");
        vm_insert(L, -2);
        vm_set_field(L, top + 1);
    }
    vm_set_top(L, top + 1);
    set_cstr(L, "action", copy.action);
    if (copy.has_id) set_id(L, "id", copy.reported_id);
    else set_num(L, "id", 0);
    set_num(L, "nresults", nres);
    set_num(L, "triggered", 1);
    return 1;
}

} // namespace

int run_event_loop(qmVmState *L, int mode) {
    if (mode == 0) {
        if (g_waitevent_running) return ERR_WRONGUSAGE;
        g_waitevent_running = 1;
    }
    int first = mode == 2 ? 2 : 0;
    int rc = event_result_table(L, first);
    while (!rc) {
        rc = collect_events(L, 0);
        if (rc) break;
        rc = event_result_table(L, mode);
        if (mode != 0 || rc) break;
        if (script_end_flag) break;
        // a recording takes its frames from a script that never waits for the platform
        if (!(video_seams.recording && video_seams.recording())) {
            rc = wait_platform_event(L, 0);
            if (rc) break;
        }
        int code = 0;
        if (pump_events(L, 8, &code)) {
            rc = code;
            if (!code) script_end_flag = true;
            break;
        }
        rc = event_result_table(L, 0);
    }
    if (mode == 0) g_waitevent_running = 0;
    if (rc == ERR_USERABORT) {
        script_end_flag = true;
        return 0;
    }
    return rc;
}

int pump_events(qmVmState *L, int flags, int *code) {
    *code = 0;
    if (flags & 1) {
        double now = event_now();
        if (now - g_last_expiry >= 10) {
            expire_platform_events(L);
            g_last_expiry = now;
        }
    }
    if (qmPluginInfo *ad = display_adapter()) {
        using HandleFn = int (*)(qmVmState *, int, void *);
        const int rc = gfxa::call<HandleFn>(ad->HandleEvents, L, flags, static_cast<void *>(nullptr));
        if (rc == ERR_USERABORT) {
            script_end_flag = true;
            return 1;
        }
        *code = rc;
        return rc || script_end_flag ? 1 : 0;
    }
    if (event_builtin_handle) {
        int stop = event_builtin_handle(L, flags, code);
        if (stop) return 1;
    }
    return script_end_flag ? 1 : 0;
}

int (*event_builtin_wait)(qmVmState *L, int flags) = nullptr;
int (*event_builtin_handle)(qmVmState *L, int flags, int *code) = nullptr;

int wait_platform_event(qmVmState *L, int flags) {
    if (qmPluginInfo *ad = display_adapter()) {
        using WaitFn = int (*)(qmVmState *, int, void *);
        int scratch[4] = {};
        return gfxa::call<WaitFn>(ad->WaitEvents, L, flags, static_cast<void *>(scratch));
    }
    if (event_builtin_wait) return event_builtin_wait(L, flags);
    int rc = qmos_wait_timeout(L, 10);
    if (rc == ERR_TIMER) { // no timer thread: sleep the step instead of spinning
        timespec ts{0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        rc = 0;
    }
    return rc;
}

// --- intervals and time-outs ---

qmTimer *interval_list() { return g_intervals; }
qmTimer *timeout_list() { return g_timeouts; }

namespace {
int timer_add(qmVmState *L, qmidinfo *id, int ms, int no_handler, bool once) {
    qmTimer **list = once ? &g_timeouts : &g_intervals;
    auto *t = static_cast<qmTimer *>(std::calloc(1, sizeof(qmTimer)));
    if (!t) return ERR_MEM;
    t->header.type = once ? 42 : 41;
    if (!id->handle && id->id == 0 && !no_handler) id->handle = t;
    t->header.id = *id;
    t->period = ms;
    t->handler = -1;
    t->user_data = -1;
    if (!no_handler) {
        vm_push_copy(L, 2);
        t->handler = ref_create(L, VM_REGISTRY_INDEX);
        if (vm_get_top(L) >= 4) {
            vm_push_copy(L, 4);
            t->user_data = ref_create(L, VM_REGISTRY_INDEX);
        }
    }
    qmTimer **p = list;
    while (*p) p = &(*p)->next;
    *p = t;
    int rc = 0;
    if (timer_adapter()) {
        t->adapter_timer = timer_adapter_register(L, ms, once ? 1 : 0);
        if (!t->adapter_timer) rc = ERR_TIMER;
    } else {
        rc = qmos_timer_op(once ? QMOS_ADD_TIMEOUT : QMOS_ADD_INTERVAL, &t->header.id, ms);
    }
    if (rc) {
        unlink_timer(list, t);
        ref_release(L, VM_REGISTRY_INDEX, t->handler);
        ref_release(L, VM_REGISTRY_INDEX, t->user_data);
        std::free(t);
    }
    return rc;
}
} // namespace

int interval_add(qmVmState *L, qmidinfo *id, int ms, int no_handler) {
    return timer_add(L, id, ms, no_handler, false);
}
int timeout_add(qmVmState *L, qmidinfo *id, int ms) { return timer_add(L, id, ms, 0, true); }

namespace {
int timer_remove(qmVmState *L, qmTimer **list, const qmidinfo *id, int kind, int code) {
    qmTimer *t = find_timer(*list, *id);
    if (!t) return timer_not_found(*id, code);
    unlink_timer(list, t);
    ref_release(L, VM_REGISTRY_INDEX, t->handler);
    ref_release(L, VM_REGISTRY_INDEX, t->user_data);
    event_purge_queued(L, kind, t);
    if (!t->adapter_timer)
        qmos_timer_op(kind == EVENT_INTERVAL ? QMOS_REMOVE_INTERVAL : QMOS_REMOVE_TIMEOUT, &t->header.id, 0);
    free_timer(L, t);
    return 0;
}
} // namespace

int interval_remove(qmVmState *L, const qmidinfo *id) {
    return timer_remove(L, &g_intervals, id, EVENT_INTERVAL, ERR_FINDINTERVAL);
}
int timeout_remove(qmVmState *L, const qmidinfo *id) {
    return timer_remove(L, &g_timeouts, id, EVENT_TIMEOUT, ERR_FINDTIMEOUT);
}
int event_register_timer_lists() {
    if (int rc = register_object_list(&g_intervals)) return rc;
    return register_object_list(&g_timeouts);
}

int interval_change(qmVmState *L, const qmidinfo *id, int ms) {
    qmTimer *t = find_timer(g_intervals, *id);
    if (!t) return timer_not_found(*id, ERR_FINDINTERVAL);
    if (timer_adapter()) {
        void *fresh = timer_adapter_register(L, ms, 0);
        if (!fresh) return ERR_TIMER;
        timer_adapter_free(t->adapter_timer);
        t->adapter_timer = fresh;
    }
    // without a node of this interval the timer service has nothing to change: 0
    return qmos_timer_op(QMOS_CHANGE_INTERVAL, &t->header.id, ms);
}

int find_interval(const qmidinfo *id, qmTimer **out) {
    *out = find_timer(g_intervals, *id);
    return *out ? 0 : timer_not_found(*id, ERR_FINDINTERVAL);
}
int find_timeout(const qmidinfo *id, qmTimer **out) {
    *out = find_timer(g_timeouts, *id);
    return *out ? 0 : timer_not_found(*id, ERR_FINDTIMEOUT);
}

// --- commands ---

namespace {

int set_timer(qmVmState *L, bool once) {
    check_args(L, 3, 4, 0, 0);
    int automatic = 0;
    int number = arg_check_new_id(L, 1, &automatic);
    if (vm_type(L, 2) != QM_TFUNCTION) {
        set_error_number(2);
        vm_raise(L, ERR_FUNCEXPECTED);
    }
    int ms = static_cast<int>(vm_to_number(L, 3));
    if (ms <= 0) vm_raise(L, ERR_WRONGUSAGE);
    qmidinfo id{automatic ? 0 : number, nullptr};
    if (!automatic) { // a numeric id replaces the timer of that id
        if (once) timeout_remove(L, &id);
        else interval_remove(L, &id);
        set_error_number(0);
    }
    int rc = once ? timeout_add(L, &id, ms) : interval_add(L, &id, ms, 0);
    if (rc) vm_raise(L, rc);
    if (!automatic) return 0;
    vm_push_pointer(L, id.handle);
    return 1;
}

int clear_timer(qmVmState *L, bool once) {
    check_args(L, 1, 1, 0, 0);
    qmidinfo id = arg_check_id(L, 1);
    int rc = once ? timeout_remove(L, &id) : interval_remove(L, &id);
    if (rc) vm_raise(L, rc);
    return 0;
}

} // namespace

int cmd_set_interval(qmVmState *L) { return set_timer(L, false); }
int cmd_set_timeout(qmVmState *L) { return set_timer(L, true); }
int cmd_clear_interval(qmVmState *L) { return clear_timer(L, false); }
int cmd_clear_timeout(qmVmState *L) { return clear_timer(L, true); }

int cmd_wait_event(qmVmState *L) {
    int rc = run_event_loop(L, 0);
    if (rc > 1) vm_raise(L, rc);
    return rc;
}
namespace {
// CheckEvent and CheckEvents first let the platform hand over what arrived: 0 to go on, 1 when the
// command ends at once without a result (a quit request), or an error.
int check_pump(qmVmState *L) {
    if (script_end_flag) return 1;
    int code = 0;
    if (pump_events(L, 4, &code)) {
        if (code) return code;
        script_end_flag = true;
        return 1;
    }
    return 0;
}
} // namespace

int (*event_checks_suspended)() = nullptr;

int cmd_check_event(qmVmState *L) {
    int rc = check_pump(L);
    if (rc == 1) return 0;
    if (rc) vm_raise(L, rc);
    if (event_checks_suspended && event_checks_suspended()) return 0;
    rc = run_event_loop(L, 1);
    if (rc > 1) vm_raise(L, rc);
    return rc;
}
int cmd_check_events(qmVmState *L) {
    int rc = check_pump(L);
    if (rc == 1) return 0;
    if (rc) vm_raise(L, rc);
    if (event_checks_suspended && event_checks_suspended()) return 0;
    rc = run_event_loop(L, 2);
    if (rc > 1) vm_raise(L, rc);
    return 0;
}

// --- life cycle ---

void event_init(qmVmState *) {
    for (auto &s : g_global) s = evtfuncinfo{-1, -1};
    g_start_time = event_now();
    g_last_expiry = g_start_time;
    
    event_module_install();
}

void event_install_hooks() {
    platform_event_free_payload = event_free_payload;
    static const qmos_event_hooks hooks = {wait_platform_event, pump_hook, interval_add_hook,
                                           interval_remove_hook};
    qmos_set_event_hooks(&hooks);
}

void event_shutdown(qmVmState *L) {
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
    for (qmTimer **list : {&g_intervals, &g_timeouts}) {
        while (*list) {
            qmTimer *t = *list;
            *list = t->next;
            if (L) {
                ref_release(L, VM_REGISTRY_INDEX, t->handler);
                ref_release(L, VM_REGISTRY_INDEX, t->user_data);
            }
            free_timer(L, t);
        }
    }
    free_user_events(L);
}

int timer_adapter_fired(qmVmState *L, void *handle) {
    if (!handle || (event_shutting_down && event_shutting_down())) return 0;
    qmEvent e{};
    e.use_dispatch_time = 1;
    for (qmTimer *t = g_intervals; t; t = t->next)
        if (t->adapter_timer == handle) {
            if (t->handler < 0) return 0;
            e.type = EVENT_INTERVAL;
            e.object = t;
            e.object_id = t->header.id;
            e.handler = t->handler;
            e.user_data = t->user_data;
            copy_text(e.action, sizeof e.action, "Interval");
            return call_event_handler(&e, L, 1, 1);
        }
    for (qmTimer *t = g_timeouts; t; t = t->next)
        if (t->adapter_timer == handle) {
            unlink_timer(&g_timeouts, t);
            e.type = EVENT_TIMEOUT;
            e.object_id = t->header.id;
            e.handler = t->handler;
            e.user_data = t->user_data;
            free_timer(L, t);
            copy_text(e.action, sizeof e.action, "Timeout");
            int rc = call_event_handler(&e, L, 1, 1);
            ref_release(L, VM_REGISTRY_INDEX, e.handler);
            ref_release(L, VM_REGISTRY_INDEX, e.user_data);
            return rc;
        }
    return 0;
}
