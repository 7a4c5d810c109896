// Pieces of the new image for the families that reveal it in rectangles: positions and sizes come in 64
// bits and are cut to the effect area before they reach the engine's int operations.
#pragma once
#include <algorithm>
#include <cstdint>

#include "fx/transition.h"
#include "os/qmos.h"

// A piece of the new image at its own position; nothing when it has no rows or columns in the area.
inline void fx_draw_piece(qmEffect *e, int64_t x, int64_t y, int64_t w, int64_t h) {
    const int64_t x1 = std::max<int64_t>(x, 0), y1 = std::max<int64_t>(y, 0);
    const int64_t x2 = std::min<int64_t>(x + w, e->width), y2 = std::min<int64_t>(y + h, e->height);
    if (w <= 0 || h <= 0 || x2 <= x1 || y2 <= y1) return;
    fx_draw_new(e, int(x1), int(y1), int(x2 - x1), int(y2 - y1));
}

// The private block of a family, zero-filled; null when memory ran out.
template <typename T> T *fx_alloc_private(qmEffect *e) {
    e->priv = qmos_alloc(int(sizeof(T)), 1);
    return static_cast<T *>(e->priv);
}
