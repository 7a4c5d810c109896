// Key, mouse, wheel, drop and window events pushed into SDL's queue, drained by the pump and read back
// as platform events.
#include "platform/input.h"

#include "charset/encoding.h"

#include "pump_fixture.h"
#include "display/display_mode.h"

namespace {

// The three fields of a posted event that the key tests compare. Place, payload and display stay
// out, so an expected event can be written as a short brace list such as {RAW, 1, 65}.
struct Ev {
    int type, state, key;
    bool operator==(const Ev &o) const { return type == o.type && state == o.state && key == o.key; }
};
// GoogleTest finds this by argument-dependent lookup and prints readable triples when a comparison
// of lists fails, so it must stay in the same namespace as Ev.
std::ostream &operator<<(std::ostream &os, const Ev &e) {
    return os << "{" << e.type << "," << e.state << "," << e.key << "}";
}

// Keeps the order of the events, so a comparison also checks the order of posting. Which types are
// looked at is decided earlier, by the filter given to take().
std::vector<Ev> keys_of(const std::vector<SeenEvent> &seen) {
    std::vector<Ev> out;
    for (const SeenEvent &e : seen)
        out.push_back({e.type, e.state, e.key});
    return out;
}

constexpr int RAW = PLATFORM_EVENT_RAW_KEY, KEY = PLATFORM_EVENT_KEY, TYPED = PLATFORM_EVENT_VANILLA_KEY;

// One press and release of a key, with the text SDL would report between them.
struct KeyCase {
    const char *name;
    SDL_Scancode sc;
    SDL_Keycode sym;
    Uint16 mod;
    const char *text; // what the key-down types, or null
    uint32_t flags;   // display flags
    // In posting order: what the press gives, the typed text, what the release gives. State is 1
    // for down and 0 for up; typed events have state 0.
    std::vector<Ev> expected;
};

class InputTest : public PumpTest {
  protected:
    void drop(displayarrayinfo *d, Uint32 type, const char *file = nullptr) {
        SDL_Event e{};
        e.type = type;
        e.drop.windowID = id(d);
        // SDL2 leaves it to the receiver of a drop event to free the name with SDL_free, so it
        // must be a copy from SDL's allocator and not the literal. Begin and complete events carry
        // no name.
        e.drop.file = file ? SDL_strdup(file) : nullptr;
        push(e);
    }
};

TEST_F(InputTest, KeysGiveRawCharacterAndTypedCodes) {
    // In the first row the press gives raw 65 and character 97, the text gives typed 97, and the
    // release repeats both key codes with state 0. In the row with the euro sign the bytes E2 82
    // AC decode to 0x20AC, which is above 0xFF, so it arrives as typed text with no character
    // event. The last row's scancode has no place in SDL's table, so only its text arrives.
    const KeyCase cases[] = {
        {"a",
         SDL_SCANCODE_A,
         SDLK_a,
         0,
         "a",
         0,
         {{RAW, 1, 65}, {KEY, 1, 97}, {TYPED, 0, 97}, {RAW, 0, 65}, {KEY, 0, 97}}},
        {"shift+1 types !",
         SDL_SCANCODE_1,
         SDLK_1,
         KMOD_LSHIFT,
         "!",
         0,
         {{KEY, 1, 33}, {TYPED, 0, 33}, {KEY, 0, 33}}},
        {"keypad 5",
         SDL_SCANCODE_KP_5,
         SDLK_KP_5,
         0,
         "5",
         0,
         {{RAW, 1, 296}, {KEY, 1, 53}, {TYPED, 0, 53}, {RAW, 0, 296}, {KEY, 0, 53}}},
        {"F5 types nothing",
         SDL_SCANCODE_F5,
         SDLK_F5,
         0,
         nullptr,
         0,
         {{RAW, 1, 265}, {KEY, 1, 265}, {RAW, 0, 265}, {KEY, 0, 265}}},
        {"ctrl+a falls back on the keycode",
         SDL_SCANCODE_A,
         SDLK_a,
         KMOD_LCTRL,
         nullptr,
         0,
         {{RAW, 1, 65}, {KEY, 1, 97}, {RAW, 0, 65}, {KEY, 0, 97}}},
        {"GUI+Return switches at the release",
         SDL_SCANCODE_RETURN,
         SDLK_RETURN,
         KMOD_LGUI,
         nullptr,
         0,
         {{RAW, 1, 274}, {RAW, 0, 274}, {PLATFORM_EVENT_MODE_SWITCH, 0, 0}}},
        {"GUI+Return with nomodeswitch",
         SDL_SCANCODE_RETURN,
         SDLK_RETURN,
         KMOD_LGUI,
         nullptr,
         DISPFLAG_NOMODESWITCH,
         {{RAW, 1, 274}, {KEY, 1, 274}, {RAW, 0, 274}, {KEY, 0, 274}}},
        {"text beyond Latin-1 is typed but gives no character code",
         SDL_SCANCODE_E,
         SDLK_e,
         KMOD_RALT,
         "\xE2\x82\xAC",
         0,
         {{RAW, 1, 69}, {TYPED, 0, 0x20AC}, {RAW, 0, 69}}},
        {"a scancode past SDL's table",
         SDL_Scancode(SDL_NUM_SCANCODES + 40),
         SDLK_x,
         0,
         "x",
         0,
         {{TYPED, 0, 'x'}}},
    };
    displayarrayinfo *d = open_display();
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the flags as a whole, so a row with nomodeswitch does not affect the one after
        // it.
        d->flags = c.flags;
        push_key(d, true, c.sc, c.sym, c.mod);
        // The text follows its key-down, as SDL sends it, yet the character event of the press
        // must already carry the text's code: shift+1 expects 33 and not the 49 of its keycode.
        if (c.text) push_text(d, c.text);
        // The release has no text of its own. The shift+1 row still expects 33 here, so a release
        // must give the same character code as its press.
        push_key(d, false, c.sc, c.sym, c.mod);
        pump();
        EXPECT_EQ(keys_of(take({RAW, KEY, TYPED, PLATFORM_EVENT_MODE_SWITCH})), c.expected);
    }
}

TEST_F(InputTest, KeyStatesAndQualifiersFollowTheKeys) {
    displayarrayinfo *d = open_display();
    push_key(d, true, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT);
    push_key(d, true, SDL_SCANCODE_B, SDLK_b, KMOD_LSHIFT);
    push_text(d, "B");
    pump();
    // Shift gives a raw code but no character. The typed event for B is filtered out here, and the
    // unfiltered take() below shows that it does not stay in the queue.
    EXPECT_EQ(keys_of(take({RAW, KEY})), (std::vector<Ev>{{RAW, 1, 306}, {RAW, 1, 66}, {KEY, 1, 66}}));
    // 0x00010000 stands for the held left shift; 0x80000000 is set even with no key down, as the
    // last check of this test shows.
    EXPECT_EQ(qmos_input_qualifiers(d), 0x80010000u);
    // The table has two halves: character codes from 0 and raw codes from DISPLAY_KEY_CODES. The B
    // key is 66 in both, so both entries must be set.
    EXPECT_EQ(d->key_states[66], 1);
    EXPECT_EQ(d->key_states[DISPLAY_KEY_CODES + 66], 1);
    EXPECT_EQ(d->key_states[DISPLAY_KEY_CODES + 306], 1);

    // losing the focus releases every key without key-up events
    push_window(d, SDL_WINDOWEVENT_FOCUS_LOST);
    pump();
    EXPECT_EQ(keys_of(take()), (std::vector<Ev>{{PLATFORM_EVENT_INACTIVE_WINDOW, 0, 0}}));
    // Covers both halves. A key let go while another window has the focus sends its release there,
    // so without this clearing it would seem held for good.
    for (uint8_t s : d->key_states)
        ASSERT_EQ(s, 0);
    EXPECT_EQ(qmos_input_qualifiers(d), 0x80000000u);
}

// A file dropped where the pointer is lands at the same place as a click there.
TEST_F(InputTest, ButtonsAndDropsArePostedInDisplayCoordinates) {
    struct Case {
        double scale;
        int left, top; // letterbox margins in window pixels
        int strip;     // menu strip in window points
        int wx, wy;    // window points
    } cases[] = {
        {1.0, 0, 0, 0, 50, 40}, {2.0, 0, 0, 0, 33, 21}, {2.0, 10, 6, 0, 40, 30}, {1.5, 7, 0, 12, 9, 30}};
    displayarrayinfo *d = open_display();
    qmPlatformWindow *w = win(d);
    // Without this flag the drop at the end of each round would post nothing.
    w->file_drop = 1;
    for (const Case &c : cases) {
        w->pixel_scale = c.scale;
        w->menu_strip = c.strip;
        d->letterbox_left = c.left;
        d->letterbox_top = c.top;
        // into the view (inset by the strip and the margins), scaled and truncated, plus the margins
        const int x = int((c.wx - c.left / c.scale) * c.scale) + c.left;
        // For the last case x is int((9 - 7 / 1.5) * 1.5) + 7 = int(6.5) + 7 = 13, and y is
        // int((30 - 12) * 1.5) = 27. The margin is in pixels, so it is divided by the scale before
        // it is taken from window points.
        const int y = int((c.wy - c.strip - c.top / c.scale) * c.scale) + c.top;
        push_button(d, true, SDL_BUTTON_LEFT, c.wx, c.wy);
        push_button(d, false, SDL_BUTTON_LEFT, c.wx, c.wy);
        push_button(d, true, SDL_BUTTON_RIGHT, c.wx, c.wy);
        push_button(d, true, SDL_BUTTON_MIDDLE, c.wx, c.wy);
        pump();
        const auto seen = take();
        // Must be an ASSERT, because the loop below indexes four events.
        ASSERT_EQ(seen.size(), 4u);
        const int types[] = {1, 1, 2, 16}, states[] = {1, 0, 1, 1};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(seen[i].type, types[i]);
            EXPECT_EQ(seen[i].x, x) << "scale " << c.scale;
            EXPECT_EQ(seen[i].y, y) << "scale " << c.scale;
            EXPECT_EQ(seen[i].state, states[i]);
        }
        EXPECT_EQ(d->left_button, 0);
        EXPECT_EQ(d->right_button, 1);
        EXPECT_EQ(d->middle_button, 1);
        // Right and middle were pressed but not released, so their state is cleared by hand for
        // the next round.
        d->right_button = d->middle_button = 0;

        // An SDL2 drop event carries no position, so the pointer itself has to be where the click
        // was.
        SDL_WarpMouseInWindow(w->window, c.wx, c.wy);
        drop(d, SDL_DROPFILE, "/tmp/dropped");
        pump();
        const auto drops = take({PLATFORM_EVENT_DROP_FILE});
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(drops[0].x, x) << "drop at scale " << c.scale;
        EXPECT_EQ(drops[0].y, y) << "drop at scale " << c.scale;
    }
    // The last case leaves a strip of 12 that no menu bar stands behind.
    w->menu_strip = 0;
}

TEST_F(InputTest, MovesOnlySetTheFlag) {
    displayarrayinfo *d = open_display();
    // Cleared first, so that the 1 checked below can come only from this motion.
    d->mouse_moved = 0;
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = id(d);
    e.motion.x = 5;
    e.motion.y = 6;
    push(e);
    pump();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(d->mouse_moved, 1);
}

// Type 11 is a turn up and 12 a turn down. A turn of -2 still posts a single event, the flipped
// direction swaps the two types, and a purely horizontal turn posts nothing.
TEST_F(InputTest, WheelPostsTheVerticalDirectionOnly) {
    struct Case {
        int x, y;
        Uint32 direction;
        std::vector<int> types;
    } cases[] = {{0, 1, SDL_MOUSEWHEEL_NORMAL, {11}},
                 {0, -2, SDL_MOUSEWHEEL_NORMAL, {12}},
                 {0, 1, SDL_MOUSEWHEEL_FLIPPED, {12}},
                 {3, 0, SDL_MOUSEWHEEL_NORMAL, {}}};
    displayarrayinfo *d = open_display();
    for (const Case &c : cases) {
        SDL_Event e{};
        e.type = SDL_MOUSEWHEEL;
        e.wheel.windowID = id(d);
        e.wheel.x = c.x;
        e.wheel.y = c.y;
        e.wheel.direction = c.direction;
        push(e);
        pump();
        std::vector<int> types;
        for (const SeenEvent &s : take())
            types.push_back(s.type);
        EXPECT_EQ(types, c.types) << c.x << "," << c.y;
    }
}

class DropTest : public InputTest {};

TEST_F(DropTest, OneEventPerDropWithEveryName) {
    displayarrayinfo *d = open_display();
    win(d)->file_drop = 1;
    drop(d, SDL_DROPBEGIN);
    drop(d, SDL_DROPFILE, "/tmp/one.png");
    drop(d, SDL_DROPFILE, "/tmp/two words.txt");
    drop(d, SDL_DROPCOMPLETE);
    drop(d, SDL_DROPFILE, "/tmp/alone"); // a driver without begin and complete: a drop of its own
    pump();
    auto seen = take({PLATFORM_EVENT_DROP_FILE});
    // Begin to complete makes one event whose names are joined by "|"; the lone file after it
    // makes the second.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].payload, "/tmp/one.png|/tmp/two words.txt");
    EXPECT_EQ(seen[1].payload, "/tmp/alone");

    // without a drop handler nothing is posted
    win(d)->file_drop = 0;
    drop(d, SDL_DROPBEGIN);
    drop(d, SDL_DROPFILE, "/tmp/three");
    drop(d, SDL_DROPCOMPLETE);
    pump();
    EXPECT_TRUE(take({PLATFORM_EVENT_DROP_FILE}).empty());
}

// A dropped name the script could not write back (a "\"; in the ISO 8859-1 mode what that encoding
// cannot hold) is left out; the others come in the script's encoding.
TEST_F(DropTest, ANameTheScriptCannotWriteBackIsLeftOut) {
    displayarrayinfo *d = open_display();
    win(d)->file_drop = 1;
    // With UTF-8 on, the first two names pass unchanged. With it off, the bytes C3 A9 become the
    // single byte E9 and the euro name falls out, as ISO 8859-1 has no euro sign. The name with
    // the backslash is missing from both.
    const struct {
        int utf8;
        const char *names;
    } cases[] = {{1, "/tmp/caf\xC3\xA9|/tmp/\xE2\x82\xAC"}, {0, "/tmp/caf\xE9"}};
    for (const auto &c : cases) {
        text_utf8_mode = c.utf8;
        drop(d, SDL_DROPBEGIN);
        for (const char *name : {"/tmp/caf\xC3\xA9", "/tmp/\xE2\x82\xAC", "/tmp/a\\b"})
            drop(d, SDL_DROPFILE, name);
        drop(d, SDL_DROPCOMPLETE);
        pump();
        // The mode is global, so it goes back before the ASSERT below, which could leave the test
        // early and pass the wrong mode on to later tests.
        text_utf8_mode = 1;
        const auto seen = take({PLATFORM_EVENT_DROP_FILE});
        ASSERT_EQ(seen.size(), 1u) << c.utf8;
        EXPECT_EQ(seen[0].payload, c.names) << c.utf8;
    }
}

TEST_F(InputTest, WindowEventsBecomePlatformEvents) {
    displayarrayinfo *d = open_display();
    push_window(d, SDL_WINDOWEVENT_FOCUS_GAINED);
    push_window(d, SDL_WINDOWEVENT_MINIMIZED);
    push_window(d, SDL_WINDOWEVENT_RESTORED);
    push_window(d, SDL_WINDOWEVENT_RESTORED); // not minimised any more: nothing
    pump();
    std::vector<int> types;
    for (const SeenEvent &s : take())
        types.push_back(s.type);
    // Focus gives 8, minimising 9 and the first restore 10; the second restore adds nothing.
    EXPECT_EQ(types, (std::vector<int>{8, 9, 10}));
    EXPECT_EQ(d->open, QMOS_DISPSTATE_OPEN);
}

int g_size_calls = 0, g_size_w = 0, g_size_h = 0, g_size_flags = 0;
// Stands in for the display code's size change. A plain function cannot reach the fixture, so it
// leaves its arguments in the globals above, and returns 0 for success.
int fake_change_size(qmVmState *, displayarrayinfo *, int, int, int width, int height, int, int flags) {
    g_size_calls++;
    g_size_w = width;
    g_size_h = height;
    g_size_flags = flags;
    return 0;
}

TEST_F(InputTest, UserResizesAndMovesReachTheDisplayButOurOwnDoNot) {
    displayarrayinfo *d = open_display(320, 200);
    qmPlatformWindow *w = win(d);
    const auto saved = display_services.change_size;
    display_services.change_size = fake_change_size;
    // The counter is global and would otherwise keep calls from an earlier run of the test.
    g_size_calls = 0;

    // as the window manager would: the window changes, then its events come; the pump adopts the size
    SDL_SetWindowSize(w->window, 240, 150);
    SDL_SetWindowPosition(w->window, 70, 90);
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = id(d);
    e.window.event = SDL_WINDOWEVENT_RESIZED;
    e.window.data1 = 240;
    e.window.data2 = 150;
    push(e);
    e.window.event = SDL_WINDOWEVENT_MOVED;
    e.window.data1 = 70;
    e.window.data2 = 90;
    push(e);
    pump();
    std::vector<int> types;
    for (const SeenEvent &e : take({PLATFORM_EVENT_MOVE_WINDOW, PLATFORM_EVENT_SIZE_WINDOW}))
        types.push_back(e.type);
    EXPECT_EQ(types, (std::vector<int>{PLATFORM_EVENT_SIZE_WINDOW, PLATFORM_EVENT_MOVE_WINDOW}));
    // One resize event must lead to exactly one call, with the window's new size.
    EXPECT_EQ(g_size_calls, 1);
    EXPECT_EQ(g_size_w, 240);
    EXPECT_EQ(g_size_h, 150);
    EXPECT_EQ(g_size_flags, 64);
    EXPECT_EQ(w->resize_pending, 0);

    // the display code's own change of size and place posts nothing
    d->width = 300;
    d->height = 180;
    d->x = 20;
    d->y = 30 + w->decoration_top;
    qmos_resize_window(d);
    // Read back from SDL, so that the events pushed next report what the window really has, even
    // if it did not take the requested values exactly.
    int ww = 0, wh = 0, wx = 0, wy = 0;
    SDL_GetWindowSize(w->window, &ww, &wh);
    SDL_GetWindowPosition(w->window, &wx, &wy);
    e.window.event = SDL_WINDOWEVENT_RESIZED; // in case the driver reports our change as the user's
    e.window.data1 = ww;
    e.window.data2 = wh;
    // This is still the event built at the top of the test, so its type and window id are already
    // set; the loop variable of the same name only hid it for a while.
    push(e);
    e.window.event = SDL_WINDOWEVENT_MOVED;
    e.window.data1 = wx;
    e.window.data2 = wy;
    push(e);
    pump();
    EXPECT_TRUE(take({PLATFORM_EVENT_MOVE_WINDOW, PLATFORM_EVENT_SIZE_WINDOW}).empty());
    // Still 1: a change that began in the display code must not be handed back to it.
    EXPECT_EQ(g_size_calls, 1);
    // The service table is global. The checks above are EXPECTs, so this line is reached even when
    // one of them fails.
    display_services.change_size = saved;
}

} // namespace
