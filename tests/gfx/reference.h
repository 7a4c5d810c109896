// A small reference of the pixel rules, written from the formulas (per channel, in plain arithmetic)
// rather than from the engine's code, for the kernel tests to compare against.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace ref {

struct RGB {
    int r, g, b;
};

// The 32-bit formats 10 to 13 as their colour channels and back (the fourth byte given separately).
inline RGB rgb_of32(int format, uint32_t p) {
    auto byte = [&](int shift) { return int((p >> shift) & 255); };
    switch (format) {
    case 11: return {byte(8), byte(16), byte(24)};
    case 12: return {byte(24), byte(16), byte(8)};
    case 13: return {byte(0), byte(8), byte(16)};
    default: return {byte(16), byte(8), byte(0)};
    }
}
inline uint32_t pix32_of(int format, RGB c, uint32_t fourth = 0) {
    const uint32_t r = uint32_t(c.r), g = uint32_t(c.g), b = uint32_t(c.b);
    switch (format) {
    case 11: return b << 24 | g << 16 | r << 8 | fourth;
    case 12: return r << 24 | g << 16 | b << 8 | fourth;
    case 13: return fourth << 24 | b << 16 | g << 8 | r;
    default: return fourth << 24 | r << 16 | g << 8 | b;
    }
}

// The 16-bit formats 0 to 7 as their 5/6/5 fields (a 5-bit green shown as the top of 6 bits).
inline uint32_t swap16(uint32_t v) {
    return (v >> 8 & 255) | (v & 255) << 8;
}
inline RGB fields_of16(int format, uint32_t v) {
    if (format == 2 || format == 3 || format == 6 || format == 7) v = swap16(v);
    const bool bgr = format == 1 || format == 3 || format == 5 || format == 7;
    const bool wide = format >= 4;
    int hi, g, lo;
    if (wide)
        hi = int(v >> 11 & 31), g = int(v >> 5 & 63), lo = int(v & 31);
    else
        hi = int(v >> 10 & 31), g = int(v >> 5 & 31) << 1, lo = int(v & 31);
    return bgr ? RGB{lo, g, hi} : RGB{hi, g, lo};
}
inline uint32_t pix16_of(int format, RGB f) {
    const bool bgr = format == 1 || format == 3 || format == 5 || format == 7;
    const int hi = bgr ? f.b : f.r, lo = bgr ? f.r : f.b;
    uint32_t v = format >= 4 ? uint32_t(hi) << 11 | uint32_t(f.g) << 5 | uint32_t(lo)
                             : uint32_t(hi) << 10 | uint32_t(f.g >> 1) << 5 | uint32_t(lo);
    if (format == 2 || format == 3 || format == 6 || format == 7) v = swap16(v);
    return v;
}

// d + floor((s - d) * w / 256)
inline int blend(int s, int d, int w) {
    return d + int(std::floor(double(s - d) * w / 256.0));
}

inline std::vector<uint32_t> random_words(std::mt19937 &rng, size_t n) {
    std::vector<uint32_t> v(n);
    for (auto &x : v)
        x = rng();
    return v;
}
// Alpha bytes weighted toward the special values 0 and 255.
inline std::vector<uint8_t> random_alpha(std::mt19937 &rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto &x : v) {
        const uint32_t k = rng() % 4;
        x = k == 0 ? 0 : k == 1 ? 255 : uint8_t(rng());
    }
    return v;
}

} // namespace ref

namespace ref {

// The aliased line walk: vertical spans along x (ax >= ay) or horizontal ones along y, the minor
// coordinate at step k being the nearest to the ideal line with halves rounded up, each span
// thickness / cos (or sin) of the slope long, starting L / 2 before the centre. Plots (x, y) for
// every pixel whose major coordinate lies in [lo, hi].
template <typename Plot>
void thick_line(int64_t x1, int64_t y1, int64_t x2, int64_t y2, int thickness, int64_t lo, int64_t hi,
                Plot plot) {
    if (thickness < 0) return;
    const int64_t ax = x2 > x1 ? x2 - x1 : x1 - x2, ay = y2 > y1 ? y2 - y1 : y1 - y2;
    const bool along_x = ax >= ay;
    int64_t len = 1;
    if (ax || ay) {
        const double th = std::atan2(double(ay), double(ax));
        const double t = thickness / (along_x ? std::cos(th) : std::sin(th));
        len = int64_t(t) > 0 ? int64_t(t) : 1;
    }
    int64_t a0 = along_x ? x1 : y1, m0 = along_x ? y1 : x1, a1 = along_x ? x2 : y2, m1 = along_x ? y2 : x2;
    if (a0 > a1) std::swap(a0, a1), std::swap(m0, m1);
    const int64_t da = a1 - a0, dm = m1 > m0 ? m1 - m0 : m0 - m1, dir = m1 >= m0 ? 1 : -1;
    for (int64_t a = std::max(a0, lo); a <= std::min(a1, hi); a++) {
        const int64_t k = a - a0;
        const int64_t moved = da ? int64_t((__int128(2) * dm * k + da) / (2 * da)) : 0;
        const int64_t m = m0 + dir * moved;
        for (int64_t v = m - len / 2; v < m - len / 2 + len; v++)
            along_x ? plot(a, v) : plot(v, a);
    }
}

} // namespace ref

namespace ref {

// The smoothed scaler's 16.16 position of target index k: min(k x step, extent x 65536 - 1), the step
// being trunc((src - 1) x 65536 / (dst - 1)) in double; a target of 1 samples index 0.
inline int64_t smooth_pos(int64_t k, int src, int dst) {
    if (dst <= 1) return 0;
    const int64_t step = int64_t((src - 1) * 65536.0 / (dst - 1));
    return std::min<int64_t>(k * step, int64_t(src) * 65536 - 1);
}
// The bilinear value of one channel: top and bottom along x, then along y, each floor-shifted.
inline int bilinear(int c00, int c01, int c10, int c11, int fx, int fy) {
    auto lerp = [](int a, int b, int f) { return a + int(std::floor(double(b - a) * f / 65536.0)); };
    return lerp(lerp(c00, c01, fx), lerp(c10, c11, fx), fy);
}
// The nearest scaler's source column k: k x trunc(rx x 65536) >> 16, rx = src / dst as floats.
inline int nearest_col(int64_t k, int src, int dst) {
    const int64_t step = int64_t(float(src) / float(dst) * 65536.0f);
    return int(std::min<int64_t>((k * step) >> 16, src - 1));
}
// Its source rows: a float accumulator grown by ry = src / dst after every row.
inline std::vector<int> nearest_rows(int src, int dst) {
    std::vector<int> rows;
    const float ry = float(src) / float(dst);
    float acc = 0.0f;
    for (int k = 0; k < dst; k++) {
        rows.push_back(std::min(int(acc), src - 1));
        acc += ry;
    }
    return rows;
}

} // namespace ref

namespace ref {

// The transform kernel's drawn span of target row y: the pixels whose centres map into the source
// (with the kernel's eps and ceil limits), cut to the target; {1, 0} when the row draws nothing.
// m = {m0, m1, m2, m3, tx, ty}; inv receives {i00, i01, i10, i11, cx, cy}.
struct Span {
    int x0, x1;
};
inline std::vector<Span> transform_spans(const double *m, int W, int H, int Wt, int Ht, double inv[6]) {
    std::vector<Span> rows(size_t(Ht), Span{1, 0});
    const double det = m[0] * m[3] - m[1] * m[2];
    const double r = 1.0 / det;
    inv[0] = m[3] * r, inv[1] = -m[2] * r, inv[2] = -m[1] * r, inv[3] = m[0] * r;
    inv[4] = (m[2] * m[5] - m[3] * m[4]) * r, inv[5] = (m[1] * m[4] - m[0] * m[5]) * r;
    double X[4], Y[4];
    const double cx[4] = {0, double(W), double(W), 0}, cy[4] = {0, 0, double(H), double(H)};
    for (int k = 0; k < 4; k++)
        X[k] = m[0] * cx[k] + m[2] * cy[k] + m[4], Y[k] = m[1] * cx[k] + m[3] * cy[k] + m[5];
    const double minX = *std::min_element(X, X + 4), maxX = *std::max_element(X, X + 4);
    const double minY = *std::min_element(Y, Y + 4), maxY = *std::max_element(Y, Y + 4);
    const double eps = 1e-10;
    const double ys = std::ceil(std::max(0.0, minY) - 0.5),
                 ye = std::min(std::floor((maxY < Ht ? maxY : Ht - 1) + 0.5), double(Ht - 1));
    for (double y = ys; y <= ye; y++) {
        const double sx0 = inv[1] * (y + 0.5) + inv[4], sy0 = inv[3] * (y + 0.5) + inv[5];
        double xs = minX, xe = maxX;
        if (inv[0] > eps)
            xs = std::max(std::ceil(eps - sx0 / inv[0] - 0.5), minX),
            xe = std::min(std::ceil((W - sx0) / inv[0] - eps - 0.5), maxX);
        else if (inv[0] < -eps)
            xs = std::max(std::ceil((W - sx0) / inv[0] + eps - 0.5), minX),
            xe = std::min(std::ceil(-sx0 / inv[0] - eps - 0.5), maxX);
        else if (!(sx0 >= 0 && sx0 < W))
            continue;
        if (inv[2] > eps)
            xs = std::max(xs, std::ceil(-sy0 / inv[2] + eps - 0.5)),
            xe = std::min(xe, std::ceil((H - sy0) / inv[2] - eps - 0.5));
        else if (inv[2] < -eps)
            xs = std::max(xs, std::ceil((H - sy0) / inv[2] + eps - 0.5)),
            xe = std::min(xe, std::ceil(-sy0 / inv[2] - eps - 0.5));
        else if (!(sy0 >= 0 && sy0 < H))
            continue;
        if (xs > xe) continue;
        const double x0 = std::ceil(std::max(0.0, xs) - 0.5),
                     x1 = std::min(std::floor((xe < Wt ? xe : Wt - 1) + 0.5), double(Wt - 1));
        if (x1 >= x0) rows[size_t(y)] = {int(x0), int(x1)};
    }
    return rows;
}

} // namespace ref

namespace ref {

// The separable Gaussian blur from its formula on one 8-bit channel of w x h values, n taps (the
// width the 1-D rule gives), edges replicated; the result clamped to 0..255 and truncated.
inline std::vector<int> gauss_blur(const std::vector<int> &in, int w, int h, int n, double sigma) {
    const int m = 3 * n / 2, half = n / 2;
    std::vector<double> wt(size_t(n), 0.0);
    for (int j = -m; j <= m; j++)
        wt[size_t((j + m) / 3)] +=
            std::exp(-double(j * j) / (18 * sigma * sigma)) / (sigma * 2.5066282746310002);
    double sum = 0;
    for (double v : wt)
        sum += v;
    for (double &v : wt)
        v /= sum;
    auto clampi = [](double v) { return v <= 0 ? 0 : v >= 255 ? 255 : int(v); };
    std::vector<double> a(in.size());
    std::vector<int> b(in.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double s = 0;
            for (int k = 0; k < n; k++)
                s += wt[size_t(k)] * in[size_t(y) * w + std::clamp(x + k - half, 0, w - 1)];
            a[size_t(y) * w + x] = s;
        }
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            double s = 0;
            for (int k = 0; k < n; k++)
                s += wt[size_t(k)] * a[size_t(std::clamp(y + k - half, 0, h - 1)) * w + x];
            b[size_t(y) * w + x] = clampi(s);
        }
    return b;
}

} // namespace ref
