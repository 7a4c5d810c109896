// The HSV contrast and the HSL modulation of 0x00RRGGBB words, four or eight pixels at a time: each lane
// runs the scalar formula's double operations in the same order, or others that give the same doubles
// (each says why), so every byte is the scalar loop's.
#include <cmath>

#include "gfx/kernels_internal.h"
#include "gfx/lanes.h"

#ifdef QM_HAVE_LANES

using namespace gfxk;

namespace {

// What a modulation's lanes take from its job: the hue shift and how many steps of the scalar loops
// can bring the hue back into 0..1 (up adding, down subtracting 1), the thresholds of x below which
// 6x < 1 and 3x < 2, and the percentages.
struct ModulateSteps {
    double shift;
    int up, down;
    double below_sixth, below_two_thirds;
    int saturation, brightness;
};

template <int N> struct ColourLanes {
    using L = Lanes<N>;
    using D = typename L::D;
    using I = typename L::I;
    using M = typename L::M;

    static I max(I a, I b) { return a > b ? a : b; }
    static I min(I a, I b) { return a < b ? a : b; }
    static D pick(M m, D a, D b) { return L::pick(m, a, b); }

    // clamp_trunc(x * 255): NaN and values below 0 give 0.
    static I clamp_trunc(D x) {
        x = x * 255.0;
        x = x > 0.0 ? x : 0.0;
        return L::trunc(x < 255.0 ? x : 255.0);
    }
    static I rgb(D r, D g, D b) { return clamp_trunc(r) << 16 | clamp_trunc(g) << 8 | clamp_trunc(b); }

    // contrast_hsv with v = table[max]. H lies in 0..1, so its floor is 0, and h6 in 0..6, whose floor
    // is its truncation.
    static I contrast(I px, const double *table) {
        const I r = px >> 16 & 255, g = px >> 8 & 255, b = px & 255;
        const I mx = max(r, max(g, b)), mn = min(r, min(g, b));
        const I is_r = mx == r, is_g = ~is_r & (mx == g), is_b = ~(is_r | is_g);
        const I num = (is_r & (g - b)) | (is_g & (b - r)) | (is_b & (r - g));
        const I off = (is_g & 2) | (is_b & 4);
        const D d = L::to_double(mx - mn);
        const D S = d / L::to_double(mx);
        D H = (L::to_double(num) / d + L::to_double(off)) / 6.0;
        H = H < 0.0 ? H + 1.0 : H;
        const D h6 = H * 6.0;
        const I i = L::trunc(h6);
        const D f = h6 - L::to_double(i);
        const D v = L::gather(table, mx);
        const D p = (1.0 - S) * v, q = (1.0 - S * f) * v, t = (1.0 - S * (1.0 - f)) * v;
        const M i0 = L::widen(i == 0), i1 = L::widen(i == 1), i2 = L::widen(i == 2), i3 = L::widen(i == 3),
                i4 = L::widen(i == 4), grey = L::widen(mx == mn);
        // the last sextant first, then 0 to 4 over it
        const D R = pick(grey, v, pick(i4, t, pick(i3, p, pick(i2, p, pick(i1, q, pick(i0, v, v))))));
        const D G = pick(grey, v, pick(i4, p, pick(i3, q, pick(i2, v, pick(i1, v, pick(i0, t, p))))));
        const D B = pick(grey, v, pick(i4, v, pick(i3, v, pick(i2, t, pick(i1, p, pick(i0, p, q))))));
        return rgb(R, G, B);
    }

    // rgb_to_hsl and modulate_pixel. Channels compare as bytes, since distinct bytes scale to distinct
    // doubles, and their ties are settled in the scalar order (red first, then green).
    static I modulate(I px, const ModulateSteps &m) {
        const I R = px >> 16 & 255, G = px >> 8 & 255, B = px & 255;
        const I max8 = max(R, max(G, B)), min8 = min(R, min(G, B));
        const I mid8 = R + G + B - (max8 + min8);
        const double k = 0.00392156862745098;
        const D mx = L::to_double(max8) * k, mn = L::to_double(min8) * k, mid = L::to_double(mid8) * k;
        const D sum = mn + mx, d = mx - mn;
        // halving is exact: x / 2 and x * 0.5 are the same double
        D Lt = sum * 0.5;
        D S = d / (Lt < 0.5 ? sum : 2.0 - mx - mn);
        // (max - c) / 6 + d / 2 per channel takes three values only: d / 2 for the largest (0 / 6 adds
        // nothing), d / 6 + d / 2 for the smallest (max - min is d), and the middle one's own
        const D d2 = d * 0.5, e_min = d / 6.0 + d2, e_mid = (mx - mid) / 6.0 + d2;
        auto delta = [&](I c) { return L::pick_eq(c, max8, d2, L::pick_eq(c, min8, e_min, e_mid)); };
        const D dr = delta(R), dg = delta(G), db = delta(B);
        const D q_of = L::pick_eq(max8, R, db - dg, L::pick_eq(max8, G, dr - db, dg - dr)) / d;
        D H = L::pick_eq(max8, R, q_of, L::pick_eq(max8, G, 1.0 / 3 + q_of, 2.0 / 3 + q_of));
        H = H < 0.0 ? H + 1.0 : H;
        H = H > 1.0 ? H - 1.0 : H;
        H = L::pick_eq(max8, min8, splat<D>(0.0), H), S = L::pick_eq(max8, min8, splat<D>(0.0), S);
        // modulate_pixel: the hue turned and brought back into 0..1 by the steps of the scalar loops
        H = H + m.shift;
        for (int s = 0; s < m.up; s++)
            H = H < 0.0 ? H + 1.0 : H;
        for (int s = 0; s < m.down; s++)
            H = H > 1.0 ? H - 1.0 : H;
        S = S * double(m.saturation) * 0.01;
        Lt = Lt * double(m.brightness) * 0.01;
        const D q = Lt <= 0.5 ? Lt * (1.0 + S) : Lt + S - Lt * S;
        const D p = 2.0 * Lt - q, qp6 = (q - p) * 6.0;
        // to_hue at x in 0..1: 6x < 1, 2x < 1 and 3x < 2 as x below the thresholds where the rounded
        // products reach 1, 1 and 2
        auto to_hue = [&](D x) {
            const D out = x < 0.5 ? q : x < m.below_two_thirds ? p + (q - p) * (2.0 / 3 - x) * 6.0 : p;
            return x < m.below_sixth ? p + qp6 * x : out;
        };
        // the hue lies in 0..1: a third more can only pass 1, a third less only 0
        const D xr = H + 1.0 / 3, xb = H - 1.0 / 3;
        const D red = to_hue(xr > 1.0 ? xr - 1.0 : xr), blue = to_hue(xb < 0.0 ? xb + 1.0 : xb);
        const M grey = S == 0.0;
        return rgb(L::pick(grey, Lt, red), L::pick(grey, Lt, to_hue(H)), L::pick(grey, Lt, blue));
    }

    static int contrast_row(uint32_t *row, int width, const double *table) {
        int x = 0;
        for (; x + N <= width; x += N)
            store(row + x, contrast(load<I>(row + x), table));
        return x;
    }
    static int modulate_row(uint32_t *row, int width, const ModulateSteps &m) {
        int x = 0;
        // two groups at a time, whose long chains of dependent steps overlap
        for (; x + 2 * N <= width; x += 2 * N) {
            const I a = modulate(load<I>(row + x), m), b = modulate(load<I>(row + x + N), m);
            store(row + x, a), store(row + x + N, b);
        }
        for (; x + N <= width; x += N)
            store(row + x, modulate(load<I>(row + x), m));
        return x;
    }
};

QM_LANES_AVX2 int contrast_row4(uint32_t *row, int width, const double *table) {
    return ColourLanes<4>::contrast_row(row, width, table);
}
QM_LANES_AVX512 int contrast_row8(uint32_t *row, int width, const double *table) {
    return ColourLanes<8>::contrast_row(row, width, table);
}
QM_LANES_AVX2 int modulate_row4(uint32_t *row, int width, const ModulateSteps &m) {
    return ColourLanes<4>::modulate_row(row, width, m);
}
QM_LANES_AVX512 int modulate_row8(uint32_t *row, int width, const ModulateSteps &m) {
    return ColourLanes<8>::modulate_row(row, width, m);
}

// The least x whose product with a rounds to at least b: by the monotony of rounding, a x < b exactly
// when x is below it.
double product_reaches(double a, double b) {
    double x = b / a;
    while (a * x >= b)
        x = std::nextafter(x, -1.0);
    while (!(a * x >= b))
        x = std::nextafter(x, 2.0);
    return x;
}

} // namespace

int contrast_row_lanes(uint32_t *row, int width, const double *table) {
    if (avx512_level()) return contrast_row8(row, width, table);
    if (avx2_level()) return contrast_row4(row, width, table);
    return 0;
}

int modulate_row_lanes(uint32_t *row, int width, double shift, int saturation, int brightness) {
    static const double sixth = product_reaches(6, 1), two_thirds = product_reaches(3, 2);
    // the hue plus the shift lies within shift .. 1 + shift: the loops that bring it into 0..1 only
    // add, or only subtract, at most ceil(|shift|) times (one step more changes nothing)
    const int steps = int(std::ceil(std::fabs(shift))) + 1;
    const ModulateSteps m = {
        shift, shift < 0 ? steps : 0, shift > 0 ? steps : 0, sixth, two_thirds, saturation, brightness};
    if (avx512_level()) return modulate_row8(row, width, m);
    if (avx2_level()) return modulate_row4(row, width, m);
    return 0;
}

#else

int contrast_row_lanes(uint32_t *, int, const double *) {
    return 0;
}
int modulate_row_lanes(uint32_t *, int, double, int, int) {
    return 0;
}

#endif
