// Monitors and full screen: lists from the back end and from an adapter, overlap questions, modes.
#include "display/monitors.h"
#include "display_fixture.h"
#include "engine/errcodes.h"
#include "gfx/bitmap.h"
#include "test_adapter.h"

// Checks which monitor a display belongs to and which modes are listed, first with data set in the
// in-memory back end, then with arrays from the test adapter. The tests change fields of the
// display record directly and open no window. Lists handed back belong to the test, which releases
// them with qmos_free or display_free_monitor_list.
TEST_F(DisplayTest, WindowOverTwoMonitors) {
    // The monitors meet at x = 1000, so for a display 400 wide d->x alone decides how many columns
    // fall on each.
    membackend::set_monitors({{0, 0, 1000, 800}, {1000, 0, 1000, 800}});
    displayarrayinfo *d = make(1, 400, 300);
    d->x = 880; // 120 columns (30 %) on monitor 0, 280 (70 %) on monitor 1
    d->y = 100;
    EXPECT_EQ(display_monitor_index(d), 1);
    EXPECT_EQ(display_overlapping_monitor(d), 1);
    EXPECT_EQ(display_count_monitors(d), 2);

    d->x = 700; // 300 columns on monitor 0, 100 on monitor 1: the larger area wins
    EXPECT_EQ(display_monitor_index(d), 0);
    EXPECT_EQ(display_overlapping_monitor(d), 1); // the last that intersects

    // Beyond both monitors, the two questions fall back to monitor 0.
    d->x = 5000;
    EXPECT_EQ(display_monitor_index(d), 0);
    EXPECT_EQ(display_overlapping_monitor(d), 0);

    // equal areas: the first wins
    d->x = 800;
    // Columns 800 to 1199 put 200 on each side.
    EXPECT_EQ(display_monitor_index(d), 0);
}

TEST_F(DisplayTest, MonitorRectAndFullScreen) {
    membackend::set_monitors({{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}});
    displayarrayinfo *d = make(1, 1920, 1080);
    int x = 9, y = 9, w = 9, h = 9;
    d->monitor = 1;
    EXPECT_EQ(display_monitor_rect(d, &x, &y, &w, &h), 0);
    EXPECT_EQ(x, 1920);
    EXPECT_EQ(w, 1280);
    // Monitors count from 0, so with two of them 2 is the first index out of range.
    d->monitor = 2;
    EXPECT_EQ(display_monitor_rect(d, &x, &y, &w, &h), ERR_GETMONITORINFO);
    // The call before left monitor 1's numbers here, so a sum of 0 shows that the failure cleared
    // them.
    EXPECT_EQ(x + y + w + h, 0);

    d->monitor = 0;
    EXPECT_EQ(display_is_fullscreen(d), 0); // not borderless
    d->flags |= DISPFLAG_BORDERLESS;
    d->x = 333; // the position is not compared
    EXPECT_EQ(display_is_fullscreen(d), 1);
    // One column less than the monitor's 1920 is enough to fail; fake_fullscreen then answers yes
    // in spite of the size.
    d->width = 1919;
    EXPECT_EQ(display_is_fullscreen(d), 0);
    d->fake_fullscreen = 1;
    EXPECT_EQ(display_is_fullscreen(d), 1);
}

TEST_F(DisplayTest, ModesAreSortedByWidthThenHeight) {
    membackend::set_modes({{1024, 768}, {800, 600}, {1024, 600}});
    displayarrayinfo *d = make(1);
    qmDisplayModeEntry *modes = nullptr;
    int n = 0;
    ASSERT_EQ(display_list_modes(d, &modes, &n), 0);
    ASSERT_EQ(n, 3);
    const int want[3][2] = {{800, 600}, {1024, 600}, {1024, 768}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(modes[i].width, want[i][0]);
        EXPECT_EQ(modes[i].height, want[i][1]);
    }
    qmos_free(modes);

    membackend::set_modes({});
    EXPECT_EQ(display_list_modes(d, &modes, &n), ERR_NODISPMODES);
}

TEST_F(DisplayTest, AdapterMonitorsAndModes) {
    qmPluginInfo info = testadapter::make_info();
    ASSERT_EQ(testadapter::install(&info, DISPADAPTER_MONITORS), 0);
    displayarrayinfo *d = make(1);
    auto &s = testadapter::state;

    // Four numbers for each monitor, x, y, width and height, ended by a row of zeros: three
    // monitors.
    s.monitors = {0, 0, 800, 600, 800, 0, 1024, 768, -200, 0, 200, 300, 0, 0, 0, 0};
    qmMonitorNode *list = display_get_monitor_list(d);
    int n = 0;
    for (qmMonitorNode *m = list; m; m = m->next) n++;
    EXPECT_EQ(n, 3);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next->width, 1024); // the adapter's order
    EXPECT_EQ(list->next->next->x, -200);
    display_free_monitor_list(list);
    EXPECT_EQ(s.freed_monitor_arrays, 1);

    // an array without terminator is read no further than the limit
    s.monitors.assign(4 * (MONITOR_ARRAY_MAX + 10), 1);
    EXPECT_EQ(display_count_monitors(d), MONITOR_ARRAY_MAX);
    // A mode row has three numbers. Ten rows too many and no zero row mean that only the limit can
    // end the reading.
    s.modes.assign(3 * (MONITOR_ARRAY_MAX + 10), 7);
    qmDisplayModeEntry *modes = nullptr;
    ASSERT_EQ(display_list_modes(d, &modes, &n), 0);
    EXPECT_EQ(n, MONITOR_ARRAY_MAX);
    qmos_free(modes);

    // The larger mode comes first in the array, so 640 at the front of the result shows that
    // adapter modes are sorted too.
    s.modes = {1024, 768, 0, 640, 480, 0, 0, 0, 0};
    ASSERT_EQ(display_list_modes(d, &modes, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(modes[0].width, 640);
    qmos_free(modes);

    s.modes = {0, 0, 0};
    EXPECT_EQ(display_list_modes(d, &modes, &n), ERR_NODISPMODES);
    // The adapter's code reaches the caller of the mode list unchanged, while the monitor list,
    // which returns a pointer, gives null.
    s.monitor_result = 1234;
    EXPECT_EQ(display_list_modes(d, &modes, &n), 1234);
    EXPECT_EQ(display_get_monitor_list(d), nullptr);
}
