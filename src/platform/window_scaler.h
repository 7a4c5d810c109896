// Resampling of an auto-scaled display's screen bitmap for its window texture, by the scaling
// kernel's rules (nearest positions in 16.16 steps, or the bilinear position tables), so the window
// shows the same pixels a scaled blit into a bitmap would. Main thread only.
#pragma once
#include <SDL.h>

struct qmPlatformWindow;
struct qmBitmap;

// Resamples what source rectangle src of screen reaches in a target of dst_w x dst_h pixels: *out
// gets that target rectangle and *pixels its words, rows without gaps (valid until the next call
// for the window). False when nothing is reached or the screen cannot be read.
bool scaler_resample(qmPlatformWindow *w, qmBitmap *screen, int dst_w, int dst_h, int smooth, const SDL_Rect &src,
                     SDL_Rect *out, const void **pixels);
// Frees the window's tables.
void scaler_free(qmPlatformWindow *w);
