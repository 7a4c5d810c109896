// A fixture for the event pump, input and menu bar tests: the runtime's event queue, the display list
// and the platform layer under SDL's offscreen driver and software renderer, with displays whose
// windows are open. Events are pushed into SDL's queue and read back from the platform event queue.
#pragma once
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "layers/composite.h"
#include "os/qmos.h"
#include "platform/qmos_events_sdl.h"
#include "platform/qmos_platform.h"
#include "platform/qmos_window.h"
#include "runtime/events.h"

struct SeenEvent {
    displayarrayinfo *display;
    int type, x, y, state, key;
    std::string payload; // names of a drop joined by "|", the id of a menu event
};

class PumpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_RENDER_DRIVER", "software", 1);
        ASSERT_EQ(init_runtime(), 0);
        layers_install_display_content(); // the display module installs the composition
        ASSERT_EQ(display_module_init(), 0);
        ASSERT_EQ(qmos_platform_init(), 0);
        ASSERT_EQ(qmos_start_application(nullptr), 0) << SDL_GetError();
        qmos_reset_pump();
        qmos_set_quit_flag(0);
        qmos_reset_quit();
        for (int k = 4; k <= 6; k++)
            qmos_set_quit_key(nullptr, k, k == 4);
    }
    void TearDown() override {
        for (displayarrayinfo *d = display_list; d; d = d->next)
            qmos_free_display_data(d);
        free_all_displays(nullptr);
        display_module_reset();
        qmos_set_pump_clock(nullptr);
        qmos_set_pump_services(nullptr);
        qmos_reset_pump();
        qmos_set_quit_flag(0);
        qmos_reset_quit(); // a stop of the pump marked the quit
        free_runtime(nullptr);
        qmos_platform_shutdown();
    }

    // A display of that size with its window open; the events of the opening are drained and dropped.
    displayarrayinfo *open_display(int width = 320, int height = 200) {
        displayarrayinfo *d = nullptr;
        EXPECT_EQ(display_new(qmidinfo{0, nullptr}, &d), 0);
        if (!d) return nullptr;
        d->width = width;
        d->height = height;
        d->open = 1;
        display_append(d, qmidinfo{0, d});
        EXPECT_EQ(qmos_new_display_data(nullptr, d), 0);
        EXPECT_EQ(qmos_open_window(d, 1, nullptr, nullptr), 0) << SDL_GetError();
        pump();
        clear();
        return d;
    }
    qmPlatformWindow *win(displayarrayinfo *d) { return platform_window_of(d); }
    Uint32 id(displayarrayinfo *d) { return win(d)->window_id; }

    // One full drain, whatever the throttle says.
    int pump(int *error = nullptr) {
        int e = 0;
        qmos_reset_pump();
        return qmos_handle_events(nullptr, error ? error : &e);
    }
    void push(const SDL_Event &e) {
        ASSERT_EQ(SDL_PushEvent(const_cast<SDL_Event *>(&e)), 1) << SDL_GetError();
    }

    void push_key(displayarrayinfo *d, bool down, SDL_Scancode sc, SDL_Keycode sym, Uint16 mod = 0) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = id(d);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = sc;
        e.key.keysym.sym = sym;
        e.key.keysym.mod = mod;
        push(e);
    }
    void push_text(displayarrayinfo *d, const char *text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        e.text.windowID = id(d);
        std::strncpy(e.text.text, text, sizeof e.text.text - 1);
        push(e);
    }
    void push_button(displayarrayinfo *d, bool down, Uint8 button, int x, int y) {
        SDL_Event e{};
        e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        e.button.windowID = id(d);
        e.button.button = button;
        e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = x;
        e.button.y = y;
        push(e);
    }
    void push_click(displayarrayinfo *d, int x, int y) {
        push_button(d, true, SDL_BUTTON_LEFT, x, y);
        push_button(d, false, SDL_BUTTON_LEFT, x, y);
    }
    void push_window(displayarrayinfo *d, Uint8 what) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = id(d);
        e.window.event = what;
        push(e);
    }

    // The platform events queued so far, taken out of the queue.
    std::vector<SeenEvent> take() {
        std::vector<SeenEvent> out;
        lock_platform_events();
        qmPlatformEventRecord r{};
        for (int n = 0; (n = get_platform_event(nullptr, n, &r, 0)) != 0;) {
            SeenEvent s{r.display, r.type, r.x, r.y, r.state, r.key_code, {}};
            if (r.payload && r.type == PLATFORM_EVENT_MENU) s.payload = static_cast<const char *>(r.payload);
            if (r.payload && r.type == PLATFORM_EVENT_DROP_FILE)
                for (const char *p = static_cast<const char *>(r.payload); *p; p += std::strlen(p) + 1)
                    s.payload += std::string(s.payload.empty() ? "" : "|") + p;
            out.push_back(s);
        }
        unlock_platform_events();
        clear();
        return out;
    }
    // Only the events of these types.
    std::vector<SeenEvent> take(std::initializer_list<int> types) {
        std::vector<SeenEvent> out;
        for (const SeenEvent &e : take())
            for (int t : types)
                if (e.type == t) out.push_back(e);
        return out;
    }
    void clear() { drop_platform_events(nullptr, -1, 0); }
};
