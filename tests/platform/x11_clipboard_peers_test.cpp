// Other programs that misbehave towards the player's clipboard on a private X server, each a small Xlib
// program of the test's own: requestors that vanish at once, owners that do not answer (also while a
// requester's text field pastes), requests made again before their answer came, a flood of requests,
// requests that name the root window or the owner's own window, and a serving thread that does not take a
// write in time. Each costs the misbehaving program alone: the player neither ends nor hangs, looking
// never changes the clipboard, and a write that returned 0 holds while one that failed never lands.
#include "platform/x11_clipboard_fixture.h"

#include "charset/encoding.h"
#include "platform/dialog.h"

namespace {

class X11ClipboardPeers : public X11ClipboardTest {};
class X11ClipboardPaste : public X11ClipboardTest {
  protected:
    void TearDown() override {
        text_utf8_mode = 1;
        X11ClipboardTest::TearDown();
    }
    // Ctrl+V in a new string requester's field: the field's text, and whether it beeped.
    static std::string paste(bool *beeped) {
        DlgString s;
        string_init(s, "", 0, 0, 0, 0);
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = SDLK_v;
        e.key.keysym.mod = KMOD_LCTRL;
        string_event(s, e);
        *beeped = s.base.beeped;
        return s.field.text;
    }
};

const std::string kTextTargets = "TARGETS TIMESTAMP UTF8_STRING text/plain;charset=utf-8 STRING TEXT";
const std::string kPictureTargets = "TARGETS TIMESTAMP image/png";

// Waits until the serving thread has no incremental transfer left (at most 5 s; the step time-out of
// the fixture is far longer).
bool transfers_end() {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (x11_clipboard_transfers_under_way() != 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return x11_clipboard_transfers_under_way() == 0;
}

// Programs that ask for the player's text (or its targets) and destroy their window at once, hundreds of
// times, while the main thread pumps SDL's events as the player does: the player goes on, and a transfer
// started to a window that is gone ends at once rather than at the step's time-out. The program that
// checks afterwards connects first: the server gives a program that connects after the vanishing one
// has gone its place and so its first window's id, which the owner, still at the vanished requests on a
// loaded machine, would then answer as theirs.
TEST_F(X11ClipboardPeers, RequestorsThatVanishAtOnceCostNothingButTheirTransfer) {
    const std::string big(600000, 'v'); // its answer is an incremental transfer
    for (const std::string &text : {std::string("vanishing"), big}) {
        SCOPED_TRACE(text.size());
        ASSERT_EQ(set_text(text.c_str()), 0);
        Requestor other; // answered after every request of the vanished windows
        std::atomic<bool> done{false};
        std::thread vanishing([&] {
            Display *d = XOpenDisplay(nullptr);
            if (d) {
                const Atom targets[] = {XInternAtom(d, "UTF8_STRING", False),
                                        XInternAtom(d, "TARGETS", False), XInternAtom(d, "STRING", False)};
                const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
                const Atom property = XInternAtom(d, "TEST_PROPERTY", False);
                for (int i = 0; i < 300; i++) {
                    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
                    XConvertSelection(d, clipboard, targets[i % 3], property, w, CurrentTime);
                    XDestroyWindow(d, w);
                    if (i % 50 == 0) XSync(d, False);
                }
                XSync(d, False);
                XCloseDisplay(d);
            }
            done = true;
        });
        while (!done) {
            SDL_PumpEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        vanishing.join();
        EXPECT_EQ(other.targets(), kTextTargets);
        EXPECT_TRUE(transfers_end());
        std::string got;
        EXPECT_TRUE(test_util::xclip_read("UTF8_STRING", &got));
        EXPECT_TRUE(got == text);
    }
}

// Owners that do not answer in time: looking shows what they listed (nothing at all, or text they then
// never give), reading ends in 1365, and neither changes who owns the selection.
TEST_F(X11ClipboardPeers, LookingAtAnOwnerThatDoesNotAnswerNeverTakesTheClipboard) {
    x11_clipboard_set_step_timeout(400);
    for (const auto &[fault, shown] : {std::pair{FaultyOwner::SILENT, int(QMOS_CLIP_EMPTY)},
                                       std::pair{FaultyOwner::SILENT_TEXT, int(QMOS_CLIP_TEXT)}}) {
        SCOPED_TRACE(fault);
        FaultyOwner owner;
        ASSERT_TRUE(owner.start(fault));
        EXPECT_EQ(peek(), shown);
        int kind = -1, rc = -1;
        read_text(&kind, &rc);
        EXPECT_EQ(rc, ERR_CLIPREAD);
        SDL_PumpEvents();
        EXPECT_EQ(selection_owner(), owner.window());
    }
}

// A write the serving thread does not take in time fails with 1368 and is withdrawn: once the thread
// goes on, the clipboard still holds what it held before.
TEST_F(X11ClipboardPeers, AWriteNotTakenInTimeIsWithdrawn) {
    ASSERT_EQ(set_text("kept"), 0);
    x11_clipboard_set_step_timeout(150);
    x11_clipboard_hold_owner(true);
    Parts parts;
    parts.bitmap = alloc_bitmap(2, 2, 0, nullptr);
    ASSERT_NE(parts.bitmap, nullptr);
    qmos_clipdata picture{};
    picture.width = picture.height = 2;
    picture.bitmap = parts.bitmap;
    picture.pen = -1;
    EXPECT_EQ(qmos_set_clipboard(QMOS_CLIP_IMAGE, &picture), ERR_CLIPWRITE);
    EXPECT_EQ(set_text("lost"), ERR_CLIPWRITE);
    x11_clipboard_hold_owner(false);
    x11_clipboard_set_step_timeout(kPatientStepMs);
    Requestor other;
    EXPECT_EQ(other.targets(), kTextTargets);
    int kind = -1, rc = -1;
    EXPECT_EQ(read_text(&kind, &rc), "kept");
    EXPECT_EQ(rc, 0);
}

// The text field of a requester pastes through the one reader, as the script reads: the first line of
// another program's text, as GetClipboard gives it in the script's encoding (in the ISO 8859-1 mode "?"
// for what that encoding cannot hold, so the field shows what the requester hands back); from an owner
// that does not answer in time nothing (the field beeps), and the clipboard stays that owner's: the
// field never hands it to SDL, whose reader would take the selection after its own time-out and answer
// for it from then on.
TEST_F(X11ClipboardPaste, ATextFieldPastesThroughTheOneReader) {
    put("theirs", "pasted \xc3\xbc\xe2\x82\xac\r\nsecond line");
    ASSERT_TRUE(offer_.start("UTF8_STRING", path("theirs")));
    for (const int utf8 : {1, 0}) {
        text_utf8_mode = utf8;
        bool beeped = true;
        EXPECT_EQ(paste(&beeped), utf8 ? "pasted \xc3\xbc\xe2\x82\xac" : "pasted \xc3\xbc?") << utf8;
        EXPECT_FALSE(beeped);
    }
    text_utf8_mode = 1;
    offer_.stop();
    x11_clipboard_set_step_timeout(300);
    FaultyOwner owner;
    ASSERT_TRUE(owner.start(FaultyOwner::SILENT_TEXT));
    bool beeped = false;
    EXPECT_EQ(paste(&beeped), "");
    EXPECT_TRUE(beeped);
    SDL_PumpEvents();
    EXPECT_EQ(selection_owner(), owner.window());
    // the script's next look is answered by that owner as before
    EXPECT_EQ(peek(), QMOS_CLIP_TEXT);
}

// A requestor that asks again (or many times) before the answer to its first request could have reached
// it gets a SelectionNotify for every request, each naming the property, which holds the answer.
TEST_F(X11ClipboardPeers, EveryRequestIsAnsweredAlsoWhenMadeAgainAtOnce) {
    const std::string big(600000, 'b'); // an incremental transfer
    for (const std::string &text : {std::string("twice"), big})
        for (const auto &[target, times] :
             {std::pair{"UTF8_STRING", 2}, std::pair{"TARGETS", 2}, std::pair{"UTF8_STRING", 50}}) {
            SCOPED_TRACE(std::string(target) + " " + std::to_string(times) + " " +
                         std::to_string(text.size()));
            ASSERT_EQ(set_text(text.c_str()), 0);
            Requestor other;
            other.ask(target, times);
            int named = 0;
            EXPECT_EQ(other.answers(times, &named), times);
            EXPECT_EQ(named, times);
            std::string got;
            Atom type = None;
            if (std::string(target) == "TARGETS") {
                EXPECT_TRUE(other.take(true, &got, &type));
            } else if (text.size() < 1000) {
                EXPECT_TRUE(other.take(true, &got, &type));
                EXPECT_EQ(got, text);
            } else {
                EXPECT_TRUE(other.take_incremental(&got));
                EXPECT_EQ(got, text);
            }
        }
    EXPECT_TRUE(transfers_end());
}

// A program that floods the owner with conversions, never waiting for an answer: a picture written in
// the middle of the flood is taken between two requests and holds once the write returns, another
// program is answered once the flood's own requests are, and every request of the flood is answered.
TEST_F(X11ClipboardPeers, AFloodOfRequestsBlocksNeitherWritesNorOtherPrograms) {
    constexpr int kFlood = 200000;
    const Picture before = noise(5, 4), during = noise(7, 3);
    Parts parts;
    set_picture(before, &parts);
    const Window ours = selection_owner();
    // connected first: a program that connects after the flood's may get its window's id again
    Requestor other;
    x11_clipboard_set_step_timeout(500); // a write waits a second at most
    std::atomic<int> sent{0};
    int answered = 0;
    std::thread flood([&] {
        Display *d = XOpenDisplay(nullptr);
        if (d) {
            const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
            const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
            const Atom targets = XInternAtom(d, "TARGETS", False);
            const Atom property = XInternAtom(d, "TEST_PROPERTY", False);
            auto take = [&] {
                while (XPending(d) > 0) {
                    XEvent ev;
                    XNextEvent(d, &ev);
                    answered += ev.type == SelectionNotify;
                }
            };
            for (int i = 1; i <= kFlood; i++) {
                XConvertSelection(d, clipboard, targets, property, w, CurrentTime);
                if (i % 1000 == 0) {
                    take();
                    sent = i;
                }
            }
            XSync(d, False); // the server has taken every request
            sent = kFlood;
            const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
            while (answered < kFlood && Clock::now() < end) {
                take();
                pollfd p{ConnectionNumber(d), POLLIN, 0};
                poll(&p, 1, 10);
            }
            XCloseDisplay(d);
        }
        sent = kFlood;
    });
    while (sent < kFlood / 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int rc = -1;
    write_picture(during, &parts, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(selection_owner(), ours);
    flood.join();
    EXPECT_EQ(answered, kFlood);
    x11_clipboard_set_step_timeout(kPatientStepMs);
    EXPECT_EQ(other.targets(), kPictureTargets);
    int kind = -1;
    EXPECT_EQ(count_wrong(read(&kind, &rc), during), 0);
    EXPECT_EQ(rc, 0);
}

// Requests that name the root window or the owner's own window as requestor (any program may send
// them) are refused without a trace: no property lands there, no transfer starts, and the owner's window
// keeps the events that tell it the server's time, also after refused transfers would have run out.
TEST_F(X11ClipboardPeers, RequestsNamingTheRootOrTheOwnersWindowAreRefused) {
    Parts parts;
    set_picture(noise(400, 300), &parts); // its answer would be an incremental transfer
    x11_clipboard_set_step_timeout(150);
    const Window ours = selection_owner();
    const Window root = DefaultRootWindow(x_);
    const Atom property = XInternAtom(x_, "FORGED", False);
    for (const Window w : {root, ours})
        for (const char *target : {"image/png", "TARGETS", "TIMESTAMP"})
            XConvertSelection(x_, clipboard_, XInternAtom(x_, target, False), property, w, CurrentTime);
    XSync(x_, False);
    Requestor other; // answered after the forged requests
    EXPECT_EQ(other.targets(), kPictureTargets);
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // past the step of any transfer
    for (const Window w : {root, ours}) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        ASSERT_EQ(XGetWindowProperty(x_, w, property, 0, 16, False, AnyPropertyType, &type, &format, &items,
                                     &after, &data),
                  Success);
        if (data) XFree(data);
        EXPECT_EQ(type, Atom(None)) << (w == root ? "root" : "owner");
    }
    XWindowAttributes attrs{};
    ASSERT_NE(XGetWindowAttributes(x_, ours, &attrs), 0);
    EXPECT_TRUE(attrs.all_event_masks & PropertyChangeMask);
    // a new offer still knows the time it was made
    x11_clipboard_set_step_timeout(kPatientStepMs);
    set_picture(noise(4, 4), &parts);
    std::string stamp;
    Atom type = None;
    ASSERT_TRUE(other.convert("TIMESTAMP"));
    ASSERT_TRUE(other.take(true, &stamp, &type));
    ASSERT_EQ(stamp.size(), sizeof(long));
    long t = 0;
    std::memcpy(&t, stamp.data(), sizeof t);
    EXPECT_NE(t, 0);
}

} // namespace
