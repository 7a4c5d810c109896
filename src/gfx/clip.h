// Clipping of blit rectangles with positions and sizes summed in 64 bits: a rectangle whose sums
// overflow or that lies outside draws nothing.
#pragma once
#include <algorithm>
#include <cstdint>

// Clips against a source of sw x sh and a target of dw x dh (either size may be -1: not clipped on
// that side). A negative target position moves the source position by the same amount, and the other
// way round. False when nothing is left.
inline bool clip_blit64(int &sx, int &sy, int &dx, int &dy, int &w, int &h, int sw, int sh, int dw, int dh) {
    int64_t x0 = sx, y0 = sy, x1 = dx, y1 = dy, ww = w, hh = h;
    if (ww <= 0 || hh <= 0) return false;
    auto axis = [](int64_t &s, int64_t &d, int64_t &len, int64_t smax, int64_t dmax) {
        if (s < 0) {
            d -= s;
            len += s;
            s = 0;
        }
        if (d < 0) {
            s -= d;
            len += d;
            d = 0;
        }
        if (smax >= 0) len = std::min(len, smax - s);
        if (dmax >= 0) len = std::min(len, dmax - d);
        return len > 0;
    };
    if (!axis(x0, x1, ww, sw, dw) || !axis(y0, y1, hh, sh, dh)) return false;
    if (x0 > INT32_MAX || y0 > INT32_MAX || x1 > INT32_MAX || y1 > INT32_MAX) return false;
    sx = int(x0), sy = int(y0), dx = int(x1), dy = int(y1), w = int(ww), h = int(hh);
    return true;
}
