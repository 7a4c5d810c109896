// Clipboard text under the offscreen driver (SDL keeps it itself there): line ends, the script
// encoding, the change report, and images refused with 1368.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <string>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "platform/offscreen_app.h"
#include "platform/qmos_clipboard.h"
#include "platform/qmos_platform.h"

namespace {

// Counts the change reports. It stands outside the fixture because the hook is a lambda without
// captures.
int g_changes = 0;

class Clipboard : public OffscreenApp {
  protected:
    void SetUp() override {
        OffscreenApp::SetUp();
        g_changes = 0;
        qmos_set_clipboard_changed_hook([] { g_changes++; });
    }
    // The hook goes before the base class shuts down, and the encoding mode is set back because it
    // is global and one test switches it off.
    void TearDown() override {
        qmos_set_clipboard_changed_hook(nullptr);
        text_utf8_mode = 1;
        OffscreenApp::TearDown();
    }
    // Returns the text as a string and its kind through the pointer. The caller owns d.text, which
    // may be null, so it is copied and then released with qmos_free.
    std::string read(int *kind) {
        qmos_clipdata d{};
        EXPECT_EQ(qmos_get_clipboard(nullptr, &d, kind), 0);
        std::string s = d.text ? d.text : "";
        qmos_free(d.text);
        return s;
    }
};

TEST_F(Clipboard, TextRoundTripWithLineEndsAndEncoding) {
    struct Case {
        const char *written, *read;
    };
    // A CR LF pair becomes one line feed and a lone CR becomes one too. In "a\n\r\nb" the first LF
    // stands alone and the pair after it counts once, giving two.
    const Case cases[] = {
        {"one\r\ntwo", "one\ntwo"}, {"a\rb", "a\nb"},   {"a\r\rb\r", "a\n\nb\n"},
        {"a\n\r\nb", "a\n\nb"},     {"plain", "plain"}, {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        qmos_clipdata d{};
        d.text = const_cast<char *>(c.written);
        ASSERT_EQ(qmos_set_clipboard(QMOS_CLIP_TEXT, &d), 0);
        int kind = -1;
        ASSERT_EQ(qmos_peek_clipboard(nullptr, &kind), 0);
        EXPECT_EQ(kind, QMOS_CLIP_TEXT);
        EXPECT_EQ(read(&kind), c.read) << c.written;
        EXPECT_EQ(kind, QMOS_CLIP_TEXT);
    }
    // One report for each text set; peeking and reading add none.
    EXPECT_EQ(g_changes, int(std::size(cases)));
    // outside UTF-8 mode the texts are ISO 8859-1 both ways
    text_utf8_mode = 0;
    qmos_clipdata d{};
    d.text = const_cast<char *>("caf\xe9");
    ASSERT_EQ(qmos_set_clipboard(QMOS_CLIP_TEXT, &d), 0);
    // Asks SDL directly, to see the stored form: the single byte E9 must have become the UTF-8
    // pair C3 A9.
    char *raw = SDL_GetClipboardText();
    EXPECT_STREQ(raw, "caf\xc3\xa9");
    SDL_free(raw);
    int kind = -1;
    EXPECT_EQ(read(&kind), "caf\xe9");
}

TEST_F(Clipboard, ImagesAndOtherKindsAreRefusedAndClearEmpties) {
    qmos_clipdata d{};
    d.text = const_cast<char *>("kept");
    ASSERT_EQ(qmos_set_clipboard(QMOS_CLIP_TEXT, &d), 0);
    const int before = g_changes;
    qmos_clipdata image{};
    image.width = image.height = 4;
    EXPECT_EQ(qmos_set_clipboard(QMOS_CLIP_IMAGE, &image), ERR_CLIPWRITE);
    // The data holds a valid text, so it is the kind alone that is refused. Neither refusal may
    // disturb the stored text or report a change.
    EXPECT_EQ(qmos_set_clipboard(3, &d), ERR_CLIPWRITE);
    EXPECT_EQ(g_changes, before);
    int kind = -1;
    EXPECT_EQ(read(&kind), "kept");
    EXPECT_EQ(qmos_clear_clipboard(), 0);
    EXPECT_EQ(qmos_peek_clipboard(nullptr, &kind), 0);
    EXPECT_EQ(kind, QMOS_CLIP_EMPTY);
    // Reading an empty clipboard succeeds, with no text and the empty kind.
    EXPECT_EQ(read(&kind), "");
    EXPECT_EQ(kind, QMOS_CLIP_EMPTY);
}

} // namespace
