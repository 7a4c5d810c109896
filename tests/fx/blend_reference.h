// Frame checks of the blending effects: the channel mix of the recorder's compositor, and the set-up
// of an effect alone on a hand-made record.
#pragma once
#include "fx_frames.h"
#include "os/qmos.h"

namespace fxblend {

using fxt::over;

// The set-up alone on a hand-made record (random parameter): the steps for any area, or minus the
// set-up's error.
inline int setup_steps(int id, int speed, int w, int h, bool realtime, bool bgpicemu = false) {
    qmEffect e = {};
    e.type = id, e.speed = speed, e.width = w, e.height = h, e.realtime = realtime, e.bgpicemu = bgpicemu;
    e.pen = -1, e.parameter = -1;
    const qmEffectRow *row = fx_effect_row(id);
    if (!row || !row->step) return -1;
    const int err = row->step(&e, nullptr);
    const int steps = err ? -err : e.steps;
    if (e.priv) {
        if (row->release) row->release(&e, 1);
        qmos_free(e.priv);
    }
    return steps;
}

} // namespace fxblend

using FxBlendFrames = FxFrames;
