// Double buffering of a display: in software the display holds a drawing buffer (B, the output of
// drawing commands) and a front buffer (A, what the window is refreshed from); Flip copies the damaged
// rectangles from B to A and refreshes them. Through a display adapter the adapter keeps the buffers.
#pragma once
#include "display/display.h"

// What double buffering needs of the output device; the brush library fills it when it opens.
struct qmDoubleBufferHooks {
    // ends the selection that suspended double buffering (end_output_selection); 0 or its error
    int (*end_selection)(qmVmState *L, displayarrayinfo *display);
    // makes the picture the output picture of drawing commands (current_output_bgpic)
    void (*set_output_picture)(qmBGPic *pic);
};
extern qmDoubleBufferHooks double_buffer_hooks;

// How scaled displays show a double buffer: 2 (at start) when the back end or the adapter scales the
// drawing buffer while showing it; any other value makes the program scale each frame into a front
// buffer of the scaled size.
extern int display_scale_engine;

// The adapter's own double buffer, or the platform's (which does nothing). 0 or the adapter's result.
int adapter_begin_double_buffer(displayarrayinfo *display);
int adapter_end_double_buffer(displayarrayinfo *display);
// The adapter offers double buffers of its own.
bool adapter_has_double_buffer();

// The adapter keeps RGB bitmaps in video memory and no recording captures the display: BeginDoubleBuffer
// with hardware then draws into a video bitmap.
bool adapter_video_drawing_buffer();
// Frees old buffer pairs and makes the software front and drawing buffers of the picture's size
// (cleared to 0; the front buffer at the scaled size when the program scales). With video set the
// drawing buffer is a video bitmap of the adapter (an RGB display only). 0, 1522 or 1648.
int double_buffer_alloc(displayarrayinfo *display, int width, int height, int video = 0);
// Frees both buffer pairs.
void free_double_buffers(displayarrayinfo *display);
// The double buffer becomes the output (output kind 3, or 30 for palette buffers).
void select_double_buffer(displayarrayinfo *display, int through_adapter, int video);
// The double buffer's part of EndDoubleBuffer for an active double buffer: the drawing buffer into the
// display's back buffer (software) or the adapter's end; the output back to the display. 0 or the
// adapter's error.
int double_buffer_finish(displayarrayinfo *display);
// EndDoubleBuffer of the display: 0, 1244 or an error of the adapter or of ending a selection.
int end_double_buffer(qmVmState *L, displayarrayinfo *display);
// Flip: 0, 1244 or the adapter's result.
int double_buffer_flip(qmVmState *L, displayarrayinfo *display, int vwait);
// Brings the front buffer to the window: the damaged rectangles, or everything when full is set or
// the damage list overflowed. A scaled display shows the whole scaled front buffer, or the drawing
// buffer for the back end to scale.
void refresh_display(displayarrayinfo *display, int full, int flags);
// After the display changed size: a new cleared software front buffer. 0, 1522 or 1648.
int realloc_display_buffer(displayarrayinfo *display, int width, int height);
// Fills the redraw and output slots that reach the double buffer.
void double_buffer_install();
