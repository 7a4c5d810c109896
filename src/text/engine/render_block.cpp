// The drawing half of render_text: the block size, the glyph coverage of each run with the styles the
// engine draws itself (bold, italic, underline), shadow and border under the text, and the result as
// an RGB bitmap, palette pixels or the coverage alone. Work planes are plain byte arrays; handles are
// made once at the end.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <emmintrin.h>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "os/qmos.h"
#include "shapes/pens.h"
#include "text/engine/text_engine.h"
#include "text/engine/text_render.h"

int64_t text_render_work = 0;

namespace {

constexpr int64_t MAX_SIDE = 32767, MAX_PIXELS = int64_t(1) << 28;
// The largest block a font whose steps go past its glyph data may make (some 5 MB of work planes).
constexpr int64_t DAMAGED_FONT_PIXELS = int64_t(1) << 20;

// A coverage plane of one run and where its top-left lies in the block. Its pixels are its own, rows of
// w bytes, or, for a run drawn as the font gave it, the locked scratch plane (view, rows of stride bytes).
struct Plane {
    std::unique_ptr<uint8_t[]> own;
    size_t capacity = 0;
    int w = 0, h = 0;
    int64_t x = 0, y = 0;
    const uint8_t *view = nullptr;
    size_t stride = 0;
    size_t clean = 0; // the bytes of each of the view's rows past which no coverage lies (0: w)
    const uint8_t *row(int r) const { return (view ? view : own.get()) + size_t(r) * stride; }
    uint8_t *own_row(int r) { return own.get() + size_t(r) * stride; }
    // the bytes of a row that may be read as the plane's
    size_t row_room() const { return view && clean ? clean : size_t(w); }
    // Pixels of its own, width x height, kept from plane to plane while they fit; zeroed when asked.
    void make(int width, int height, bool zero) {
        const size_t n = size_t(width) * size_t(height);
        text_render_work += int64_t(n);
        if (n > capacity) own = std::make_unique_for_overwrite<uint8_t[]>(n), capacity = n;
        w = width, h = height, view = nullptr, stride = size_t(width), clean = 0;
        if (zero) std::memset(own.get(), 0, n);
    }
};

// The block being drawn. The coverage and the true colour are rows of the result's alpha channel and
// bitmap when those are known to be made (drawn where they end up, nothing copied), else of cov_store.
struct Block {
    int w, h;
    uint8_t *cov = nullptr; // 0..255
    size_t cov_stride = 0;
    uint32_t *rgb = nullptr; // true colour, or null; only read where the coverage is nonzero
    size_t rgb_stride = 0;
    std::vector<uint8_t> pens; // palette output (rows of w), or empty
    std::unique_ptr<uint8_t, decltype(&std::free)> cov_store{nullptr, &std::free};
    bool partial = false; // some pixel is neither empty nor full: an alpha channel
    uint8_t *cov_row(int64_t y) const { return cov + size_t(y) * cov_stride; }
    uint32_t *rgb_row(int64_t y) const { return rgb ? rgb + size_t(y) * rgb_stride : nullptr; }
    uint8_t *pen_row(int64_t y) { return pens.empty() ? nullptr : &pens[size_t(y) * size_t(w)]; }
};

// One pixel of stamp: "over" compositing of coverage c in one colour with opacity, or a pen. rgb and
// pen point at the pixel in the planes that exist.
inline void stamp_pixel(Block &b, uint8_t &cov, uint32_t *rgb, uint8_t *pen, int c, int opacity,
                        uint32_t colour, int pen_value) {
    const int a = pen ? 255 : c * opacity / 255;
    if (!a) return;
    const int d = cov;
    const int out = a + d * (255 - a) / 255;
    if (pen) {
        *pen = uint8_t(pen_value);
    } else if (rgb) {
        if (d == 0 || a == 255) {
            *rgb = colour;
        } else {
            const int keep = d * (255 - a) / 255;
            uint32_t mixed = 0;
            for (int shift = 0; shift < 24; shift += 8) {
                const int s = int(colour >> shift & 255), t = int(*rgb >> shift & 255);
                mixed |= uint32_t((s * a + t * keep) / out) << shift;
            }
            *rgb = mixed;
        }
    }
    cov = uint8_t(out);
    if (out != 255) b.partial = true;
}

// An opaque colour "over" pixels that either the plane or the block leaves uncovered is the coverage
// that is there (c or d, the other being 0), with the colour wherever the plane covers. Does this 16
// pixels at a time, from the start of a row, while i < n and the group lies within room pixels (past
// n the plane's pixels are 0, and the block's are written back unchanged); stops at the first group in
// which a pixel is covered by both. Returns where it stopped; sets partial for a level of 1 to 254.
int over_uncovered(const uint8_t *src, uint8_t *cov, uint32_t *rgb, int n, int room, uint32_t colour,
                   bool &partial) {
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1), fill = _mm_set1_epi32(int(colour));
    __m128i part = zero;
    int i = 0;
    for (; i < n && i + 16 <= room; i += 16) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cov + i));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i c_zero = _mm_cmpeq_epi8(c, zero);
        if (_mm_movemask_epi8(_mm_or_si128(c_zero, _mm_cmpeq_epi8(d, zero))) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cov + i), _mm_or_si128(c, d));
        const __m128i set = _mm_andnot_si128(c_zero, ones); // 0xFF where the plane covers
        part = _mm_or_si128(part, _mm_andnot_si128(_mm_cmpeq_epi8(c, ones), set));
        // the byte mask widened to the four groups of 32-bit pixels
        const __m128i lo = _mm_unpacklo_epi8(set, set), hi = _mm_unpackhi_epi8(set, set);
        const __m128i m[4] = {_mm_unpacklo_epi16(lo, lo), _mm_unpackhi_epi16(lo, lo),
                              _mm_unpacklo_epi16(hi, hi), _mm_unpackhi_epi16(hi, hi)};
        for (int k = 0; k < 4; k++) {
            auto *at = reinterpret_cast<__m128i *>(rgb + i + 4 * k);
            const __m128i old = _mm_loadu_si128(at);
            _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(m[k], fill), _mm_andnot_si128(m[k], old)));
        }
    }
    if (_mm_movemask_epi8(part)) partial = true;
    return i;
}

// The colours of a row of n pixels by its coverage: with Paint, covered pixels take the colour; with
// Clear, uncovered ones become 0 (the result's pixels are 0 where nothing covers them, and its bitmap is
// not cleared beforehand: stamp reads colours only where covered). The rest keep theirs.
template <bool Paint, bool Clear> void recolour(const uint8_t *cov, uint32_t *rgb, int n, uint32_t colour) {
    const __m128i zero = _mm_setzero_si128(), fill = _mm_set1_epi32(int(colour));
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i empty =
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cov + i)), zero);
        const __m128i lo = _mm_unpacklo_epi8(empty, empty), hi = _mm_unpackhi_epi8(empty, empty);
        const __m128i m[4] = {_mm_unpacklo_epi16(lo, lo), _mm_unpackhi_epi16(lo, lo),
                              _mm_unpacklo_epi16(hi, hi), _mm_unpackhi_epi16(hi, hi)};
        for (int k = 0; k < 4; k++) {
            auto *at = reinterpret_cast<__m128i *>(rgb + i + 4 * k);
            if constexpr (Paint && Clear) {
                _mm_storeu_si128(at, _mm_andnot_si128(m[k], fill));
            } else if constexpr (Paint) {
                _mm_storeu_si128(
                    at, _mm_or_si128(_mm_andnot_si128(m[k], fill), _mm_and_si128(m[k], _mm_loadu_si128(at))));
            } else {
                _mm_storeu_si128(at, _mm_andnot_si128(m[k], _mm_loadu_si128(at)));
            }
        }
    }
    for (; i < n; i++) {
        if (Paint && cov[i]) rgb[i] = colour;
        if (Clear && !cov[i]) rgb[i] = 0;
    }
}

// 1 when the block's coverage is 0 in columns x0..x1 of rows y0..y1. A row's last few columns are
// read as a group of 16 too, the bytes past x1 masked off, when the row's bytes reach that far.
bool region_empty(const Block &b, int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
    static const uint8_t lanes[32] = {255, 255, 255, 255, 255, 255, 255, 255,
                                      255, 255, 255, 255, 255, 255, 255, 255}; // 16 set, then 16 clear
    const int n = int(x1 - x0);
    const bool wide_tail = (n & 15) && x0 + ((n + 15) & ~15) <= int64_t(b.cov_stride);
    const __m128i tail_mask = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lanes + 16 - (n & 15)));
    for (int64_t y = y0; y < y1; y++) {
        const uint8_t *cov = b.cov_row(y) + x0;
        __m128i seen = _mm_setzero_si128();
        int i = 0;
        for (; i + 16 <= n; i += 16)
            seen = _mm_or_si128(seen, _mm_loadu_si128(reinterpret_cast<const __m128i *>(cov + i)));
        if (wide_tail) {
            seen = _mm_or_si128(
                seen, _mm_and_si128(tail_mask, _mm_loadu_si128(reinterpret_cast<const __m128i *>(cov + i))));
            i = n;
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(seen, _mm_setzero_si128())) != 0xFFFF) return false;
        for (; i < n; i++)
            if (cov[i]) return false;
    }
    return true;
}

// A rectangle of the block, columns x0..x1 - 1 and rows y0..y1 - 1; empty when either range is.
struct Box {
    int64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
};

Box meet(const Box &a, const Box &b) {
    return {std::max(a.x0, b.x0), std::min(a.x1, b.x1), std::max(a.y0, b.y0), std::min(a.y1, b.y1)};
}

Box join(const Box &a, const Box &b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return {std::min(a.x0, b.x0), std::max(a.x1, b.x1), std::min(a.y0, b.y0), std::max(a.y1, b.y1)};
}

// Where the coverage drawn so far lies, while only runs drawn by the font straight into the block have
// drawn (each within its box): within the bounds of those of the lines before the last and of those
// of the last line. A box is then empty when its parts in these two are: on a line, only the few
// columns shared with the run before are read.
struct Inked {
    bool known = true;
    Box before, line;
    bool empty_at(const Block &b, const Box &r) const {
        if (!known) return region_empty(b, r.x0, r.x1, r.y0, r.y1);
        for (const Box &k : {before, line}) {
            const Box m = meet(r, k);
            if (!m.empty() && !region_empty(b, m.x0, m.x1, m.y0, m.y1)) return false;
        }
        return true;
    }
    void add(const Box &r) {
        if (r.y0 == line.y0 && r.y1 == line.y1) {
            line = join(line, r);
        } else {
            before = join(before, line);
            line = r;
        }
    }
};

// A run drawn by the font straight into the block, its colour still to be painted where it covers.
struct Direct {
    int64_t x0, x1, y0, y1;
    uint32_t colour;
};

void paint_directs(Block &b, std::vector<Direct> &directs) {
    for (const Direct &d : directs)
        for (int64_t y = d.y0; y < d.y1; y++)
            recolour<true, false>(b.cov_row(y) + d.x0, b.rgb_row(y) + d.x0, int(d.x1 - d.x0), d.colour);
    directs.clear();
}

// "Over" compositing of a coverage plane in one colour (alpha byte = transparency) or pen. With also, the
// coverage of each pixel is the larger of p's and that of also, laid inset by inset pixels in p.
void stamp(Block &b, const Plane &p, uint32_t colour, int pen, bool use_pen, const Plane *also = nullptr,
           int inset = 0) {
    const int opacity = 255 - int(colour >> 24);
    const uint32_t rgb = colour & 0xFFFFFF;
    // the plane's columns inside the block
    const int64_t from = std::max<int64_t>(0, -p.x), to = std::min<int64_t>(p.w, int64_t(b.w) - p.x);
    if (from >= to) return;
    const bool copy_rows = !use_pen && opacity == 255 && b.rgb;
    std::vector<uint8_t> merged(also ? size_t(p.w) + 16 : 0);
    for (int row = 0; row < p.h; row++) {
        const int64_t by = p.y + row;
        if (by < 0 || by >= b.h) continue;
        // the row's pixels from plane column from on, which lies inside the block
        const uint8_t *src = p.row(row) + from;
        if (also) {
            std::memcpy(merged.data(), p.row(row), size_t(p.w));
            const int ar = row - inset;
            if (ar >= 0 && ar < also->h) {
                const uint8_t *a = also->row(ar);
                for (int i = 0; i < also->w; i++)
                    merged[size_t(i + inset)] = std::max(merged[size_t(i + inset)], a[i]);
            }
            src = merged.data() + from;
        }
        const size_t x0 = size_t(p.x + from);
        uint8_t *cov = b.cov_row(by) + x0;
        uint32_t *out = b.rgb ? b.rgb_row(by) + x0 : nullptr;
        uint8_t *pens = use_pen ? b.pen_row(by) + x0 : nullptr;
        const int n = int(to - from);
        // how far groups of 16 may reach: within the plane's row (whose padding is 0) and the block's
        const int64_t readable = also ? int64_t(merged.size()) : int64_t(p.row_room());
        const int room = int(std::min<int64_t>(readable - from, int64_t(b.w) - int64_t(x0)));
        for (int i = 0; i < n;) {
            if (copy_rows) i += over_uncovered(src + i, cov + i, out + i, n - i, room - i, rgb, b.partial);
            // a group with covered pixels, the last few, or everything when the copy does not apply
            const int stop = copy_rows ? std::min(n, i + 16) : n;
            for (; i < stop; i++)
                if (const int c = src[i])
                    stamp_pixel(b, cov[i], out ? out + i : nullptr, pens ? pens + i : nullptr, c, opacity,
                                rgb, pen);
        }
    }
}

// The glyph coverage of a run with algorithmic bold, italic and underline. The run's text starts at
// block column origin; only the columns from margin left of the block to margin right of it are made
// (a word wider than the block keeps just the part that can show), so the plane never outgrows the
// block. *pen is the text's start inside the plane (out.x + *pen == origin). A run that the font draws
// as it stands (no bold, italic or underline of ours) is left in the scratch plane, which stays locked
// for out's view until *view_token is unlocked.
// Where a run's plane lies in the block, and the underline's span (0: none).
struct PlaneSpot {
    int w, h;
    int64_t x;
    int pen;       // the text's start inside the plane
    int64_t span;  // underline length
    int64_t start; // plane column of the text's start, unclipped (the bar's first column + first)
    int64_t first; // the plane's first column of the run's full extent
};

PlaneSpot plane_spot(const qmTextRun &run, const qmTextRun *next, const fontkindinfo *font, int64_t origin,
                     int block_w, int64_t margin) {
    PlaneSpot p;
    const int64_t ox = std::max(0, -run.ext.left) + 1;
    // the underline spans the advance (never less than nothing), or up to an underlined next run
    p.span = (run.style.style & TEXTSTYLE_UNDERLINED) ? std::max(0, run.ext.advance) : 0;
    if (p.span && next && next->y == run.y && (next->style.style & TEXTSTYLE_UNDERLINED) && run.gap_after)
        p.span = std::max<int64_t>(p.span, next->x - run.x);
    const int64_t full =
        std::max<int64_t>(ox + std::max(run.ext.advance, run.ext.right + 1) + 2, ox + p.span);
    // plane column c lies at block column origin - ox + c
    p.first = std::clamp<int64_t>(-margin - (origin - ox), 0, full);
    const int64_t last = std::clamp<int64_t>(int64_t(block_w) + margin - (origin - ox), p.first, full);
    p.w = int(std::max<int64_t>(last - p.first, 1)), p.h = font->height + 1;
    p.x = origin - ox + p.first;
    p.pen = int(ox - p.first);
    p.start = ox;
    return p;
}

int run_coverage(const qmTextRun &run, const qmTextRun *next, int encoding, fontkindinfo *font,
                 int64_t origin, int block_w, int64_t margin, Plane &out, qmBitmap *&scratch, int &pen,
                 void **view_token) {
    const int fh = font->height, base = font->baseline;
    const PlaneSpot spot = plane_spot(run, next, font, origin, block_w, margin);
    const int64_t span = spot.span, ox = spot.start, first = spot.first;
    out.w = spot.w, out.h = spot.h;
    out.x = spot.x;
    pen = spot.pen;
    const int w = out.w, h = out.h;
    // whole groups of 16 columns, so that stamp reaches the last pixels of a row in one group too
    const int padded = w <= MAX_SIDE - 15 ? (w + 15) & ~15 : w;
    const bool fresh = !scratch || scratch->width < padded || scratch->height < h;
    if (fresh) {
        const int grown = std::max(padded, scratch ? scratch->width : 0);
        if (scratch) free_alpha(scratch);
        scratch = alloc_alpha(grown, h, 1, nullptr, 0);
        if (!scratch) return ERR_MEM;
        text_render_work += int64_t(grown) * h;
    }
    uint8_t *pix;
    int bpr;
    void *token = lock_plane(scratch, &pix, &bpr, 1);
    if (!token) return ERR_MEM;
    // the TrueType engine draws nothing beyond the plane when told so: the rows' padding, cleared too,
    // stays empty, and stamp may read it (the other engines take a clip at the origin as a line box of
    // their own, and their planes are read to their width only)
    const bool clean_padding = font->kind == FONTKIND_TRUETYPE;
    // only the plane's own columns: a scratch plane grown for a wide run is not cleared whole again for
    // each narrow one after it (and a new one is clear)
    const size_t cleared = std::min(size_t(bpr), size_t(clean_padding ? padded : w));
    for (int row = 0; row < h && !fresh; row++)
        std::memset(pix + size_t(row) * size_t(bpr), 0, cleared);
    if (!fresh) text_render_work += int64_t(cleared) * h;
    unlock_plane(token);
    const qmClipRect plane_clip{0, 0, w, h};
    const int engine = text_engine_style(run.style);
    int err = 0;
    if (font->kind == FONTKIND_COLOR) {
        qmBitmap *mask = alloc_mask(nullptr, w, h, 1, nullptr, 0);
        if (!mask) return ERR_MEM;
        err = font_render(font, mask, pen, 0, run.bytes.data(), int(run.bytes.size()), engine, encoding,
                          nullptr, FONT_COVERAGE);
        if (!err) mask_to_plane(mask, 0, 0, scratch, 0, 0, w, h, 255);
        free_mask(mask);
    } else {
        err = font_render(font, scratch, pen, 0, run.bytes.data(), int(run.bytes.size()), engine, encoding,
                          clean_padding ? &plane_clip : nullptr, FONT_COVERAGE);
    }
    if (err) return err;
    token = lock_plane(scratch, &pix, &bpr, 0);
    if (!token) return ERR_MEM;
    const int style = run.style.style;
    const bool bold = (style & TEXTSTYLE_BOLD) && !(engine & FONTSTYLE_BOLD);
    const bool italic = (style & TEXTSTYLE_ITALIC) && !(engine & FONTSTYLE_ITALIC);
    const bool underline = span && !(engine & FONTSTYLE_UNDERLINED);
    if (!bold && !italic && !underline) {
        out.view = pix, out.stride = size_t(bpr), out.clean = clean_padding ? cleared : 0;
        *view_token = token;
        return 0;
    }
    out.make(w, h, true);
    for (int row = 0; row < h; row++) {
        const uint8_t *src = pix + int64_t(row) * bpr;
        uint8_t *dst = out.own_row(row);
        const int shift = italic ? (base - row) / 2 : 0; // right above the baseline, left below
        for (int col = 0; col < w; col++) {
            int c = src[col];
            if (bold && col > 0) c = std::max(c, int(src[col - 1]));
            const int to = col + shift;
            if (c && to >= 0 && to < w) dst[to] = uint8_t(std::max(int(dst[to]), c));
        }
    }
    unlock_plane(token);
    if (underline) {
        const int d = fh - base, t = std::max(1, d / 3);
        const int top = d == 0 ? base : d == 1 ? base + 1 : base + t, rows = d <= 1 ? 1 : t;
        // the bar's columns inside the plane
        const int64_t from = std::max<int64_t>(ox - first, 0), to = std::min<int64_t>(ox + span - first, w);
        for (int row = std::max(top, 0); row < top + rows && row < h && from < to; row++)
            std::memset(out.own_row(row) + from, 255, size_t(to - from));
    }
    return 0;
}

// Border plane of the coverage, grown by b on every side (every pixel written).
void border_plane(const Plane &g, int b, bool aa, int opacity, Plane &p) {
    p.make(g.w + 2 * b, g.h + 2 * b, false);
    p.x = g.x - b, p.y = g.y - b;
    if (aa)
        stamp_edge_image(g.row(0), g.w, g.h, int(g.stride), b, opacity, p.own.get());
    else
        stamp_dilated(g.row(0), g.w, g.h, int(g.stride), b, p.own.get());
}

int check_size(int64_t w, int64_t h) {
    if (w < 1 || h < 1 || w > MAX_SIDE || h > MAX_SIDE || w * h > MAX_PIXELS) return ERR_BITMAP;
    return 0;
}

// The rest of the block's planes as handles: the bitmap, and the alpha channel when it was known to be
// made, were drawn in place; pens, a mask, or an alpha channel that partial coverage asks for after all
// are made here.
int make_handles(Block &b, bool aa_or_partial, qmTextImage *out) {
    const int w = b.w, h = b.h;
    uint8_t *pix;
    int bpr;
    if (!b.pens.empty()) {
        void *token = lock_plane(out->chunky, &pix, &bpr, 1);
        if (!token) return ERR_ALLOCCHUNKY;
        for (int row = 0; row < h; row++) {
            const uint8_t *cov = b.cov_row(row), *pens = b.pen_row(row);
            for (int col = 0; col < w; col++)
                if (cov[col]) pix[int64_t(row) * bpr + col] = pens[col];
        }
        unlock_plane(token);
    }
    if (aa_or_partial) {
        if (out->alpha) return 0;
        out->alpha = alloc_alpha(w, h, 1, nullptr, 0);
        if (!out->alpha) return ERR_ALLOCALPHA;
        void *token = lock_plane(out->alpha, &pix, &bpr, 1);
        if (!token) return ERR_ALLOCALPHA;
        for (int row = 0; row < h; row++)
            std::memcpy(pix + int64_t(row) * bpr, b.cov_row(row), size_t(w));
        unlock_plane(token);
    } else {
        out->mask = alloc_mask(out->bitmap, w, h, 1, nullptr, 0);
        if (!out->mask) return ERR_MEM;
        void *token = lock_plane(out->mask, &pix, &bpr, 1);
        if (!token) return ERR_MEM;
        for (int row = 0; row < h; row++) {
            const uint8_t *cov = b.cov_row(row);
            for (int col = 0; col < w; col++)
                if (cov[col]) pix[int64_t(row) * bpr + (col >> 3)] |= uint8_t(0x80 >> (col & 7));
        }
        unlock_plane(token);
    }
    return 0;
}

// The locks on the result's bitmap and alpha channel while the block is drawn into them.
struct TargetLocks {
    qmBitmapLock rgb{};
    bool rgb_held = false;
    void *alpha = nullptr;
    TargetLocks() = default;
    TargetLocks(const TargetLocks &) = delete;
    TargetLocks &operator=(const TargetLocks &) = delete;
    ~TargetLocks() {
        if (rgb_held) unlock_bitmap(&rgb);
        if (alpha) unlock_plane(alpha);
    }
};

int draw_block(qmVmState *L, qmTextLayerStyle *r, const qmTextTarget &target, const qmTextLayout &lo,
               qmTextImage *out) {
    fontkindinfo *font;
    if (int err = text_style_font(r->style, &font)) return err;
    const std::vector<qmTextRun> &runs = lo.runs;
    const qmBlockEdges edges = text_block_edges(runs, r->wrap_width);
    const int64_t left = edges.left, width = edges.width;
    int64_t top = 0, bottom = 0;
    bool effects = false, aa = false, alpha_colour = false;
    for (const qmTextRun &run : runs) {
        top = std::min<int64_t>(top, run.ext.effect_top);
        bottom = std::max<int64_t>(bottom, run.ext.effect_bottom);
        const int s = run.style.style;
        effects |= (s & (TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER)) != 0;
        aa |= (s & TEXTSTYLE_ANTIALIAS) != 0;
        alpha_colour |= (run.style.color >> 24) ||
                        ((s & TEXTSTYLE_SHADOW) && (run.style.shadow_color >> 24)) ||
                        ((s & TEXTSTYLE_BORDER) && (run.style.border_color >> 24));
    }
    const int64_t height = lo.last_line_y + lo.font_height + bottom - top + 1;
    if (int err = check_size(width, height)) return err;
    // A damaged font may step thousands of pixels past glyphs that fill none of them, over thousands of
    // rows: a block of more than a few megabytes that such steps make is refused before anything is made.
    if (width * height > DAMAGED_FONT_PIXELS)
        for (const qmTextRun &run : runs) {
            bool within = true;
            if (int err =
                    font_steps_within(font, run.bytes.data(), int(run.bytes.size()), r->encoding, &within))
                return err;
            if (!within) return ERR_BITMAP;
        }
    // the origin is handed out as an int: a block placed beyond that range is as good as too large
    if (left < -MAX_PIXELS || left > MAX_PIXELS || lo.last_line_y > MAX_PIXELS) return ERR_BITMAP;
    Block b;
    b.w = int(width), b.h = int(height);
    const size_t n = size_t(b.w) * size_t(b.h);
    TargetLocks locks;
    out->width = b.w, out->height = b.h;
    out->origin_x = int(left), out->origin_y = int(top);
    out->end_x = lo.end_x, out->end_y = lo.last_line_y;
    const bool colour_font = font->kind == FONTKIND_COLOR;
    const bool single =
        target.single_colour_ok && !lo.long_tags && !effects && !colour_font && !target.palette;
    if (target.palette) {
        std::vector<uint32_t> pens;
        for (const qmTextRun &run : runs) {
            pens.push_back(uint32_t(run.style.pen));
            if (run.style.style & TEXTSTYLE_SHADOW) pens.push_back(uint32_t(run.style.shadow_pen));
            if (run.style.style & TEXTSTYLE_BORDER) pens.push_back(uint32_t(run.style.border_pen));
        }
        std::sort(pens.begin(), pens.end());
        pens.erase(std::unique(pens.begin(), pens.end()), pens.end());
        qmPenPlaneRequest req{};
        req.display = target.display;
        req.picture = target.picture;
        req.width = b.w, req.height = b.h;
        req.palette_mode = PALETTEMODE_PEN;
        req.colours = pens.data();
        req.colour_count = int(pens.size());
        req.draw_pen = req.shadow_pen = req.border_pen = -1;
        qmPenPlane plane{};
        if (int err = prepare_pen_plane(L, &req, &plane)) return err;
        if (!plane.plane) return ERR_PENRANGE; // not a palette target after all
        out->chunky = plane.plane;
        out->palette = plane.palette;
        out->transparent_pen = plane.background_pen;
        b.pens.assign(n, uint8_t(plane.background_pen));
    } else if (!single) {
        // not cleared: clear_uncovered writes what the coverage leaves empty at the end
        out->bitmap = alloc_bitmap(b.w, b.h, 0, nullptr);
        if (!out->bitmap) return ERR_BITMAP;
        locks.rgb_held = lock_bitmap(out->bitmap, 0, &locks.rgb) != 0;
        if (!locks.rgb_held || locks.rgb.bytes_per_pixel != 4) return ERR_BITMAP;
        b.rgb = static_cast<uint32_t *>(locks.rgb.base);
        b.rgb_stride = size_t(locks.rgb.pixels_per_row);
    }
    if (aa || alpha_colour) {
        // the result carries an alpha channel whatever is drawn: the coverage goes straight into it
        out->alpha = alloc_alpha(b.w, b.h, 1, nullptr, 0);
        if (!out->alpha) return ERR_ALLOCALPHA;
        int bpr = 0;
        if (!(locks.alpha = lock_plane(out->alpha, &b.cov, &bpr, 1))) return ERR_ALLOCALPHA;
        b.cov_stride = size_t(bpr);
    } else {
        // zeroed pages as the system gives them: the parts no run covers are never written
        b.cov_store.reset(static_cast<uint8_t *>(std::calloc(n, 1)));
        if (!b.cov_store) return ERR_MEM;
        b.cov = b.cov_store.get(), b.cov_stride = size_t(b.w);
    }
    qmBitmap *scratch = nullptr;
    int err = 0;
    Plane g, border; // their pixels are kept from run to run
    // Runs of the TrueType engine in an opaque colour whose plane falls on a part of the block that
    // nothing covers yet are drawn by the font straight into the block's coverage (stamping the plane
    // there would copy it), and their colour is painted where they cover before anything is stamped;
    // when every run goes so in one colour, once over the whole block at the end.
    const bool directs_ok = font->kind == FONTKIND_TRUETYPE && locks.alpha && !target.palette;
    std::vector<Direct> directs;
    Inked inked;
    bool all_direct = true;
    const uint32_t first_colour = runs.empty() ? 0 : runs[0].style.color;
    for (size_t i = 0; i < runs.size() && !err; i++) {
        const qmTextRun &run = runs[i];
        if (run.hidden) continue;
        const qmTextStyle &s = run.style;
        // what shadow, border and italic bring in from beyond the block's edges
        const int64_t margin =
            int64_t(std::max(s.border_size, 0)) + std::max(s.shadow_size, 0) + font->height + 2;
        const qmTextRun *next = i + 1 < runs.size() ? &runs[i + 1] : nullptr;
        if (directs_ok && !(s.style & (TEXTSTYLE_SHADOW | TEXTSTYLE_BORDER)) && !(s.color >> 24)) {
            const int engine = text_engine_style(s);
            const PlaneSpot spot = plane_spot(run, next, font, run.x - left, b.w, margin);
            const bool ours = ((s.style & TEXTSTYLE_BOLD) && !(engine & FONTSTYLE_BOLD)) ||
                              ((s.style & TEXTSTYLE_ITALIC) && !(engine & FONTSTYLE_ITALIC)) ||
                              (spot.span && !(engine & FONTSTYLE_UNDERLINED));
            const int64_t y = run.y - top;
            const int64_t x0 = std::max<int64_t>(spot.x, 0), x1 = std::min<int64_t>(spot.x + spot.w, b.w);
            const int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(y + spot.h, b.h);
            if (!ours && (x0 >= x1 || y0 >= y1)) continue; // nothing of it shows
            if (!ours && inked.empty_at(b, {x0, x1, y0, y1})) {
                const qmClipRect clip{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
                if ((err = font_render_plane(font, b.cov, int(b.cov_stride), b.w, b.h, int(spot.x + spot.pen),
                                             int(y), run.bytes.data(), int(run.bytes.size()), engine,
                                             r->encoding, &clip)))
                    break;
                if (b.rgb) directs.push_back({x0, x1, y0, y1, s.color});
                inked.add({x0, x1, y0, y1});
                all_direct &= s.color == first_colour;
                continue;
            }
        }
        all_direct = false;
        inked.known = false;
        if (b.rgb) paint_directs(b, directs);
        int ox = 0;
        void *view_token = nullptr;
        if ((err = run_coverage(run, next, r->encoding, font, run.x - left, b.w, margin, g, scratch, ox,
                                &view_token)))
            break;
        g.y = run.y - top;
        const bool pens = target.palette != 0;
        const bool run_aa = (s.style & TEXTSTYLE_ANTIALIAS) != 0;
        const bool bordered = s.style & TEXTSTYLE_BORDER;
        if (bordered) border_plane(g, s.border_size, run_aa, 0, border);
        if (s.style & TEXTSTYLE_SHADOW) {
            static constexpr int dx[8] = {0, 1, 1, 1, 0, -1, -1, -1}, dy[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
            // the bordered shape, border and glyph together; a plain border holds the glyph already
            Plane &shadow = bordered ? border : g;
            const int d = shadow_direction(s.shadow_dir);
            const int64_t sx = int64_t(dx[d]) * s.shadow_size, sy = int64_t(dy[d]) * s.shadow_size;
            shadow.x += sx, shadow.y += sy;
            stamp(b, shadow, s.shadow_color, s.shadow_pen, pens, bordered && run_aa ? &g : nullptr,
                  s.border_size);
            shadow.x -= sx, shadow.y -= sy;
        }
        if (s.style & TEXTSTYLE_BORDER) stamp(b, border, s.border_color, s.border_pen, pens);
        if (colour_font && !pens) {
            // the font's own colours: drawn onto a bitmap, taken where the glyph covers
            // a failure ends the loop after the scratch plane that g may show is unlocked below
            qmBitmap *colours = alloc_bitmap(g.w, g.h, 0, nullptr);
            err = colours ? font_render(font, colours, ox, 0, run.bytes.data(), int(run.bytes.size()), 0,
                                        r->encoding, nullptr, 0)
                          : ERR_BITMAP;
            qmBitmapLock lock{};
            if (!err && lock_bitmap(colours, LOCK_READONLY, &lock)) {
                for (int row = 0; row < g.h; row++)
                    for (int col = 0; col < g.w; col++) {
                        const int64_t bx = g.x + col, by = g.y + row;
                        if (!g.row(row)[col] || bx < 0 || by < 0 || bx >= b.w || by >= b.h) continue;
                        const auto *src = reinterpret_cast<const uint32_t *>(
                            static_cast<uint8_t *>(lock.base) + int64_t(row) * lock.pixels_per_row * 4);
                        b.rgb_row(by)[bx] = src[col] & 0xFFFFFF;
                        b.cov_row(by)[bx] = 255;
                    }
                unlock_bitmap(&lock);
            }
            if (colours) free_bitmap(colours);
        } else {
            stamp(b, g, s.color, s.pen, pens);
        }
        if (view_token) unlock_plane(view_token);
    }
    if (scratch) free_alpha(scratch);
    if (err) return err;
    if (b.rgb) {
        if (!all_direct) paint_directs(b, directs);
        for (int row = 0; row < b.h; row++)
            if (all_direct)
                recolour<true, true>(b.cov_row(row), b.rgb_row(row), b.w, first_colour & 0xFFFFFF);
            else
                recolour<false, true>(b.cov_row(row), b.rgb_row(row), b.w, 0);
    }
    if (single) out->fill_colour = r->style.color;
    return make_handles(b, aa || alpha_colour || b.partial, out);
}

} // namespace

void text_image_free(qmTextImage *image) {
    free_image_parts(&image->bitmap, &image->mask, &image->alpha, &image->chunky, nullptr);
    qmos_free(image->palette);
    image->palette = nullptr;
}

int text_render_block(qmVmState *L, qmTextLayerStyle *r, int raw, const qmTextTarget &target, int record,
                      int print, qmTextImage *out) {
    *out = {};
    out->transparent_pen = -1;
    qmTextLayout layout;
    int err = text_layout(L, r, raw, target.palette, record, print, &layout);
    if (!err) err = draw_block(L, r, target, layout, out);
    if (!err && record) err = text_layout_commit(r, layout);
    r->tags_seen = layout.long_tags;
    if (err) text_image_free(out);
    return err;
}

void accumulate_plane(uint32_t *buffer, int bw, int bh, const uint8_t *plane, int w, int h, int x, int y) {
    for (int row = 0; row < h; row++) {
        const int by = y + row;
        if (by < 0 || by >= bh) continue;
        for (int col = 0; col < w; col++) {
            const int bx = x + col;
            if (bx >= 0 && bx < bw)
                buffer[size_t(by) * size_t(bw) + size_t(bx)] += plane[size_t(row) * size_t(w) + size_t(col)];
        }
    }
}

void store_accumulated_plane(uint8_t *plane, const uint32_t *buffer, int count, int opacity) {
    for (int i = 0; i < count; i++) {
        uint32_t v = std::min<uint32_t>(buffer[i], 255);
        if (opacity > 0 && v) v = v * uint32_t(255 - opacity) / 255;
        plane[i] = uint8_t(v);
    }
}

namespace {

// The sums of the (2b + 1)-wide windows along one row of w pixels: each of the w + 2b columns of the
// grown row gets the sum of the source pixels ending at it (covered(v) of each: the byte itself, or 1
// where it is nonzero).
template <typename Covered>
void window_sums(const uint8_t *src, int w, int b, Covered covered, uint32_t *out) {
    const int ow = w + 2 * b, k = 2 * b + 1;
    uint32_t sum = 0;
    for (int x = 0; x < ow; x++) {
        if (x < w) sum += covered(src[x]);
        if (x >= k && x - k < w) sum -= covered(src[x - k]);
        out[x] = sum;
    }
}

// Calls row_done(y, sums) for each of the (height + 2b) grown rows with the sums over the (2b + 1)-square
// box ending at each of its pixels. The columns keep running sums: a row's window sums are added as it
// enters the box and made again to be taken off as it leaves, so that nothing of the size of the
// plane is held beside it.
template <typename Covered, typename RowDone>
void box_sums(const uint8_t *plane, int w, int h, int stride, int b, Covered covered, RowDone row_done) {
    const int ow = w + 2 * b, oh = h + 2 * b, k = 2 * b + 1;
    std::vector<uint64_t> column(static_cast<size_t>(ow), 0);
    std::vector<uint32_t> row(static_cast<size_t>(ow));
    for (int y = 0; y < oh; y++) {
        if (y < h) {
            window_sums(plane + size_t(y) * size_t(stride), w, b, covered, row.data());
            for (int x = 0; x < ow; x++)
                column[size_t(x)] += row[size_t(x)];
        }
        if (y >= k && y - k < h) {
            window_sums(plane + size_t(y - k) * size_t(stride), w, b, covered, row.data());
            for (int x = 0; x < ow; x++)
                column[size_t(x)] -= row[size_t(x)];
        }
        row_done(y, column);
    }
}

} // namespace

// The sum over the box is the sum of every offset's copy: running sums give the same integers in time
// linear in the area, whatever the border size.
void stamp_edge_image(const uint8_t *coverage, int w, int h, int stride, int b, int opacity, uint8_t *out) {
    const int ow = w + 2 * b;
    const uint64_t k = uint64_t(2 * b + 1);
    std::vector<uint32_t> line(static_cast<size_t>(ow));
    box_sums(
        coverage, w, h, stride, b, [](uint8_t v) { return uint32_t(v); },
        [&](int y, const std::vector<uint64_t> &sums) {
            for (int x = 0; x < ow; x++)
                line[size_t(x)] = uint32_t(std::min<uint64_t>(sums[size_t(x)] / k, 255));
            store_accumulated_plane(out + size_t(y) * size_t(ow), line.data(), ow, opacity);
        });
}

// A pixel is covered when any pixel of its box is: the same running sums, counting covered pixels.
void stamp_dilated(const uint8_t *coverage, int w, int h, int stride, int b, uint8_t *out) {
    const int ow = w + 2 * b;
    box_sums(
        coverage, w, h, stride, b, [](uint8_t v) { return v ? 1u : 0u; },
        [&](int y, const std::vector<uint64_t> &counts) {
            uint8_t *dst = out + size_t(y) * size_t(ow);
            for (int x = 0; x < ow; x++)
                dst[x] = counts[size_t(x)] ? 255 : 0;
        });
}
