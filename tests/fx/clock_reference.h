// The reference of the clock wipe, sun and star frames: each frame's polygon built from the effects'
// rules (the hand's walk, the ellipse box, the star's eleven points), filled with the shared polygon
// helpers, and the coverage (where the new image shows) after every frame.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "draw/clip_region.h"
#include "fx/effect.h"
#include "gfx/bitmap.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "layers/layer_fixture.h"

namespace clockref {

using ClockMask = std::vector<uint8_t>; // W x H, 1 where the new image shows

struct ClockRef {
    int w = 0, h = 0;
    bool masks = true;             // false: only the frames are counted
    std::vector<ClockMask> frames; // the coverage after each frame
    bool at(int frame, int x, int y) const { return frames[size_t(frame - 1)][size_t(y * w + x)] != 0; }
};

// The polygon filled into a W x H mask, read back as bytes, or-ed into cover.
inline void clockref_fill(ClockMask &cover, int w, int h, const std::vector<qmPoint> &pts) {
    if (cover.empty()) return;
    qmBitmap *m = alloc_mask(nullptr, w, h, 1, nullptr, 0);
    if (!pts.empty()) fill_polygon_mask(m, pts.data(), int(pts.size()), nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (layerfx::mask_bit(m, x, y)) cover[size_t(y * w + x)] = 1;
    free_mask(m);
}

inline std::vector<qmPoint> clockref_clip(std::vector<qmPoint> pts, int w, int h) {
    const int limits[4] = {0, 0, w - 1, h - 1};
    for (int side = 0; side < 4 && !pts.empty(); ++side) {
        const int n = int(pts.size());
        pts.resize(size_t(n) + 1);
        std::vector<qmPoint> out(size_t(n) * 2);
        out.resize(size_t(clip_polygon_edge(n, pts.data(), out.data(), limits[side], side)));
        pts = out;
    }
    return pts;
}

// Clock wipe: the hand walks the border by s from (W/2 + s, 0); each frame fills the wedge from the
// centre over the previous hand, the corners passed and the hand.
inline ClockRef clockref_wipe(int w, int h, int speed, bool masks = true) {
    const int s = speed == -1 ? 10 : speed == -2 ? 15 : speed == -3 ? 5 : std::clamp(speed, 1, 30);
    ClockRef r;
    r.w = w, r.h = h, r.masks = masks;
    int x = w / 2 + s, y = 0, seg = 0, px = w / 2, py = 0;
    std::vector<qmPoint> corners;
    auto settle = [&] {
        for (bool moved = true; moved;) {
            moved = true;
            if (seg == 0 && x >= w)
                y = x - w + 1, x = w - 1, seg = 1, corners.push_back({w - 1, 0});
            else if (seg == 1 && y >= h)
                x = w + h - y - 2, y = h - 1, seg = 2, corners.push_back({w - 1, h - 1});
            else if (seg == 2 && x < 0)
                y = h + x - 1, x = 0, seg = 3, corners.push_back({0, h - 1});
            else if (seg == 3 && y < 0)
                x = -y, y = 0, seg = 4, corners.push_back({0, 0});
            else if (seg == 4 && x > w / 2 + 1)
                x = w / 2 + 1, seg = 5;
            else
                moved = false;
        }
    };
    settle();
    ClockMask cover(masks ? size_t(w * h) : 0, 0);
    for (int guard = 0; guard < 100000; ++guard) {
        std::vector<qmPoint> wedge = {{w / 2, h / 2}, {px, py}};
        wedge.insert(wedge.end(), corners.begin(), corners.end());
        wedge.push_back({x, y});
        wedge.push_back({w / 2, h / 2});
        clockref_fill(cover, w, h, wedge);
        r.frames.push_back(cover);
        if (seg == 5) break;
        px = x, py = y;
        corners.clear();
        if (seg == 0 || seg == 4) x += s;
        if (seg == 1) y += s;
        if (seg == 2) x -= s;
        if (seg == 3) y -= s;
        settle();
    }
    return r;
}

inline int clockref_shape_speed(int speed, int w, int h) {
    return std::clamp(fx_step_size(speed, std::max(w, h), 12, 6, 24), 1, 100);
}

// Sun: the ellipse in a box f wide (or high) and r f + 1 the other way, both odd, centred and clipped;
// the frames add up; the last is the one whose clipped ellipse is only the area's corners.
inline ClockRef clockref_sun(int w, int h, int speed, bool masks = true) {
    const int s = clockref_shape_speed(speed, w, h);
    ClockRef r;
    r.w = w, r.h = h, r.masks = masks;
    ClockMask cover(masks ? size_t(w * h) : 0, 0);
    for (int64_t f = s + 10;; f += s) {
        const double ratio = double(std::min(w, h)) / std::max(w, h);
        int64_t other = std::max<int64_t>(int64_t(std::floor(ratio * double(f) + 1)), 3);
        int64_t bw = w >= h ? f : other, bh = w >= h ? other : f;
        bw += bw % 2 == 0, bh += bh % 2 == 0;
        std::vector<qmPoint> pts(ELLIPSE_ARC_MAX_POINTS);
        pts.resize(size_t(ellipse_arc_points(pts.data(), int(pts.size()), int(bw / 2), int(bh / 2), 0, 360)));
        for (qmPoint &p : pts)
            p.x += int((w - bw) / 2), p.y += int((h - bh) / 2);
        pts = clockref_clip(pts, w, h);
        clockref_fill(cover, w, h, pts);
        r.frames.push_back(cover);
        bool corners_only = true;
        for (const qmPoint &p : pts)
            corners_only = corners_only && (p.x == 0 || p.x == w - 1) && (p.y == 0 || p.y == h - 1);
        if (corners_only || r.frames.size() > 100000) break;
    }
    return r;
}

// Star: the eleven points in the g x h box; each frame shows its own star; the frame whose box width
// reaches 4W shows everything.
inline ClockRef clockref_star(int w, int h, int speed, bool masks = true) {
    const int s = clockref_shape_speed(speed, w, h);
    ClockRef r;
    r.w = w, r.h = h, r.masks = masks;
    for (int64_t f = s + 10;; f += s) {
        int64_t g, hh;
        if (w >= h)
            g = f,
            hh = std::max<int64_t>(int64_t(std::floor(double(f) * std::min(w, h) / std::max(w, h) + 1)), 1);
        else
            g = std::max<int64_t>(int64_t(std::floor(double(f) * w / h + 1)), 1), hh = f;
        if (g >= 4 * int64_t(w)) {
            r.frames.push_back(ClockMask(masks ? size_t(w * h) : 0, 1));
            break;
        }
        const int64_t l = (w - g) / 2, m = (h - hh) / 2;
        auto t = [](double v) { return int64_t(v); };
        std::vector<qmPoint> pts = {
            {int(l), int(m + t(0.375 * hh))},
            {int(l + t(0.4 * g)), int(m + t(0.375 * hh))},
            {int(l + g / 2), int(m)},
            {int(l + g - t(0.4 * g)), int(m + t(0.375 * hh))},
            {int(l + g - 1), int(m + t(0.375 * hh))},
            {int(l + g - t(0.3 * g)), int(m + t(0.6 * hh))},
            {int(l + g - g / 5), int(m + hh - 1)},
            {int(l + g / 2), int(m + hh - hh / 4)},
            {int(l + g / 5), int(m + hh - 1)},
            {int(l + t(0.3 * g)), int(m + t(0.6 * hh))},
            {int(l), int(m + t(0.375 * hh))},
        };
        ClockMask cover(masks ? size_t(w * h) : 0, 0);
        clockref_fill(cover, w, h, clockref_clip(pts, w, h));
        r.frames.push_back(cover);
    }
    return r;
}

inline ClockRef clockref_for(int id, int w, int h, int speed, bool masks = true) {
    if (id == 97) return clockref_wipe(w, h, speed, masks);
    if (id == 114) return clockref_sun(w, h, speed, masks);
    return clockref_star(w, h, speed, masks);
}

inline const char *clockref_name(int id) {
    return id == 97 ? "clock wipe" : id == 114 ? "sun" : "star";
}

} // namespace clockref
