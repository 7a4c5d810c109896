// The window's input while other posters fill the platform queue: a thread posting as plug-ins do stops
// at their mark and the window's keys, clicks and close still go in; what even the full queue refuses is
// held and goes in complete and in order once the script has collected, and a closed window's held
// input goes with it.
#include "platform/input.h"

#include <thread>

#include "pump_fixture.h"

namespace input_reserve {

using WindowInputThreads = PumpTest;

constexpr int KEY = PLATFORM_EVENT_KEY, CLOSE = PLATFORM_EVENT_CLOSE_WINDOW,
              CLICK = PLATFORM_EVENT_LEFT_BUTTON;

std::vector<std::pair<int, int>> kinds(const std::vector<SeenEvent> &seen, displayarrayinfo *d) {
    std::vector<std::pair<int, int>> out; // type, key code or down flag
    for (const SeenEvent &e : seen)
        if (e.display == d) out.emplace_back(e.type, e.type == KEY ? e.key : e.state);
    return out;
}

TEST_F(WindowInputThreads, APluginThatFillsTheQueueLeavesRoomForTheWindow) {
    displayarrayinfo *d = open_display();
    ASSERT_NE(d, nullptr);
    d->close_handled = 1; // the script has a CloseWindow handler: the close is its event
    // the thread posts as fast as it can while the user types, clicks and closes the window
    std::thread poster([] {
        while (post_plugin_platform_event(nullptr, PLATFORM_EVENT_FIRST_PLUGIN, 0, 0, 0, nullptr) == 1) {
        }
    });
    auto user = [&](int rounds) {
        for (int round = 0; round < rounds; round++) {
            push_key(d, true, SDL_SCANCODE_A, SDLK_a);
            push_key(d, false, SDL_SCANCODE_A, SDLK_a);
            push_click(d, 10, 10);
            pump();
        }
    };
    user(20);
    poster.join();
    EXPECT_GE(platform_event_count(), PLATFORM_EVENT_PLUGIN_LIMIT);
    user(20); // the plug-in's share is used up: the rest is the window's
    push_window(d, SDL_WINDOWEVENT_CLOSE);
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(qmos_input_held(), 0);
    std::vector<std::pair<int, int>> expected;
    for (int round = 0; round < 40; round++)
        expected.insert(expected.end(), {{KEY, 'a'}, {KEY, 'a'}, {CLICK, 1}, {CLICK, 0}});
    expected.push_back({CLOSE, 0});
    EXPECT_EQ(kinds(take({KEY, CLICK, CLOSE}), d), expected);
}

TEST_F(WindowInputThreads, InputTheFullQueueRefusesIsHeldUntilThereIsRoom) {
    displayarrayinfo *d = open_display(), *other = open_display();
    ASSERT_TRUE(d && other);
    d->close_handled = other->close_handled = 1;
    std::thread filler([] {
        while (post_platform_event(nullptr, PLATFORM_EVENT_HOTKEY, 0, 0, 0, nullptr) == 1) {
        }
    });
    filler.join();
    push_key(d, true, SDL_SCANCODE_A, SDLK_a);
    push_click(d, 10, 10);
    push_window(d, SDL_WINDOWEVENT_CLOSE);
    push_window(other, SDL_WINDOWEVENT_CLOSE);
    push_key(d, false, SDL_SCANCODE_A, SDLK_a);
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(platform_event_count(), PLATFORM_EVENT_LIMIT);
    const int held = qmos_input_held();
    EXPECT_GE(held, 5);
    EXPECT_EQ(pump(), 0) << "nothing went in, nothing was lost";
    EXPECT_EQ(qmos_input_held(), held);

    qmos_close_window(other);             // its held close goes with it
    drop_platform_events(nullptr, 99, 1); // the script collected a hundred events
    push_key(d, true, SDL_SCANCODE_B, SDLK_b);
    EXPECT_EQ(pump(), 0);
    EXPECT_EQ(qmos_input_held(), 0);
    const std::vector<SeenEvent> seen = take({KEY, CLICK, CLOSE});
    const std::vector<std::pair<int, int>> expected = {{KEY, 'a'}, {CLICK, 1}, {CLICK, 0},
                                                       {CLOSE, 0}, {KEY, 'a'}, {KEY, 'b'}};
    EXPECT_EQ(kinds(seen, d), expected);
    EXPECT_TRUE(kinds(seen, other).empty());
}

} // namespace input_reserve
