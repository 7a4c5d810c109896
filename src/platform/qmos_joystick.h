// Joysticks and game pads on SDL's joystick and game-controller API. Devices are found on the first
// query, their X and Y axes and up to 32 buttons read on every query; axes are calibrated by the
// smallest and largest values seen. Hats and d-pads give the direction while the stick rests. Main
// thread only.
#pragma once
#include <cstdint>

// Directions.
enum : int {
    QMOS_JOY_UP = 0,
    QMOS_JOY_UPRIGHT = 1,
    QMOS_JOY_RIGHT = 2,
    QMOS_JOY_DOWNRIGHT = 3,
    QMOS_JOY_DOWN = 4,
    QMOS_JOY_DOWNLEFT = 5,
    QMOS_JOY_LEFT = 6,
    QMOS_JOY_UPLEFT = 7,
    QMOS_JOY_NODIR = 8,
};

// Runs discovery when it has not run yet and gives the number of devices: 0 or 1385 (discovery is
// tried again at the next query then).
int qmos_count_joysticks(int *count);
// Reads device number (0 the first): its direction and button mask (bit 0 button 1); either may be
// null. 0, 1385 or 1405 (no device of that number).
int qmos_read_joystick(int number, int *direction, unsigned *buttons);
// Closes the devices; the next query discovers again. Platform shutdown calls it.
void qmos_free_joysticks();

// One calibrated axis: the smallest and largest values seen so far.
struct qmos_joyaxis {
    int64_t minimum, maximum;
};
// The position of value from -1000 to 1000 (0 while minimum and maximum are equal), after widening
// the axis's range to take value in.
int qmos_joy_axis_position(qmos_joyaxis *axis, int64_t value);
// The direction of a stick at x, y (-1000 to 1000, y growing downward), threshold 500.
int qmos_joy_direction(int x, int y);
