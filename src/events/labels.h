// Label events: rectangles and keys declared by the script that make the event loop jump to a label
// named after the event (ONBUTTONCLICK3 ...) instead of calling a function. The records, the two
// passes of the event collection, and the jump target handed to the engine.
#pragma once
#include "display/display.h"
#include "engine/state.h"

enum : int { LABEL_OVER = 1, LABEL_CLICK = 2, LABEL_KEY = 3, LABEL_RIGHT_CLICK = 5 };
// Types of EnableEvent and DisableEvent besides the record types.
enum : int {
    LABEL_CLOSEWINDOW = 10,
    LABEL_CLICK_ALL = 11,
    LABEL_RIGHT_CLICK_ALL = 12,
    LABEL_OVER_ALL = 13,
    LABEL_KEY_ALL = 14,
};

struct qmLabelEvent {
    qmLabelEvent *next;
    int type;
    int id;
    int x1, y1, x2, y2; // inclusive, display coordinates
    char *key;          // LABEL_KEY: the key text to match
    int enabled;
};

// The program-wide list in creation order.
qmLabelEvent *label_list();

// CreateButton: three enabled records (over, click, right click); a record that cannot be allocated is
// left out.
void label_create_button(int id, int x1, int y1, int x2, int y2);
// CreateKeyDown: 0 or 1000.
int label_create_key(int id, const char *key, size_t length);
void label_remove_button(int id);
void label_remove_key(int id);
void label_modify_button(int id, int x1, int y1, int x2, int y2);
// 0 or 1000 (the record keeps its old key then).
int label_modify_key(int id, const char *key, size_t length);
// EnableEvent / DisableEvent.
void label_enable(int type, int id, int on);
void label_clear_all();

// The event code (GetEventCode), the last matching key code, the hover record and the jump target.
int label_event_code();
int label_last_key();
qmLabelEvent *label_hover_record();
void label_forget_hover();
int label_jump_target();
// Set by dispatch from the label event it hands over.
void label_set_jump_target(int target);

// The label pass: call with the platform event queue locked. 0 or 1000.
int label_pass(qmVmState *L);
// The hover-label pass over the current display. 0 or 1000.
int hover_label_pass(qmVmState *L);

// The key text the label pass matches for a key code: the names TAB to NPDIV, else the character.
void label_key_text(int code, char out[32]);

// Converts a position in the display's window frame to a point of its picture (the margins taken off,
// scaled, truncated toward zero).
void label_display_coords(const displayarrayinfo *display, int wx, int wy, int *x, int *y);
