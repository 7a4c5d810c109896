// The steps of compose_shape_images run together: each target pixel goes once through every step that
// covers it, in their order, instead of every step going over the target in turn. The steps touch
// each pixel alone (a step reads its plane and the pixel's own colour and alpha), so the order per
// pixel is all that counts, and the pixels come out as the pixel engine's blits make them.
#pragma once
#include <cstdint>

#include "shapes/compose.h"

// One step: a plane painted in a colour into the target pixels (paint modes 0 to 2 of
// blit_pixels_clipped) or merged into the target alpha plane (merge modes 1, 2 and 4 of
// blit_plane_clipped), at (x, y) on the target, cut to the job's target size.
struct qmComposeStep {
    qmBitmap *plane;
    int x, y, w, h;
    bool paint;
    int mode;
    uint32_t colour; // 0x00RRGGBB
    int value;       // the opacity of a paint, the value of a merge
    bool alpha;      // a paint that updates the job's alpha plane
    qmBitmap *src;   // pixels that stand for the colour
};

constexpr int COMPOSE_MAX_STEPS = 6;

// Runs the steps together into the job's pixels and alpha plane; false, with nothing drawn, where it
// cannot (source pixels, targets other than 32-bit pixels in memory, planes or targets smaller than
// the steps say, or with the fast paths off): the caller then runs them one by one.
bool compose_steps(const qmComposeJob *job, const qmComposeStep *steps, int count);
