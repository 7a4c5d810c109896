// What the band-wiping families share: their private block, and pieces of the new image whose
// positions are summed in 64 bits and cut to the effect area before they reach the engine's ints, so
// that stripe sizes or band positions near the int range never wrap.
#pragma once
#include <algorithm>
#include <cstdint>

#include "engine/errcodes.h"
#include "fx/transition.h"
#include "os/qmos.h"

// The zero-filled private block of a set-up (kept when a set-up is repeated); null when memory ran out.
template <typename T> T *fx_private_setup(qmEffect *effect) {
    if (!effect->priv) effect->priv = qmos_alloc(int(sizeof(T)), 1);
    if (effect->priv) *static_cast<T *>(effect->priv) = T{};
    return static_cast<T *>(effect->priv);
}

// The piece (x, y, w, h) of the new image at the same place of the effect area; nothing outside it.
inline int fx_piece(qmEffect *effect, int64_t x, int64_t y, int64_t w, int64_t h) {
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    w = std::min<int64_t>(w, int64_t(effect->width) - x);
    h = std::min<int64_t>(h, int64_t(effect->height) - y);
    if (w <= 0 || h <= 0) return 0;
    return fx_draw_new(effect, int(x), int(y), int(w), int(h));
}

// A band across the whole area: columns [pos, pos + len) when `columns`, else rows.
inline int fx_band(qmEffect *effect, bool columns, int64_t pos, int64_t len) {
    return columns ? fx_piece(effect, pos, 0, len, effect->height)
                   : fx_piece(effect, 0, pos, effect->width, len);
}
