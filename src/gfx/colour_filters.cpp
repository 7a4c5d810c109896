// Colour filter kernels: solarize, gamma tables, HSV contrast, HSL modulation, sepia, the levels
// stretch and the black-and-white output of dithered pens, each for 32-bit and 16-bit pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfx/fx_kernels.h"
#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// Runs fn(r, g, b) on the 8-bit channels of every pixel and writes the result back (alpha byte 0).
template <typename Fn> void each_rgb32(uint32_t *pixels, int width, int height, int ppr, int format, Fn fn) {
    // The row step counts pixels, not bytes, and is multiplied in 64 bits.
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            const uint32_t c = to_rgb(format, p[x]);
            int r = int(c >> 16 & 255), g = int(c >> 8 & 255), b = int(c & 255);
            fn(r, g, b);
            // The channels are joined without masking, so fn must leave each in 0..255 or it would
            // spill into its neighbour.
            p[x] = from_rgb(format, uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
        }
    }
}

// The same on 16-bit pixels: channels are the R5G6B5 fields shifted up, packed back from the top bits.
template <typename Fn> void each_rgb16(uint16_t *pixels, int width, int height, int ppr, int format, Fn fn) {
    for (int y = 0; y < height; y++) {
        uint16_t *p = pixels + int64_t(y) * ppr;
        for (int x = 0; x < width; x++) {
            const uint32_t v = pix16_to_rgb565(format, p[x]);
            // Full fields widen to 248, 252 and 248, not 255, so a filter never sees a 16-bit
            // channel at 255.
            int r = int(v >> 11) << 3, g = int(v >> 5 & 63) << 2, b = int(v & 31) << 3;
            fn(r, g, b);
            // The low bits are dropped rather than rounded: a red of 255 packs to 31, and so does
            // 248.
            p[x] = uint16_t(
                rgb565_to_pix16(format, uint32_t(r >> 3) << 11 | uint32_t(g >> 2) << 5 | uint32_t(b >> 3)));
        }
    }
}

// Picks the loop by pixel size; a size other than 4 or 2 leaves the pixels alone.
template <typename Fn>
void each_rgb(void *pixels, int width, int height, int ppr, int format, int bpp, Fn fn) {
    if (bpp == 4)
        each_rgb32(static_cast<uint32_t *>(pixels), width, height, ppr, format, fn);
    else if (bpp == 2)
        each_rgb16(static_cast<uint16_t *>(pixels), width, height, ppr, format, fn);
}

inline int clamp_trunc(double v) {
    // Written as a negated test so that NaN also gives 0; converting NaN to int is undefined.
    if (!(v > 0)) return 0;
    if (v >= 255) return 255;
    return int(v);
}

// Brightness as the levels stretch and the oil paint see it.
inline int brightness(int r, int g, int b) {
    // The mask keeps the result a valid index into the 256 counters of levels_stretch.
    return int(0.299 * r + 0.587 * g + 0.114 * b) & 0xFF;
}

// Reduces the pixel to its luminance Y and offsets it differently per channel. For (100, 50, 50)
// and a threshold of 120, Y is 64.95: red is Y + 135 = 199, green Y + 115 = 179, blue Y - 20 = 44.
void sepia_channels(int &r, int &g, int &b, int t) {
    const double Y = 0.299 * r + 0.587 * g + 0.114 * b;
    const double T = t;
    r = clamp_trunc(Y > T ? 255 : Y + 255 - T);
    g = clamp_trunc(Y > 7 * T / 6 ? 255 : Y + 255 - 7 * T / 6);
    b = clamp_trunc(Y < T / 6 ? 0 : Y - T / 6);
    // Green and blue never end below a seventh of the threshold: at 120 a black pixel's blue rises
    // from 0 to 17.
    const int floor7 = clamp_trunc(T / 7);
    if (g < T / 7) g = floor7;
    if (b < T / 7) b = floor7;
}

} // namespace

// Channels are judged one by one, so a pixel may be inverted in part. With a threshold of 128, 200
// becomes 55 and 100 stays; a threshold of 255 changes nothing.
void solarize_pixels32(uint32_t *pixels, int width, int height, int ppr, int format, int threshold) {
    each_rgb32(pixels, width, height, ppr, format, [threshold](int &r, int &g, int &b) {
        if (r > threshold) r = 255 - r;
        if (g > threshold) g = 255 - g;
        if (b > threshold) b = 255 - b;
    });
}

void solarize_pixels16(uint16_t *pixels, int width, int height, int ppr, int format, int threshold) {
    // the fields inverted bit for bit: 248 - v and 252 - v on the widened values
    each_rgb16(pixels, width, height, ppr, format, [threshold](int &r, int &g, int &b) {
        // Field 25 widens to 200, and 248 - 200 = 48 packs back to field 6, which is 31 - 25.
        if (r > threshold) r = 248 - r;
        if (g > threshold) g = 252 - g;
        if (b > threshold) b = 248 - b;
    });
}

namespace {
// Flag bits 1, 2 and 4 switch on the red, green and blue tables; a table whose bit is clear is not
// read. Table values must stay within 0..255, as the pixels are packed without masking.
void gamma_run(const qmGammaJob *j, int bpp) {
    const int f = j->flags;
    each_rgb(j->pixels, j->width, j->height, j->pixels_per_row, j->format, bpp,
             [j, f](int &r, int &g, int &b) {
                 if (f & 1) r = j->red[r];
                 if (f & 2) g = j->green[g];
                 if (f & 4) b = j->blue[b];
             });
}
} // namespace

void gamma_pixels32(const qmGammaJob *j) {
    gamma_run(j, 4);
}
void gamma_pixels16(const qmGammaJob *j) {
    gamma_run(j, 2);
}

namespace {

// The new HSV value of a pixel whose largest channel is mx: the sine curve of one step.
double contrast_value(int mx, int direction) {
    const double V = mx / 255.0;
    // Direction 1 goes halfway to the sine curve, and -1 the same distance away from it. For a
    // largest channel of 204, V is 0.8 and the curve 0.9045, giving 0.852 or 0.748. Black, the
    // middle and full value stay in place.
    const double v = V + direction * 0.5 * ((std::sin((V - 0.5) * M_PI) + 1) * 0.5 - V);
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

// The pixel with its HSV value replaced by v (hue and saturation kept).
void contrast_hsv(int *R, int *G, int *B, double v) {
    const int r = *R, g = *G, b = *B;
    const int mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
    double H = 0, S = 0;
    // Black would divide by 0 here, and a grey would do so below; both keep a saturation of 0 and
    // take the grey path.
    if (mx != 0) {
        S = double(mx - mn) / mx;
        if (mx != mn) {
            const double d = mx - mn;
            if (mx == r)
                H = (g - b) / d;
            else if (mx == g)
                H = (b - r) / d + 2;
            else
                H = (r - g) / d + 4;
            // Hue is counted in sixths of a turn. For (200, 100, 150) it is -0.5 / 6, and adding a
            // turn gives 0.917, in the last sextant.
            H /= 6;
            if (H < 0) H += 1;
        }
    }
    if (S == 0) {
        // Without saturation the hue means nothing, so all three channels take the new value.
        const int c = int(std::min(255.0, v * 255));
        *R = *G = *B = c;
        return;
    }
    const double h6 = (H - std::floor(H)) * 6;
    const int i = int(h6);
    const double f = h6 - std::floor(h6);
    // The largest channel becomes v, the smallest p, and the middle one q or t by sextant. (200,
    // 100, 150) with v = 0.8 gives 0.8, 0.4 and 0.6, the same proportions as before.
    const double p = (1 - S) * v, q = (1 - S * f) * v, t = (1 - S * (1 - f)) * v;
    double rr, gg, bb;
    switch (i) {
    case 0: rr = v, gg = t, bb = p; break;
    case 1: rr = q, gg = v, bb = p; break;
    case 2: rr = p, gg = v, bb = t; break;
    case 3: rr = p, gg = q, bb = v; break;
    case 4: rr = t, gg = p, bb = v; break;
    default: rr = v, gg = p, bb = q; break;
    }
    *R = clamp_trunc(rr * 255), *G = clamp_trunc(gg * 255), *B = clamp_trunc(bb * 255);
}

// The new value depends on the largest channel alone: one table per call, from the same expression,
// holds every value a pixel can ask for, so the sine runs 256 times instead of once per pixel.
struct ContrastTable {
    double v[256];
    explicit ContrastTable(int direction) {
        for (int m = 0; m < 256; m++)
            v[m] = contrast_value(m, direction);
    }
    // The index is worked out before contrast_hsv overwrites the channels, and they must be in
    // 0..255.
    void apply(int &r, int &g, int &b) const { contrast_hsv(&r, &g, &b, v[std::max(r, std::max(g, b))]); }
};

} // namespace

// For a single pixel the sine is computed directly; the result equals that of the table, which is
// filled by the same function.
void contrast_pixel(int *R, int *G, int *B, int direction) {
    contrast_hsv(R, G, B, contrast_value(std::max(*R, std::max(*G, *B)), direction));
}

void contrast_pixels32(uint32_t *pixels, int width, int height, int ppr, int format, int direction) {
    const ContrastTable t(direction);
    // The lanes expect red, green and blue at bits 16, 8 and 0, so other formats go through the
    // converting loop.
    if (format == PIXFMT_ARGB32) {
        // the lanes take whole groups of a row, the table the rest
        for (int y = 0; y < height; y++) {
            uint32_t *p = pixels + int64_t(y) * ppr;
            // The lanes return how many pixels they did, or 0 without the processor support. Of a
            // row of 10, they do 8 and this loop the last 2.
            for (int x = contrast_row_lanes(p, width, t.v); x < width; x++) {
                int r = int(p[x] >> 16 & 255), g = int(p[x] >> 8 & 255), b = int(p[x] & 255);
                t.apply(r, g, b);
                p[x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
            }
        }
        return;
    }
    each_rgb32(pixels, width, height, ppr, format, [&t](int &r, int &g, int &b) { t.apply(r, g, b); });
}

void contrast_pixels16(uint16_t *pixels, int width, int height, int ppr, int format, int direction) {
    const ContrastTable t(direction);
    each_rgb16(pixels, width, height, ppr, format, [&t](int &r, int &g, int &b) { t.apply(r, g, b); });
}

void rgb_to_hsl(int R, int G, int B, double *hue, double *saturation, double *lightness) {
    // The factor is 1 / 255. The lanes repeat this function's operations in the same order, so a
    // change here must be made there too, or pixels within one row would differ.
    const double r = R * 0.00392156862745098, g = G * 0.00392156862745098, b = B * 0.00392156862745098;
    const double mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
    const double L = (mn + mx) / 2;
    double H = 0, S = 0;
    if (mx != mn) {
        const double d = mx - mn;
        // Neither divisor can be 0, since the largest and smallest channel differ here.
        S = L < 0.5 ? d / (mn + mx) : d / (2 - mx - mn);
        // One term per channel, whose differences over d give the position within a third of a
        // turn. For (255, 128, 0) they are 0.5, 0.583 and 0.667, so the hue is about 0.084.
        const double dr = (mx - r) / 6 + d / 2, dg = (mx - g) / 6 + d / 2, db = (mx - b) / 6 + d / 2;
        if (mx == r)
            H = (db - dg) / d;
        else if (mx == g)
            H = 1.0 / 3 + (dr - db) / d;
        else
            H = 2.0 / 3 + (dg - dr) / d;
        // Red as the largest channel with more blue than green gives a negative hue: (255, 0, 255)
        // yields -0.167, which becomes 0.833.
        if (H < 0) H += 1;
        if (H > 1) H -= 1;
    }
    *hue = H, *saturation = S, *lightness = L;
}

namespace {
double wrap01(double x) {
    // Without this an infinite value would keep a loop below running forever.
    if (!std::isfinite(x)) return 0;
    // far values first come near by fmod, so that the loops stay short
    if (x < -4 || x > 4) x = std::fmod(x, 1.0);
    while (x < 0)
        x += 1;
    // Exactly 1 is left as it is, not turned into 0.
    while (x > 1)
        x -= 1;
    return x;
}
double to_hue(double p, double q, double x) {
    x = wrap01(x);
    // Over one turn the channel climbs from p to q in the first sixth, holds q up to a half, falls
    // back until two thirds and then stays at p. With p = 0.2 and q = 0.8, x = 0.1 gives 0.56 and
    // x = 0.6 gives 0.44.
    if (6 * x < 1) return p + (q - p) * 6 * x;
    if (2 * x < 1) return q;
    if (3 * x < 2) return p + (q - p) * (2.0 / 3 - x) * 6;
    return p;
}
} // namespace

void modulate_pixel(int *R, int *G, int *B, int hue, int saturation, int brightness_pc) {
    double H, S, L;
    rgb_to_hsl(*R, *G, *B, &H, &S, &L);
    // The three settings are percentages with 100 as neutral. A hue of 150 turns by a quarter, and
    // 0 or 200 by half a turn.
    H = wrap01(H + (hue * 0.01 - 1) * 0.5);
    // Saturation and lightness are not capped, so p and q can leave 0..1; clamp_trunc bounds the
    // final channels.
    S = S * saturation * 0.01;
    L = L * brightness_pc * 0.01;
    if (S == 0) {
        *R = *G = *B = clamp_trunc(L * 255);
        return;
    }
    // q is the upper and p the lower channel level, with L midway: L = 0.5 and S = 0.5 give 0.75
    // and 0.25.
    const double q = L <= 0.5 ? L * (1 + S) : L + S - L * S;
    const double p = 2 * L - q;
    *R = clamp_trunc(to_hue(p, q, H + 1.0 / 3) * 255);
    *G = clamp_trunc(to_hue(p, q, H) * 255);
    *B = clamp_trunc(to_hue(p, q, H - 1.0 / 3) * 255);
}

namespace {

void modulate_run(const qmModulateJob *j, int bpp) {
    const int h = j->hue, s = j->saturation, l = j->brightness;
    each_rgb(j->pixels, j->width, j->height, j->pixels_per_row, j->format, bpp,
             [h, s, l](int &r, int &g, int &b) { modulate_pixel(&r, &g, &b, h, s, l); });
}

} // namespace

void modulate_pixels32(const qmModulateJob *j) {
    // hue shifts beyond two turns take the scalar loop's fmod
    const double shift = (j->hue * 0.01 - 1) * 0.5;
    // The accepted shifts are hues of -300 to 500. The lanes bring the hue back by a number of
    // steps that grows with the shift, which this limit keeps small.
    if (j->format != PIXFMT_ARGB32 || !(shift >= -2 && shift <= 2)) return modulate_run(j, 4);
    for (int y = 0; y < j->height; y++) {
        uint32_t *p = static_cast<uint32_t *>(j->pixels) + int64_t(y) * j->pixels_per_row;
        for (int x = modulate_row_lanes(p, j->width, shift, j->saturation, j->brightness); x < j->width;
             x++) {
            int r = int(p[x] >> 16 & 255), g = int(p[x] >> 8 & 255), b = int(p[x] & 255);
            modulate_pixel(&r, &g, &b, j->hue, j->saturation, j->brightness);
            p[x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
    }
}
void modulate_pixels16(const qmModulateJob *j) {
    modulate_run(j, 2);
}

void sepia_pixels32(uint32_t *pixels, int width, int height, int ppr, int format, int threshold) {
    each_rgb32(pixels, width, height, ppr, format,
               [threshold](int &r, int &g, int &b) { sepia_channels(r, g, b, threshold); });
}

// Channels raised to 255 by the tint pack to full fields, so 16-bit pixels can still reach pure
// white.
void sepia_pixels16(uint16_t *pixels, int width, int height, int ppr, int format, int threshold) {
    each_rgb16(pixels, width, height, ppr, format,
               [threshold](int &r, int &g, int &b) { sepia_channels(r, g, b, threshold); });
}

// Works in two passes: it counts the pixels by brightness to find the black and white ends, then
// sends each channel through one table that spreads the levels between them over 0..255.
void levels_stretch(const qmLevelsJob *j) {
    const int bpp = j->bytes_per_pixel;
    if ((bpp != 2 && bpp != 4) || j->width <= 0 || j->height <= 0) return;
    // Counts are 64-bit, because width times height can exceed an int.
    int64_t hist[256] = {};
    auto count = [&hist](int &r, int &g, int &b) { hist[brightness(r, g, b)]++; };
    // counting only: a copy of each channel goes back unchanged
    if (bpp == 4) {
        for (int y = 0; y < j->height; y++) {
            const uint32_t *p = static_cast<const uint32_t *>(j->pixels) + int64_t(y) * j->pixels_per_row;
            for (int x = 0; x < j->width; x++) {
                const uint32_t c = to_rgb(j->format, p[x]);
                int r = int(c >> 16 & 255), g = int(c >> 8 & 255), b = int(c & 255);
                count(r, g, b);
            }
        }
    } else {
        for (int y = 0; y < j->height; y++) {
            const uint16_t *p = static_cast<const uint16_t *>(j->pixels) + int64_t(y) * j->pixels_per_row;
            for (int x = 0; x < j->width; x++) {
                const uint32_t v = pix16_to_rgb565(j->format, p[x]);
                int r = int(v >> 11) << 3, g = int(v >> 5 & 63) << 2, b = int(v & 31) << 3;
                count(r, g, b);
            }
        }
    }
    const int64_t total = int64_t(j->width) * j->height;
    // no level meets a condition: that end stays at the far side, which leaves the pixels as they are
    int black = 255, white = 0;
    int64_t sum = 0;
    for (int i = 0; i < 256; i++) {
        sum += hist[i];
        // Both points are pixel counts taken from the dark end. Of 1000 pixels with points 20 and
        // 990, black is the first level where more than 20 pixels are reached, and white the first
        // from the top where more than 10 are.
        if (sum > j->black_point) {
            black = i;
            break;
        }
    }
    sum = 0;
    for (int i = 255; i >= 0; i--) {
        sum += hist[i];
        if (sum > total - j->white_point) {
            white = i;
            break;
        }
    }
    // Covers an image of a single level as well, and keeps the division below from a divisor of 0
    // or less.
    if (black >= white) return;
    uint8_t table[256];
    // With black at 50 and white at 200, level 125 becomes 75 * 255 / 150 = 127, while 50 maps to
    // 0 and 200 to 255.
    for (int i = 0; i < 256; i++)
        table[i] = i < black ? 0 : i > white ? 255 : uint8_t(int((i - black) * 255.0 / (white - black)));
    each_rgb(j->pixels, j->width, j->height, j->pixels_per_row, j->format, bpp,
             [&table](int &r, int &g, int &b) { r = table[r], g = table[g], b = table[b]; });
}

void mono_expand32(uint32_t *pixels, const uint8_t *pens, int width, int height, int ppr, int format) {
    // The byte outside the colour channels stays 0: it is the lowest byte in the BGRA and RGBA
    // formats and the highest in the others.
    const uint32_t white = format == PIXFMT_BGRA32 || format == PIXFMT_RGBA32 ? 0xFFFFFF00u : 0x00FFFFFFu;
    for (int y = 0; y < height; y++) {
        uint32_t *p = pixels + int64_t(y) * ppr;
        // The pens are one byte per pixel with rows packed at exactly width, unlike the target
        // rows, which may have padding.
        const uint8_t *s = pens + int64_t(y) * width;
        for (int x = 0; x < width; x++)
            p[x] = s[x] ? white : 0;
    }
}

// Takes no format, as white has all 16 bits set whatever the order of the fields.
void mono_expand16(uint16_t *pixels, const uint8_t *pens, int width, int height, int ppr) {
    for (int y = 0; y < height; y++) {
        uint16_t *p = pixels + int64_t(y) * ppr;
        const uint8_t *s = pens + int64_t(y) * width;
        for (int x = 0; x < width; x++)
            p[x] = s[x] ? 0xFFFF : 0;
    }
}
