// The clipboard on a private X server (Xvfb) with SDL's X11 driver: text and pictures the player offers
// reach another program (xclip) in every target it lists, whole or incrementally, what another program
// offers comes back as text or as a bitmap and alpha channel, the last write wins whatever came before it,
// and the beep rings the display's bell.
#include "platform/x11_clipboard_fixture.h"

#include <X11/XKBlib.h>

#include "platform/dialog.h"

namespace {

class X11Clipboard : public X11ClipboardTest {};

// Every kind of brush picture: plain colours, a mask, an alpha channel, palette pens with a transparent
// pen. xclip lists and reads image/png; the player peeks and reads it back from its own offer.
TEST_F(X11Clipboard, PicturesOfEveryKindReachOtherProgramsAsPng) {
    const int W = 23, H = 11;
    enum Kind { PLAIN, MASK, ALPHA, PENS };
    for (Kind kind : {PLAIN, MASK, ALPHA, PENS}) {
        SCOPED_TRACE(kind);
        static const uint32_t colours[4] = {0x102030, 0xA0B0C0, 0x00FF00, 0xFEDCBA};
        Picture want{W, H, std::vector<uint32_t>(size_t(W) * H), kind != PLAIN};
        Parts parts;
        parts.bitmap = kind == PENS ? nullptr : alloc_bitmap(W, H, 0, nullptr);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint32_t &w = want.argb[size_t(y) * W + size_t(x)];
                const bool shown = (x + 2 * y) % 3 != 0;
                if (kind == PENS) {
                    const int pen = (x + y) % 4;
                    w = (pen == 2 ? 0u : 0xFF000000u) | colours[pen];
                    continue;
                }
                fill_bitmap_rect(parts.bitmap, x, y, 1, 1, stripes(x, y));
                w = stripes(x, y) | (kind == MASK    ? (shown ? 0xFF000000u : 0)
                                     : kind == ALPHA ? uint32_t(x * 11 + y) << 24
                                                     : 0);
            }
        qmos_clipdata d{};
        d.width = W;
        d.height = H;
        d.bitmap = parts.bitmap;
        d.pen = -1;
        if (kind == MASK) {
            parts.mask = alloc_mask(parts.bitmap, W, H, 1, nullptr, 0);
            fill_plane(parts.mask, W, H, true, [](int x, int y) { return uint8_t((x + 2 * y) % 3 != 0); });
            d.mask = parts.mask;
        } else if (kind == ALPHA) {
            parts.alpha = alloc_alpha(W, H, 1, nullptr, 0);
            fill_plane(parts.alpha, W, H, false, [](int x, int y) { return uint8_t(x * 11 + y); });
            d.alpha = parts.alpha;
        } else if (kind == PENS) {
            parts.chunky = alloc_chunky(W, H, 1);
            fill_plane(parts.chunky, W, H, false, [](int x, int y) { return uint8_t((x + y) % 4); });
            for (int i = 0; i < 4; i++)
                parts.palette[i] = 0xFF000000u | colours[i];
            d.chunky = parts.chunky;
            d.palette = parts.palette;
            d.pen = 2;
        }
        ASSERT_EQ(qmos_set_clipboard(QMOS_CLIP_IMAGE, &d), 0);

        std::string targets;
        ASSERT_TRUE(test_util::xclip_read("TARGETS", &targets));
        EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
        EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << targets;
        EXPECT_EQ(count_wrong(xclip_png(), want), 0);
        EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
        int got_kind = -1, rc = -1;
        const Picture back = read(&got_kind, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(got_kind, QMOS_CLIP_IMAGE);
        EXPECT_EQ(count_wrong(back, want), 0);
    }
}

// Writes right after one another, of every kind and a clearing, with SDL's events pumped after each as
// the player's event loop does: after each write that returned 0 the selection offers exactly what it
// wrote, to another program and to the player itself, and after a clearing no one owns it.
TEST_F(X11Clipboard, TheLastWriteWinsWhateverCameJustBefore) {
    const std::string picture = "TARGETS TIMESTAMP image/png";
    const std::string text = "TARGETS TIMESTAMP UTF8_STRING text/plain;charset=utf-8 STRING TEXT";
    const Picture small{3, 2, {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x010203}, false};
    Parts parts;
    Requestor other;
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(set_text("x"), 0);
        SDL_PumpEvents();
        set_picture(small, &parts);
        SDL_PumpEvents();
        EXPECT_EQ(other.targets(), picture);
        EXPECT_EQ(qmos_clear_clipboard(), 0);
        SDL_PumpEvents();
        set_picture(small, &parts);
        SDL_PumpEvents();
        EXPECT_EQ(other.targets(), picture);
        ASSERT_EQ(set_text("words"), 0);
        SDL_PumpEvents();
        EXPECT_EQ(other.targets(), text);
        EXPECT_EQ(qmos_clear_clipboard(), 0);
        SDL_PumpEvents();
        EXPECT_EQ(selection_owner(), Window(None));
    }
    int kind = -1, rc = -1;
    ASSERT_EQ(set_text("words"), 0);
    EXPECT_EQ(peek(), QMOS_CLIP_TEXT);
    EXPECT_EQ(read_text(&kind, &rc), "words");
    EXPECT_EQ(kind, QMOS_CLIP_TEXT);
    set_picture(small, &parts);
    EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
    EXPECT_EQ(count_wrong(read(&kind, &rc), small), 0);
    std::string got;
    EXPECT_FALSE(test_util::xclip_read("UTF8_STRING", &got));
    EXPECT_EQ(qmos_clear_clipboard(), 0);
    EXPECT_EQ(peek(), QMOS_CLIP_EMPTY);
    read(&kind, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kind, QMOS_CLIP_EMPTY);
}

// The player's text in every text target: UTF-8 as it is, STRING in ISO 8859-1 with "?" for what it
// lacks, also written in 8-bit mode and when larger than a request carries (INCR).
TEST_F(X11Clipboard, TextReachesOtherProgramsInEveryTextTarget) {
    struct Case {
        bool utf8_mode;
        std::string written, utf8, latin1, read;
    };
    const std::string big(600000, 'q'); // beyond the largest request of the core protocol
    const Case cases[] = {
        {true, "caf\xc3\xa9 \xe2\x82\xac\r\nend", "caf\xc3\xa9 \xe2\x82\xac\r\nend", "caf\xe9 ?\r\nend",
         "caf\xc3\xa9 \xe2\x82\xac\nend"},
        {false, "caf\xe9", "caf\xc3\xa9", "caf\xe9", "caf\xe9"},
        {true, "", "", "", ""},
        {true, big + "\xc3\xa9", big + "\xc3\xa9", big + "\xe9", big + "\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.latin1.substr(0, 20));
        text_utf8_mode = c.utf8_mode;
        ASSERT_EQ(set_text(c.written.c_str()), 0);
        for (const auto &[target, want] :
             {std::pair{"UTF8_STRING", c.utf8}, std::pair{"text/plain;charset=utf-8", c.utf8},
              std::pair{"TEXT", c.utf8}, std::pair{"STRING", c.latin1}}) {
            std::string got;
            EXPECT_TRUE(test_util::xclip_read(target, &got)) << target;
            EXPECT_TRUE(got == want) << target << ": " << got.substr(0, 40);
        }
        int kind = -1, rc = -1;
        EXPECT_TRUE(read_text(&kind, &rc) == c.read);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(kind, QMOS_CLIP_TEXT);
    }
    text_utf8_mode = 1;
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
}

// Text another program offers, as UTF-8 or as ISO 8859-1 (STRING), in either mode of the script, with
// its line ends made LF and bytes that are no UTF-8 made "?".
TEST_F(X11Clipboard, TextOfAnotherProgramIsRead) {
    struct Case {
        const char *target, *offered;
        bool utf8_mode;
        const char *read;
    };
    const Case cases[] = {
        {"UTF8_STRING", "one\r\ntwo \xc3\xa9", true, "one\ntwo \xc3\xa9"},
        {"UTF8_STRING", "one\rtwo \xc3\xa9", false, "one\ntwo \xe9"},
        {"UTF8_STRING", "a\xff\xc3z", true, "a??z"},
        {"STRING", "caf\xe9", true, "caf\xc3\xa9"},
        {"STRING", "caf\xe9", false, "caf\xe9"},
        {"text/plain;charset=utf-8", "\xe2\x82\xac", true, "\xe2\x82\xac"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.read);
        put("text", c.offered);
        ASSERT_TRUE(offer_.start(c.target, path("text")));
        text_utf8_mode = c.utf8_mode;
        EXPECT_EQ(peek(), QMOS_CLIP_TEXT);
        int kind = -1, rc = -1;
        EXPECT_EQ(read_text(&kind, &rc), c.read);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(kind, QMOS_CLIP_TEXT);
        text_utf8_mode = 1;
        offer_.stop();
    }
}

// Another program offers a PNG with alpha, or only a BMP: each becomes a bitmap with the right size and
// colours, with an alpha channel exactly when the picture has one.
TEST_F(X11Clipboard, PicturesOfAnotherProgramAreRead) {
    const Picture with_alpha = noise(13, 9);
    Picture opaque = noise(7, 5);
    opaque.alpha = false;
    put("a.png", test_util::png_rgba(with_alpha.width, with_alpha.height, with_alpha.argb));
    put("o.bmp", bmp24(opaque));
    for (const auto &[target, file, want] :
         {std::tuple{"image/png", "a.png", with_alpha}, std::tuple{"image/bmp", "o.bmp", opaque}}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(offer_.start(target, path(file)));
        EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
        int kind = -1, rc = -1;
        const Picture got = read(&kind, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(kind, QMOS_CLIP_IMAGE);
        EXPECT_EQ(count_wrong(got, want), 0);
        offer_.stop();
    }
}

// A picture larger than a request may carry passes both ways: xclip gives it in INCR chunks, and the
// player, offering it back, gives it to xclip incrementally too.
TEST_F(X11Clipboard, LargePicturesPassIncrementallyBothWays) {
    const Picture big = noise(640, 480); // 1.2 MB as a stored PNG: beyond xclip's chunk and ours
    put("big.png", test_util::png_rgba(big.width, big.height, big.argb));
    ASSERT_TRUE(offer_.start("image/png", path("big.png")));
    int kind = -1, rc = -1;
    const Picture got = read(&kind, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(count_wrong(got, big), 0);
    offer_.stop();

    Parts parts;
    set_picture(big, &parts);
    EXPECT_EQ(count_wrong(xclip_png(), big), 0);
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
}

// A requestor of our own that takes the INCR answer and then stops reading, and one that vanishes while
// the transfer waits for it: the owner drops each transfer (at the time-out of the step it stopped at, or
// when the window goes, long before the step's time-out) and serves the next program.
TEST_F(X11Clipboard, RequestorsThatStopOrVanishMidTransferAreDropped) {
    const Picture big = noise(400, 300);
    Parts parts;
    set_picture(big, &parts);
    for (bool vanish : {false, true}) {
        SCOPED_TRACE(vanish ? "vanishes" : "stops reading");
        Display *d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, w, PropertyChangeMask);
        const Atom property = XInternAtom(d, "TEST_PROPERTY", False);
        XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "image/png", False), property,
                          w, CurrentTime);
        XFlush(d);
        XEvent ev{};
        const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        while (ev.type != SelectionNotify && Clock::now() < end) {
            if (XPending(d) > 0)
                XNextEvent(d, &ev);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(ev.type, SelectionNotify);
        ASSERT_EQ(ev.xselection.property, property);
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *data = nullptr;
        ASSERT_EQ(XGetWindowProperty(d, w, property, 0, 16, False, AnyPropertyType, &type, &format, &items,
                                     &after, &data),
                  Success);
        EXPECT_EQ(type, XInternAtom(d, "INCR", False));
        EXPECT_EQ(format, 32);
        ASSERT_EQ(items, 1u);
        EXPECT_GT(*reinterpret_cast<long *>(data),
                  262144); // more than a request of the core protocol carries
        XFree(data);
        // the fixture's step is far longer than the test: the transfer waits for the requestor
        EXPECT_EQ(x11_clipboard_transfers_under_way(), 1);
        if (vanish) {
            XCloseDisplay(d);
        } else {
            // the requestor takes the answer, which asks for the first chunk, and then stops reading: that
            // step has a short time-out
            x11_clipboard_set_step_timeout(400);
            XDeleteProperty(d, w, property);
            XFlush(d);
        }
        const Clock::time_point dropped = Clock::now() + std::chrono::seconds(10);
        while (x11_clipboard_transfers_under_way() != 0 && Clock::now() < dropped)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
        x11_clipboard_set_step_timeout(kPatientStepMs);
        if (!vanish) XCloseDisplay(d);
    }
    EXPECT_EQ(count_wrong(xclip_png(), big), 0);
}

// A requestor that takes part of an incremental transfer and then asks again into the same property gets
// the whole picture from its start: the new answer replaces the transfer under way there.
TEST_F(X11Clipboard, ARequestorThatAsksAgainMidTransferGetsTheWholePicture) {
    Requestor requestor;
    std::string want, bytes;
    ASSERT_NO_FATAL_FAILURE(start_transfer(requestor, &want));
    Atom type = None;
    ASSERT_TRUE(requestor.take(false, &bytes, &type)); // read, not taken: the transfer waits
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(requestor.convert("image/png"));
    ASSERT_TRUE(requestor.take_incremental(&bytes));
    EXPECT_EQ(bytes.size(), want.size());
    EXPECT_TRUE(bytes == want);
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
}

// A new picture offered while a requestor is in the middle of the old one's incremental transfer: the
// transfer finishes with the old picture's bytes, and the next request gets the new picture.
TEST_F(X11Clipboard, ATransferUnderWayFinishesWithItsPictureAfterANewOffer) {
    Requestor requestor;
    std::string want, got;
    ASSERT_NO_FATAL_FAILURE(start_transfer(requestor, &want));
    const Picture other = noise(300, 200);
    Parts parts;
    set_picture(other, &parts);
    Atom type = None;
    ASSERT_TRUE(requestor.take(true, &got, &type));
    ASSERT_TRUE(requestor.take_chunks(&got));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(x11_clipboard_transfers_under_way(), 0);
    EXPECT_EQ(count_wrong(xclip_png(), other), 0);
}

// Owners that never answer, refuse what they list, give junk or an incremental transfer that is too
// large or never ends: reads end with the read error (or the decoder's for junk) after at most the
// step time-out; an owner whose list is no list of atoms offers no picture.
TEST_F(X11Clipboard, OwnersThatMisbehaveEndInTheReadError) {
    struct Case {
        FaultyOwner::Fault fault;
        int get_rc;
    };
    const Case cases[] = {
        {FaultyOwner::SILENT, ERR_CLIPREAD},       {FaultyOwner::REFUSES, ERR_CLIPREAD},
        {FaultyOwner::JUNK, ERR_LOADPICTURE2},     {FaultyOwner::HUGE_INCR, ERR_CLIPREAD},
        {FaultyOwner::STALLED_INCR, ERR_CLIPREAD}, {FaultyOwner::BAD_TARGETS, 0},
    };
    x11_clipboard_set_step_timeout(400);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        FaultyOwner owner;
        ASSERT_TRUE(owner.start(c.fault));
        int kind = -1, rc = -1;
        read(&kind, &rc);
        EXPECT_EQ(rc, c.get_rc);
        if (c.fault == FaultyOwner::REFUSES) {
            EXPECT_EQ(peek(), QMOS_CLIP_IMAGE);
        }
        if (c.fault == FaultyOwner::BAD_TARGETS) {
            EXPECT_EQ(kind, QMOS_CLIP_EMPTY);
            EXPECT_EQ(peek(), QMOS_CLIP_EMPTY);
        }
    }
}

// The beep rings the display's bell: a program that listens for the keyboard extension's bell events
// hears it.
TEST_F(X11Clipboard, TheBeepRingsTheDisplaysBell) {
    int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(x_, &opcode, &event_base, &error_base, &major, &minor));
    ASSERT_TRUE(XkbSelectEvents(x_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
    XSync(x_, False);
    requester_beep();
    bool rang = false;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (!rang && Clock::now() < end) {
        if (XPending(x_) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        XEvent ev;
        XNextEvent(x_, &ev);
        XkbEvent xkb;
        std::memcpy(&xkb, &ev, sizeof ev);
        rang = ev.type == event_base && xkb.any.xkb_type == XkbBellNotify;
    }
    EXPECT_TRUE(rang);
}

} // namespace
