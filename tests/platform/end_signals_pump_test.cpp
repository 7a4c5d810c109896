// A signal that asks the player to end reaches the script as a quit request: the next pump ends it even
// when the display has a closewindow handler (which keeps a session's quit request from ending it) and
// the pump ran a moment ago, and one of our requesters that is open meanwhile ends as at a quit.
#include <csignal>
#include <utility>

#include "engine/errcodes.h"
#include "os/qmos.h"
#include "platform/dialog.h"
#include "pump_fixture.h"

namespace {

qmos_timeval g_now{100, 0};
void fixed_clock(qmos_timeval *tv) {
    *tv = g_now;
}

// The requester's loop: the signal comes on the first pass; should the requester stay open, the user
// closes it with Escape on the next.
int g_raise = 0;
void raise_on_first_pass() {
    if (g_raise) {
        raise(std::exchange(g_raise, 0));
        return;
    }
    SDL_Event esc{};
    esc.type = SDL_KEYDOWN;
    esc.key.keysym.sym = SDLK_ESCAPE;
    SDL_PushEvent(&esc);
}

// The signals as the program finds them when it starts, and SDL's own handlers back afterwards.
class EndSignalPump : public PumpTest {
  protected:
    void SetUp() override {
        PumpTest::SetUp();
        for (int i = 0; i < 3; i++) {
            sigaction(kSignals[i], nullptr, &saved_[i]);
            std::signal(kSignals[i], SIG_DFL);
        }
        qmos_take_end_signals();
        qmos_reset_quit();
    }
    void TearDown() override {
        qmos_reset_quit();
        for (int i = 0; i < 3; i++)
            sigaction(kSignals[i], &saved_[i], nullptr);
        PumpTest::TearDown();
    }
    static constexpr int kSignals[3] = {SIGHUP, SIGTERM, SIGINT};
    struct sigaction saved_[3]{};
};

TEST_F(EndSignalPump, TheNextPumpQuits) {
    displayarrayinfo *d = open_display();
    d->close_handled = 1;
    qmos_set_pump_clock(fixed_clock); // every call after the first falls within the interval
    for (int s : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(s));
        qmos_set_quit_flag(0);
        EXPECT_EQ(pump(), 0);
        int error = 0;
        EXPECT_EQ(qmos_handle_events(nullptr, &error), 0); // within the interval: nothing drained
        raise(s);
        EXPECT_EQ(qmos_handle_events(nullptr, &error), 1);
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(take().empty()); // no close event for the script's handler
    }
}

TEST_F(EndSignalPump, ARequesterEndsAsAtAQuit) {
    open_display();
    dialog_set_modal_hook(raise_on_first_pass);
    g_raise = SIGTERM;
    int chosen = -1;
    EXPECT_EQ(message_box("T", "Hold on", 0, {"OK"}, {0}, &chosen), ERR_USERABORT);
    dialog_set_modal_hook(nullptr);
    EXPECT_EQ(pump(), 1); // the request stays for the pump
}

} // namespace
