// InKeyStr in process: the platform pump is replaced by a feeder that posts, on each pump, the next
// step of key, character and qualified-key events as the SDL input translation posts them; the
// clipboard is SDL's under the offscreen driver. Filters, limits, cursor editing, pasting, password
// echo, literal brackets, the refusals and the display restored on every way out.
#include <SDL.h>

#include "events/event_loop.h"
#include "platform/keymap.h"
#include "platform/qmos_clipboard.h"
#include "plugins/host_hooks.h"
#include "runtime/errors.h"
#include "runtime/events.h"
#include "text/font8.h"
#include "text_lib_fixture.h"

namespace {

struct FedEvent {
    int type, state, code;
};
// A step of -1 as type: the pump reports a quit request; -2: it reports the error in code.
using Step = std::vector<FedEvent>;

std::vector<Step> feed;
size_t fed = 0;
int pumps = 0;

int feeder(qmVmState *, int, int *code) {
    *code = 0;
    if (++pumps > 500) return 1; // a test that never ends its input: a quit
    if (fed >= feed.size()) return 0;
    for (const FedEvent &e : feed[fed]) {
        if (e.type == -1) return fed++, 1;
        if (e.type == -2) return fed++, *code = e.code, 1;
        post_platform_event(current_display, e.type, e.state, 0, e.code, nullptr);
    }
    fed++;
    return 0;
}
int no_wait(qmVmState *, int) {
    return 0;
}

FedEvent key(int code) {
    return {PLATFORM_EVENT_KEY, 1, code};
}
FedEvent typed(uint32_t c) {
    return {PLATFORM_EVENT_VANILLA_KEY, 0, int(c)};
}
// Every character of the text typed, one step each.
std::vector<Step> typing(const std::string &text) {
    std::vector<Step> steps;
    for (unsigned char c : text)
        steps.push_back({{PLATFORM_EVENT_KEY, 1, c}, typed(c), {PLATFORM_EVENT_KEY, 0, c}});
    return steps;
}

bool topaz_pixel(unsigned char c, int x, int y) {
    const uint32_t loc = topaz_char_locations()[c >= 32 ? c - 32 : TOPAZ_LOCATIONS - 1];
    const int bit = int(loc >> 16) + x;
    return x < int(loc & 0xFFFF) && topaz_char_data()[y * TOPAZ_MODULO + bit / 8] >> (7 - bit % 8) & 1;
}

class InKeyStrTest : public TextLibTest {
  protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        TextLibTest::SetUp();
        errors_init();
        ASSERT_EQ(init_runtime(), 0);
        feed.clear();
        fed = 0, pumps = 0;
        event_builtin_handle = feeder;
        event_builtin_wait = no_wait;
        event_set_end_flag(0);
    }
    void TearDown() override {
        drop_platform_events(e.state(), -1, 0);
        event_builtin_handle = nullptr;
        event_builtin_wait = nullptr;
        event_set_end_flag(0);
        host_flags.modal_forbidden = 0;
        TextLibTest::TearDown();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    // InKeyStr with the arguments after the steps were queued; the text or "error N" or "quit".
    std::string input(const std::vector<Step> &steps, const std::vector<std::string> &args) {
        feed = steps;
        fed = 0;
        // each input starts at the top left of an empty display
        d->cursor_x = d->cursor_y = 0;
        fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, layerfx::BG);
        const qmh::Result r = command("InKeyStr", args);
        if (!r.ok()) {
            event_set_end_flag(0); // an error ends the script; the next input is a new one
            return "error " + std::to_string(r.code);
        }
        if (event_end_flag()) return "quit";
        return r.values.empty() ? "none" : r.values[0].s;
    }
    static std::vector<Step> then(std::vector<Step> a, const std::vector<Step> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    static std::vector<Step> enter() { return {{key(QMKEY_RETURN)}}; }
    // The display's back buffer shows the text at x0, y0 in white over the background.
    void expect_shown(const std::string &text, int x0, int y0) {
        int wrong = 0;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 100; x++) {
                const int tx = x - x0, ty = y - y0;
                const size_t i = size_t(tx / 8);
                const bool on = tx >= 0 && ty >= 0 && ty < 8 && i < text.size() &&
                                topaz_pixel(static_cast<unsigned char>(text[i]), tx % 8, ty);
                const uint32_t p = layerfx::px(d->back_bitmap, x, y) & 0xFFFFFF;
                if (p != (on ? 0xFFFFFFu : layerfx::BG) && wrong++ < 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << " of \"" << text << "\"";
            }
        EXPECT_EQ(wrong, 0);
    }
    // No layer is left, the layers flag and the right margin are as they were.
    void expect_restored(int layers, int right) {
        EXPECT_EQ(layer_count(&pic), 0);
        EXPECT_EQ(d->layers_on, layers);
        EXPECT_EQ(d->right_margin, right);
    }
};

TEST_F(InKeyStrTest, FiltersDecideWhatIsTaken) {
    struct Case {
        const char *filter, *typed, *result;
    };
    const Case cases[] = {
        {"3", "1 2a", "12"}, {"2", "a b1", "a b"},  {"1", "a 1-", "a 1"},
        {"4", "fG 9", "f9"}, {"0", "x y!", "x y!"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(input(then(typing(c.typed), enter()), {c.filter}), c.result) << c.filter;
    EXPECT_EQ(input(enter(), {"5"}), "error 1055");
}

TEST_F(InKeyStrTest, MaximumLengthIgnoresFurtherCharactersAndKeepsWaiting) {
    EXPECT_EQ(input(then(typing("abcd"), enter()), {"0", "3"}), "abc");
    EXPECT_EQ(fed, 5u) << "the fourth character did not end the input";
    // the Tab key types a space
    EXPECT_EQ(input({{key(QMKEY_TAB)}, {typed('x')}, {key(QMKEY_ENTER)}}, {"0"}), " x");
}

TEST_F(InKeyStrTest, CursorKeysEditInsideTheText) {
    const int right = d->right_margin;
    // Backspace at the start and Del at the end change nothing
    std::vector<Step> s = typing("ab");
    s.push_back({key(QMKEY_LEFT)});
    s.push_back({key(QMKEY_LEFT)});
    s.push_back({key(QMKEY_LEFT)});
    s.push_back({key(QMKEY_BACKSPACE)});
    s.push_back({key(QMKEY_RIGHT), key(QMKEY_RIGHT), key(QMKEY_RIGHT)});
    s.push_back({key(QMKEY_DEL)});
    EXPECT_EQ(input(then(s, enter()), {"0", "0", "0", "1"}), "ab");
    expect_restored(0, right);

    // insert in the middle, delete around the cursor
    s = typing("ad");
    s.push_back({key(QMKEY_LEFT)});
    s = then(s, typing("bc"));     // abcd, cursor before d
    s.push_back({key(QMKEY_DEL)}); // abc
    s.push_back({key(QMKEY_LEFT), key(QMKEY_LEFT)});
    s.push_back({key(QMKEY_BACKSPACE)}); // bc, cursor at 0
    s = then(s, typing("x"));            // xbc
    EXPECT_EQ(input(then(s, enter()), {"0", "0", "0", "1"}), "xbc");
    expect_shown("xbc", 0, 0);
    EXPECT_EQ(d->cursor_x, 24) << "behind the printed text";
    // without the cursor option the cursor keys do nothing, Backspace still deletes
    s = typing("ab");
    s.push_back({key(QMKEY_LEFT)});
    s.push_back({key(QMKEY_BACKSPACE)});
    s = then(s, typing("c"));
    EXPECT_EQ(input(then(s, enter()), {"0"}), "ac");
}

TEST_F(InKeyStrTest, PasteStopsAtTheBufferAndWalksBadBytesAsQuestionMarks) {
    d->last_qualifiers = QMQUAL_VALID | QMQUAL_LCONTROL;
    ASSERT_EQ(SDL_SetClipboardText(std::string(2000, 'p').c_str()), 0) << SDL_GetError();
    const std::vector<Step> paste = {{{PLATFORM_EVENT_RAW_KEY, 1, 'V'}}};
    const std::string got = input(then(paste, enter()), {"0"});
    EXPECT_EQ(got, std::string(1024, 'p'));

    ASSERT_EQ(SDL_SetClipboardText("a\xC3\xA9z\xFF!"), 0);
    EXPECT_EQ(input(then(paste, enter()), {"0"}), "a\xC3\xA9z?!");
    // V without a command qualifier types nothing
    d->last_qualifiers = QMQUAL_VALID;
    EXPECT_EQ(input(then(paste, enter()), {"0"}), "");
}

TEST_F(InKeyStrTest, PasswordModeShowsStarsAndReturnsTheText) {
    EXPECT_EQ(input(then(typing("abc"), enter()), {"0", "0", "1"}), "abc");
    expect_shown("***", 0, 0);
}

TEST_F(InKeyStrTest, BracketsStayLiteral) {
    EXPECT_EQ(input(then(typing("[b]"), enter()), {"0"}), "[b]");
    expect_shown("[b]", 0, 0);
    // an empty input leaves the cursor where Return put it
    d->cursor_x = 16;
    d->cursor_y = 0;
    EXPECT_EQ(input(enter(), {"0"}), "");
    EXPECT_EQ(d->cursor_x, 0);
    EXPECT_EQ(d->cursor_y, 8);
}

TEST_F(InKeyStrTest, RefusalsComeBeforeAnythingIsShown) {
    qmBGPic stand_in{};
    struct Case {
        int out_kind, target, code;
    };
    const Case cases[] = {
        {OUTPUT_BGPIC, 0, ERR_SELECTBG},
        {OUTPUT_BRUSH, OBJ_BGPIC, ERR_SELECTBG},
        {OUTPUT_BRUSH, OBJ_BRUSH, ERR_SELECTBRUSH},
        {OUTPUT_BRUSH, OBJ_ANIM, ERR_SELECTANIM},
        {OUTPUT_MASK, OBJ_BRUSH, ERR_SELECTMASK},
        {OUTPUT_ALPHA, OBJ_BRUSH, ERR_SELECTALPHACHANNEL},
    };
    for (const Case &c : cases) {
        d->out_kind = c.out_kind;
        stand_in.target_type = c.target;
        d->selection_state = c.target ? &stand_in : nullptr;
        EXPECT_EQ(input(then(typing("a"), enter()), {"0"}), "error " + std::to_string(c.code)) << c.code;
        EXPECT_EQ(fed, 0u);
    }
    d->out_kind = OUTPUT_DISPLAY;
    d->selection_state = nullptr;
    d->double_buffer = 1;
    EXPECT_EQ(input(enter(), {"0"}), "error 1229");
    d->double_buffer = 0;
    d->refresh_bracket = 1;
    EXPECT_EQ(input(enter(), {"0"}), "error 1511");
    d->refresh_bracket = 0;
    host_flags.modal_forbidden = 1;
    EXPECT_EQ(input(enter(), {"0"}), "error 1638");
    host_flags.modal_forbidden = 0;
    expect_restored(0, 99);
}

TEST_F(InKeyStrTest, QuitsAndErrorsMidInputRestoreTheDisplay) {
    for (int layers : {0, 1}) {
        d->layers_on = layers;
        std::vector<Step> s = typing("ab");
        s.push_back({{-1, 0, 0}});
        EXPECT_EQ(input(s, {"0", "0", "0", "1"}), "quit");
        expect_restored(layers, 99);
        event_set_end_flag(0);

        s = typing("ab");
        s.push_back({{-2, 0, ERR_MEM}});
        EXPECT_EQ(input(s, {"0", "0", "0", "1"}), "error 1000");
        expect_restored(layers, 99);
    }
}

} // namespace
