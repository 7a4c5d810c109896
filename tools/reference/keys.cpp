// The key table of the event page, read from the code that makes the keys' texts: the keyboard map of
// the SDL back end (which key posts which code, in its character and raw passes) and the event code's
// key names (which text a code becomes in "key"). Nothing here is written by hand, so the table says
// what the player reports.
#include <SDL.h>

#include <cstring>

#include "display/display.h"
#include "events/event_loop.h"
#include "platform/keymap.h"
#include "qmasm/text.h"
#include "reference.h"

namespace qmref {

namespace {

std::string text_of(int code, int raw) {
    char out[EVENT_KEY_SIZE];
    event_key_text(code, raw, out);
    return out;
}

// The code has a name of its own in the key-name table (not just its character).
bool named(int code) {
    char utf8[EVENT_KEY_SIZE];
    event_utf8(code, utf8);
    return text_of(code, 1) != utf8;
}

std::string shown(const std::string &s) {
    return "`" + qmasm::detail::quote(s) + "`";
}

// "a" to "z": the texts of the first and last of a run of characters.
std::string run(int first, int last, int raw) {
    return shown(text_of(first, raw)) + " to " + shown(text_of(last, raw));
}

} // namespace

Keys collect_keys() {
    Keys k;
    // the keys that type characters: the character pass reports what they type, the raw pass what
    // the key is without modifiers other than Shift
    const int a = keymap_raw_from_char('a'), z = keymap_raw_from_char('z');
    k.rows.push_back({"A to Z",
                      "the letter typed: " + run('a', 'z', 0) + ", " + run('A', 'Z', 0) + " with Shift",
                      a && z ? run(a, z, 1) : "none",
                      "the letter typed, or " + (a && z ? run(a, z, 1) : "none") + " with raw = True"});
    const int d0 = keymap_raw_from_char('0'), d9 = keymap_raw_from_char('9');
    k.rows.push_back({"0 to 9", run('0', '9', 0), d0 && d9 ? run(d0, d9, 1) : "none", run('0', '9', 0)});
    const int comma = keymap_raw_from_char(',');
    k.rows.push_back({"other keys that type a character (`,` `.` `/` ...)", "the character typed",
                      comma ? "the character" : "none: no raw events", "the character typed"});

    bool sent[DISPLAY_KEY_CODES] = {};
    for (int sc = 0; sc < SDL_NUM_SCANCODES; sc++) {
        const SDL_Scancode s = SDL_Scancode(sc);
        uint32_t qualifier = 0;
        const int typed = keymap_char_key(s), modifier = keymap_modifier(s, &qualifier);
        const int raw = modifier ? modifier : keymap_raw_key(s);
        if (!typed && !raw) continue;
        KeyRow row;
        row.key = SDL_GetScancodeName(s);
        if (typed) {
            row.typed = shown(text_of(typed, 0));
            sent[typed] = true;
        } else {
            row.typed = modifier ? "none: a modifier key sends raw events only" : "the character it types";
        }
        row.raw = raw ? shown(text_of(raw, 1)) : "none";
        if (raw) sent[raw] = true;
        const int name = raw ? raw : typed;
        // the commands read the character pass's states unless raw is set; a key that the character
        // pass reports by its character is only found by its name in the raw states
        row.name =
            named(name) ? shown(text_of(name, 1)) + (typed || modifier ? "" : " with raw = True") : "—";
        k.rows.push_back(row);
    }
    for (int code = 0; code < DISPLAY_KEY_CODES; code++)
        if (named(code) && !sent[code]) k.unsent.push_back(text_of(code, 1));
    return k;
}

} // namespace qmref
