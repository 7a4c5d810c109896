// The reference of the roll and wallpaper frames: which line of the new image (flat, or mapped onto the
// curl's cylinder) each line of the area shows after every frame, from the effects' rules.
#pragma once
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <vector>

#include "fx_frames.h"

namespace rollref {

inline int rollref_speed(int speed) {
    if (speed == -1) return 2;
    if (speed == -2) return 5;
    if (speed == -3) return 1;
    return speed < 5 ? 1 : std::min(speed / 5, 8);
}

struct RollRef {
    int id, w, h, s, size, length;
    bool columns;
    RollRef(int id_, int w_, int h_, int speed) : id(id_), w(w_), h(h_) {
        columns = id == 85 || id == 87;
        size = columns ? w : h;
        length = std::max(id >= 86 ? size / 2 : size / 12, 20);
        s = rollref_speed(speed);
    }
    int frames() const { return (size + s - 1) / s; }
    // The new image's line shown at line l with the curl's last line at p: -1 for the old picture.
    std::vector<int> lines_at(int p) const {
        std::vector<int> shown(size_t(size), -1);
        if (p >= size) {
            for (int l = 0; l < size; ++l)
                shown[size_t(l)] = l;
            return shown;
        }
        if (p < 1 && p != 0) return shown;
        const double unit = 2 * M_PI / double(length);
        int first = INT_MAX;
        for (int i = 0; i < length; ++i) {
            const int l = p - length + 1 + i;
            const double angle = std::asin(1.0 - double(i) * 2.0 / length) + M_PI / 2;
            const double src = double(p) + std::trunc(angle / unit);
            if (l < 0 || l >= size || !(src < size)) continue;
            shown[size_t(l)] = int(src);
            first = std::min(first, l);
        }
        for (int l = 0; l < std::min(first, size); ++l)
            shown[size_t(l)] = l;
        return shown;
    }
    // The area's pixel after frame k (1-based) of a show (hide: of a hide).
    std::function<uint32_t(int, int, int)> rule(int ox, int oy, bool hide) const {
        return [this, ox, oy, hide](int frame, int x, int y) {
            const int p = hide ? size - frame * s : frame * s;
            std::vector<int> shown;
            if (hide && p < 1)
                shown.assign(size_t(size), -1);
            else
                shown = lines_at(p);
            const int src = shown[size_t(columns ? x : y)];
            if (src < 0) return fxf::old_px(ox + x, oy + y);
            return columns ? fxf::new_px(src, y) : fxf::new_px(x, src);
        };
    }
};

} // namespace rollref
