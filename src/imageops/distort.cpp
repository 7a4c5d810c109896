// The distortion engine: coefficients and result geometry for perspective, arc, polar and barrel
// distortions, then a reverse-mapping resampler that fills the result by nearest pixel or, with the
// alpha flag, by elliptical weighted averaging with a bilinear fallback.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "engine/errcodes.h"
#include "gfx/kernels.h"
#include "gfx/kernels_internal.h"
#include "imageops/imageops.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double TWO_PI = 2 * PI;
constexpr int COEFF_COUNT = 10;

double radians(double d) {
    return d * PI / 180;
}

// x - round(x) with halves away from zero, then back to radians: an angle into -pi..pi.
double normalise_angle(double a) {
    // Dividing by a full turn first lets one rounding drop any number of whole turns: 270 degrees
    // is 0.75 of a turn, rounds to 1, leaves -0.25 and comes back as -90 degrees.
    a /= TWO_PI;
    a -= std::round(a);
    return a * TWO_PI;
}

// The box starts inside out, so the first point added sets both ends. A NaN fails the comparisons
// in min and max and leaves the box as it was; a box that stays infinite is refused by the finite
// test in distortion_coefficients.
struct Bounds {
    double x0 = HUGE_VAL, y0 = HUGE_VAL, x1 = -HUGE_VAL, y1 = -HUGE_VAL;
    void add(double x, double y) {
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
};

// Solves for the mapping from result to source, the direction the resampler walks. Each group of
// four numbers is a source point (u, w) followed by its result point (x, y). The caller has
// already checked that there are at least four whole groups.
int perspective(qmDistortJob *j, double *c, Bounds *b) {
    const double *a = j->numbers;
    double m[64] = {}, v[8] = {};
    if (j->count == 16) {
        // four pairs determine the eight coefficients: the square system itself, whose solution the
        // normal equations only approach (exact inputs give exact coefficients)
        for (int g = 0; g < 4; g++) {
            const double u = a[4 * g], w = a[4 * g + 1], x = a[4 * g + 2], y = a[4 * g + 3];
            // The mapping u = (c0 x + c1 y + c2) / (c6 x + c7 y + 1), multiplied out so that it is
            // linear in the eight unknowns: c0 x + c1 y + c2 - c6 x u - c7 y u = u. The second row
            // says the same for w with c3, c4 and c5.
            const double r1[8] = {x, y, 1, 0, 0, 0, -x * u, -y * u},
                         r2[8] = {0, 0, 0, x, y, 1, -x * w, -y * w};
            std::copy_n(r1, 8, m + 16 * g), std::copy_n(r2, 8, m + 16 * g + 8);
            v[2 * g] = u, v[2 * g + 1] = w;
        }
    } else {
        // With more than four pairs there are more equations than unknowns, five pairs giving ten
        // for eight. Adding up the products of each row with itself builds the 8 by 8 normal
        // equations, whose solution is the least squares fit.
        for (int g = 0; g + 4 <= j->count; g += 4) {
            const double u = a[g], w = a[g + 1], x = a[g + 2], y = a[g + 3];
            const double r1[8] = {x, y, 1, 0, 0, 0, -x * u, -y * u},
                         r2[8] = {0, 0, 0, x, y, 1, -x * w, -y * w};
            for (int i = 0; i < 8; i++) {
                for (int k = 0; k < 8; k++)
                    m[i * 8 + k] += r1[i] * r1[k] + r2[i] * r2[k];
                v[i] += r1[i] * u + r2[i] * w;
            }
        }
    }
    // Point sets that leave a zero pivot, such as result points that all coincide, have no
    // solution and are reported as wrong usage.
    if (!gauss_jordan_solve(v, m, 8, 1)) return ERR_WRONGUSAGE;
    for (int i = 0; i < 8; i++)
        c[i] = v[i];
    // Remembers the sign of the denominator at the first result point. That point is taken to be
    // on the visible side of the horizon, and project compares other pixels with this sign.
    c[8] = c[6] * a[2] + c[7] * a[3] + 1 < 0 ? -1 : 1;
    // The box needs the opposite direction, source to result. These are the cofactors of the 3 by
    // 3 matrix, scaled so that its last element is 1 and the inverse has the same eight-number
    // form as c.
    const double d = 1 / (c[0] * c[4] - c[3] * c[1]);
    const double i0 = d * (c[4] - c[7] * c[5]), i1 = d * (c[7] * c[2] - c[1]),
                 i2 = d * (c[1] * c[5] - c[4] * c[2]);
    const double i3 = d * (c[6] * c[5] - c[3]), i4 = d * (c[0] - c[6] * c[2]),
                 i5 = d * (c[3] * c[2] - c[0] * c[5]);
    const double i6 = d * (c[3] * c[7] - c[6] * c[4]), i7 = d * (c[6] * c[1] - c[0] * c[7]);
    const double W = j->source->width, H = j->source->height;
    const double corners[4][2] = {{0, 0}, {W, 0}, {0, H}, {W, H}};
    for (const auto &p : corners) {
        const double q = i6 * p[0] + i7 * p[1] + 1;
        // A source corner almost on the horizon would be thrown towards infinity by the division,
        // so its numerators are used undivided.
        const double k = std::fabs(q) <= 1e-6 ? 1 : 1 / q;
        b->add((i0 * p[0] + i1 * p[1] + i2) * k, (i3 * p[0] + i4 * p[1] + i5) * k);
    }
    return 0;
}

// Bends the picture into a ring segment around the origin. The optional numbers are the arc's
// angle, a rotation, the outer radius and the inner radius, angles in degrees. While the box is
// measured, c[1] is the angle and c[3] the ring's thickness; both become scales at the end.
int arc(qmDistortJob *j, double *c, Bounds *b) {
    const int n = j->count;
    const double *a = j->numbers;
    const double W = j->source->width, H = j->source->height;
    if (n > 4 || (n >= 1 && a[0] < 1e-6) || (n >= 3 && a[2] < 1e-6)) return ERR_WRONGUSAGE;
    // Without numbers the arc spans 90 degrees around -90 degrees, which is straight up because
    // rows grow downwards.
    c[0] = -PI / 2;
    if (n >= 2) c[0] += radians(a[1]);
    c[0] = normalise_angle(c[0]);
    c[1] = n >= 1 ? radians(a[0]) : PI / 2;
    c[3] = H - 1;
    // Chosen so that the circle halfway through the ring is as long as the picture is wide. For
    // 100 by 51 pixels over 90 degrees, that circle has radius 100 / 1.571 = 63.7, the outer edge
    // 88.7 and the inner edge 38.7.
    c[2] = W / c[1] + c[3] / 2;
    if (n >= 3) {
        // A given outer radius scales the thickness in proportion, unless the inner radius is
        // given too. This reads the old c[2], so it has to come before the next assignment.
        c[3] = n == 4 ? a[2] - a[3] : c[3] * a[2] / c[2];
        c[2] = a[2];
    }
    c[4] = (W - 1) / 2;
    const double lo = c[0] - c[1] / 2, hi = c[0] + c[1] / 2;
    // The four corners of the segment. They miss the bulge of the outer edge, which the quarter
    // turns below add.
    for (double r : {c[2], c[2] - c[3]})
        for (double t : {lo, hi})
            b->add(r * std::cos(t), r * std::sin(t));
    // four quarter turns cover every extreme of the circle
    double t = std::ceil(lo / (PI / 2)) * (PI / 2);
    for (int turns = 0; t < hi && turns < 4; turns++, t += PI / 2)
        b->add(c[2] * std::cos(t), c[2] * std::sin(t));
    // From here on c[1] is source columns per full turn: 100 columns over 90 degrees make 400, so
    // an eighth of a turn from the middle moves 50 columns. The box has to be finished first, as
    // it needs the angle itself.
    c[1] = TWO_PI * W / c[1];
    // Source rows per unit of radius. A ring without thickness makes this infinite, and
    // distortion_coefficients refuses it.
    c[3] = H / c[3];
    return 0;
}

// Wraps the picture around a centre, columns becoming angles and rows radii. The numbers are the
// outer radius, inner radius, centre x and y, start angle and end angle. Three numbers are refused
// because a centre needs both coordinates.
int polar(qmDistortJob *j, double *c, Bounds *b) {
    const int n = j->count;
    const double *a = j->numbers;
    const double W = j->source->width, H = j->source->height;
    if (n == 3 || n > 6) return ERR_WRONGUSAGE;
    c[0] = n >= 1 ? a[0] : 0;
    c[1] = n >= 2 ? a[1] : 0;
    c[2] = n >= 4 ? a[2] : W / 2, c[3] = n >= 4 ? a[3] : H / 2;
    c[4] = n >= 5 ? radians(a[4]) : -PI;
    c[5] = n == 6 ? radians(a[5]) : c[4];
    // Equal angles mean a full circle. The defaults rely on this too, since a missing end angle is
    // first set to the start.
    if (std::fabs(c[4] - c[5]) < 1e-6) c[5] += TWO_PI;
    // An outer radius of 0 asks for the distance from the centre to the nearest edge, and -1 for
    // the distance to the farthest corner. For 100 by 60 pixels around (50, 30) these are 30 and
    // about 58.3.
    if (std::fabs(c[0]) < 1e-6) {
        c[0] = std::min(std::min(std::fabs(c[2]), std::fabs(c[3])),
                        std::min(std::fabs(c[2] - W), std::fabs(c[3] - H)));
    } else if (std::fabs(-1 - c[0]) < 1e-6) {
        double far = 0;
        for (double x : {0.0, W})
            for (double y : {0.0, H})
                far = std::max(far, std::hypot(c[2] - x, c[3] - y));
        c[0] = far;
    }
    // Both special radii are resolved by now, so the remaining test is that the ring has a
    // positive thickness and the inner radius is not negative. This also keeps the divisor of c[7]
    // away from zero.
    if (c[0] < 1e-6 || c[1] < -1e-6 || c[0] - c[1] < 1e-6) return ERR_WRONGUSAGE;
    c[6] = W / (c[5] - c[4]);
    c[7] = H / (c[0] - c[1]);
    // Without a given centre the result is drawn around the origin. This has to follow the choice
    // of radius, which measures from the centre inside the picture.
    if (n < 2) c[2] = c[3] = 0;
    // The box is that of the whole outer circle, even when the angles cover just a part of it.
    b->add(c[2] - c[0], c[3] - c[0]);
    b->add(c[2] + c[0], c[3] + c[0]);
    return 0;
}

// Scales the distance from the centre by a cubic polynomial of that distance. Four numbers serve
// both axes and eight give y its own set; two more after either set place the centre. No box is
// filled, because the result keeps the source's size.
int barrel(qmDistortJob *j, double *c) {
    const int n = j->count;
    const double *a = j->numbers;
    const double W = j->source->width, H = j->source->height;
    if (n != 4 && n != 6 && n != 8 && n != 10) return ERR_WRONGUSAGE;
    // Makes the given numbers independent of the picture's size: half the shorter side counts as
    // radius 1. Each power of the radius takes the same power of s, so for 200 by 100 pixels a
    // pixel 50 away gets the plain sum of the four numbers.
    const double s = 2 / std::min(W, H);
    c[0] = a[0] * s * s * s, c[1] = a[1] * s * s, c[2] = a[2] * s, c[3] = a[3];
    if (n >= 8) {
        c[4] = a[4] * s * s * s, c[5] = a[5] * s * s, c[6] = a[6] * s, c[7] = a[7];
    } else {
        c[4] = c[0], c[5] = c[1], c[6] = c[2], c[7] = c[3];
    }
    if (n == 10)
        c[8] = a[8], c[9] = a[9];
    else if (n == 6)
        c[8] = a[4], c[9] = a[5];
    else
        c[8] = (W - 1) / 2, c[9] = (H - 1) / 2;
    return 0;
}

// --- pixels ---

struct Rgba {
    double r, g, b, a;
};

// Reads the job's source for the filters. A bpp of 0 stands for a job without colour pixels, where
// alpha alone is moved.
struct Sampler {
    const qmDistortJob *j;
    int W, H, bpp, format;
    const uint8_t *row(int y) const {
        return static_cast<const uint8_t *>(j->source->pixels) + int64_t(y) * j->source->pixels_per_row * bpp;
    }
    // A source pixel inside the picture as channels and alpha.
    Rgba read(int x, int y) const {
        // Opaque unless the source says otherwise; a plane takes precedence over a mask. A pixel
        // whose mask bit is off returns zeros at once, so its hidden colour adds nothing to an
        // average.
        double alpha = 255;
        if (j->src_plane)
            alpha = j->src_plane[int64_t(y) * j->src_plane_bpr + x];
        else if (j->src_mask && !gfxk::mask_bit(j->src_mask + int64_t(y) * j->src_mask_bpr, x))
            return {0, 0, 0, 0};
        if (!bpp) return {0, 0, 0, alpha};
        const uint8_t *p = row(y) + int64_t(x) * bpp;
        uint32_t c = 0;
        if (bpp == 4) {
            uint32_t v;
            std::memcpy(&v, p, 4);
            c = pix32_to_rgb(format, v) & 0xFFFFFF;
        } else if (bpp == 2) {
            uint16_t v16;
            std::memcpy(&v16, p, 2);
            const uint32_t v = pix16_to_rgb565(format, v16);
            // The 5, 6 and 5 bits move to the top of their bytes and the low bits stay zero, so
            // 0xFFFF reads as 0xF8FCF8.
            c = ((v >> 8) & 0xF8) << 16 | ((v >> 3) & 0xFC) << 8 | (v & 0x1F) << 3;
        } else if (bpp == 3) {
            c = format == PIXFMT_RGB24 ? uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]
                                       : uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
        return {double(c >> 16 & 255), double(c >> 8 & 255), double(c & 255), alpha};
    }
    bool inside(int64_t x, int64_t y) const { return x >= 0 && y >= 0 && x < W && y < H; }
};

// Converts a 0xRRGGBB colour to the job's format and writes colour alone. Callers that pass 0 for
// an unsampled pixel therefore leave its mask bit or plane byte as it was.
void write_rgb(const qmDistortJob *j, int x, int y, uint32_t c) {
    const int bpp = j->bytes_per_pixel;
    if (!bpp || !j->result->pixels) return;
    uint8_t *p =
        static_cast<uint8_t *>(j->result->pixels) + (int64_t(y) * j->result->pixels_per_row + x) * bpp;
    if (bpp == 4) {
        const uint32_t v = argb_to_pix32(j->format, c);
        std::memcpy(p, &v, 4);
    } else if (bpp == 2) {
        const uint32_t r = c >> 16 & 255, g = c >> 8 & 255, b = c & 255;
        const uint16_t v = uint16_t(rgb565_to_pix16(j->format, (r >> 3) << 11 | (g >> 2) << 5 | b >> 3));
        std::memcpy(p, &v, 2);
    } else if (bpp == 3) {
        if (j->format == PIXFMT_RGB24)
            p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
        else
            p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
    }
}

// The nearest pixel of (sx, sy) into the result's (col, row), with its mask bit or plane byte; 0
// outside the source.
inline void store_nearest(const qmDistortJob *j, const Sampler &s, int col, int row, double sx, double sy) {
    // Positions count pixel centres at .5, so half a pixel comes off before the fraction is cut:
    // 10.6 picks pixel 10. Cutting towards zero also lets 0.2, which becomes -0.3, still pick
    // pixel 0.
    const double fx = sx - 0.5, fy = sy - 0.5;
    // The range is tested on the doubles first, since converting a huge value to an integer is
    // undefined. The negated form also sends NaN to the outside branch.
    if (!(fx > -1 && fx < s.W && fy > -1 && fy < s.H) || !s.inside(int64_t(fx), int64_t(fy))) {
        write_rgb(j, col, row, 0);
        return;
    }
    const int ix = int(fx), iy = int(fy);
    if (j->bytes_per_pixel && j->result->pixels && j->source->pixels) {
        const int bpp = j->bytes_per_pixel;
        // Raw bytes are copied without conversion, so source and result have to share one pixel
        // format.
        std::memcpy(static_cast<uint8_t *>(j->result->pixels) +
                        (int64_t(row) * j->result->pixels_per_row + col) * bpp,
                    s.row(iy) + int64_t(ix) * bpp, size_t(bpp));
    }
    if (j->dst_mask) {
        const bool on = !j->src_mask || gfxk::mask_bit(j->src_mask + int64_t(iy) * j->src_mask_bpr, ix);
        // Bits are set here but not cleared, so the result's mask has to start out empty. A source
        // without a mask counts as fully on.
        if (on) gfxk::set_mask_bit(j->dst_mask + int64_t(row) * j->dst_mask_bpr, col, true);
    } else if (j->dst_plane) {
        j->dst_plane[int64_t(row) * j->dst_plane_bpr + col] =
            j->src_plane ? j->src_plane[int64_t(iy) * j->src_plane_bpr + ix] : 255;
    }
}

// The perspective's source position of a result pixel's centre (dx, dy), with the projection's
// numerators p, q and denominator r; false where the plane's horizon leaves the pixel unsampled.
struct Projection {
    double sx, sy, p, q, r;
};
inline bool project(const double *c, double dx, double dy, Projection *o) {
    const double p = c[0] * dx + c[1] * dy + c[2], q = c[3] * dx + c[4] * dy + c[5];
    const double r = c[6] * dx + c[7] * dy + 1;
    double validity = c[8] * r >= 0 ? 1 : 0;
    // The larger of the two denominator steps per pixel tells how near the horizon is, measured in
    // pixels.
    const double m = std::fabs(c[6]) > std::fabs(c[7]) ? c[6] : c[7];
    // Within half such a step of the horizon both sides are accepted. With c[6] = 0.01, c[7] = 0
    // and c[8] = 1, r = -0.004 gives 0.9 and is kept, while r = -0.006 is past the band and keeps
    // validity 0. A position that becomes infinite here is turned away by the samplers.
    if (std::fabs(2 * r) < std::fabs(m)) validity = 0.5 - c[8] * r / m;
    if (!(validity > 0)) return false;
    *o = {p / r, q / r, p, q, r};
    return true;
}

// Cuts the fraction and clamps to 0..255; NaN fails the first comparison and becomes 0.
int trunc_channel(double v) {
    if (!(v > 0)) return 0;
    return v >= 255 ? 255 : int(v);
}

Rgba bilinear(const Sampler &s, double x, double y) {
    // Values that an integer cannot hold must be turned away before the casts below; they read as
    // transparent black.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e9 || std::fabs(y) > 1e9)
        return {0, 0, 0, 0};
    // Floor rather than a cast keeps the fraction in 0..1 for negative positions as well: -0.25
    // lies between pixels -1 and 0 with fraction 0.75.
    const double fx0 = std::floor(x), fy0 = std::floor(y);
    const int64_t x0 = int64_t(fx0), y0 = int64_t(fy0);
    const double fx = x - fx0, fy = y - fy0;
    auto px = [&](int64_t cx, int64_t cy) {
        // Neighbours outside the picture count as transparent black, so the edges fade out instead
        // of repeating the border pixel.
        return s.inside(cx, cy) ? s.read(int(cx), int(cy)) : Rgba{0, 0, 0, 0};
    };
    const Rgba p00 = px(x0, y0), p10 = px(x0 + 1, y0), p01 = px(x0, y0 + 1), p11 = px(x0 + 1, y0 + 1);
    const double w00 = (1 - fy) * (1 - fx), w10 = (1 - fy) * fx, w01 = fy * (1 - fx), w11 = fy * fx;
    double sum = w00 + w10 + w01 + w11;
    if (std::fabs(sum) <= 1e-6) sum = 1;
    auto mix = [&](double Rgba::*ch) {
        return ((1 - fy) * ((1 - fx) * p00.*ch + fx * p10.*ch) + fy * ((1 - fx) * p01.*ch + fx * p11.*ch));
    };
    return {mix(&Rgba::r) / sum, mix(&Rgba::g) / sum, mix(&Rgba::b) / sum, mix(&Rgba::a)};
}

// The area and the weights are set once per resampling; the rest is set anew for a result pixel by
// ewa_scale_filter. When either flag is on, the ellipse fields may still hold the values of an
// earlier pixel, so ewa_sample looks at the flags first.
struct EwaFilter {
    const qmDistortImage *source;
    int point_sampling;
    double area;
    int limit_reached;
    int interpolate;
    double qa, qb, qc;
    double hv, hu, hp; // vertical, horizontal and parallelogram half-widths
    double slope;
    double weights[1024];
    double table_width;
};

void ewa_scale_filter(EwaFilter *f, double dux, double duy, double dvx, double dvy) {
    f->limit_reached = f->interpolate = 0;
    // The derivatives describe the ellipse that one result pixel covers in the source: qa U² + qb
    // U V + qc V² < qf. The added ones widen it by a unit circle, so that it cannot become thinner
    // than the source's pixels when the picture is enlarged.
    double qa = dvx * dvx + dvy * dvy + 1, qb = -2 * (dux * dvx + duy * dvy), qc = dux * dux + duy * duy + 1;
    const double qf = qa * qc - qb * qb / 4;
    if (!std::isfinite(qf) || !std::isfinite(qa) || !std::isfinite(qc)) {
        f->limit_reached = 1;
        return;
    }
    // An unscaled copy has dux = dvy = 1, hence qa = qc = 2, qb = 0 and qf = 4. At this size or
    // below there is nothing to average, and bilinear interpolation does the work.
    if (qf <= 4) {
        f->interpolate = 1;
        return;
    }
    if (qf > 1000000) {
        f->limit_reached = 1;
        return;
    }
    // The square roots are the exact half extents of the ellipse, and the added 1 is a margin of a
    // pixel. Halving a picture gives qa = qc = 5 and qf = 25, so all three are about 3.24.
    f->hv = std::sqrt(qa) + 1, f->hu = std::sqrt(qc) + 1, f->hp = std::sqrt(qf / qa) + 1;
    // How far the middle of the ellipse shifts sideways per row, which lets a slanted ellipse be
    // scanned in a narrow parallelogram.
    f->slope = -qb / (2 * qa);
    // A parallelogram far larger than the whole source would cost too much for each result pixel,
    // so this also falls back to bilinear.
    if (4 * f->hv * f->hp > 20 * f->area) {
        f->limit_reached = 1;
        return;
    }
    // Moves the ellipse's edge from qf to 1024, so that the value of the quadratic is itself the
    // index into the weights.
    const double k = 1024 / qf;
    f->qa = qa * k, f->qb = qb * k, f->qc = qc * k;
}

Rgba ewa_sample(const Sampler &s, const EwaFilter &f, double su, double sv, bool *outside) {
    *outside = false;
    if (f.interpolate || f.limit_reached) return bilinear(s, su, sv);
    if (su + f.hu < 0 || su - f.hu > s.W || sv + f.hv < 0 || sv - f.hv > s.H) {
        *outside = true;
        return {};
    }
    double sr = 0, sg = 0, sb = 0, sa = 0, div = 0;
    int hits = 0;
    // Walks the rows of the parallelogram. The run has the same length in each row, and its start
    // follows the slope.
    const int64_t v0 = int64_t(sv - f.hv), v1 = int64_t(sv + f.hv + 1);
    const int64_t run = int64_t(2 * f.hp) + 1;
    for (int64_t v = v0; v < v1; v++) {
        const int64_t u0 = int64_t(su + (double(v) - sv) * f.slope - f.hp);
        const double U0 = double(u0) - su, V = double(v) - sv;
        // The quadratic is evaluated once per row and then advanced by differences: one step to
        // the right adds qa (2U + 1) + qb V, and that difference itself grows by 2 qa. The updates
        // sit in the loop header so that the continue below cannot skip them.
        double Q = (f.qa * U0 + f.qb * V) * U0 + f.qc * V * V;
        double DQ = f.qa * (2 * U0 + 1) + f.qb * V;
        const double DDQ = 2 * f.qa;
        for (int64_t u = u0; u < u0 + run; u++, Q += DQ, DQ += DDQ) {
            if (!(Q < 1024)) continue;
            // Rounding can take Q slightly below zero near the centre, which would index before
            // the table.
            const double w = f.weights[Q > 0 ? int(Q) : 0];
            if (s.inside(u, v)) {
                const Rgba p = s.read(int(u), int(v));
                sr += w * p.r, sg += w * p.g, sb += w * p.b, sa += w * p.a;
            }
            // Pixels outside the source add weight without colour or alpha. An ellipse with half
            // its weight outside therefore gives half the value, a soft edge.
            div += w;
            hits++;
        }
    }
    // Too few samples or too little weight make an unreliable average.
    if (hits < 4 || div < 1.0) return bilinear(s, su, sv);
    auto ch = [div](double sum) {
        const double v = sum / div;
        if (v <= 0) return 0.0;
        if (v >= 255) return 255.0;
        return double(int(v + 0.5));
    };
    return {ch(sr), ch(sg), ch(sb), ch(sa)};
}

} // namespace

// Solves rank equations for count right sides by elimination with full pivoting. The matrix is
// stored row by row and used as work space; the vectors lie one after another and are replaced by
// the solutions. Returns 1, or 0 with both arrays partly changed.
int gauss_jordan_solve(double *vectors, double *matrix, int rank, int count) {
    // The pivot list below has 64 places.
    if (rank <= 0 || rank > 64) return 0;
    int pivots[64] = {};
    for (int i = 0; i < rank; i++) {
        double max = 0;
        int row = -1, column = -1;
        for (int jr = 0; jr < rank; jr++) {
            if (pivots[jr] == 1) continue;
            for (int k = 0; k < rank; k++) {
                if (pivots[k] == 0) {
                    // The largest entry among unused rows and columns becomes the pivot, which
                    // limits rounding errors. With >=, a remainder of zeros still picks one, and
                    // the zero test below then refuses it. NaN does not pass the comparison, so a
                    // remainder of NaN leaves column at -1.
                    if (std::fabs(matrix[jr * rank + k]) >= max)
                        max = std::fabs(matrix[jr * rank + k]), row = jr, column = k;
                } else if (pivots[k] > 1) {
                    return 0;
                }
            }
        }
        if (column < 0) return 0;
        if (++pivots[column] > 1) return 0;
        // Swapping rows brings the pivot onto the diagonal. Columns stay in place, so the
        // solutions come out in the order of the unknowns.
        if (row != column) {
            for (int k = 0; k < rank; k++)
                std::swap(matrix[row * rank + k], matrix[column * rank + k]);
            for (int k = 0; k < count; k++)
                std::swap(vectors[k * rank + row], vectors[k * rank + column]);
        }
        const double pivot = matrix[column * rank + column];
        if (pivot == 0.0 || !std::isfinite(pivot)) return 0;
        const double scale = 1 / pivot;
        // The inverse is built in the matrix's own place: setting 1 before the scaling leaves 1 /
        // pivot here, and the zero set in the other rows plays the same part.
        matrix[column * rank + column] = 1.0;
        for (int k = 0; k < rank; k++)
            matrix[column * rank + k] *= scale;
        for (int k = 0; k < count; k++)
            vectors[k * rank + column] *= scale;
        // Rows above and below are both cleared, so no back substitution is needed.
        for (int jr = 0; jr < rank; jr++) {
            if (jr == column) continue;
            const double f = matrix[jr * rank + column];
            matrix[jr * rank + column] = 0.0;
            for (int k = 0; k < rank; k++)
                matrix[jr * rank + k] -= f * matrix[column * rank + k];
            for (int k = 0; k < count; k++)
                vectors[k * rank + jr] -= f * vectors[k * rank + column];
        }
    }
    return 1;
}

// Checks the job, then fills its coefficients and result rectangle. On success the job holds the
// table until distortion_resample takes it over; on failure the pointer stays null and error tells
// why.
void distortion_coefficients(qmDistortJob *j) {
    j->error = 0;
    j->coefficients = nullptr;
    const qmDistortImage *src = j->source;
    if (!src || !image_size_ok(src->width, src->height) || j->count < 0 || j->count > 64 ||
        (j->count > 0 && !j->numbers)) {
        j->error = ERR_WRONGUSAGE;
        return;
    }
    for (int i = 0; i < j->count; i++)
        if (!std::isfinite(j->numbers[i])) {
            j->error = ERR_WRONGUSAGE;
            return;
        }
    // The table starts as zeros, because the methods fill different numbers of entries and the
    // finite test below covers all ten.
    double *c = new (std::nothrow) double[COEFF_COUNT]();
    if (!c) {
        j->error = ERR_MEM;
        return;
    }
    Bounds b;
    int rc;
    switch (j->method) {
    case DISTORT_PERSPECTIVE:
        rc = j->count < 16 || j->count % 4 ? ERR_WRONGUSAGE : perspective(j, c, &b);
        break;
    case DISTORT_ARC: rc = arc(j, c, &b); break;
    case DISTORT_POLAR: rc = polar(j, c, &b); break;
    case DISTORT_BARREL: rc = barrel(j, c); break;
    default: rc = ERR_WRONGUSAGE;
    }
    for (int i = 0; !rc && i < COEFF_COUNT; i++)
        if (!std::isfinite(c[i])) rc = ERR_WRONGUSAGE;
    if (!rc) {
        if (j->method == DISTORT_BARREL) {
            j->result_x = j->result_y = 0, j->result_width = src->width, j->result_height = src->height;
        } else {
            // Leaves at least half a pixel around the box on whole coordinates. From -62.7 to
            // 62.7, x becomes -64 and the width ceil(127.2) = 128.
            const double x = std::floor(b.x0 - 0.5), y = std::floor(b.y0 - 0.5);
            const double w = std::ceil(b.x1 - x + 0.5), h = std::ceil(b.y1 - y + 0.5);
            // a result beyond the largest image, or off any int position, cannot be made
            if (!std::isfinite(x + y + w + h) || w < 1 || h < 1 || w > QM_MAX_IMAGE_SIDE ||
                h > QM_MAX_IMAGE_SIDE || w * h > double(QM_MAX_IMAGE_PIXELS) || std::fabs(x) > 1e9 ||
                std::fabs(y) > 1e9)
                rc = ERR_WRONGUSAGE;
            else
                j->result_x = int(x), j->result_y = int(y), j->result_width = int(w),
                j->result_height = int(h);
        }
    }
    if (rc) {
        delete[] c;
        j->error = rc;
        return;
    }
    j->coefficients = c;
}

// Fills the result pixel by pixel from the matching source position. The coefficients are taken
// over at once, so they are freed on whichever return follows and serve one call; a second call
// without new ones is wrong usage. On success, error is left as it was.
void distortion_resample(qmDistortJob *j) {
    std::unique_ptr<double[]> owned(j->coefficients);
    j->coefficients = nullptr;
    const double *c = owned.get();
    if (!c || !j->source || !j->result) {
        j->error = ERR_WRONGUSAGE;
        return;
    }
    std::unique_ptr<EwaFilter> filter;
    if (j->alpha) {
        filter.reset(new (std::nothrow) EwaFilter());
        if (!filter) {
            j->error = ERR_MEM;
            return;
        }
        filter->source = j->source;
        filter->area = double(j->source->width) * j->source->height;
        // The weight falls as a Gaussian: 1 at the centre, 1/2 at index 256, which is half the
        // radius, and 1/16 at the edge.
        for (int q = 0; q < 1024; q++)
            filter->weights[q] = std::exp(-q * 4 * std::log(2.0) / 1024);
        filter->table_width = 1024.0;
    }
    const Sampler s{j, j->source->width, j->source->height, j->bytes_per_pixel, j->format};
    // The loops stay within both the planned and the real size, and pixels of a larger result are
    // not touched.
    const int RW = std::min(j->result_width, j->result->width),
              RH = std::min(j->result_height, j->result->height);
    const double ox = j->result_x, oy = j->result_y;
    j->result->page_x = j->result_x, j->result->page_y = j->result_y;
    const double W = j->source->width;
    const int method = j->method;
    // the fast path of the nearest perspective leaves out the derivatives, which only the averaging
    // filter reads
    if (method == DISTORT_PERSPECTIVE && !j->alpha && std::strcmp(gfx_fast_path_level(), "generic") != 0) {
        // Whole words can be moved when colour is all there is to write; a mask or plane needs
        // store_nearest.
        const bool words = j->bytes_per_pixel == 4 && j->result->pixels && j->source->pixels &&
                           !j->dst_mask && !j->dst_plane;
        const uint32_t none = argb_to_pix32(j->format, 0);
        for (int row = 0; row < RH; row++) {
            const double dy = row + oy + 0.5;
            if (!words) {
                for (int col = 0; col < RW; col++) {
                    Projection o;
                    if (project(c, col + ox + 0.5, dy, &o))
                        store_nearest(j, s, col, row, o.sx, o.sy);
                    else
                        write_rgb(j, col, row, 0);
                }
                continue;
            }
            // 32-bit pixels alone: whole words, as store_nearest moves them
            uint32_t *out =
                static_cast<uint32_t *>(j->result->pixels) + int64_t(row) * j->result->pixels_per_row;
            const auto *src = static_cast<const uint32_t *>(j->source->pixels);
            const int64_t ppr = j->source->pixels_per_row;
            for (int col = 0; col < RW; col++) {
                Projection o;
                uint32_t v = none;
                if (project(c, col + ox + 0.5, dy, &o)) {
                    const double fx = o.sx - 0.5, fy = o.sy - 0.5;
                    if (fx > -1 && fx < s.W && fy > -1 && fy < s.H && s.inside(int64_t(fx), int64_t(fy)))
                        std::memcpy(&v, src + int64_t(int(fy)) * ppr + int(fx), 4);
                }
                out[col] = v;
            }
        }
        return;
    }
    for (int row = 0; row < RH; row++)
        for (int col = 0; col < RW; col++) {
            const double dx = col + ox + 0.5, dy = row + oy + 0.5;
            double sx = 0, sy = 0, dux = 0, duy = 0, dvx = 0, dvy = 0;
            bool sampled = true;
            if (method == DISTORT_PERSPECTIVE) {
                Projection o;
                sampled = project(c, dx, dy, &o);
                if (sampled) {
                    const double p = o.p, q = o.q, r = o.r, r2 = r * r;
                    sx = o.sx, sy = o.sy;
                    // The quotient rule applied to p / r and q / r, with c[0], c[1], c[3], c[4],
                    // c[6] and c[7] as the slopes of the three terms.
                    dux = (r * c[0] - p * c[6]) / r2, duy = (r * c[1] - p * c[7]) / r2;
                    dvx = (r * c[3] - q * c[6]) / r2, dvy = (r * c[4] - q * c[7]) / r2;
                }
            } else if (method == DISTORT_ARC) {
                // The angle from the arc's middle as a fraction of a turn, folded to -0.5..0.5 so
                // that the jump lies opposite the middle. At 0.125 and 400 columns per turn the
                // position is 50 columns right of the centre.
                double t = (std::atan2(dy, dx) - c[0]) / TWO_PI;
                t -= std::round(t);
                const double rho = std::hypot(dx, dy);
                // The outer radius reads row 0, so the picture's top lies on the outer edge.
                sx = t * c[1] + c[4] + 0.5, sy = (c[2] - rho) * c[3];
                // At the centre the angle has no direction and the division by rho would fail, so
                // a very wide step stands in.
                if (rho <= 1e-6)
                    dux = 2.0 * j->result_width, dvy = c[3];
                else
                    dux = c[1] / (TWO_PI * rho), dvy = c[3];
            } else if (method == DISTORT_POLAR) {
                const double ex = dx - c[2], ey = dy - c[3];
                // With x before y in atan2, angle 0 points down and grows to the right. The middle
                // between start and end angle lands on the middle column, and the inner radius on
                // row 0.
                const double t = normalise_angle(std::atan2(ex, ey) - (c[4] + c[5]) / 2);
                const double rho = std::hypot(ex, ey);
                sx = t * c[6] + W / 2, sy = (rho - c[1]) * c[7];
                if (rho <= 1e-6)
                    dux = 2.0 * j->result_width, dvy = c[7];
                else
                    dux = c[6] / (TWO_PI * rho), dvy = c[7];
            } else {
                const double ex = dx - c[8], ey = dy - c[9];
                const double rho = std::sqrt(ex * ex + ey * ey);
                if (rho > 1e-6) {
                    const double fx = ((c[0] * rho + c[1]) * rho + c[2]) * rho + c[3];
                    const double fy = ((c[4] * rho + c[5]) * rho + c[6]) * rho + c[7];
                    // The polynomial's derivative divided by rho. By the chain rule, multiplying
                    // it by ex or ey gives the change along that axis, and the second power in dux
                    // comes from ex itself.
                    const double gx = ((3 * c[0] * rho + 2 * c[1]) * rho + c[2]) / rho;
                    const double gy = ((3 * c[4] * rho + 2 * c[5]) * rho + c[6]) / rho;
                    sx = c[8] + ex * fx, sy = c[9] + ey * fy;
                    dux = gx * ex * ex + fx, duy = gx * ex * ey, dvx = gy * ex * ey, dvy = gy * ey * ey + fy;
                } else {
                    // At the centre the polynomials shrink to their constant terms, and the
                    // division by rho is avoided.
                    sx = c[8], sy = c[9], dux = c[3], dvy = c[7];
                }
            }
            if (!sampled) {
                write_rgb(j, col, row, 0);
                continue;
            }
            if (!j->alpha) {
                store_nearest(j, s, col, row, sx, sy);
                continue;
            }
            ewa_scale_filter(filter.get(), dux, duy, dvx, dvy);
            bool outside;
            // The filters count pixel centres at whole numbers, so 10.5 becomes 10.
            const Rgba p = ewa_sample(s, *filter, sx - 0.5, sy - 0.5, &outside);
            if (outside) {
                write_rgb(j, col, row, 0);
                continue;
            }
            const uint32_t rgb = uint32_t(trunc_channel(p.r)) << 16 | uint32_t(trunc_channel(p.g)) << 8 |
                                 uint32_t(trunc_channel(p.b));
            write_rgb(j, col, row, rgb);
            // With a mask, an alpha of 1 or more sets the bit, while 0.9 is cut to 0 and leaves
            // it. A plane takes precedence and keeps the full value.
            const int a = trunc_channel(p.a);
            if (j->dst_plane)
                j->dst_plane[int64_t(row) * j->dst_plane_bpr + col] = uint8_t(a);
            else if (j->dst_mask && a)
                gfxk::set_mask_bit(j->dst_mask + int64_t(row) * j->dst_mask_bpr, col, true);
        }
}
