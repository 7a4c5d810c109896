// A fixture for the event library's tests: the layer fixture's display and picture, the library
// opened, and helpers that call commands with tables of recording handlers.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "engine/object.h"
#include "events/buttons.h"
#include "events/event_loop.h"
#include "harness/harness.h"
#include "layers/layer_fixture.h"
#include "libs/event/event_commands.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "runtime/events.h"

namespace evtest {

inline std::vector<std::string> calls;

// A handler that records the "action" of its message table.
inline int record(qmVmState *L) {
    vm_push_string(L, "action");
    vm_get_field(L, 1);
    calls.emplace_back(vm_is_string(L, -1) ? vm_to_string(L, -1) : "?");
    return 0;
}

inline qmCommandFunc command(const char *name) {
    for (const qmCommandEntry *c = event_commands; c->name; ++c)
        if (std::string(c->name) == name) return c->func;
    return nullptr;
}

} // namespace evtest

class EventFixture : public LayerTest {
  protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    void SetUp() override {
        LayerTest::SetUp();
        errors_init();
        ASSERT_EQ(init_runtime(), 0);
        L = engine.state();
        int rc = -1;
        ASSERT_EQ(vm_run_protected(
                      L, [](qmVmState *S, void *r) { *static_cast<int *>(r) = open_event_library(S); }, &rc),
                  0);
        ASSERT_EQ(rc, 0);
        evtest::calls.clear();
    }
    void TearDown() override {
        drop_platform_events(L, -1, 0);
        while (qmBGPicButton *b = pic.buttons) {
            pic.buttons = b->next;
            button_release(L, b);
        }
        event_library_shutdown(L);
        free_library_records();
        LayerTest::TearDown();
    }

    // Pushes a table whose named fields hold the recording handler.
    void push_handlers(std::initializer_list<const char *> names) {
        vm_new_table(L);
        for (const char *n : names) {
            vm_push_string(L, n);
            vm_push_command(L, evtest::record, 0);
            vm_set_field(L, -3);
        }
    }
    // Calls the command with the arguments the pusher leaves: 0, the code it returned or the error an
    // argument reader raised. out gets the first result when there is one.
    int call(const char *name, const std::function<void()> &push_args, void **out = nullptr) {
        return qmh::protect_code(L, [&] {
            const int base = vm_get_top(L);
            vm_push_command(L, evtest::command(name), 0);
            push_args();
            const int rc = vm_call(L, vm_get_top(L) - base - 1, 1);
            if (out) *out = const_cast<void *>(vm_to_pointer(L, -1));
            vm_set_top(L, base);
            return rc;
        });
    }
    int simple(int id, int x, int y, int w, int h, std::initializer_list<const char *> handlers = {"onmousedown",
                                                                                                   "onmouseup",
                                                                                                   "onmouseover",
                                                                                                   "onmouseout"}) {
        return call("MakeButton", [&] {
            vm_push_number(L, id);
            vm_push_number(L, SIMPLEBUTTON);
            vm_push_number(L, x);
            vm_push_number(L, y);
            vm_push_number(L, w);
            vm_push_number(L, h);
            push_handlers(handlers);
        });
    }
    qmBGPicButton *button(int id) {
        qmBGPicButton *b = nullptr;
        button_find(&pic, qmidinfo{id, nullptr}, &b);
        return b;
    }
    // The queued events as "Action:id" and empties the queue.
    std::vector<std::string> take_events() {
        std::vector<std::string> out;
        for (qmEvent *e = event_queue_head(); e; e = e->next)
            out.push_back(std::string(e->action) + ":" + std::to_string(e->object_id.id));
        event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
        return out;
    }
    void move_to(int x, int y) {
        d->last_mouse_x = x;
        d->last_mouse_y = y;
        ASSERT_EQ(buttons_hover_pass(L, d), 0);
    }
};
