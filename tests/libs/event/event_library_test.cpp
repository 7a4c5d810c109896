// The event library's opener, its constants and the commands that only read the platform's state.
#include <gtest/gtest.h>

#include "display/display_fixture.h"
#include "display/geometry.h"
#include "display/picture.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "events/event_loop.h"
#include "harness/harness.h"
#include "libs/event/event_commands.h"
#include "libs/event/event_input.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/events.h"

namespace {

using qmh::N;

// Opens the event library on a bare script engine and a display without the event fixture, then
// checks its constants and the commands that read mouse state. SetUp starts the runtime before the
// library is opened in a protected call. TearDown empties the platform queue and shuts the library
// down while the engine's state still exists, then clears current_display before the base fixture
// goes.
class EventLib : public DisplayTest {
  protected:
    qmh::Engine e;
    qmVmState *L = nullptr;
    void SetUp() override {
        DisplayTest::SetUp();
        errors_init();
        ASSERT_EQ(init_runtime(), 0);
        L = e.state();
        // Starts at -1, so an opener that never stored its result fails the check below.
        int rc = -1;
        ASSERT_EQ(vm_run_protected(
                      L, [](qmVmState *S, void *d) { *static_cast<int *>(d) = open_event_library(S); }, &rc),
                  0);
        ASSERT_EQ(rc, 0);
    }
    void TearDown() override {
        drop_platform_events(L, -1, 0);
        event_library_shutdown(L);
        free_library_records();
        current_display = nullptr;
        DisplayTest::TearDown();
    }
};

TEST_F(EventLib, ConstantsAndCommandsAreRegistered) {
    double n = -1;
    const char *text = nullptr;
    ASSERT_TRUE(find_constant(L, "ONBUTTONCLICKALL", &text, &n));
    EXPECT_EQ(n, 11);
    ASSERT_TRUE(find_constant(L, "MODRCOMMAND", &text, &n));
    EXPECT_EQ(n, 128);
    int count = 0;
    // The table ends at the entry whose name is null.
    for (const qmConstantEntry *c = event_constants; c->name; ++c) ++count;
    EXPECT_EQ(count, 35);
    EXPECT_EQ(e.call("ShowKeyboard").code, ERR_UNSUPPORTEDFEAT);
    EXPECT_EQ(e.call("HideKeyboard").code, ERR_UNSUPPORTEDFEAT);
}

TEST_F(EventLib, MouseStateAndPosition) {
    displayarrayinfo *d = make(1, 200, 100);
    current_display = d;
    d->left_button = 1;
    EXPECT_EQ(e.call("IsLeftMouse").values.at(0), N(1));
    EXPECT_EQ(e.call("IsRightMouse").values.at(0), N(0));
    // a 90 x 50 picture auto-scaled to 180 x 100 between margins of 10 columns
    qmBGPic pic = {};
    pic.logical_width = pic.shown_width = 90, pic.logical_height = pic.shown_height = 50;
    d->bgpic = &pic;
    d->auto_scale = 1;
    d->scaled_width = 180, d->scaled_height = 100;
    display_set_letterbox(d, 200, 100, 180, 100);
    int x = 0, y = 0;
    window_to_display(d, 25, 7, &x, &y);
    EXPECT_EQ(x, 7); // (25 - 10) / 2 truncated
    EXPECT_EQ(y, 3);
    // (9 - 10) / 2 is -0.5 and -3 / 2 is -1.5; rounding down would give -1 and -2.
    window_to_display(d, 9, -3, &x, &y);
    EXPECT_EQ(x, 0); // towards zero, not down
    EXPECT_EQ(y, -1);
    // The picture is a local, so the display must let go of it before the test returns.
    d->bgpic = nullptr;
}

} // namespace
