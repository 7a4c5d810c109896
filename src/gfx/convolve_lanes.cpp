// The blur's and the square kernels' passes on lanes of four or eight doubles: every output adds the
// same products in the same order as the generic loops, from 0.0, several outputs per register.
#include <algorithm>
#include <type_traits>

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

    // N values from s as doubles: doubles as they are, bytes widened.
    static D lanes_at(const double *s) { return load<D>(s); }
    static D lanes_at(const uint8_t *s) { return L::bytes(s); }

    // The sums of G groups of N outputs from x, each tap's weight and row shared among G sums in flight.
    template <int G, typename Src, typename Store>
    static void tap_groups(int x, int n, const double *wt, Src src, Store store) {
        D a[G] = {};
        for (int k = 0; k < n; k++) {
            const double wk = wt[k];
            const auto *s = src(k) + x;
#pragma GCC unroll 8
            for (int g = 0; g < G; g++)
                a[g] += wk * lanes_at(s + g * N);
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; g++)
            store(x + g * N, a[g]);
    }

    // out[x] = sum of wt[k] src(k)[x] over the n taps, tap by tap from 0.0; src(k) gives the row the
    // k-th tap reads (doubles or bytes), store(x, sums) takes N outputs from x, or output x alone in
    // lane 0 at the row's end. Narrow rows keep several sums in flight too, the last outputs as scalars.
    template <typename Src, typename Store>
    static void tap_sums(int w, int n, const double *wt, Src src, Store store) {
        int x = 0;
        // eight groups written out: GCC schedules them a little better than tap_groups<8>
        for (; x + 8 * N <= w; x += 8 * N) {
            D a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
            for (int k = 0; k < n; k++) {
                const double wk = wt[k];
                const auto *s = src(k) + x;
                a0 += wk * lanes_at(s), a1 += wk * lanes_at(s + N), a2 += wk * lanes_at(s + 2 * N);
                a3 += wk * lanes_at(s + 3 * N), a4 += wk * lanes_at(s + 4 * N);
                a5 += wk * lanes_at(s + 5 * N), a6 += wk * lanes_at(s + 6 * N),
                    a7 += wk * lanes_at(s + 7 * N);
            }
            store(x, a0), store(x + N, a1), store(x + 2 * N, a2), store(x + 3 * N, a3);
            store(x + 4 * N, a4), store(x + 5 * N, a5), store(x + 6 * N, a6), store(x + 7 * N, a7);
        }
        if (x + 4 * N <= w) tap_groups<4>(x, n, wt, src, store), x += 4 * N;
        if (x + 2 * N <= w) tap_groups<2>(x, n, wt, src, store), x += 2 * N;
        if (x + N <= w) tap_groups<1>(x, n, wt, src, store), x += N;
        tail<1>(w - x, x, n, wt, src, store);
    }

    // The last t < N outputs from x, as t scalar sums in flight (T counts up to t).
    template <int T, typename Src, typename Store>
    static void tail(int t, int x, int n, const double *wt, Src src, Store store) {
        if constexpr (T < N) {
            if (t != T) return tail<T + 1>(t, x, n, wt, src, store);
            double a[T] = {};
            for (int k = 0; k < n; k++) {
                const double wk = wt[k];
                const auto *s = src(k) + x;
#pragma GCC unroll 8
                for (int i = 0; i < T; i++)
                    a[i] += wk * double(s[i]);
            }
            for (int i = 0; i < T; i++)
                store(x + i, splat<D>(a[i]));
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

    // The horizontal sums of one row s of w bytes into out, through d, a row of w + n values of T that
    // takes s with replicated edges. Doubles cost no widening per tap; bytes take an eighth of the room.
    template <typename T>
    static void horizontal_sums(const uint8_t *s, T *d, int w, int n, const double *wt, double *out) {
        const int half = n / 2;
        std::fill_n(d, half, T(s[0]));
        std::fill_n(d + half + w, n - half, T(s[w - 1]));
        if constexpr (std::is_same_v<T, double>)
            widen(s, d + half, w);
        else
            std::copy_n(s, w, d + half);
        tap_sums(
            w, n, wt, [&](int k) { return d + k; },
            [&](int x, D v) {
                if (x + N <= w)
                    store(out + x, v);
                else
                    out[x] = v[0];
            });
    }

    // The blur's two passes. The horizontal sums are kept for the rows the vertical taps still need
    // only, in a ring of n rows, or of all H when the window is taller than the picture (its taps beyond
    // the edges all read the edge rows). The generic pass holds H rows of these sums beside a padded copy
    // of H byte rows; this one never holds more: its padded row is doubles only from 8 rows on, where
    // that copy is as large, and bytes below.
    static bool blur(Plane &p, const std::vector<double> &wt, int n, StopCheck &stop) {
        const int half = n / 2, W = p.w, H = p.h, R = std::min(n, H);
        const bool wide_row = H >= 8;
        std::vector<double> drow(wide_row ? size_t(W) + n : 0), ring(size_t(W) * R);
        std::vector<uint8_t> brow(wide_row ? 0 : size_t(W) + n);
        auto ring_row = [&](int r) { return ring.data() + size_t(r % R) * W; };
        auto horizontal = [&](int y) {
            const uint8_t *s = p.v.get() + size_t(y) * W;
            if (wide_row)
                horizontal_sums(s, drow.data(), W, n, wt.data(), ring_row(y));
            else
                horizontal_sums(s, brow.data(), W, n, wt.data(), ring_row(y));
        };
        // The taps' rows come from a table of n pointers where each serves several groups of outputs
        // and the table fits in what the generic pass holds more (the rows the ring leaves out, or from
        // 16 rows on its padded copy); else each tap finds its row itself, a few steps more per tap.
        const bool table = W >= 8 * N && (n < H ? n <= int64_t(W) * (H - n) : H >= 16);
        std::vector<const double *> rows(table ? size_t(n) : 0);
        const double *first = ring.data(), *last = nullptr;
        int done = 0; // rows summed so far
        for (int y = 0; y < H; y++) {
            if (stop.done(2 * int64_t(W) * n)) return false;
            // the last row this output reads; the rows before it stay in the ring until no tap reads them
            for (const int end = std::min(y + n - 1 - half, H - 1); done <= end; done++)
                horizontal(done);
            if (done == H) last = ring_row(H - 1);
            // tap k reads row y - half + k, clamped into the picture; in a ring shorter than the picture
            // the n rows of the window lie in n slots from the first one's on, around once at most
            const int top = y - half, slot0 = R == H ? 0 : (top % R + R) % R;
            const double *ring0 = ring.data();
            auto tap_row = [&](int k) {
                const int r = top + k;
                if (r <= 0) return first;
                if (r >= H - 1) return last;
                const int slot = R == H ? r : slot0 + k >= R ? slot0 + k - R : slot0 + k;
                return ring0 + size_t(slot) * W;
            };
            uint8_t *out = p.v.get() + size_t(y) * W;
            auto bytes = [&](int x, D v) { store_bytes(out, W, x, v); };
            if (rows.empty()) {
                tap_sums(W, n, wt.data(), tap_row, bytes);
            } else {
                for (int k = 0; k < n; k++)
                    rows[size_t(k)] = tap_row(k);
                tap_sums(
                    W, n, wt.data(), [&](int k) { return rows[size_t(k)]; }, bytes);
            }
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
