// What the effects that recompute the whole area every frame share (water, strudel, pixel zoom,
// crossfade, fade, blend, dissolve): the target layer's work images, showing them, drawing a frame
// image on the display, and the opacity copy of the new image.
#pragma once
#include "fx/effect.h"

// The target layer's work images in real-time layer mode; null otherwise.
qmImageSet *fx_work_images(qmEffect *effect);
// Shows the whole target layer unless the frame is not to be shown or the step flush shows it.
void fx_show_work(qmEffect *effect);
// Draws a frame image of the area's size at the effect position on the display (display mode).
void fx_draw_frame(qmEffect *effect, qmBitmap *bitmap, qmBitmap *mask, qmBitmap *alpha, qmBitmap *chunky,
                   const uint32_t *palette, int pen);
// A new alpha channel of the area's size with the new image's opacity (its mask as 255 / 0, its alpha
// channel, or 255 everywhere); null when it cannot be had.
qmBitmap *fx_opacity_copy(qmEffect *effect);
// The target layer's transparency level, remembered once and put back by fx_restore_transparency.
struct FxSavedTransparency {
    int value;
    int saved;
};
void fx_set_transparency(qmEffect *effect, FxSavedTransparency *saved, int level);
void fx_restore_transparency(qmEffect *effect, FxSavedTransparency *saved);
