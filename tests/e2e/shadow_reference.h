// The blurred shadow that the compositor casts under a layer, computed here from the rules of the shadow
// maker and the blur kernel for the whole-applet tests to compare the window with: the shape's coverage
// on a canvas grown by the radius, a Gaussian blur of that plane, and the blend of the shadow colour.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace e2e::shadow {

// The default shadow of a layer: radius 5, sigma radius / 3.
constexpr double kLayerRadius = 5.0;
constexpr double kLayerSigma = 1.6666666666666667;

inline int clamp_trunc(double v) {
    return int(std::clamp(v, 0.0, 255.0));
}

// The Gaussian blur of an 8-bit plane: the width from the radius, three samples per tap, a horizontal
// then a vertical pass over edge-replicated values, the horizontal sums kept whole and the vertical ones
// clamped and truncated into the plane.
inline void blur_plane(std::vector<int> &plane, int w, int h, double radius, double sigma) {
    const int n = 2 * int(std::ceil(radius)) + 1, m = 3 * n / 2;
    std::vector<double> weight(size_t(n), 0.0);
    for (int j = -m; j <= m; j++)
        weight[size_t((j + m) / 3)] +=
            std::exp(-double(j) * j / (18 * sigma * sigma)) / (sigma * 2.5066282746310002);
    double sum = 0;
    for (double wt : weight)
        sum += wt;
    for (double &wt : weight)
        wt /= sum;
    std::vector<double> mid(plane.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double acc = 0;
            for (int k = 0; k < n; k++)
                acc += weight[size_t(k)] *
                       plane[size_t(y) * size_t(w) + size_t(std::clamp(x + k - n / 2, 0, w - 1))];
            mid[size_t(y) * size_t(w) + size_t(x)] = acc;
        }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double acc = 0;
            for (int k = 0; k < n; k++)
                acc += weight[size_t(k)] *
                       mid[size_t(std::clamp(y + k - n / 2, 0, h - 1)) * size_t(w) + size_t(x)];
            plane[size_t(y) * size_t(w) + size_t(x)] = clamp_trunc(acc);
        }
}

// d + floor((s - d) * a / 256) per channel of 0x00RRGGBB words; 255 stores s, 0 keeps d.
inline uint32_t blend(uint32_t d, uint32_t s, int a) {
    if (a == 0) return d;
    if (a == 255) return s;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int dc = int(d >> shift & 0xFF), sc = int(s >> shift & 0xFF);
        out |= uint32_t(dc + ((sc - dc) * a >> 8)) << shift;
    }
    return out;
}

// A shadow's alpha plane of (w + 2r) x (h + 2r), r the truncated radius: level where the shape's
// coverage (w x h, row by row) is not 0, then blurred.
struct Plane {
    int w = 0, h = 0;
    std::vector<int> v;
    int at(int x, int y) const { return v[size_t(y) * size_t(w) + size_t(x)]; }
};

inline Plane shadow_alpha(const std::vector<uint8_t> &coverage, int w, int h, double radius, double sigma,
                          int level = 255) {
    const int r = int(radius);
    Plane p{w + 2 * r, h + 2 * r, {}};
    p.v.assign(size_t(p.w) * size_t(p.h), 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (coverage[size_t(y) * size_t(w) + size_t(x)])
                p.v[size_t(y + r) * size_t(p.w) + size_t(x + r)] = level;
    blur_plane(p.v, p.w, p.h, radius, sigma);
    return p;
}

// Blends the plane in the colour onto a picture of 0x00RRGGBB words (pw x ph), its top-left at (x, y).
inline void blend_shadow(std::vector<uint32_t> &picture, int pw, int ph, const Plane &p, int x, int y,
                         uint32_t colour) {
    for (int j = std::max(0, -y); j < p.h && y + j < ph; j++)
        for (int i = std::max(0, -x); i < p.w && x + i < pw; i++) {
            uint32_t &d = picture[size_t(y + j) * size_t(pw) + size_t(x + i)];
            d = blend(d, colour, p.at(i, j));
        }
}

} // namespace e2e::shadow
