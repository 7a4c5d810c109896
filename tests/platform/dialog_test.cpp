// Our own dialogs under the offscreen driver: their models fed with SDL events (the string requester's
// number and length rules, lists, the file browser's filter, colour bars), and whole modal runs driven
// by events pushed into SDL's queue before the dialog opens.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "os/qmos.h"
#include "platform/dialog.h"
#include "platform/embedded_font.h"
#include "platform/offscreen_app.h"
#include "platform/qmos_clipboard.h"
#include "text/builtin_faces.h"

namespace {

SDL_Event key(SDL_Keycode k, Uint16 mod = 0) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = k;
    e.key.keysym.mod = mod;
    return e;
}

SDL_Event text(const char *t) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", t);
    return e;
}

SDL_Event click(int x, int y, int clicks = 1) {
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    e.button.clicks = Uint8(clicks);
    return e;
}

SDL_Event drag(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.state = SDL_BUTTON_LMASK;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}

void push(std::initializer_list<SDL_Event> events) {
    for (SDL_Event e : events)
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

class Dialogs : public OffscreenApp {
  protected:
    void SetUp() override {
        OffscreenApp::SetUp();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
};

// --- models ---

TEST(DialogModel, NumericFieldAcceptsOnlyNumberTextsWhileTyping) {
    struct Case {
        const char *start, *typed;
        bool accepted;
        const char *after;
    };
    const Case cases[] = {
        {"", "-", true, "-"},      {"", ".", true, "."},     {"-", ".", true, "-."},
        {"12", "a", false, "12"},  {"1.5", ".", false, "1.5"}, {"-3", "-", false, "-3"},
        {"", "12.25", true, "12.25"},
    };
    for (const Case &c : cases) {
        DlgTextField f;
        f.numeric = true;
        field_set(f, c.start);
        EXPECT_EQ(field_insert(f, c.typed), c.accepted) << c.start << " + " << c.typed;
        EXPECT_EQ(f.text, c.after);
    }
    // a default that is no number starts as "0"
    DlgTextField f;
    f.numeric = true;
    field_set(f, "abc");
    EXPECT_EQ(f.text, "0");
}

TEST_F(Dialogs, MaximumLengthCountsCharacters) {
    DlgString s;
    string_init(s, "äbcdefgh", 0, 5, 0, 0);
    EXPECT_EQ(s.field.text, "äbcde");
    // full: typing is refused; after deleting one character only one of the pasted ones fits
    string_event(s, text("x"));
    EXPECT_TRUE(s.base.beeped);
    string_event(s, key(SDLK_BACKSPACE));
    string_event(s, key(SDLK_HOME));
    SDL_SetClipboardText("ÖPQ");
    string_event(s, key(SDLK_v, KMOD_LCTRL));
    EXPECT_EQ(s.field.text, "Öäbcd");
    EXPECT_EQ(s.field.cursor, std::strlen("Ö"));
}

// A field shows what fits from its view, which moves as little as it takes for the cursor to show: at
// the end of a long text the view holds as much of its end as fits, at the start it begins there, and
// a hidden field counts a star for each character. The view is on a character boundary.
TEST(DialogModel, AFieldViewKeepsItsCursorInSight) {
    constexpr int width = 200;
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden" : "shown");
        DlgTextField f;
        f.hidden = hidden;
        std::string text;
        for (int i = 0; i < 100000; i++)
            text += i % 3 ? "x" : "é";
        field_set(f, text.c_str());
        ASSERT_EQ(f.cursor, f.text.size());
        field_keep_cursor_visible(f, width);
        auto before = [&](size_t at) {
            size_t p = at - 1;
            while ((static_cast<unsigned char>(f.text[p]) & 0xC0) == 0x80)
                p--;
            return p;
        };
        EXPECT_NE(static_cast<unsigned char>(f.text[f.scroll]) & 0xC0, 0x80u);
        EXPECT_LE(field_width_between(f, f.scroll, f.cursor, width), width);
        EXPECT_GT(field_width_between(f, before(f.scroll), f.cursor, width), width);
        field_key(f, SDLK_HOME);
        field_keep_cursor_visible(f, width);
        EXPECT_EQ(f.scroll, 0u);
        // right, one character at a time, past the right edge: the cursor stays at it
        for (int i = 0; i < 60; i++) {
            field_key(f, SDLK_RIGHT);
            field_keep_cursor_visible(f, width);
            ASSERT_LE(field_width_between(f, f.scroll, f.cursor, width), width) << i;
        }
        EXPECT_GT(f.scroll, 0u);
        field_key(f, SDLK_LEFT);
        field_keep_cursor_visible(f, width);
        EXPECT_LE(field_width_between(f, f.scroll, f.cursor, width), width);
    }
}

// The string, list and message dialogs on a 640 x 480 screen: as wide as the body's longest line
// needs (not its byte count), and within the screen with their buttons and controls however many lines
// the body has; size hints far beyond the screen are taken as the screen's size.
TEST(DialogModel, DialogsWithLongBodiesFitTheScreen) {
    auto body = [](int lines, const std::string &line) {
        std::string b;
        for (int i = 0; i < lines; i++)
            b += (i ? "\n" : "") + line;
        return b;
    };
    const std::string long_line(2000, 'W');
    struct Case {
        std::string body;
        int hint;
    } cases[] = {{body(32, "line"), 0},
                 {body(64, "line"), 0},
                 {body(3, long_line), 0},
                 {body(2, "line"), INT_MAX},
                 {body(100000, "line"), INT_MAX}};
    auto inside = [](const DlgBase &b, const DlgRect &r) {
        return r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && r.x + r.w <= b.width && r.y + r.h <= b.height;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20) + " hint " + std::to_string(c.hint));
        DlgString s;
        DlgListDialog l;
        DlgMessage m;
        for (DlgBase *b : {&s.base, &l.base, &m.base}) {
            b->body = c.body;
            b->max_width = 640, b->max_height = 480;
        }
        string_init(s, "", 0, 0, 0, c.hint);
        listdlg_init(l, {"a", "b"}, 0, c.hint, c.hint);
        message_init(m, {"OK", "Cancel"}, {1, 0});
        for (const DlgBase *b : {&s.base, &l.base, &m.base}) {
            EXPECT_GE(b->width, 320);
            EXPECT_LE(b->width, 640);
            EXPECT_LE(b->height, 480);
            EXPECT_GT(b->body_bottom, 20);
        }
        EXPECT_TRUE(inside(s.base, s.base.ok) && inside(s.base, s.base.cancel) &&
                    inside(s.base, s.field_rect));
        EXPECT_TRUE(inside(l.base, l.base.ok) && inside(l.base, l.list_rect));
        EXPECT_GE(l.list.visible, 1);
        for (const DlgRect &r : m.buttons)
            EXPECT_TRUE(inside(m.base, r));
        if (c.body.size() < 300 && c.hint == 0) {
            // short lines: the narrowest window, whatever the body's byte count
            EXPECT_EQ(s.base.width, 320);
            EXPECT_EQ(l.base.width, 320);
        }
    }
}

TEST(DialogModel, ListKeysStayInRange) {
    DlgListDialog d;
    listdlg_init(d, {"a", "b", "c"}, 99, 0, 0);
    EXPECT_EQ(d.list.selected, -1); // an active index beyond the list selects nothing
    for (SDL_Keycode k : {SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN})
        listdlg_event(d, key(k));
    EXPECT_EQ(d.list.selected, 2);
    listdlg_event(d, key(SDLK_HOME));
    EXPECT_EQ(d.list.selected, 0);
    listdlg_event(d, key(SDLK_ESCAPE));
    EXPECT_EQ(listdlg_result(d), -1); // cancelled
}

TEST(DialogModel, ColourBarsClampADragPastTheirEnds) {
    DlgColor c;
    color_init(c, 0x123456);
    EXPECT_EQ(c.hex.text, "123456");
    const DlgRect &green = c.channel_rect[1];
    color_event(c, click(green.x + 10, green.y + 1));
    EXPECT_EQ(c.rgb, 0x120A56);
    color_event(c, drag(green.x + 900, green.y + 1));
    EXPECT_EQ(c.rgb, 0x12FF56);
    color_event(c, drag(green.x - 900, green.y + 1));
    EXPECT_EQ(c.rgb, 0x120056);
    EXPECT_EQ(c.hex.text, "120056");
    // hex digits only, six at most
    color_event(c, key(SDLK_BACKSPACE));
    color_event(c, text("g"));
    EXPECT_TRUE(c.base.beeped);
    color_event(c, text("F7"));
    EXPECT_EQ(c.hex.text, "12005F");
    EXPECT_EQ(c.rgb, 0x12005F);
}

TEST(DialogModel, FileFilterSplitsTheExtensionList) {
    EXPECT_TRUE(split_extensions("*").empty());
    EXPECT_TRUE(split_extensions("#?").empty());
    EXPECT_EQ(split_extensions("png|*.JPG|.gif||"), (std::vector<std::string>{"png", "JPG", "gif"}));
    const auto exts = split_extensions("png|jpg");
    EXPECT_TRUE(extension_allowed(exts, "a.PNG"));
    EXPECT_FALSE(extension_allowed(exts, "png"));
    EXPECT_FALSE(extension_allowed(exts, ".jpg"));
    EXPECT_FALSE(extension_allowed(exts, "a.jpeg"));
}

TEST(EmbeddedFont, FaceIsTheVeraSansFile) {
    size_t size = 0;
    const unsigned char *data = builtin_face_data(BUILTIN_FACE_SANS, &size);
    ASSERT_GT(size, 60000u);
    EXPECT_EQ(std::memcmp(data, "\0\1\0\0", 4), 0); // a TrueType outline font
    EXPECT_GT(font_text_width("Wide", 13), font_text_width("i", 13));
}

// --- modal runs ---

struct TempDir {
    std::string path;
    TempDir() {
        char p[] = "/tmp/qmdlgXXXXXX";
        path = mkdtemp(p);
    }
    void file(const std::string &name) { std::ofstream(path + "/" + name) << "x"; }
    void dir(const std::string &name) { mkdir((path + "/" + name).c_str(), 0700); }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        (void)!std::system(cmd.c_str());
    }
};

TEST_F(Dialogs, MessageButtonsLeftToRight) {
    DlgMessage layout;
    message_init(layout, {"A", "B", "C"}, {1, 2, 0});
    struct Case {
        std::vector<SDL_Event> events;
        int chosen;
    };
    const DlgRect first = layout.buttons[0], second = layout.buttons[1];
    const Case cases[] = {
        {{click(first.x + 2, first.y + 2)}, 1},
        {{click(second.x + 2, second.y + 2)}, 2},
        {{key(SDLK_RETURN)}, 0},                  // the focus starts on the last button
        {{key(SDLK_LEFT), key(SDLK_LEFT), key(SDLK_SPACE)}, 1},
        {{key(SDLK_ESCAPE)}, 0},
    };
    for (const Case &c : cases) {
        for (SDL_Event e : c.events)
            SDL_PushEvent(&e);
        int chosen = -1;
        EXPECT_EQ(message_box("T", "Body", 0, {"A", "B", "C"}, {1, 2, 0}, &chosen), 0);
        EXPECT_EQ(chosen, c.chosen);
    }
    push({SDL_Event{SDL_QUIT}});
    int chosen = -1;
    EXPECT_EQ(message_box("T", "Body", 0, {"OK"}, {0}, &chosen), ERR_USERABORT);
}

TEST_F(Dialogs, SystemRequestWithoutAdapterUsesTheDialog) {
    DlgMessage layout;
    message_init(layout, {"Yes", "No", "Cancel"}, {1, 2, 0});
    push({click(layout.buttons[1].x + 1, layout.buttons[1].y + 1)});
    int chosen = -1;
    EXPECT_EQ(system_request(nullptr, nullptr, "T", "Save?", "yes|no|cancel", 4, 1, &chosen), 0);
    EXPECT_EQ(chosen, 2);
}

TEST_F(Dialogs, StringDialogTypesAndConfirms) {
    push({text("4"), text("x"), text("2"), key(SDLK_RETURN)});
    char *result = nullptr;
    ASSERT_EQ(string_dialog("T", "Number?", "abc", 3, 0, 0, nullptr, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "042"); // the letters of the default and the typed "x" are refused
    qmos_free(result);

    push({text("zz"), key(SDLK_ESCAPE)});
    result = nullptr;
    ASSERT_EQ(string_dialog("T", "Name?", "", 0, 0, 1, nullptr, &result), 0);
    EXPECT_EQ(result, nullptr);
}

// The string requester speaks the script's encoding: in the 8-bit mode what is typed or pasted comes
// back in ISO 8859-1, one BackSpace takes one character of a default text and the maximum length counts
// its characters; a character that encoding cannot hold is refused as it is typed, and a paste reads as
// GetClipboard reads it. In UTF-8 the same keys give UTF-8.
TEST_F(Dialogs, StringDialogSpeaksTheScriptsEncoding) {
    struct Case {
        bool latin1;
        const char *initial;
        int maxlength;
        const char *clipboard;           // pasted with Ctrl+V before the typed text, when set
        std::vector<const char *> typed; // texts typed; "\b" is BackSpace
        const char *answer;
        bool beeped;
    };
    const Case cases[] = {
        {true, "", 0, nullptr, {"\xC3\xBC"}, "\xFC", false},
        {true, "\xE9\xA9\xA9", 0, nullptr, {"\b"}, "\xE9\xA9", false},
        {true, "\xA9\xA9\xA9\xA9\xA9\xA9\xA9\xA9", 3, nullptr, {}, "\xA9\xA9\xA9", false},
        {true, "", 3, nullptr, {"\xC2\xA9\xC2\xA9\xC2\xA9\xC2\xA9\xC2\xA9"}, "\xA9\xA9\xA9", false},
        {true, "a", 0, nullptr, {"\xE2\x82\xAC"}, "a", true},
        {true, "", 0, "\xC3\xBC\xE2\x82\xAC", {}, "\xFC?", false},
        {false, "", 0, nullptr, {"\xC3\xBC", "\xE2\x82\xAC"}, "\xC3\xBC\xE2\x82\xAC", false},
        {false, "\xC3\xA9\xC2\xA9", 0, nullptr, {"\b"}, "\xC3\xA9", false},
        {false, "", 0, "\xC3\xBC\xE2\x82\xAC", {}, "\xC3\xBC\xE2\x82\xAC", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.latin1 ? "ISO 8859-1, " : "UTF-8, ") + c.initial);
        text_utf8_mode = c.latin1 ? 0 : 1;
        if (c.clipboard) {
            ASSERT_EQ(SDL_SetClipboardText(c.clipboard), 0);
            push({key(SDLK_v, KMOD_LCTRL)});
        }
        for (const char *t : c.typed)
            push({std::strcmp(t, "\b") == 0 ? key(SDLK_BACKSPACE) : text(t)});
        push({key(SDLK_RETURN)});
        char *result = nullptr;
        const int rc = string_dialog("T", "Name?", c.initial, 0, c.maxlength, 0, nullptr, &result);
        if (c.clipboard) {
            // the same conversion as the script's own reading of the clipboard
            qmos_clipdata data{};
            int kind = 0;
            ASSERT_EQ(qmos_get_clipboard(nullptr, &data, &kind), 0);
            EXPECT_STREQ(data.text, c.answer);
            qmos_free(data.text);
        }
        text_utf8_mode = 1;
        ASSERT_EQ(rc, 0);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(std::string(result), c.answer);
        qmos_free(result);
        // the refusal is the model's: fed the same typed text, it beeps
        if (c.beeped) {
            text_utf8_mode = 0;
            DlgString model;
            string_init(model, c.initial, 0, c.maxlength, 0, 0);
            string_event(model, text(c.typed.back()));
            text_utf8_mode = 1;
            EXPECT_TRUE(model.base.beeped);
        }
    }
}

// The colour requester's hex field takes six hex digits and nothing else, typed or pasted: a pasted
// "-00001" (which read as a number was -1, the answer that means cancelled) or "zz,;.." is refused with
// a beep and the colour stays; six digits pasted are the colour.
TEST_F(Dialogs, TheColourFieldTakesHexDigitsOnly) {
    struct Case {
        const char *pasted;
        bool taken;
        int colour;
    };
    const Case cases[] = {{"-00001", false, 0x123456},
                          {"zz,;..", false, 0x123456},
                          {"+1", false, 0x123456},
                          {"00ff80", true, 0x00FF80}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pasted);
        DlgColor model;
        color_init(model, 0x123456);
        for (int i = 0; i < 6; i++)
            color_event(model, key(SDLK_BACKSPACE));
        ASSERT_EQ(SDL_SetClipboardText(c.pasted), 0);
        color_event(model, key(SDLK_v, KMOD_LCTRL));
        EXPECT_EQ(model.base.beeped, !c.taken);
        color_event(model, text("g"));
        EXPECT_TRUE(model.base.beeped);

        push({key(SDLK_BACKSPACE), key(SDLK_BACKSPACE), key(SDLK_BACKSPACE), key(SDLK_BACKSPACE),
              key(SDLK_BACKSPACE), key(SDLK_BACKSPACE), key(SDLK_v, KMOD_LCTRL), key(SDLK_RETURN)});
        int colour = -7;
        ASSERT_EQ(color_dialog("T", 0x123456, nullptr, &colour), 0);
        EXPECT_EQ(colour, c.colour);
    }
}

TEST_F(Dialogs, ListDialogAnswersTheRow) {
    push({key(SDLK_DOWN), key(SDLK_DOWN), key(SDLK_RETURN)});
    int chosen = -7;
    ASSERT_EQ(list_dialog("T", "Pick", {"a", "b", "c"}, -1, nullptr, &chosen), 0);
    EXPECT_EQ(chosen, 1);
    push({key(SDLK_RETURN)});
    ASSERT_EQ(list_dialog("T", "Pick", {"a", "b", "c"}, -1, nullptr, &chosen), 0);
    EXPECT_EQ(chosen, -1); // OK without a selection
}

TEST_F(Dialogs, FileDialogBrowsesTheFilteredDirectory) {
    TempDir t;
    t.file("b.png");
    t.file("a.png");
    t.file("notes.txt");
    t.dir("sub");
    t.file("sub/inner.png");
    DlgFile model;
    file_init(model, "png", 0, t.path.c_str(), nullptr, false);
    EXPECT_EQ(model.list.items, (std::vector<std::string>{"../", "sub/", "a.png", "b.png"}));

    // into sub, pick its file
    push({key(SDLK_DOWN), key(SDLK_DOWN), key(SDLK_RETURN), key(SDLK_DOWN), key(SDLK_DOWN), key(SDLK_RETURN)});
    qmFileResult r;
    ASSERT_EQ(file_dialog("T", "png", 0, t.path.c_str(), nullptr, nullptr, &r), 0);
    ASSERT_EQ(r.chosen, 1);
    EXPECT_EQ(std::string(r.directory), t.path + "/sub");
    EXPECT_STREQ(r.names, "inner.png");
    EXPECT_EQ(r.count, 1);
    free_file_result(&r);

    // multiselect: space marks rows
    push({key(SDLK_END), key(SDLK_SPACE), key(SDLK_UP), key(SDLK_SPACE), key(SDLK_RETURN, KMOD_LCTRL)});
    qmFileResult m;
    ASSERT_EQ(file_dialog("T", "", 1, t.path.c_str(), nullptr, nullptr, &m), 0);
    ASSERT_EQ(m.count, 2);
    EXPECT_STREQ(m.names, "b.png");
    EXPECT_STREQ(m.names + 6, "notes.txt");
    free_file_result(&m);

    // the directory browser answers the selected subdirectory
    push({key(SDLK_DOWN), key(SDLK_DOWN), key(SDLK_RETURN, KMOD_LCTRL)});
    char *dir = nullptr;
    ASSERT_EQ(path_dialog("T", t.path.c_str(), nullptr, &dir), 0);
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(std::string(dir), t.path + "/sub");
    qmos_free(dir);
}

// A name the script could not write back (a "\"; in the ISO 8859-1 mode what that encoding cannot
// hold) is not offered; what is chosen comes back in the script's encoding.
TEST_F(Dialogs, FileDialogOffersOnlyNamesTheScriptCanWriteBack) {
    TempDir t;
    t.file("a\\b.png");
    t.file("caf\xC3\xA9.png");
    t.file("\xE2\x82\xAC.png");
    DlgFile model;
    file_init(model, "png", 0, t.path.c_str(), nullptr, false);
    EXPECT_EQ(model.list.items, (std::vector<std::string>{"../", "caf\xC3\xA9.png", "\xE2\x82\xAC.png"}));
    text_utf8_mode = 0;
    file_init(model, "png", 0, t.path.c_str(), nullptr, false);
    EXPECT_EQ(model.list.items, (std::vector<std::string>{"../", "caf\xC3\xA9.png"}));
    push({key(SDLK_DOWN), key(SDLK_DOWN), key(SDLK_RETURN)});
    qmFileResult r;
    const int rc = file_dialog("T", "png", 0, t.path.c_str(), nullptr, nullptr, &r);
    text_utf8_mode = 1;
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(r.chosen, 1);
    EXPECT_STREQ(r.names, "caf\xE9.png");
    free_file_result(&r);
}

// Picks in a folder whose path the script could not write back (in the ISO 8859-1 mode, one named with
// characters that encoding lacks: "ŝ", "日本") are refused with 1303 by the file requester,
// for one name and for several, and by the folder requester (before, each answered as a cancel, empty
// and 0). The same folders in the UTF-8 mode, and "café" in both, answer their paths in the script's
// encoding. Each requester starts in the current folder, as a script that gives no path has it.
TEST_F(Dialogs, PicksInAFolderTheScriptCannotSpellAreRefused) {
    TempDir t;
    const char *folders[] = {"caf\xC3\xA9", "\xC5\x9D", "\xE6\x97\xA5\xE6\x9C\xAC"};
    for (const char *name : folders) {
        t.dir(name);
        t.file(std::string(name) + "/a.txt");
        t.file(std::string(name) + "/b.txt");
    }
    for (const bool latin1 : {false, true})
        for (const char *name : folders) {
            SCOPED_TRACE(std::string(latin1 ? "ISO 8859-1, " : "UTF-8, ") + name);
            const std::string folder = t.path + "/" + name;
            ASSERT_EQ(chdir(folder.c_str()), 0);
            std::string shown = folder;
            const bool spelled = !latin1 || utf8_fits_latin1(folder.data(), folder.size());
            if (latin1 && spelled) {
                char *narrow = utf8_to_latin1(folder.c_str(), 0);
                shown = narrow;
                std::free(narrow);
            }
            text_utf8_mode = latin1 ? 0 : 1;
            // the last row; then the last two marked; then the folder itself
            push({key(SDLK_END), key(SDLK_RETURN)});
            qmFileResult one;
            const int one_rc = file_dialog("T", "", 0, nullptr, nullptr, nullptr, &one);
            push({key(SDLK_END), key(SDLK_SPACE), key(SDLK_UP), key(SDLK_SPACE),
                  key(SDLK_RETURN, KMOD_LCTRL)});
            qmFileResult several;
            const int several_rc = file_dialog("T", "", 1, nullptr, nullptr, nullptr, &several);
            push({key(SDLK_RETURN)});
            char *dir = nullptr;
            const int dir_rc = path_dialog("T", nullptr, nullptr, &dir);
            text_utf8_mode = 1;
            if (!spelled) {
                EXPECT_EQ(one_rc, ERR_TEXTCONVERT);
                EXPECT_EQ(several_rc, ERR_TEXTCONVERT);
                EXPECT_EQ(dir_rc, ERR_TEXTCONVERT);
            } else {
                EXPECT_EQ(one_rc, 0);
                EXPECT_EQ(several_rc, 0);
                EXPECT_EQ(dir_rc, 0);
                EXPECT_EQ(std::string(one.directory ? one.directory : "?"), shown);
                EXPECT_EQ(one.count, 1);
                EXPECT_STREQ(one.names, "b.txt");
                EXPECT_EQ(std::string(several.directory ? several.directory : "?"), shown);
                ASSERT_EQ(several.count, 2);
                EXPECT_STREQ(several.names, "a.txt");
                EXPECT_STREQ(several.names + 6, "b.txt");
                EXPECT_EQ(std::string(dir ? dir : "?"), shown);
            }
            free_file_result(&one);
            free_file_result(&several);
            qmos_free(dir);
        }
}

TEST_F(Dialogs, FontAndColourDialogs) {
    const std::vector<std::string> families{"Alpha", "Times", "Zeta"};
    DlgFont f;
    font_init(f, "times", 0, &families);
    EXPECT_EQ(f.families.selected, 1);
    EXPECT_EQ(f.size.text, "12");
    font_event(f, key(SDLK_TAB));
    font_event(f, key(SDLK_BACKSPACE));
    font_event(f, text("8"));
    font_event(f, key(SDLK_DOWN)); // the size field has the keys now
    EXPECT_EQ(f.size.text, "18");
    EXPECT_EQ(f.families.selected, 1);

    // closing the colour window reports the colour shown
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    push({key(SDLK_DOWN), key(SDLK_PAGEDOWN, KMOD_LSHIFT), close});
    int colour = -1;
    ASSERT_EQ(color_dialog("T", -1, nullptr, &colour), 0);
    EXPECT_EQ(colour, 0xFFEFFF);
}

// The font requester's families come from fontconfig (opened on first use), each once and sorted; the
// Bitstream Vera faces are installed with the build's dependencies.
TEST(FontFamilies, ComeFromFontconfigOnceEachAndSorted) {
    const std::vector<std::string> families = font_families();
    ASSERT_FALSE(families.empty());
    EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
    EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end());
    EXPECT_NE(std::find(families.begin(), families.end(), "Bitstream Vera Sans"), families.end());
}

} // namespace
