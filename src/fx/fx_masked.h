// The drawing that the masked effects share (clock wipe, sun, star, roll, dissolve, fades): a piece of
// an image drawn through a mask or alpha channel, composed off screen over the old picture on a
// display or blitted into the target layer's work images, and the two mask conversions they use.
#pragma once
#include <cstdint>

#include "fx/fx_picture.h"

// The image's piece at (sx, sy), width x height, to the display position (dx, dy).
// Real-time layer mode: one blit into the target layer's work images at (dx, dy) minus the effect
// position, with layer_flags (FXB_*) plus FXB_NOSHOW when `fxblit` or `norefresh` is set.
// Display mode: the old picture's piece under the destination is copied into the work images (work,
// work_plane: effect-sized, RGB or palette pixels) at 0, 0, the image piece is drawn over it through its
// mask, alpha channel and pen, and the composed piece is drawn on the display with draw_flags.
void fx_masked_piece(qmEffect *effect, const qmFxPicture *image, int sx, int sy, int dx, int dy, int width,
                     int height, qmBitmap *work, qmBitmap *work_plane, int draw_flags, int layer_flags);

// The same for the piece at (x, y) of the area drawn in its own place (positions summed in 64 bits).
void fx_masked_area_piece(qmEffect *effect, const qmFxPicture *image, int x, int y, int width, int height,
                          qmBitmap *work, qmBitmap *work_plane, int draw_flags, int layer_flags);

// Display mode: the old picture over the whole area again (a jump starts from it).
void fx_masked_old_picture(qmEffect *effect, qmBitmap *work, qmBitmap *work_plane);

// Mode 1 sets the mask bit of every pixel whose pen differs from `pen`; mode 0 clears the bit of
// every pixel that equals it. The others are left. Nothing happens when a lock fails.
void mask_from_pen(int pen, qmBitmap *chunky, qmBitmap *mask, int width, int height, int mode);

// Per pixel: the target byte is the source byte where the mask bit is set and 0 where it is clear;
// inverted, 0 where set and the source byte where clear. Nothing happens when a lock fails.
void alpha_through_mask(qmBitmap *target, qmBitmap *mask, qmBitmap *source, int width, int height,
                        int inverted);
