// Label events: clicks and keys that jump to labels named after them, the ALL switches, enabling and
// disabling records, hover labels on every pass, and WhileMouseOn leaving when the pointer leaves.
#include "engine/vm.h"
#include "event_test_fixture.h"
#include "events/labels.h"

namespace {

// Checks how queued clicks, queued keys and the pointer position become jumps to script labels. A
// typical test stores a table of label names and positions in the VM registry, makes records
// through the library's commands, posts platform events and runs a pass, which queues label events
// whose value1 is the jump target. Reading the targets empties the event queue, but platform
// events that matched nothing stay for the next pass, so tests drop them between steps.
class Labels : public EventFixture {
  protected:
    void TearDown() override {
        // The hover test installs its own wait function in this global; it is cleared so that
        // later tests don't call it.
        event_builtin_wait = nullptr;
        EventFixture::TearDown();
    }
    // The script's label table: lower-case names and code positions.
    void set_labels(std::initializer_list<std::pair<const char *, int>> labels) {
        vm_push_string(L, "labels");
        vm_new_table(L);
        for (const auto &[name, pos] : labels) {
            vm_push_string(L, name);
            vm_push_number(L, pos);
            vm_direct_set(L, -3);
        }
        vm_direct_set(L, VM_REGISTRY_INDEX);
    }
    int run(const char *name, std::initializer_list<double> args) {
        return call(name, [&] {
            for (double a : args) vm_push_number(L, a);
        });
    }
    // Runs the label pass over what is queued; the jump targets of the label events it made.
    std::vector<int> pass() {
        lock_platform_events();
        // EXPECT and not ASSERT: a fatal check returns early, which would leave the lock held, and
        // it cannot be used in a function that returns a value.
        EXPECT_EQ(label_pass(L), 0);
        unlock_platform_events();
        return targets();
    }
    std::vector<int> targets() {
        std::vector<int> out;
        for (qmEvent *e = event_queue_head(); e; e = e->next)
            if (e->type == EVENT_LABEL) out.push_back(e->value1);
        event_purge_queued(L, EVENT_PURGE_ALL, nullptr);
        return out;
    }
    // Reads index 0, 1, 2 and so on until there is no record. The records stay queued, so counting
    // doesn't disturb a later pass.
    int queued_platform() {
        int n = 0;
        qmPlatformEventRecord r{};
        while (get_platform_event(L, n, &r, 0)) ++n;
        return n;
    }
    void click(int x, int y, int type = PLATFORM_EVENT_LEFT_BUTTON) {
        post_platform_event(d, type, x, y, 1, nullptr);
    }
    void key(int code) { post_platform_event(d, PLATFORM_EVENT_KEY, 1, 0, code, nullptr); }
};

TEST_F(Labels, ClickJumpsOnlyWhenTheLabelExists) {
    ASSERT_EQ(run("CreateButton", {3, 10, 10, 50, 50}), 0);
    click(20, 20);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(queued_platform(), 1) << "without the label the click stays an ordinary event";

    set_labels({{"onbuttonclick3", 42}});
    click(60, 60); // outside: stays
    // The 42 comes from the first click at 20,20, still queued from the pass that had no label;
    // the one at 60,60 is left over.
    EXPECT_EQ(pass(), std::vector<int>{42});
    EXPECT_EQ(queued_platform(), 1) << "the matching click and everything before it are consumed";
    drop_platform_events(L, -1, 0);

    // dispatch of the label event asks the engine for the jump
    click(20, 20);
    lock_platform_events();
    ASSERT_EQ(label_pass(L), 0);
    unlock_platform_events();
    EXPECT_EQ(dispatch_events(L, nullptr), -1);
}

TEST_F(Labels, AllSwitchEventCodeAndDisabling) {
    set_labels({{"onbuttonclick3", 42}, {"onbuttonclickall", 77}, {"onbuttonrightclick3", 5}});
    ASSERT_EQ(run("CreateButton", {3, 10, 10, 50, 50}), 0);
    ASSERT_EQ(run("EnableEvent", {LABEL_CLICK_ALL, 0}), 0);
    click(20, 20);
    // Both labels exist, yet with the ALL record enabled the click goes to 77 and not to 42, while
    // the event code still names button 3.
    EXPECT_EQ(pass(), std::vector<int>{77});
    EXPECT_EQ(label_event_code(), 3);
    ASSERT_EQ(run("DisableEvent", {LABEL_CLICK_ALL, 0}), 0);

    ASSERT_EQ(run("DisableEvent", {LABEL_CLICK, 3}), 0);
    click(20, 20);
    EXPECT_TRUE(pass().empty());
    drop_platform_events(L, -1, 0);
    click(20, 20, PLATFORM_EVENT_RIGHT_BUTTON);
    EXPECT_EQ(pass(), std::vector<int>{5}) << "only the click record was disabled";
    ASSERT_EQ(run("EnableEvent", {LABEL_CLICK, 3}), 0);
    click(20, 20);
    EXPECT_EQ(pass(), std::vector<int>{42});

    ASSERT_EQ(run("ModifyButton", {3, 100, 100, 120, 120}), 0);
    click(20, 20);
    EXPECT_TRUE(pass().empty());
    drop_platform_events(L, -1, 0);
    ASSERT_EQ(run("RemoveButton", {3}), 0);
    // 110,110 lies in the moved button, so the silence here is due to the removal and not to the
    // position.
    click(110, 110);
    EXPECT_TRUE(pass().empty());
}

TEST_F(Labels, KeyLabelsMatchNamesButNeverQualifiers) {
    set_labels({{"onkeydown1", 11}, {"onkeydown2", 12}, {"onkeydown3", 13}});
    ASSERT_EQ(call("CreateKeyDown", [&] { vm_push_number(L, 1), vm_push_string(L, "esc"); }), 0);
    ASSERT_EQ(call("CreateKeyDown", [&] { vm_push_number(L, 2), vm_push_string(L, "LSHIFT"); }), 0);
    ASSERT_EQ(call("CreateKeyDown", [&] { vm_push_number(L, 3), vm_push_string(L, "A"); }), 0);
    key(306); // left shift
    key(275); // Escape
    key('a');
    // Label 12 is missing though record 2 names the left shift and its key was posted; the pass
    // still consumes that event with the others.
    EXPECT_EQ(pass(), (std::vector<int>{11, 13}));
    EXPECT_EQ(label_last_key(), 'a');
    EXPECT_EQ(queued_platform(), 0);

    ASSERT_EQ(call("ModifyKeyDown", [&] { vm_push_number(L, 1), vm_push_string(L, "F1"); }), 0);
    key(275);
    key(261);
    EXPECT_EQ(pass(), std::vector<int>{11});
    ASSERT_EQ(run("RemoveKeyDown", {1}), 0);
    key(261);
    EXPECT_TRUE(pass().empty());
    drop_platform_events(L, -1, 0);
}

TEST_F(Labels, HoverLabelsTriggerOnEveryPassAndWhileMouseOnLeaves) {
    set_labels({{"onbuttonover4", 9}});
    ASSERT_EQ(run("CreateButton", {4, 0, 0, 30, 30}), 0);
    d->last_mouse_x = d->last_mouse_y = 10;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(hover_label_pass(L), 0);
        EXPECT_EQ(targets(), std::vector<int>{9}) << "pass " << i;
    }
    ASSERT_NE(label_hover_record(), nullptr);

    // the wait moves the pointer out: WhileMouseOn returns
    static displayarrayinfo *display;
    // A static variable lets the lambda reach the display without a capture.
    display = d;
    event_builtin_wait = [](qmVmState *, int) {
        display->last_mouse_x = 90;
        return 0;
    };
    EXPECT_EQ(call("WhileMouseOn", [] {}), 0);
    EXPECT_EQ(d->last_mouse_x, 90);

    // Puts the pointer back over the button, so the next WhileMouseOn returns for lack of a record
    // and not because of the position.
    d->last_mouse_x = 10;
    ASSERT_EQ(call("BreakWhileMouseOn", [] {}), 0);
    EXPECT_EQ(label_hover_record(), nullptr);
    EXPECT_EQ(call("WhileMouseOn", [] {}), 0) << "no hover record: returns at once";
}

TEST_F(Labels, JumpDistanceIsTakenFromTheCallPosition) {
    set_labels({{"onbuttonclick1", 120}});
    ASSERT_EQ(run("CreateButton", {1, 0, 0, 99, 99}), 0);
    int rc = 0;
    click(5, 5);
    lock_platform_events();
    ASSERT_EQ(label_pass(L), 0);
    unlock_platform_events();
    vm_call_position = 20;
    // The lambda itself returns 0, so protect_code reports a raised error, while rc keeps the
    // command's own -1, the request to jump.
    ASSERT_EQ(qmh::protect_code(L, [&] { return rc = evtest::command("CheckEvent")(L), 0; }), 0);
    EXPECT_EQ(rc, -1);
    // Label position 120 less call position 20 gives 100.
    EXPECT_EQ(vm_jump_distance, 100);
    drop_platform_events(L, -1, 0);
}

} // namespace
