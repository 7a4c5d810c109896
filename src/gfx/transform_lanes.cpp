// Bilinear rotation of 32-bit pixels without mask or plane, four or eight target pixels at a time: each
// lane finds its neighbours and blends them with the scalar pixel's double operations in the same order.
#include "gfx/kernels_internal.h"
#include "gfx/lanes.h"
#include "gfx/scale.h"

#ifdef QM_HAVE_LANES

using namespace gfxk;

namespace {

template <int N> struct TurnLanes {
    using L = Lanes<N>;
    using D = typename L::D;
    using I = typename L::I;
    using U = typename L::U;

    // One colour byte of the four neighbours, blended: trunc(t + 0.5) of the scalar row's t.
    static U blend(U p00, U p01, U p10, U p11, int shift, D fx, D fy, D gx, D gy) {
        auto byte = [shift](U p) { return L::to_double(I(p >> shift & 255)); };
        const D t = (byte(p00) * gx + byte(p01) * fx) * gy + (byte(p10) * gx + byte(p11) * fx) * fy;
        return U(L::trunc(t + 0.5)) << shift;
    }

    static I clamp(I v, int lo, int hi) {
        v = v > lo ? v : lo;
        return v < hi ? v : hi;
    }

    // The pixels x .. x + N - 1 of the row: neighbours_of and the blend of the scalar pixel, lane by
    // lane. A lane whose weights are not finite is not written, as the scalar pixel writes nothing.
    static void group(const qmTransformJob *j, const double *inv, double ax, double ay, int x, uint32_t *d,
                      int s0) {
        const uint32_t *src = static_cast<const uint32_t *>(j->src);
        const int W = j->src_width, H = j->src_height, ppr = j->src_ppr;
        const D xc = L::to_double(splat<I>(x) + lane_numbers<I>()) + 0.5;
        const D u = inv[0] * xc + ax + inv[4] - 0.5, w = inv[2] * xc + ay + inv[5] - 0.5;
        const D fu = L::floor(u), fw = L::floor(w);
        const D fx = u - fu, fy = w - fw;
        // far samples stay defined: the floors are limited before they become ints (NaN to the low end)
        auto limited = [](D f, double hi) {
            f = f > -2.0 ? f : -2.0;
            return L::trunc(f < hi ? f : hi);
        };
        const I tx = limited(fu, W + 1.0), ty = limited(fw, H + 1.0);
        const I r0 = clamp(ty, 0, H - 1) * ppr, r1 = clamp(ty + 1, 0, H - 1) * ppr;
        const I c0 = clamp(tx, 0, W - 1), c1 = clamp(tx + 1, 0, W - 1);
        const U p00 = L::gather(src, r0 + c0), p01 = L::gather(src, r0 + c1), p10 = L::gather(src, r1 + c0),
                p11 = L::gather(src, r1 + c1);
        const D gx = 1.0 - fx, gy = 1.0 - fy;
        const U out = blend(p00, p01, p10, p11, s0, fx, fy, gx, gy) |
                      blend(p00, p01, p10, p11, s0 + 8, fx, fy, gx, gy) |
                      blend(p00, p01, p10, p11, s0 + 16, fx, fy, gx, gy);
        L::store_where(d + x, out, (fx - fx == 0.0) & (fy - fy == 0.0));
    }

    // The whole span x0 .. x1, when it holds a group; the last group ends at x1, over pixels that it
    // writes again alike.
    static bool row(const qmTransformJob *j, const double *inv, int y, int x0, int x1, int alpha_shift) {
        const int last = x1 - N + 1;
        if (last < x0) return false;
        uint32_t *d = static_cast<uint32_t *>(j->dst) + int64_t(y) * j->dst_ppr;
        const double yc = y + 0.5;
        // the row's share of each sample position, as the scalar sum forms it first
        const double ax = inv[1] * yc, ay = inv[3] * yc;
        // the colour bytes: the three that are not the format's alpha byte
        const int s0 = alpha_shift == 0 ? 8 : 0;
        for (int x = x0; x < last; x += N)
            group(j, inv, ax, ay, x, d, s0);
        group(j, inv, ax, ay, last, d, s0);
        return true;
    }
};

QM_LANES_AVX2 bool row4(const qmTransformJob *j, const double *inv, int y, int x0, int x1, int alpha_shift) {
    return TurnLanes<4>::row(j, inv, y, x0, x1, alpha_shift);
}
QM_LANES_AVX512 bool row8(const qmTransformJob *j, const double *inv, int y, int x0, int x1,
                          int alpha_shift) {
    return TurnLanes<8>::row(j, inv, y, x0, x1, alpha_shift);
}

} // namespace

bilinear_row_fn bilinear_row_lanes(const qmTransformJob *j) {
    // source positions as 32-bit indices
    if (int64_t(j->src_height) * j->src_ppr >= (int64_t(1) << 31)) return nullptr;
    if (avx512_level()) return row8;
    if (avx2_level()) return row4;
    return nullptr;
}

#else

bilinear_row_fn bilinear_row_lanes(const qmTransformJob *) {
    return nullptr;
}

#endif
