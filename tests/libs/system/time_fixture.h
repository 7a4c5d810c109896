// The system library with the timer thread running (the waits need it), TZ pinned to UTC around every
// test, and a way to call commands with arguments the harness's plain values cannot express: handles
// (light userdata) and tables.
#pragma once
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libs/system/timers.h"
#include "os/qmos_timer.h"
#include "system_fixture.h"

struct TimeLib : SystemLib {
    void SetUp() override {
        set_zone("UTC");
        SystemLib::SetUp();
        qmos_set_event_hooks(nullptr);
        ASSERT_EQ(qmos_timers_init(), 0);
        ASSERT_EQ(qmos_start_timer_thread(), 0);
    }
    void TearDown() override {
        free_all_timers(e.state());
        qmos_stop_timer_thread();
        qmos_timers_free();
        qmos_set_event_hooks(nullptr);
        qmos_set_timer_clock(nullptr);
        object_registry_reset();
        set_zone("UTC");
        SystemLib::TearDown();
    }
    static void set_zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

    using Pusher = std::function<void(qmVmState *)>;
    using Reader = std::function<void(qmVmState *, int first)>;

    // Calls the global command (lower-case name) with what push leaves on the stack, protected as a
    // script's call is; on success read sees the results from stack index `first` on. Returns the code.
    int invoke(const char *name, const Pusher &push, const Reader &read = {}) {
        struct Job {
            const char *name;
            const Pusher *push;
            const Reader *read;
            int code;
        } job{name, &push, &read, 0};
        qmVmState *L = e.state();
        const int base = vm_get_top(L);
        script_end_flag = false;
        const int run = vm_run_protected(
            L,
            [](qmVmState *L, void *d) {
                auto *j = static_cast<Job *>(d);
                vm_check_stack(L, 8);
                vm_push_string(L, j->name);
                vm_get_field(L, VM_GLOBALS_INDEX);
                const int fn = vm_get_top(L);
                (*j->push)(L);
                j->code = vm_protected_call(L, vm_get_top(L) - fn, -1, 0);
                if (!j->code && *j->read) (*j->read)(L, fn);
            },
            &job);
        vm_set_top(L, base);
        return run ? run : job.code;
    }

    // StartTimer(Nil, elapse): the handle of the new timer.
    void *new_handle_timer(int elapse) {
        void *handle = nullptr;
        const int code = invoke(
            "starttimer",
            [&](qmVmState *L) {
                vm_push_nil(L);
                vm_push_number(L, elapse);
            },
            [&](qmVmState *L, int first) { handle = vm_to_userdata(L, first); });
        EXPECT_EQ(code, 0);
        return handle;
    }

    // A list from index 0: numbers are ids, null-free pointers handles.
    struct Item {
        double id;
        void *handle;
    };
    static void push_list(qmVmState *L, const std::vector<Item> &items) {
        vm_new_table(L);
        int i = 0;
        for (const Item &it : items) {
            if (it.handle)
                vm_push_pointer(L, it.handle);
            else
                vm_push_number(L, it.id);
            vm_direct_set_index(L, -2, i++);
        }
    }
    // The list at idx from index 0 up to the first nil; a handle reads as its address.
    static std::vector<Item> read_list(qmVmState *L, int idx) {
        std::vector<Item> out;
        for (int i = 0;; i++) {
            vm_direct_get_index(L, idx, i);
            const int t = vm_type(L, -1);
            if (t == QM_TNIL) break;
            out.push_back(t == QM_TLIGHTUSERDATA ? Item{0, vm_to_userdata(L, -1)}
                                                 : Item{vm_to_number(L, -1), nullptr});
            vm_set_top(L, -2);
        }
        vm_set_top(L, -2);
        return out;
    }
    // The number fields of the table at idx.
    static std::map<std::string, double> read_fields(qmVmState *L, int idx) {
        std::map<std::string, double> out;
        vm_push_nil(L);
        while (vm_next(L, idx)) {
            if (vm_type(L, -2) == QM_TSTRING && vm_type(L, -1) == QM_TNUMBER)
                out[vm_to_string(L, -2)] = vm_to_number(L, -1);
            vm_set_top(L, -2);
        }
        return out;
    }
};

inline bool operator==(const TimeLib::Item &a, const TimeLib::Item &b) {
    return a.id == b.id && a.handle == b.handle;
}
