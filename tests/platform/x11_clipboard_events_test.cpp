// Clipboard events on a private X server (Xvfb) with SDL's X11 driver: changes of the selection's owner
// reach the displays that listen, at once for a write of the script's own and otherwise at most twice a
// second however fast the clipboard changes hands and however long the main thread was busy, and from
// the first display's opening on whenever the handler came.
#include "platform/x11_clipboard_fixture.h"

#include "display/display.h"
#include "events/event_loop.h"
#include "layers/composite.h"
#include "platform/qmos_events_sdl.h"
#include "runtime/events.h"
#include "test_util/ending.h"

namespace {

// The runtime's event queue and two displays without windows, the second listening for clipboard
// changes; the pump runs as the player's does.
class X11ClipboardEvents : public X11ClipboardTest {
  protected:
    void SetUp() override {
        X11ClipboardTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(init_runtime(), 0);
        layers_install_display_content();
        ASSERT_EQ(display_module_init(), 0);
        for (displayarrayinfo **d : {&quiet_, &listening_}) {
            ASSERT_EQ(display_new(qmidinfo{0, nullptr}, d), 0);
            display_append(*d, qmidinfo{0, *d});
        }
        listening_->handlers[display_handler_index("clipboardchange")].func_ref = 1; // no call is made
    }
    void TearDown() override {
        if (listening_) listening_->handlers[display_handler_index("clipboardchange")].func_ref = -1;
        free_all_displays(nullptr);
        display_module_reset();
        qmos_reset_pump();
        free_runtime(nullptr);
        X11ClipboardTest::TearDown();
    }
    // The displays of the clipboard events queued so far, which are taken out of the queue.
    std::vector<displayarrayinfo *> take_changes() {
        std::vector<displayarrayinfo *> out;
        lock_platform_events();
        qmPlatformEventRecord r{};
        for (int n = 0; (n = get_platform_event(nullptr, n, &r, 0)) != 0;)
            if (r.type == PLATFORM_EVENT_CLIPBOARD) out.push_back(r.display);
        unlock_platform_events();
        drop_platform_events(nullptr, -1, 0);
        return out;
    }
    // One full pump, as the player's per-line hook makes one.
    static void pump() {
        int error = 0;
        qmos_reset_pump();
        qmos_handle_events(nullptr, &error);
    }
    // Pumps until a clipboard event comes (at most 30 s, a bound for one that never comes): the displays
    // it went to.
    std::vector<displayarrayinfo *> pump_until_change() {
        const Clock::time_point end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            pump();
            if (std::vector<displayarrayinfo *> got = take_changes(); !got.empty()) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return {};
    }

    displayarrayinfo *quiet_ = nullptr, *listening_ = nullptr;
};

// Another program that takes the clipboard and gives it up again, every few milliseconds, until stopped.
class Churner {
  public:
    ~Churner() { stop(); }
    // The rounds whose two changes the server has taken.
    int rounds() const { return rounds_.load(); }
    void start() {
        thread_ = std::thread([this] {
            Display *d = XOpenDisplay(nullptr);
            if (!d) return;
            const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
            const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
            while (!quit_) {
                XSetSelectionOwner(d, clipboard, w, CurrentTime);
                XSetSelectionOwner(d, clipboard, None, CurrentTime);
                XSync(d, False);
                rounds_++;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            XCloseDisplay(d);
        });
    }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> quit_{false};
    std::atomic<int> rounds_{0};
    std::thread thread_;
};

// Clipboard events reach the display that listens and no other: at once for the player's own write and
// again when the watch sees the selection's new owner, and when the main thread pumps after another
// program took the selection, after it ended (no owner then) and after the player emptied the clipboard.
TEST_F(X11ClipboardEvents, ChangesOfTheClipboardReachTheDisplaysThatListen) {
    ASSERT_EQ(qmos_watch_clipboard(listening_), 0);
    const std::vector<displayarrayinfo *> listening{listening_};
    ASSERT_EQ(set_text("ours"), 0);
    EXPECT_EQ(take_changes(), listening);
    EXPECT_EQ(pump_until_change(), listening);
    put("theirs", "theirs");
    ASSERT_TRUE(offer_.start("UTF8_STRING", path("theirs")));
    EXPECT_EQ(pump_until_change(), listening);
    offer_.stop();
    EXPECT_EQ(pump_until_change(), listening);
    EXPECT_EQ(selection_owner(), Window(None));
    ASSERT_EQ(set_text("again"), 0);
    EXPECT_EQ(take_changes(), listening);
    EXPECT_EQ(pump_until_change(), listening);
    EXPECT_EQ(qmos_clear_clipboard(), 0);
    EXPECT_EQ(pump_until_change(), listening);
}

// While another program takes and gives up the clipboard in a loop, the display that listens hears of it
// at most once every half second while the main thread pumps as the player does; after the main thread
// was busy a while, one report stands for all that happened meanwhile (none pile up); and the changes
// inside the last interval still come as one report after the loop has stopped. The reports are counted
// against the time the pumping took, which a loaded machine makes longer, never shorter.
TEST_F(X11ClipboardEvents, ChangesInALoopAreReportedAtMostTwiceASecond) {
    ASSERT_EQ(qmos_watch_clipboard(listening_), 0);
    Churner churner;
    churner.start();
    // at least 3 s, and until two reports came (a minute at most)
    size_t reports = 0;
    const Clock::time_point start = Clock::now();
    while ((reports < 2 || Clock::now() - start < std::chrono::seconds(3)) &&
           Clock::now() - start < std::chrono::seconds(60)) {
        pump();
        reports += take_changes().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double lasted = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(reports, 2u);
    EXPECT_LE(reports, size_t(lasted / 0.5) + 1) << "in " << lasted << " s"; // at 0, 0.5, 1, ... s at most
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // busy elsewhere
    // the first pump that reports hands over one report, not a pile
    EXPECT_EQ(pump_until_change(), std::vector<displayarrayinfo *>{listening_});
    // a round of changes the server took after that report, then the loop stops: they come as one report
    const int after = churner.rounds() + 2;
    ASSERT_TRUE(test_util::wait_until([&] { return churner.rounds() >= after; }));
    churner.stop();
    EXPECT_EQ(pump_until_change(), std::vector<displayarrayinfo *>{listening_});
}

// A clipboardchange handler installed before the first display opens (SDL's video is not up, so there is
// nothing to watch with yet) hears every change once a display has opened: opening it starts the watch.
TEST_F(X11ClipboardEvents, AHandlerInstalledBeforeTheFirstDisplayOpensHearsEveryChange) {
    qmos_platform_shutdown();
    ASSERT_EQ(qmos_platform_init(), 0);
    ASSERT_EQ(qmos_watch_clipboard(listening_), 0); // what installing the handler does
    ASSERT_EQ(qmos_start_application(nullptr), 0);  // what opening a display does
    const std::vector<displayarrayinfo *> listening{listening_};
    put("theirs", "theirs");
    ASSERT_TRUE(offer_.start("UTF8_STRING", path("theirs")));
    EXPECT_EQ(pump_until_change(), listening);
    offer_.stop();
    EXPECT_EQ(pump_until_change(), listening);
}

} // namespace
