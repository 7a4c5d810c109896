// The two-pass colour quantizer: an exact pass for pictures with few colours, else a 5-6-5 bit
// histogram, a median cut into boxes, and a mapping pass through a lazily filled inverse colour map,
// with or without Floyd-Steinberg error diffusion (left to right on every row). Transparency travels
// as one pen after the colours.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/kernels_internal.h"
#include "imageops/imageops.h"

namespace {

// One cell for each 5-6-5 colour, 65,536 in all. The same table serves twice: first as pixel
// counts for the median cut, then, cleared, as the inverse map, where a cell holds its pen plus
// one and 0 means not filled yet.
constexpr int HIST_CELLS = 32 * 64 * 32;
constexpr uint32_t NO_COLOUR = 0xFFFFFFFFu;

// Red takes the top five bits, green the middle six, blue the low five, so 255, 128, 7 gives 31 <<
// 11 | 32 << 5 | 0 = 64512. Components must lie in 0..255, or the index leaves the table.
inline int cell_index(int r, int g, int b) {
    return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
}

// A block of histogram cells with inclusive bounds in cell units, not colour values. measure_box
// keeps volume and colours in step with the bounds, so it must run after every change to them.
struct Box {
    int r0, r1, g0, g1, b0, b1;
    int64_t volume;
    // Counts occupied cells, not pixels: a large flat area weighs no more here than a single dot.
    int64_t colours;
};

// The colours that pens map to. The arrays have 257 entries because the transparent colour is
// stored at index count, just past the candidates, and count may reach 256.
struct ColourMap {
    int count = 0;
    int r[257], g[257], b[257];
    // Marks the pens that the mapping pass gave to some pixel; the search for a free transparent
    // pen reads it.
    uint8_t used[256] = {};
};

// The source as the passes read it. The fields are copies, so that stores into the target's bytes
// cannot make the loops read them again.
struct Source {
    const qmQuantJob *j;
    const uint8_t *base, *mask, *alpha;
    const uint32_t *palette;
    // ppr counts pixels, while the mask and alpha strides count bytes.
    int bpp, format, sx, sy, ppr, mask_bpr, alpha_bpr;
    explicit Source(const qmQuantJob *job)
        : j(job), base(job->src), mask(job->mask), alpha(job->alpha), palette(job->src_palette),
          bpp(job->src_bytes_per_pixel), format(job->src_format), sx(job->src_x), sy(job->src_y),
          ppr(job->src_ppr), mask_bpr(job->mask_bpr), alpha_bpr(job->alpha_bpr) {}
    // The offset is built in pixels and scaled to bytes last; the 64-bit arithmetic keeps large
    // images from overflowing int.
    const uint8_t *row(int y) const { return base + ((int64_t(sy) + y) * ppr + sx) * bpp; }
    // The pixel as a value for the exact pass.
    uint32_t value(const uint8_t *p) const {
        // With a palette, two pens of equal colour give one value and so share one target pen;
        // without one, the pen number itself is the value.
        if (bpp == 1) return palette ? palette[*p] : *p;
        const uint32_t v = load_pixel_value(p, bpp);
        if (bpp < 4) return v;
        // The alpha byte is dropped, low or high by format, so that pixels differing only in it
        // count as one colour.
        return format == PIXFMT_BGRA32 || format == PIXFMT_RGBA32 ? v & 0xFFFFFF00u : v & 0x00FFFFFFu;
    }
    // Components in 0..255 for the histogram and mapping passes. Palette pixels without a palette
    // read as black.
    void rgb(const uint8_t *p, int *r, int *g, int *b) const {
        uint32_t c;
        switch (bpp) {
        case 1: c = palette ? palette[*p] : 0; break;
        case 2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            // The 5-6-5 fields are only shifted up, with no low bits filled in, so full white
            // comes out as 248, 252, 248.
            const uint32_t w = pix16_to_rgb565(format, v);
            *r = int(w >> 11) << 3, *g = int(w >> 5 & 63) << 2, *b = int(w & 31) << 3;
            return;
        }
        case 3:
            if (format == PIXFMT_BGR24)
                c = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
            else
                c = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            break;
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            c = gfxk::to_rgb(format, v);
        }
        }
        *r = int(c >> 16 & 255), *g = int(c >> 8 & 255), *b = int(c & 255);
    }
    // False when there is no mask, so callers can ask without testing for one.
    bool mask_clear(int x, int y) const {
        return mask && !gfxk::mask_bit(mask + int64_t(sy + y) * mask_bpr, sx + x);
    }
    int alpha_at(int x, int y) const { return alpha[int64_t(sy + y) * alpha_bpr + sx + x]; }
};

// --- the exact pass ---

// Distinct values in order of first appearance, each with its index; false as soon as there are more
// than limit. Open addressing over 1,024 slots (at most 256 values are kept).
struct ExactSet {
    // A separate flag marks a taken slot, because 0 (black) is a valid key.
    std::vector<uint8_t> used = std::vector<uint8_t>(1024, 0);
    std::vector<uint32_t> key = std::vector<uint32_t>(1024, 0);
    std::vector<int> index = std::vector<int>(1024, 0);
    std::vector<uint32_t> values;
    // Remembers the last value found, so runs of one colour skip the hash probe.
    uint32_t last = 0;
    int last_index = -1;
    // the value's index, or -1 when it would be one too many
    int find(uint32_t v, int limit) {
        if (last_index >= 0 && v == last) return last_index;
        // Multiplicative hash: the product wraps at 32 bits and its top ten bits pick one of the
        // 1,024 slots.
        uint32_t h = (v * 2654435761u) >> 22;
        // Linear probing that wraps at the end. It stops because at most 256 slots are ever taken,
        // so an empty one always exists.
        while (used[h] && key[h] != v)
            h = (h + 1) & 1023;
        if (!used[h]) {
            // A new value over the limit is refused before anything is stored, so the set stays
            // consistent.
            if (int(values.size()) >= limit) return -1;
            used[h] = 1, key[h] = v, index[h] = int(values.size());
            values.push_back(v);
        }
        last = v, last_index = index[h];
        return last_index;
    }
};

// Reads the whole rectangle, transparent pixels included, so their hidden colours count against
// the limit as well. In return, the writing loop that follows finds every value already in the
// set.
bool collect_exact(const Source &s, int limit, ExactSet &set) {
    const qmQuantJob *j = s.j;
    for (int y = 0; y < j->height; y++) {
        const uint8_t *p = s.row(y);
        for (int x = 0; x < j->width; x++, p += s.bpp)
            if (set.find(s.value(p), limit) < 0) return false;
    }
    return true;
}

// The first source of transparency present decides: an alpha channel hides the mask and the pen,
// and the pen counts only for one-byte pixels.
bool transparent_exact(const Source &s, const uint8_t *p, int x, int y) {
    const qmQuantJob *j = s.j;
    if (j->alpha) return s.alpha_at(x, y) != 255;
    if (s.mask_clear(x, y)) return true;
    return j->src_bytes_per_pixel == 1 && j->src_transparent_pen >= 0 && *p == j->src_transparent_pen;
}

// --- median cut ---

void measure_box(const uint16_t *hist, Box *b) {
    auto empty_r = [&](int r) {
        for (int g = b->g0; g <= b->g1; g++)
            for (int bl = b->b0; bl <= b->b1; bl++)
                if (hist[(r << 11) | (g << 5) | bl]) return false;
        return true;
    };
    auto empty_g = [&](int g) {
        for (int r = b->r0; r <= b->r1; r++)
            for (int bl = b->b0; bl <= b->b1; bl++)
                if (hist[(r << 11) | (g << 5) | bl]) return false;
        return true;
    };
    auto empty_b = [&](int bl) {
        for (int r = b->r0; r <= b->r1; r++)
            for (int g = b->g0; g <= b->g1; g++)
                if (hist[(r << 11) | (g << 5) | bl]) return false;
        return true;
    };
    while (b->r0 < b->r1 && empty_r(b->r0))
        b->r0++;
    while (b->r1 > b->r0 && empty_r(b->r1))
        b->r1--;
    while (b->g0 < b->g1 && empty_g(b->g0))
        b->g0++;
    while (b->g1 > b->g0 && empty_g(b->g1))
        b->g1--;
    while (b->b0 < b->b1 && empty_b(b->b0))
        b->b0++;
    while (b->b1 > b->b0 && empty_b(b->b1))
        b->b1--;
    // The edges are in colour units times the distance weights 2, 3 and 1: a red cell is 8 wide,
    // giving 16, a green one 4, giving 12, and a blue one 8, giving 8. The volume is the squared
    // diagonal, and 0 exactly when the box is one cell.
    const int64_t dr = int64_t(b->r1 - b->r0) * 16, dg = int64_t(b->g1 - b->g0) * 12,
                  db = int64_t(b->b1 - b->b0) * 8;
    b->volume = dr * dr + dg * dg + db * db;
    int64_t n = 0;
    for (int r = b->r0; r <= b->r1; r++)
        for (int g = b->g0; g <= b->g1; g++)
            for (int bl = b->b0; bl <= b->b1; bl++)
                if (hist[(r << 11) | (g << 5) | bl]) n++;
    b->colours = n;
}

// Splits boxes until there are wanted of them or none can be split, and returns how many there
// are, which can be fewer than asked for. It starts with one box even for an empty histogram, so
// the caller must not ask for 0.
int median_cut(const uint16_t *hist, std::vector<Box> &boxes, int wanted) {
    boxes.clear();
    boxes.push_back({0, 31, 0, 63, 0, 31, 0, 0});
    measure_box(hist, &boxes[0]);
    while (int(boxes.size()) < wanted) {
        Box *pick = nullptr;
        // The first half of the splits goes to the box with the most occupied cells, the rest to
        // the largest one. For 16 wanted, 1 to 8 boxes choose by cells and 9 to 15 by volume.
        if (int(boxes.size()) * 2 > wanted) {
            int64_t best = 0;
            for (Box &b : boxes)
                if (b.volume > best) best = b.volume, pick = &b;
        } else {
            int64_t best = 0;
            // A one-cell box has volume 0 and cannot be cut, so it is passed over here too.
            for (Box &b : boxes)
                if (b.colours > best && b.volume > 0) best = b.colours, pick = &b;
        }
        // Every box is down to one cell: the picture has fewer distinct cells than pens.
        if (!pick) break;
        const int64_t lr = int64_t(pick->r1 - pick->r0) * 16, lg = int64_t(pick->g1 - pick->g0) * 12,
                      lb = int64_t(pick->b1 - pick->b0) * 8;
        Box nb = *pick;
        // Cuts the longest weighted edge; blue must be strictly longest, and green wins a tie with
        // red.
        if (lb > lr && lb > lg) {
            const int m = (pick->b0 + pick->b1) / 2;
            pick->b1 = m, nb.b0 = m + 1;
        } else if (lg >= lr) {
            // The cut is at the middle of the range, not at a median of the pixels: green 10..13
            // becomes 10..11 and 12..13. Since measure_box left occupied cells at both ends,
            // neither half is empty.
            const int m = (pick->g0 + pick->g1) / 2;
            pick->g1 = m, nb.g0 = m + 1;
        } else {
            const int m = (pick->r0 + pick->r1) / 2;
            pick->r1 = m, nb.r0 = m + 1;
        }
        measure_box(hist, pick);
        measure_box(hist, &nb);
        // Appending can move the boxes and leave pick dangling, so it comes after the last use of
        // pick.
        boxes.push_back(nb);
    }
    return int(boxes.size());
}

// The mean of the cell centres weighted by their pixel counts, rounded to nearest. Two pixels in
// red cell 1 (centre 12) and one in cell 3 (centre 28) give (52 + 1) / 3 = 17.
void box_colour(const uint16_t *hist, const Box &b, int *R, int *G, int *B) {
    int64_t total = 0, rs = 0, gs = 0, bs = 0;
    for (int r = b.r0; r <= b.r1; r++)
        for (int g = b.g0; g <= b.g1; g++)
            for (int bl = b.b0; bl <= b.b1; bl++) {
                const int64_t c = hist[(r << 11) | (g << 5) | bl];
                if (!c) continue;
                total += c;
                rs += c * (r * 8 + 4), gs += c * (g * 4 + 2), bs += c * (bl * 8 + 4);
            }
    // Nothing was counted, as when every pixel is transparent: the one box becomes white.
    if (!total) {
        *R = *G = *B = 255;
        return;
    }
    *R = int((rs + total / 2) / total), *G = int((gs + total / 2) / total),
    *B = int((bs + total / 2) / total);
}

// --- the inverse map ---

bool avx2_paths() {
    const char *l = gfx_fast_path_level();
    return std::strcmp(l, "avx2") == 0 || std::strcmp(l, "avx512") == 0;
}

// The nearest candidate of each cell centre of a 4 x 8 x 4 block, eight cells per register: the
// candidates in their order, each taking the cells it is strictly nearer to, so that ties keep the
// first as the loop over candidates does. Distances fit 32 bits (at most 910,350).
__attribute__((target("avx2"))) void nearest_in_block_avx2(const ColourMap &cm, const int *cand, int nc,
                                                           int rmin, int gmin, int bmin, int32_t *best) {
    // Sixteen registers cover the 128 cells: register r * 4 + p holds green rows 2p and 2p + 1 of
    // red step r, four blue cells each.
    __m256i bd[16], bi[16];
    for (int v = 0; v < 16; v++)
        bd[v] = _mm256_set1_epi32(INT32_MAX), bi[v] = _mm256_setzero_si256();
    for (int k = 0; k < nc; k++) {
        const int i = cand[k];
        int32_t dr[4], dg[8], db[4];
        // Each axis is squared once per step, with the weights 2, 3 and 1 applied before squaring,
        // so the inner loops only add.
        for (int n = 0; n < 4; n++) {
            const int32_t r = (cm.r[i] - (rmin + n * 8)) * 2, b = cm.b[i] - (bmin + n * 8);
            dr[n] = r * r, db[n] = b * b;
        }
        for (int n = 0; n < 8; n++) {
            const int32_t g = (cm.g[i] - (gmin + n * 4)) * 3;
            dg[n] = g * g;
        }
        const __m256i blue = _mm256_setr_epi32(db[0], db[1], db[2], db[3], db[0], db[1], db[2], db[3]);
        const __m256i pen = _mm256_set1_epi32(i);
        for (int p = 0; p < 4; p++) {
            const __m256i gb =
                _mm256_add_epi32(_mm256_setr_epi32(dg[2 * p], dg[2 * p], dg[2 * p], dg[2 * p], dg[2 * p + 1],
                                                   dg[2 * p + 1], dg[2 * p + 1], dg[2 * p + 1]),
                                 blue);
            for (int r = 0; r < 4; r++) {
                const int v = r * 4 + p;
                const __m256i d = _mm256_add_epi32(gb, _mm256_set1_epi32(dr[r]));
                // Strictly greater: an equally near later pen does not replace the earlier one.
                const __m256i nearer = _mm256_cmpgt_epi32(bd[v], d);
                bd[v] = _mm256_blendv_epi8(bd[v], d, nearer);
                bi[v] = _mm256_blendv_epi8(bi[v], pen, nearer);
            }
        }
    }
    // Lane order gives best[red * 32 + green * 4 + blue], the layout the caller reads back. The
    // aligned store needs best on a 32-byte boundary.
    for (int v = 0; v < 16; v++)
        _mm256_store_si256(reinterpret_cast<__m256i *>(best + v * 8), bi[v]);
}

// The nearest and farthest squared distances, weighted 2, 3 and 1, from eight colours to a block
// spanning lo..hi on each axis: outside the span the nearest is the near edge and the farthest the far
// edge; inside, 0 and the farther edge.
struct BlockSpan {
    __m256i lo, hi;
};
// Adds one axis to both sums, so the caller must start mn and mx at zero and call it once per
// axis.
__attribute__((target("avx2"))) inline void span_distances(__m256i v, BlockSpan s, int scale, __m256i *mn,
                                                           __m256i *mx) {
    const __m256i k = _mm256_set1_epi32(scale);
    const __m256i below = _mm256_sub_epi32(s.lo, v), above = _mm256_sub_epi32(v, s.hi);
    // At most one of below and above is positive, and neither is inside the span. For 4..28, a
    // colour at 40 and scale 2, the near distance is 12 * 2 and the far one 36 * 2, adding 576 and
    // 5184.
    const __m256i a =
        _mm256_mullo_epi32(_mm256_max_epi32(_mm256_max_epi32(below, above), _mm256_setzero_si256()), k);
    const __m256i z = _mm256_mullo_epi32(
        _mm256_max_epi32(_mm256_abs_epi32(_mm256_sub_epi32(v, s.lo)), _mm256_abs_epi32(above)), k);
    *mn = _mm256_add_epi32(*mn, _mm256_mullo_epi32(a, a));
    *mx = _mm256_add_epi32(*mx, _mm256_mullo_epi32(z, z));
}

// fill_inverse_cells with the colours' distances to the block eight at a time (32 bits hold them) and
// the cells' nearest candidates by nearest_in_block_avx2.
__attribute__((target("avx2"))) void fill_inverse_cells_avx2(uint16_t *hist, const ColourMap &cm, int rc0,
                                                             int gc0, int bc0) {
    const int rmin = rc0 * 8 + 4, gmin = gc0 * 4 + 2, bmin = bc0 * 8 + 4;
    const BlockSpan rs = {_mm256_set1_epi32(rmin), _mm256_set1_epi32(rmin + 24)};
    const BlockSpan gs = {_mm256_set1_epi32(gmin), _mm256_set1_epi32(gmin + 28)};
    const BlockSpan bs = {_mm256_set1_epi32(bmin), _mm256_set1_epi32(bmin + 24)};
    // Stores go out in whole groups of eight, so the array must have room past the last colour and
    // be aligned.
    alignas(32) int32_t mind[264];
    __m256i minmax = _mm256_set1_epi32(INT32_MAX);
    const int n = cm.count;
    for (int i = 0; i < n; i += 8) {
        // past the colours, lanes repeat the last one, which changes no minimum
        alignas(32) int32_t r[8], g[8], b[8];
        for (int l = 0; l < 8; l++) {
            const int c = std::min(i + l, n - 1);
            r[l] = cm.r[c], g[l] = cm.g[c], b[l] = cm.b[c];
        }
        __m256i mn = _mm256_setzero_si256(), mx = _mm256_setzero_si256();
        span_distances(_mm256_load_si256(reinterpret_cast<const __m256i *>(r)), rs, 2, &mn, &mx);
        span_distances(_mm256_load_si256(reinterpret_cast<const __m256i *>(g)), gs, 3, &mn, &mx);
        span_distances(_mm256_load_si256(reinterpret_cast<const __m256i *>(b)), bs, 1, &mn, &mx);
        _mm256_store_si256(reinterpret_cast<__m256i *>(mind + i), mn);
        minmax = _mm256_min_epi32(minmax, mx);
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(lanes), minmax);
    // The smallest of the farthest distances: some colour is at least this near to every cell of
    // the block, so a colour whose nearest distance is greater can win no cell.
    const int32_t limit = *std::min_element(lanes, lanes + 8);
    int cand[256], nc = 0;
    for (int i = 0; i < n; i++)
        if (mind[i] <= limit) cand[nc++] = i;
    alignas(32) int32_t best[128];
    nearest_in_block_avx2(cm, cand, nc, rmin, gmin, bmin, best);
    for (int ri = 0; ri < 4; ri++)
        for (int gi = 0; gi < 8; gi++)
            for (int bi = 0; bi < 4; bi++)
                hist[((rc0 + ri) << 11) | ((gc0 + gi) << 5) | (bc0 + bi)] =
                    uint16_t(best[ri * 32 + gi * 4 + bi] + 1);
}

// Fills the whole 4 x 8 x 4 block of cells around the colour, since neighbouring colours tend to
// be asked for next. Colours that cannot win anywhere in the block are dropped first, then each
// cell centre takes the nearest of the rest.
void fill_inverse_cells(uint16_t *hist, const ColourMap &cm, int r, int g, int b) {
    // Rounds down to the block's first cell; a block spans 32 values on each axis. For 100, 100,
    // 100 the first cells are 12, 24 and 12, and the centres run over 100..124, 98..126 and
    // 100..124.
    const int rc0 = (r >> 3) & ~3, gc0 = (g >> 2) & ~7, bc0 = (b >> 3) & ~3;
    const int rmin = rc0 * 8 + 4, rmax = (rc0 + 3) * 8 + 4;
    const int gmin = gc0 * 4 + 2, gmax = (gc0 + 7) * 4 + 2;
    const int bmin = bc0 * 8 + 4, bmax = (bc0 + 3) * 8 + 4;
    // Adds one axis to the nearest and farthest squared distances. Signs do not matter, as both
    // are squared.
    auto axis = [](int v, int lo, int hi, int scale, int64_t *mn, int64_t *mx) {
        int64_t a, z;
        if (v < lo) {
            a = int64_t(v - lo) * scale, z = int64_t(v - hi) * scale;
        } else if (v > hi) {
            a = int64_t(v - hi) * scale, z = int64_t(v - lo) * scale;
        } else {
            a = 0;
            z = std::max(std::abs(v - lo), std::abs(v - hi)) * int64_t(scale);
        }
        *mn += a * a, *mx += z * z;
    };
    if (avx2_paths()) {
        fill_inverse_cells_avx2(hist, cm, rc0, gc0, bc0);
        return;
    }
    int64_t mind[256], minmax = INT64_MAX;
    for (int i = 0; i < cm.count; i++) {
        int64_t mn = 0, mx = 0;
        axis(cm.r[i], rmin, rmax, 2, &mn, &mx);
        axis(cm.g[i], gmin, gmax, 3, &mn, &mx);
        axis(cm.b[i], bmin, bmax, 1, &mn, &mx);
        mind[i] = mn;
        minmax = std::min(minmax, mx);
    }
    int cand[256], nc = 0;
    // Equality is kept, so a colour that only ties stays in the running and the lowest pen still
    // wins.
    for (int i = 0; i < cm.count; i++)
        if (mind[i] <= minmax) cand[nc++] = i;
    for (int ri = 0; ri < 4; ri++)
        for (int gi = 0; gi < 8; gi++)
            for (int bi = 0; bi < 4; bi++) {
                const int cr = rmin + ri * 8, cg = gmin + gi * 4, cb = bmin + bi * 8;
                int best = 0;
                int64_t bd = INT64_MAX;
                for (int k = 0; k < nc; k++) {
                    const int i = cand[k];
                    const int64_t dr = int64_t(cm.r[i] - cr) * 2, dg = int64_t(cm.g[i] - cg) * 3,
                                  db = int64_t(cm.b[i] - cb);
                    const int64_t d = dr * dr + dg * dg + db * db;
                    // Strictly less, with candidates in ascending order, so ties go to the lowest
                    // pen.
                    if (d < bd) bd = d, best = i;
                }
                hist[((rc0 + ri) << 11) | ((gc0 + gi) << 5) | (bc0 + bi)] = uint16_t(best + 1);
            }
}

// The pen nearest to the centre of the colour's cell, not to the colour itself, so all colours of
// one cell share a pen. The map must hold at least one colour and must not change once cells are
// filled, because filled cells are not computed again.
inline int lookup(uint16_t *hist, const ColourMap &cm, int r, int g, int b) {
    uint16_t &cell = hist[cell_index(r, g, b)];
    if (!cell) fill_inverse_cells(hist, cm, r, g, b);
    // cell refers into the table just filled, so it now holds the pen plus one.
    return cell - 1;
}

// Softens the error passed on by dithering: up to 15 it is kept, from 16 to 47 it grows at half
// the rate, and beyond that it stays at 32. So 10 stays 10, 30 becomes 23 and -100 becomes -32.
int error_limit(int e) {
    const int a = std::abs(e);
    const int v = a < 16 ? a : a < 48 ? 16 + (a - 16) / 2 : 32;
    return e < 0 ? -v : v;
}

// --- the closest pair of a full palette ---

void merge_closest(const qmQuantJob *j, const ColourMap &cm, int n, int *freed) {
    int64_t best = 100000;
    int bm = -1, bu = -1;
    for (int m = 0; m < n; m++)
        for (int u = 0; u < n; u++) {
            if (m == u) continue;
            const int64_t r = (int64_t(cm.r[m]) + cm.r[u]) >> 1;
            const int64_t dr = cm.r[m] - cm.r[u], dg = cm.g[m] - cm.g[u], db = cm.b[m] - cm.b[u];
            // A squared distance weighted by the mean red: red counts about 2 to 3 times, blue 3
            // to 2 times and green 4 times.
            const int64_t q = ((db * db * (767 - r)) >> 8) + ((dr * dr * (r + 512)) >> 8) + dg * dg * 4;
            const int64_t d = int64_t(std::sqrt(double(q)));
            // The roots are truncated and only a smaller one replaces the best, so among equals
            // the first pair wins. As the distance is symmetric, that makes the lower pen of the
            // pair the one freed.
            if (d < best) best = d, bm = m, bu = u;
        }
    if (bm < 0) return;
    for (int y = 0; y < j->height; y++) {
        uint8_t *t = j->dst + int64_t(j->dst_y + y) * j->dst_bpr + j->dst_x;
        for (int x = 0; x < j->width; x++)
            if (t[x] == bm) t[x] = uint8_t(bu);
    }
    *freed = bm;
}

// Tries the exact pass unless a palette is given, else builds or loads the colours, maps the
// pixels and settles the palette, the count and the transparent pen. False means out of work
// memory.
bool run_quantizer(qmQuantJob *j) {
    const Source s{j};
    const int W = j->width, H = j->height;
    const bool transparency = j->mask || j->alpha || j->src_transparent_pen >= 0;
    const int n = *j->count;
    const bool truecolour = j->src_bytes_per_pixel > 1;
    j->transparent_pen = -1;

    if (!j->palette_given) {
        // One entry is held back for a reserved or transparent pen, so 16 colours with a mask
        // leave 15 for the picture. Drawing onto existing pixels holds none back.
        int limit = n - ((j->reserve_pen || transparency) && !j->draw_onto ? 1 : 0);
        // transparent pixels take the pen after the colours: it must be a pen
        if (transparency) limit = std::min(limit, 255);
        ExactSet set;
        // On failure the partly filled set is dropped and nothing has been written to the target
        // yet.
        if (collect_exact(s, limit, set)) {
            const std::vector<uint32_t> &values = set.values;
            const int nv = int(values.size());
            for (int y = 0; y < H; y++) {
                const uint8_t *p = s.row(y);
                uint8_t *t = j->dst + int64_t(j->dst_y + y) * j->dst_bpr + j->dst_x;
                for (int x = 0; x < W; x++, p += s.bpp)
                    t[x] = uint8_t(transparent_exact(s, p, x, y) ? nv : set.find(s.value(p), 256));
            }
            for (int i = 0; i < nv; i++)
                j->palette[i] =
                    j->src_bytes_per_pixel == 1 ? values[i] : pixel_to_rgb(values[i], j->src_format, 0);
            // The reserved pen is the entry just after the colours and is included in the count.
            if (j->reserve_pen) {
                *j->count = nv + 1;
            } else if (transparency) {
                // Masking drops the top byte, so with no transparent colour set the entry becomes
                // white.
                if (nv < 256) j->palette[nv] = j->transparent_colour & 0xFFFFFF;
                j->transparent_pen = nv;
                *j->count = nv + 1;
            } else {
                *j->count = nv;
            }
            j->done = 1;
            return true;
        }
    }

    // A given palette with a transparent source pen: all entries take part as colours, and the
    // transparent pen is chosen from them after the mapping.
    const bool given_keyed = j->palette_given && j->src_transparent_pen >= 0 && !j->pen_swapped;
    int ncol = n;
    // Otherwise the last entry is kept for the transparent or reserved pen: 16 entries map to 15
    // colours, and pen 15 is the extra one.
    if ((j->transparent_colour != NO_COLOUR || j->reserve_pen) && !given_keyed) ncol--;
    ncol = std::clamp(ncol, 0, 256);

    // the passes' settings as locals: stores into the target's bytes could alias the job's fields
    const uint32_t tcol = j->transparent_colour;
    const int jlevel = j->level, draw_colour = j->draw_colour, dither = j->dither, draw_onto = j->draw_onto;
    const int threshold = j->alpha_threshold, stp = j->src_transparent_pen;
    const bool has_alpha = j->alpha != nullptr, has_mask = j->mask != nullptr;
    const uint32_t *palette = j->palette;
    uint8_t *const dst = j->dst;
    const int dst_x = j->dst_x, dst_y = j->dst_y, dst_bpr = j->dst_bpr;
    // the fast paths' case: 32-bit pixels, every one opaque, mapped without dither or level
    const bool plain_words = s.bpp == 4 && !has_alpha && !has_mask && tcol == NO_COLOUR &&
                             std::strcmp(gfx_fast_path_level(), "generic") != 0;
    // The table must start zeroed, both for counting and, with a given palette, as an inverse map
    // with no cell filled.
    std::unique_ptr<uint16_t[]> hist(new (std::nothrow) uint16_t[HIST_CELLS]());
    std::unique_ptr<ColourMap> cm(new (std::nothrow) ColourMap());
    if (!hist || !cm) return false;
    if (j->palette_given) {
        for (int i = 0; i < ncol; i++) {
            const uint32_t c = j->palette[i];
            cm->r[i] = int(c >> 16 & 255), cm->g[i] = int(c >> 8 & 255), cm->b[i] = int(c & 255);
        }
        cm->count = ncol;
    } else if (plain_words) {
        // The format reaches the lambda as a type, so the conversion in the loop works with a
        // compile-time constant.
        gfxk::with_rgb_format(s.format, [&](auto format) {
            for (int y = 0; y < H; y++) {
                const uint8_t *p = s.row(y);
                for (int x = 0; x < W; x++) {
                    uint32_t v;
                    std::memcpy(&v, p + int64_t(x) * 4, 4);
                    const uint32_t c = gfxk::to_rgb(decltype(format)::value, v);
                    uint16_t &cell = hist[cell_index(int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255))];
                    // The count stops at 65535, because wrapping to 0 would make a busy cell look
                    // empty to the median cut.
                    if (cell < 65535) cell++;
                }
            }
        });
    }
    if (!j->palette_given && !plain_words) {
        for (int y = 0; y < H; y++) {
            const uint8_t *p = s.row(y);
            for (int x = 0; x < W; x++, p += s.bpp) {
                int r, g, b;
                s.rgb(p, &r, &g, &b);
                if (has_alpha) {
                    // Only fully opaque pixels shape the palette, even where the mapping pass will
                    // draw partly transparent ones.
                    if (s.alpha_at(x, y) != 255) continue;
                } else if (has_mask) {
                    if (s.mask_clear(x, y)) continue;
                } else if (tcol != NO_COLOUR && uint32_t(r << 16 | g << 8 | b) == (tcol & 0xFFFFFF)) {
                    continue;
                }
                uint16_t &c = hist[cell_index(r, g, b)];
                if (c < 65535) c++;
            }
        }
    }
    if (!j->palette_given) {
        std::vector<Box> boxes;
        boxes.reserve(size_t(std::max(ncol, 1)));
        const int nb = ncol > 0 ? median_cut(hist.get(), boxes, ncol) : 0;
        for (int i = 0; i < nb; i++)
            box_colour(hist.get(), boxes[size_t(i)], &cm->r[i], &cm->g[i], &cm->b[i]);
        cm->count = nb;
        // The counts are finished with. Any left over would be read by lookup as pens.
        std::fill_n(hist.get(), HIST_CELLS, uint16_t(0));
    }
    // Stored past the last candidate: it reaches the palette later, but no pixel is matched to it.
    if (tcol != NO_COLOUR && !given_keyed) {
        const uint32_t t = tcol;
        cm->r[cm->count] = int(t >> 16 & 255), cm->g[cm->count] = int(t >> 8 & 255),
        cm->b[cm->count] = int(t & 255);
    }
    const int tpen = cm->count; // the pen transparent pixels get during the pass

    // the mapping pass
    std::vector<int16_t> err;
    // One row of errors per channel, in sixteenths. Slot x + 1 belongs to column x; the extra slot
    // at the left takes what the first pixel sends down and left.
    if (dither) err.assign(size_t(W + 2) * 3, 0);
    // The colour of a pen already in the target, for blending: from the map if the pen is one of
    // its colours, else from the job's palette.
    auto old_colour = [&](int pen, int *r, int *g, int *b) {
        uint32_t c;
        if (pen < cm->count)
            c = uint32_t(cm->r[pen]) << 16 | uint32_t(cm->g[pen]) << 8 | uint32_t(cm->b[pen]);
        else
            c = palette[pen];
        *r = int(c >> 16 & 255), *g = int(c >> 8 & 255), *b = int(c & 255);
    };
    // Level 255 counts as opaque, like no level at all. Then nothing is skipped, blended or
    // diffused, and each pixel is a single lookup.
    const bool plain_map = plain_words && !dither && (jlevel < 0 || jlevel == 255) && cm->count > 0;
    if (plain_map) {
        gfxk::with_rgb_format(s.format, [&](auto format) {
            for (int y = 0; y < H; y++) {
                const uint8_t *p = s.row(y);
                uint8_t *t = dst + int64_t(dst_y + y) * dst_bpr + dst_x;
                for (int x = 0; x < W; x++) {
                    uint32_t v;
                    std::memcpy(&v, p + int64_t(x) * 4, 4);
                    const uint32_t c = gfxk::to_rgb(decltype(format)::value, v);
                    const int pen =
                        lookup(hist.get(), *cm, int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255));
                    t[x] = uint8_t(pen);
                    cm->used[pen] = 1;
                }
            }
        });
    }
    // Runs no rows when the plain loop above has done the work.
    for (int y = 0; y < (plain_map ? 0 : H); y++) {
        const uint8_t *p = s.row(y);
        uint8_t *t = dst + int64_t(dst_y + y) * dst_bpr + dst_x;
        // run is the error for the next pixel to the right; carry and below gather what the next
        // row gets at the previous and the current column. They restart on each row, so no error
        // wraps round the edge.
        int run[3] = {}, carry[3] = {}, below[3] = {};
        for (int x = 0; x < W; x++, p += s.bpp) {
            bool transparent = false, keep = false;
            int level = jlevel;
            if (has_alpha && truecolour) {
                const int a = s.alpha_at(x, y);
                // Drawing onto a target scales the level by alpha: level 128 with alpha 64 gives
                // 32. At 0 the target pixel stays, and at 255 the job's level applies unchanged.
                if (draw_onto) {
                    if (a == 0)
                        keep = true;
                    else if (a != 255)
                        level = jlevel < 0 ? a : jlevel * a / 255;
                } else if (a <= threshold) {
                    transparent = true;
                }
            } else if (truecolour) {
                if (has_mask)
                    transparent = s.mask_clear(x, y);
                else if (tcol != NO_COLOUR) {
                    int r, g, b;
                    s.rgb(p, &r, &g, &b);
                    transparent = uint32_t(r << 16 | g << 8 | b) == (tcol & 0xFFFFFF);
                }
            } else if (draw_colour < 0) {
                // A palette source is transparent at its own transparent pen or where the mask is
                // clear.
                transparent = (stp >= 0 && *p == stp) || s.mask_clear(x, y);
            } else {
                // With a draw colour the bytes are coverage, not pens, so the transparent pen is
                // not compared.
                transparent = s.mask_clear(x, y);
            }
            // Drawing onto a target leaves its pixel alone instead of writing the transparent pen.
            if (transparent && draw_onto) keep = true;
            if (transparent || keep) {
                if (!keep) t[x] = uint8_t(tpen);
                if (dither) {
                    // no error crosses a transparent pixel
                    for (int c = 0; c < 3; c++)
                        err[size_t(x) * 3 + c] = 0, run[c] = carry[c] = below[c] = 0;
                }
                continue;
            }
            int r, g, b;
            // The byte says how strongly the draw colour covers: with level 128 a value of 51
            // gives 25. No level counts as 255.
            if (!truecolour && draw_colour >= 0) {
                const int v = *p;
                const int base = level < 0 ? 255 : level;
                level = base * v / 255;
                const uint32_t dc = uint32_t(draw_colour);
                r = int(dc >> 16 & 255), g = int(dc >> 8 & 255), b = int(dc & 255);
            } else {
                s.rgb(p, &r, &g, &b);
            }
            // The shift divides by 256, so 255 would fall just short of the new colour and is left
            // out as opaque. Old 200, new 100 and level 128 give 200 - 50 = 150. The target pixel
            // is read here, before its new pen is stored.
            if (level >= 0 && level != 255) {
                int orr, og, ob;
                old_colour(t[x], &orr, &og, &ob);
                r = orr + (((r - orr) * level) >> 8);
                g = og + (((g - og) * level) >> 8);
                b = ob + (((b - ob) * level) >> 8);
            }
            int pen;
            if (!dither) {
                pen = cm->count ? lookup(hist.get(), *cm, r, g, b) : 0;
            } else {
                int comp[3] = {r, g, b};
                for (int c = 0; c < 3; c++) {
                    // Adds the share from the left and the share from the row above, then rounds
                    // from sixteenths: an error of 20 on the left arrives as (140 + 8) >> 4 = 9.
                    const int e = (run[c] + err[size_t(x + 1) * 3 + c] + 8) >> 4;
                    // The final clamp keeps the component in 0..255, which the cell index
                    // requires.
                    comp[c] = std::clamp(comp[c] + error_limit(std::clamp(e, -255, 255)), 0, 255);
                }
                pen = cm->count ? lookup(hist.get(), *cm, comp[0], comp[1], comp[2]) : 0;
                const int mapc[3] = {cm->r[pen], cm->g[pen], cm->b[pen]};
                for (int c = 0; c < 3; c++) {
                    // Measured from the adjusted colour, so error not yet made up travels on. Its
                    // sixteenths go 7 right, 3 down left, 5 down and 1 down right.
                    const int e = comp[c] - mapc[c];
                    // Slot x was read one pixel ago, so it can now take the finished sum for the
                    // next row; that is why a single row is enough.
                    err[size_t(x) * 3 + c] = int16_t(carry[c] + 3 * e);
                    carry[c] = below[c] + 5 * e;
                    below[c] = e;
                    run[c] = 7 * e;
                }
            }
            t[x] = uint8_t(pen);
            cm->used[pen] = 1;
        }
        // The last column has no right neighbour to complete its sum, so its carry is stored here.
        if (dither)
            for (int c = 0; c < 3; c++)
                err[size_t(W) * 3 + c] = int16_t(carry[c]);
    }

    int count = cm->count;
    if (!given_keyed) {
        // The transparent pen follows the colours, and its colour was put in that slot of the map
        // before the pass.
        if (j->transparent_colour != NO_COLOUR) {
            j->transparent_pen = count;
            count++;
        } else if (j->reserve_pen) {
            count++;
        }
        // The loop may go one past the colours, to the extra pen's slot. A reserved pen with no
        // transparent colour gets the zeros the map was created with, which is black.
        const int written = std::min(count, 256);
        for (int i = 0; i < written && i <= cm->count; i++)
            j->palette[i] = uint32_t(cm->r[i]) << 16 | uint32_t(cm->g[i]) << 8 | uint32_t(cm->b[i]);
    } else {
        for (int i = 0; i < cm->count; i++)
            j->palette[i] = uint32_t(cm->r[i]) << 16 | uint32_t(cm->g[i]) << 8 | uint32_t(cm->b[i]);
        if (!j->draw_onto) {
            int freed = -1;
            // The first pen that no pixel was mapped to can become transparent without changing
            // the picture.
            for (int i = 0; i < count && freed < 0; i++)
                if (!cm->used[i]) freed = i;
            if (freed < 0) {
                // A palette of two gives up pen 0; a larger one merges its two closest colours.
                if (count == 2)
                    freed = 0;
                else
                    merge_closest(j, *cm, count, &freed);
            }
            j->transparent_pen = freed;
            // The pass wrote a provisional pen for transparent pixels, one past the colours, so
            // they are found again by their source pen and given the final one. This must follow
            // the merge, which decides the pen.
            if (freed >= 0 && j->src_bytes_per_pixel == 1)
                for (int y = 0; y < H; y++) {
                    const uint8_t *p = s.row(y);
                    uint8_t *t = j->dst + int64_t(j->dst_y + y) * j->dst_bpr + j->dst_x;
                    for (int x = 0; x < W; x++)
                        if (p[x] == j->src_transparent_pen) t[x] = uint8_t(freed);
                }
        }
    }
    *j->count = count;
    j->done = 1;
    return true;
}

} // namespace

// Runs the job and reports through done. It is cleared first, and both a false result and a failed
// allocation leave it 0. The work memory is allocated before the first store into the target, so
// running out leaves the target pixels as they were.
void quantize_pixels(qmQuantJob *job) {
    job->done = 0;
    try {
        if (!run_quantizer(job)) job->done = 0;
    } catch (const std::bad_alloc &) {
        job->done = 0;
    }
}
