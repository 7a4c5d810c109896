// Scancode tables of the key-event translation. Scancodes name physical keys, so the tables hold on
// every keyboard layout; what a key types comes from SDL's text input instead.
#include "platform/keymap.h"

namespace {

struct KeyRow {
    SDL_Scancode sc;
    int code;
};

// Rows up to the keypad serve both passes; the keypad rows serve only the raw pass.
constexpr KeyRow kKeys[] = {
    {SDL_SCANCODE_BACKSPACE, QMKEY_BACKSPACE},
    {SDL_SCANCODE_TAB, QMKEY_TAB},
    {SDL_SCANCODE_RETURN, QMKEY_RETURN},
    {SDL_SCANCODE_KP_ENTER, QMKEY_ENTER},
    {SDL_SCANCODE_ESCAPE, QMKEY_ESC},
    {SDL_SCANCODE_SPACE, QMKEY_SPACE},
    {SDL_SCANCODE_DELETE, QMKEY_DEL},
    {SDL_SCANCODE_UP, QMKEY_UP},
    {SDL_SCANCODE_DOWN, QMKEY_DOWN},
    {SDL_SCANCODE_RIGHT, QMKEY_RIGHT},
    {SDL_SCANCODE_LEFT, QMKEY_LEFT},
    {SDL_SCANCODE_HOME, QMKEY_HOME},
    {SDL_SCANCODE_END, QMKEY_END},
    {SDL_SCANCODE_PAGEUP, QMKEY_PAGEUP},
    {SDL_SCANCODE_PAGEDOWN, QMKEY_PAGEDOWN},
    {SDL_SCANCODE_F1, QMKEY_F1},
    {SDL_SCANCODE_F2, QMKEY_F1 + 1},
    {SDL_SCANCODE_F3, QMKEY_F1 + 2},
    {SDL_SCANCODE_F4, QMKEY_F1 + 3},
    {SDL_SCANCODE_F5, QMKEY_F1 + 4},
    {SDL_SCANCODE_F6, QMKEY_F1 + 5},
    {SDL_SCANCODE_F7, QMKEY_F1 + 6},
    {SDL_SCANCODE_F8, QMKEY_F1 + 7},
    {SDL_SCANCODE_F9, QMKEY_F1 + 8},
    {SDL_SCANCODE_F10, QMKEY_F1 + 9},
    {SDL_SCANCODE_F11, QMKEY_F11},
    {SDL_SCANCODE_F12, QMKEY_F12},
    {SDL_SCANCODE_F13, QMKEY_F13},
    {SDL_SCANCODE_F14, QMKEY_F13 + 1},
    {SDL_SCANCODE_F15, QMKEY_F13 + 2},
    {SDL_SCANCODE_F16, QMKEY_F13 + 3},
    // keypad: raw pass only
    {SDL_SCANCODE_KP_0, QMKEY_NP0},
    {SDL_SCANCODE_KP_1, QMKEY_NP0 + 1},
    {SDL_SCANCODE_KP_2, QMKEY_NP0 + 2},
    {SDL_SCANCODE_KP_3, QMKEY_NP0 + 3},
    {SDL_SCANCODE_KP_4, QMKEY_NP0 + 4},
    {SDL_SCANCODE_KP_5, QMKEY_NP0 + 5},
    {SDL_SCANCODE_KP_6, QMKEY_NP0 + 6},
    {SDL_SCANCODE_KP_7, QMKEY_NP0 + 7},
    {SDL_SCANCODE_KP_8, QMKEY_NP0 + 8},
    {SDL_SCANCODE_KP_9, QMKEY_NP0 + 9},
    {SDL_SCANCODE_KP_MULTIPLY, QMKEY_NPMUL},
    {SDL_SCANCODE_KP_PLUS, QMKEY_NPADD},
    {SDL_SCANCODE_KP_MINUS, QMKEY_NPSUB},
    {SDL_SCANCODE_KP_PERIOD, QMKEY_NPDEC},
    {SDL_SCANCODE_KP_DIVIDE, QMKEY_NPDIV},
};
// The number of rows before the keypad block, BACKSPACE to F16. It must change with any row added
// or removed there, or the character pass loses its last keys or starts naming keypad keys. The
// keypad's Enter sits above the boundary on purpose of both passes, unlike the other keypad keys.
constexpr int kCharRows = 31;

struct ModRow {
    SDL_Scancode sc;
    int code;
    uint32_t bits;
};
// Modifiers are kept out of kKeys, so both key lookups give 0 for them and only keymap_modifier
// names them.
constexpr ModRow kMods[] = {
    {SDL_SCANCODE_LSHIFT, QMKEY_LSHIFT, QMQUAL_LSHIFT},
    {SDL_SCANCODE_RSHIFT, QMKEY_RSHIFT, QMQUAL_RSHIFT},
    {SDL_SCANCODE_LALT, QMKEY_LALT, QMQUAL_LALT},
    {SDL_SCANCODE_RALT, QMKEY_RALT, QMQUAL_RALT},
    {SDL_SCANCODE_LGUI, QMKEY_LCOMMAND, QMQUAL_LCOMMAND},
    {SDL_SCANCODE_RGUI, QMKEY_RCOMMAND, QMQUAL_RCOMMAND},
    {SDL_SCANCODE_LCTRL, QMKEY_LCONTROL, QMQUAL_LCONTROL},
    {SDL_SCANCODE_RCTRL, QMKEY_RCONTROL, QMQUAL_RCONTROL},
};

// Searches the first rows entries only. 0 can stand for no match because every code in the table
// is 256 or more.
int lookup(SDL_Scancode sc, int rows) {
    for (int i = 0; i < rows; i++)
        if (kKeys[i].sc == sc) return kKeys[i].code;
    return 0;
}

} // namespace

// Keypad 5 lies past the limit and gives 0 here, while keymap_raw_key gives 291 + 5 = 296.
int keymap_char_key(SDL_Scancode sc) {
    return lookup(sc, kCharRows);
}

int keymap_raw_key(SDL_Scancode sc) {
    // The row count comes from the array itself, so rows added at the end reach the raw pass
    // without another change.
    return lookup(sc, int(sizeof kKeys / sizeof kKeys[0]));
}

// The qualifier is written only on a match; for other keys the caller's variable keeps its old
// value. A null pointer asks for the code alone.
int keymap_modifier(SDL_Scancode sc, uint32_t *qualifier) {
    for (const ModRow &m : kMods)
        if (m.sc == sc) {
            if (qualifier) *qualifier = m.bits;
            return m.code;
        }
    return 0;
}

// Only ASCII letters and digits pass: 'q' gives 113 - 97 + 65 = 81, which is 'Q', while
// punctuation and accented letters give 0.
int keymap_raw_from_char(uint32_t c) {
    if (c >= 'a' && c <= 'z') return int(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return int(c);
    return 0;
}
