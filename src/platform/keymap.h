// The key codes of platform key events from SDL scancodes: 256 UP to 313 RCONTROL for the keys that
// type no character of their own, the character code otherwise, and the qualifier bits of the eight
// modifier keys. The key-event translation (input.cpp) makes its raw and character passes from these.
#pragma once
#include <SDL.h>

#include <cstdint>

enum : int {
    QMKEY_UP = 256,
    QMKEY_DOWN = 257,
    QMKEY_RIGHT = 258,
    QMKEY_LEFT = 259,
    QMKEY_F1 = 261, // to F10 = 270
    QMKEY_BACKSPACE = 271,
    QMKEY_TAB = 272,
    QMKEY_ENTER = 273,
    QMKEY_RETURN = 274,
    QMKEY_ESC = 275,
    QMKEY_SPACE = 276,
    QMKEY_DEL = 277,
    QMKEY_F11 = 278,
    QMKEY_F12 = 279,
    QMKEY_HOME = 281,
    QMKEY_END = 282,
    QMKEY_PAGEUP = 283,
    QMKEY_PAGEDOWN = 284,
    QMKEY_F13 = 287, // to F16 = 290
    QMKEY_NP0 = 291, // to NP9 = 300
    QMKEY_NPMUL = 301,
    QMKEY_NPADD = 302,
    QMKEY_NPSUB = 303,
    QMKEY_NPDEC = 304,
    QMKEY_NPDIV = 305,
    QMKEY_LSHIFT = 306,
    QMKEY_RSHIFT = 307,
    QMKEY_LALT = 308,
    QMKEY_RALT = 309,
    QMKEY_LCOMMAND = 310,
    QMKEY_RCOMMAND = 311,
    QMKEY_LCONTROL = 312,
    QMKEY_RCONTROL = 313,
};

// Qualifier bits of the modifier keys; bit 31 marks a valid qualifier word.
enum : uint32_t {
    QMQUAL_VALID = 0x80000000u,
    QMQUAL_LSHIFT = 0x00010000u,
    QMQUAL_RSHIFT = 0x00020000u,
    QMQUAL_LALT = 0x00040000u,
    QMQUAL_RALT = 0x00080000u,
    QMQUAL_LCOMMAND = 0x00100000u,
    QMQUAL_RCOMMAND = 0x00200000u,
    QMQUAL_LCONTROL = 0x00400000u,
    QMQUAL_RCONTROL = 0x00800000u,
};

// The key code of a scancode for the character pass (the keys named above without the keypad), 0
// when the key types a character.
int keymap_char_key(SDL_Scancode sc);
// The same for the raw pass, which also names the keypad keys (NP0 to NPDIV).
int keymap_raw_key(SDL_Scancode sc);
// The key code of a modifier key and its qualifier bits (without bit 31); 0 for other keys.
int keymap_modifier(SDL_Scancode sc, uint32_t *qualifier);
// The raw code of a key that the table does not name, from the character it types without modifiers
// (shift aside): a to z give their capitals, A to Z and 0 to 9 stay, anything else gives 0.
int keymap_raw_from_char(uint32_t c);
