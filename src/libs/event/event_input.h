// What the event library reads of the platform's input: mouse buttons and position in display
// coordinates, key states and qualifiers, key arguments, joysticks and the quit switches.
#pragma once
#include <cstddef>

struct displayarrayinfo;

enum : int { MOUSE_STATE_LEFT = 0, MOUSE_STATE_RIGHT = 1, MOUSE_STATE_MIDDLE = 2 };

// 1 while that button of the display is down; 0 without a display.
int mouse_button_state(const displayarrayinfo *display, int which);
// The mouse position in display coordinates: (window position - drawing offset) / scale, truncated.
void display_mouse_coords(displayarrayinfo *display, int *x, int *y);
// Converts a position in the display's window frame to a point of its picture the same way.
void window_to_display(const displayarrayinfo *display, int wx, int wy, int *x, int *y);

// A key argument: "any" (KEY_ANY), one printable non-space ASCII character (its code) or a name of the
// key-name table (its code), any case. 0, or 1055.
constexpr int KEY_ANY = -1;
int resolve_key_arg(const char *text, size_t length, int *code);
// The code of a key name (any case), -1 when the table has no such name.
int key_code_of_name(const char *name, size_t length);
// IsKeyDown: with raw 0 the qualifier keys answer from the qualifiers; "any" asks every state.
int key_is_down(displayarrayinfo *display, int code, int raw);

// JoyDir, JoyFire, CountJoysticks: 0 or the platform's error; JoyFire 1055 for a button outside 0..32.
int joystick_direction(int port, int *direction);
int joystick_fire(int port, int button, double *value);
int joystick_count(int *count);

// Quit switches: 4 Ctrl-C, 5 left mouse button, 6 Escape.
void set_quit_switch(int which, int on);
