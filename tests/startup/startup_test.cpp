// Pieces of start-up tested in process: the table of library openers, the per-line hook, progress
// steps and the applet's display overrides. The whole sequence runs in the end-to-end tests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api.h"
#include "harness/harness.h"
#include "libs/system/errorfuncs.h"
#include "os/qmos.h"
#include "startup/declared.h"
#include "startup/options.h"
#include "startup/startup.h"

namespace {

using namespace qmh;

TEST(Libraries, OpenersFollowTheFixedOrder) {
    const std::vector<std::string> order = {
        "string", "math",         "graphics", "draw",     "moveobject",     "dos",   "event",
        "system", "layers",       "text",     "anim",     "display",        "sound", "brush",
        "bgpic",  "transitionfx", "sprite",   "memblock", "vectorgraphics", "icon",  "palette",
        "serial", "network",      "video",    "arexx"};
    int count = 0;
    const qmLibraryOpener *libs = library_openers(&count);
    ASSERT_GE(count, 2);
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        while (at < order.size() && order[at] != libs[i].name)
            at++;
        ASSERT_LT(at, order.size()) << libs[i].name << " is out of order or unknown";
        ASSERT_NE(libs[i].open, nullptr);
    }
    EXPECT_STREQ(libs[0].name, "string");
}

TEST(Libraries, OpeningRegistersTheirCommands) {
    Engine e;
    ASSERT_EQ(open_libraries(e.state()), 0);
    EXPECT_EQ(vm_get_top(e.state()), 0);
    for (const char *name : {"upperstr", "debugprint", "end", "raiseonerror"})
        EXPECT_EQ(e.global(name).type, QM_TFUNCTION) << name;
    free_library_objects(e.state());
}

// A loop over two lines, for ever.
const char endless[] = R"(
.function main
    .line 1
    LOADNUM r0, 0, 0
top:
    .line 2
    LOADNUM r1, 1, 0
    .line 3
    ADD r0, r0, r1
    JUMP top
    RETURN r0, 1, 0
.end
)";

int pumps = 0;
int pump_until_ten(qmVmState *) {
    return ++pumps >= 10 ? ERR_USERABORT : 0;
}

TEST(LineHook, PumpsAtEveryLineAndItsCodeEndsTheScript) {
    Engine e;
    set_line_hook(e.state());
    pumps = 0;
    startup_hooks.pump = pump_until_ten;
    const Result r = e.run(endless);
    startup_hooks.pump = nullptr;
    EXPECT_EQ(r.code, ERR_USERABORT);
    EXPECT_EQ(pumps, 10);
}

int pumps_while_off = 0;
int count_pumps(qmVmState *) {
    pumps++;
    if (system_state.line_hook_off) pumps_while_off++;
    return 0;
}

TEST(LineHook, DisableLineHookSwitchesItOff) {
    Engine e;
    ASSERT_EQ(open_libraries(e.state()), 0);
    set_line_hook(e.state());
    pumps = pumps_while_off = 0;
    startup_hooks.pump = count_pumps;
    const Result r = e.run(R"(
.function main
    .line 1
    GLOBAL_GET r0, "disablelinehook"
    CALL r0, 1, 1
    .line 2
    LOADNUM r0, 1, 0
    .line 3
    GLOBAL_GET r0, "enablelinehook"
    CALL r0, 1, 1
    .line 4
    LOADNUM r0, 1, 0
    .line 5
    RETURN r0, 1, 0
.end
)");
    startup_hooks.pump = nullptr;
    system_state.line_hook_off = 0;
    EXPECT_TRUE(r.ok()) << r;
    EXPECT_GE(pumps, 2) << "lines before the switch and after it pump";
    EXPECT_EQ(pumps_while_off, 0);
    free_library_objects(e.state());
}

std::vector<double> progress_seen;
int record_progress(double percent) {
    progress_seen.push_back(percent);
    return percent >= 50 ? 1 : 0;
}

TEST(Progress, StepsAddUpUntilTheHookAsksToStop) {
    startup_state = {};
    startup_state.progress_step = 20;
    startup_state.progress_value = 0;
    startup_hooks.progress = record_progress;
    progress_seen.clear();
    EXPECT_EQ(progress_step(), 0);
    EXPECT_EQ(progress_step(), 0);
    EXPECT_EQ(progress_step(), ERR_USERABORT);
    EXPECT_EQ(progress_seen, (std::vector<double>{20, 40, 60}));
    startup_state.linked = 1;
    EXPECT_EQ(progress_step(), 0) << "a linked program shows no progress";
    EXPECT_EQ(progress_seen.size(), 3u);
    startup_hooks.progress = nullptr;
    startup_state = {};
}

class Overrides : public ::testing::Test {
  protected:
    void SetUp() override {
        startup_state = {};
        reset_display_overrides();
    }
    void TearDown() override {
        while (qmDeclaredObject *o = applet.declared) {
            applet.declared = o->next;
            release_declared_object(o);
        }
    }
    const qmDisplayConfig *display1() {
        const qmDeclaredObject *o = find_declared_object(&applet, DECLARED_DISPLAY, 1);
        return o ? static_cast<const qmDisplayConfig *>(o->payload) : nullptr;
    }
    qmAppletInfo applet{};
};

TEST_F(Overrides, NoneGivenLeavesTheDeclarationsAlone) {
    ASSERT_EQ(apply_display_overrides(&applet), 0);
    EXPECT_EQ(applet.declared, nullptr);
}

TEST_F(Overrides, PresentOnesGoIntoTheDefaultDisplay) {
    startup_state.display_overrides.mode = DISPMODE_FULLSCREEN;
    startup_state.display_overrides.width = 800;
    startup_state.display_overrides.backfill.hide_title_bar = 1;
    ASSERT_EQ(apply_display_overrides(&applet), 0);
    const qmDisplayConfig *c = display1();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mode.mode, DISPMODE_FULLSCREEN);
    EXPECT_EQ(c->mode.width, 800);
    EXPECT_EQ(c->mode.height, 0) << "absent overrides keep the default";
    EXPECT_EQ(c->mode.backfill.hide_title_bar, 1);
    EXPECT_EQ(c->mode.backfill.type, BACKFILL_NONE);
    EXPECT_TRUE(c->flags & DISPFLAG_ACTIVE);
}

TEST_F(Overrides, AWholeBackfillReplacesTheDeclaredOne) {
    ASSERT_EQ(create_default_display(&applet, "Mine"), 0);
    startup_state.display_overrides.backfill.type = BACKFILL_COLOR;
    startup_state.display_overrides.backfill.color = 0x123456;
    ASSERT_EQ(apply_display_overrides(&applet), 0);
    const qmDisplayConfig *c = display1();
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->title, "Mine");
    EXPECT_EQ(c->mode.backfill.type, BACKFILL_COLOR);
    EXPECT_EQ(c->mode.backfill.color, 0x123456u);
    EXPECT_EQ(c->mode.mode, DISPMODE_WINDOWED);
    EXPECT_EQ(applet.declared->next, nullptr) << "no second display 1";
}

} // namespace
