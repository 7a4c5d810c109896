// Pieces of start-up tested in process: the table of library openers, the per-line hook, progress
// steps and the applet's display overrides. The whole sequence runs in the end-to-end tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/api.h"
#include "engine/debug.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "libs/system/errorfuncs.h"
#include "os/qmos.h"
#include "os/qmos_timer.h"
#include "runtime/attributes.h"
#include "runtime/events.h"
#include "runtime/services.h"
#include "startup/declared.h"
#include "startup/options.h"
#include "startup/startup.h"
#include "text/engine/text_objects.h"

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

// The palette library's pen commands reach the text pens once both libraries are open.
TEST(Libraries, PenCommandsSetTheTextPens) {
    Engine e;
    ASSERT_EQ(open_libraries(e.state()), 0);
    const qmTextStyle &style = text_state()->style;
    ASSERT_TRUE(e.call("setdrawpen", {Value::number(5)}).ok());
    EXPECT_EQ(style.pen, 5);
    EXPECT_EQ(style.bullet_pen, 5);
    ASSERT_TRUE(e.call("setshadowpen", {Value::number(6)}).ok());
    ASSERT_TRUE(e.call("setborderpen", {Value::number(7)}).ok());
    ASSERT_TRUE(e.call("setbulletpen", {Value::number(8)}).ok());
    EXPECT_EQ(style.pen, 5);
    EXPECT_EQ(style.shadow_pen, 6);
    EXPECT_EQ(style.border_pen, 7);
    EXPECT_EQ(style.bullet_pen, 8);
    EXPECT_EQ(e.call("setdrawpen", {Value::number(256)}).code, 1646);
    EXPECT_EQ(style.pen, 5);
    free_library_objects(e.state());
}

// --- the per-line hook ---

// The pump runs when the script is asked for attention: by the timer thread's tick, by wake-ups of the
// main thread, by plug-ins' pump hooks. Each test runs the timer thread with the tick, as the player does
// while the main function runs.
struct LineHook : ::testing::Test {
    Engine e;
    void SetUp() override {
        ASSERT_EQ(init_runtime(), 0);
        ASSERT_EQ(open_libraries(e.state()), 0);
        set_line_hook(e.state());
        install_line_hook = set_line_hook; // new coroutines get it, as in the player
        start_line_hook_tick();
        ASSERT_EQ(qmos_start_timer_thread(), 0);
    }
    void TearDown() override {
        qmos_stop_timer_thread();
        stop_line_hook_tick();
        startup_hooks.pump = nullptr;
        install_line_hook = nullptr;
        set_line_hook_off(0);
        free_library_objects(e.state());
        free_runtime(e.state());
    }
};

// Lines 2 and 3 for ever.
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

// A pump as the platform's is: it sees a quit request that another thread made, and sets the end flag.
std::atomic<bool> quit_requested{false};
int calls_after_quit = 0;
int quitting_pump(qmVmState *) {
    if (quit_requested) {
        calls_after_quit++;
        script_end_flag = true;
    }
    return 0;
}

TEST_F(LineHook, QuitFromAnotherThreadEndsALoopAtTheNextTick) {
    quit_requested = false;
    calls_after_quit = 0;
    startup_hooks.pump = quitting_pump;
    std::thread quitter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        quit_requested = true; // no wake-up: the tick alone must bring it to the script
    });
    const Result r = e.run(endless);
    quitter.join();
    EXPECT_EQ(r.code, ERR_USERABORT);
    EXPECT_EQ(calls_after_quit, 1) << "the first pump after the request ends the script";
}

// A pump that moves the fired intervals of the timer thread into the platform event queue, as the
// platform's pump moves the system's events; the script ends once three have arrived.
int events_posted = 0;
int timer_pump(qmVmState *) {
    int kind = QMOS_TIMER_NONE;
    qmidinfo owner{};
    for (qmos_timernode *n = qmos_next_fired_timer(nullptr, &kind, &owner);;
         n = qmos_next_fired_timer(n, &kind, &owner)) {
        if (kind == QMOS_TIMER_INTERVAL &&
            post_platform_event(nullptr, PLATFORM_EVENT_CALL, 7, 0, 0, nullptr) == 1)
            events_posted++;
        if (!n) break;
    }
    if (events_posted >= 3) script_end_flag = true;
    return 0;
}

TEST_F(LineHook, EventsArePumpedWhileATightLoopRuns) {
    events_posted = 0;
    startup_hooks.pump = timer_pump;
    const qmidinfo owner{1, nullptr};
    ASSERT_EQ(qmos_timer_op(QMOS_ADD_INTERVAL, &owner, 5), 0);
    const Result r = e.run(endless);
    qmos_timer_op(QMOS_REMOVE_INTERVAL, &owner, 0);
    EXPECT_EQ(r.code, ERR_USERABORT);
    qmPlatformEventRecord rec{};
    int n = 0, queued = 0;
    while ((n = get_platform_event(e.state(), n, &rec, 0)) != 0)
        queued += rec.type == PLATFORM_EVENT_CALL;
    EXPECT_GE(queued, 3);
}

// Sleeps without pumping, so that ticks pass while the hook is switched off.
int sleeps = 0;
int quiet_sleep(qmVmState *) {
    sleeps++;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(vm_attention.load(), 0) << "nothing asks for attention while the hook is off";
    return 0;
}

// Ends the script once the sleeps are over and the hook is back on.
int pumps_while_off = 0;
int pumps_after_sleeping = 0;
int switch_pump(qmVmState *) {
    if (line_hook_is_off()) pumps_while_off++;
    if (sleeps == 20) {
        pumps_after_sleeping++;
        script_end_flag = true;
    }
    return 0;
}

TEST_F(LineHook, DisableLineHookStopsPumpingAndEnableRestoresIt) {
    sleeps = pumps_while_off = pumps_after_sleeping = 0;
    startup_hooks.pump = switch_pump;
    e.add_command("QuietSleep", quiet_sleep);
    const Result r = e.run(R"(
.function main
    .line 1
    GLOBAL_GET r0, "disablelinehook"
    CALL       r0, 1, 1
    LOADNUM    r1, 1, 0
    LOADNUM    r2, 20, 0
    LOADNUM    r3, 1, 0
    SUB        r1, r1, r3
    JUMP       step
sleep:
    .line 2
    GLOBAL_GET r5, "quietsleep"
    CALL       r5, 1, 1
step:
    FORSTEP    r1, sleep
    .line 3
    GLOBAL_GET r0, "enablelinehook"
    CALL       r0, 1, 1
top:
    .line 4
    JUMP       top
    RETURN     r0, 1, 0
.end
)");
    EXPECT_EQ(r.code, ERR_USERABORT) << "pumping came back and ended the loop";
    EXPECT_EQ(sleeps, 20);
    EXPECT_EQ(pumps_while_off, 0);
    EXPECT_EQ(pumps_after_sleeping, 1);
}

// Ends the script from the first pump that runs in another state than the main one.
qmVmState *main_state = nullptr;
int coroutine_pumps = 0;
int coroutine_pump(qmVmState *L) {
    if (L != main_state) {
        coroutine_pumps++;
        script_end_flag = true;
    }
    return 0;
}

TEST_F(LineHook, CoroutinesArePumped) {
    main_state = e.state();
    coroutine_pumps = 0;
    startup_hooks.pump = coroutine_pump;
    const Result r = e.run(R"(
.function main
    .line 1
    GLOBAL_GET  r0, "createcoroutine"
    MAKECLOSURE r1, spin
    CALL        r0, 2, 2
    .line 2
    GLOBAL_GET  r1, "resumecoroutine"
    COPY        r2, r0
    CALL        r1, 2, 1
    RETURN      r0, 1, 0
    .function spin
        .linedefined 3
        .line 4
    top:
        JUMP    top
        RETURN  r0, 1, 0
    .end
.end
)");
    EXPECT_EQ(r.code, ERR_USERABORT);
    EXPECT_EQ(coroutine_pumps, 1) << "the coroutine's own hook pumped";
}

// A plug-in's pump hook is called on every new line once the hook has seen it, and no more once it
// is gone.
int plugin_pumps = 0;
int plugin_pump(qmVmState *, void *) {
    plugin_pumps++;
    return 0;
}

TEST_F(LineHook, PluginPumpHooksRunOnEveryLine) {
    plugin_pumps = 0;
    qmHook *hook = add_hook(HOOK_KIND_PUMP, reinterpret_cast<qmHookCallback>(plugin_pump), nullptr, 0);
    ASSERT_NE(hook, nullptr);
    const char *const loop = R"(
.function main
    .regs 2 ; the test's A operand names a register too
    .line 1
    LOADNUM    r0, 0, 0
top:
    .line 2
    ADD        r0, r0, 1
    .line 3
    TESTLT     1, r0, 50
    JUMP       top
    .line 4
    RETURN     r0, 1, 0
.end
)";
    vm_request_attention(); // as the first tick would
    const Result r = e.run(loop);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_GE(plugin_pumps, 99) << "lines 2 and 3 of every round";
    EXPECT_EQ(e.state()->hook_mask, VM_MASK_LINE);
    remove_hook(hook);
    vm_request_attention();
    const int before = plugin_pumps;
    ASSERT_TRUE(e.run(loop).ok());
    EXPECT_EQ(plugin_pumps, before);
    EXPECT_EQ(e.state()->hook_mask, VM_MASK_ATTENTION);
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
