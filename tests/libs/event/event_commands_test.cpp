// The event library's own commands: key arguments and qualifiers, joysticks on virtual devices,
// handler installation and removal, the event caches, the modal lock, waiting for a click, and the
// message port commands with and without an IPC adapter.
#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/errarg.h"
#include "event_test_fixture.h"
#include "events/event_posting.h"
#include "libs/event/event_input.h"
#include "libs/event/ipc.h"
#include "os/qmos_timer.h"
#include "platform/qmos_joystick.h"
#include "platform/qmos_platform.h"
#include "plugins/host_hooks.h"

namespace {

class Commands : public EventFixture {
  protected:
    void TearDown() override {
        host_flags.modal_forbidden = 0;
        event_builtin_wait = nullptr;
        EventFixture::TearDown();
    }
    // Pushes the texts in order as the command's arguments and hands back the error code of the
    // call, not its result; result() below serves for values.
    int text_call(const char *name, std::initializer_list<const char *> texts) {
        return call(name, [&] {
            for (const char *t : texts) vm_push_string(L, t);
        });
    }
    // Calls a command for one number. It runs inside protect_code, so a raised script error fails
    // the expectation and does not leave through the test.
    double result(const char *name, const std::function<void()> &args) {
        // Stays -99 if the call raises an error, a value that no caller here expects.
        double v = -99;
        EXPECT_EQ(qmh::protect_code(L,
                                    [&] {
                                        // The top before the command is pushed. With two arguments
                                        // the top becomes base + 3, and taking off base and the
                                        // command's own slot gives the count of 2.
                                        const int base = vm_get_top(L);
                                        vm_push_command(L, evtest::command(name), 0);
                                        args();
                                        vm_call(L, vm_get_top(L) - base - 1, 1);
                                        v = vm_to_number(L, -1);
                                        // Drops the result, so that calls in a row do not pile up
                                        // on the stack.
                                        vm_set_top(L, base);
                                        return 0;
                                    }),
                  0);
        return v;
    }
};

TEST_F(Commands, IsKeyDownArgumentsQualifiersAndRawStates) {
    // Space, the empty text, a control character, a two-byte UTF-8 character, a name with a letter
    // too many and an unknown name: each must be refused, not read as a key that is up.
    struct Bad {
        const char *key;
    } bad[] = {{" "}, {""}, {"\x7f"}, {"\xc3\xa9"}, {"LSHIFTX"}, {"notakey"}};
    for (const Bad &b : bad) EXPECT_EQ(text_call("IsKeyDown", {b.key}), ERR_WRONGUSAGE) << "'" << b.key << "'";

    auto down = [&](const char *key, bool raw = false) {
        return result("IsKeyDown", [&] {
            vm_push_string(L, key);
            if (raw) vm_push_boolean(L, 1);
        });
    };
    EXPECT_EQ(down("a"), 0);
    EXPECT_EQ(down("any"), 0);
    // The state table is indexed by key code, and for a plain character that is the character
    // itself.
    d->key_states['a'] = 1;
    EXPECT_EQ(down("a"), 1);
    EXPECT_EQ(down("ANY"), 1);
    // Key names match in either case, as "ANY" shows, but 'A' is 65 and only entry 97 is set.
    EXPECT_EQ(down("A"), 0) << "one character is its own code";
    d->key_states[275] = 1;
    EXPECT_EQ(down("esc"), 1);

    // LSHIFT answers from the qualifiers (bit 16 with bit 31), with raw from the raw table
    d->last_qualifiers = 0x00010000u;
    EXPECT_EQ(down("LSHIFT"), 0) << "bit 31 is part of the mask";
    d->last_qualifiers = 0x80010000u;
    d->open = 0; // the memory back end keeps no qualifiers: the record's own word answers
    EXPECT_EQ(down("LSHIFT"), 1);
    EXPECT_EQ(down("RSHIFT"), 0);
    EXPECT_EQ(down("LSHIFT", true), 0);
    // Raw states share the array with the normal ones and begin at DISPLAY_KEY_CODES; entry 306 of
    // that part answers for LSHIFT.
    d->key_states[DISPLAY_KEY_CODES + 306] = 1;
    EXPECT_EQ(down("lshift", true), 1);
    // Opened again before the button is made and the remaining commands run.
    d->open = 1;

    // ResetKeyStates clears the key states and the mouse buttons, the display's and its buttons' presses
    ASSERT_EQ(simple(1, 0, 0, 10, 10), 0);
    // Sets a press in the button and one in the display, which the single ResetKeyStates call must
    // clear together with the key states set above.
    button(1)->pressed[MOUSE_MIDDLE] = 1;
    d->left_button = 1;
    ASSERT_EQ(call("ResetKeyStates", [] {}), 0);
    EXPECT_EQ(down("any"), 0);
    EXPECT_EQ(down("lshift", true), 0);
    EXPECT_EQ(d->left_button, 0);
    EXPECT_EQ(button(1)->pressed[MOUSE_MIDDLE], 0);
}

TEST_F(Commands, JoysticksOnAVirtualDevice) {
    // SDL reads this hint when the joystick subsystem starts, so it has to be set before the init
    // call.
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "0");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    qmos_free_joysticks();
    int base = 0;
    // base is the number of joysticks the machine already has. Ports count from 0, so the virtual
    // device attached next is expected at port base.
    ASSERT_EQ(qmos_count_joysticks(&base), 0);
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_ARCADE_STICK, 2, 6, 1);
    ASSERT_GE(index, 0) << SDL_GetError();
    // Forgets the devices found so far, so that the next count looks again and meets the new one.
    qmos_free_joysticks();
    EXPECT_EQ(result("CountJoysticks", [] {}), base + 1); // discovery opens the device
    // SDL finds a joystick by instance id only while it is open, so a non-null result also proves
    // that CountJoysticks opened it.
    SDL_Joystick *j = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
    ASSERT_NE(j, nullptr);
    // Both axes at their positive end mean right and down, as SDL's y axis grows downwards.
    SDL_JoystickSetVirtualAxis(j, 0, 32767);
    SDL_JoystickSetVirtualAxis(j, 1, 32767);
    SDL_JoystickSetVirtualButton(j, 0, 1);
    SDL_JoystickSetVirtualButton(j, 2, 1);
    // Builds the argument pusher for a call: the port, then any extra numbers. extra is captured
    // by value because the returned lambda outlives this call's parameter.
    auto port = [&](std::initializer_list<double> extra) {
        return [&, extra] {
            vm_push_number(L, base);
            for (double v : extra) vm_push_number(L, v);
        };
    };
    EXPECT_EQ(result("JoyDir", port({})), QMOS_JOY_DOWNRIGHT);
    EXPECT_EQ(result("JoyFire", port({})), 1);
    EXPECT_EQ(result("JoyFire", port({2})), 0);
    EXPECT_EQ(result("JoyFire", port({3})), 1);
    // Button arguments count from 1, and 0 asks for all as a bit mask: SDL buttons 0 and 2 are
    // held, so 1 + 4 = 5. Arguments 2 and 3 above read SDL buttons 1 and 2.
    EXPECT_EQ(result("JoyFire", port({0})), 5);
    EXPECT_EQ(call("JoyFire", port({33})), ERR_WRONGUSAGE);
    EXPECT_EQ(call("JoyFire", port({-1})), ERR_WRONGUSAGE);
    EXPECT_EQ(call("JoyDir", [&] { vm_push_number(L, base + 1); }), ERR_NOJOYATPORT);
    // The joysticks are released while the device and SDL's subsystem still exist; detaching and
    // quitting come after.
    qmos_free_joysticks();
    SDL_JoystickDetachVirtual(index);
    SDL_QuitSubSystem(SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER);
}

TEST_F(Commands, InstallEventHandlerRemovesPurgesAndLeavesNilAlone) {
    const int keydown = display_handler_index("onkeydown");
    // Calls the command with a table of one entry. The number 0 removes a handler, a function
    // installs one, and a string is the wrong type.
    auto install = [&](const char *name, int kind) { // 0 number, 1 function, 2 string
        return call("InstallEventHandler", [&] {
            vm_new_table(L);
            vm_push_string(L, name);
            if (kind == 0) vm_push_number(L, 0);
            else if (kind == 1) vm_push_command(L, evtest::record, 0);
            else vm_push_string(L, "x");
            vm_set_field(L, -3);
        });
    };
    ASSERT_EQ(install("onkeydown", 1), 0);
    // The slot keeps a registry reference to the function; -1 marks an empty slot.
    const int ref = d->handlers[keydown].func_ref;
    ASSERT_GE(ref, 0);
    // a queued key event that uses the handler
    post_platform_event(d, PLATFORM_EVENT_KEY, 1, 0, 'q', nullptr);
    ASSERT_EQ(collect_events(L, 0), 0);
    ASSERT_NE(event_queue_head(), nullptr);

    // A refused table must leave the handlers installed earlier as they were.
    ASSERT_EQ(install("onmouseup", 2), ERR_FUNCEXPECTED);
    EXPECT_EQ(d->handlers[keydown].func_ref, ref);
    ASSERT_EQ(call("InstallEventHandler", [&] { vm_new_table(L); }), 0) << "Nil leaves every slot alone";
    EXPECT_EQ(d->handlers[keydown].func_ref, ref);
    // The event queued for onkeydown also survives the empty table, so the purge checked below
    // comes from the removal alone.
    ASSERT_NE(event_queue_head(), nullptr);

    ASSERT_EQ(install("onkeydown", 0), 0);
    EXPECT_EQ(d->handlers[keydown].func_ref, -1);
    EXPECT_EQ(event_queue_head(), nullptr) << "its queued events are purged";

    EXPECT_EQ(call("InstallEventHandler", [&] { vm_push_number(L, 1); }), ERR_TABEXPECTED);

    // closewindow sets the close-handled word; user data goes to every changed slot
    ASSERT_EQ(call("InstallEventHandler", [&] {
                  vm_new_table(L);
                  vm_push_string(L, "closewindow");
                  vm_push_command(L, evtest::record, 0);
                  vm_set_field(L, -3);
                  // User data is the argument after the table.
                  vm_push_string(L, "data");
              }),
              0);
    const int close = display_handler_index("closewindow");
    EXPECT_EQ(d->close_handled, 1);
    EXPECT_GE(d->handlers[close].data_ref, 0);
    // Removing the handler gives up its user data too, and the close-handled word goes back to 0.
    ASSERT_EQ(install("closewindow", 0), 0);
    EXPECT_EQ(d->close_handled, 0);
    EXPECT_EQ(d->handlers[close].data_ref, -1);
}

// The shared tick keeps the loop polling while any of the four network handlers is installed.
TEST_F(Commands, NetworkHandlersHoldTheTickWhileAnyIsInstalled) {
    // Changes several slots in one call: true installs the recorder, false passes the number 0 and
    // so removes the handler.
    auto install = [&](std::initializer_list<std::pair<const char *, bool>> slots) {
        return call("InstallEventHandler", [&] {
            vm_new_table(L);
            for (const auto &[name, function] : slots) {
                vm_push_string(L, name);
                if (function) vm_push_command(L, evtest::record, 0);
                else vm_push_number(L, 0);
                vm_set_field(L, -3);
            }
        });
    };
    auto ticking = [] {
        // The shared tick is an interval with a fixed identity, kind 0 and pointer value 1. The
        // pointer is only compared as a key here and must match the one the event code uses.
        const qmidinfo tick{0, reinterpret_cast<void *>(1)};
        qmTimer *t = nullptr;
        return find_interval(&tick, &t) == 0 && t != nullptr;
    };
    ASSERT_EQ(qmos_start_timer_thread(), 0);
    // A failed ASSERT returns from the test body at once; the destructor stops the timer thread on
    // that path too.
    struct Stop {
        ~Stop() { qmos_stop_timer_thread(); }
    } stop;
    EXPECT_FALSE(ticking());
    ASSERT_EQ(install({{"onmousedown", true}}), 0);
    EXPECT_FALSE(ticking()) << "not for other handlers";
    ASSERT_EQ(install({{"onconnect", true}}), 0);
    EXPECT_TRUE(ticking());
    // One call adds a network handler and removes another, so the tick has to follow what is
    // installed after the whole table and not the single removal.
    ASSERT_EQ(install({{"onreceiveudpdata", true}, {"onconnect", false}}), 0);
    EXPECT_TRUE(ticking()) << "one network handler is left";
    ASSERT_EQ(install({{"onreceiveudpdata", false}}), 0);
    EXPECT_FALSE(ticking());
}

std::vector<std::vector<intptr_t>> g_attribute_calls; // platform data, then the tag pairs
// Flattens a call into one vector, the window data followed by tag and value in turn. The list
// ends at a tag of 0 or may be null.
void record_attributes(void *data, const qmTagItem *tags) {
    std::vector<intptr_t> call{intptr_t(data)};
    for (; tags && tags->tag; ++tags) call.insert(call.end(), {tags->tag, tags->value});
    g_attribute_calls.push_back(call);
}

// A display adapter's window learns the close-handled word whenever InstallEventHandler ran on a display
// it has a window of.
TEST_F(Commands, CloseHandledGoesToTheDisplayAdapter) {
    qmPluginInfo info;
    std::memset(&info, 0, sizeof info);
    info.capabilities = PLUGINCAPS_DISPLAYADAPTER;
    info.SetDisplayAttributes = reinterpret_cast<qmPluginFunc>(record_attributes);
    // The adapter is installed between the opening and the closing of its installation window.
    display_adapter_window(1);
    ASSERT_EQ(install_display_adapter(&info, 0, nullptr), 0);
    display_adapter_window(0);
    g_attribute_calls.clear();
    auto install = [&](const char *name, bool function) {
        return call("InstallEventHandler", [&] {
            vm_new_table(L);
            vm_push_string(L, name);
            if (function) vm_push_command(L, evtest::record, 0);
            else vm_push_number(L, 0);
            vm_set_field(L, -3);
        });
    };
    int window = 0;
    void *const own = d->platform_data; // the memory back end's, freed with the display
    d->platform_data = &window;
    ASSERT_EQ(install("closewindow", true), 0);
    ASSERT_EQ(install("onkeydown", true), 0);
    ASSERT_EQ(install("closewindow", false), 0);
    const intptr_t w = intptr_t(&window);
    // The middle entry comes from onkeydown: that install does not touch closewindow, yet the
    // adapter is told the unchanged 1 again. The last entry carries 0 after the removal.
    EXPECT_EQ(g_attribute_calls, (std::vector<std::vector<intptr_t>>{{w, 1, 1}, {w, 1, 1}, {w, 1, 0}}));
    d->platform_data = nullptr; // no window: nothing to tell
    g_attribute_calls.clear();
    ASSERT_EQ(install("closewindow", true), 0);
    EXPECT_TRUE(g_attribute_calls.empty());
    // Put back before the fixture frees the display, which would otherwise lose the back end's
    // data.
    d->platform_data = own;
    display_adapters_reset();
}

// LeftMouseQuit, EscapeQuit and CtrlCQuit switch the platform's quit switches that posted input obeys:
// switched on, the press ends the script; switched off, it is plain input.
TEST_F(Commands, QuitSwitchCommands) {
    // a, b, c and down fill the fields a to d of the adapter input; the key cases carry the key
    // code in a.
    struct Case {
        const char *command;
        int code, a, b, c, down;
    } cases[] = {
        {"EscapeQuit", ADAPTER_KEY, 275, 1, 0, 0},
        {"CtrlCQuit", ADAPTER_KEY, 'c', 1, 0x00400000, 0},
        {"LeftMouseQuit", ADAPTER_MOUSE, 3, 4, 1, 1},
    };
    // Posted input asks this hook about quitting. The test points it at the platform's own check
    // and restores the old one at the end.
    auto saved = event_quit_key;
    event_quit_key = qmos_quit_key;
    for (const Case &c : cases) {
        qmAdapterInput in{};
        in.display = d->platform_data;
        in.a = c.a, in.b = c.b, in.c = c.c, in.d = c.down;
        // Off comes first, so the same input must pass without raising the end flag before it
        // raises it with the switch on.
        for (int on : {0, 1}) {
            ASSERT_EQ(call(c.command, [&] { vm_push_boolean(L, on); }), 0);
            ASSERT_EQ(post_adapter_event(L, c.code, &in), 0);
            EXPECT_EQ(event_end_flag(), on) << c.command;
            // Cleared after each post, or a quit seen once would make the next switched-off round
            // fail.
            event_set_end_flag(0);
        }
        drop_platform_events(L, -1, 0);
    }
    qmos_set_quit_key(nullptr, 4, 1); // Ctrl-C quits by default
    event_quit_key = saved;
}

TEST_F(Commands, FreeEventCacheDropsPlatformAndScriptEvents) {
    ASSERT_EQ(call("InstallEventHandler", [&] {
                  vm_new_table(L);
                  vm_push_string(L, "onmousedown");
                  vm_push_command(L, evtest::record, 0);
                  vm_set_field(L, -3);
              }),
              0);
    // This press is collected into the script queue and the next one stays in the platform queue,
    // so both hold something when the cache is freed.
    post_platform_event(d, PLATFORM_EVENT_LEFT_BUTTON, 1, 1, 1, nullptr);
    ASSERT_EQ(collect_events(L, 0), 0);
    post_platform_event(d, PLATFORM_EVENT_LEFT_BUTTON, 1, 1, 1, nullptr);
    ASSERT_NE(event_queue_head(), nullptr);
    ASSERT_EQ(call("FreeEventCache", [] {}), 0);
    EXPECT_EQ(event_queue_head(), nullptr);
    qmPlatformEventRecord r{};
    // Returns 0 when there is no event at the index, so 0 at index 0 means the platform queue is
    // empty.
    EXPECT_EQ(get_platform_event(L, 0, &r, 0), 0);
}

TEST_F(Commands, ModalLockRefusesEveryWaitingCommand) {
    // With the lock set, the commands return the error straight away and never get as far as
    // waiting.
    host_flags.modal_forbidden = 1;
    for (const char *name : {"WaitLeftMouse", "WaitRightMouse", "WaitMidMouse", "WhileMouseDown",
                             "WhileRightMouseDown", "WhileKeyDown", "WhileMouseOn"})
        EXPECT_EQ(call(name, [] {}), ERR_FORBIDMODAL) << name;
    EXPECT_EQ(text_call("WaitKeyDown", {"a"}), ERR_FORBIDMODAL);
}

TEST_F(Commands, WaitLeftMouseReturnsAfterAClickAndDropsWhatCame) {
    // The hook is a plain function pointer, so its lambda cannot capture; statics carry the
    // display and the step, and are set afresh on each run.
    static displayarrayinfo *display;
    static int step;
    display = d;
    step = 0;
    // each wait moves the click on by one step and posts an event that the wait must drop
    event_builtin_wait = [](qmVmState *, int) {
        // Step 1 is up, step 2 down and step 3 up again. The command returns only after the
        // release, hence three waits.
        display->left_button = ++step == 2 ? 1 : 0;
        post_platform_event(display, PLATFORM_EVENT_KEY, 1, 0, 'k', nullptr);
        return 0;
    };
    ASSERT_EQ(call("WaitLeftMouse", [] {}), 0);
    EXPECT_EQ(step, 3) << "up, down, up";
    qmPlatformEventRecord r{};
    // Each of the three waits posted a key event, and none may be left.
    EXPECT_EQ(get_platform_event(L, 0, &r, 0), 0);
}

// WhileMouseDown and WhileRightMouseDown block while their button is held and leave what came meanwhile
// queued.
TEST_F(Commands, WhileMouseDownWaitsForTheReleaseAndKeepsWhatCame) {
    static displayarrayinfo *display;
    static int step;
    // Points at the state of the button under test, so one hook serves both commands.
    static int *held;
    display = d;
    event_builtin_wait = [](qmVmState *, int) {
        post_platform_event(display, PLATFORM_EVENT_KEY, 1, 0, 'k', nullptr);
        // The third wait releases the button after posting its event, which makes three events for
        // three waits.
        if (++step == 3) *held = 0;
        return 0;
    };
    const struct {
        const char *command;
        int *state;
    } cases[] = {{"WhileMouseDown", &d->left_button}, {"WhileRightMouseDown", &d->right_button}};
    for (const auto &c : cases) {
        step = 0;
        held = c.state;
        *c.state = 1;
        d->middle_button = 1; // another button held changes nothing
        ASSERT_EQ(call(c.command, [] {}), 0) << c.command;
        EXPECT_EQ(step, 3) << c.command;
        // Counts by a rising index without taking events out; if each read removed its event, the
        // index would skip some and the count would come out as 2.
        int queued = 0;
        qmPlatformEventRecord r{};
        while (get_platform_event(L, queued, &r, 0)) ++queued;
        EXPECT_EQ(queued, 3) << c.command;
        // Empties the queue so that the second case counts only its own events.
        drop_platform_events(L, -1, 0);
    }
    d->middle_button = 0;
    ASSERT_EQ(call("WhileMouseDown", [] {}), 0) << "up: returns at once";
    // step still holds 3 from the last case, so an unchanged value proves that the wait hook did
    // not run.
    EXPECT_EQ(step, 3);
}

// A quick click that the platform drains in one pump leaves the button state up; its queued press still
// ends the wait. A press queued before the wait began does not.
TEST_F(Commands, WaitLeftMouseSeesAClickDrainedInOnePump) {
    static displayarrayinfo *display;
    static int step;
    display = d;
    step = 0;
    // A whole click from before the wait, press and release. If it counted, the command would
    // return before step 2.
    post_platform_event(d, PLATFORM_EVENT_LEFT_BUTTON, 1, 1, 1, nullptr);
    post_platform_event(d, PLATFORM_EVENT_LEFT_BUTTON, 1, 1, 0, nullptr);
    event_builtin_wait = [](qmVmState *, int) {
        if (++step == 2) {
            // A press of another button comes first in the same batch and must not be taken for
            // the left one.
            post_platform_event(display, PLATFORM_EVENT_RIGHT_BUTTON, 5, 5, 1, nullptr);
            post_platform_event(display, PLATFORM_EVENT_LEFT_BUTTON, 5, 5, 1, nullptr);
            post_platform_event(display, PLATFORM_EVENT_LEFT_BUTTON, 5, 5, 0, nullptr);
        }
        // Keeps the state up during the queued click, so only the queue can reveal it. If the wait
        // missed it, the press at step 6 would still let the command return, and the check on step
        // would fail without hanging the test.
        display->left_button = step == 6; // a late real press ends a wait that missed the click
        return 0;
    };
    ASSERT_EQ(call("WaitLeftMouse", [] {}), 0);
    EXPECT_EQ(step, 2) << "the click of step 2 ends the wait";
    qmPlatformEventRecord r{};
    EXPECT_EQ(get_platform_event(L, 0, &r, 0), 0);
}

// The same for a key stroke drained in one pump: only the waited key's press ends the wait.
TEST_F(Commands, WaitKeyDownSeesAStrokeDrainedInOnePump) {
    static displayarrayinfo *display;
    static int step;
    display = d;
    step = 0;
    event_builtin_wait = [](qmVmState *, int) {
        ++step;
        // The press of another key must not end the wait, or step would be 2.
        if (step == 2) post_platform_event(display, PLATFORM_EVENT_KEY, 1, 0, 'b', nullptr);
        if (step == 3) {
            post_platform_event(display, PLATFORM_EVENT_KEY, 1, 0, 'a', nullptr);
            post_platform_event(display, PLATFORM_EVENT_KEY, 0, 0, 'a', nullptr);
        }
        // As with the mouse, the state stays up while the stroke is queued, and the late press at
        // step 6 only keeps a failing wait from hanging.
        display->key_states['a'] = step == 6;
        return 0;
    };
    ASSERT_EQ(text_call("WaitKeyDown", {"a"}), 0);
    EXPECT_EQ(step, 3) << "the stroke of step 3 ends the wait";
}

TEST_F(Commands, MessagePortsWithoutAndWithAnAdapter) {
    // With no adapter a valid name fails with the port error, while malformed arguments are still
    // reported as wrong usage.
    EXPECT_EQ(text_call("CreatePort", {"mine"}), ERR_CREATEPORT);
    EXPECT_EQ(text_call("CreatePort", {std::string(128, 'p').c_str()}), ERR_WRONGUSAGE);
    EXPECT_EQ(text_call("SendMessage", {"other", "open", "a"}), ERR_FINDPORT);
    // The command word travels unquoted and the arguments in double quotes, so a space or nothing
    // in the first and a quote inside the second are refused.
    EXPECT_EQ(text_call("SendMessage", {"other", "open now"}), ERR_WRONGUSAGE);
    EXPECT_EQ(text_call("SendMessage", {"other", ""}), ERR_WRONGUSAGE);
    EXPECT_EQ(text_call("SendMessage", {"other", "open", "say \"hi\""}), ERR_WRONGUSAGE);

    // The adapter functions are plain pointers without captures, so they report through statics;
    // the unary plus turns each lambda into such a pointer.
    static std::string sent, port_name;
    static int sent_len;
    static int frees;
    qmPluginInfo info{};
    info.capabilities = PLUGINCAPS_IPCADAPTER;
    info.CreateIPCPort = reinterpret_cast<qmPluginFunc>(+[](const char *name, int) -> void * {
        port_name = name;
        // Any non-null pointer serves as the port's handle.
        return &port_name;
    });
    info.FreeIPCPort = reinterpret_cast<qmPluginFunc>(+[](void *) { ++frees; });
    info.SendIPCMessage = reinterpret_cast<qmPluginFunc>(+[](const char *, const char *m, int len, int) {
        sent = m, sent_len = len;
        // 1 reports delivery and 0 failure, which SendMessage below turns into ERR_SENDMESSAGE.
        return std::strcmp(m, "fail") ? 1 : 0;
    });
    frees = 0;
    EXPECT_EQ(install_ipc_adapter(&info, 1), ERR_SETADAPTER) << "outside the plug-in start";
    ipc_adapter_window(1);
    qmPluginInfo plain{};
    // An adapter without the IPC capability bit is refused even inside the window.
    EXPECT_EQ(install_ipc_adapter(&plain, 0), ERR_WRONGUSAGE);
    ASSERT_EQ(install_ipc_adapter(&info, 1), 0);
    EXPECT_EQ(install_ipc_adapter(&info, 0), ERR_SETADAPTER) << "flags bit 0 keeps the adapter";
    ipc_adapter_window(0);

    ASSERT_EQ(text_call("CreatePort", {"mine"}), 0);
    EXPECT_EQ(port_name, "mine");
    ASSERT_EQ(text_call("CreatePort", {"again"}), 0);
    EXPECT_EQ(frees, 1) << "the old port goes first";
    ASSERT_EQ(text_call("SendMessage", {"other", "open", "my file", "2"}), 0);
    EXPECT_EQ(sent, "open \"my file\" \"2\"");
    // The length counts the closing NUL: the text has 4 + 1 + 9 + 1 + 3 = 18 characters, so 19 is
    // passed.
    EXPECT_EQ(sent_len, int(sent.size()) + 1);
    EXPECT_EQ(text_call("SendMessage", {"other", "fail"}), ERR_SENDMESSAGE);
    ipc_shutdown();
    // Shutdown frees the port named "again"; the first one went when that was created.
    EXPECT_EQ(frees, 2);
}

TEST_F(Commands, RunCallbackWantsAFunction) {
    EXPECT_EQ(call("RunCallback", [&] { vm_push_number(L, 1); }), ERR_FUNCEXPECTED);
}

} // namespace
