// Table 1 of the host functions: errors, time, memory, hooks, object types, call hooks, mutexes, the
// console, encodings, loader lists and the flags plug-ins set through GetSystemInfo. Slots of the event
// machinery, plug-in event types and adapter installation wait for the display and event subsystems.
#include <cstring>

#include "charset/encoding.h"
#include "gfx/blit.h"
#include "host/host.h"
#include "libs/string/strfuncs.h"
#include "libs/system/dates.h"
#include "libs/system/errorfuncs.h"
#include "libs/system/requesters.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "platform/qmos_screens.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "runtime/objects.h"
#include "runtime/services.h"

namespace {

// Lets a plug-in pass null for the main script state. The result can still be null when the main
// state itself is gone, which sys_free_object_data relies on.
qmVmState *state_or_main(qmVmState *L) {
    return L ? L : program_main_state;
}

// The tag value is an address, and null means the caller does not want the answer. T is deduced
// from the argument, so the number of bytes written follows its type: changing the return type of
// a function passed here changes what is written into the plug-in's variable.
template <typename T> void store(intptr_t value, T what) {
    if (value) *reinterpret_cast<T *>(value) = what;
}

// Both an unset applet_text and a missing text give an empty string, so plug-ins never receive
// null for these tags.
const char *applet_text_or_empty(int which) {
    const char *text = applet_text ? applet_text(which) : nullptr;
    return text ? text : "";
}

// One tag; false when its service is not offered (the tag is then skipped and not counted).
bool system_info_tag(qmTagItem *item) {
    // Query tags treat value as an address to store to, while switch tags use it directly as the
    // new setting. Mixing up the two kinds would write through a small number.
    const intptr_t value = item->value;
    switch (item->tag) {
    // This changes the caller's list itself, so the list must be writable.
    case QM_SYSINFO_CLEAR: item->value = 0; return true;
    case QM_SYSINFO_TITLE: store(value, applet_text_or_empty(APPLET_TEXT_TITLE)); return true;
    case QM_SYSINFO_VERSION: store(value, applet_text_or_empty(APPLET_TEXT_VERSION)); return true;
    case QM_SYSINFO_COPYRIGHT: store(value, applet_text_or_empty(APPLET_TEXT_COPYRIGHT)); return true;
    case QM_SYSINFO_AUTHOR: store(value, applet_text_or_empty(APPLET_TEXT_AUTHOR)); return true;
    case QM_SYSINFO_DESCRIPTION: store(value, applet_text_or_empty(APPLET_TEXT_DESCRIPTION)); return true;
    case QM_SYSINFO_IDENTIFIER: store(value, applet_text_or_empty(APPLET_TEXT_IDENTIFIER)); return true;
    case QM_SYSINFO_CALLBACKNESTING:
        // The value is the setting itself, narrowed to int, not a pointer to it.
        set_runtime_attrs(program_main_state, RT_CALLBACK_NESTING, int(value), 0);
        return true;
    case QM_SYSINFO_NOLINEHOOK: set_line_hook_off(value != 0); return true;
    case QM_SYSINFO_QUITPENDING: host_flags.quit_pending = value != 0; return true;
    case QM_SYSINFO_NOCHECKEVENTS: host_flags.check_suspended = value != 0; return true;
    case QM_SYSINFO_CLEARERROR:
        // Forgetting the error also cancels a pending quit; without the second step the program
        // could still end on account of an error already dealt with.
        clear_error_context();
        host_flags.quit_pending = 0;
        return true;
    case QM_SYSINFO_NOERRORHANDLER: system_state.error_handling_suspended = value != 0; return true;
    case QM_SYSINFO_EXITONERROR: store(value, runtime_attrs.exit_on_error); return true;
    // Stores the state pointer itself, which is null when there is no main state.
    case QM_SYSINFO_MAINSTATE: store(value, program_main_state); return true;
    case QM_SYSINFO_NOMODAL: host_flags.modal_forbidden = value != 0; return true;
    case QM_SYSINFO_FPSLIMIT: store(value, gfx_fps_limit()); return true;
    case QM_SYSINFO_BACKINGSCALE: store(value, qmos_backing_scale()); return true;
    default: return false;
    }
}

// Returns how many tags were handled, so a plug-in can compare it with the number it sent. A list
// with a title tag, an unknown tag and a main state tag returns 2. Tags before and after an
// unknown one still take effect.
int sys_get_system_info(qmTagItem *tags) {
    int handled = 0;
    for (qmTagItem *t = tags; t && t->tag != 0; t++)
        handled += system_info_tag(t);
    return handled;
}

// Copied field by field because the plug-in's record and the system layer's are separate types;
// neither may be cast to the other on the assumption that their layouts agree.
void time_in(const qmPluginTimeVal *in, qmos_timeval *out) {
    out->seconds = in->seconds;
    out->microseconds = in->microseconds;
}
void time_out(const qmos_timeval &in, qmPluginTimeVal *out) {
    out->seconds = in.seconds;
    out->microseconds = in.microseconds;
}

void sys_time_now(qmPluginTimeVal *tv) {
    qmos_timeval now;
    qmos_time_now(&now);
    time_out(now, tv);
}

// The result replaces a, and b is only read. Both are copied into locals before anything is
// written, so a and b may be the same record.
void sys_time_sub(qmPluginTimeVal *a, const qmPluginTimeVal *b) {
    qmos_timeval x, y;
    time_in(a, &x);
    time_in(b, &y);
    qmos_time_sub(&x, &y);
    time_out(x, a);
}

// Works like sys_time_sub: the sum goes into a, and the arithmetic is done on copies.
void sys_time_add(qmPluginTimeVal *a, const qmPluginTimeVal *b) {
    qmos_timeval x, y;
    time_in(a, &x);
    time_in(b, &y);
    qmos_time_add(&x, &y);
    time_out(x, a);
}

// Neither record is changed; the result is passed on as qmos_time_compare gives it.
int sys_time_compare(const qmPluginTimeVal *a, const qmPluginTimeVal *b) {
    qmos_timeval x, y;
    time_in(a, &x);
    time_in(b, &y);
    return qmos_time_compare(&x, &y);
}

void sys_date_text(char *buffer, int size) {
    if (!buffer || size <= 0) return;
    // format_current_date is given no size, so it writes into a local buffer of DATE_BUFFER_SIZE
    // first. The bounded copy then fits the text to whatever size the plug-in has.
    char text[DATE_BUFFER_SIZE];
    format_current_date(text);
    copy_string_bounded(buffer, size, text);
}

void *sys_alloc(int size, int flags) {
    // Only the lowest bit of flags is passed on: 3 acts as 1, and 2 acts as 0. Memory from here is
    // released with the table's next slot, qmos_free.
    return qmos_alloc(size, flags & 1);
}

qmHook *sys_add_hook(int kind, qmPluginFunc callback, void *user) {
    // The fourth argument is fixed at 0, so plug-ins have no say in it.
    return add_hook(kind, callback, user, 0);
}

int sys_register_object_type(void *, const char *name, void *listhead, qmPluginObjectAttrFunc attr) {
    // a type without a name gets no id, so a plug-in could never name its objects: refused
    if (!name || !listhead) return 0;
    // register_object_type returns 0 on success, while this slot returns the new id. 0 therefore
    // means failure to the plug-in, whether the arguments or the registration were refused.
    int id = 0;
    return register_object_type(listhead, name, attr, &id, 0) == 0 ? id : 0;
}

// Frees the data entries attached to an object but not the object itself, which stays with the
// caller. The object must begin with an objectheaderinfo.
void sys_free_object_data(qmVmState *L, void *object) {
    if (!object) return;
    objectheaderinfo *header = static_cast<objectheaderinfo *>(object);
    objectdatainfo *data = header->data;
    // The list is detached before it is freed, so the object never points at freed entries and a
    // second call finds nothing to free.
    header->data = nullptr;
    // With a live state the entries go through free_object_data, which is given the state as well
    // as the list. The loop below runs only when both L and the main state are null.
    if (qmVmState *state = state_or_main(L)) {
        free_object_data(state, data);
        return;
    }
    // the script state is gone, and the values with it: only the entries are left to free
    while (data) {
        // The link is read before the entry is freed, since it lies inside that entry.
        objectdatainfo *next = data->next;
        qmos_free(data);
        data = next;
    }
}

void sys_vprint(const char *format, va_list args) {
    if (format) console_vprintf(format, args); // through the console, so FORCEFLUSH holds for plug-ins too
}

void sys_current_date(qmPluginDate *date) {
    if (!date) return;
    // The fields are read into the system layer's own record and then listed in the order seconds,
    // minutes, hours, day, month, year. The braces assign by position, so this order must match
    // qmPluginDate.
    qmos_datefields now;
    current_date_fields(&now);
    *date = {now.seconds, now.minutes, now.hours, now.day, now.month, now.year};
}

void sys_get_position(qmVmState *L, qmPluginPosition *out) {
    if (!out) return;
    // A null L is replaced first, since both the line and the file are asked from the same state.
    L = state_or_main(L);
    out->line = get_current_line(L);
    out->function = "----";
    out->file = get_current_file(L);
}

// Returns 1 or 0 for the text mode whatever the list holds, so a null list is a valid call. Tag 1
// also receives the default string encoding at the address it gives.
int sys_utf8_mode(qmTagItem *tags) {
    for (qmTagItem *t = tags; t && t->tag != 0; t++)
        if (t->tag == 1) store(t->value, string_default_encoding());
    return text_utf8_mode ? 1 : 0;
}

int sys_call_error_handler(qmVmState *L, int code) {
    // A null L runs the handler in the main state.
    return call_error_handler(state_or_main(L), code);
}

int sys_locale_compare(const char *a, const char *b, int flags) {
    // Null strings compare as empty ones, and only the lowest bit of flags is passed on.
    return text_compare_locale(a ? a : "", b ? b : "", flags & 1);
}

int sys_object_exists(int type, const qmPluginId *id) {
    if (!id) return 0;
    // The lookup wants the engine's own id type, so the plug-in's record is copied into one. A
    // null id counts as not found.
    const qmidinfo key = {id->id, id->handle};
    return find_object(type, &key) ? 1 : 0;
}

} // namespace

namespace {
// The event library installs the hook when it opens; before that no IPC adapter can be set.
int sys_set_ipc_adapter(qmPluginInfo *info, uint32_t flags) {
    return host_ipc_adapter_hook ? host_ipc_adapter_hook(info, flags) : ERR_SETADAPTER;
}
} // namespace

// Positions count from 0 and are the interface, so a new function goes at the end. Entries cast to
// qmPluginFunc are not checked against a signature and must be cast back to their true type before
// a call.
const qmSysAPI host_sys_table = {
    sys_get_system_info,
    register_error,
    set_error_string,
    set_error_number,
    get_error_text,
    sys_time_now,
    sys_time_sub,
    sys_time_add,
    sys_time_compare,
    qmos_delay,
    sys_date_text,
    sys_alloc,
    qmos_free,
    sys_add_hook,
    host_register_event_type,
    host_post_event,
    host_post_display_input,
    sys_register_object_type,
    sys_free_object_data,
    add_file_type,
    host_run_event_loop,
    new_call_hook,
    free_call_hook,
    call_hook_add_function,
    call_hook_set_error,
    call_hook_get_error,
    call_hook_set_disabled,
    host_post_event_state,
    host_pump_events,
    host_wait_event,
    qmos_new_mutex,
    qmos_free_mutex,
    qmos_lock_mutex,
    qmos_unlock_mutex,
    disable_hook,
    remove_hook,
    host_register_event_type_ex,
    sys_vprint,
    host_run_timer_handler,
    host_set_timer_adapter,
    sys_current_date,
    convert_encoding,
    convert_encoding_free,
    loader_list_add,
    loader_list_remove,
    set_loader_flags,
    host_deliver_event,
    sys_get_position,
    host_find_event_type,
    sys_utf8_mode,
    sys_call_error_handler,
    sys_locale_compare,
    qmos_random_bytes,
    reinterpret_cast<qmPluginFunc>(get_system_dir),
    sys_object_exists,
    host_disable_event_type,
    reinterpret_cast<qmPluginFunc>(sys_set_ipc_adapter), // 56
};
