// The steps of a composition run together, pixel by pixel in their order. A row is cut where a step
// starts or ends; within a piece the same steps cover every pixel, and four pixels whose coverages,
// colours and alphas are all alike come out alike, so they are worked out once: that is most of a
// shape (its inside and the clear corners of its box), and only the edges go pixel by pixel.
#include "shapes/compose_steps.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "gfx/blit.h"
#include "gfx/kernels_internal.h"
#include "gfx/pixfmt.h"
#include "shapes/stamp.h"

namespace {

// A step cut to the target: its plane's byte of target pixel (x, y) is cov[(y - y0) * bpr + x - x0].
struct Run {
    const uint8_t *cov;
    int bpr;
    int x0, y0, x1, y1;
    bool paint;
    int mode;
    uint32_t colour; // a pixel value of the target's format
    int value;
};

// The alpha that paint mode 2 leaves where the alpha was F (not 0), as the pixel engine's mix kernel
// makes it.
inline uint8_t mixed_alpha(int F, int w, int level) {
    return uint8_t((F + (((w - F) * w) >> 8)) * level / 255);
}

// What the steps did with a pixel's colour: set it, and read it before setting it.
enum : int { COLOUR_SET = 1, COLOUR_READ = 2 };

// One step on one pixel: colour d and alpha a, coverage v; seen gathers the COLOUR_ flags.
template <int F> inline void apply(const Run &r, int v, uint32_t &d, uint8_t &a, int &seen) {
    using gfxk::blend_rgb, gfxk::from_rgb, gfxk::to_rgb;
    if (!v) return;
    if (!r.paint) {
        a = r.mode == 1 ? uint8_t(v) : r.mode == 2 ? uint8_t(~v) : uint8_t(r.value * v / 255);
        return;
    }
    const uint32_t S = r.colour;
    const bool blend = r.mode != 0 && v != 255 && (r.mode == 1 || a != 0);
    if (blend && !(seen & COLOUR_SET)) seen |= COLOUR_READ;
    seen |= COLOUR_SET;
    d = blend ? from_rgb(F, blend_rgb(to_rgb(F, S), to_rgb(F, d), v)) : S;
    if (r.mode == 2) a = a == 0 ? uint8_t(v * r.value / 255) : mixed_alpha(a, v, r.value);
}

uint32_t load4(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool alike4(uint32_t v) {
    return v == (v & 255) * 0x01010101u;
}

#ifdef __SSE2__
// Whether the sixteen bytes at p are all alike.
bool alike16(const uint8_t *p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(p[0])))) == 0xFFFF;
}
#endif

// n pixels from (x, y) on, which the steps on cover all of. px and al point at the first pixel and its
// alpha, or are null (no target pixels, no alpha plane: the steps that need them were left out).
template <int F> void run_piece(const Run *const *on, int k, int x, int y, int n, uint32_t *px, uint8_t *al) {
    const uint8_t *cov[COMPOSE_MAX_STEPS];
    for (int s = 0; s < k; s++)
        cov[s] = on[s]->cov + int64_t(y - on[s]->y0) * on[s]->bpr + (x - on[s]->x0);
    auto one = [&](int i) {
        uint32_t d = px ? px[i] : 0;
        uint8_t a = al ? al[i] : 0;
        int seen = 0;
        for (int s = 0; s < k; s++)
            apply<F>(*on[s], cov[s][i], d, a, seen);
        if (px) px[i] = d;
        if (al) al[i] = a;
    };
    // The last run of alike pixels worked out: its coverages and alpha (key), the colour it found where
    // a step read it, and what came out. The inside of a shape is one such run after another.
    struct {
        bool valid = false;
        uint64_t key;
        uint32_t d_in, d;
        uint8_t a;
        int seen;
    } last;
    // Pixels i .. i + m - 1, alike in their coverages and alpha (and in their colours where a step reads
    // them: false when they are not, with nothing drawn).
    auto alike_run = [&](int i, int m) {
        uint64_t key = al ? al[i] : 0;
        bool clear = true;
        for (int s = 0; s < k; s++)
            key = key << 8 | cov[s][i], clear = clear && !cov[s][i];
        if (clear) return true;
        const uint32_t d_in = px ? px[i] : 0;
        if (!(last.valid && last.key == key && (!(last.seen & COLOUR_READ) || last.d_in == d_in))) {
            uint32_t d = d_in;
            uint8_t a = al ? al[i] : 0;
            int seen = 0;
            for (int s = 0; s < k; s++)
                apply<F>(*on[s], cov[s][i], d, a, seen);
            last.valid = true, last.key = key, last.d_in = d_in, last.d = d, last.a = a, last.seen = seen;
        }
        // the colours count only where a step blends into them before any step has set them
        if ((last.seen & COLOUR_READ) && px)
            for (int e = 1; e < m; e++)
                if (px[i + e] != d_in) return false;
        if (px && (last.seen & COLOUR_SET))
            for (int e = 0; e < m; e++)
                px[i + e] = last.d;
        if (al) std::memset(al + i, last.a, size_t(m));
        return true;
    };
    int i = 0;
    while (i + 4 <= n) {
#ifdef __SSE2__
        if (i + 16 <= n) {
            bool alike = !al || alike16(al + i);
            for (int s = 0; s < k && alike; s++)
                alike = alike16(cov[s] + i);
            if (alike && alike_run(i, 16)) {
                i += 16;
                continue;
            }
        }
#endif
        bool alike = !al || alike4(load4(al + i));
        for (int s = 0; s < k && alike; s++)
            alike = alike4(load4(cov[s] + i));
        if (!(alike && alike_run(i, 4)))
            for (int e = i; e < i + 4; e++)
                one(e);
        i += 4;
    }
    for (; i < n; i++)
        one(i);
}

// Every row of the steps' area, cut where a step starts or ends.
template <int F>
void run_rows(const Run *runs, int n, int y0, int y1, uint32_t *px, int ppr, uint8_t *al, int abpr) {
    for (int y = y0; y < y1; y++) {
        const Run *row[COMPOSE_MAX_STEPS];
        int m = 0, c = 0;
        int cuts[2 * COMPOSE_MAX_STEPS];
        for (int s = 0; s < n; s++)
            if (y >= runs[s].y0 && y < runs[s].y1) {
                row[m++] = &runs[s];
                cuts[c++] = runs[s].x0, cuts[c++] = runs[s].x1;
            }
        if (!m) continue;
        std::sort(cuts, cuts + c); // a dozen at most
        c = int(std::unique(cuts, cuts + c) - cuts);
        uint32_t *prow = px ? px + int64_t(y) * ppr : nullptr;
        uint8_t *arow = al ? al + int64_t(y) * abpr : nullptr;
        for (int i = 0; i + 1 < c; i++) {
            const int a = cuts[i], b = cuts[i + 1];
            const Run *on[COMPOSE_MAX_STEPS];
            int k = 0;
            for (int s = 0; s < m; s++)
                if (row[s]->x0 <= a && row[s]->x1 >= b) on[k++] = row[s];
            if (k) run_piece<F>(on, k, a, y, b - a, prow ? prow + a : nullptr, arow ? arow + a : nullptr);
        }
    }
}

// The locks of one run of steps, released in the destructor.
struct Locks {
    qmBitmapLock pixels = {};
    void *alpha = nullptr;
    void *planes[COMPOSE_MAX_STEPS] = {};
    int count = 0;
    ~Locks() {
        if (pixels.token) unlock_bitmap(&pixels);
        if (alpha) unlock_plane(alpha);
        for (int i = 0; i < count; i++)
            unlock_plane(planes[i]);
    }
};

} // namespace

bool compose_steps(const qmComposeJob *j, const qmComposeStep *steps, int count) {
    if (!shape_fast_paths || count > COMPOSE_MAX_STEPS) return false;
    bool pixels = false, alpha = false;
    for (int i = 0; i < count; i++) {
        const qmComposeStep &s = steps[i];
        if (s.src || (s.paint ? s.mode < 0 || s.mode > 2 : s.mode != 1 && s.mode != 2 && s.mode != 4))
            return false;
        pixels = pixels || s.paint;
        alpha = alpha || !s.paint || s.alpha;
    }
    const int tw = j->target_width, th = j->target_height;
    Locks locks;
    uint32_t *px = nullptr;
    uint8_t *al = nullptr;
    int ppr = 0, abpr = 0, format = -1;
    if (pixels) {
        if (!j->pixels || !lock_bitmap(j->pixels, 0, &locks.pixels)) return false;
        const qmBitmapLock &l = locks.pixels;
        if (l.bytes_per_pixel != 4 || l.width < tw || l.height < th) return false;
        px = static_cast<uint32_t *>(l.base), ppr = l.pixels_per_row, format = l.pixfmt;
    }
    if (alpha && j->alpha) {
        if (!(locks.alpha = lock_plane(j->alpha, &al, &abpr, 1))) return false;
        if (j->alpha->width < tw || j->alpha->height < th) return false;
    }
    Run runs[COMPOSE_MAX_STEPS];
    int n = 0;
    int64_t y0 = th, y1 = 0;
    for (int i = 0; i < count; i++) {
        const qmComposeStep &s = steps[i];
        // a paint of mode 2 without an alpha plane draws nothing, as in the pixel engine
        if (s.paint && s.mode == 2 && !(s.alpha && al)) continue;
        if (!s.paint && !al) continue;
        int sx = 0, sy = 0, dx = s.x, dy = s.y, w = s.w, h = s.h;
        clip_blit_rect(nullptr, &sx, &sy, &dx, &dy, &w, &h, s.w, s.h, tw, th, 0);
        if (w <= 0 || h <= 0) continue;
        if (int64_t(sx) + w > s.plane->width || int64_t(sy) + h > s.plane->height) return false;
        uint8_t *base = nullptr;
        int bpr = 0;
        void *token = lock_plane(s.plane, &base, &bpr, 0);
        if (!token) return false;
        locks.planes[locks.count++] = token;
        Run &r = runs[n++];
        r.cov = base + int64_t(sy) * bpr + sx, r.bpr = bpr;
        r.x0 = dx, r.y0 = dy, r.x1 = dx + w, r.y1 = dy + h;
        r.paint = s.paint, r.mode = s.mode, r.value = s.value;
        r.colour = s.paint ? rgb_to_pixel(s.colour, format, 0) : 0;
        y0 = std::min<int64_t>(y0, r.y0), y1 = std::max<int64_t>(y1, r.y1);
    }
    if (!n) return true;
    gfxk::with_rgb_format(format < 0 ? PIXFMT_ARGB32 : format, [&](auto f) {
        run_rows<decltype(f)::value>(runs, n, int(y0), int(y1), px, ppr, al, abpr);
    });
    return true;
}
