// Opening displays at start-up and on demand against the in-memory back end: hidden displays, the
// mode question and the mode list, a window that cannot open, region cutting and the placement a
// remembered window leaves behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/open_display.h"
#include "display_fixture.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"

namespace {

// Drives the opening, switching and closing of displays with the requesters replaced by fakes that
// note their arguments in asked and choose answer. The fixture sends open_window and close_window
// to membackend, unless window_result holds a code to fail with, and counts redraws, application
// starts and first openings in globals. SetUp resets all of these, so a test sets answer or
// window_result before the call that should meet them. One test does without the fixture and runs
// a main chunk on a VM of its own.
struct Asked {
    std::string title, body, buttons;
    // Start values differ from those the tests expect, 4 for the icon and 0 or 1 for the active
    // entry, so a requester that was not shown cannot pass for one that was.
    int icon = -1, active = -2;
    std::vector<std::string> entries;
};

int answer = 0;        // the button or entry the fake requesters choose
int window_result = 0; // what opening a window answers
Asked asked;
std::vector<displayarrayinfo *> first_opened;
int redraws = 0;
int app_starts = 0; // the back end's application (the screen) started

int fake_system_request(qmVmState *, displayarrayinfo *, const char *title, const char *body,
                        const char *buttons, int icon, int, int *chosen) {
    // Copied into strings, so the tests can compare them after the caller's buffers are gone.
    asked.title = title;
    asked.body = body;
    asked.buttons = buttons;
    asked.icon = icon;
    *chosen = answer;
    return 0;
}

int fake_list_request(qmVmState *, displayarrayinfo *, const char *, const char *body, const char *entries,
                      int active, int, int *chosen) {
    asked.body = body;
    asked.active = active;
    // The entries lie one after another, each ended by a zero byte, and an empty one ends the
    // list. For "320x200" p moves on by 7 + 1 = 8 bytes.
    for (const char *p = entries; *p; p += std::strlen(p) + 1)
        asked.entries.emplace_back(p);
    *chosen = answer;
    return 0;
}

class OpenDisplayTest : public DisplayTest {
  protected:
    void SetUp() override {
        DisplayTest::SetUp();
        answer = 0;
        window_result = 0;
        asked = {};
        first_opened.clear();
        redraws = 0;
        app_starts = 0;
        runtime_attrs.quiet = 1;
        open_display_services = {};
        open_display_services.system_request = fake_system_request;
        open_display_services.list_request = fake_list_request;
        open_display_services.after_first_open = [](qmVmState *, displayarrayinfo *d) {
            first_opened.push_back(d);
            return 0;
        };
        display_backend.open_window = [](displayarrayinfo *d, int, qmBitmap *, qmBitmap *) {
            // A failure code is returned before membackend makes anything, so the display gets no
            // record from the failed attempt.
            return window_result ? window_result : membackend::open_display(d);
        };
        display_backend.close_window = membackend::close_display;
        display_backend.start_application = [](qmVmState *) {
            app_starts++;
            return 0;
        };
        display_services.redraw_display = [](qmVmState *, displayarrayinfo *, int) { redraws++; };
        open_display_install();
    }
    void TearDown() override {
        open_display_services = {};
        // Cleared before the base class frees the displays, so it does not keep pointing to a
        // freed record.
        current_display = nullptr;
        DisplayTest::TearDown();
    }
    displayarrayinfo *declared(int id, int w, int h, uint32_t flags = DISPFLAG_ACTIVE) {
        displayarrayinfo *d = make(id, w, h);
        display_mode_init(&d->mode);
        // Replaces whatever flags make() left, so a test can compare the complete set later.
        d->flags = flags;
        std::strcpy(d->title, "Demo");
        return d;
    }
};

TEST_F(OpenDisplayTest, OpensShownDisplaysAndMakesTheFirstActiveCurrent) {
    // Opened first but without the active flag, so the current display has to be b.
    displayarrayinfo *a = declared(1, 320, 240, 0);
    displayarrayinfo *b = declared(2, 200, 100);
    displayarrayinfo *hidden = declared(3, 50, 50, DISPFLAG_HIDDEN | DISPFLAG_ACTIVE);
    ASSERT_EQ(open_initial_displays(nullptr), 0);
    EXPECT_TRUE(a->open);
    EXPECT_TRUE(b->open);
    EXPECT_FALSE(hidden->open);
    EXPECT_EQ(membackend::presented_width(a), 320);
    EXPECT_EQ(membackend::presented_height(a), 240);
    EXPECT_EQ(first_opened, std::vector<displayarrayinfo *>{a}); // once, with the first display
    // One redraw for each window that opened, a and b.
    EXPECT_EQ(redraws, 2);
    EXPECT_EQ(current_display, b);
    EXPECT_TRUE(a->borders_known);
    EXPECT_GT(app_starts, 0); // the screen was set up for the windows
}

TEST_F(OpenDisplayTest, LoneHiddenDisplayOpensNothingButFirstOpenWorkStillRuns) {
    displayarrayinfo *d = declared(1, 320, 240, DISPFLAG_HIDDEN | DISPFLAG_ACTIVE);
    ASSERT_EQ(open_initial_displays(nullptr), 0);
    EXPECT_FALSE(d->open);
    // The back end was not even asked for a record.
    EXPECT_EQ(d->platform_data, nullptr);
    EXPECT_EQ(first_opened, std::vector<displayarrayinfo *>{d});
    EXPECT_EQ(current_display, d);
    EXPECT_EQ(app_starts, 0); // an applet that shows no window sets up no screen
}

TEST_F(OpenDisplayTest, WindowThatCannotOpenStopsStartUpAndStaysClosed) {
    displayarrayinfo *a = declared(1, 320, 240);
    displayarrayinfo *b = declared(2, 320, 240);
    window_result = ERR_WINDOW;
    EXPECT_EQ(open_initial_displays(nullptr), ERR_WINDOW);
    EXPECT_FALSE(a->open);
    EXPECT_FALSE(b->open);
    // The failed attempt must not leave the record marked as full screen, since the same record is
    // opened again below.
    EXPECT_FALSE(a->fullscreen);
    // the record can be opened again
    window_result = 0;
    EXPECT_EQ(open_display_window(nullptr, a, 0), 0);
    EXPECT_TRUE(a->open);
}

TEST_F(OpenDisplayTest, ModeQuestionAnswers) {
    struct Case {
        int button;
        int rc;
        int mode;
        bool open;
        bool fullscreen;
    } cases[] = {
        {0, ERR_USERABORT, DISPMODE_ASK, false, false}, // Cancel
        {1, 0, DISPMODE_FULLSCREEN, true, true},
        {2, 0, DISPMODE_WINDOWED, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        // Each case gets a display of its own, 10 to 12, so nothing left by an earlier answer
        // plays a part.
        displayarrayinfo *d = declared(10 + c.button, 320, 240);
        d->mode.mode = DISPMODE_ASK;
        // The last button answers 0 and the others count from 1 in the order of the text: 1 is the
        // best-fit full screen and 2 is windowed.
        answer = c.button;
        EXPECT_EQ(open_display_window(nullptr, d, OPENDISP_STARTUP), c.rc);
        EXPECT_EQ(asked.title, "Demo");
        EXPECT_EQ(asked.body, "Please select desired display mode!");
        EXPECT_EQ(asked.buttons, "Full screen (best fit)|Windowed|Full screen (manual select)|Cancel");
        EXPECT_EQ(asked.icon, 4);
        EXPECT_EQ(d->mode.mode, c.mode);
        EXPECT_EQ(bool(d->open), c.open);
        EXPECT_EQ(bool(d->fullscreen), c.fullscreen);
        if (c.fullscreen) {
            EXPECT_TRUE(d->flags & DISPFLAG_BORDERLESS);
            // The best fit takes the display's own size as the mode.
            EXPECT_EQ(d->mode.width, 320);
            EXPECT_EQ(d->mode.height, 240);
        }
        if (d->open) display_close(nullptr, d, nullptr, 0);
    }
}

TEST_F(OpenDisplayTest, ModeListPreselectsFirstModeLargeEnough) {
    membackend::set_modes({{320, 200}, {640, 480}, {800, 600}});
    displayarrayinfo *d = declared(1, 600, 400);
    d->mode.mode = DISPMODE_MODEREQUESTER;
    // For 600 x 400 the entry 320x200 is too small and 640x480 is the first that holds it, hence
    // index 1 as the active one. Answer 2 then takes 800x600, so the choice counts and not the
    // preselection.
    answer = 2;
    ASSERT_EQ(open_display_window(nullptr, d, 0), 0);
    EXPECT_EQ(asked.entries, (std::vector<std::string>{"320x200", "640x480", "800x600"}));
    EXPECT_EQ(asked.active, 1);
    EXPECT_EQ(d->mode.mode, DISPMODE_FULLSCREEN);
    EXPECT_EQ(d->mode.width, 800);
    EXPECT_EQ(d->mode.height, 600);

    displayarrayinfo *e = declared(2, 2000, 2000);
    e->mode.mode = DISPMODE_MODEREQUESTER;
    // Stands for a cancelled list, which ends the opening with ERR_USERABORT.
    answer = -1;
    // The fake appends its entries, so those of the first list have to go before it is shown
    // again.
    asked = {};
    EXPECT_EQ(open_display_window(nullptr, e, 0), ERR_USERABORT);
    EXPECT_EQ(asked.active, 0); // none large enough: the first
    membackend::set_modes({});
    // Set again so that the list is wanted whatever the cancelled attempt left in the mode.
    e->mode.mode = DISPMODE_MODEREQUESTER;
    EXPECT_EQ(open_display_window(nullptr, e, 0), ERR_NODISPMODES);
}

TEST_F(OpenDisplayTest, SecondFullScreenOnOneMonitorIsRefused) {
    displayarrayinfo *a = declared(1, 320, 240);
    displayarrayinfo *b = declared(2, 320, 240);
    a->mode.mode = b->mode.mode = DISPMODE_FULLSCREEN;
    ASSERT_EQ(open_display_window(nullptr, a, 0), 0);
    // Both displays fall on the same monitor, and a already fills it.
    EXPECT_EQ(open_display_window(nullptr, b, 0), ERR_MONITORFULLSCREEN);
    EXPECT_FALSE(b->open);
    // Equal counts mean that the refusal did not leave the screen faded out.
    EXPECT_EQ(membackend::fade_outs(), membackend::fade_ins());
}

TEST_F(OpenDisplayTest, RegionsAreCutToTheDisplay) {
    // The loop compares x, y, width and height. A start at 400 is pulled back to the last column,
    // 319, which leaves 320 - 319 = 1 column; a start at row 230 leaves 240 - 230 = 10 rows.
    struct Case {
        qmDisplayRegion in, out;
    } cases[] = {
        {{0, 0, 0, 500, 20}, {0, 0, 0, 320, 20}},      // wider than the display
        {{0, 400, 5, 30, 20}, {0, 319, 5, 1, 20}},     // starts beyond the right edge
        {{0, 10, 230, 40, 40}, {0, 10, 230, 40, 10}},  // runs past the bottom
        {{0, 10, 10, 100, 100}, {0, 10, 10, 100, 100}} // inside: untouched
    };
    displayarrayinfo *d = declared(1, 320, 240);
    for (const Case &c : cases) {
        // The same region goes into both lists, so drag and size regions are shown to be cut
        // alike.
        d->drag_regions[0] = c.in;
        d->size_regions[0] = c.in;
        d->drag_count = d->size_count = 1;
        display_clamp_regions(d);
        for (const qmDisplayRegion &r : {d->drag_regions[0], d->size_regions[0]}) {
            EXPECT_EQ(r.x, c.out.x);
            EXPECT_EQ(r.y, c.out.y);
            EXPECT_EQ(r.width, c.out.width);
            EXPECT_EQ(r.height, c.out.height);
        }
    }
}

// Looks up the field in the registry's __placement table under the display's id. The result is -1
// when a table on the way is missing or the field holds no number.
double placement_field(qmVmState *L, int id, const char *name) {
    vm_push_string(L, "__placement");
    vm_direct_get(L, VM_REGISTRY_INDEX);
    if (vm_type(L, -1) != QM_TTABLE) return -1;
    vm_push_number(L, id);
    // The key lies on top, so -2 is the table below it that is searched.
    vm_direct_get(L, -2);
    if (vm_type(L, -1) != QM_TTABLE) return -1;
    vm_push_string(L, name);
    vm_direct_get(L, -2);
    const double v = vm_type(L, -1) == QM_TNUMBER ? vm_to_number(L, -1) : -1;
    // Empties the whole stack, so a caller cannot keep values of its own there across this call.
    vm_set_top(L, 0);
    return v;
}

TEST_F(OpenDisplayTest, RememberedWindowStoresItsPlacementOnClose) {
    // The placement is kept in the registry of a VM, so this test needs a real one where the
    // others of the fixture pass null.
    qmVmState *L = vm_open();
    ASSERT_NE(L, nullptr);
    displayarrayinfo *d = declared(7, 800, 600, DISPFLAG_ACTIVE | DISPFLAG_REMEMBERPOSITION);
    ASSERT_EQ(open_display_window(L, d, 0), 0);
    // Moved after the opening, so the 10 and 20 found later must have been taken at closing time.
    d->x = 10;
    d->y = 20;
    ASSERT_EQ(display_close(L, d, nullptr, 0), 0);
    EXPECT_FALSE(d->open);
    EXPECT_EQ(placement_field(L, 7, "active"), 1);
    EXPECT_EQ(placement_field(L, 7, "x"), 10);
    EXPECT_EQ(placement_field(L, 7, "y"), 20);
    EXPECT_EQ(placement_field(L, 7, "width"), 800);
    EXPECT_EQ(placement_field(L, 7, "height"), 600);
    EXPECT_EQ(d->restore_width, 800);

    // a full screen only records that it was not a window; a display without the flag stores nothing
    displayarrayinfo *f = declared(8, 320, 240, DISPFLAG_REMEMBERPOSITION);
    f->mode.mode = DISPMODE_FULLSCREEN;
    ASSERT_EQ(open_display_window(L, f, 0), 0);
    display_close(L, f, nullptr, CLOSEDISP_KEEPFULLSCREEN);
    EXPECT_EQ(placement_field(L, 8, "active"), 0);
    // The 0 above is a stored value, while -1 here is the helper's answer for a missing field:
    // display 8 has an entry, but no position in it.
    EXPECT_EQ(placement_field(L, 8, "x"), -1);
    displayarrayinfo *g = declared(9, 320, 240);
    ASSERT_EQ(open_display_window(L, g, 0), 0);
    display_close(L, g, nullptr, 0);
    // Display 9 lacks the remember flag and has no entry, so even "active" is missing.
    EXPECT_EQ(placement_field(L, 9, "active"), -1);
    // Done before the VM is closed, so that no display outlives the VM it was opened with.
    free_all_displays(nullptr);
    vm_close(L);
}

} // namespace

namespace {

int main_runs = 0;

TEST(RunMainChunk, RunsTheFunctionOnTheStackTopAsAProtectedCall) {
    qmVmState *L = vm_open();
    ASSERT_NE(L, nullptr);
    // Without the fixture, the test sets up the timers itself and frees them before closing the
    // VM.
    ASSERT_EQ(qmos_timers_init(), 0);
    vm_push_command(
        L,
        [](qmVmState *) {
            main_runs++;
            return 0;
        },
        0);
    EXPECT_EQ(run_main_chunk(L), 0);
    // Exactly one run shows that the function on the stack top was called, and not twice.
    EXPECT_EQ(main_runs, 1);
    qmos_timers_free();
    vm_close(L);
}

} // namespace

namespace {

TEST_F(OpenDisplayTest, SwitchBackFromFullScreenRestoresPositionAndFlags) {
    displayarrayinfo *d = declared(1, 320, 240, DISPFLAG_ACTIVE | DISPFLAG_SIZEABLE);
    d->x = 30;
    d->y = 40;
    // This opening is in a window and adds no fade, so the counts at the end come from the two
    // switches alone.
    ASSERT_EQ(open_display_window(nullptr, d, 0), 0);
    // a scripted switch (a user's towards full screen goes to full-screen scaling instead)
    d->mode.mode = DISPMODE_FULLSCREEN;
    // The display is open already; the switch must leave it open in the other mode.
    ASSERT_EQ(open_display_window(nullptr, d, OPENDISP_SWITCH | OPENDISP_STARTUP), 0);
    EXPECT_TRUE(d->open);
    EXPECT_TRUE(d->fullscreen);
    EXPECT_TRUE(d->flags & DISPFLAG_BORDERLESS);
    d->mode.mode = DISPMODE_WINDOWED;
    ASSERT_EQ(open_display_window(nullptr, d, OPENDISP_SWITCH | OPENDISP_STARTUP), 0);
    EXPECT_TRUE(d->open);
    EXPECT_FALSE(d->fullscreen);
    EXPECT_EQ(d->x, 30);
    EXPECT_EQ(d->y, 40);
    // Compared as a whole, so the borderless flag that full screen added must be gone and the
    // sizeable flag must be there again.
    EXPECT_EQ(d->flags, uint32_t(DISPFLAG_ACTIVE | DISPFLAG_SIZEABLE));
    // each switch faded the screen out and back in
    EXPECT_EQ(membackend::fade_outs(), 2);
    EXPECT_EQ(membackend::fade_ins(), 2);
}

} // namespace
