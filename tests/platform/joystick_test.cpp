// Joysticks on SDL's virtual devices: numbers past the list give 1405, the stick's nine directions and
// their thresholds, the button mask, hats and d-pads while the stick rests, and the calibration.
#include <gtest/gtest.h>

#include <SDL.h>

#include "engine/errcodes.h"
#include "platform/qmos_joystick.h"

namespace {

// Runs the tests beside whatever real joysticks the machine has: base is their count, and so the
// number that the next attached device gets.
class Joystick : public ::testing::Test {
  protected:
    void SetUp() override {
        SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0"); // only the virtual devices of the test
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        // Drops any list left by an earlier test, so that the count below comes from a new
        // discovery.
        qmos_free_joysticks();
        ASSERT_EQ(qmos_count_joysticks(&base), 0);
    }
    void TearDown() override {
        // Lets go of the joysticks before their devices are detached.
        qmos_free_joysticks();
        // Runs backwards, because detaching a device moves those after it down by one index.
        for (int i = SDL_NumJoysticks() - 1; i >= 0; i--)
            if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
    }
    // Attaches a device and rediscovers; the handle through which the test moves it.
    SDL_Joystick *attach(SDL_JoystickType type, int axes, int buttons, int hats) {
        const int index = SDL_JoystickAttachVirtual(type, axes, buttons, hats);
        EXPECT_GE(index, 0) << SDL_GetError();
        // The list has to be freed for the count to include the new device.
        qmos_free_joysticks();
        int count = 0;
        EXPECT_EQ(qmos_count_joysticks(&count), 0);
        EXPECT_EQ(count, base + 1);
        // SDL returns a handle only for a joystick that is already open, which the discovery above
        // must have done; otherwise it is null, hence the checks in the callers. It adds no
        // reference, so the tests do not close it.
        return SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
    }
    int base = 0;
};

// Valid numbers run from 0 to base - 1, so base itself is the first one past the list until a
// device is attached.
TEST_F(Joystick, NumberPastTheListGives1405) {
    int dir = -1;
    unsigned mask = 7;
    EXPECT_EQ(qmos_read_joystick(base, &dir, &mask), ERR_NOJOYATPORT);
    EXPECT_EQ(qmos_read_joystick(-1, &dir, &mask), ERR_NOJOYATPORT);
    // A failed read leaves the caller's direction as it was.
    EXPECT_EQ(dir, -1);
    attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 2, 4, 1);
    EXPECT_EQ(qmos_read_joystick(base, &dir, &mask), 0);
    EXPECT_EQ(qmos_read_joystick(base + 1, &dir, &mask), ERR_NOJOYATPORT);
}

// Raw SDL values: 16384 reads 500 (not past the threshold), 16420 reads 501.
struct Stick {
    int16_t x, y;
    int dir;
};
// A negative y is up. In the row {16420, -16000} x reads 501 and counts, while y reads about -488
// and does not, so the result is right and not up-right.
const Stick kStick[] = {
    {0, 0, QMOS_JOY_NODIR},
    {0, -32768, QMOS_JOY_UP},
    {32767, -32768, QMOS_JOY_UPRIGHT},
    {32767, 0, QMOS_JOY_RIGHT},
    {32767, 32767, QMOS_JOY_DOWNRIGHT},
    {0, 32767, QMOS_JOY_DOWN},
    {-32768, 32767, QMOS_JOY_DOWNLEFT},
    {-32768, 0, QMOS_JOY_LEFT},
    {-32768, -32768, QMOS_JOY_UPLEFT},
    {16384, 16384, QMOS_JOY_NODIR},
    {16420, 0, QMOS_JOY_RIGHT},
    {16420, -16000, QMOS_JOY_RIGHT},
    {0, 16420, QMOS_JOY_DOWN},
    {-16420, 0, QMOS_JOY_LEFT},
};

TEST_F(Joystick, StickDirectionsButtonsAndHatOfAPlainJoystick) {
    SDL_Joystick *j = attach(SDL_JOYSTICK_TYPE_ARCADE_STICK, 2, 6, 1);
    ASSERT_NE(j, nullptr);
    for (const Stick &s : kStick) {
        SCOPED_TRACE(testing::Message() << s.x << "," << s.y);
        SDL_JoystickSetVirtualAxis(j, 0, s.x);
        SDL_JoystickSetVirtualAxis(j, 1, s.y);
        int dir = -1;
        // The mask may be null when only the direction is wanted.
        ASSERT_EQ(qmos_read_joystick(base, &dir, nullptr), 0);
        EXPECT_EQ(dir, s.dir);
    }
    // The last row leaves the stick to the left, where it would hide the hat.
    SDL_JoystickSetVirtualAxis(j, 0, 0);
    SDL_JoystickSetVirtualAxis(j, 1, 0);
    SDL_JoystickSetVirtualButton(j, 0, 1);
    SDL_JoystickSetVirtualButton(j, 2, 1);
    SDL_JoystickSetVirtualButton(j, 5, 1);
    SDL_JoystickSetVirtualHat(j, 0, SDL_HAT_LEFTUP);
    int dir = -1;
    unsigned mask = 0;
    ASSERT_EQ(qmos_read_joystick(base, &dir, &mask), 0);
    // Buttons 0, 2 and 5 give 1 + 4 + 32, one bit for each button number.
    EXPECT_EQ(mask, 0b100101u);
    EXPECT_EQ(dir, QMOS_JOY_UPLEFT); // the hat, while the stick rests
    SDL_JoystickSetVirtualAxis(j, 0, 32767);
    ASSERT_EQ(qmos_read_joystick(base, &dir, nullptr), 0);
    EXPECT_EQ(dir, QMOS_JOY_RIGHT); // the stick, once it moves
}

TEST_F(Joystick, GameControllerReadsLeftStickButtonsAndDpad) {
    SDL_Joystick *j =
        attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX, SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_NE(j, nullptr);
    // Without a mapping SDL does not treat the device as a game controller, so the controller
    // button numbers expected below would not apply.
    if (!SDL_IsGameController(base)) GTEST_SKIP() << "SDL gives the virtual pad no mapping";
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_LEFTY, 32767);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_B, 1);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_START, 1);
    int dir = -1;
    unsigned mask = 0;
    ASSERT_EQ(qmos_read_joystick(base, &dir, &mask), 0);
    EXPECT_EQ(dir, QMOS_JOY_DOWNLEFT);
    // The bits follow SDL's controller numbering: B is 1 and Start is 6, so the mask is 2 + 64 =
    // 66.
    EXPECT_EQ(mask, (1u << SDL_CONTROLLER_BUTTON_B) | (1u << SDL_CONTROLLER_BUTTON_START));
    // The d-pad counts only while the stick rests, so the stick is centred first.
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_LEFTX, 0);
    SDL_JoystickSetVirtualAxis(j, SDL_CONTROLLER_AXIS_LEFTY, 0);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_DPAD_DOWN, 1);
    SDL_JoystickSetVirtualButton(j, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 1);
    ASSERT_EQ(qmos_read_joystick(base, &dir, &mask), 0);
    EXPECT_EQ(dir, QMOS_JOY_DOWNRIGHT);
    EXPECT_EQ(mask, (1u << SDL_CONTROLLER_BUTTON_B) |
                        (1u << SDL_CONTROLLER_BUTTON_START)); // the d-pad is no button
}

TEST(JoystickAxis, CalibrationWidensTheRange) {
    struct Step {
        int64_t value;
        int position;
    };
    struct Case {
        qmos_joyaxis start;
        std::vector<Step> steps;
    };
    // Positions run from -1000 to 1000 across the range and are cut towards zero: 127 in 0 to 255
    // lies at (254 - 255) * 1000 / 255 = -3.9, which gives -3. Once -200 has widened the second
    // range to -200 to 200, the value 100 gives 500.
    const Case cases[] = {
        {{0, 255}, {{127, -3}, {255, 1000}, {0, -1000}}},
        // no range at first: the first value becomes the maximum, then the range widens
        {{0, 0}, {{0, 0}, {200, 1000}, {-200, -1000}, {0, 0}, {100, 500}}},
        // products that 32 bits would overflow
        {{INT32_MIN, INT32_MAX}, {{INT32_MAX, 1000}, {0, 0}, {INT32_MIN, -1000}}},
    };
    for (const Case &c : cases) {
        // A copy, because each call may widen the range, and the following steps depend on what
        // the earlier ones left.
        qmos_joyaxis axis = c.start;
        for (const Step &s : c.steps)
            EXPECT_EQ(qmos_joy_axis_position(&axis, s.value), s.position) << s.value;
    }
}

} // namespace
