// The display record, the display list and its lookups, resets and release. Every window or full
// screen a script opens is one displayarrayinfo; all of them hang in one list in creation order, and
// one of them is the current display, the output device of drawing commands.
#pragma once
#include <cstdint>

#include <quillmere/qmplugin.h>

#include "display/display_mode.h"
#include "engine/state.h"
#include "gfx/bitmap.h"
#include "gfx/gradient.h"
#include "os/qmos.h"
#include "os/qmos_id.h"
#include "runtime/objects.h"
#include "runtime/services.h"

struct qmBGPic;           // the background-picture record of the graphics objects
struct menuarrayinfo;     // a MENU object
struct menurestoreinfo;   // saved menu item states
struct dispsatelliteinfo; // display_backend.h
struct videoframelist;    // display_blit.h
struct qmDisplayBackend;  // display_backend.h

constexpr int DISPLAY_HANDLER_COUNT = 37;
constexpr int DISPLAY_KEY_CODES = 314; // key codes 0..313
constexpr int DISPLAY_TAB_STOPS = 32;
constexpr int DISPLAY_KEEP = 100000; // x, y, width or height: keep the current value
constexpr int DISPLAY_NOT_GIVEN = 200000;

using qmreginfo = qmDisplayRegion;

// A handler slot: registry references of the function and its user data, -1 for none.
struct evtfuncinfo {
    int func_ref;
    int data_ref;
};

// A rectangle with inclusive corners; x1 of 100000 marks an entry merged into another.
struct qmrect2 {
    int x1, y1, x2, y2;
};

// A damage list; it grows in steps of 1024 entries.
struct rectctrlinfo {
    qmrect2 *rects;
    int count;
    int capacity;
};

// The output selection's saved state of the display (field 93).
struct psvd_settings {
    int saved;
    int cursor_x, cursor_y;
    int left_margin, right_margin;
    int layers;
};

// What the central draw routine gets when the display adapter transforms or blends by itself.
struct qmVideoTransform {
    const double *matrix; // four doubles, null when untransformed
    int level;            // 255 - transparency, -1 for none
    double anchor_x, anchor_y;
};

// Output kinds (field 9): the object type of the output device.
enum : int {
    OUTPUT_DISPLAY = 21,
    OUTPUT_BGPIC = 1,
    OUTPUT_BRUSH = 3,
    OUTPUT_MASK = 28,
    OUTPUT_ALPHA = 30,
};

struct displayarrayinfo {
    objectheaderinfo header; // 1: type 21, the id (or the record as handle), user data
    displayarrayinfo *next;  // 2
    int layers_on;           // 3
    // 4-12: the current output device while this display is the current display
    qmBitmap *out_bitmap;           // 4
    qmBitmap *out_mask;             // 5
    qmBitmap *out_alpha;            // 6
    qmBitmap *out_pens;             // 7 palette pixels
    uint32_t *out_palette;          // 8 256 ARGB words
    int out_kind;                   // 9 OUTPUT_ kinds
    int out_video;                  // 10 the output bitmap is an adapter video bitmap
    int out_depth;                  // 11
    qmBGPic *bgpic;                 // 12 the bgpic shown
    int own_bgpic;                  // 13 made by CreateDisplay, freed with the display
    int double_buffer;              // 14
    int double_buffer_arg;          // 15
    int hw_double_buffer;           // 16 the double buffer lives in the back end
    int refresh_bracket;            // 17 between BeginRefresh and EndRefresh
    int double_buffer_suspended;    // 18
    int saved_hw_double_buffer;     // 19
    int backfill_display;           // 20
    int resource_monitor;           // 21
    int x, y, width, height;        // 22-25
    int open;                       // 26
    int fill_style;                 // 27 1 colour, 2 gradient, 3 texture
    uint32_t fill_color;            // 28
    qmgradientinfo gradient;        // 29
    qmidinfo texture_brush;         // 30
    int texture_x, texture_y;       // 31-32
    uint32_t flags;                 // 33 DISPFLAG_
    uint32_t flags2;                // 34 DISPFLAG2_
    char title[DISPLAY_TITLE_SIZE]; // 35
    int border_left, border_top, border_width, border_height;             // 36-39
    qmreginfo drag_regions[DISPLAY_REGION_MAX];                           // 40
    qmreginfo drag_regions_saved[DISPLAY_REGION_MAX];                     // 41
    qmreginfo size_regions[DISPLAY_REGION_MAX];                           // 42
    qmreginfo size_regions_saved[DISPLAY_REGION_MAX];                     // 43
    int drag_count, size_count, drag_given, size_given;                   // 44-47
    qmBitmap *back_bitmap, *back_pens;                                    // 48-49 background buffer
    qmBitmap *work_bitmap, *work_pens;                                    // 50-51 work buffer
    qmBitmap *buffer_a, *buffer_a_pens;                                   // 52-53 back buffer A
    qmBitmap *buffer_b, *buffer_b_pens;                                   // 54-55 back buffer B
    int auto_scale;                                                       // 56
    int layer_scale;                                                      // 57
    int letterbox_left, letterbox_top, letterbox_right, letterbox_bottom; // 58-61
    int scaled_width, scaled_height;                                      // 62-63, 0 when not scaled
    int smooth_scale;                                                     // 66
    double scale_x, scale_y;                                              // 67-68
    rectctrlinfo damage;                                                  // 69
    evtfuncinfo handlers[DISPLAY_HANDLER_COUNT];                          // 70
    int left_button, right_button, middle_button;                         // 71-73
    int mouse_moved;                                                      // 74
    int close_handled;                                                    // 75
    qmos_timeval last_move_time;                                          // 76
    qmos_timeval last_frame_time;                                         // 77
    uint8_t key_states[2 * DISPLAY_KEY_CODES];             // 78: key states, then raw key states
    int requester_open;                                    // 79
    void *selection_state;                                 // 80
    qmBGPic *double_buffer_bgpic;                          // 81
    int cursor_x, cursor_y, left_margin, right_margin;     // 82-85
    int tab_stops[DISPLAY_TAB_STOPS];                      // 86
    int tab_count;                                         // 87
    void *pointer;                                         // 88 POINTER object, null for the default
    int pointer_hidden;                                    // 89
    int activate;                                          // 90
    qmBitmap *window_mask, *window_alpha;                  // 91-92
    psvd_settings saved_selection;                         // 93
    int orientation, density, keyboard_shown, system_bars; // 94-97
    dispsatelliteinfo *satellites;                         // 98
    dispsatelliteinfo *exclusive_satellite;                // 99
    int last_mouse_x, last_mouse_y;                        // 100-101
    uint32_t last_qualifiers;                              // 102
    qmos_mutex *frame_lock;                                // 103
    videoframelist *pending_frames;                        // 104
    int dpi_x, dpi_y;                                      // 105-106
    int fullscreen;                                        // 107
    int fullscreen_scaled;                                 // 108
    int fake_fullscreen;                                   // 109
    int monitor;                                           // 110 0-based
    int mode_monitor;                                      // 111 1 + monitor of a changed mode, 0 none
    int saved_x, saved_y;                                  // 112-113
    uint32_t saved_flags, saved_flags2;                    // 114-115
    int saved_valid;                                       // 116
    menuarrayinfo *menu;                                   // 117
    menurestoreinfo *menu_restore;                         // 118
    dispmodeinfo mode;                                     // 119
    int x_relative, y_relative;                            // 120-121
    int transparent_window;                                // 123
    int borders_known;                                     // 124
    char *placement;                                       // 125
    int placement_length;                                  // 126
    int restore_width, restore_height;                     // 127-128
    int backend_word_a;                                    // 129
    int refresh_bracketing;                                // 130
    int system_scale;                                      // 131
    int scaling_on;                                        // 132
    int scaling_saved;                                     // 133
    double scale_factor;                                   // 134
    double base_scale_factor;                              // 135
    int immersive_mode;                                    // 136
    qmos_List selection_list;                              // 137
    int backend_word_b;                                    // 138
    int applying_attributes;                               // 139
    int layer_scaled_fullscreen;                           // 140
    double pixel_divisor, backing_scale;                   // 141-142
    qmidinfo backfill_display_id, backfill_bgpic_id, backfill_brush_id; // 143-145
    displayarrayinfo *backfill_owner;                                   // 146
    qmBitmap *screen_bitmap; // 147 window-sized RGB bitmap of the built-in back end
    void *platform_data;     // 148 null while no window exists
    // a window size the user gave while an effect held the picture, applied when it lets go; 0 none
    int deferred_width, deferred_height;
};

// --- program-wide state ---

extern displayarrayinfo *display_list;    // head, creation order
extern displayarrayinfo *current_display; // the output device of drawing commands, or null
// Recursive; made by display_module_init. Taken when the list or a satellite list changes.
extern qmos_mutex *display_list_mutex;
// Holds the display-list mutex, when there is one, for its scope.
struct DisplayListLock {
    DisplayListLock() {
        if (display_list_mutex) qmos_lock_mutex(display_list_mutex);
    }
    ~DisplayListLock() {
        if (display_list_mutex) qmos_unlock_mutex(display_list_mutex);
    }
    DisplayListLock(const DisplayListLock &) = delete;
    DisplayListLock &operator=(const DisplayListLock &) = delete;
};

// Creates the display-list mutex and fills the service slots the display code serves: 0 or 1298.
int display_module_init();
// Undoes display_module_init after free_all_displays (shutdown, tests).
void display_module_reset();

// --- records ---

// A new record with the values a display has at creation (640 x 480 at CENTER, "Quillmere", handler
// slots -1, scale 1.0, its frame lock made), not yet in the list: 0, 1000 or 1298.
int display_new(const qmidinfo &id, displayarrayinfo **out);
// Appends to the end of the list under the mutex, writing the header last (a Nil id has the record
// itself as handle: the caller puts it into id).
void display_append(displayarrayinfo *display, const qmidinfo &id);
// Unlinks from the list under the mutex; the current display is cleared when it was this one.
void display_unlink(displayarrayinfo *display);

// --- lookups ---

// 0, 1041 (a handle was given) or 1344 (with the id stored for the message).
int find_display(const qmidinfo &id, displayarrayinfo **out);
displayarrayinfo *find_display_by_platform_data(const void *data);
// For brush commands that may make video bitmaps: null and 0 when the adapter keeps no such images;
// else the display (the current one for id and handle 0), 1041, 1344 or 1526.
int display_for_hardware(const qmidinfo &id, displayarrayinfo **out);
// The display whose bgpic holds a layer showing the VIDEO object; null when none. Answers through the
// layer engine's slot (empty: null).
displayarrayinfo *display_of_video_layer(const qmidinfo &video);

// --- resets ---

void display_reset_input_state(displayarrayinfo *display);
void display_reset_text_cursor(displayarrayinfo *display, int bgpic_width);
void display_begin_select(displayarrayinfo *display, int target_kind, int target_width);
void display_end_select(displayarrayinfo *display);
void display_refresh_hook(displayarrayinfo *display);

// A node of a menu tree (one per title, item or separator); the name text shares the node's block.
struct qmos_menutreeinfo {
    qmos_menutreeinfo *next;
    char *name;
    char *id;
    char *hotkey;
    unsigned flags;
    qmos_menutreeinfo *child;
    void *user_data;
    void *parent;
};

// --- release ---

// Frees what the record owns (every pointer may be null); the caller frees the record.
void display_release(displayarrayinfo *display, qmVmState *L, int keep_bgpic);
// Closes, releases and frees every display; the list and the current display end empty.
void free_all_displays(qmVmState *L);
// Frees a menu tree: children first, then the two texts and the node, along the sibling chain.
void menu_tree_free(qmos_menutreeinfo *node, int system_allocator);

// What the display record needs of the other subsystems; each fills its slots when it starts and an
// empty slot is passed over (or answers "none").
struct qmDisplayServices {
    // the bgpic library: frees a display's own bgpic (deferred while layers use it)
    void (*free_bgpic)(qmVmState *L, qmBGPic *bgpic);
    // the bgpic's width and height, transparency and buttons
    int (*bgpic_width)(const qmBGPic *bgpic);
    int (*bgpic_height)(const qmBGPic *bgpic);
    int (*bgpic_transparent)(const qmBGPic *bgpic);
    const uint32_t *(*bgpic_palette)(const qmBGPic *bgpic);
    void (*bgpic_reset_buttons)(qmBGPic *bgpic);
    // whether a sprite or layer-less video of the bgpic overlaps the rectangle
    int (*bgpic_overlaps_sprite)(const qmBGPic *bgpic, int x, int y, int width, int height);
    // the composite redraw of a region into the work buffer
    void (*composite_region)(qmVmState *L, displayarrayinfo *display, int x, int y, int width, int height,
                             int flags);
    // redraws the whole display (composite and refresh)
    void (*redraw_display)(qmVmState *L, displayarrayinfo *display, int flags);
    // the opening code's close, with close flags
    void (*close_display)(qmVmState *L, displayarrayinfo *display, int flags);
    // async draw objects, menu objects and the layer lookup of a video
    void (*free_async_draws)(qmVmState *L);
    void (*free_menus)(qmVmState *L);
    displayarrayinfo *(*display_of_video_layer)(const qmidinfo &video);
    // the display's size change (satellite_change_size)
    int (*change_size)(qmVmState *L, displayarrayinfo *display, int x, int y, int width, int height,
                       int smooth, int flags);
};
extern qmDisplayServices display_services;

// What a display needs of the layers composed on its picture. The layers fill the record when they
// start (layer_state_install); an empty slot does nothing.
struct qmDisplayContent {
    // transforms every layer of the picture again after the display's scale changed: 0 or an error code
    int (*retransform_all)(qmVmState *L, displayarrayinfo *display, qmBGPic *pic);
    // puts the composition of pictures with their layers into the redraw services (at every start of
    // the display module, which empties them when it is reset)
    void (*install_compose)();
    // set while recomposed rectangles are held back: finishes them (display_finish_held)
    void (*held_flush)(qmVmState *L);
};
extern qmDisplayContent display_content;
