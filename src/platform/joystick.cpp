// Joysticks on SDL. Devices SDL knows as game controllers are read through their mapping (left stick,
// buttons by controller button number, d-pad as direction); the others as plain joysticks (axes 0 and
// 1, buttons 0 to 31, hat 0).
#include "platform/qmos_joystick.h"

#include <SDL.h>

#include <vector>

#include "engine/errcodes.h"

namespace {

// An open device. When pad is set, joy is borrowed from it through SDL_GameControllerGetJoystick
// and only pad may be closed; when pad is null, joy is owned and is closed itself.
struct JoyNode {
    SDL_Joystick *joy = nullptr;
    SDL_GameController *pad = nullptr;
    bool has_x = false, has_y = false;
    qmos_joyaxis x{}, y{};
};

// The index here is the joystick number callers pass. Skipped devices leave no gap, so it can
// differ from SDL's device index.
std::vector<JoyNode> g_list;
bool g_discovered = false;
bool g_subsystem = false; // we started SDL's joystick subsystems

// Fills g_list on the first query and returns at once afterwards. Finding no devices counts as
// discovered too, so one plugged in later gets no entry until qmos_free_joysticks resets the flag.
int discover() {
    if (g_discovered) return 0;
    if (!g_subsystem) {
        // every query reads the device as it is, whether or not a window of ours has the focus
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        if (SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) return ERR_JOYSTICK;
        g_subsystem = true;
    }
    const int n = SDL_NumJoysticks();
    if (n < 0) return ERR_JOYSTICK;
    for (int i = 0; i < n; i++) {
        JoyNode node;
        // If the controller open fails, pad is null and the same device gets a second chance as a
        // plain joystick below.
        if (SDL_IsGameController(i) && (node.pad = SDL_GameControllerOpen(i))) {
            node.joy = SDL_GameControllerGetJoystick(node.pad);
            node.has_x = SDL_GameControllerHasAxis(node.pad, SDL_CONTROLLER_AXIS_LEFTX);
            node.has_y = SDL_GameControllerHasAxis(node.pad, SDL_CONTROLLER_AXIS_LEFTY);
        } else if ((node.joy = SDL_JoystickOpen(i))) {
            const int axes = SDL_JoystickNumAxes(node.joy);
            node.has_x = axes >= 1;
            node.has_y = axes >= 2;
        } else {
            continue; // a device that does not open is skipped
        }
        // SDL's axes run over the signed 16-bit range
        node.x = node.y = {-32768, 32767};
        try {
            g_list.push_back(node);
        } catch (...) {
            // The node never reached the list, so qmos_free_joysticks could not close it later.
            if (node.pad)
                SDL_GameControllerClose(node.pad);
            else
                SDL_JoystickClose(node.joy);
            return ERR_MEM;
        }
    }
    g_discovered = true;
    return 0;
}

// The direction a hat or d-pad shows (SDL_HAT_ bits), as a stick pushed fully would.
int hat_direction(unsigned hat) {
    // Full deflection of 1000 passes the 500 threshold, so RIGHT with UP becomes (1000, -1000) and
    // gives UPRIGHT. RIGHT and DOWN win if opposite bits are both set.
    const int x = (hat & SDL_HAT_RIGHT) ? 1000 : (hat & SDL_HAT_LEFT) ? -1000 : 0;
    const int y = (hat & SDL_HAT_DOWN) ? 1000 : (hat & SDL_HAT_UP) ? -1000 : 0;
    return qmos_joy_direction(x, y);
}

void read_node(JoyNode &n, int *direction, unsigned *buttons) {
    unsigned mask = 0, hat = 0;
    int64_t vx = 0, vy = 0;
    if (n.pad) {
        SDL_GameControllerUpdate();
        // D-pad buttons go to hat and leave their mask bits clear; the others keep their
        // controller number as the bit. The limit of 32 keeps the shift within the mask.
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX && b < 32; b++) {
            if (!SDL_GameControllerGetButton(n.pad, SDL_GameControllerButton(b))) continue;
            switch (b) {
            case SDL_CONTROLLER_BUTTON_DPAD_UP: hat |= SDL_HAT_UP; break;
            case SDL_CONTROLLER_BUTTON_DPAD_DOWN: hat |= SDL_HAT_DOWN; break;
            case SDL_CONTROLLER_BUTTON_DPAD_LEFT: hat |= SDL_HAT_LEFT; break;
            case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: hat |= SDL_HAT_RIGHT; break;
            default: mask |= 1u << b;
            }
        }
        vx = SDL_GameControllerGetAxis(n.pad, SDL_CONTROLLER_AXIS_LEFTX);
        vy = SDL_GameControllerGetAxis(n.pad, SDL_CONTROLLER_AXIS_LEFTY);
    } else {
        SDL_JoystickUpdate();
        const int count = SDL_JoystickNumButtons(n.joy);
        for (int b = 0; b < count && b < 32; b++)
            if (SDL_JoystickGetButton(n.joy, b)) mask |= 1u << b;
        if (SDL_JoystickNumHats(n.joy) > 0) hat = SDL_JoystickGetHat(n.joy, 0);
        vx = SDL_JoystickGetAxis(n.joy, 0);
        vy = SDL_JoystickGetAxis(n.joy, 1);
    }
    // A missing axis counts as centred.
    const int x = n.has_x ? qmos_joy_axis_position(&n.x, vx) : 0;
    const int y = n.has_y ? qmos_joy_axis_position(&n.y, vy) : 0;
    int dir = qmos_joy_direction(x, y);
    // The stick has priority; the hat or d-pad is used only while the stick is centred.
    if (dir == QMOS_JOY_NODIR) dir = hat_direction(hat);
    if (direction) *direction = dir;
    if (buttons) *buttons = mask;
}

} // namespace

// Scales a reading to -1000..1000 over the axis range, truncating towards zero. With
// -32768..32767, a value of 16384 gives 49152 * 2000 / 65535 - 1000, cut to 500, which
// qmos_joy_direction still takes as centred.
int qmos_joy_axis_position(qmos_joyaxis *axis, int64_t value) {
    // Widening the range first keeps the result within bounds for a reading outside it; the wider
    // range stays for later reads.
    if (value < axis->minimum) axis->minimum = value;
    if (value > axis->maximum) axis->maximum = value;
    // An axis with no span would divide by zero below.
    if (axis->minimum == axis->maximum) return 0;
    // in 64 bits: a wide range times 2000 would overflow 32
    const double p = double((value - axis->minimum) * 2000) / double(axis->maximum - axis->minimum) - 1000.0;
    return int(p);
}

// Both comparisons are strict, so exactly 500 or -500 is still centred. Positive y is down.
int qmos_joy_direction(int x, int y) {
    if (x > 500) return y > 500 ? QMOS_JOY_DOWNRIGHT : y < -500 ? QMOS_JOY_UPRIGHT : QMOS_JOY_RIGHT;
    if (x < -500) return y > 500 ? QMOS_JOY_DOWNLEFT : y < -500 ? QMOS_JOY_UPLEFT : QMOS_JOY_LEFT;
    return y > 500 ? QMOS_JOY_DOWN : y < -500 ? QMOS_JOY_UP : QMOS_JOY_NODIR;
}

int qmos_count_joysticks(int *count) {
    if (const int rc = discover()) return rc;
    if (count) *count = int(g_list.size());
    return 0;
}

// On an error neither output is written; either pointer may be null.
int qmos_read_joystick(int number, int *direction, unsigned *buttons) {
    if (const int rc = discover()) return rc;
    if (number < 0 || size_t(number) >= g_list.size()) return ERR_NOJOYATPORT;
    read_node(g_list[size_t(number)], direction, buttons);
    return 0;
}

// Devices are closed before the subsystems quit, while their handles are still valid. The next
// query starts SDL's subsystems and opens the devices again.
void qmos_free_joysticks() {
    for (JoyNode &n : g_list) {
        if (n.pad)
            SDL_GameControllerClose(n.pad);
        else if (n.joy)
            SDL_JoystickClose(n.joy);
    }
    g_list.clear();
    g_discovered = false;
    if (g_subsystem) SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
    g_subsystem = false;
}
