// The event library: thin wrappers over the event loop, the buttons, the label events and the
// platform's input state, with the one command table and the constants table.
#include "libs/event/event_commands.h"

#include <iterator>

#include "display/display_backend.h"
#include "display/event_loop.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "libs/event/event_input.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/events.h"

namespace {

int raise_if(qmVmState *L, int rc) {
    if (rc) raise_command_error(L, rc);
    return 0;
}

int push_int(qmVmState *L, int v) {
    vm_push_number(L, v);
    return 1;
}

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
    drop_platform_events(L, -1, 0);
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
    return 0;
}

int cmd_reset_key_states(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    display_reset_input_state(current_display);
    return 0;
}

int cmd_joy_dir(qmVmState *L) {
    check_args(L, 1, 1, 0, 0);
    int dir = 0;
    raise_if(L, joystick_direction(arg_check_integer(L, 1), &dir));
    return push_int(L, dir);
}
int cmd_joy_fire(qmVmState *L) {
    check_args(L, 1, 2, 0, 0);
    const int port = arg_check_integer(L, 1);
    const int button = arg_opt_integer(L, 2, 1);
    double value = 0;
    raise_if(L, joystick_fire(port, button, &value));
    vm_push_number(L, value);
    return 1;
}
int cmd_count_joysticks(qmVmState *L) {
    check_args(L, 0, 0, 0, 0);
    int n = 0;
    raise_if(L, joystick_count(&n));
    return push_int(L, n);
}

int cmd_break_event_handler(qmVmState *) { return 0; }
int cmd_unsupported(qmVmState *L) { return raise_if(L, ERR_UNSUPPORTEDFEAT); }

} // namespace

const qmCommandEntry event_commands[] = {
    {"IsLeftMouse", cmd_is_left_mouse},
    {"IsRightMouse", cmd_is_right_mouse},
    {"SetEventTimeout", cmd_set_event_timeout},
    {"LeftMouseQuit", cmd_left_mouse_quit},
    {"EscapeQuit", cmd_escape_quit},
    {"CtrlCQuit", cmd_ctrl_c_quit},
    {"FreeEventCache", cmd_free_event_cache},
    {"CheckEvent", cmd_check_event},
    {"WaitEvent", cmd_wait_event},
    {"MouseX", cmd_mouse_x},
    {"MouseY", cmd_mouse_y},
    {"SetInterval", cmd_set_interval},
    {"SetTimeout", cmd_set_timeout},
    {"ClearInterval", cmd_clear_interval},
    {"ClearTimeout", cmd_clear_timeout},
    {"IsMidMouse", cmd_is_mid_mouse},
    {"ResetKeyStates", cmd_reset_key_states},
    {"JoyDir", cmd_joy_dir},
    {"JoyFire", cmd_joy_fire},
    {"CountJoysticks", cmd_count_joysticks},
    {"BreakEventHandler", cmd_break_event_handler},
    {"CheckEvents", cmd_check_events},
    {"ShowKeyboard", cmd_unsupported},
    {"HideKeyboard", cmd_unsupported},
    {nullptr, nullptr},
};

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

__attribute__((weak)) void event_module_install() {}

int open_event_library(qmVmState *L) {
    event_init(L);
    event_module_install();
    vm_push_copy(L, VM_GLOBALS_INDEX);
    register_library(L, nullptr, event_commands, 0);
    vm_set_top(L, -2);
    register_constants(L, event_constants, 0);
    return record_library(event_commands, "event");
}

void event_library_shutdown(qmVmState *L) {
    event_shutdown(L);
}
