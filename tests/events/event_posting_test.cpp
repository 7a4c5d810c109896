// Input posting by adapters (codes to platform events, input words, quit switches, mode switch, user
// messages and dropped files read within their length, work handed to the main thread) and plug-in
// event types (names, ids, collection, both modes, direct delivery).
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "display/display_fixture.h"
#include "display/geometry.h"
#include "display/picture.h"
#include "engine/api.h"
#include "engine/aux.h"
#include "engine/errcodes.h"
#include "engine/vm.h"
#include "events/event_loop.h"
#include "events/event_posting.h"
#include "harness/harness.h"
#include "os/qmos.h"
#include "os/qmos_locale.h"
#include "runtime/events.h"

namespace {

// The entries answer for switches 4, 5 and 6 in that order, so switch 6 is read from entry 2 and a
// number outside that range reads as off. SetUp turns on switch 4 alone.
int g_quit_keys[3];
int fake_quit_key(int which) { return which >= 4 && which <= 6 ? g_quit_keys[which - 4] : 0; }

// Entries stay in call order, which is how the tests check that a handler runs before finish, and
// finish before free.
std::vector<std::string> g_seen; // what handlers and callbacks saw

// The key is pushed before the lookup, so a negative index must reach one deeper: -1 becomes -2.
// The value is copied by its length before it is popped, and anything but a string or number reads
// as "<nil>".
std::string text_field(qmVmState *L, int idx, const char *key) {
    vm_push_string(L, key);
    vm_get_field(L, idx < 0 ? idx - 1 : idx);
    std::string s = vm_is_string(L, -1) || vm_is_number(L, -1)
                        ? std::string(vm_to_string(L, -1), vm_string_length(L, -1))
                        : "<nil>";
    vm_set_top(L, -2);
    return s;
}

int table_handler(qmVmState *L) {
    g_seen.push_back(text_field(L, 1, "action") + ":" + text_field(L, 1, "extra"));
    return 0;
}

// For types that push their own arguments. The stack holds just those arguments, so the values "q"
// and "b" are recorded as "args:q:b".
int args_handler(qmVmState *L) {
    std::string s = "args";
    for (int i = 1; i <= vm_get_top(L); ++i) s += ":" + std::string(vm_to_string(L, i));
    g_seen.push_back(s);
    return 0;
}

// The table to fill is on top on entry, so it is at -3 once key and value lie above it. Type 34
// with the data "p" sets extra to "34/p".
void fill_extra(qmVmState *L, int type, void *data) {
    vm_push_string(L, "extra");
    vm_push_string(L, (std::to_string(type) + "/" + static_cast<const char *>(data)).c_str());
    vm_set_field(L, -3);
}
// A push callback returns the number of values it left on the stack, which become the handler's
// arguments.
int push_two(qmVmState *L, int, void *data) {
    vm_push_string(L, static_cast<const char *>(data));
    vm_push_string(L, "b");
    return 2;
}
// A result of -1 skips the handler and still counts as success, whereas -1055 from the next
// callback comes back from the firing as error 1055.
int push_skip(qmVmState *, int, void *) { return -1; }
int push_fail(qmVmState *, int, void *) { return -1055; }
void finish_note(qmVmState *, int, void *data) { g_seen.push_back(std::string("finish:") + static_cast<const char *>(data)); }
// The note is taken before the memory goes. The data must come from malloc, as strdup provides it,
// so a type registered with this callback must not be given static text.
void free_note(qmVmState *, int, void *data) {
    g_seen.push_back(std::string("free:") + static_cast<const char *>(data));
    std::free(data);
}

// Each test posts adapter input through adapter(), or post_adapter_event() when it needs bytes. It
// then either inspects the platform queue with drain() or lets collect_events() turn that queue
// into script events.
class Posting : public DisplayTest {
protected:
    qmh::Engine engine;
    qmVmState *L = nullptr;
    int platform_a = 0, platform_b = 0; // addresses that stand for the adapter's platform data
    void SetUp() override {
        DisplayTest::SetUp();
        ASSERT_EQ(init_runtime(), 0);
        L = engine.state();
        event_init(L);
        g_quit_keys[0] = 1, g_quit_keys[1] = g_quit_keys[2] = 0;
        event_quit_key = fake_quit_key;
        event_can_switch_mode = nullptr;
        event_set_end_flag(0);
        g_seen.clear();
    }
    void TearDown() override {
        // Passing -1 drops the whole platform queue, and this is done before the event state is
        // shut down. The quit hook and end flag are global, so they are reset too, or they would
        // carry over into the next test.
        drop_platform_events(L, -1, 0);
        event_shutdown(L);
        event_quit_key = nullptr;
        event_set_end_flag(0);
        // The pointers lead to ints inside this fixture, so they are cleared before the base class
        // takes the displays down.
        for (displayarrayinfo *d = display_list; d; d = d->next) d->platform_data = nullptr; // not a window
        DisplayTest::TearDown();
    }
    // Adapter input names its display by platform pointer, so the address stored here is what a
    // later post is matched against. The script side uses the id instead.
    displayarrayinfo *window(int id, void *platform) {
        displayarrayinfo *d = make(id);
        d->platform_data = platform;
        d->open = 1; // its window is open
        return d;
    }
    int ref_of(qmCommandFunc fn) {
        vm_push_command(L, fn, 0);
        return ref_create(L, VM_REGISTRY_INDEX);
    }
    // The platform events queued so far as "code a b c", taken out of the queue.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        qmPlatformEventRecord r;
        // The return value is the cursor for the next call: 0 starts at the front, and a result of
        // 0 means there are no more records. Reading does not remove anything, hence the drop
        // after the loop.
        for (int n = 0; (n = get_platform_event(L, n, &r, 0)) != 0;) {
            std::string s = std::to_string(r.type);
            if (r.type == PLATFORM_EVENT_KEY || r.type == PLATFORM_EVENT_RAW_KEY ||
                r.type == PLATFORM_EVENT_VANILLA_KEY)
                s += " k" + std::to_string(r.key_code) + " s" + std::to_string(r.state);
            else if (r.type <= PLATFORM_EVENT_RIGHT_BUTTON || r.type == PLATFORM_EVENT_MIDDLE_BUTTON)
                s += " " + std::to_string(r.x) + "," + std::to_string(r.y) + " s" + std::to_string(r.state);
            else if (r.type == PLATFORM_EVENT_MENU)
                s += " " + std::string(static_cast<const char *>(r.payload)) + " s" + std::to_string(r.state);
            out.push_back(s);
        }
        drop_platform_events(L, -1, 0);
        return out;
    }
    // The meaning of a to d depends on the code. For the mouse they are x, y, button (0 for a
    // plain move) and 1 for down; for a key they are the key code, 1 for down, and the qualifiers.
    // Bytes and length stay zero.
    int adapter(int code, void *display, int a = 0, int b = 0, int c = 0, int d = 0) {
        qmAdapterInput in{};
        in.display = display;
        in.a = a, in.b = b, in.c = c, in.d = d;
        return post_adapter_event(L, code, &in);
    }
};

// The rows run in sequence on one display, so the input words checked after the loop are the sum
// of all of them. The second window is there to show that input reaches only the display whose
// pointer it carries.
TEST_F(Posting, AdapterCodesBecomePlatformEventsAndInputWords) {
    displayarrayinfo *d = window(1, &platform_a);
    window(2, &platform_b);
    struct Case {
        int code, a, b, c, dd;
        const char *posted; // "" for nothing
    } cases[] = {
        {ADAPTER_MOUSE, 5, 6, 1, 1, "1 5,6 s1"},    {ADAPTER_MOUSE, 5, 6, 2, 0, "2 5,6 s0"},
        {ADAPTER_MOUSE, 7, 8, 3, 1, "16 7,8 s1"},   {ADAPTER_KEY, 'a', 1, 0, 0, "3 k97 s1"},
        {ADAPTER_CLOSE, 0, 0, 0, 0, "7"},           {ADAPTER_MOVED, 30, 40, 0, 0, "4"},
        {ADAPTER_SHOWN, 0, 0, 0, 0, "9"},           {ADAPTER_ACTIVATED, 1, 0, 0, 0, "8"},
        {ADAPTER_ACTIVATED, 0, 0, 0, 0, "6"},       {ADAPTER_CHARACTER, 0xE9, 0, 0, 0, "28 k233 s0"},
        {ADAPTER_RAW_KEY, 274, 0, 0, 0, "29 k274 s0"}, {ADAPTER_WHEEL, 0, 0, 0, 0, "12"},
        {ADAPTER_WHEEL, 0, 0, 3, 0, "11"},          {ADAPTER_NOTHING, 0, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(adapter(c.code, &platform_a, c.a, c.b, c.c, c.dd), 0) << c.posted;
        // Draining in every round leaves the queue empty, so each row is compared with its own
        // event alone.
        std::vector<std::string> got = drain();
        if (*c.posted) EXPECT_EQ(got, std::vector<std::string>{c.posted});
        else EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(d->left_button, 1);
    EXPECT_EQ(d->middle_button, 1);
    EXPECT_EQ(d->key_states['a'], 1);
    // Raw key codes have their own table, stored after the plain one, so code 274 is found at
    // DISPLAY_KEY_CODES + 274.
    EXPECT_EQ(d->key_states[DISPLAY_KEY_CODES + 274], 0);
    EXPECT_EQ(d->x, 30);
    EXPECT_EQ(d->y, 40);
    EXPECT_EQ(d->open, 2); // hidden: minimised

    // the menu item's id is copied; selected is bit 1 of the flags
    qmAdapterInput in{};
    in.display = &platform_a;
    in.bytes = "file.open-and-more";
    // Only the first 9 bytes belong to the id, which gives "file.open"; the rest of the text must
    // not show up in the event. Flags of 2 have bit 1 set, so the state is 1.
    in.length = 9;
    in.c = 2;
    ASSERT_EQ(post_adapter_event(L, ADAPTER_MENU, &in), 0);
    EXPECT_EQ(drain(), std::vector<std::string>{"26 file.open s1"});

    // the tray icon speaks for the first display
    ASSERT_EQ(post_adapter_event(L, ADAPTER_TRAY_ICON, nullptr), 0);
    qmPlatformEventRecord r;
    ASSERT_EQ(get_platform_event(L, 0, &r, 0), 1);
    EXPECT_EQ(r.display, d);
    EXPECT_EQ(r.type, PLATFORM_EVENT_TRAY_ICON);
}

// The address of a local matches no display. The first group of codes reports this as an error,
// while the second returns 0, and neither may leave anything in the queue.
TEST_F(Posting, UnknownDisplay) {
    window(1, &platform_a);
    int nowhere = 0;
    for (int code : {3, 5, 6, 7, 8, 9, 11, 13, 14})
        EXPECT_EQ(adapter(code, &nowhere, 1, 1, 1), ERR_FINDDISPLAY) << code;
    for (int code : {4, 10, 12}) EXPECT_EQ(adapter(code, &nowhere, 1, 1, 1), 0) << code;
    EXPECT_TRUE(drain().empty());
}

TEST_F(Posting, KeyCodesOutsideTheTablesAreReportedButNotStored) {
    displayarrayinfo *d = window(1, &platform_a);
    // Both tables are compared as a whole because a bad code could land in the wrong one: -1
    // counted from the start of the raw table would hit the last plain key.
    std::vector<uint8_t> before(d->key_states, d->key_states + 2 * DISPLAY_KEY_CODES);
    for (int code : {314, 100000, -1, -400}) {
        ASSERT_EQ(adapter(ADAPTER_KEY, &platform_a, code, 1), 0);
        ASSERT_EQ(adapter(ADAPTER_RAW_KEY, &platform_a, code, 1), 0);
        EXPECT_EQ(drain().size(), 2u) << code;
    }
    EXPECT_EQ(std::vector<uint8_t>(d->key_states, d->key_states + 2 * DISPLAY_KEY_CODES), before);
    // The edges of the accepted range are 0 and 313. Both are stored, whereas 314 above was not.
    ASSERT_EQ(adapter(ADAPTER_KEY, &platform_a, 313, 1), 0);
    ASSERT_EQ(adapter(ADAPTER_RAW_KEY, &platform_a, 0, 1), 0);
    EXPECT_EQ(d->key_states[313], 1);
    EXPECT_EQ(d->key_states[DISPLAY_KEY_CODES], 1);
}

TEST_F(Posting, MovesOnlySetTheFlagAndGiveOneOnMouseMove) {
    displayarrayinfo *d = window(1, &platform_a);
    d->handlers[2] = evtfuncinfo{ref_of(table_handler), -1};
    // Button 0 makes these plain moves, with x going from 10 to 14. Only the last position
    // survives, so the single event collected below has x 14.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(adapter(ADAPTER_MOUSE, &platform_a, 10 + i, 20, 0), 0);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(d->mouse_moved, 1);
    ASSERT_EQ(collect_events(L, 0), 0);
    qmEvent *e = event_queue_head();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->action, "OnMouseMove");
    EXPECT_EQ(e->x, 14);
    EXPECT_EQ(e->next, nullptr);
}

int position_handler(qmVmState *L) {
    g_seen.push_back(text_field(L, 1, "x") + "," + text_field(L, 1, "y"));
    return 0;
}

// "x" and "y" of OnMouseMove are where the pointer is when the handler runs, through the display's
// drawing offset and scale, truncated towards zero; a move after the collection still counts.
TEST_F(Posting, OnMouseMoveReportsThePointerNowInDisplayCoordinates) {
    displayarrayinfo *d = window(1, &platform_a);
    d->handlers[2] = evtfuncinfo{ref_of(position_handler), -1};
    // a 100 x 100 picture auto-scaled to 200 x 150 inside margins of 10 columns and 6 rows
    qmBGPic pic = {};
    pic.logical_width = pic.shown_width = pic.logical_height = pic.shown_height = 100;
    d->bgpic = &pic;
    d->auto_scale = 1;
    // The margins are what the picture leaves over: (220 - 200) / 2 = 10 columns and (162 - 150) /
    // 2 = 6 rows. The scale is 200 / 100 = 2 across and 150 / 100 = 1.5 down.
    d->width = 220, d->height = 162;
    d->scaled_width = 200, d->scaled_height = 150;
    display_set_letterbox(d, 220, 162, 200, 150);
    struct Case {
        // The first row gives (71 - 10) / 2 = 30.5, cut to 30, and (48 - 6) / 1.5 = 28. The second
        // lies in the margin and gives -2.5, which becomes -2 and not -3, and -4. The third is the
        // picture's corner, 0,0.
        int collected_x, collected_y, now_x, now_y;
    } cases[] = {{51, 37, 71, 48}, {40, 40, 5, 0}, {90, 90, 10, 6}};
    for (const Case &c : cases) {
        g_seen.clear();
        ASSERT_EQ(adapter(ADAPTER_MOUSE, &platform_a, c.collected_x, c.collected_y, 0), 0);
        ASSERT_EQ(collect_events(L, 0), 0);
        // This move falls between collection and dispatch. The collected position would give other
        // numbers, 20,20 in the first row, so the check tells the two apart.
        ASSERT_EQ(adapter(ADAPTER_MOUSE, &platform_a, c.now_x, c.now_y, 0), 0);
        ASSERT_EQ(dispatch_events(L, nullptr), 0);
        const int x = static_cast<int>((c.now_x - 10) / 2.0), y = static_cast<int>((c.now_y - 6) / 1.5);
        EXPECT_EQ(g_seen, std::vector<std::string>{std::to_string(x) + "," + std::to_string(y)}) << c.now_x;
        // The later move sets the flag again after the collection, so it is cleared to start the
        // next row with no move pending.
        d->mouse_moved = 0;
    }
    // The picture is a local of this test, so the display must let go of it before TearDown runs.
    d->bgpic = nullptr;
}

TEST_F(Posting, QuitSwitches) {
    window(1, &platform_a);
    const uint32_t lctrl = 0x00400000u;
    struct Case {
        int which; // switch that must be on
        int code, a, b, c, d;
    } cases[] = {
        {6, ADAPTER_KEY, 275, 1, 0, 0},     // Escape
        {4, ADAPTER_KEY, 'c', 1, int(lctrl), 0}, // Ctrl-C
        {4, ADAPTER_KEY, 'C', 1, int(lctrl), 0},
        {5, ADAPTER_MOUSE, 1, 1, 1, 1},     // left button down
    };
    // Every input is sent twice, first with the switches off and then with only its own switch on,
    // so the extra quit event can come from that switch alone.
    for (const Case &c : cases) {
        // SetUp leaves switch 4 on, so all three are cleared here before the first half of the
        // check.
        g_quit_keys[0] = g_quit_keys[1] = g_quit_keys[2] = 0;
        ASSERT_EQ(adapter(c.code, &platform_a, c.a, c.b, c.c, c.d), 0);
        EXPECT_EQ(drain().size(), 1u) << "switch off: no quit";
        EXPECT_EQ(event_end_flag(), 0);
        g_quit_keys[c.which - 4] = 1;
        ASSERT_EQ(adapter(c.code, &platform_a, c.a, c.b, c.c, c.d), 0);
        std::vector<std::string> got = drain();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], "23") << "the quit request is queued behind the input";
        EXPECT_EQ(event_end_flag(), 1);
        // The flag stays set once a quit is requested, and the next row expects to start from 0.
        event_set_end_flag(0);
    }
    // key up of Escape and a plain "c" never quit
    g_quit_keys[0] = g_quit_keys[2] = 1;
    // Switches 4 and 6 are both on here, so it is the key going up, and in the next post the
    // absent control qualifier, that prevents the quit.
    ASSERT_EQ(adapter(ADAPTER_KEY, &platform_a, 275, 0), 0);
    ASSERT_EQ(adapter(ADAPTER_KEY, &platform_a, 'c', 1), 0);
    EXPECT_EQ(drain().size(), 2u);
    EXPECT_EQ(event_end_flag(), 0);
}

int g_switch_allowed = 1;
int fake_can_switch(displayarrayinfo *) { return g_switch_allowed; }

TEST_F(Posting, CommandReturnPostsAModeSwitchWhenAllowed) {
    displayarrayinfo *d = window(1, &platform_a);
    // SetUp sets this hook to null before every test, so the function installed here does not
    // reach later ones.
    event_can_switch_mode = fake_can_switch;
    const int rcommand = int(0x00200000u);
    // Sends the release of key 274 with the given qualifiers. One event in the result is the key
    // alone; a second one is the mode switch, queued behind it.
    auto release_return = [&](int quals) {
        EXPECT_EQ(adapter(ADAPTER_KEY, &platform_a, 274, 0, quals), 0);
        return drain();
    };
    g_switch_allowed = 1;
    EXPECT_EQ(release_return(rcommand), (std::vector<std::string>{"3 k274 s0", "13"}));
    EXPECT_EQ(release_return(0).size(), 1u);
    EXPECT_EQ(adapter(ADAPTER_KEY, &platform_a, 274, 1, rcommand), 0);
    EXPECT_EQ(drain().size(), 1u) << "only the release switches";
    // From here each step breaks one condition and restores it before the next: the hook's answer,
    // then the display's flag, then an open requester. Each alone is enough to stop the switch,
    // and the key itself is still reported.
    g_switch_allowed = 0;
    EXPECT_EQ(release_return(rcommand).size(), 1u);
    g_switch_allowed = 1;
    d->flags |= DISPFLAG_NOMODESWITCH;
    EXPECT_EQ(release_return(rcommand).size(), 1u);
    d->flags &= ~DISPFLAG_NOMODESWITCH;
    d->requester_open = 1;
    EXPECT_EQ(release_return(rcommand).size(), 1u);
}

TEST_F(Posting, UserMessageAndDroppedFilesAreReadWithinTheirLength) {
    evtfuncinfo *slot = global_handler_slot(GLOBAL_ON_USER_MESSAGE);
    *slot = evtfuncinfo{ref_of(table_handler), -1};
    // no NUL after the message: the copy ends it
    std::vector<char> msg = {'o', 'p', 'e', 'n', ' ', '"', 'm', 'y', ' ', 'f', 'i', 'l', 'e', '"', ' ', 'n', 'o', 'w'};
    qmAdapterInput in{};
    // The message is not tied to a display, so only bytes and length are set. The inner quotes
    // must arrive unchanged, as the command text is not split here.
    in.bytes = msg.data();
    in.length = msg.size();
    ASSERT_EQ(qmos_init_event_queue(), 0);
    ASSERT_EQ(post_adapter_event(L, ADAPTER_USER_MESSAGE, &in), 0);
    ASSERT_EQ(collect_events(L, 0), 0);
    qmEvent *e = event_queue_head();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->command, "open \"my file\" now");
    // Emptying the queue makes the drop event below the head of it.
    event_purge_queued(L, EVENT_PURGE_ALL, nullptr);

    displayarrayinfo *d = window(1, &platform_a);
    d->handlers[17] = evtfuncinfo{ref_of(table_handler), -1};
    // The 4 bytes become the list "a", "bc", "" in the event: the names start at offsets 0 and 2,
    // the added NUL after "bc" is at 4, and the empty name is at 5.
    const char names[] = {'a', 0, 'b', 'c'}; // the last name has no NUL within the length
    in = qmAdapterInput{};
    in.display = &platform_a;
    in.a = 3, in.b = 4;
    in.bytes = names;
    in.length = sizeof names;
    ASSERT_EQ(post_adapter_event(L, ADAPTER_DROP, &in), 0);
    ASSERT_EQ(collect_events(L, 0), 0);
    e = event_queue_head();
    ASSERT_NE(e, nullptr);
    ASSERT_STREQ(e->action, "OnDropFile");
    const char *p = static_cast<const char *>(e->payload);
    EXPECT_STREQ(p, "a");
    EXPECT_STREQ(p + 2, "bc");
    EXPECT_EQ(p[5], 0) << "the list ends with an empty name";
}

std::vector<int> g_resize_on_main;
// Replaces the real resize and records 1 if it ran on the main thread, 0 otherwise. It must set
// the new size itself, since the test reads it back from the display.
int fake_change_size(qmVmState *, displayarrayinfo *d, int, int, int width, int height, int, int) {
    g_resize_on_main.push_back(on_main_thread());
    d->width = width;
    d->height = height;
    return 0;
}

TEST_F(Posting, AResizeFromAnotherThreadRunsOnTheMainThread) {
    displayarrayinfo *d = window(1, &platform_a);
    d->handlers[5] = evtfuncinfo{ref_of(table_handler), -1};
    // The service table is global, so the real function is kept and put back at the end of the
    // test.
    auto saved = display_services.change_size;
    display_services.change_size = fake_change_size;
    g_resize_on_main.clear();
    std::thread t([&] { EXPECT_EQ(adapter(ADAPTER_RESIZED, &platform_a, 320, 200), 0); });
    // Joining first means that the checks below cannot race with the poster, and that the
    // unchanged width of 640 shows the resize is still waiting.
    t.join();
    EXPECT_TRUE(g_resize_on_main.empty()) << "the adapter's thread only posts";
    EXPECT_EQ(d->width, 640);
    ASSERT_EQ(collect_events(L, 0), 0); // runs the main-thread call, which posts the size event
    ASSERT_EQ(collect_events(L, 0), 0);
    EXPECT_EQ(g_resize_on_main, std::vector<int>{1});
    EXPECT_EQ(d->width, 320);
    ASSERT_NE(event_queue_head(), nullptr);
    EXPECT_STREQ(event_queue_head()->action, "SizeWindow");
    // on the main thread the resize happens at once
    ASSERT_EQ(adapter(ADAPTER_RESIZED, &platform_a, 100, 50), 0);
    EXPECT_EQ(d->width, 100);
    display_services.change_size = saved;
}

// Input from another thread changes nothing of the display until the main thread collects: it is the
// main thread that writes the input words and queues the events, in the order posted. The poster still
// hears of a display that is not there; a display that goes before the main thread collects drops its
// input, and a drop's names are copied before the poster's memory goes.
TEST_F(Posting, InputFromAnotherThreadIsWrittenOnTheMainThread) {
    displayarrayinfo *d = window(1, &platform_a);
    window(2, &platform_b);
    // The position before any input is kept, because the first check after the join is that the
    // thread's posts have not altered it.
    const int d_x = d->last_mouse_x;
    std::thread t([&] {
        int nowhere = 0;
        EXPECT_EQ(adapter(ADAPTER_MOUSE, &nowhere, 1, 1, 1, 1), ERR_FINDDISPLAY);
        EXPECT_EQ(adapter(ADAPTER_MOUSE, &platform_a, 7, 9, 0, 0), 0); // a move: input words only
        EXPECT_EQ(adapter(ADAPTER_MOUSE, &platform_a, 7, 9, 1, 1), 0);
        EXPECT_EQ(adapter(ADAPTER_KEY, &platform_a, 'q', 1), 0);
        // The length of 7 covers the 5 letters, the NUL that ends the name and the one that ends
        // the list. Without it the string would stop at the first NUL.
        std::string names("x.txt\0\0", 7);
        qmAdapterInput in{};
        in.display = &platform_a;
        in.bytes = names.data();
        in.length = names.size();
        EXPECT_EQ(post_adapter_event(L, ADAPTER_DROP, &in), 0);
        // Overwriting the buffer after the post would show up as question marks in the dropped
        // name if the event still pointed at it.
        names.assign(names.size(), '?');
        // This click is accepted because display 2 still exists at this point. The display is
        // unlinked before the calls run, so no event for it appears in the final list.
        EXPECT_EQ(adapter(ADAPTER_MOUSE, &platform_b, 1, 1, 1, 1), 0);
    });
    t.join();
    EXPECT_EQ(d->last_mouse_x, d_x);
    EXPECT_EQ(d->left_button, 0);
    EXPECT_EQ(d->key_states['q'], 0);
    displayarrayinfo *gone = nullptr;
    ASSERT_EQ(find_display(qmidinfo{2, nullptr}, &gone), 0);
    display_unlink(gone); // as FreeDisplay does first
    // the main-thread calls, run as collection runs them; the events they queue stay for drain()
    qmPlatformEventRecord r;
    // Events queued by the calls go behind the calls still waiting, so the loop ends when the
    // first ordinary event reaches the front. Each call leaves the queue before it runs, but its
    // record is still needed until event_free_payload.
    while (get_platform_event(L, 0, &r, 1) && r.type == PLATFORM_EVENT_CALL) {
        drop_platform_events(L, 0, 1);
        auto *call = static_cast<qmMainCall *>(r.payload);
        // With free_arg cleared, freeing the call record afterwards does not release the argument
        // that fn has already been given.
        call->free_arg = nullptr;
        EXPECT_EQ(call->fn(L, call->arg), 0);
        event_free_payload(L, r.type, call);
    }
    EXPECT_EQ(d->last_mouse_x, 7);
    EXPECT_EQ(d->left_button, 1);
    EXPECT_EQ(d->key_states['q'], 1);
    std::string dropped;
    // The name is read before drain(), which shows a drop only as its type, 14, and then removes
    // the records.
    for (int n = 0; (n = get_platform_event(L, n, &r, 0)) != 0;)
        if (r.type == PLATFORM_EVENT_DROP_FILE) dropped = static_cast<const char *>(r.payload);
    EXPECT_EQ(drain(), (std::vector<std::string>{"1 7,9 s1", "3 k113 s1", "14"}));
    EXPECT_EQ(dropped, "x.txt");
    // Back in the list, the display is reached again by TearDown, which walks display_list.
    display_append(gone, gone->header.id);
}

TEST_F(Posting, PluginTypeNamesAndIds) {
    // Names of built-in events are refused in any mix of case, as is the empty name; 0 is the
    // refusal, so valid ids are above it.
    for (const char *name : {"OnKeyDown", "onkeydown", "ONMOUSEMOVE", "FillMusicBuffer", "runoutput", ""})
        EXPECT_EQ(register_user_event(name, 0, fill_extra, nullptr, nullptr, nullptr, 0), 0) << name;
    int first = register_user_event("OnPing", 0, fill_extra, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(first, 34);
    EXPECT_EQ(register_user_event("onping", 0, fill_extra, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(find_user_event("ONPING"), 34);
    // Removing a known id returns its record and an unknown one returns null. After that the name
    // is no longer found, though its id is not given out again.
    ASSERT_NE(remove_user_event(first), nullptr);
    EXPECT_EQ(remove_user_event(99), nullptr);
    EXPECT_EQ(find_user_event("OnPing"), -1);
    EXPECT_EQ(user_event_handler_slot("OnPing"), nullptr);
    // a removed name may be taken again; ids keep counting from the last record
    EXPECT_EQ(register_user_event("OnPing", 0, fill_extra, nullptr, nullptr, nullptr, 0), 35);
    EXPECT_EQ(register_user_event("OnPong", 1, nullptr, push_two, nullptr, nullptr, 0), 36);
    evtfuncinfo *slot = user_event_handler_slot("onpong");
    ASSERT_NE(slot, nullptr);
    *slot = evtfuncinfo{12, 13};
    int user = 0;
    // Tag 1 carries the address that receives the slot's second value, here 13, while the first
    // value, 12, is the return value. The zero tag ends the list.
    qmTagItem tags[] = {{1, reinterpret_cast<intptr_t>(&user)}, {0, 0}};
    EXPECT_EQ(user_event_handler("OnPong", tags), 12);
    EXPECT_EQ(user, 13);
    EXPECT_EQ(user_event_handler("OnNothing", tags), -1);
    *slot = evtfuncinfo{-1, -1};
}

TEST_F(Posting, PluginEventsAreCollectedAndDispatched) {
    // The second argument selects the mode: 0 calls the handler with a table that fill_extra
    // completes, 1 with the values that push_two leaves on the stack.
    int fill_type = register_user_event("OnPing", 0, fill_extra, nullptr, nullptr, nullptr, 0);
    int push_type = register_user_event("OnPong", 1, nullptr, push_two, finish_note, free_note, 0);
    *user_event_handler_slot("OnPing") = evtfuncinfo{ref_of(table_handler), -1};
    *user_event_handler_slot("OnPong") = evtfuncinfo{ref_of(args_handler), -1};
    // This type has no free callback, so its payload is static text, while the other type gets a
    // strdup copy that free_note releases.
    static char ping[] = "p";
    ASSERT_EQ(post_adapter_event(L, fill_type, ping), 0);
    ASSERT_EQ(post_adapter_event(L, push_type, strdup("q")), 0);
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"OnPing:34/p", "args:q:b", "finish:q", "free:q"}));

    // a removed type: its new events are dropped and their payloads freed
    g_seen.clear();
    remove_user_event(push_type);
    // The old id can still be posted after removal. Only the free callback runs for it, so the
    // copy is released without a handler or finish call.
    ASSERT_EQ(post_adapter_event(L, push_type, strdup("r")), 0);
    ASSERT_EQ(run_event_loop(L, 2), 0);
    EXPECT_EQ(g_seen, std::vector<std::string>{"free:r"});
}

// Firing delivers an event directly, without the queue. Whatever the push callback or the missing
// handler leads to, finish and then free run exactly once.
TEST_F(Posting, PushedEventsSkipAndFailAndRunTheirFinish) {
    struct Case {
        qmUserEventPush push;
        int handler; // 1 installed
        int rc;
        std::vector<std::string> seen;
    } cases[] = {
        {push_two, 1, 0, {"args:x:b", "finish:x", "free:x"}},
        {push_skip, 1, 0, {"finish:x", "free:x"}},
        {push_fail, 1, 1055, {"finish:x", "free:x"}},
        {push_two, 0, 0, {"finish:x", "free:x"}}, // no handler: nothing is called, finish still runs
    };
    int handler = ref_of(args_handler);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        // Each row registers a type under its own name, since a name already in use would be
        // refused with 0.
        std::string name = "OnCase" + std::to_string(i);
        int id = register_user_event(name.c_str(), 1, nullptr, c.push, finish_note, free_note, 0);
        ASSERT_GT(id, 0);
        *user_event_handler_slot(name.c_str()) = evtfuncinfo{c.handler ? handler : -1, -1};
        g_seen.clear();
        int top = vm_get_top(L);
        EXPECT_EQ(fire_user_event(L, id, strdup("x")), c.rc) << i;
        // The stack must be level after every outcome, including the skip and the failure, or
        // repeated firing would make it grow.
        EXPECT_EQ(vm_get_top(L), top) << i;
        EXPECT_EQ(g_seen, c.seen) << i;
        *user_event_handler_slot(name.c_str()) = evtfuncinfo{-1, -1};
    }
}

} // namespace
