// Turns SDL's input and window events into platform events of a display: mouse buttons in display
// coordinates, moves as a flag, the wheel, raw and character keys with their key-state halves,
// typed characters, window state, close requests and dropped files. Main thread only.
#pragma once
#include <SDL.h>

#include <cstdint>
#include <vector>

struct displayarrayinfo;
struct qmPlatformWindow;

// Display states of the record's open word.
enum : int { QMOS_DISPSTATE_CLOSED = 0, QMOS_DISPSTATE_OPEN = 1, QMOS_DISPSTATE_MINIMIZED = 2 };

// What the key and drop translation keeps per display beside the window record: the raw and character
// codes of every held key, so that its key-up reports what its key-down did, and the names of a drop
// in progress.
struct qmos_input_state {
    uint16_t typed[SDL_NUM_SCANCODES]; // 0: the key types nothing we report
    uint16_t raw[SDL_NUM_SCANCODES];   // the raw code of each held key, 0 for none
    uint8_t held[SDL_NUM_SCANCODES];
    std::vector<char> drop_names; // each NUL-ended
    int drop_open;                // between SDL_DROPBEGIN and SDL_DROPCOMPLETE
};

// The state of a display, made on first use; null only for a null display.
qmos_input_state *qmos_input_of(displayarrayinfo *display);
// Forgets a display's state and its held input (its window closes or the record is freed).
void qmos_input_forget(displayarrayinfo *display);

// Posts the window's input as a platform event. What the full queue refuses is held, in order with what
// follows it, until qmos_post_held_input finds room: the user's input is not lost while a script does
// not collect (past a limit of its own the held list keeps only one close per display). The payload
// (a heap block or null) goes with the input either way.
void qmos_post_input(displayarrayinfo *display, int type, int a, int b, int c, void *payload);
// Posts what is held while the queue takes it; every drain begins with it.
void qmos_post_held_input();
// The number of inputs held.
int qmos_input_held();

// Translates events[index], looking ahead in the same drain for the text a key types. Events of no
// known window are passed over.
void qmos_translate_event(const SDL_Event *events, int count, int index);

// Releases every key of the display without posting key-ups: both halves of the key-state array, the
// qualifiers and the remembered character codes.
void qmos_clear_key_states(displayarrayinfo *display);

// The modifier word with bit 31 set (GetQualifiers).
uint32_t qmos_input_qualifiers(displayarrayinfo *display);

// Whether GUI+Return may switch this display between window and full screen; the display code's
// answer when it installs one (display_can_switch_mode), else always.
extern int (*qmos_can_switch_mode)(displayarrayinfo *display);
