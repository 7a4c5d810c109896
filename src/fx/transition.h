// Running one transition request: preparing the new and the old picture, choosing the output mode, and
// running the effect's step function frame by frame, synchronously inside the command or as an async
// draw object; and the operations with which a step draws, shows and seeks.
#pragma once
#include "fx/effect.h"

// 0 or an error code, or the number of results pushed (1 for an async draw handle).
int run_transition(qmEffect *request);

// A piece of the new image (effect-area coordinates) drawn to the output: straight to the display, or
// into the target layer's work images in real-time layer mode with the standard flags.
int fx_draw_new(qmEffect *effect, int sx, int sy, int width, int height);
// The end of every frame of a drawing effect: the needed refresh, then stepno raised.
void fx_step_flush(qmEffect *effect);
// A background-picture transition emulated on layers: bit 1, the display's picture changed since it
// was last composed: the old picture is composed again from it without the target layer; bit 2, the
// emulated picture changed: the new image is composed again from it. Returns the bits redrawn.
int fx_redraw_behind(qmEffect *effect, int bits);
// The picture counts as unchanged from now on.
void fx_clear_changed(qmBGPic *pic);
// Brings the effect to frame count.
int fx_seek(int count, qmEffect *effect, int force);
// Real-time layer drawing of a piece of the new image (flags FXB_*).
void fx_layer_blit(qmEffect *effect, int sx, int sy, int dx, int dy, int width, int height, int flags);
// Shows a rectangle of the target layer (layer coordinates) on the display: re-composed from all
// layers, or, where that could not change it, copied straight from the work images.
void fx_layer_refresh(qmEffect *effect, int x, int y, int width, int height, int flags);
// Off: every piece is re-composed (tests and benchmarks compare both routes).
extern bool fx_refresh_fast_path;
// Fills a rectangle of the effect with a colour or pen (flag 8: not shown).
void fx_fill_rect(qmEffect *effect, int x, int y, int width, int height, uint32_t colour, int pen, int flags);
// Cuts a copy from a source of sw x sh to a target of tw x th at both edges of both (64-bit sums);
// false when nothing is left.
bool fx_clip_pair(int64_t *sx, int64_t *sy, int64_t *dx, int64_t *dy, int64_t *w, int64_t *h, int64_t sw,
                  int64_t sh, int64_t tw, int64_t th);
// The part of the effect area (area coordinates) that a frame can show: on the display, the area cut
// to the display as every display piece is cut; in real-time layer mode the whole area, since the
// layer's work images are the target and may be seen anywhere. Per frame: an async effect's display
// may change between frames. False, with an empty rectangle, when no part can be seen.
bool fx_visible_area(const qmEffect *effect, int *x, int *y, int *width, int *height);
// blit_rect_copy with negative offsets and both sizes clipped.
void fx_blit_clipped(qmBitmap *src, qmBitmap *src_plane, int sx, int sy, qmBitmap *dst, qmBitmap *dst_plane,
                     int dx, int dy, int width, int height, int src_width, int src_height, int dst_width,
                     int dst_height);

// The async draw callbacks.
int fx_async_step(void *effect, int *finished);
void fx_finish(void *effect, int done);
void fx_free_effect(void *effect, int final);
int fx_async_query(int code, void *argument, void *effect);

// Fills the slots other code asks about transitions: the redraw services' transition flag.
void fx_install_services();
// A bgpic transition runs synchronously.
int fx_transition_in_progress();
