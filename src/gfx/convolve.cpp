// Neighbourhood filters: the separable Gaussian blur, the emboss, sharpen and edge kernels, and the oil
// paint. Each pass works on 8-bit channel planes copied into a scratch buffer with replicated edges, so
// that the pixels are changed in place; sums are doubles in tap order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gfx/convolve_internal.h"
#include "gfx/fx_kernels.h"
#include "gfx/kernels_internal.h"

using namespace gfxk;
using namespace gfx_convolve;

// The plane must have at least one row and one column, since the first and last byte of each row
// are read. Row length is rounded up to a multiple of 4, so 6 columns with 3 extra take 12 bytes,
// and the surplus bytes at the end stay 0.
void gfx_convolve::pad(const Plane &p, int l, int r, int t, int b, std::vector<uint8_t> &out, int &stride) {
    stride = (p.w + l + r + 3) & ~3;
    const int rows = p.h + t + b;
    out.assign(size_t(stride) * rows, 0);
    for (int y = 0; y < rows; y++) {
        // Rows above and below the picture are clamped to its first and last row, which also fills
        // the corners with the corner bytes.
        const int sy = std::clamp(y - t, 0, p.h - 1);
        const uint8_t *s = p.v.get() + size_t(sy) * p.w;
        uint8_t *d = out.data() + size_t(y) * stride;
        std::fill_n(d, l, s[0]);
        std::copy_n(s, p.w, d + l);
        std::fill_n(d + l + p.w, r, s[p.w - 1]);
    }
}

namespace {

constexpr double SQRT_2PI = 2.5066282746310002;
constexpr double TWO_PI = 6.283185307179586;

// Gives an odd width centred on the pixel: radius 1.2 yields 2 * 2 + 1 = 5. The sum stays a double
// until it has been compared with the limit, so a huge radius never reaches the conversion to int.
int width_of_radius(double radius) {
    const double n = 2 * std::ceil(radius) + 1;
    return n >= QM_MAX_KERNEL_WIDTH ? QM_MAX_KERNEL_WIDTH : int(n);
}

// The widest window worth having over a picture: every tap beyond it reads the replicated edge.
int cap_width(int n, int width, int height) {
    // For a 10 x 4 picture the cap is 21: ten columns on either side of a pixel already reach past
    // both edges. The cap is odd, so a capped window keeps its centre.
    const int64_t cap = 2 * int64_t(std::max(width, height)) + 1;
    return n > cap ? int(cap) : n;
}

// The horizontal sums stay doubles; only the vertical pass's result is clamped and truncated. Each
// output sums its taps in tap order; the loops run over a whole row per tap so that they vectorise.
bool blur_plane(Plane &p, const std::vector<double> &wt, StopCheck &stop) {
    const int n = int(wt.size()), half = n / 2;
    std::vector<uint8_t> buf;
    int stride;
    // Only columns are padded; the vertical pass clamps its row index instead.
    pad(p, half, n - half, 0, 0, buf, stride);
    std::vector<double> mid(size_t(p.w) * p.h, 0.0), acc(size_t(p.w));
    for (int y = 0; y < p.h; y++) {
        const uint8_t *row = buf.data() + size_t(y) * stride;
        double *out = mid.data() + size_t(y) * p.w;
        for (int k = 0; k < n; k++) {
            const double w = wt[size_t(k)];
            // Tap k of output x reads padded column x + k, which is picture column x + k - half.
            // The shift by the left padding saves any edge test in the inner loop.
            const uint8_t *src = row + k;
            for (int x = 0; x < p.w; x++)
                out[x] += w * src[x];
        }
        if (stop.done(int64_t(p.w) * n)) return false;
    }
    // Reads only mid, so p can be overwritten row by row. A stop during this loop leaves p partly
    // blurred, which is harmless to the picture because convolve_image works on copies.
    for (int y = 0; y < p.h; y++) {
        if (stop.done(int64_t(p.w) * n)) return false;
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int k = 0; k < n; k++) {
            const double w = wt[size_t(k)];
            const double *src = mid.data() + size_t(std::clamp(y + k - half, 0, p.h - 1)) * p.w;
            for (int x = 0; x < p.w; x++)
                acc[size_t(x)] += w * src[x];
        }
        for (int x = 0; x < p.w; x++)
            p.at(x, y) = clamp_byte(acc[size_t(x)]);
    }
    return true;
}

// Applies all n x n weights directly, at n times n multiply-adds per output byte. The taps read
// the padded copy, so rows already written to p never feed later ones. The weights are laid over
// the picture without mirroring: the first weight belongs to the upper left neighbour.
bool kernel_plane(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
    const int half = n / 2;
    std::vector<uint8_t> buf;
    int stride;
    pad(p, half, n - half, half, n - half, buf, stride);
    std::vector<double> acc(size_t(p.w));
    for (int y = 0; y < p.h; y++) {
        if (stop.done(int64_t(p.w) * n * n)) return false;
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int v = 0; v < n; v++) {
            const uint8_t *row = buf.data() + size_t(y + v) * stride;
            for (int u = 0; u < n; u++) {
                const double w = wt[size_t(v) * n + u];
                const uint8_t *src = row + u;
                for (int x = 0; x < p.w; x++)
                    acc[size_t(x)] += w * src[x];
            }
        }
        for (int x = 0; x < p.w; x++)
            p.at(x, y) = clamp_byte(acc[size_t(x)]);
    }
    return true;
}

// Samples the bell curve at every third of a pixel and adds three samples per tap; the 18 is 2
// times 3 squared. For n = 3, m is 4 and j from -4 to 4 fills the indices 0, 0, 0, 1, 1, 1, 2, 2,
// 2. n must be odd: with an even n the last index would be n, past the end.
std::vector<double> blur_weights(int n, double sigma) {
    std::vector<double> wt(size_t(n), 0.0);
    const int m = 3 * n / 2;
    for (int j = -m; j <= m; j++)
        wt[size_t((j + m) / 3)] += std::exp(-double(j) * j / (18 * sigma * sigma)) / (sigma * SQRT_2PI);
    // Dividing by the sum makes the weights add up to 1, so an evenly coloured area keeps its
    // level.
    double sum = 0;
    for (double w : wt)
        sum += w;
    for (double &w : wt)
        w /= sum;
    return wt;
}

// n x n weights, rows by v, columns by u, both offsets from -n/2 to n/2.
std::vector<double> square_weights(int mode, int n, double sigma) {
    // n must be odd, so that offsets from -half to half cover exactly n columns. A sigma near zero
    // is replaced by 1 to keep g from dividing by zero.
    const int half = n / 2;
    const double s = std::fabs(sigma) <= 1e-10 ? 1 : sigma;
    auto g = [s](int u, int v) { return std::exp(-double(u * u + v * v) / (2 * s * s)) / (TWO_PI * s * s); };
    std::vector<double> wt(size_t(n) * n, 0.0);
    auto w = [&](int u, int v) -> double & { return wt[size_t(v + half) * n + (u + half)]; };
    if (mode == CONVOLVE_SHARPEN) {
        double sum = 0;
        for (int v = -half; v <= half; v++)
            for (int u = -half; u <= half; u++)
                sum += (w(u, v) = -g(u, v));
        // The sum is negative and still includes the centre's own -g(0, 0). Replacing the centre
        // by twice the sum's magnitude leaves a positive total, which the division below scales to
        // 1, so flat areas keep their level while differences grow.
        w(0, 0) = -2 * sum;
    } else if (mode == CONVOLVE_EDGE) {
        std::fill(wt.begin(), wt.end(), -1.0);
        // The centre balances the other weights, 8 against eight times -1 for n = 3, so flat areas
        // turn to 0.
        w(0, 0) = double(n) * n - 1;
    } else {
        // Only the diagonal from lower left to upper right gets weights, positive in the centre
        // and negative elsewhere; the rest stay 0.
        for (int u = -half; u <= half; u++)
            w(u, -u) = u == 0 ? 8 * g(0, 0) : -8 * g(u, -u);
    }
    double sum = 0;
    for (double x : wt)
        sum += x;
    // A kernel that sums to zero, such as the edge one, cannot be normalised and is used as it
    // stands.
    if (std::fabs(sum) > 1e-10)
        for (double &x : wt)
            x /= sum;
    return wt;
}

} // namespace

namespace {

// The first odd width from 5 on at which done(width) holds, less two; both rules count so.
template <typename Done> int search_width(Done done) {
    // If width 5 already satisfies done the answer is 3, the smallest this can return. When no
    // width below the limit does, the limit itself is returned.
    for (int w = 5; w < QM_MAX_KERNEL_WIDTH; w += 2)
        if (done(w)) return w - 2;
    return QM_MAX_KERNEL_WIDTH;
}

// The comparison is negated so that a NaN, for which it is false, counts as no sigma too.
bool no_sigma(double sigma) {
    return !(std::fabs(sigma) > 1e-10) || !std::isfinite(sigma);
}

} // namespace

// A positive radius decides alone and sigma is not looked at. Otherwise the window grows until its
// outermost tap would add less than one step out of 255. For sigma 0.5 at width 5 that tap has a
// share of about 0.00026, or 0.07 of a step, so the result is 3.
int gauss_width_1d(double radius, double sigma) {
    if (radius > 0) return width_of_radius(radius);
    if (no_sigma(sigma)) return 1;
    auto g = [sigma](int i) { return std::exp(-double(i) * i / (2 * sigma * sigma)) / (sigma * SQRT_2PI); };
    return search_width([&](int w) {
        const int half = w / 2;
        double sum = 0;
        for (int i = -half; i <= half; i++)
            sum += g(i);
        return int(g(half) / sum * 255) == 0;
    });
}

// The same search over a square window: the tap tested is the middle of an edge, against the sum
// of all w x w taps, with a limit of about 1/255. The 2-D sum is larger, so the width can come out
// smaller than in 1-D.
int gauss_width_2d(double radius, double sigma) {
    if (radius > 0) return width_of_radius(radius);
    // no finite answer for sigma 0: the single tap
    if (no_sigma(sigma)) return 1;
    auto g = [sigma](int i, int j) {
        return std::exp(-double(i * i + j * j) / (2 * sigma * sigma)) / (TWO_PI * sigma * sigma);
    };
    return search_width([&](int w) {
        const int half = w / 2;
        double sum = 0;
        for (int i = -half; i <= half; i++)
            for (int j = -half; j <= half; j++)
                sum += g(i, j);
        return g(half, 0) / sum < 0.00392156862745098;
    });
}

namespace {

// The channel planes of the pixels and back. FORMAT is the 32-bit format, or -1 for 16-bit pixels;
// a constant per loop, so that its byte moves need no test per pixel.
// Row pointers and no test per pixel, so that the loops vectorise.
template <int FORMAT> void split_channels(const qmConvolveJob *j, Plane *ch) {
    for (int y = 0; y < j->height; y++) {
        uint8_t *r = &ch[0].at(0, y), *g = &ch[1].at(0, y), *b = &ch[2].at(0, y);
        const int W = j->width;
        if constexpr (FORMAT >= 0) {
            const uint32_t *s = at<uint32_t>(j->pixels, 0, y, j->pixels_per_row);
            for (int x = 0; x < W; x++) {
                const uint32_t c = to_rgb(FORMAT, s[x]);
                r[x] = uint8_t(c >> 16), g[x] = uint8_t(c >> 8), b[x] = uint8_t(c);
            }
        } else {
            const uint16_t *s = at<uint16_t>(j->pixels, 0, y, j->pixels_per_row);
            for (int x = 0; x < W; x++) {
                // The 16-bit fields are shifted up to byte range with zeros below, so the
                // brightest values are 248 and 252. The shifts in merge_channels reverse this
                // exactly for a byte the filter left alone.
                const uint32_t v = pix16_to_rgb565(j->format, s[x]);
                r[x] = uint8_t((v >> 11) << 3), g[x] = uint8_t((v >> 5 & 63) << 2),
                b[x] = uint8_t((v & 31) << 3);
            }
        }
    }
}

// Writes the planes back over the same pixels, so it must run with the same FORMAT as the split.
// For 16-bit pixels the low bits of each filtered byte are cut off, not rounded.
template <int FORMAT> void merge_channels(const qmConvolveJob *j, Plane *ch) {
    for (int y = 0; y < j->height; y++) {
        const uint8_t *r = &ch[0].at(0, y), *g = &ch[1].at(0, y), *b = &ch[2].at(0, y);
        const int W = j->width;
        if constexpr (FORMAT >= 0) {
            uint32_t *d = at<uint32_t>(j->pixels, 0, y, j->pixels_per_row);
            for (int x = 0; x < W; x++)
                d[x] = from_rgb(FORMAT, uint32_t(r[x]) << 16 | uint32_t(g[x]) << 8 | b[x]);
        } else {
            uint16_t *d = at<uint16_t>(j->pixels, 0, y, j->pixels_per_row);
            for (int x = 0; x < W; x++)
                d[x] = uint16_t(rgb565_to_pix16(
                    j->format, uint32_t(r[x] >> 3) << 11 | uint32_t(g[x] >> 2) << 5 | uint32_t(b[x] >> 3)));
        }
    }
}

} // namespace

// Picks a width and weights by mode, splits the pixels into byte planes, filters each, then writes
// them back. Alpha is handled as a fourth plane and may come without pixels; an unusable pixel
// size does not prevent it from being filtered.
void convolve_image(const qmConvolveJob *j) {
    const int W = j->width, H = j->height, bpp = j->bytes_per_pixel;
    if (W <= 0 || H <= 0) return;
    const bool colour = (bpp == 2 || bpp == 4) && j->pixels;
    if (!colour && !j->alpha) return;
    int n;
    std::vector<double> wt;
    try {
        if (j->mode == CONVOLVE_BLUR) {
            if (no_sigma(j->sigma)) return;
            n = cap_width(gauss_width_1d(j->radius, j->sigma), W, H);
            wt = blur_weights(n, j->sigma);
        } else if (j->mode == CONVOLVE_EMBOSS || j->mode == CONVOLVE_SHARPEN || j->mode == CONVOLVE_EDGE) {
            // The edge kernel has no use for sigma in its weights, so its width comes from a fixed
            // 0.5: 3 taps when no radius is given.
            n = j->mode == CONVOLVE_EDGE ? gauss_width_1d(j->radius, 0.5)
                                         : gauss_width_2d(j->radius, j->sigma);
            // Square kernels need a centre tap and a picture at least as large as the window;
            // otherwise nothing is changed. The blur has its window capped instead.
            if (n % 2 == 0 || W < n || H < n) return;
            wt = square_weights(j->mode, n, j->sigma);
        } else {
            return;
        }
        // One counter serves all planes, so work adds up from one to the next, and after a stop no
        // further plane is filtered.
        StopCheck stop(j->stop);
        const plane_pass lanes = j->mode == CONVOLVE_BLUR ? blur_pass_lanes() : square_pass_lanes();
        auto run = [&](Plane &p) {
            if (lanes) return lanes(p, wt, n, stop);
            if (j->mode == CONVOLVE_BLUR) return blur_plane(p, wt, stop);
            return kernel_plane(p, wt, n, stop);
        };
        // every plane is filtered before any is written back, so that a stopped pass changes nothing
        Plane ch[3], a;
        if (colour) {
            for (Plane &p : ch)
                p.make(W, H);
            // Turns the format into a compile-time constant, with -1 standing for 16-bit pixels;
            // the actual 16-bit layout is then read from the job at run time.
            with_rgb_format(j->bytes_per_pixel == 2 ? -1 : j->format,
                            [&](auto format) { split_channels<decltype(format)::value>(j, ch); });
            for (Plane &p : ch)
                if (!run(p)) return;
        }
        if (j->alpha) {
            a.make(W, H);
            // The alpha rows may be longer than W, while a Plane is tightly packed, so they are
            // copied one at a time both here and on the way back.
            for (int y = 0; y < H; y++)
                std::copy_n(j->alpha + int64_t(y) * j->alpha_bpr, W, &a.at(0, y));
            if (!run(a)) return;
        }
        if (colour)
            with_rgb_format(j->bytes_per_pixel == 2 ? -1 : j->format,
                            [&](auto format) { merge_channels<decltype(format)::value>(j, ch); });
        if (j->alpha)
            for (int y = 0; y < H; y++)
                std::copy_n(&a.at(0, y), W, j->alpha + int64_t(y) * j->alpha_bpr);
    } catch (const std::bad_alloc &) {
        // the pass is skipped; what was written stays consistent per plane
    }
}

namespace {

// Gives each pixel the colour of a neighbour whose brightness level is the most frequent in the n
// x n window. It reads from padded copies of pixels and brightness, because the output goes
// straight into the same picture. wide must agree with T: true for 32-bit pixels, false for 16-bit
// ones.
template <typename T> void oil_paint(const qmOilPaintJob *j, bool wide) {
    const int W = j->width, H = j->height;
    if (W <= 0 || H <= 0) return;
    // Without a radius the window is 3 wide, as gauss_width_2d finds for sigma 0.5.
    const int n = cap_width(j->radius > 0 ? width_of_radius(j->radius) : gauss_width_2d(0, 0.5), W, H);
    const int half = n / 2, pw = W + n, ph = H + n;
    std::unique_ptr<T[]> px(new (std::nothrow) T[size_t(pw) * ph]);
    std::unique_ptr<uint8_t[]> lum(new (std::nothrow) uint8_t[size_t(pw) * ph]);
    // If either buffer can't be allocated the picture is left unchanged.
    if (!px || !lum) return;
    for (int y = 0; y < ph; y++) {
        const int sy = std::clamp(y - half, 0, H - 1);
        for (int x = 0; x < pw; x++) {
            const int sx = std::clamp(x - half, 0, W - 1);
            const T p = *at<T>(j->pixels, sx, sy, j->pixels_per_row);
            int r, g, b;
            if (wide) {
                const uint32_t c = to_rgb(j->format, uint32_t(p));
                r = int(c >> 16 & 255), g = int(c >> 8 & 255), b = int(c & 255);
            } else {
                const uint32_t v = pix16_to_rgb565(j->format, uint32_t(p));
                r = int(v >> 11) << 3, g = int(v >> 5 & 63) << 2, b = int(v & 31) << 3;
            }
            // The raw pixel is kept, so the output consists of values found in the picture, with
            // no loss from converting back.
            px[size_t(y) * pw + x] = p;
            lum[size_t(y) * pw + x] = uint8_t(int(0.299 * r + 0.587 * g + 0.114 * b) & 0xFF);
        }
    }
    int hist[256];
    StopCheck stop(j->stop);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Unlike convolve_image this has already written part of the result when a stop comes,
            // so rows 0 to y, the last perhaps only half done, are restored.
            if (stop.done(int64_t(n) * n)) {
                // the rows written so far get their pixels back from the padded copy
                for (int r = 0; r <= y; r++)
                    std::copy_n(&px[size_t(r + half) * pw + half], W,
                                at<T>(j->pixels, 0, r, j->pixels_per_row));
                return;
            }
            // The histogram is rebuilt for every pixel, so no counts carry over from the previous
            // window.
            std::fill_n(hist, 256, 0);
            int best = 0;
            T chosen = 0;
            for (int v = 0; v < n; v++) {
                const size_t row = size_t(y + v) * pw + x;
                for (int u = 0; u < n; u++) {
                    // The comparison is strict, so in a tie the level that reached the count first
                    // wins. With levels 10, 20, 20, 10 the second 20 raises best to 2, and the
                    // last 10 only equals it: the pixel kept is the second 20, the one that set
                    // the record.
                    const int c = ++hist[lum[row + u]];
                    if (c > best) best = c, chosen = px[row + u];
                }
            }
            *at<T>(j->pixels, x, y, j->pixels_per_row) = chosen;
        }
}

} // namespace

void oil_paint_pixels32(const qmOilPaintJob *j) {
    oil_paint<uint32_t>(j, true);
}

void oil_paint_pixels16(const qmOilPaintJob *j) {
    oil_paint<uint16_t>(j, false);
}
