// Gradient rendering: every pixel gets a position t in 16.16 from the style's geometry at its centre,
// and a cached stop segment turns t into a colour with integer weights.
#include "gfx/gradient.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// Truncation toward zero, held inside int (NaN gives 0).
inline int to_int(double v) {
    // NaN is the one value that differs from itself. It and the two range tests come before the
    // cast because converting an out-of-range double to int is undefined.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return int(v);
}

inline uint32_t colour_of(const qmGradientStop &s) {
    return uint32_t(s.red >> 8) << 16 | uint32_t(s.green >> 8) << 8 | uint32_t(s.blue >> 8);
}

// Multiplying by 257 repeats the byte, 0xAB to 0xABAB, so colour_of gets the same byte back from
// the high half.
inline qmGradientStop stop_of(int position, uint32_t c) {
    return {position, uint16_t((c >> 16 & 255) * 257), uint16_t((c >> 8 & 255) * 257),
            uint16_t((c & 255) * 257)};
}

// Red and blue share one word with eight free bits above each, so one multiplication weights both.
void set_segment(qmGradientSegment *seg, int64_t start, int64_t end, uint32_t c0, uint32_t c1) {
    seg->start = start;
    seg->end = end;
    seg->start_green = c0 >> 8 & 255;
    seg->start_rb = c0 & 0xFF00FF;
    seg->end_green = c1 >> 8 & 255;
    seg->end_rb = c1 & 0xFF00FF;
    const int64_t len = end - start;
    // 2^24 / length, rounded, spares a division per pixel. A length of 0x10000 gives 256, and t
    // halfway along gives 0x8000 * 256 >> 16 = 128, half of the full weight 256. An empty or
    // single-colour segment gets 0, which avoids dividing by zero and always yields the start
    // colour.
    seg->recip = (len <= 0 || c0 == c1) ? 0 : (len / 2 + 0x1000000) / len;
    seg->stale = 0;
}

// The colour at t inside the current segment.
inline uint32_t segment_colour(const qmGradientSegment *seg, int t) {
    int64_t w = ((int64_t(t) - seg->start) * seg->recip) >> 16;
    // The rounded reciprocal can overshoot on very long segments: length 0x1800000 has recip 1 and
    // would reach weight 383. Past 256, wo would wrap below zero.
    if (w < 0) w = 0;
    if (w > 256) w = 256;
    const uint32_t wi = uint32_t(w), wo = 256 - wi;
    const uint32_t rb = ((wo * seg->start_rb + wi * seg->end_rb) >> 8) & 0xFF00FF;
    const uint32_t g = ((wo * seg->start_green + wi * seg->end_green) >> 8) & 255;
    return rb | g << 8;
}

inline uint32_t to_pixel(uint32_t c, int bpp, int format) {
    if (bpp == 4) return from_rgb(format, c);
    const uint32_t v = (c >> 16 & 0xF8) << 8 | (c >> 8 & 0xFC) << 3 | (c & 255) >> 3;
    return format == PIXFMT_RGB16 ? v : rgb565_to_pix16(format, v);
}

// One row of a linear gradient: t runs from acc in steps, one addition and a range test per pixel.
template <typename T>
void linear_row(T *row, int width, double acc, double step, qmGradientSegment &seg, int format) {
    const double last = acc + step * (width - 1);
    // t moves in one direction along the row, so if both ends fit an int everything between does
    // too, and the plain cast can replace to_int.
    const bool in_range = std::fabs(acc) < 2e9 && std::fabs(last) < 2e9;
    for (int x = 0; x < width; x++, acc += step) {
        const int t = in_range ? int(acc) : to_int(acc);
        if (x == 0 || int64_t(t) < seg.start || int64_t(t) >= seg.end) gradient_find_segment(&seg, t);
        row[x] = T(to_pixel(segment_colour(&seg, t), sizeof(T), format));
    }
}

} // namespace

void gradient_init(qmgradientinfo *g, int keep) {
    g->style = GRADIENT_LINEAR;
    g->center_x = 0.5;
    g->center_y = 0.5;
    g->balance = 0.5;
    g->border = 0;
    // With keep set, the stop count and the angle survive; the geometry above is reset either way.
    if (!keep) {
        g->stop_count = 0;
        g->angle = 0;
    }
}

// Fills seg with the half-open range start <= t < end around t and its two colours. The stops must
// be sorted and there must be at least one, since s[0] and s[n - 1] are read unchecked.
void gradient_find_segment(qmGradientSegment *seg, int t) {
    const qmGradientStop *s = seg->stops;
    const int n = seg->count;
    if (!seg->reflect) {
        int i = 0;
        // Passing every stop at or before t means that, of several stops at one position, the last
        // colours what follows, which gives a hard edge and never a zero-length pair.
        while (i < n && s[i].position <= t)
            i++;
        if (i == 0)
            set_segment(seg, INT_MIN, s[0].position, colour_of(s[0]), colour_of(s[0]));
        else if (i < n)
            set_segment(seg, s[i - 1].position, s[i].position, colour_of(s[i - 1]), colour_of(s[i]));
        else
            set_segment(seg, s[n - 1].position, INT_MAX, colour_of(s[n - 1]), colour_of(s[n - 1]));
        return;
    }
    // Reflection folds t into 0..0x10000: even units run forwards, odd ones backwards. For t =
    // 0x14000 the base is 0x10000 and the key 0xC000. With stops at 0, 0x8000 and 0x10000 that
    // picks the last pair, mirrored to 0x10000..0x18000 with its colours swapped.
    const int64_t base = int64_t(t) & ~int64_t(0xFFFF);
    const bool even = (t & 0x10000) == 0;
    const int64_t key = even ? (t & 0xFFFF) : 0x10000 - (t & 0xFFFF);
    int i = 0;
    while (i < n && s[i].position <= key)
        i++;
    int64_t l, m;
    uint32_t cl, cm;
    // Before the first stop and after the last one the flat colour spans the mirror point, so the
    // range reaches equally far to both sides of 0 or of 0x10000.
    if (i == 0) {
        l = -int64_t(s[0].position), m = s[0].position, cl = cm = colour_of(s[0]);
    } else if (i < n) {
        l = s[i - 1].position, m = s[i].position, cl = colour_of(s[i - 1]), cm = colour_of(s[i]);
    } else {
        l = s[n - 1].position, m = 0x20000 - int64_t(s[n - 1].position), cl = cm = colour_of(s[n - 1]);
    }
    if (even)
        set_segment(seg, base + l, base + m, cl, cm);
    else
        set_segment(seg, base + 0x10000 - m, base + 0x10000 - l, cm, cl);
}

void make_gradient(const qmGradientJob *job) {
    const qmgradientinfo *g = job->gradient;
    const int bpp = job->bytes_per_pixel;
    if ((bpp != 2 && bpp != 4) || job->width <= 0 || job->height <= 0) return;
    if (g->style != GRADIENT_LINEAR && g->style != GRADIENT_RADIAL && g->style != GRADIENT_CONICAL) return;

    // the stop table, sorted stably by position
    qmGradientStop stops[GRADIENT_STOP_MAX];
    int n = 0;
    const int given =
        g->stop_count < 0 ? 0 : (g->stop_count > GRADIENT_STOP_MAX ? GRADIENT_STOP_MAX : g->stop_count);
    if (given > 0) {
        for (int i = 0; i < given; i++) {
            const qmGradientStop e = stop_of(to_int(g->stops[i].position * 65536.0), g->stops[i].color);
            int j = n++;
            // The strict comparison keeps stops of equal position in the order given, which
            // gradient_find_segment relies on for hard edges.
            while (j > 0 && stops[j - 1].position > e.position) {
                stops[j] = stops[j - 1];
                j--;
            }
            stops[j] = e;
        }
    } else if (g->style == GRADIENT_CONICAL) {
        // The end colour sits at both 0 and 1, so the sweep closes without a visible seam, with
        // the start colour at balance between them.
        stops[n++] = stop_of(0, g->end_color);
        stops[n++] = stop_of(to_int(g->balance * 65536.0), g->start_color);
        stops[n++] = stop_of(0x10000, g->end_color);
    } else {
        stops[n++] = stop_of(0, g->start_color);
        stops[n++] = stop_of(0x10000, g->end_color);
    }

    // seg points into the local stop table, so it must not outlive this call.
    qmGradientSegment seg = {};
    seg.stops = stops;
    seg.count = n;
    seg.reflect = g->style == GRADIENT_CONICAL;

    const double W = job->width, H = job->height;
    // The remainder of a negative number is negative, hence the second step: -90 becomes 270.
    const int angle = ((g->angle % 360) + 360) % 360;
    auto row_ptr = [&](int y) {
        return static_cast<uint8_t *>(job->pixels) +
               (int64_t(job->y + y) * job->pixels_per_row + job->x) * bpp;
    };
    auto put = [&](uint8_t *row, int x, uint32_t c) {
        const uint32_t p = to_pixel(c, bpp, job->format);
        if (bpp == 4)
            reinterpret_cast<uint32_t *>(row)[x] = p;
        else
            reinterpret_cast<uint16_t *>(row)[x] = uint16_t(p);
    };
    auto shade = [&](uint8_t *row, int x, int t, bool first) {
        if (first || seg.stale || int64_t(t) < seg.start || int64_t(t) >= seg.end)
            gradient_find_segment(&seg, t);
        put(row, x, segment_colour(&seg, t));
    };

    if (g->style == GRADIENT_LINEAR) {
        double dx, dy;
        // Upward is negative dy here. Axis angles are set by hand because the formula below
        // divides by k, which is 0 or huge there.
        switch (angle) {
        case 0: dx = 0, dy = -H; break;
        case 90: dx = W, dy = 0; break;
        case 180: dx = 0, dy = H; break;
        case 270: dx = -W, dy = 0; break;
        default: {
            // (dx, dy) is the foot of the perpendicular from the origin to the line of slope k
            // through the corner (sx, sy), so that corner lands on t = 1. At 45 degrees, 200 x 100
            // gives q = -300, dx = 150, dy = -150, and (200, 100) projects to 45000 / 45000 = 1.
            const double k = std::tan(angle * M_PI / 180.0);
            const double sx = angle > 180 ? -W : W;
            const double sy = (angle < 90 || angle > 270) ? -H : H;
            const double q = sy - sx * k;
            dx = q / (-1.0 / k - k);
            dy = k * dx + q;
        }
        }
        int64_t p1x, p1y, p2x, p2y;
        auto fx = [](double v) { return int64_t(to_int(v * 65536.0)); };
        // The signs choose the starting corner: top left, bottom left, bottom right, then top
        // right. Y is flipped back to run downwards, so angle 0 goes from top to bottom and 90
        // from left to right.
        if (dx >= 0 && dy <= 0)
            p1x = 0, p1y = 0, p2x = fx(dx), p2y = fx(-dy);
        else if (dx > 0 && dy > 0)
            p1x = 0, p1y = fx(H), p2x = fx(dx), p2y = fx(H - dy);
        else if (dx <= 0 && dy >= 0)
            p1x = fx(-dx), p1y = fx(dy), p2x = 0, p2y = 0;
        else
            p1x = fx(W), p1y = 0, p2x = fx(W + dx), p2y = fx(-dy);
        const double Dx = double(p2x - p1x) / 65536.0, Dy = double(p2y - p1y) / 65536.0;
        const double L2 = Dx * Dx + Dy * Dy;
        const double step = L2 == 0 ? 0 : 65536.0 * Dx / L2;
        const bool vertical_only = Dx == 0;   // t depends on y alone: every row is one colour
        const bool horizontal_only = Dy == 0; // t depends on x alone: every row is the first one
        const size_t row_bytes = size_t(job->width) * size_t(bpp);
        for (int y = 0; y < job->height; y++) {
            uint8_t *row = row_ptr(y);
            if (horizontal_only && y > 0) {
                std::memcpy(row, row_ptr(0), row_bytes);
                continue;
            }
            // Projects the centre of the row's first pixel, hence the 32768, onto the gradient
            // line. At 90 degrees and width 4, acc is 8192 and step 16384, so the four pixels get
            // 1/8, 3/8, 5/8 and 7/8.
            const double acc =
                L2 == 0
                    ? 0
                    : (double(32768 - p1x) * Dx + (double(y) * 65536.0 + 32768.0 - double(p1y)) * Dy) / L2;
            if (vertical_only || L2 == 0) {
                const int t = to_int(acc);
                gradient_find_segment(&seg, t);
                const uint32_t p = to_pixel(segment_colour(&seg, t), bpp, job->format);
                if (bpp == 4)
                    fill_pixels32(reinterpret_cast<uint32_t *>(row), job->width, 0, 0, job->width, 1, p);
                else
                    fill_pixels16(reinterpret_cast<uint16_t *>(row), job->width, 0, 0, job->width, 1, p);
                continue;
            }
            if (bpp == 4)
                linear_row(reinterpret_cast<uint32_t *>(row), job->width, acc, step, seg, job->format);
            else
                linear_row(reinterpret_cast<uint16_t *>(row), job->width, acc, step, seg, job->format);
        }
        return;
    }

    const double cx = double(to_int(W * g->center_x * 65536.0)) / 65536.0;
    const double cy = double(to_int(H * g->center_y * 65536.0)) / 65536.0;
    if (g->style == GRADIENT_RADIAL) {
        // A border of 1 would leave no radius, so 0.01 stands in. A larger border makes R
        // negative, and every pixel off the centre then takes the last stop's colour.
        const double f = g->border == 1.0 ? 0.01 : 1.0 - g->border;
        const double diag =
            std::sqrt(double(int64_t(job->width) * job->width + int64_t(job->height) * job->height));
        // A middle centre gives 0.5 and so half the diagonal as radius; a centre on an edge gives
        // 1, the whole diagonal.
        const double spread = std::fmax(std::fabs(0.5 - g->center_x), std::fabs(0.5 - g->center_y)) + 0.5;
        const double R = double(to_int(f * spread * diag * 65536.0)) / 65536.0;
        for (int y = 0; y < job->height; y++) {
            uint8_t *row = row_ptr(y);
            const double ddy = y + 0.5 - cy;
            for (int x = 0; x < job->width; x++) {
                const double ddx = x + 0.5 - cx;
                const double d2 = ddx * ddx + ddy * ddy;
                int t;
                // The general case reduces to 65536 * distance / R: a 30 x 40 area with a middle
                // centre has R = 25, and its corners lie at t = 1.
                if (d2 == 0)
                    t = 0;
                else if (R <= 0)
                    t = INT_MAX; // no radius: everything lies beyond it
                else
                    t = to_int(std::sqrt(4.0 * R * R * d2) * 32768.0 / (R * R));
                shade(row, x, t, x == 0);
            }
        }
        return;
    }

    const double A = angle * M_PI / 180.0;
    const double two_pi = 2.0 * M_PI;
    for (int y = 0; y < job->height; y++) {
        uint8_t *row = row_ptr(y);
        const double ddy = y + 0.5 - cy;
        for (int x = 0; x < job->width; x++) {
            const double ddx = x + 0.5 - cx;
            // Adding a full turn keeps fmod's argument positive, as atan2 can return down to -pi.
            // With angle 0, a pixel straight right of the centre has a = 0 and t = 0x10000, one
            // straight below a quarter turn and t = 0xC000.
            const double a = std::fmod(std::atan2(ddy, ddx) + two_pi + A, two_pi);
            shade(row, x, to_int((1.0 - a / two_pi) * 65536.0), x == 0);
        }
    }
}
