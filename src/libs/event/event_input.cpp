// The platform's input as the event library sees it. Positions and key codes come from the display
// record and its back end; joysticks and quit switches from the SDL platform layer.
#include "libs/event/event_input.h"

#include <cstring>
#include <strings.h>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/geometry.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "platform/qmos_joystick.h"
#include "platform/qmos_platform.h"

// Turns display state and platform calls into the small answers the event commands need. Mouse
// reads go from the window position through the display's geometry to picture coordinates. A key
// argument first becomes a code, which key_is_down then looks up in the qualifier bits or in one
// of two state tables. Joystick reads pass on the platform's return code.
int mouse_button_state(const displayarrayinfo *d, int which) {
    if (!d) return 0;
    const int v = which == MOUSE_STATE_LEFT ? d->left_button : which == MOUSE_STATE_RIGHT ? d->right_button
                                                                                         : d->middle_button;
    return v ? 1 : 0;
}

void window_to_display(const displayarrayinfo *d, int wx, int wy, int *x, int *y) {
    geometry_frame_to_logical(display_geometry(d), wx, wy, x, y);
}

void display_mouse_coords(displayarrayinfo *d, int *x, int *y) {
    *x = *y = 0;
    if (!d) return;
    int wx = 0, wy = 0;
    display_mouse_pos(d, &wx, &wy);
    window_to_display(d, wx, wy, x, y);
}

// Works backwards: it asks for the text of each code in turn and compares, so the lowest code wins
// if two share a name. A name with a zero byte is refused because the comparison would stop there.
int key_code_of_name(const char *name, size_t length) {
    if (length == 0 || length >= EVENT_KEY_SIZE || std::memchr(name, 0, length)) return -1;
    char text[EVENT_KEY_SIZE], utf8[EVENT_KEY_SIZE];
    for (int code = 0; code < DISPLAY_KEY_CODES; ++code) {
        event_key_text(code, 1, text);
        event_utf8(code, utf8);
        // only the table's names: a code outside it gives its own character
        if (std::strcmp(text, utf8) != 0 && std::strlen(text) == length && strncasecmp(text, name, length) == 0)
            return code;
    }
    return -1;
}

int resolve_key_arg(const char *text, size_t length, int *code) {
    if (length == 3 && strncasecmp(text, "any", 3) == 0) {
        *code = KEY_ANY;
        return 0;
    }
    if (length == 1) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        // Space and control characters are refused. Case counts for single characters: "A" gives
        // 65 and "a" gives 97.
        if (c <= 0x20 || c >= 0x7F) return ERR_WRONGUSAGE;
        *code = c;
        return 0;
    }
    const int found = key_code_of_name(text, length);
    if (found < 0) return ERR_WRONGUSAGE;
    *code = found;
    return 0;
}

int key_is_down(displayarrayinfo *d, int code, int raw) {
    if (!d) return 0;
    if (!raw && code >= 306 && code <= 313) {
        // LSHIFT bit 16, RSHIFT 17, LALT 18, RALT 19, LCOMMAND 20, RCOMMAND 21, LCONTROL 22, RCONTROL 23
        static const int bit[8] = {16, 17, 18, 19, 20, 21, 22, 23};
        // Both bits must be set: code 308 takes bit 18, so want is 0x80040000.
        const uint32_t want = (1u << bit[code - 306]) | 0x80000000u;
        return (display_qualifiers(d) & want) == want ? 1 : 0;
    }
    // Two tables of DISPLAY_KEY_CODES entries lie back to back, the raw one second.
    const uint8_t *states = d->key_states + (raw ? DISPLAY_KEY_CODES : 0);
    // KEY_ANY is -1, so it must be handled before the range check below.
    if (code == KEY_ANY) {
        for (int i = 0; i < DISPLAY_KEY_CODES; ++i)
            if (states[i]) return 1;
        return 0;
    }
    if (code < 0 || code >= DISPLAY_KEY_CODES) return 0;
    return states[code] ? 1 : 0;
}

int joystick_direction(int port, int *direction) {
    *direction = QMOS_JOY_NODIR;
    return qmos_read_joystick(port, direction, nullptr);
}

int joystick_fire(int port, int button, double *value) {
    *value = 0;
    if (button < 0 || button > 32) return ERR_WRONGUSAGE;
    unsigned mask = 0;
    if (int rc = qmos_read_joystick(port, nullptr, &mask)) return rc;
    *value = button == 0 ? double(mask) : double((mask >> (button - 1)) & 1);
    return 0;
}

int joystick_count(int *count) {
    *count = 0;
    return qmos_count_joysticks(count);
}

void set_quit_switch(int which, int on) {
    qmos_set_quit_key(nullptr, which, on ? 1 : 0);
}
