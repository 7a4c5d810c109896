// Buttons of background pictures: invisible rectangles on a picture or the area of a layer that report
// the pointer entering and leaving them and mouse-button presses over them. The hit test, the order in
// which buttons are tested, and the press and hover passes that the event collection runs.
#pragma once
#include "display/display.h"
#include "engine/state.h"
#include "events/event_loop.h"
#include "os/qmos_id.h"

struct qmBGPic;
struct qmLayer;

enum : int { SIMPLEBUTTON = 0, LAYERBUTTON = 1 };

// Handler slots of a button, in the order of their names in button_handler_names.
enum : int {
    BUTTON_ON_OVER,
    BUTTON_ON_OUT,
    BUTTON_ON_DOWN,
    BUTTON_ON_UP,
    BUTTON_ON_RIGHT_DOWN,
    BUTTON_ON_RIGHT_UP,
    BUTTON_ON_MID_DOWN,
    BUTTON_ON_MID_UP,
    BUTTON_HANDLER_COUNT
};
extern const char *const button_handler_names[BUTTON_HANDLER_COUNT];

struct qmBGPicButton {
    qmBGPicButton *next; // first: the picture code unlinks buttons through it
    qmidinfo id;
    int kind;
    int x1, y1, x2, y2; // SIMPLEBUTTON: inclusive, picture coordinates; LAYERBUTTON: 0, 0, -1, -1
    int enabled;
    int pressed[3]; // left, right, middle
    int over;
    int handlers[BUTTON_HANDLER_COUNT]; // registry references, -1 none
    qmLayer *layer;
    int pixel_exact;
    int no_auto_hide;
    int zorder;
    int user_data;
};

// Mouse buttons of the press pass.
enum : int { MOUSE_LEFT = 0, MOUSE_RIGHT = 1, MOUSE_MIDDLE = 2 };

// Enabled, and for a layer button its layer shown (or no auto hide).
bool button_active(const qmBGPicButton *b);

// The hit-test order: the z-ordered layer buttons from the front-most layer to the back, then the
// picture's list from the newest, passing over z-ordered layer buttons. A z-ordered layer button thus
// beats the simple buttons of the picture beneath its layer; without z-order the list decides.
struct ButtonCursor {
    qmBGPic *pic;
    qmBGPicButton *pos;
    qmLayer *layer;
    int phase; // 0 layers, 1 list, 2 done
    bool active_only;
};
void button_cursor_start(ButtonCursor *c, qmBGPic *pic, bool active_only);
qmBGPicButton *button_cursor_next(ButtonCursor *c);

// The hit test at a point in window pixels of the display (its drawing offset not yet taken off).
bool button_hit(qmVmState *L, displayarrayinfo *display, qmBGPicButton *b, int x, int y);

// The press pass for a platform event of code 1, 2 or 16: may append one button event. 0 or 1000.
int buttons_press_pass(qmVmState *L, displayarrayinfo *display, int mouse, int down, int x, int y,
                       double seconds);
// The hover pass of a display whose mouse moved (the caller clears the moved flag). 0 or 1000.
int buttons_hover_pass(qmVmState *L, displayarrayinfo *display);

// The keys of a button event's message table, put into the table on the stack top: "x", "y", "width",
// "height", the three press states, "display" and, for layer buttons, "layer" and "layername".
void button_message_fields(qmVmState *L, const qmEvent *event);

// Releases the references and queued events of a button (already unlinked or not) and frees it.
void button_release(qmVmState *L, qmBGPicButton *b);
// Releases a button of a picture whose layers are already freed (the picture's own freeing frees its
// layers first): its layer is not touched.
void button_release_after_layers(qmVmState *L, qmBGPicButton *b);
// Unlinks the button from the picture's list and releases it: 0, or 1041 / 1188 when not in the list.
int button_free(qmVmState *L, qmBGPic *pic, qmBGPicButton *b);
// Clears the three pressed states of every button of the picture.
void buttons_reset_presses(qmBGPic *pic);
// The button with that id in the picture's list: 0, 1041 (a handle) or 1188 (a number, stored).
int button_find(qmBGPic *pic, const qmidinfo &id, qmBGPicButton **out);

// A simple button's rectangle from x, y (already resolved) and a size, in 64 bits: 1055 when a size
// is 0 or less or the far corner leaves the int range.
int button_rect(int64_t x, int64_t y, int64_t width, int64_t height, int out[4]);

// Points the layer and display hooks that concern buttons at this code (the event library points the
// pictures' button_free at button_release).
void buttons_install();
