// Monitors and modes reported by a display adapter plug-in (GetMonitorInfo): opening on a monitor,
// the monitor range, the sorted mode lists, and every array the adapter hands out coming back to it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <string>

#include "display/display.h"
#include "display/display_backend.h"
#include "display/memory_backend.h"
#include "display/open_display.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "libs/display/display_lib.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "plugins/plugins.h"

namespace {

using qmh::N;

// Each test runs against a freshly loaded adapter plug-in over the in-memory backend. Commands go
// in as small assembled scripts, and results are checked in three places: the script's error code
// or values, the display's own structure, and the text log the plug-in keeps. The log and the
// array counter are function pointers into the plug-in's library, so they are usable only between
// SetUp and the unload at the end of TearDown.
class DisplayAdapterMonitors : public ::testing::Test {
  protected:
    qmh::Engine engine;
    pluginhandleinfo *handle = nullptr;
    const char *(*log)() = nullptr;
    int (*outstanding)() = nullptr;

    // The plug-in's reset comes before the adapter is installed, so that calls made from the
    // installation on belong to the running test. The command library opens last, when the adapter
    // is already in place.
    void SetUp() override {
        membackend::install();
        uint32_t mask = 0;
        ASSERT_EQ(plugin_load_file(QM_DISPADAPTER, &mask, &handle), 0);
        log = reinterpret_cast<const char *(*)()>(dlsym(handle->library, "dispadapter_log"));
        outstanding = reinterpret_cast<int (*)()>(dlsym(handle->library, "dispadapter_outstanding"));
        auto reset = reinterpret_cast<void (*)()>(dlsym(handle->library, "dispadapter_reset"));
        ASSERT_TRUE(log && outstanding && reset);
        reset();
        display_adapter_window(1);
        ASSERT_EQ(install_display_adapter(handle->info, DISPADAPTER_MONITORS, nullptr), 0);
        display_adapter_window(0);
        ASSERT_EQ(open_display_library(engine.state()), 0);
    }
    // Runs even when an assertion in SetUp failed, which is why outstanding and handle are tested
    // for null. The array count is taken after the library shutdown and the freeing of the
    // pictures, so arrays given back only then still count as returned, and before the unload,
    // which would leave the pointers dangling.
    void TearDown() override {
        current_display = nullptr;
        display_library_shutdown(engine.state());
        bgpics_free_all(engine.state());
        if (outstanding) {
            EXPECT_EQ(outstanding(), 0) << "every monitor or mode array goes back to the adapter\n" << log();
        }
        display_adapters_reset();
        display_module_reset();
        membackend::uninstall();
        if (handle) plugin_unload_file(handle);
    }

    // The caller's args text must load r1 up to r<nargs>. CALL and RETURN take their counts plus
    // one: two arguments and no result give "CALL r0, 3, 1" and "RETURN r0, 1, 0". The command is
    // fetched from the globals by its lower-case name.
    qmh::Result call(const std::string &name, const std::string &args = "", int nargs = 0, int nresults = 0) {
        std::string lower = name;
        for (char &c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return engine.run(".function main\nGLOBAL_GET r0, \"" + lower + "\"\n" + args + "CALL r0, " +
                          std::to_string(nargs + 1) + ", " + std::to_string(nresults + 1) + "\nRETURN r0, " +
                          std::to_string(nresults + 1) + ", 0\n.end\n");
    }
    qmh::Result create(int id, int w, int h) {
        return call("CreateDisplay",
                    "LOADCONST r1, " + std::to_string(id) + "\nTABLE_NEW r2, 0, 2\nINDEX_SET r2, \"width\", " +
                        std::to_string(w) + "\nINDEX_SET r2, \"height\", " + std::to_string(h) + "\n",
                    2);
    }
    // The monitor is passed in the script's numbering, which starts at 1; the display and the
    // adapter's log count from 0.
    qmh::Result open_on(int id, int monitor) {
        return call("OpenDisplay",
                    "LOADCONST r1, " + std::to_string(id) + "\nTABLE_NEW r2, 0, 1\nINDEX_SET r2, \"monitor\", " +
                        std::to_string(monitor) + "\n",
                    2);
    }
    // Null when the lookup finds nothing, so a test has to create the display before it reads a
    // field through this.
    static displayarrayinfo *display(int id) {
        displayarrayinfo *d = nullptr;
        find_display(qmidinfo{id, nullptr}, &d);
        return d;
    }
    // The added newline anchors the end of the entry: "monitor 2" does not match a logged "monitor
    // 20". The start is not anchored.
    bool logged(const std::string &line) const { return std::string(log()).find(line + "\n") != std::string::npos; }
};

TEST_F(DisplayAdapterMonitors, OpenDisplayTakesOnlyTheMonitorsTheAdapterReports) {
    ASSERT_TRUE(create(2, 640, 480).ok());
    // With three monitors the valid numbers are 1 to 3, so these are the neighbours on both sides
    // and a negative one.
    for (int monitor : {0, 4, -1}) {
        EXPECT_EQ(open_on(2, monitor).code, ERR_MONITORRANGE) << monitor;
        EXPECT_EQ(display(2)->open, 0) << monitor;
    }
    EXPECT_FALSE(logged("OpenDisplay 640x480 monitor 0")) << "a refused monitor reaches no window";
    EXPECT_TRUE(logged("GetMonitorInfo 0 0")) << log();
    const qmh::Result r = open_on(2, 3);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(display(2)->monitor, 2);
    EXPECT_TRUE(logged("OpenDisplay 640x480 monitor 2")) << log();
}

// The adapter shows a full screen its own way: no backfill display is made around it, whatever
// backfill the display asks for.
TEST_F(DisplayAdapterMonitors, AFullScreenThroughTheAdapterHasNoBackfill) {
    ASSERT_TRUE(create(2, 640, 480).ok());
    // Set straight in the structure, before opening, so that the display does ask for a backfill
    // when it goes full screen.
    display(2)->mode.backfill.type = BACKFILL_COLOR;
    ASSERT_TRUE(open_on(2, 1).ok());
    const qmh::Result r = call("ChangeDisplayMode", "LOADCONST r1, 2\n", 1);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(display(2)->fullscreen, 1);
    EXPECT_EQ(display(2)->backfill_display_id.handle, nullptr);
    // A backfill display would be a second node in this list.
    EXPECT_EQ(display_list->next, nullptr) << "the display is the only one";
}

TEST_F(DisplayAdapterMonitors, MonitorTableIsTheAdaptersListInItsOrder) {
    // Index 2 is the third monitor. RETURN with a count of 3 hands back two values, r2 and r3,
    // here x and width.
    const qmh::Result r = engine.run(".function main\nGLOBAL_GET r0, \"getmonitors\"\nCALL r0, 1, 2\n"
                                     "INDEX_GET r1, r0, 2\nINDEX_GET r2, r1, \"x\"\nINDEX_GET r3, r1, \"width\"\n"
                                     "RETURN r2, 3, 0\n.end\n");
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], N(-1024));
    EXPECT_EQ(r.values[1], N(1024));
    // Reading a missing entry stops the script with ERR_FIELDINIT, which shows that the table ends
    // after index 2.
    const qmh::Result past = engine.run(".function main\nGLOBAL_GET r0, \"getmonitors\"\nCALL r0, 1, 2\n"
                                        "INDEX_GET r1, r0, 3\nRETURN r1, 2, 0\n.end\n");
    EXPECT_EQ(past.code, ERR_FIELDINIT) << "three monitors, counted from 0";
    EXPECT_TRUE(logged("FreeMonitorInfo 0")) << log();
}

TEST_F(DisplayAdapterMonitors, ModeListsAreSortedPerMonitor) {
    // GetDisplayModes(monitor) as "w x h" pairs, read entry by entry up to the first missing one
    auto modes = [&](int monitor) {
        std::string out;
        // The limit only keeps a faulty list from looping on; the longest list expected below has
        // four modes.
        for (int i = 0; i < 8; i++) {
            const std::string get = ".function main\nGLOBAL_GET r0, \"getdisplaymodes\"\nLOADCONST r1, " +
                                    std::to_string(monitor) + "\nCALL r0, 2, 2\nINDEX_GET r1, r0, " +
                                    std::to_string(i) + "\n";
            // The entry is fetched alone first, so that ERR_FIELDINIT here can only mean the end
            // of the list and not a missing width or height.
            const qmh::Result entry = engine.run(get + "RETURN r1, 2, 0\n.end\n");
            if (entry.code == ERR_FIELDINIT) break; // past the last mode
            EXPECT_TRUE(entry.ok()) << entry;
            if (!entry.ok()) break;
            const qmh::Result r = engine.run(get + "INDEX_GET r2, r1, \"width\"\nINDEX_GET r3, r1, \"height\"\n"
                                                   "RETURN r2, 3, 0\n.end\n");
            EXPECT_TRUE(r.ok()) << r;
            if (r.values.size() != 2) break;
            out += std::to_string(int(r.values[0].n)) + "x" + std::to_string(int(r.values[1].n)) + " ";
        }
        return out;
    };
    // Sorted by width, then by height: 640x400 comes before 640x480.
    EXPECT_EQ(modes(1), "640x400 640x480 800x600 1024x768 ");
    EXPECT_EQ(modes(2), "1280x1024 ");
    EXPECT_EQ(modes(3), "") << "no modes for the monitor gives an empty list";
    EXPECT_TRUE(logged("GetMonitorInfo 1 1")) << log();
    // A monitor that does not exist is an error, unlike monitor 3, which exists but has no modes.
    EXPECT_EQ(call("GetDisplayModes", "LOADCONST r1, 4\n", 1, 1).code, ERR_MONITORRANGE);
}

// The buffers a display makes for its picture are told to the adapter that opened it: ChangeBufferSize
// with the buffers' size, 0 and the picture's depth (tag 1), whose failure fails the change.
TEST_F(DisplayAdapterMonitors, TheAdapterHearsOfEveryNewBufferSize) {
    ASSERT_TRUE(create(2, 640, 480).ok());
    EXPECT_FALSE(logged("ChangeBufferSize 640x480 0 depth 24")) << "a display the adapter has not opened";
    ASSERT_TRUE(open_on(2, 1).ok());
    // ChangeDisplaySize takes only a width and a height, so the display has to be selected first.
    ASSERT_TRUE(call("SelectDisplay", "LOADCONST r1, 2\n", 1).ok());
    const qmh::Result r = call("ChangeDisplaySize", "LOADCONST r1, 320\nLOADCONST r2, 200\n", 2);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_TRUE(logged("ChangeBufferSize 320x200 0 depth 24")) << log();

    auto fail_with = reinterpret_cast<void (*)(int)>(dlsym(handle->library, "dispadapter_buffer_result"));
    ASSERT_NE(fail_with, nullptr);
    // The plug-in keeps answering with this code until it is set again, so it covers both the
    // command and the direct call below.
    fail_with(ERR_BITMAP);
    EXPECT_EQ(call("ChangeDisplaySize", "LOADCONST r1, 300\nLOADCONST r2, 100\n", 2).code, ERR_BITMAP);
    // the picture's own buffers, as a picture that a display takes makes them
    qmBGPic *pic = display(2)->bgpic;
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(display_alloc_buffers(display(2), pic), ERR_BITMAP);
    fail_with(0);
    EXPECT_EQ(display_alloc_buffers(display(2), pic), 0);
    // Built from the picture's own fields, so the check does not depend on which size the failed
    // change to 300x100 left behind.
    const std::string want = "ChangeBufferSize " + std::to_string(pic->shown_width) + "x" +
                             std::to_string(pic->shown_height) + " 0 depth " + std::to_string(pic->depth);
    EXPECT_TRUE(logged(want)) << log();
    current_display = nullptr;
}

} // namespace
