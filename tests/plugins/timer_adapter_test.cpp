// A timer-adapter plug-in keeps the timers of intervals and time-outs: installing it (capability,
// start-up window, fixed flag), the timers it is asked for, handlers run on its firings, and the timers
// it is told to free.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "harness/harness.h"
#include "host/host.h"
#include "plugins/plugins.h"
#include "runtime/events.h"

namespace {

std::vector<std::string> g_actions;

// The handler gets its event message as a table at stack index 1. Pushing the key and calling
// vm_get_field leaves the value of "action" on top, which is logged as "Interval" or "Timeout".
int record_action(qmVmState *L) {
    vm_push_string(L, "action");
    vm_get_field(L, 1);
    g_actions.emplace_back(vm_to_string(L, -1));
    return 0;
}

// RTLD_NOLOAD gives a handle to the copy that plugin_load_file has already mapped, so the
// looked-up functions and the freed_timers counter belong to the very plug-in instance the player
// uses.
class TimerAdapter : public ::testing::Test {
  protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    pluginhandleinfo *plugin = nullptr;
    void *lib = nullptr;
    int (*install)(uint32_t) = nullptr;
    int (*count)(int, int *) = nullptr;
    int (*fire_all)(qmVmState *) = nullptr;
    int *freed = nullptr;

    void SetUp() override {
        L = engine.state();
        const std::string path = std::string(QM_TEST_PLUGIN_DIR) + "/timer_adapter.qmp";
        uint32_t mask = 0;
        ASSERT_EQ(plugin_load_file(path.c_str(), &mask, &plugin), 0);
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(lib, nullptr);
        install = reinterpret_cast<int (*)(uint32_t)>(dlsym(lib, "timer_install"));
        count = reinterpret_cast<int (*)(int, int *)>(dlsym(lib, "timer_count"));
        fire_all = reinterpret_cast<int (*)(qmVmState *)>(dlsym(lib, "timer_fire_all"));
        freed = static_cast<int *>(dlsym(lib, "freed_timers"));
        ASSERT_TRUE(install && count && fire_all && freed);
        *freed = 0;
        event_init(L);
        g_actions.clear();
    }
    // The events are shut down first, while the adapter is still installed and its code still
    // mapped. The plug-in is unloaded last, because dlclose gives back just the reference SetUp
    // took with dlopen.
    void TearDown() override {
        event_shutdown(L);
        timer_adapter_reset();
        if (lib) dlclose(lib);
        if (plugin) plugin_unload_file(plugin);
    }
    // SetInterval or SetTimeout(id, record_action, ms) through the command itself.
    int set_timer(qmCommandFunc cmd, int id, int ms) {
        // The command goes on the stack before its three arguments. The protected call turns a
        // raised error into the returned code, so 0 means the timer was set.
        vm_push_command(L, cmd, 0);
        vm_push_number(L, id);
        vm_push_command(L, record_action, 0);
        vm_push_number(L, ms);
        return vm_protected_call(L, 3, 0, 0);
    }
    int clear_timer(qmCommandFunc cmd, int id) {
        vm_push_command(L, cmd, 0);
        vm_push_number(L, id);
        return vm_protected_call(L, 1, 0, 0);
    }
};

TEST_F(TimerAdapter, Installation) {
    // The order of the steps matters: the same call is refused before the window opens and
    // accepted after it.
    EXPECT_EQ(install(0), ERR_SETADAPTER) << "outside the start-up window";
    timer_adapter_window(1);
    EXPECT_EQ(install(1), 0);
    EXPECT_EQ(timer_adapter(), plugin_get_info(plugin));
    EXPECT_EQ(plugin_get_info(plugin)->timeradapterflags, 1u);
    // The window is still open here, so the refusal comes from flag 1 of the first installation
    // and not from the timing.
    EXPECT_EQ(install(0), ERR_SETADAPTER) << "the installed adapter forbids replacing";
    qmPluginInfo other{};
    // The zeroed info has no capability bits.
    EXPECT_EQ(host_sys_table.SetTimerAdapter(&other, 0), ERR_WRONGUSAGE) << "no timer-adapter capability";
    timer_adapter_window(0);
}

TEST_F(TimerAdapter, IntervalsAndTimeoutsRunOnItsFirings) {
    timer_adapter_window(1);
    ASSERT_EQ(install(0), 0);
    timer_adapter_window(0);
    ASSERT_EQ(set_timer(cmd_set_interval, 1, 25), 0);
    ASSERT_EQ(set_timer(cmd_set_timeout, 2, 40), 0);
    int ms = 0;
    // count returns how many timers the adapter holds and writes the period of the one at the
    // given index: 25 ms at index 0, 40 ms at index 1.
    EXPECT_EQ(count(0, &ms), 2);
    EXPECT_EQ(ms, 25);
    count(1, &ms);
    EXPECT_EQ(ms, 40);
    // Setting the timers has posted nothing to the event queue; the handlers run from the firings
    // below.
    EXPECT_EQ(event_queue_head(), nullptr);

    ASSERT_EQ(fire_all(L), 0);
    EXPECT_EQ(g_actions, (std::vector<std::string>{"Interval", "Timeout"}));
    EXPECT_EQ(*freed, 1) << "a time-out fires once: its timer is freed";
    qmidinfo gone{2, nullptr};
    qmTimer *t = nullptr;
    EXPECT_EQ(find_timeout(&gone, &t), ERR_FINDTIMEOUT);

    g_actions.clear();
    ASSERT_EQ(fire_all(L), 0);
    EXPECT_EQ(g_actions, std::vector<std::string>{"Interval"});

    // ChangeInterval: a new repeating timer of the new period replaces the old one
    qmidinfo one{1, nullptr};
    // The old timer is freed and one new timer takes its place, so freed goes from 1 to 2 while
    // the count stays at 1.
    ASSERT_EQ(interval_change(L, &one, 60), 0);
    EXPECT_EQ(count(0, &ms), 1);
    EXPECT_EQ(ms, 60);
    EXPECT_EQ(*freed, 2);
    g_actions.clear();
    ASSERT_EQ(fire_all(L), 0);
    EXPECT_EQ(g_actions, std::vector<std::string>{"Interval"});

    // Clearing frees the replacement timer, the third after the time-out's and the first
    // interval's, and a later firing finds nothing to run.
    ASSERT_EQ(clear_timer(cmd_clear_interval, 1), 0);
    EXPECT_EQ(*freed, 3);
    EXPECT_EQ(count(0, &ms), 0);
    g_actions.clear();
    ASSERT_EQ(fire_all(L), 0);
    EXPECT_TRUE(g_actions.empty());
    // a handle the player never made is ignored
    int unknown = 0;
    // The address of a local variable stands in for a timer handle; the call reports no error.
    EXPECT_EQ(host_sys_table.RunTimerHandler(L, &unknown), 0);
}

} // namespace
