// The window of a display on SDL2: the per-display window record (window, renderer, streaming texture,
// scale and the strip kept for the menu bar), the built-in window operations the display code calls
// when no display adapter is installed, and the presenting of changed frames. Main thread only.
#pragma once
#include <SDL.h>

#include <cstdint>

struct displayarrayinfo;
struct qmVmState;
struct qmBitmap;
struct qmWindowScaler;

// Bits of qmPlatformWindow::flags.
enum : uint32_t {
    QMWIN_SHAPED = 0x1,    // the window has a shape from a mask or an alpha channel
    QMWIN_HIT_TEST = 0x2,  // drag or size regions answer SDL's hit test
    QMWIN_MINIMIZED = 0x4, // minimised by us or by the user
};

// Values of qmPlatformWindow::frame_changed (0: nothing to present).
enum : int {
    QMFRAME_WHOLE = 1, // set by every change but a texture refresh
    QMFRAME_RECTS = 2, // only rectangles of the texture changed
};
constexpr int QMWIN_DIRTY_MAX = 64; // texture rectangles kept between presents; more are united

// The private record of a display, made with the display object and kept in its platform data; the
// SDL objects exist only while the window is open. Zero-filled when made.
struct qmPlatformWindow {
    qmPlatformWindow *next; // every record, in creation order (platform_window_list)
    displayarrayinfo *display;
    qmVmState *state;
    SDL_Window *window;     // null while closed
    SDL_Renderer *renderer; // software or accelerated, drawing into the window
    SDL_Texture *texture;   // streaming ARGB8888 (RGB888 on such windows), no blending, screen bitmap size
    int texture_width, texture_height;
    Uint32 window_id; // 0 while closed
    // The id of the window this display had before its current one (a switch between window and full
    // screen makes the window anew): SDL releases the keys held in a window it destroys, for that id.
    Uint32 former_window_id;
    // The display area of the window in window points (the menu strip not counted) and the renderer's
    // output size of the whole window in pixels.
    int content_width, content_height;
    int output_width, output_height;
    double pixel_scale; // renderer output / window size; 1.0 with nativeunits
    int menu_strip;     // window points at the top of the window kept for the menu bar
    int decoration_top; // title bar height in screen points (SDL_GetWindowBordersSize), 0 when unknown
    uint32_t flags;     // QMWIN_
    // Set by the window code and the pump, read and cleared by the pump.
    int close_requested;
    int resize_pending;
    int ctrl_c_pressed;
    int escape_pressed;
    int pending_mode_switch; // -1 none, 0 back to a window, 1 to full screen
    int pointer_hidden;
    void *pointer_image;
    int pointer_kind; // QMOS_POINTER_ kind last set on this window
    uint32_t qualifiers;
    int hidden_by_app;
    int programmatic_change; // our own move or resize is in progress: window events of it are ignored
    int file_drop;           // the ondropfile handler holds a function
    void *menu_items;        // the menu bar's own list, owned by the menu code
    // Shaped windows: the 8-bit shape of the display's size.
    qmBitmap *alpha_plane;
    // The texture holds pixels that were not presented yet: QMFRAME_WHOLE (any change; the next present
    // redraws the whole window) or QMFRAME_RECTS (only the texture rectangles in dirty changed).
    int frame_changed;
    // Screen rectangles refreshed since the last present and not in the window yet, and what the last
    // present drew: a renderer that keeps its frame (the software one) then needs only these
    // rectangles copied again.
    SDL_Rect dirty[QMWIN_DIRTY_MAX];
    int dirty_count;
    // Screen bitmap rectangles the texture has not taken yet: a 1:1 frame on the software renderer goes
    // from the screen bitmap straight into the window's surface, and the texture catches up only when
    // a present needs it.
    SDL_Rect stale[QMWIN_DIRTY_MAX];
    int stale_count;
    SDL_Rect shown_dst;         // where the texture went, in output pixels
    SDL_Texture *shown_texture; // null: nothing presented since the window, size or texture changed
    int shown_out_width, shown_out_height, shown_smooth;
    // An auto-scaled display's texture has the scaled size, resampled here (window_scaler.h).
    qmWindowScaler *scaler;
};

// --- records and lookups ---

// The record of a display (its platform data), or null.
qmPlatformWindow *platform_window_of(const displayarrayinfo *display);
// The record whose open window has this SDL window id, or null.
qmPlatformWindow *platform_window_from_id(Uint32 window_id);
// The record whose open window replaced the window of this id, or null.
qmPlatformWindow *platform_window_from_former_id(Uint32 window_id);
// The first record; walk with ->next. Closed displays have records too (window null).
qmPlatformWindow *platform_window_list();

// --- presenting ---

// Presents every open window whose frame changed since its last present; the pump calls it once per
// pass and before it waits.
void platform_present_all();
// Presents one open window now (black letterbox, the texture scaled by nearest, the menu bar).
void platform_window_present(qmPlatformWindow *window);
// Called while presenting, after the frame and before SDL_RenderPresent, when set.
extern void (*platform_menu_bar_draw)(qmPlatformWindow *window, SDL_Renderer *renderer);
// Keeps the top height window points of the window for the menu bar (0: none): the window grows by
// the strip, the display keeps its size, and the top border counts the strip.
void platform_window_set_menu_strip(qmPlatformWindow *window, int height);
// Marks the window's frame changed (presented at the next platform_present_all).
void platform_window_mark_changed(qmPlatformWindow *window);

// --- geometry, for the pump ---

// Window points (SDL's mouse coordinates in the window) to display coordinates: the point is taken
// into the display's view (below the menu strip, inset by the letterbox margins), times the pixel
// scale truncated, plus the margins.
void platform_window_to_display(const qmPlatformWindow *window, int wx, int wy, int *x, int *y);
// The display's position and size from the window after the user moved or resized it.
void platform_window_update_geometry(qmPlatformWindow *window);
// The fitted size and letterbox margins from the window's size (after any size change).
void platform_window_layout(qmPlatformWindow *window);
// What a point of the window is for SDL's hit test: the drag and size regions of a borderless display.
SDL_HitTestResult platform_window_hit_test(const qmPlatformWindow *window, int wx, int wy);
// The display's pixel scale (1.0 with nativeunits, else the window's renderer output / window size, or
// the main screen's backing scale without a window) and screen scale.
void qmos_update_display_scale(displayarrayinfo *display);

// --- the built-in window operations ---

// The private record: 0 or 1000. Frees it (closing the window first when it is open).
int qmos_new_display_data(qmVmState *L, displayarrayinfo *display);
void qmos_free_display_data(displayarrayinfo *display);
// Opens the display's window: 0, 1010 "Unable to open window!" or the window buffers' 1564 / 1522. The
// mask and alpha channel give a shaped window where the video driver has them.
int qmos_open_window(displayarrayinfo *display, int activate, qmBitmap *mask, qmBitmap *alpha);
void qmos_close_window(displayarrayinfo *display);
// Every size can be shown: 1.
int qmos_check_display_size(displayarrayinfo *display);
// Both set the window's position and size from the display record.
void qmos_move_window(displayarrayinfo *display);
void qmos_resize_window(displayarrayinfo *display);
void qmos_display_attrs_changed(displayarrayinfo *display);
void qmos_set_window_title(displayarrayinfo *display);
// 0; nothing for a full-screen display.
int qmos_minimize_window(displayarrayinfo *display, int minimize);
void qmos_activate_window(displayarrayinfo *display);
// 0: the file drop follows the ondropfile handler slot.
int qmos_enable_file_drop(displayarrayinfo *display);
// 0: the display's border sizes from the window manager's decorations and the menu strip.
int qmos_border_sizes(displayarrayinfo *display);
// 1 after kind 1 or 2, 0 after kind 0; nothing to switch here.
int qmos_set_presentation(int kind);
void qmos_relayout_display(displayarrayinfo *display);

// --- refresh ---

// The shape of a shaped window: 0, 1564 or 1522. Frees it.
int qmos_alloc_window_buffers(displayarrayinfo *display, qmBitmap *mask, qmBitmap *alpha);
void qmos_free_window_buffers(displayarrayinfo *display);
// Brings that rectangle of the display's screen bitmap (clipped) to the window, now into its surface
// where the frame is shown 1:1 on the software renderer, else into its texture at the next present,
// and marks the frame changed.
void qmos_refresh_rect(displayarrayinfo *display, int x, int y, int width, int height);
