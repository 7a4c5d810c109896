// display_blit: the one road by which finished pixels reach a display's screen (adapter, built-in
// blit, satellites, scaling through reused work bitmaps), and the queue of decoded video frames that
// the video thread fills and the main thread draws.
#pragma once
#include <cstdint>

#include "display/display.h"

// display_blit flags; the others go on to the built-in blit.
enum : int {
    BLIT_WHOLE_BUFFER = 0x01,   // refresh_rect: the source is a whole display buffer
    BLIT_SHOW_RECORDING = 0x02, // refresh_rect: shown even while a recording captures frames
    BLIT_SHOW_RECORDING2 = 0x04,
    BLIT_DIRECT = 0x10,        // straight to the built-in blit
    BLIT_NO_VIDEO_MASK = 0x20, // no video-area mask (built-in blit: no cover mask)
    BLIT_NO_SATELLITES = 0x40,
    BLIT_IGNORE_BRACKET = 0x80, // refresh_rect: past the refresh bracket
    BLIT_SCALED_HERE = 0x100,   // set by display_blit: the image was scaled to the scaled size
    BLIT_AUTO_SCALED_SIZE = 0x800,
    BLIT_WHOLE_REDRAW = 0x1000, // a redraw of the whole display (its rectangle is the whole buffer)
};

// The drawing record of a video: its current frame, the frame's rectangle and a busy word.
struct qmVideoDrawing {
    qmBitmap *frame;
    int x, y, width, height;
    int busy;
};

// One queued video frame; the display's frame lock guards the queue.
struct videoframelist {
    videoframelist *next;
    int word;
    qmVideoDrawing *video;
    qmBitmap *frame;
    int x, y, width, height;
    void **layer_slot; // the video's layer slot; a layer shows the video when it holds one
};

// While recomposed rectangles are held back (refresh_region_held), finishes them. Everything that
// draws on a display's screen or window, reads them back, presents, resizes or closes a display calls
// display_finish_held first; commands other than the holding one do so through vm_command_prelude.
inline void display_finish_held(qmVmState *L = nullptr) {
    if (display_content.held_flush) display_content.held_flush(L);
}

// The built-in blit's result, else 0. scaled_width and scaled_height are both 0 for an unscaled blit;
// a chunky source comes in src_pens with its palette; transform may be null.
int display_blit(qmBitmap *src, int sx, int sy, displayarrayinfo *display, int dx, int dy, int width,
                 int height, int scaled_width, int scaled_height, int flags, qmBitmap *mask, qmBitmap *alpha,
                 qmBitmap *src_pens, const uint32_t *palette, int transparent_pen,
                 const qmVideoTransform *transform);
// The screen bitmap of a display that may take composed pixels straight, without the copy through the
// work buffer and display_blit: an open built-in display (no display adapter) whose RGB screen is the
// picture's size, shown 1:1 without letterbox, with no satellites, double buffer, refresh bracket,
// recording, output planes or video on it. Null otherwise. display_screen_changed then brings a
// rectangle of it to the window.
qmBitmap *display_direct_screen(displayarrayinfo *display, int width, int height);
void display_screen_changed(displayarrayinfo *display, int x, int y, int width, int height);
// A rectangle of an RGB frame; in palette mode remapped to the bgpic's palette first.
void display_blit_frame(qmBitmap *frame, int sx, int sy, displayarrayinfo *display, int dx, int dy, int width,
                        int height);

// Any thread: appends a frame to the display's queue under its frame lock (the queue owns the node and
// the bitmap from then on) and wakes the main thread. 0, or 1000 when the node cannot be made (then
// the bitmap is still the caller's).
int display_queue_video_frame(displayarrayinfo *display, qmVideoDrawing *video, qmBitmap *frame, int x, int y,
                              int width, int height, void **layer_slot);
// Main thread: draws every display's queued frames; the first error of a display ends the call.
int display_draw_video_frames(qmVmState *L);
void display_free_video_frames(displayarrayinfo *display);

// The scaled blit work bitmaps (at most one exists); freed at shutdown.
void display_free_blit_work();
// For tests: the current work bitmaps.
qmBitmap *display_blit_work_rgb();
qmBitmap *display_blit_work_pens();
