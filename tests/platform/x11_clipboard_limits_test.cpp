// What the X11 clipboard costs and what it needs, on a private X server (Xvfb): a long text is read at
// about twice its size and one past the limit is refused; without the libraries of the owner writes fail
// and nothing falls back to SDL's clipboard; the platform's shutdown ends the owner's thread at once even
// while a requestor has stalled a transfer.
#include "platform/x11_clipboard_fixture.h"

#include "charset/encoding.h"
#include "platform/x11_api.h"
#include "test_util/heap_watch.h"

namespace {

using test_util::heap_watched;

class X11ClipboardLimits : public X11ClipboardTest {
  protected:
    void TearDown() override {
        text_utf8_mode = 1;
        x11_clipboard_set_text_limit(0);
        X11ClipboardTest::TearDown();
    }
};

class X11ClipboardLibraries : public X11ClipboardTest {
  protected:
    void TearDown() override {
        x11_pretend_missing(nullptr);
        X11ClipboardTest::TearDown();
    }
};

// Reading another program's long text holds at most about twice its bytes at any time (the bytes as
// they arrive, and the text made of them), in either script encoding: no copy for each step of the way.
TEST_F(X11ClipboardLimits, ALongTextIsReadAtAboutTwiceItsSize) {
    if (!heap_watched()) GTEST_SKIP() << "the heap is measured through a sanitizer's allocator hooks";
    constexpr size_t kSize = size_t(24) << 20;
    std::string text(kSize, 'x');
    for (size_t i = 0; i < kSize; i += 61)
        text[i] = '\n';
    put("long", text);
    ASSERT_TRUE(offer_.start("UTF8_STRING", path("long")));
    text.clear();
    text.shrink_to_fit();
    for (const int utf8 : {1, 0}) {
        SCOPED_TRACE(utf8);
        text_utf8_mode = utf8;
        const int64_t before = test_util::heap_reset_peak();
        qmos_clipdata d{};
        int kind = -1;
        const int rc = qmos_get_clipboard(nullptr, &d, &kind);
        const int64_t used = test_util::heap_peak.load() - before;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(kind, QMOS_CLIP_TEXT);
        EXPECT_EQ(d.text ? std::strlen(d.text) : 0, kSize);
        EXPECT_LE(used, int64_t(2 * kSize + kSize / 16)) << used / (1 << 20) << " MiB";
        qmos_free(d.text);
    }
}

// A text longer than the limit is refused with 1365 whether it comes whole (xclip) or in INCR chunks
// (the player's own offer, which names its size); one of the limit's length is read.
TEST_F(X11ClipboardLimits, ATextPastTheLimitIsRefused) {
    constexpr size_t kLimit = 300000;
    x11_clipboard_set_text_limit(kLimit);
    for (const size_t size : {kLimit, kLimit + 1})
        for (const bool ours : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (ours ? " ours" : " xclip's"));
            const std::string text(size, 't');
            offer_.stop();
            if (ours) {
                ASSERT_EQ(set_text(text.c_str()), 0);
            } else {
                put("text", text);
                ASSERT_TRUE(offer_.start("UTF8_STRING", path("text")));
            }
            int kind = -1, rc = -1;
            const std::string got = read_text(&kind, &rc);
            EXPECT_EQ(rc, size > kLimit ? ERR_CLIPREAD : 0);
            EXPECT_EQ(got.size(), size > kLimit ? 0 : size);
        }
}

// Shutting the platform down while a requestor has stalled an incremental transfer ends the owner's
// thread and closes its connection at once, not at the transfer's step time-out (ten minutes here: the
// bound of 20 s is one for a shutdown that waits for it): the selection has no owner afterwards.
TEST_F(X11ClipboardLimits, ShutdownEndsTheOwnerAtOnceWhileATransferIsStalled) {
    x11_clipboard_set_step_timeout(600000);
    Requestor stalled;
    std::string want;
    ASSERT_NO_FATAL_FAILURE(start_transfer(stalled, &want));
    ASSERT_EQ(x11_clipboard_transfers_under_way(), 1);
    const Clock::time_point start = Clock::now();
    qmos_platform_shutdown();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(selection_owner(), Window(None));
}

// Without libX11-xcb or libxcb the owner cannot run: writes and ClearClipboard fail with 1368, while
// reading (libX11 alone) goes on through the one reader. Nothing takes SDL's clipboard instead, so
// another program's copy stays on the clipboard.
TEST_F(X11ClipboardLibraries, WithoutTheOwnersLibrariesWritesFailAndNothingFallsBackToSdl) {
    put("theirs", "theirs");
    ASSERT_TRUE(offer_.start("UTF8_STRING", path("theirs")));
    const Window theirs = selection_owner();
    for (const char *soname : {"libX11-xcb.so.1", "libxcb.so.1"}) {
        SCOPED_TRACE(soname);
        x11_clipboard_stop_owner(); // as if the player had started without it
        x11_pretend_missing(soname);
        EXPECT_EQ(set_text("ours"), ERR_CLIPWRITE);
        Parts parts;
        int rc = -1;
        write_picture(noise(3, 2), &parts, &rc);
        EXPECT_EQ(rc, ERR_CLIPWRITE);
        EXPECT_EQ(qmos_clear_clipboard(), ERR_CLIPWRITE);
        EXPECT_EQ(peek(), QMOS_CLIP_TEXT);
        int kind = -1;
        EXPECT_EQ(read_text(&kind, &rc), "theirs");
        EXPECT_EQ(rc, 0);
        SDL_PumpEvents();
        EXPECT_EQ(selection_owner(), theirs);
        x11_pretend_missing(nullptr);
    }
}

} // namespace
