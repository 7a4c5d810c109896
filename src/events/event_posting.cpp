// Input posting and plug-in event types. Adapters post from whatever thread receives their input: on the
// main thread a post writes the display's input words and appends platform events; from another thread
// it only finds the display and hands the input to the main thread as a main-thread call (platform
// event 24), as it does anything that draws or resizes.
#include "events/event_posting.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

int (*event_quit_key)(int which) = nullptr;
int (*event_can_switch_mode)(displayarrayinfo *display) = nullptr;
int (*event_shutting_down)() = nullptr;

namespace {

constexpr int KEY_RETURN = 274;
constexpr int KEY_ESC = 275;
constexpr uint32_t QUAL_COMMAND = 0x00100000u | 0x00200000u;
constexpr uint32_t QUAL_CONTROL = 0x00400000u | 0x00800000u;

qmUserEventType *g_types = nullptr;
qmPluginInfo *g_timer_adapter = nullptr;
uint32_t g_timer_adapter_flags = 0;
int g_adapter_window = 0;
// Cleared by event_shutdown under the platform queue's lock: from then on nothing is queued that the
// event code would no longer free.
std::atomic<bool> g_open{true};

int quit_key(int which) {
    if (event_quit_key) return event_quit_key(which);
    return which == 4 ? 1 : 0; // Ctrl-C quits unless switched off
}

// Who asks for a post: what a plug-in posts of its own accord (events of its types, its main-thread
// calls) stops at the queue's lower mark; input stops only at the full limit.
enum class From { input, plugin };

// Appends the platform event: 0, or 1528 when the queue refused it (full, closed). A refused payload of
// ours is freed; a plug-in type's payload stays its poster's, who hears of the refusal.
int post(displayarrayinfo *d, int type, int a, int b, int c, void *payload, From from = From::input) {
    PlatformEventsLock hold;
    int rc = -1;
    if (g_open.load())
        rc = from == From::plugin ? post_plugin_platform_event(d, type, a, b, c, payload)
                                  : post_platform_event(d, type, a, b, c, payload);
    if (rc == 1) return 0;
    // a size that the display's own scaling keeps is left out by rule, not refused
    if (rc == 0 && type == PLATFORM_EVENT_SIZE_WINDOW) return 0;
    if (type < PLATFORM_EVENT_FIRST_PLUGIN) qmos_free(payload);
    return ERR_ADDSYSEVENT;
}

int post_quit() {
    event_set_end_flag(1);
    return post(nullptr, PLATFORM_EVENT_QUIT, 0, 0, 0, nullptr);
}

// A refused call's record is freed with it; its argument stays the caller's.
int post_call(int (*fn)(qmVmState *, void *), void *arg, void (*free_arg)(void *) = nullptr,
              From from = From::input) {
    auto *c = static_cast<qmMainCall *>(qmos_alloc(sizeof(qmMainCall), 1));
    if (!c) return ERR_MEM;
    *c = {fn, arg, free_arg};
    return post(nullptr, PLATFORM_EVENT_CALL, 0, 0, 0, c, from);
}

void free_work(void *arg) { qmos_free(arg); }

// The deferred work of codes 6 and 8 names its display by platform data, so a display closed in
// between is simply not found.
struct DeferredWork {
    void *platform;
    int width, height;
};

int do_resize(qmVmState *L, void *platform, int width, int height) {
    displayarrayinfo *d = find_display_by_platform_data(platform);
    if (!d) return 0;
    if (display_services.change_size) {
        int rc = display_services.change_size(L, d, DISPLAY_KEEP, DISPLAY_KEEP, width, height,
                                              d->smooth_scale, 0);
        if (rc) return rc;
    }
    return post(d, PLATFORM_EVENT_SIZE_WINDOW, 0, 0, 0, nullptr);
}

int deferred_resize(qmVmState *L, void *arg) {
    auto *w = static_cast<DeferredWork *>(arg);
    int rc = do_resize(L, w->platform, w->width, w->height);
    qmos_free(w);
    return rc;
}

int deferred_redraw(qmVmState *L, void *arg) {
    auto *w = static_cast<DeferredWork *>(arg);
    if (displayarrayinfo *d = find_display_by_platform_data(w->platform)) redraw_display(L, d, 0);
    qmos_free(w);
    return 0;
}

int defer(int (*fn)(qmVmState *, void *), void *platform, int width, int height) {
    auto *w = static_cast<DeferredWork *>(qmos_alloc(sizeof(DeferredWork), 1));
    if (!w) return ERR_MEM;
    *w = {platform, width, height};
    int rc = post_call(fn, w, free_work);
    if (rc) qmos_free(w); // the call record was freed with its payload only, not the work
    return rc;
}

// The dropped names within their length, as NUL-separated names ended by an empty name.
char *copy_file_list(const char *bytes, size_t length) {
    if (!bytes) length = 0;
    size_t used = 0;
    while (used < length) {
        size_t n = strnlen(bytes + used, length - used);
        if (n == 0) break;
        used += n + 1;
    }
    if (used > length) used = length; // the last name ran to the end without its NUL
    if (used > size_t(INT32_MAX) - 2) return nullptr;
    auto *out = static_cast<char *>(qmos_alloc(int(used + 2), 1));
    if (!out) return nullptr;
    if (used) std::memcpy(out, bytes, used);
    return out; // zero-filled: the last name and the list end with NULs
}

bool is_reserved_name(const char *name) {
    char lower[EVENT_ACTION_SIZE];
    size_t n = std::strlen(name);
    if (n >= sizeof lower) return false;
    for (size_t i = 0; i <= n; ++i) {
        char c = name[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return display_handler_index(lower) >= 0 || global_handler_index(lower) >= 0;
}

qmUserEventType *find_by_name(const char *name) {
    for (qmUserEventType *t = g_types; t; t = t->next)
        if (!t->removed && strcasecmp(t->name, name) == 0) return t;
    return nullptr;
}

// What is left to do on the main thread once the input is posted.
enum class FollowUp { none, resize, redraw };

// Finds the display, writes its input words and queues its events; on the main thread, which alone
// changes the display list and frees displays, so no lock but the queue's (taken by post) is needed.
int post_display_input(int code, const qmAdapterInput *in, FollowUp *follow) {
    displayarrayinfo *d = find_display_by_platform_data(in->display);
    if (!d) {
        switch (code) {
        case ADAPTER_KEY:
        case ADAPTER_CHARACTER:
        case ADAPTER_RAW_KEY: return 0;
        default: return ERR_FINDDISPLAY;
        }
    }
    switch (code) {
    case ADAPTER_MOUSE: {
        int x = in->a, y = in->b, button = in->c, down = in->d ? 1 : 0;
        if (button == 0) {
            d->last_mouse_x = x;
            d->last_mouse_y = y;
            qmos_time_now(&d->last_move_time);
            d->mouse_moved = 1;
            return 0;
        }
        int type = PLATFORM_EVENT_LEFT_BUTTON;
        if (button == 1) d->left_button = down;
        else if (button == 2) d->right_button = down, type = PLATFORM_EVENT_RIGHT_BUTTON;
        else if (button == 3) d->middle_button = down, type = PLATFORM_EVENT_MIDDLE_BUTTON;
        else return 0;
        int rc = post(d, type, x, y, down, nullptr);
        if (!rc && button == 1 && down && quit_key(5)) rc = post_quit();
        return rc;
    }
    case ADAPTER_KEY: {
        int key = in->a, down = in->b ? 1 : 0;
        uint32_t quals = uint32_t(in->c);
        if (key >= 0 && key < DISPLAY_KEY_CODES) d->key_states[key] = uint8_t(down);
        int rc = post(d, PLATFORM_EVENT_KEY, down, int(quals), key, nullptr);
        if (rc) return rc;
        if (down) {
            bool ctrl_c = (key == 'c' || key == 'C') && (quals & QUAL_CONTROL);
            if ((key == KEY_ESC && quit_key(6)) || (ctrl_c && quit_key(4))) return post_quit();
        } else if (key == KEY_RETURN && (quals & QUAL_COMMAND) && !(d->flags & DISPFLAG_NOMODESWITCH) &&
                   !d->requester_open && (!event_can_switch_mode || event_can_switch_mode(d))) {
            return post(d, PLATFORM_EVENT_MODE_SWITCH, 0, 0, 0, nullptr);
        }
        return 0;
    }
    case ADAPTER_CLOSE: return post(d, PLATFORM_EVENT_CLOSE_WINDOW, 0, 0, 0, nullptr);
    case ADAPTER_RESIZED: *follow = FollowUp::resize; return 0;
    case ADAPTER_MOVED:
        d->x = in->a;
        d->y = in->b;
        return post(d, PLATFORM_EVENT_MOVE_WINDOW, 0, 0, 0, nullptr);
    case ADAPTER_SHOWN: {
        // the window of a closed display is gone: news of it came too late, and marking the display
        // open (or minimised) would make it one without a window
        if (!d->open) return 0;
        int shown = in->a ? 1 : 0;
        int rc = post(d, shown ? PLATFORM_EVENT_SHOW_WINDOW : PLATFORM_EVENT_HIDE_WINDOW, 0, 0, 0, nullptr);
        if (rc) return rc;
        d->open = shown ? 1 : 2;
        if (shown) *follow = FollowUp::redraw;
        return 0;
    }
    case ADAPTER_ACTIVATED: {
        if (!d->open) return 0; // as above: closing cleared the flag for good
        int active = in->a ? 1 : 0;
        int rc = post(d, active ? PLATFORM_EVENT_ACTIVE_WINDOW : PLATFORM_EVENT_INACTIVE_WINDOW, 0, 0, 0,
                      nullptr);
        d->activate = active;
        return rc;
    }
    case ADAPTER_CHARACTER: return post(d, PLATFORM_EVENT_VANILLA_KEY, 0, 0, in->a, nullptr);
    case ADAPTER_DROP: {
        char *names = copy_file_list(in->bytes, in->length);
        if (!names) return ERR_MEM;
        return post(d, PLATFORM_EVENT_DROP_FILE, in->a, in->b, 0, names);
    }
    case ADAPTER_RAW_KEY: {
        int key = in->a, down = in->b ? 1 : 0;
        if (key >= 0 && key < DISPLAY_KEY_CODES) d->key_states[DISPLAY_KEY_CODES + key] = uint8_t(down);
        return post(d, PLATFORM_EVENT_RAW_KEY, down, 0, key, nullptr);
    }
    case ADAPTER_WHEEL:
        return post(d, in->c <= 0 ? PLATFORM_EVENT_WHEEL_DOWN : PLATFORM_EVENT_WHEEL_UP, 0, 0, 0, nullptr);
    case ADAPTER_MENU: {
        const char *id = in->bytes ? in->bytes : "";
        size_t n = in->length ? strnlen(id, in->length) : std::strlen(id);
        if (n > size_t(INT32_MAX) - 1) return ERR_MEM;
        auto *copy = static_cast<char *>(qmos_alloc(int(n + 1), 1));
        if (!copy) return ERR_MEM;
        std::memcpy(copy, id, n);
        return post(d, PLATFORM_EVENT_MENU, 0, 0, (in->c & 2) ? 1 : 0, copy);
    }
    default: return 0;
    }
}

// The resize and the redraw draw, so they run on the main thread, outside the locks; from another
// thread they are handed over by platform data and find the display again there, if it still exists.
int follow_up(qmVmState *L, FollowUp follow, const qmAdapterInput *in) {
    const bool main = on_main_thread();
    if (follow == FollowUp::resize) {
        if (!main) return defer(deferred_resize, in->display, in->a, in->b);
        return do_resize(L ? L : program_main_state, in->display, in->a, in->b);
    }
    if (!main) return defer(deferred_redraw, in->display, 0, 0);
    if (displayarrayinfo *d = find_display_by_platform_data(in->display))
        redraw_display(L ? L : program_main_state, d, 0);
    return 0;
}

// Input posted from another thread is written on the main thread, which reads a display's input words,
// place, state and window without locks. The display is looked for here, so that the poster hears of
// one that is not there; one freed before the main thread runs the call drops its input.
struct DeferredInput {
    int code;
    qmAdapterInput in;
    char bytes[1]; // the dropped names or the menu item's id, ended by a NUL of our own
};

int deferred_input(qmVmState *L, void *arg) {
    auto *w = static_cast<DeferredInput *>(arg);
    FollowUp follow = FollowUp::none;
    // input the full queue refuses is lost, as input posted on the main thread; a resize's failure is
    // the script's error
    int rc = post_display_input(w->code, &w->in, &follow);
    rc = !rc && follow != FollowUp::none ? follow_up(L, follow, &w->in) : 0;
    qmos_free(w);
    return rc;
}

int defer_display_input(int code, const qmAdapterInput *in) {
    {
        DisplayListLock list;
        if (!find_display_by_platform_data(in->display))
            return code == ADAPTER_KEY || code == ADAPTER_CHARACTER || code == ADAPTER_RAW_KEY ? 0
                                                                                               : ERR_FINDDISPLAY;
    }
    size_t n = 0;
    if (in->bytes && code == ADAPTER_DROP) n = in->length;
    else if (in->bytes && code == ADAPTER_MENU) n = in->length ? strnlen(in->bytes, in->length) : std::strlen(in->bytes);
    if (n > size_t(INT32_MAX) - sizeof(DeferredInput)) return ERR_MEM;
    auto *w = static_cast<DeferredInput *>(qmos_alloc(int(sizeof(DeferredInput) + n), 1));
    if (!w) return ERR_MEM;
    w->code = code;
    w->in = *in;
    w->in.fn = nullptr;
    w->in.arg = nullptr;
    if (n) std::memcpy(w->bytes, in->bytes, n);
    w->in.bytes = in->bytes ? w->bytes : nullptr;
    w->in.length = code == ADAPTER_DROP ? n : 0;
    int rc = post_call(deferred_input, w, free_work);
    if (rc) qmos_free(w);
    return rc;
}

// The tray icon's click goes to the first display; from another thread through the main thread, where
// the list is read without locks.
int post_tray_icon() { return display_list ? post(display_list, PLATFORM_EVENT_TRAY_ICON, 0, 0, 0, nullptr) : 0; }

int tray_icon_call(qmVmState *, void *) {
    post_tray_icon(); // a click the full queue refuses is lost, as one posted on the main thread
    return 0;
}

int post_user_message(const qmAdapterInput *in) {
    // "x", NUL, the message and a NUL of our own: the message is read as text later
    size_t n = in && in->bytes ? in->length : 0;
    if (n > size_t(INT32_MAX) - 3) return ERR_MEM;
    auto *block = static_cast<char *>(qmos_alloc(int(n + 3), 1));
    if (!block) return ERR_MEM;
    block[0] = 'x';
    if (n) std::memcpy(block + 2, in->bytes, n);
    qmidinfo obj{0, block};
    if (!qmos_post_plugin_message(&obj, int64_t(n + 3), 0)) {
        qmos_free(block);
        return ERR_ADDSYSEVENT; // the queue is full (or gone): the plug-in hears it
    }
    return 0;
}

} // namespace

int on_main_thread() { return syscall(SYS_gettid) == getpid() ? 1 : 0; }

void wake_main_thread() { qmos_wake_main_loop(); }

int post_adapter_event(qmVmState *L, int code, void *data) {
    // refused, not ignored: the poster keeps what it handed over and must know it
    if (!g_open.load() || (event_shutting_down && event_shutting_down())) return ERR_ADDSYSEVENT;
    int rc = 0;
    const auto *in = static_cast<const qmAdapterInput *>(data);
    switch (code) {
    case ADAPTER_QUIT: rc = post_quit(); break;
    case ADAPTER_CALL:
        if (!in) return 0;
        rc = post_call(in->fn, in->arg, nullptr, From::plugin);
        break;
    case ADAPTER_USER_MESSAGE: rc = post_user_message(in); break;
    case ADAPTER_TRAY_ICON: rc = on_main_thread() ? post_tray_icon() : post_call(tray_icon_call, nullptr); break;
    default:
        if (code >= PLATFORM_EVENT_FIRST_PLUGIN) {
            rc = post(nullptr, code, 0, 0, 0, data, From::plugin);
        } else if (code >= ADAPTER_MOUSE && code <= ADAPTER_MENU) {
            if (!in) return 0;
            if (!on_main_thread()) {
                rc = defer_display_input(code, in);
                break;
            }
            FollowUp follow = FollowUp::none;
            rc = post_display_input(code, in, &follow);
            if (!rc && follow != FollowUp::none) rc = follow_up(L, follow, in);
        } else {
            return 0;
        }
        break;
    }
    wake_main_thread();
    return rc;
}

int post_main_call(int (*fn)(qmVmState *L, void *arg), void *arg, void (*free_arg)(void *arg)) {
    int rc = !g_open.load() || (event_shutting_down && event_shutting_down()) ? ERR_ADDSYSEVENT
                                                                              : post_call(fn, arg, free_arg);
    if (rc && free_arg) free_arg(arg);
    if (!rc) wake_main_thread();
    return rc;
}

void event_posting_open(int open) {
    PlatformEventsLock hold;
    g_open.store(open != 0);
}

// --- plug-in event types ---

int register_user_event(const char *name, int mode, qmUserEventFill fill, qmUserEventPush push,
                        qmUserEventFinish finish, qmUserEventFree free_payload, int foreign) {
    if (!name || !*name || is_reserved_name(name) || find_by_name(name)) return 0;
    size_t n = std::strlen(name);
    auto *t = static_cast<qmUserEventType *>(std::calloc(1, sizeof(qmUserEventType) + n + 1));
    if (!t) return 0;
    char *copy = reinterpret_cast<char *>(t + 1);
    std::memcpy(copy, name, n + 1);
    t->name = copy;
    t->mode = mode == 1 ? 1 : 0;
    if (t->mode == 0) {
        t->fill = fill;
    } else {
        t->push = push;
        t->finish = finish;
        t->free_payload = free_payload;
    }
    t->foreign = foreign;
    t->handler = evtfuncinfo{-1, -1};
    qmUserEventType **p = &g_types;
    int id = PLATFORM_EVENT_FIRST_PLUGIN;
    while (*p) {
        id = (*p)->id + 1;
        p = &(*p)->next;
    }
    t->id = id;
    *p = t;
    return id;
}

qmUserEventType *remove_user_event(int id) {
    for (qmUserEventType *t = g_types; t; t = t->next)
        if (t->id == id) {
            t->removed = 1;
            return t;
        }
    return nullptr;
}

evtfuncinfo *user_event_handler_slot(const char *name) {
    qmUserEventType *t = name ? find_by_name(name) : nullptr;
    return t ? &t->handler : nullptr;
}

int user_event_handler(const char *name, const qmTagItem *tags) {
    qmUserEventType *t = name ? find_by_name(name) : nullptr;
    for (const qmTagItem *tag = tags; tag && tag->tag; ++tag)
        if (tag->tag == 1 && tag->value) *reinterpret_cast<int *>(tag->value) = t ? t->handler.data_ref : -1;
    return t ? t->handler.func_ref : -1;
}

int find_user_event(const char *name) {
    qmUserEventType *t = name ? find_by_name(name) : nullptr;
    return t ? t->id : -1;
}

qmUserEventType *user_event_type(int id, int removed_too) {
    for (qmUserEventType *t = g_types; t; t = t->next)
        if (t->id == id && (removed_too || !t->removed)) return t;
    return nullptr;
}

qmUserEventType *user_event_types() { return g_types; }

int fire_user_event(qmVmState *L, int id, void *data) {
    qmUserEventType *t = user_event_type(id, 0);
    int rc = 0;
    if (t && (t->handler.func_ref >= 0 || t->mode == 1)) {
        qmEvent e{};
        e.type = EVENT_PLUGIN;
        e.handler = t->handler.func_ref;
        e.user_data = t->handler.data_ref;
        e.plugin_type = t;
        e.plugin_data = data;
        e.payload_type = id;
        std::snprintf(e.action, sizeof e.action, "%s", t->name);
        rc = call_event_handler(&e, L, 1, 1);
    }
    event_free_payload(L, id, data);
    return rc;
}

void free_user_events(qmVmState *L) {
    while (g_types) {
        qmUserEventType *t = g_types;
        g_types = t->next;
        if (L) {
            ref_release(L, VM_REGISTRY_INDEX, t->handler.func_ref);
            ref_release(L, VM_REGISTRY_INDEX, t->handler.data_ref);
        }
        std::free(t);
    }
}

// --- timer adapter ---

qmPluginInfo *timer_adapter() { return g_timer_adapter; }

void timer_adapter_window(int open) { g_adapter_window = open; }

int install_timer_adapter(qmPluginInfo *info, uint32_t flags) {
    if (!info || !(info->capabilities & PLUGINCAPS_TIMERADAPTER) || !info->RegisterTimer || !info->FreeTimer)
        return ERR_WRONGUSAGE;
    if (!g_adapter_window || (g_timer_adapter && (g_timer_adapter_flags & 1))) return ERR_SETADAPTER;
    g_timer_adapter = info;
    g_timer_adapter_flags = flags;
    info->timeradapterflags = flags;
    return 0;
}

void timer_adapter_reset() {
    g_timer_adapter = nullptr;
    g_timer_adapter_flags = 0;
    g_adapter_window = 0;
}

void *timer_adapter_register(qmVmState *L, int ms, int once) {
    if (!g_timer_adapter) return nullptr;
    auto fn = reinterpret_cast<void *(*)(qmVmState *, int, int)>(g_timer_adapter->RegisterTimer);
    return fn(L, ms, once);
}

void timer_adapter_free(void *handle) {
    if (!g_timer_adapter || !handle) return;
    reinterpret_cast<void (*)(void *)>(g_timer_adapter->FreeTimer)(handle);
}

// --- wiring ---

namespace {

int size_ignored(displayarrayinfo *d) { return (d->auto_scale || d->layer_scale) && !d->system_scale; }

int run_handler_installed(qmVmState *, const char *name) {
    int slot = global_handler_index(name);
    const evtfuncinfo *s = global_handler_slot(slot);
    return s && s->func_ref >= 0 ? 1 : 0;
}

void reset_current_input(qmVmState *) {
    if (current_display) display_reset_input_state(current_display);
}

} // namespace

int event_line_pump(qmVmState *L) {
    int code = 0;
    if (!pump_events(L, 1, &code)) return 0;
    if (code) return code;
    event_set_end_flag(1); // a quit request: the script ends before its next instruction
    return 0;
}

void event_module_install() {
    event_install_hooks();
    platform_event_size_ignored = size_ignored;
    network_event_services.event_purge_queued = event_purge_queued;
    run_services.handler_installed = run_handler_installed;
    run_services.display_reset_input_state = reset_current_input;
}
