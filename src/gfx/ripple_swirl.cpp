// The water ripple and the swirl: every target pixel takes the pixel at a displaced source position,
// read from the first image or a working copy of the target taken before the pass; transitions add a
// second image to cross-blend with, or fade the alpha channel, by a level that grows with the frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "gfx/fx_kernels.h"
#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

constexpr double TWO_PI = 6.283185307179586;

// trunc(v) held to 0..max; NaN gives 0.
inline int clamp_pos(double v, int max) {
    if (!(v > 0)) return 0;
    if (v >= max) return max;
    return int(v);
}

inline int trig_index(double angle) {
    const double k = angle / 0.001;
    if (!(k > 0)) return 0;
    if (k >= QM_TRIG_STEPS - 1) return QM_TRIG_STEPS - 1;
    return int(k);
}

void fill_trig(double *sine, double *cosine) {
    double a = 0;
    for (int k = 0; k < QM_TRIG_STEPS; k++, a += 0.001) {
        if (sine) sine[k] = std::sin(a);
        if (cosine) cosine[k] = std::cos(a);
    }
}

template <typename T> struct Pixel;
template <> struct Pixel<uint32_t> {
    static uint32_t pen(const uint32_t *pal, int format) { return from_rgb(format, *pal & 0xFFFFFF); }
    static uint32_t blend(uint32_t s, uint32_t g, int level, int format) {
        return from_rgb(format, blend_rgb(to_rgb(format, s), to_rgb(format, g), level));
    }
};
template <> struct Pixel<uint16_t> {
    static uint32_t pen(const uint32_t *pal, int format) { return rgb_to_pixel(*pal, format, 0); }
    static uint32_t blend(uint32_t s, uint32_t g, int level, int format) {
        return rgb565_to_pix16(format,
                               blend_565(pix16_to_rgb565(format, s), pix16_to_rgb565(format, g), level));
    }
};

// Runs the pixel rules over the picture with source positions from pos(x, y, &sx, &sy).
// The job (a ripple or a swirl) gives the pictures, planes, palettes, size, format and fade.
template <typename T, typename Job, typename Pos> int displace(const Job &d, int level, Pos pos) {
    const int W = d.width, H = d.height;
    if (W <= 0 || H <= 0) return 1;
    level = std::clamp(level, 0, 255);
    uint32_t pal1[256], pal2[256];
    if (d.first_palette)
        for (int i = 0; i < 256; i++)
            pal1[i] = Pixel<T>::pen(&d.first_palette[i], d.format);
    if (d.second_palette)
        for (int i = 0; i < 256; i++)
            pal2[i] = Pixel<T>::pen(&d.second_palette[i], d.format);
    // working copies of what the pass reads from the target itself
    std::unique_ptr<T[]> pixels_copy;
    std::unique_ptr<uint8_t[]> mask_copy, alpha_copy;
    const void *first = d.first;
    int first_ppr = d.first_ppr;
    const bool first_pens = d.first && d.first_palette;
    if (!first && d.target) {
        pixels_copy.reset(new (std::nothrow) T[size_t(W) * H]);
        if (!pixels_copy) return 0;
        for (int y = 0; y < H; y++)
            std::memcpy(&pixels_copy[size_t(y) * W], at<T>(d.target, 0, y, d.target_ppr),
                        size_t(W) * sizeof(T));
        first = pixels_copy.get(), first_ppr = W;
    }
    const uint8_t *mask = d.first_mask;
    int mask_bpr = d.first_mask_bpr;
    if (!mask && d.target_mask && !d.second) {
        const size_t bpr = size_t(d.target_mask_bpr);
        mask_copy.reset(new (std::nothrow) uint8_t[bpr * H]);
        if (!mask_copy) return 0;
        std::memcpy(mask_copy.get(), d.target_mask, bpr * H);
        mask = mask_copy.get(), mask_bpr = int(bpr);
    }
    const uint8_t *alpha = d.first_alpha;
    int alpha_bpr = d.first_alpha_bpr;
    if (!alpha && d.target_alpha && !d.second) {
        const size_t bpr = size_t(d.target_alpha_bpr);
        alpha_copy.reset(new (std::nothrow) uint8_t[bpr * H]);
        if (!alpha_copy) return 0;
        std::memcpy(alpha_copy.get(), d.target_alpha, bpr * H);
        alpha = alpha_copy.get(), alpha_bpr = int(bpr);
    }
    auto first_at = [&](int x, int y) -> uint32_t {
        if (first_pens) return pal1[*at<uint8_t>(first, x, y, first_ppr)];
        return *at<T>(first, x, y, first_ppr);
    };
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            int sx, sy;
            pos(x, y, &sx, &sy);
            T *t = d.target ? at<T>(d.target, x, y, d.target_ppr) : nullptr;
            if (d.first_alpha) {
                const int e = d.first_alpha[int64_t(sy) * d.first_alpha_bpr + sx];
                uint8_t *ta = d.target_alpha ? d.target_alpha + int64_t(y) * d.target_alpha_bpr + x : nullptr;
                if (e) {
                    if (t && first) *t = T(first_at(sx, sy));
                    if (ta) *ta = uint8_t(d.fade ? e * (255 - level) / 255 : e * level / 255);
                } else if (ta) {
                    *ta = 0;
                }
                continue;
            }
            if (d.second) {
                if (!t || !first) continue;
                const uint32_t s = first_at(sx, sy);
                const uint32_t g = d.second_kind == 1 && d.second_palette
                                       ? pal2[*at<uint8_t>(d.second, sx, sy, d.second_ppr)]
                                       : uint32_t(*at<T>(d.second, sx, sy, d.second_ppr));
                *t = T(Pixel<T>::blend(s, g, level, d.format));
                continue;
            }
            if (t && first) *t = T(first_at(sx, sy));
            if (d.target_mask && mask)
                set_mask_bit(d.target_mask + int64_t(y) * d.target_mask_bpr, x,
                             mask_bit(mask + int64_t(sy) * mask_bpr, sx));
            if (d.target_alpha && alpha)
                d.target_alpha[int64_t(y) * d.target_alpha_bpr + x] = alpha[int64_t(sy) * alpha_bpr + sx];
        }
    }
    return 1;
}

template <typename T> int ripple(qmRippleJob *j, int frame) {
    double A = j->amplitude, p = j->phase;
    int level = 255;
    if (frame >= 0) {
        const int h = j->half_frames;
        A = (frame < h ? frame : 2 * h - frame) * j->amplitude_step;
        p = frame;
        level = h > 0 ? frame * 255 / (2 * h) : 255;
    }
    const double w = j->wavelength > 0 ? j->wavelength : 1;
    const int m = j->max_radius, W = j->width, H = j->height;
    const double *sine = j->sine;
    const int *dist = j->distances;
    const int cx = j->centre_x, cy = j->centre_y;
    auto pos = [&](int x, int y, int *sx, int *sy) {
        const int d = dist[int64_t(y) * W + x];
        if (m <= 0) {
            *sx = x, *sy = y;
        } else {
            double l = std::fmod(d / w * TWO_PI - p, TWO_PI);
            if (l < 0) l += TWO_PI;
            double o = double(m - d) / m * A * sine[trig_index(l)];
            if (d != 0) o = o * w / d;
            *sx = clamp_pos((x - cx) * o + x, W - 1);
            *sy = clamp_pos((y - cy) * o + y, H - 1);
        }
        j->last_sx = *sx, j->last_sy = *sy;
    };
    if (!dist || !sine) return 1;
    return displace<T>(*j, level, pos);
}

template <typename T> int swirl(qmSwirlJob *j, int frame) {
    const int a = frame < 360 ? frame : 720 - frame;
    const int level = frame * 255 / 720;
    const int W = j->width, H = j->height;
    if (W <= 0 || H <= 0 || !j->sine || !j->cosine) return 1;
    const double cx = W / 2.0, cy = H / 2.0;
    const double kx = W > H ? 1 : double(H) / W, ky = W > H ? double(W) / H : 1;
    const double r = std::max(cx, cy);
    const double rad = a * M_PI / 180;
    auto pos = [&](int x, int y, int *sx, int *sy) {
        const double u = (x - cx) * kx, v = (y - cy) * ky;
        const double q = u * u + v * v;
        if (q >= r * r) {
            *sx = x, *sy = y;
            return;
        }
        const double t = double(isqrt(int64_t(q)));
        const double f = 1 - t / r;
        const double b = rad * (f * f);
        double sn, cs;
        if (a >= 0) {
            const int k = trig_index(b);
            sn = j->sine[k], cs = j->cosine[k];
        } else {
            sn = std::sin(b), cs = std::cos(b);
        }
        *sx = clamp_pos((u * cs - v * sn) / kx + cx, W - 1);
        *sy = clamp_pos((v * cs + u * sn) / ky + cy, H - 1);
    };
    return displace<T>(*j, level, pos);
}

} // namespace

int64_t isqrt(int64_t n) {
    if (n < 0) return -1;
    int64_t r = int64_t(std::sqrt(double(n)));
    while (r > 0 && r * r > n)
        r--;
    while ((r + 1) * (r + 1) <= n)
        r++;
    return r;
}

void ripple_prepare(qmRippleJob *j) {
    fill_trig(j->sine, nullptr);
    if (!j->distances) return;
    int *d = j->distances;
    for (int y = 0; y < j->height; y++)
        for (int x = 0; x < j->width; x++) {
            const int64_t dx = x - j->centre_x, dy = y - j->centre_y;
            *d++ = int(isqrt(dy * dy + dx * dx));
        }
}

void swirl_prepare(qmSwirlJob *j) {
    fill_trig(j->sine, j->cosine);
}

int ripple_pixels32(qmRippleJob *j, int frame) {
    return ripple<uint32_t>(j, frame);
}
int ripple_pixels16(qmRippleJob *j, int frame) {
    return ripple<uint16_t>(j, frame);
}
int swirl_pixels32(qmSwirlJob *j, int frame) {
    return swirl<uint32_t>(j, frame);
}
int swirl_pixels16(qmSwirlJob *j, int frame) {
    return swirl<uint16_t>(j, frame);
}
