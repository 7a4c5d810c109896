// Transition kernels: the dissolve mask, the roll line mapper and the strip copies. The generic loops
// follow the per-pixel rules one pixel at a time; the fast paths (in the kernel table) decide the mode
// once per call and move whole rows, mask bytes and 16-byte blocks, giving the same bytes.
#include "gfx/transition_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfx/kernels_internal.h"

using namespace gfxk;

namespace {

// --- dissolve ---

// A pixel shows where its noise byte is below the threshold (at or above it with invert).
inline bool shows(int noise, int threshold, bool invert) {
    return (noise < threshold) != invert;
}

void dissolve_rows_generic(const qmDissolveJob *j, int t, int x0) {
    const bool inv = j->invert != 0;
    for (int y = 0; y < j->height; y++) {
        const uint8_t *n = j->noise + int64_t(y) * j->width;
        const uint8_t *s = j->src ? j->src + int64_t(y) * j->src_bpr : nullptr;
        uint8_t *d = j->dst + int64_t(y) * j->dst_bpr;
        for (int x = x0; x < j->width; x++) {
            if (j->eight_bit)
                d[x] = shows(n[x], t, inv) ? s[x] : 0;
            else
                set_mask_bit(d, x, shows(n[x], t, inv) && (!s || mask_bit(s, x)));
        }
    }
}

// Bit i of a movemask (pixel i) to bit 7 - i: masks keep their first pixel in the top bit.
constexpr uint8_t reverse_bits(unsigned b) {
    unsigned r = 0;
    for (int i = 0; i < 8; i++)
        r |= ((b >> i) & 1) << (7 - i);
    return uint8_t(r);
}
struct ReverseTable {
    uint8_t v[256];
    constexpr ReverseTable() : v() {
        for (unsigned i = 0; i < 256; i++)
            v[i] = reverse_bits(i);
    }
};
constexpr ReverseTable reversed;

// 0xFF in each lane whose pixel shows. Thresholds outside 1..255 show all or nothing.
inline __m128i shown16(__m128i n, int t, bool invert) {
    __m128i on;
    if (t <= 0)
        on = _mm_setzero_si128();
    else if (t >= 256)
        on = _mm_set1_epi8(-1);
    else // n < t, that is n <= t - 1: the saturated difference is 0
        on = _mm_cmpeq_epi8(_mm_subs_epu8(n, _mm_set1_epi8(char(t - 1))), _mm_setzero_si128());
    return invert ? _mm_xor_si128(on, _mm_set1_epi8(-1)) : on;
}

void dissolve_mask_sse2(const qmDissolveJob *j, int t) {
    const bool inv = j->invert != 0;
    const int whole = j->width & ~15;
    for (int y = 0; y < j->height; y++) {
        const uint8_t *n = j->noise + int64_t(y) * j->width;
        const uint8_t *s = j->src ? j->src + int64_t(y) * j->src_bpr : nullptr;
        uint8_t *d = j->dst + int64_t(y) * j->dst_bpr;
        for (int x = 0; x < whole; x += 16) {
            const __m128i on = shown16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(n + x)), t, inv);
            if (j->eight_bit) {
                const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x), _mm_and_si128(on, sv));
            } else {
                const unsigned bits = unsigned(_mm_movemask_epi8(on));
                uint8_t lo = reversed.v[bits & 255], hi = reversed.v[bits >> 8];
                if (s) lo &= s[x >> 3], hi &= s[(x >> 3) + 1];
                d[x >> 3] = lo, d[(x >> 3) + 1] = hi;
            }
        }
    }
    if (whole < j->width) dissolve_rows_generic(j, t, whole);
}

// --- strip copies ---

template <typename T> T palette_pixel(uint32_t colour, int format) {
    if constexpr (sizeof(T) == 4)
        return format >= PIXFMT_BGRA32 && format <= PIXFMT_ABGR32 ? from_rgb(format, colour) : colour;
    else
        return T(rgb_to_pixel(colour, format, 0));
}

// What one call shares: the palette converted once, and how a source pixel is read.
template <typename T> struct StripSource {
    const qmStripJob *j;
    bool pens;
    T colours[256];
    explicit StripSource(const qmStripJob *job)
        : j(job), pens(job->palette && job->src_bytes_per_pixel == 1) {
        if (pens)
            for (int i = 0; i < 256; i++)
                colours[i] = palette_pixel<T>(j->palette[i], j->format);
    }
    const uint8_t *address(int x, int y) const {
        return static_cast<const uint8_t *>(j->src) + (int64_t(y) * j->src_ppr + x) * j->src_bytes_per_pixel;
    }
    // A pen source shows its pen's colour; other sources their own value.
    T pixel(int x, int y) const {
        const uint8_t *p = address(x, y);
        if (pens) return colours[*p];
        if (j->src_bytes_per_pixel == int(sizeof(T))) {
            T v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        return T(load_pixel_value(p, std::clamp(j->src_bytes_per_pixel, 1, 4)));
    }
};

inline const uint8_t *plane_row(const uint8_t *plane, int y, int bpr) {
    return plane + int64_t(y) * bpr;
}
inline uint8_t *plane_row(uint8_t *plane, int y, int bpr) {
    return plane + int64_t(y) * bpr;
}

template <typename T>
int strip_copy_generic(const qmStripJob *j, int sx, int sy, int w, int h, int dx, int dy) {
    const StripSource<T> src(j);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const int px = sx + x, py = sy + y, qx = dx + x, qy = dy + y;
            T *d = at<T>(j->dst, qx, qy, j->dst_ppr);
            if (j->src_mask) {
                const bool on = mask_bit(plane_row(j->src_mask, py, j->src_mask_bpr), px);
                if (on) *d = src.pixel(px, py);
                if (j->dst_mask) set_mask_bit(plane_row(j->dst_mask, qy, j->dst_mask_bpr), qx, on);
            } else if (j->src_alpha) {
                const uint8_t a = plane_row(j->src_alpha, py, j->src_alpha_bpr)[px];
                if (a) *d = src.pixel(px, py);
                if (j->dst_alpha) plane_row(j->dst_alpha, qy, j->dst_alpha_bpr)[qx] = a;
            } else if (src.pens) {
                const bool on = *src.address(px, py) != j->transparent_pen;
                if (on) *d = src.pixel(px, py);
                if (j->dst_mask) set_mask_bit(plane_row(j->dst_mask, qy, j->dst_mask_bpr), qx, on);
            } else {
                *d = src.pixel(px, py);
            }
        }
    }
    return 1;
}

// Fast form: the mode is chosen once; whole rows, 8-pixel mask bytes and 8-byte alpha runs move at once.
template <typename T> int strip_copy_fast(const qmStripJob *j, int sx, int sy, int w, int h, int dx, int dy) {
    const StripSource<T> src(j);
    const bool same_size = !src.pens && j->src_bytes_per_pixel == int(sizeof(T));
    for (int y = 0; y < h; y++) {
        const int py = sy + y, qy = dy + y;
        T *d = at<T>(j->dst, dx, qy, j->dst_ppr);
        const T *s = same_size ? reinterpret_cast<const T *>(src.address(sx, py)) : nullptr;
        if (j->src_mask) {
            const uint8_t *m = plane_row(j->src_mask, py, j->src_mask_bpr);
            uint8_t *dm = j->dst_mask ? plane_row(j->dst_mask, qy, j->dst_mask_bpr) : nullptr;
            const bool aligned = ((sx | dx) & 7) == 0;
            int x = 0;
            if (aligned && s)
                for (; x + 8 <= w; x += 8) {
                    const uint8_t b = m[(sx + x) >> 3];
                    if (dm) dm[(dx + x) >> 3] = b;
                    if (b == 0xFF) {
                        std::memcpy(d + x, s + x, 8 * sizeof(T));
                    } else if (b) {
                        for (int k = 0; k < 8; k++)
                            if (b & (0x80 >> k)) d[x + k] = s[x + k];
                    }
                }
            for (; x < w; x++) {
                const bool on = mask_bit(m, sx + x);
                if (on) d[x] = s ? s[x] : src.pixel(sx + x, py);
                if (dm) set_mask_bit(dm, dx + x, on);
            }
        } else if (j->src_alpha) {
            const uint8_t *a = plane_row(j->src_alpha, py, j->src_alpha_bpr) + sx;
            if (j->dst_alpha) std::memmove(plane_row(j->dst_alpha, qy, j->dst_alpha_bpr) + dx, a, size_t(w));
            int x = 0;
            if (s)
                for (; x + 8 <= w; x += 8) {
                    uint64_t run;
                    std::memcpy(&run, a + x, 8);
                    if (run == 0) continue;
                    // no zero byte among the eight: all of them copy
                    if (((run - 0x0101010101010101u) & ~run & 0x8080808080808080u) == 0) {
                        std::memcpy(d + x, s + x, 8 * sizeof(T));
                        continue;
                    }
                    for (int k = 0; k < 8; k++)
                        if (a[x + k]) d[x + k] = s[x + k];
                }
            for (; x < w; x++)
                if (a[x]) d[x] = s ? s[x] : src.pixel(sx + x, py);
        } else if (src.pens) {
            const uint8_t *p = src.address(sx, py);
            uint8_t *dm = j->dst_mask ? plane_row(j->dst_mask, qy, j->dst_mask_bpr) : nullptr;
            for (int x = 0; x < w; x++) {
                const bool on = p[x] != j->transparent_pen;
                if (on) d[x] = src.colours[p[x]];
                if (dm) set_mask_bit(dm, dx + x, on);
            }
        } else if (s) {
            std::memmove(d, s, size_t(w) * sizeof(T));
        } else {
            for (int x = 0; x < w; x++)
                d[x] = src.pixel(sx + x, py);
        }
    }
    return 1;
}

// --- the line mapper ---

// Pixels [k0, k1) of a pen line: every pen but the transparent one is written and sets the mask bit;
// that one clears it.
void roll_pen_line(const qmStripJob *j, int s, int l, int k0, int k1) {
    const auto *src = static_cast<const uint8_t *>(j->src);
    auto *dst = static_cast<uint8_t *>(j->dst);
    for (int k = k0; k < k1; k++) {
        const int sx = j->vertical ? s : k, sy = j->vertical ? k : s;
        const int dx = j->vertical ? l : k, dy = j->vertical ? k : l;
        const uint8_t pen = src[int64_t(sy) * j->src_ppr + sx];
        const bool on = pen != j->transparent_pen;
        if (on) dst[int64_t(dy) * j->dst_ppr + dx] = pen;
        if (j->dst_mask) set_mask_bit(plane_row(j->dst_mask, dy, j->dst_mask_bpr), dx, on);
    }
}

} // namespace

void dissolve_mask_generic(const qmDissolveJob *job, int threshold) {
    dissolve_rows_generic(job, threshold, 0);
}
int strip_copy32_generic(const qmStripJob *j, int sx, int sy, int w, int h, int dx, int dy) {
    return strip_copy_generic<uint32_t>(j, sx, sy, w, h, dx, dy);
}
int strip_copy16_generic(const qmStripJob *j, int sx, int sy, int w, int h, int dx, int dy) {
    return strip_copy_generic<uint16_t>(j, sx, sy, w, h, dx, dy);
}

void transition_kernels_fill_sse2(gfx_kernel_table *t) {
    t->dissolve_mask = dissolve_mask_sse2;
    t->strip_copy32 = strip_copy_fast<uint32_t>;
    t->strip_copy16 = strip_copy_fast<uint16_t>;
}

void dissolve_mask(const qmDissolveJob *job, int threshold) {
    gfx_kernels.dissolve_mask(job, threshold);
}
int strip_copy32(const qmStripJob *job, int sx, int sy, int width, int height, int dx, int dy) {
    return gfx_kernels.strip_copy32(job, sx, sy, width, height, dx, dy);
}
int strip_copy16(const qmStripJob *job, int sx, int sy, int width, int height, int dx, int dy) {
    return gfx_kernels.strip_copy16(job, sx, sy, width, height, dx, dy);
}

namespace {

// The line offset of angle i: the one rule that roll_lines and roll_sources_fall share.
inline double roll_offset(const double *angles, int64_t i, double step) {
    return std::trunc(angles[i] / step);
}

} // namespace

bool roll_sources_fall(const double *angles, int count) {
    if (!angles || count <= 0) return false;
    const double step = 2 * M_PI / double(count);
    for (int64_t i = 0; i < count; i++) {
        const double o = roll_offset(angles, i, step);
        if (!(o == o) || (i > 0 && o > roll_offset(angles, i - 1, step))) return false;
    }
    return true;
}

void roll_lines(qmStripJob *j) {
    j->lines_drawn = 0;
    j->first_line = QM_NO_LINE;
    j->last_position = j->position;
    const bool writes =
        j->dst_bytes_per_pixel == 1 || j->dst_bytes_per_pixel == 2 || j->dst_bytes_per_pixel == 4;
    if (j->count <= 0 || !writes) return;
    const int64_t lines = j->vertical ? j->width : j->height;
    const int64_t count = j->count, position = j->position;
    const double step = 2 * M_PI / double(count);
    // the window as the target lines it meets [lo, hi) and the pixels of a line inside it [k0, k1)
    const int64_t span = j->vertical ? j->height : j->width;
    int64_t lo = 0, hi = lines, k0 = 0, k1 = span;
    if (j->windowed) {
        const int64_t wx = j->window_x, wy = j->window_y;
        const int64_t wx1 = wx + std::max(j->window_width, 0), wy1 = wy + std::max(j->window_height, 0);
        lo = std::max<int64_t>(j->vertical ? wx : wy, 0);
        hi = std::min<int64_t>(j->vertical ? wx1 : wy1, lines);
        k0 = std::max<int64_t>(j->vertical ? wy : wx, 0);
        k1 = std::min<int64_t>(j->vertical ? wy1 : wx1, span);
    }
    // target line L = base + i; only the i that put L inside the image are walked
    const int64_t base = position - count + 1;
    const int64_t first = std::max<int64_t>(0, -base);
    const int64_t end = std::min<int64_t>(count, lines - base);
    // the source line in 64 bits and beyond: a wild angle (or NaN) lands outside and is skipped
    const auto source = [&](int64_t i) { return double(position) + roll_offset(j->angles, i, step); };
    const auto valid = [&](double s) { return s >= 0 && s < double(lines); };
    const auto copy_line = [&](int64_t i, double s) {
        const int l = int(base + i), src_line = int(s);
        if (l < lo || l >= hi || k0 >= k1) return;
        const int a = int(k0), n = int(k1 - k0);
        if (j->dst_bytes_per_pixel == 1) {
            roll_pen_line(j, src_line, l, a, a + n);
            return;
        }
        const auto copy = j->dst_bytes_per_pixel == 4 ? gfx_kernels.strip_copy32 : gfx_kernels.strip_copy16;
        if (j->vertical)
            copy(j, src_line, a, 1, n, l, a);
        else
            copy(j, a, src_line, n, 1, a, l);
    };
    if (!j->sources_fall) {
        for (int64_t i = first; i < end; i++) {
            const double s = source(i);
            if (!valid(s)) continue;
            copy_line(i, s);
            if (j->lines_drawn++ == 0) j->first_line = int(base + i);
        }
        return;
    }
    // falling sources: the valid pairs are one run, found by two bisections, and only the window's part
    // of it is walked, so that a frame costs what it writes
    const auto bisect = [](int64_t a, int64_t b, auto &&before) {
        while (a < b) {
            const int64_t m = a + (b - a) / 2;
            if (before(m))
                a = m + 1;
            else
                b = m;
        }
        return a;
    };
    const int64_t run = bisect(first, end, [&](int64_t i) { return !(source(i) < double(lines)); });
    const int64_t run_end = bisect(run, end, [&](int64_t i) { return source(i) >= 0; });
    if (run >= run_end) return;
    j->lines_drawn = int(run_end - run);
    j->first_line = int(base + run);
    for (int64_t i = std::max(run, lo - base), e = std::min(run_end, hi - base); i < e; i++) {
        const double s = source(i);
        if (valid(s)) copy_line(i, s);
    }
}
