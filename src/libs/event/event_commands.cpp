// The event library: thin wrappers over the event loop, the buttons, the label events and the
// platform's input state, with the one command table and the constants table.
#include "libs/event/event_commands.h"

#include <cstring>
#include <string>

#include "display/display_backend.h"
#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "engine/object.h"
#include "engine/vm.h"
#include "events/buttons.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "events/labels.h"
#include "libs/event/button_commands.h"
#include "libs/event/event_input.h"
#include "libs/event/event_waits.h"
#include "libs/event/install_handlers.h"
#include "libs/event/ipc.h"
#include "objects/bgpic.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "os/qmos_timer.h"
#include "plugins/host_hooks.h"
#include "runtime/command.h"
#include "runtime/events.h"

namespace {

// Every command returns its failure as its result code, as the command convention says: the engine
// then hands it to a catching call, the script's error function or ExitOnError. Only the argument
// readers raise.

int push_int(qmVmState *L, int v) {
    // Pushes one number and returns 1, the count of results, so a command can end with this call.
    vm_push_number(L, v);
    return 1;
}

// The three button queries differ only in the constant they pass. The script gets a number, not a
// boolean.
int cmd_is_left_mouse(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return push_int(L, mouse_button_state(current_display, MOUSE_STATE_LEFT));
}
int cmd_is_right_mouse(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return push_int(L, mouse_button_state(current_display, MOUSE_STATE_RIGHT));
}
int cmd_is_mid_mouse(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return push_int(L, mouse_button_state(current_display, MOUSE_STATE_MIDDLE));
}
// Both coordinates are fetched together, and this command and cmd_mouse_y each return one of them.
// Two separate script calls may therefore see two different mouse positions.
int cmd_mouse_x(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    int x = 0, y = 0;
    display_mouse_coords(current_display, &x, &y);
    return push_int(L, x);
}
int cmd_mouse_y(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    int x = 0, y = 0;
    display_mouse_coords(current_display, &x, &y);
    return push_int(L, y);
}

int cmd_set_event_timeout(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    set_event_timeout(arg_check_integer(L, 1));
    return 0;
}

// Shared by the three quit commands, which pass the number of their switch. It goes on unchecked,
// so the numbers below must agree with set_quit_switch.
int quit_switch(qmVmState *L, int which) {
    check_args(L, 1, 1, 0, 0);
    set_quit_switch(which, vm_to_boolean(L, 1));
    return 0;
}
int cmd_left_mouse_quit(qmVmState *L) { return quit_switch(L, 5); }
int cmd_escape_quit(qmVmState *L) { return quit_switch(L, 6); }
int cmd_ctrl_c_quit(qmVmState *L) { return quit_switch(L, 4); }

int cmd_free_event_cache(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // Events wait in two places: the platform's queue and the engine's own. Both are emptied;
    // dropping only one would leave old events to be delivered later.
    drop_platform_events(L, -1, 0);
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
    return 0;
}

int cmd_reset_key_states(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    display_reset_input_state(current_display);
    return 0;
}

// A failure code from the joystick call is returned as it is, with nothing pushed; dir is used
// only on success.
int cmd_joy_dir(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int dir = 0;
    if (int rc = joystick_direction(arg_check_integer(L, 1), &dir)) return rc;
    return push_int(L, dir);
}
// The button defaults to 1 when left out. The value is a double and is pushed directly, as
// push_int would cut off its fraction.
int cmd_joy_fire(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int port = arg_check_integer(L, 1);
    const int button = arg_opt_integer(L, 2, 1);
    double value = 0;
    if (int rc = joystick_fire(port, button, &value)) return rc;
    vm_push_number(L, value);
    return 1;
}
int cmd_count_joysticks(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    int n = 0;
    if (int rc = joystick_count(&n)) return rc;
    return push_int(L, n);
}

// Succeeds with no result and does not check its arguments, so a script that calls it simply
// carries on.
int cmd_break_event_handler(qmVmState *) { return 0; }
// Shared by the table rows that have no implementation here; the script gets an error instead of a
// silent success.
int cmd_unsupported(qmVmState *) {
    return ERR_UNSUPPORTEDFEAT;
}

// --- keys ---

// The key argument at index as a key code. 0 or 1055.
int key_arg(qmVmState *L, int index, int *code) {
    // The length travels with the text, so the resolver need not depend on a terminating NUL.
    size_t len = 0;
    const char *text = arg_check_string(L, index, &len);
    return resolve_key_arg(text, len, code);
}

// The optional second argument asks for the raw state and counts as 0 when left out. An unknown
// key is returned as an error, not as "not pressed".
int cmd_is_key_down(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    int code = 0;
    if (int rc = key_arg(L, 1, &code)) return rc;
    const int raw = vm_get_top(L) >= 2 ? vm_to_boolean(L, 2) : 0;
    return push_int(L, key_is_down(current_display, code, raw));
}

// --- waiting ---

// The mouse waits take no arguments; the wait and its button are the template's.
template <int (*wait)(qmVmState *, int), int button> int mouse_wait(qmVmState *L) {
    // The template makes one plain function for each pair of wait and button, so every pair fits a
    // table row without a wrapper of its own.
    check_args(L, 0, 0, 0, 0);
    return wait(L, button);
}
int cmd_wait_key_down(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    // Asked before the key is resolved, so a locked state is reported even when the key text is
    // bad as well.
    if (int rc = modal_locked()) return rc;
    int code = 0;
    if (int rc = key_arg(L, 1, &code)) return rc;
    const int raw = vm_get_top(L) >= 2 ? vm_to_boolean(L, 2) : 0;
    return wait_key(L, code, raw);
}
int cmd_while_key_down(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    return while_key_down(L);
}

// The label jump: the target is a code position of the main function; the engine adds the distance to
// the position of the call that asked for it.
int jump_result(int position, int rc) {
    // Only -1 and -2 ask for a jump; other results pass through and leave the distance alone. A
    // call at position 100 with its target at 40 gives -60, a jump backwards.
    if (rc == -1 || rc == -2) vm_jump_distance = label_jump_target() - position;
    return rc;
}
int cmd_while_mouse_on(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    // Saved in a statement of its own before the wait. C++ does not fix the order in which call
    // arguments are evaluated, so reading the global inside the call below could give its value
    // after the wait.
    const int here = vm_call_position;
    return jump_result(here, while_mouse_on(L));
}
// This and the next two wrap commands that check their own arguments; the wrapper only adds the
// jump distance. The position is saved first, as in cmd_while_mouse_on.
int cmd_wait_event_jump(qmVmState *L) { const int here = vm_call_position; return jump_result(here, cmd_wait_event(L)); }
int cmd_check_event_jump(qmVmState *L) { const int here = vm_call_position; return jump_result(here, cmd_check_event(L)); }
int cmd_check_events_jump(qmVmState *L) { const int here = vm_call_position; return jump_result(here, cmd_check_events(L)); }

// --- label events ---

// CreateButton and ModifyButton: an id and the rectangle's corners.
int button_label_command(qmVmState *L, void (*op)(int id, int x1, int y1, int x2, int y2)) {
    // The operation reports nothing back, so the command succeeds once five integers are read. The
    // corners are passed on in the order given, without sorting.
    check_args(L, 5, 5, 0, 0);
    op(arg_check_integer(L, 1), arg_check_integer(L, 2), arg_check_integer(L, 3), arg_check_integer(L, 4),
       arg_check_integer(L, 5));
    return 0;
}
// CreateKeyDown and ModifyKeyDown: an id and the key's text.
int key_label_command(qmVmState *L, int (*op)(int id, const char *key, size_t length)) {
    check_args(L, 2, 2, 0, 0);
    const int id = arg_check_integer(L, 1);
    size_t len = 0;
    const char *key = arg_check_string(L, 2, &len);
    // Unlike the button operations, this one can fail, for instance on its key text, and its code
    // becomes the command's result.
    return op(id, key, len);
}
// The create and modify commands share their argument layouts and differ only in the operation
// passed in.
int cmd_create_button(qmVmState *L) { return button_label_command(L, label_create_button); }
int cmd_create_key_down(qmVmState *L) { return key_label_command(L, label_create_key); }
int cmd_remove_button(qmVmState *L) { check_args(L, 1, 1, 0, 0); label_remove_button(arg_check_integer(L, 1)); return 0; }
int cmd_remove_key_down(qmVmState *L) { check_args(L, 1, 1, 0, 0); label_remove_key(arg_check_integer(L, 1)); return 0; }
int cmd_modify_button(qmVmState *L) { return button_label_command(L, label_modify_button); }
int cmd_modify_key_down(qmVmState *L) { return key_label_command(L, label_modify_key); }
// Takes two integers and passes both on unchecked; the last argument tells enabling from
// disabling.
int enable_event(qmVmState *L, int on) {
    check_args(L, 2, 2, 0, 0);
    label_enable(arg_check_integer(L, 1), arg_check_integer(L, 2), on);
    return 0;
}
int cmd_enable_event(qmVmState *L) { return enable_event(L, 1); }
int cmd_disable_event(qmVmState *L) { return enable_event(L, 0); }
int cmd_clear_events(qmVmState *L) { check_args(L, 0, 0, 0, 0); label_clear_all(); return 0; }
int cmd_get_event_code(qmVmState *L) { check_args(L, 0, 0, 0, 0); return push_int(L, label_event_code()); }
// Does not break off a running wait itself; it only drops the remembered hover.
int cmd_break_while_mouse_on(qmVmState *L) { check_args(L, 0, 0, 0, 0); label_forget_hover(); return 0; }

// --- handlers, messages, callbacks ---

int cmd_install_event_handler(qmVmState *L) {
    // Checks only the count; the types of the arguments are left to install_event_handlers.
    check_args(L, 1, 2, 0, 0);
    return install_event_handlers(L);
}

int cmd_change_interval(qmVmState *L) {
    check_args(L, 2, 2, 0, 0);
    // Argument 1 may be a number or an automatic id; the qmidinfo record carries either form.
    const qmidinfo id = arg_check_id(L, 1);
    const int ms = arg_check_integer(L, 2);
    return interval_change(L, &id, ms);
}

int cmd_create_port(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    size_t len = 0;
    const char *name = arg_check_string(L, 1, &len);
    return ipc_create_port(name, len);
}

// Builds one text line, the command word followed by each further argument in quotes, and sends it
// to the port. The count has no fixed upper end, since the loop takes every argument after the
// second.
int cmd_send_message(qmVmState *L) {
    check_args(L, 2, 0, 0, 0);
    const int nargs = vm_get_top(L);
    const char *port = arg_check_string(L, 1, nullptr);
    size_t len = 0;
    const char *command = arg_check_string(L, 2, &len);
    // The command is the unquoted first word, so it must not be empty or hold a space, or its end
    // could not be told. A NUL would cut the message short, as it is sent as a C string.
    if (len == 0 || std::memchr(command, ' ', len) || std::memchr(command, 0, len)) return ERR_WRONGUSAGE;
    std::string message(command, len);
    for (int i = 3; i <= nargs; ++i) {
        size_t alen = 0;
        const char *arg = arg_check_string(L, i, &alen);
        // a quote inside would end the argument early at the receiver, which splits on quotes
        if (std::memchr(arg, '"', alen) || std::memchr(arg, 0, alen)) return ERR_WRONGUSAGE;
        // Command OPEN with the arguments "a b" and "c" gives OPEN "a b" "c". An empty argument
        // still adds a pair of quotes, so the ones after it keep their places.
        message += " \"";
        message.append(arg, alen);
        message += '"';
    }
    return ipc_send(port, message.c_str());
}

// Does not call the function here. It stores the function and an optional value as registry
// references in a small block and posts an event that carries the block, so the call happens when
// that event is handled.
int cmd_run_callback(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    if (vm_type(L, 1) != QM_TFUNCTION) {
        set_error_number(1);
        return ERR_FUNCEXPECTED;
    }
    // Allocated on the heap because the event is handled after this command has returned. The
    // registry references likewise keep both values alive once the command's stack is gone.
    auto *refs = static_cast<int *>(qmos_alloc(2 * sizeof(int), 1));
    if (!refs) return ERR_MEM;
    vm_push_copy(L, 1);
    refs[0] = ref_create(L, VM_REGISTRY_INDEX);
    // The block has two entries in either case; -1 tells the receiver that no value was given.
    refs[1] = -1;
    // The stack top still counts just the arguments, because ref_create took the copied function
    // off again.
    if (vm_get_top(L) >= 2) {
        vm_push_copy(L, 2);
        refs[1] = ref_create(L, VM_REGISTRY_INDEX);
    }
    // The block's address travels in the handle half of an id record; the number half stays 0.
    const qmidinfo block{0, refs};
    // Once posted, the block and its references belong to whoever handles the event. If posting
    // fails they are released here, the references first because their numbers are stored in the
    // block.
    if (!qmos_post_event(QMOS_EVENT_CALLBACK, &block, 0, 1, 0, 1)) {
        ref_release(L, VM_REGISTRY_INDEX, refs[0]);
        ref_release(L, VM_REGISTRY_INDEX, refs[1]);
        qmos_free(refs);
        return ERR_MEM;
    }
    return 0;
}

} // namespace

// Maps script names to handlers. The null pair must stay last, because the table is handed on
// without a length. WhileMouseOn, CheckEvent, WaitEvent and CheckEvents must keep their jump
// wrappers: without them a -1 or -2 result would go back with an outdated vm_jump_distance.
const qmCommandEntry event_commands[] = {
    {"WaitLeftMouse", mouse_wait<wait_click, MOUSE_STATE_LEFT>},
    {"WaitRightMouse", mouse_wait<wait_click, MOUSE_STATE_RIGHT>},
    {"WaitKeyDown", cmd_wait_key_down},
    {"IsKeyDown", cmd_is_key_down},
    {"WhileRightMouseDown", mouse_wait<while_button_down, MOUSE_STATE_RIGHT>},
    {"WhileMouseDown", mouse_wait<while_button_down, MOUSE_STATE_LEFT>},
    {"WhileKeyDown", cmd_while_key_down},
    {"IsLeftMouse", cmd_is_left_mouse},
    {"IsRightMouse", cmd_is_right_mouse},
    {"BreakWhileMouseOn", cmd_break_while_mouse_on},
    {"SetEventTimeout", cmd_set_event_timeout},
    {"GetEventCode", cmd_get_event_code},
    {"LeftMouseQuit", cmd_left_mouse_quit},
    {"EscapeQuit", cmd_escape_quit},
    {"CtrlCQuit", cmd_ctrl_c_quit},
    {"EnableEvent", cmd_enable_event},
    {"DisableEvent", cmd_disable_event},
    {"RemoveButton", cmd_remove_button},
    {"RemoveKeyDown", cmd_remove_key_down},
    {"ModifyButton", cmd_modify_button},
    {"ModifyKeyDown", cmd_modify_key_down},
    {"WhileMouseOn", cmd_while_mouse_on},
    {"CreateButton", cmd_create_button},
    {"CreateKeyDown", cmd_create_key_down},
    {"FreeEventCache", cmd_free_event_cache},
    {"ClearEvents", cmd_clear_events},
    {"CheckEvent", cmd_check_event_jump},
    {"WaitEvent", cmd_wait_event_jump},
    {"MouseX", cmd_mouse_x},
    {"MouseY", cmd_mouse_y},
    {"MakeButton", cmd_make_button},
    {"DeleteButton", cmd_delete_button},
    {"DisableButton", cmd_disable_button},
    {"EnableButton", cmd_enable_button},
    {"InstallEventHandler", cmd_install_event_handler},
    {"SetInterval", cmd_set_interval},
    {"SetTimeout", cmd_set_timeout},
    {"ClearInterval", cmd_clear_interval},
    {"ClearTimeout", cmd_clear_timeout},
    {"ChangeInterval", cmd_change_interval},
    {"DumpButtons", cmd_dump_buttons},
    {"WaitMidMouse", mouse_wait<wait_click, MOUSE_STATE_MIDDLE>},
    {"IsMidMouse", cmd_is_mid_mouse},
    {"ResetKeyStates", cmd_reset_key_states},
    {"JoyDir", cmd_joy_dir},
    {"JoyFire", cmd_joy_fire},
    {"CountJoysticks", cmd_count_joysticks},
    {"BreakEventHandler", cmd_break_event_handler},
    {"CheckEvents", cmd_check_events_jump},
    {"CreatePort", cmd_create_port},
    {"SendMessage", cmd_send_message},
    {"ShowKeyboard", cmd_unsupported},
    {"HideKeyboard", cmd_unsupported},
    {"RunCallback", cmd_run_callback},
    {nullptr, nullptr},
};

// Values repeat between groups (JOYUP, SIMPLEBUTTON and DIRMONITOR_ADD are all 0), so a constant
// has meaning only within its own group. The MOD values are single bits and can be combined:
// MODLSHIFT with MODRALT is 1 + 8 = 9. The null name ends the table.
const qmConstantEntry event_constants[] = {
    {"MOVEWINDOW", nullptr, 6},      {"SIZEWINDOW", nullptr, 7},
    {"INACTIVEWINDOW", nullptr, 8},  {"ACTIVEWINDOW", nullptr, 9},
    {"CLOSEWINDOW", nullptr, 10},    {"ONBUTTONCLICKALL", nullptr, 11},
    {"ONBUTTONRIGHTCLICKALL", nullptr, 12}, {"ONBUTTONOVERALL", nullptr, 13},
    {"ONKEYDOWNALL", nullptr, 14},   {"JOYUP", nullptr, 0},
    {"JOYUPRIGHT", nullptr, 1},      {"JOYRIGHT", nullptr, 2},
    {"JOYDOWNRIGHT", nullptr, 3},    {"JOYDOWN", nullptr, 4},
    {"JOYDOWNLEFT", nullptr, 5},     {"JOYLEFT", nullptr, 6},
    {"JOYUPLEFT", nullptr, 7},       {"JOYNODIR", nullptr, 8},
    {"ONBUTTONCLICK", nullptr, 2},   {"ONBUTTONOVER", nullptr, 1},
    {"ONKEYDOWN", nullptr, 3},       {"ONBUTTONRIGHTCLICK", nullptr, 5},
    {"SIMPLEBUTTON", nullptr, 0},    {"LAYERBUTTON", nullptr, 1},
    {"MODLSHIFT", nullptr, 1},       {"MODRSHIFT", nullptr, 2},
    {"MODLALT", nullptr, 4},         {"MODRALT", nullptr, 8},
    {"MODLCONTROL", nullptr, 16},    {"MODRCONTROL", nullptr, 32},
    {"MODLCOMMAND", nullptr, 64},    {"MODRCOMMAND", nullptr, 128},
    {"DIRMONITOR_ADD", nullptr, 0},  {"DIRMONITOR_REMOVE", nullptr, 1},
    {"DIRMONITOR_CHANGE", nullptr, 2}, {nullptr, nullptr, 0},
};

// Starts the event core, installs the hooks through which other modules reach this library, and
// registers the commands and constants last, so a script cannot call a command before its support
// is in place.
int open_event_library(qmVmState *L) {
    event_init(L);
    // A failure here returns before any of the hooks below is set and before any command is
    // registered.
    if (const int rc = event_register_timer_lists()) return rc;
    // A lambda without captures converts to a plain function pointer. It reads the flag on every
    // call, so later changes to the flag are seen.
    event_checks_suspended = [] { return host_flags.check_suspended; };
    buttons_install();
    bgpic_hooks.button_free = button_release_after_layers; // the pictures live above the display code
    known_handles_unlisted(each_button_handle);
    host_ipc_adapter_hook = install_ipc_adapter;
    event_module_install();
    // The globals table is pushed as the place for the commands, which register_library gets
    // without a library name. It is dropped again afterwards, so the stack is level when the
    // constants are registered.
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, event_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, event_constants, 0);
    return record_library(event_commands, "event");
}

// Clears the label events and closes the message ports before the event core, which was started
// first and so goes last.
void event_library_shutdown(qmVmState *L) {
    label_clear_all();
    ipc_shutdown();
    event_shutdown(L);
}
