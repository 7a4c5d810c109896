// The blur's and the square kernels' passes on lanes of four or eight doubles: every output adds the
// same products in the same order as the generic loops, from 0.0, several outputs per register.
#include <algorithm>

#include "gfx/convolve_internal.h"
#include "gfx/kernels_internal.h"
#include "gfx/lanes.h"

using namespace gfx_convolve;

#ifdef QM_HAVE_LANES

using namespace gfxk;

namespace {

template <int N> struct TapLanes {
    using L = Lanes<N>;
    using D = typename L::D;

    // out[x] = sum of wt[k] src(k)[x] over the n taps, tap by tap from 0.0; src(k) gives the row the
    // k-th tap reads, store(x, sums) takes N outputs from x, or output x alone in lane 0 at the row's end.
    template <typename Src, typename Store>
    static void tap_sums(int w, int n, const double *wt, Src src, Store store) {
        int x = 0;
        // eight groups at a time share each tap's weight and row among eight sums in flight
        for (; x + 8 * N <= w; x += 8 * N) {
            D a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
            for (int k = 0; k < n; k++) {
                const double wk = wt[k];
                const double *s = src(k) + x;
                a0 += wk * load<D>(s), a1 += wk * load<D>(s + N), a2 += wk * load<D>(s + 2 * N);
                a3 += wk * load<D>(s + 3 * N), a4 += wk * load<D>(s + 4 * N), a5 += wk * load<D>(s + 5 * N);
                a6 += wk * load<D>(s + 6 * N), a7 += wk * load<D>(s + 7 * N);
            }
            store(x, a0), store(x + N, a1), store(x + 2 * N, a2), store(x + 3 * N, a3);
            store(x + 4 * N, a4), store(x + 5 * N, a5), store(x + 6 * N, a6), store(x + 7 * N, a7);
        }
        for (; x + N <= w; x += N) {
            D a = {};
            for (int k = 0; k < n; k++)
                a += wt[k] * load<D>(src(k) + x);
            store(x, a);
        }
        for (; x < w; x++) {
            double a = 0;
            for (int k = 0; k < n; k++)
                a += wt[k] * src(k)[x];
            store(x, splat<D>(a));
        }
    }

    // n bytes as doubles.
    static void widen(const uint8_t *s, double *d, int n) {
        int x = 0;
        for (; x + N <= n; x += N)
            store(d + x, L::bytes(s + x));
        for (; x < n; x++)
            d[x] = s[x];
    }

    // clamp_byte of the sums of outputs x .. x + N - 1 (only x when the row ends before).
    static void store_bytes(uint8_t *out, int w, int x, D v) {
        if (x + N > w) {
            out[x] = clamp_byte(v[0]);
            return;
        }
        v = v > 0.0 ? v : 0.0;
        L::store_bytes(out + x, L::trunc(v < 255.0 ? v : 255.0));
    }

    // The blur's two passes. The horizontal sums are kept for the rows the vertical taps still need
    // only, in a ring of n rows.
    static bool blur(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
        const int half = n / 2, W = p.w, H = p.h;
        std::vector<double> row(size_t(W) + n), ring(size_t(W) * n);
        auto ring_row = [&](int r) { return ring.data() + size_t(r % n) * W; };
        auto horizontal = [&](int y) {
            const uint8_t *s = p.v.get() + size_t(y) * W;
            // the row with replicated edges, as doubles
            double *d = row.data();
            std::fill_n(d, half, double(s[0]));
            std::fill_n(d + half + W, n - half, double(s[W - 1]));
            widen(s, d + half, W);
            double *out = ring_row(y);
            tap_sums(
                W, n, wt.data(), [&](int k) { return row.data() + k; },
                [&](int x, D v) {
                    if (x + N <= W)
                        store(out + x, v);
                    else
                        out[x] = v[0];
                });
        };
        std::vector<const double *> rows(wt.size());
        int done = 0; // rows summed so far
        for (int y = 0; y < H; y++) {
            if (stop.done(2 * int64_t(W) * n)) return false;
            // the last row this output reads; the rows before it stay in the ring until no tap reads them
            for (const int last = std::min(y + n - 1 - half, H - 1); done <= last; done++)
                horizontal(done);
            for (int k = 0; k < n; k++)
                rows[size_t(k)] = ring_row(std::clamp(y + k - half, 0, H - 1));
            uint8_t *out = p.v.get() + size_t(y) * W;
            tap_sums(
                W, n, wt.data(), [&](int k) { return rows[size_t(k)]; },
                [&](int x, D v) { store_bytes(out, W, x, v); });
        }
        return true;
    }

    // The n x n products added in the generic order (row of taps by row, column by column). The padded
    // rows are turned into doubles once each and kept in a ring of the n rows that an output row reads.
    static bool square(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
        const int half = n / 2, W = p.w;
        std::vector<uint8_t> buf;
        int stride;
        pad(p, half, n - half, half, n - half, buf, stride);
        const int PW = W + n; // the padded columns that are read
        std::vector<double> ring(size_t(PW) * n);
        auto ring_row = [&](int r) { return ring.data() + size_t(r % n) * PW; };
        auto widen_row = [&](int r) { widen(buf.data() + size_t(r) * stride, ring_row(r), PW); };
        for (int r = 0; r < n - 1; r++)
            widen_row(r);
        std::vector<const double *> rows(size_t(n) * n);
        for (int y = 0; y < p.h; y++) {
            if (stop.done(int64_t(W) * n * n)) return false;
            widen_row(y + n - 1);
            for (int v = 0; v < n; v++)
                for (int u = 0; u < n; u++)
                    rows[size_t(v) * n + u] = ring_row(y + v) + u;
            uint8_t *out = p.v.get() + size_t(y) * W;
            tap_sums(
                W, n * n, wt.data(), [&](int k) { return rows[size_t(k)]; },
                [&](int x, D v) { store_bytes(out, W, x, v); });
        }
        return true;
    }
};

QM_LANES_AVX2 bool blur4(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
    return TapLanes<4>::blur(p, wt, n, stop);
}
QM_LANES_AVX512 bool blur8(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
    return TapLanes<8>::blur(p, wt, n, stop);
}
QM_LANES_AVX2 bool square4(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
    return TapLanes<4>::square(p, wt, n, stop);
}
QM_LANES_AVX512 bool square8(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
    return TapLanes<8>::square(p, wt, n, stop);
}

} // namespace

plane_pass gfx_convolve::blur_pass_lanes() {
    return avx512_level() ? blur8 : avx2_level() ? blur4 : nullptr;
}
plane_pass gfx_convolve::square_pass_lanes() {
    return avx512_level() ? square8 : avx2_level() ? square4 : nullptr;
}

#else

plane_pass gfx_convolve::blur_pass_lanes() {
    return nullptr;
}
plane_pass gfx_convolve::square_pass_lanes() {
    return nullptr;
}

#endif
