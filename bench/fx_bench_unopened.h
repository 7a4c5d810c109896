// The display that transition benchmarks draw on without opening it (their figures are the work before
// presenting): w x h with a background and a work buffer, showing a true-colour picture of its size
// without layers yet, made the current display, with the draw options and the composition installed.
#pragma once
#include "display/display.h"
#include "draw/draw_options.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "layers/composite.h"
#include "objects/bgpic.h"

namespace fxbench {

inline void unopened_display(displayarrayinfo *d, qmBGPic *picture, int w, int h) {
    list_init(&picture->layers);
    picture->shown_width = picture->logical_width = w, picture->shown_height = picture->logical_height = h;
    picture->transparent_pen = -1, picture->depth = 24;
    d->out_kind = OUTPUT_DISPLAY, d->width = w, d->height = h, d->bgpic = picture;
    d->back_bitmap = alloc_bitmap(w, h, 0, nullptr);
    d->work_bitmap = alloc_bitmap(w, h, 0, nullptr);
    fill_bitmap_rect(d->back_bitmap, 0, 0, w, h, 0x102030);
    current_display = d;
    draw_options_module_init();
    composite_install();
}

} // namespace fxbench
