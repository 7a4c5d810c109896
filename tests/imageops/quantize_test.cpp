// The palette remapper and its quantizer: the exact pass, the median cut against libjpeg-turbo's
// two-pass quantizer, Floyd-Steinberg against a reference written from the weights, transparency
// (partial alpha, thresholds, wanted pens, merging the closest pair), the entry points' refusals and
// the write-back of reduced colours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "image_helpers.h"
#include "imageops/imageops.h"
#include "jpeg_oracle.h"
#include "os/qmos.h"

using namespace imgtest;

namespace {

// remap_to_palette over a compact buffer of 32-bit pixels (format 10) into pens.
struct Remap {
    // One pen per pixel, rows compact.
    std::vector<uint8_t> pens;
    uint32_t palette[256] = {};
    // count goes in as the limit and comes back as the number of pens in use. tp starts at -2
    // because -1 is a real answer, no transparent pen; rc is 1 after a successful remap.
    int count = 0, tp = -2, rc = 0;
    // The whole run happens in the constructor, so a test only reads the fields afterwards. arg is
    // the colour for the transparent pen's palette entry, or -1 for none; wanted is the pen that
    // should become transparent, or -1 for no wish.
    Remap(const std::vector<uint32_t> &px, int w, int h, int count_in, int flags, int arg = -1,
          int wanted = -1, qmBitmap *mask = nullptr, qmBitmap *alpha = nullptr, int threshold = -1) {
        // A pixel the remapper skips keeps 0xEE and fails a comparison with small pens, where a
        // zero would pass for pen 0.
        pens.assign(size_t(w) * h, 0xEE);
        count = count_in;
        // The pixels carry their own colours, hence no source palette and -1 as source pen; w
        // stands for both row lengths as neither buffer has padding.
        rc = remap_to_palette(px.data(), nullptr, -1, PIXFMT_ARGB32, 4, 0, 0, pens.data(), 0, 0, w, h, w, w,
                              palette, wanted, mask, alpha, &count, arg, flags, &tp, threshold);
    }
};

// A smooth picture with noise: far more than 256 colours.
std::vector<uint8_t> photo_rgb(int w, int h) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    // The fixed seed gives the same picture in every run, so a mismatch can be reproduced.
    std::mt19937 rng(7);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *p = &rgb[(size_t(y) * w + x) * 3];
            p[0] = uint8_t(std::clamp(int(128 + 100 * std::sin(x * 0.07) + rng() % 20), 0, 255));
            // Clamping has to come before the cast: with w = 96 the last column gives 252 and
            // noise of up to 15 would pass 255 and wrap round to dark.
            p[1] = uint8_t(std::clamp(int(x * 255 / w + rng() % 16), 0, 255));
            p[2] = uint8_t(std::clamp(int(y * 255 / h + 40 * std::cos((x + y) * 0.05)), 0, 255));
        }
    return rgb;
}

TEST(Quantizer, FewColoursComeOutExactlyInOrderOfFirstAppearance) {
    // The second and fifth pixels differ in the top byte only and still share pen 1, so that byte
    // plays no part in telling colours apart here.
    const std::vector<uint32_t> px = {0xFF00FF00, 0xFF0000FF, 0xFF00FF00, 0xFFABCDEF, 0x000000FF, 0xFFABCDEF};
    // Dithering is requested but changes nothing, as each pixel finds its own colour and leaves no
    // error to spread.
    Remap r(px, 3, 2, 256, REMAP_DITHER);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.tp, -1);
    EXPECT_EQ(r.pens, (std::vector<uint8_t>{0, 1, 0, 2, 1, 2}));
    EXPECT_EQ(r.palette[0], 0x0000FF00u);
    EXPECT_EQ(r.palette[1], 0x000000FFu);
    EXPECT_EQ(r.palette[2], 0x00ABCDEFu);
    // with a mask the limit drops by one and masked pixels take the pen after the colours
    qmBitmap *mask = alloc_mask(nullptr, 3, 2, 1, nullptr, 0);
    plane_set(mask, {1, 1, 1, 1, 1, 0});
    // Limit 4 leaves three pens for the picture, which has just three colours, so the exact pass
    // still succeeds; arg then becomes the palette entry of pen 3.
    Remap m(px, 3, 2, 4, 0, 0x123456, -1, mask);
    EXPECT_EQ(m.count, 4);
    EXPECT_EQ(m.tp, 3);
    EXPECT_EQ(m.pens[5], 3);
    EXPECT_EQ(m.palette[3], 0x123456u);
    free_mask(mask);
}

// Compares the palette entry by entry and then the pens, so the order of the colours has to agree
// with libjpeg-turbo's and not just the set of them.
TEST(Quantizer, UnditheredPhotoEqualsLibjpegTwoPassQuantizer) {
    const int W = 96, H = 64;
    const std::vector<uint8_t> jpeg = jpeg_oracle::encode(photo_rgb(W, H), W, H);
    std::vector<uint8_t> rgb, pens;
    std::vector<uint32_t> colormap;
    // The remapper must start from the decoded samples and not from photo_rgb's, because JPEG is
    // lossy and libjpeg's quantizer sees the decoded ones.
    jpeg_oracle::decode(jpeg, false, rgb);
    jpeg_oracle::decode(jpeg, true, pens, &colormap);
    std::vector<uint32_t> px(size_t(W) * H);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = 0xFF000000u | uint32_t(rgb[i * 3]) << 16 | uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
    Remap r(px, W, H, 256, 0);
    ASSERT_EQ(r.rc, 1);
    // The sizes must agree first, since the colour map's length drives the loop over the palette
    // below.
    ASSERT_EQ(r.count, int(colormap.size()));
    for (size_t i = 0; i < colormap.size(); i++)
        ASSERT_EQ(r.palette[i], colormap[i]) << "entry " << i;
    for (size_t i = 0; i < pens.size(); i++)
        ASSERT_EQ(r.pens[i], pens[i]) << "pixel " << i;
}

// Damps a diffused error: up to 15 it passes unchanged, from 16 to 47 it grows at half the rate,
// and from 48 on it stays at 32. So 40 gives 16 + 12 = 28 and -100 gives -32.
int limit(int e) {
    const int a = std::abs(e), v = a < 16 ? a : a < 48 ? 16 + (a - 16) / 2 : 32;
    return e < 0 ? -v : v;
}

// Recomputes the dithering pixel by pixel beside the remapper's pens. The reference feeds on its
// own errors, so one wrong step would shift the pixels after it; the assertion therefore stops at
// the first difference.
TEST(Quantizer, DitheredGreyRampEqualsFloydSteinbergReference) {
    const int W = 37, H = 9;
    std::vector<uint32_t> px(W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // Each row starts 3 brighter and wraps at 256: in row 1 the last column is 255 + 3 =
            // 258, which becomes 2. This puts a hard edge into the ramp.
            const int g = (x * 255 / (W - 1) + y * 3) & 255;
            px[y * W + x] = uint32_t(g) * 0x010101u;
        }
    // This first run just sets up the buffers; palette, count and rc are replaced before the call
    // under test, which takes black and white as a given palette.
    Remap r(px, W, H, 2, 0, 0, -1);
    r.palette[0] = 0x000000, r.palette[1] = 0xFFFFFF;
    r.count = 2;
    r.rc = remap_to_palette(px.data(), nullptr, -1, PIXFMT_ARGB32, 4, 0, 0, r.pens.data(), 0, 0, W, H, W, W,
                            r.palette, -1, nullptr, nullptr, &r.count, -1, REMAP_DITHER | REMAP_PALETTE_GIVEN,
                            &r.tp, -1);
    ASSERT_EQ(r.rc, 1);
    // errors in sixteenths spread 7 right, 3 below left, 5 below, 1 below right; every row left to right
    std::vector<int> acc((W + 2) * (H + 1), 0);
    // Column -1, column W and row H exist only to catch errors pushed over the border. They are
    // not read back, so the right edge does not leak into the next row's first pixel.
    auto at = [&](int x, int y) -> int & { return acc[size_t(y) * (W + 2) + x + 1]; };
    int dithered_pens = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int g = int(px[y * W + x] & 255);
            // Adding 8 before the shift rounds sixteenths to the nearest whole. An error of 40 at
            // the left neighbour stores 280 here: 288 >> 4 is 18, and limit makes it 17.
            const int v = std::clamp(g + limit(std::clamp((at(x, y) + 8) >> 4, -255, 255)), 0, 255);
            // nearest of black and white to the centre of v's cell, by weights 2, 3, 1
            const int cr = (v >> 3) * 8 + 4, cg = (v >> 2) * 4 + 2;
            const int dk = 4 * cr * cr + 9 * cg * cg + cr * cr;
            const int dw =
                4 * (255 - cr) * (255 - cr) + 9 * (255 - cg) * (255 - cg) + (255 - cr) * (255 - cr);
            const int pen = dw < dk ? 1 : 0;
            // The pen is chosen from the cell's centre but the error is measured from v itself:
            // 130 drawn white leaves -125.
            const int e = v - (pen ? 255 : 0);
            at(x + 1, y) += 7 * e, at(x - 1, y + 1) += 3 * e, at(x, y + 1) += 5 * e, at(x + 1, y + 1) += e;
            ASSERT_EQ(r.pens[y * W + x], pen) << x << "," << y;
            dithered_pens += pen;
        }
    // Both pens must be well used, 84 to 248 white pixels of 333; a nearly one-coloured result
    // would test little of the diffusion.
    EXPECT_GT(dithered_pens, W * H / 4);
    EXPECT_LT(dithered_pens, W * H * 3 / 4);
}

// Many colours, so that the exact pass gives up.
std::vector<uint32_t> colourful(int n) {
    std::vector<uint32_t> px(n);
    for (int i = 0; i < n; i++)
        px[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
    return px;
}

TEST(Quantizer, OnlyPartialAlphaGivesAnEmptyHistogram) {
    const int W = 16, H = 4;
    qmBitmap *alpha = alloc_alpha(W, H, 0, nullptr, 0);
    // 200 is neither clear nor opaque, and such pixels add nothing to the histogram: the 64
    // distinct colours leave no trace in the palette.
    plane_set(alpha, std::vector<uint8_t>(W * H, 200));
    Remap r(colourful(W * H), W, H, 4, 0, -1, -1, nullptr, alpha);
    ASSERT_EQ(r.rc, 1);
    // one box only (nothing to split), white; the transparent colour 0 after it
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(r.palette[0], 0x00FFFFFFu);
    EXPECT_EQ(r.palette[1], 0u);
    // alpha 200 is above the threshold: every pixel maps to the white box
    for (uint8_t p : r.pens)
        EXPECT_EQ(p, 0);
    free_alpha(alpha);
}

TEST(Quantizer, AlphaThresholdAndRawBuffers) {
    const int W = 8, H = 1;
    std::vector<uint32_t> raw = colourful(W);
    // The two alphas sit on either side of the default threshold that -1 selects: 128 is still
    // transparent, 129 is opaque.
    for (int i = 0; i < W; i++)
        raw[i] |= uint32_t(i < 4 ? 128 : 129) << 24;
    qmBitmap *out = nullptr;
    int tp = -2;
    qmQuantizeRequest q = {};
    // With raw set and no bitmap, alpha is taken from the top byte of the words.
    q.raw = raw.data(), q.raw_depth = 32, q.width = W, q.height = H, q.count = 4, q.transparent_colour = -1;
    q.wanted_pen = -1, q.src_transparent_pen = -1, q.out_pens = &out, q.out_transparent_pen = &tp;
    q.alpha_threshold = -1;
    ASSERT_EQ(quantize_to_palette_bitmap(&q), 0);
    ASSERT_TRUE(out);
    const std::vector<uint8_t> pens = plane_get(out);
    EXPECT_GE(tp, 0);
    for (int i = 0; i < W; i++)
        EXPECT_EQ(pens[i] == tp, i < 4) << i;
    free_chunky(out);
    // refused requests
    struct Bad {
        const char *name;
        void (*change)(qmQuantizeRequest *);
    };
    const Bad bad[] = {
        {"raw depth 16", [](qmQuantizeRequest *r) { r->raw_depth = 16; }},
        {"no colours", [](qmQuantizeRequest *r) { r->count = 0; }},
        {"257 colours", [](qmQuantizeRequest *r) { r->count = 257; }},
        {"wanted pen 256", [](qmQuantizeRequest *r) { r->wanted_pen = 256; }},
        {"no size", [](qmQuantizeRequest *r) { r->width = 0; }},
    };
    for (const Bad &b : bad) {
        // Every case starts from a copy of the request that has just succeeded and changes one
        // field, so a refusal can be put down to that field.
        qmQuantizeRequest r = q;
        b.change(&r);
        EXPECT_EQ(quantize_to_palette_bitmap(&r), ERR_WRONGUSAGE) << b.name;
    }
}

TEST(Quantizer, RemapRefusesCountsPensAndFormatsOutsideThePalette) {
    std::vector<uint32_t> px(4, 0);
    std::vector<uint8_t> dst(4);
    uint32_t pal[256] = {};
    struct Case {
        int count, wanted, src_pen, format, bpp;
    };
    // Each row breaks one thing: the count below or above the range, a wanted pen past 255, a
    // source pen past 255, a pixel size that does not fit the format, and a format that is not
    // accepted.
    for (const Case c : {Case{0, -1, -1, 10, 4}, Case{300, -1, -1, 10, 4}, Case{2, 256, -1, 10, 4},
                         Case{2, -1, 999, 14, 1}, Case{2, -1, -1, 10, 2}, Case{2, -1, -1, 15, 1}}) {
        // The remapper takes the count by address, so it gets a copy that it may change.
        int n = c.count;
        EXPECT_EQ(remap_to_palette(px.data(), pal, c.src_pen, c.format, c.bpp, 0, 0, dst.data(), 0, 0, 2, 2,
                                   2, 2, pal, c.wanted, nullptr, nullptr, &n, -1, 0, nullptr, -1),
                  ERR_WRONGUSAGE)
            << c.count << " " << c.wanted << " " << c.src_pen << " " << c.format;
    }
}

TEST(Quantizer, WantedTransparentPenZeroSwapsWithTheTransparentPen) {
    const int W = 32, H = 16;
    // 512 distinct colours cannot fit into 256 pens, so this goes through the median cut and not
    // the exact pass.
    const std::vector<uint32_t> px = colourful(W * H);
    qmBitmap *mask = alloc_mask(nullptr, W, H, 0, nullptr, 0);
    std::vector<uint8_t> bits(W * H, 1);
    bits[3] = bits[100] = 0;
    plane_set(mask, bits);
    // Two runs on the same input that differ only in the wanted pen; the first one is the
    // reference for the swap.
    Remap plain(px, W, H, 256, 0, 0x00FF00, -1, mask);
    Remap wanted(px, W, H, 256, 0, 0x00FF00, 0, mask);
    ASSERT_EQ(plain.rc, 1);
    ASSERT_EQ(plain.count, 256);
    ASSERT_EQ(plain.tp, 255);
    EXPECT_EQ(wanted.tp, 0);
    EXPECT_EQ(wanted.pens[3], 0);
    EXPECT_EQ(wanted.pens[100], 0);
    EXPECT_EQ(wanted.palette[0], 0x00FF00u);
    // The colour that held pen 0 moves to the place the transparent pen gave up, so no colour is
    // lost.
    EXPECT_EQ(wanted.palette[255], plain.palette[0]);
    for (size_t i = 0; i < px.size(); i++) {
        const int p = plain.pens[i];
        EXPECT_EQ(wanted.pens[i], p == 0 ? 255 : p == 255 ? 0 : p);
    }
    free_mask(mask);
}

TEST(Quantizer, FullGivenPaletteMergesTheClosestPair) {
    // 16 colours on cell centres, far apart except pens 3 and 7
    uint32_t given[256] = {};
    for (int i = 0; i < 16; i++) {
        // Red takes 4, 68, 132 or 196 and green 2, 66, 130 or 194, so unmodified neighbours are 64
        // apart in a channel.
        const uint32_t r = (i & 3) * 64 + 4, g = (i >> 2) * 64 + 2, b = 132;
        given[i] = r << 16 | g << 8 | b;
    }
    // Pen 3 is (196, 2, 132) and pen 7 becomes (204, 2, 132).
    given[7] = given[3] + 0x080000; // red one cell further
    const int W = 17;
    std::vector<uint8_t> src(W);
    for (int i = 0; i < 16; i++)
        src[i] = uint8_t(i);
    // 200 lies outside the 16 colours and is passed as the source's transparent pen, so this pixel
    // needs a pen that the full palette does not have free.
    src[16] = 200; // the source's transparent pen
    uint32_t src_palette[256];
    std::memcpy(src_palette, given, sizeof given);
    // the expected pair from the distance formula over ordered pairs
    int64_t best = 100000;
    int bm = -1, bu = -1;
    for (int m = 0; m < 16; m++)
        for (int u = 0; u < 16; u++) {
            if (m == u) continue;
            auto ch = [&](int p, int s) { return int64_t(given[p] >> s & 255); };
            // Red's weight grows and blue's shrinks with the mean red r. For pens 3 and 7, r is
            // 200 and dr is -8: 64 * 712 >> 8 = 178, whose root is cut to 13.
            const int64_t r = (ch(m, 16) + ch(u, 16)) >> 1, dr = ch(m, 16) - ch(u, 16),
                          dg = ch(m, 8) - ch(u, 8), db = ch(m, 0) - ch(u, 0);
            const int64_t d = int64_t(
                std::sqrt(double(((db * db * (767 - r)) >> 8) + ((dr * dr * (r + 512)) >> 8) + dg * dg * 4)));
            // The comparison is strict, so of the equal pairs (3, 7) and (7, 3) the first one
            // found stays. The order matters: bm is the pen given up and bu the one that takes
            // over its pixels.
            if (d < best) best = d, bm = m, bu = u;
        }
    ASSERT_EQ(bm, 3);
    ASSERT_EQ(bu, 7);
    uint32_t palette[256];
    // The remapper gets a working copy, as the palette is an in and out argument.
    std::memcpy(palette, given, sizeof given);
    std::vector<uint8_t> dst(W, 0xEE);
    int count = 16, tp = -2;
    ASSERT_EQ(remap_to_palette(src.data(), src_palette, 200, PIXFMT_LUT8, 1, 0, 0, dst.data(), 0, 0, W, 1, W,
                               W, palette, -1, nullptr, nullptr, &count, -1, REMAP_PALETTE_GIVEN, &tp, -1),
              1);
    // Pen 3 is freed for transparency, so its old pixels must show up as pen 7 below.
    EXPECT_EQ(tp, 3);
    EXPECT_EQ(count, 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(dst[i], i == 3 ? 7 : i) << i;
    EXPECT_EQ(dst[16], 3);
}

TEST(Quantizer, ReducedColoursGoBackIntoTheBitmap) {
    const int W = 16, H = 2;
    std::vector<uint32_t> px(W * H);
    // Row 0 has red 0 and blue 0 to 15, row 1 has red 240 and blue 16 to 31, so two pens fall
    // naturally one to a row.
    for (int i = 0; i < W * H; i++)
        px[i] = i < W ? 0xFF000000u | uint32_t(i) : 0xFFF00000u | uint32_t(i); // two clusters
    qmBitmap *bm = bitmap_of(px, W, H);
    qmQuantizeRequest q = {};
    // out_pens stays null, so there is no pen bitmap to return and the reduced colours are written
    // over the source's pixels.
    q.bitmap = bm, q.width = W, q.height = H, q.count = 2, q.transparent_colour = -1, q.wanted_pen = -1;
    q.src_transparent_pen = -1, q.alpha_threshold = -1;
    ASSERT_EQ(quantize_to_palette_bitmap(&q), 0);
    const std::vector<uint32_t> out = pixels_of(bm);
    for (int i = 0; i < W * H; i++) {
        EXPECT_EQ(out[i], out[i < W ? 0 : W]) << i;
        // Bits 20 to 23 are the upper half of red, which tells the two clusters apart whatever
        // blue value each was averaged to.
        EXPECT_EQ(out[i] >> 20 & 0xF, i < W ? 0u : 0xFu) << i;
    }
    free_bitmap(bm);
}

TEST(Quantizer, PaletteToImageSetExpandsPensWithTheirTransparency) {
    qmBitmap *pens = alloc_chunky(3, 2, 0);
    plane_set(pens, {0, 1, 2, 2, 1, 0});
    const uint32_t pal[256] = {0x112233, 0x445566, 0x778899};
    qmBitmap *bm = nullptr, *mask = nullptr, *alpha = nullptr;
    // The 2x2 region starts at column 1, so the rows 0 1 2 and 2 1 0 give the pens 1 2 and 1 0.
    // Only the second pixel has key pen 2 and gets alpha 0; with mask_flag 0 the transparency goes
    // into alpha and no mask is made.
    ASSERT_EQ(palette_to_image_set(pens, 1, 0, 2, 2, 2, 0, pal, &bm, &mask, &alpha), 0);
    ASSERT_TRUE(bm && alpha);
    EXPECT_EQ(mask, nullptr);
    const std::vector<uint32_t> px = pixels_of(bm);
    EXPECT_EQ(px[0] & 0xFFFFFF, 0x445566u);
    EXPECT_EQ(plane_get(alpha), (std::vector<uint8_t>{255, 0, 255, 255}));
    free_bitmap(bm);
    free_alpha(alpha);
    // Column 2 plus width 2 ends at 4, past the three columns of the source, so the region is
    // refused and not clipped.
    EXPECT_EQ(palette_to_image_set(pens, 2, 0, 2, 2, -1, 0, pal, &bm, nullptr, nullptr), ERR_WRONGUSAGE);
    free_chunky(pens);
}

} // namespace

namespace {

TEST(RemapService, DrawsIntoPensThroughMasksAndTransparentPens) {
    imageops_install();
    ASSERT_EQ(gfx_remap_service, remap_service);
    // four palette colours on cell centres; the source near each of them
    const uint32_t pal[256] = {0x040204, 0xFC0204, 0x04FE04, 0x0402FC};
    qmBitmap *src = bitmap_of({0xFF0A0A0A, 0xFFF00000, 0xFF10F010, 0xFF0000F0}, 4, 1);
    qmBitmap *mask = alloc_mask(src, 4, 1, 0, nullptr, 0);
    plane_set(mask, {1, 1, 0, 1});
    qmBitmap *dst = alloc_chunky(6, 1, 0);
    // 9 is no pen of the four-colour palette, so a target pixel that still holds it was left
    // alone.
    plane_set(dst, std::vector<uint8_t>(6, 9));
    qmRemapRequest r = {};
    r.src = src, r.mask = mask, r.dst = dst, r.dx = 1, r.width = 4, r.height = 1, r.transparent_pen = -1;
    r.dst_palette = pal, r.dst_depth = 2, r.dither_mode = 0;
    EXPECT_EQ(remap_to_chunky(&r), 0);
    // The four source pixels land in columns 1 to 4; column 3 keeps its 9 because the mask drops
    // the third one, and columns 0 and 5 lie outside the drawn span.
    EXPECT_EQ(plane_get(dst), (std::vector<uint8_t>{9, 0, 1, 9, 3, 9}));
    // palette pixels: the transparent pen leaves the target alone
    qmBitmap *pens = alloc_chunky(3, 1, 0);
    plane_set(pens, {2, 5, 1});
    const uint32_t src_pal[256] = {0, 0xFC0204, 0x0402FC, 0, 0, 0x123456};
    r = {};
    r.src = pens, r.src_palette = src_pal, r.dst = dst, r.width = 3, r.height = 1, r.transparent_pen = 5;
    r.dst_palette = pal, r.dst_depth = 2, r.dither_mode = 0;
    EXPECT_EQ(remap_to_chunky(&r), 0);
    // Source pen 2 is blue and maps to 3, pen 5 is skipped so column 1 keeps the 0 of the first
    // draw, and pen 1 is red and maps to 1.
    EXPECT_EQ(plane_get(dst), (std::vector<uint8_t>{3, 0, 1, 9, 3, 9}));
    // a true-colour target depth has no pens
    r.dst_depth = 31;
    EXPECT_EQ(remap_to_chunky(&r), 0);
    free_chunky(pens);
    free_chunky(dst);
    free_mask(mask);
    free_bitmap(src);
    // The hook is global, so it is cleared for the tests that run after this one in the same
    // process.
    gfx_remap_service = nullptr;
}

TEST(RemapService, HostSlotQuantizesPixels) {
    const uint32_t px[4] = {0xFF102030, 0x00FFFFFF, 0xFF102030, 0xFF405060};
    uint8_t pens[4] = {};
    uint32_t pal[256] = {};
    int tp = -5;
    ASSERT_EQ(quantize_pixels_host(px, 2, 2, 16, 0, pens, pal, &tp), 0);
    // the exact pass: the transparent pixel's colour still counts, its pen follows the colours
    EXPECT_EQ(tp, 3);
    // Pen 1 belongs to the white of the clear pixel: it holds a palette entry although no pixel
    // uses it.
    EXPECT_EQ(std::vector<uint8_t>(pens, pens + 4), (std::vector<uint8_t>{0, 3, 0, 2}));
    EXPECT_EQ(pal[0], 0x102030u);
    EXPECT_EQ(pal[2], 0x405060u);
    EXPECT_EQ(quantize_pixels_host(px, 0, 2, 16, 0, pens, pal, &tp), ERR_WRONGUSAGE);
    EXPECT_EQ(quantize_pixels_host(px, 2, 2, 16, 0, nullptr, pal, &tp), ERR_WRONGUSAGE);
}

TEST(Quantizer, FastPathsGiveTheGenericPensAndPalette) {
    struct Case {
        int w, h, format, count, flags, arg;
    };
    // the plain 32-bit case in each byte order, then the cases the fast paths leave to the generic loops
    const Case cases[] = {{97, 61, PIXFMT_ARGB32, 256, 0, -1},
                          {33, 17, PIXFMT_BGRA32, 256, 0, -1},
                          {65, 9, PIXFMT_RGBA32, 16, 0, -1},
                          {31, 40, PIXFMT_ABGR32, 2, 0, -1},
                          {50, 50, PIXFMT_ARGB32, 64, REMAP_DITHER, -1},
                          {45, 23, PIXFMT_ARGB32, 255, REMAP_RESERVE_PEN, -1},
                          {40, 30, PIXFMT_ARGB32, 100, 0, 0x123456}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.w << "x" << c.h << " format " << c.format << " count " << c.count);
        std::mt19937 rng(unsigned(c.w * 7 + c.h));
        std::vector<uint32_t> px(size_t(c.w) * c.h);
        // Every eleventh pixel repeats one colour and the rest are random, so the histogram has
        // one heavy entry among many light ones.
        for (size_t i = 0; i < px.size(); i++)
            px[i] = i % 11 == 0 ? 0x00123456 : rng();
        // Packs pens, palette, count and transparent pen into one vector, so a single comparison
        // covers all outputs of a run.
        auto run = [&] {
            std::vector<uint8_t> pens(px.size(), 0xEE);
            uint32_t palette[256] = {};
            int count = c.count, tp = -2;
            EXPECT_EQ(remap_to_palette(px.data(), nullptr, -1, c.format, 4, 0, 0, pens.data(), 0, 0, c.w, c.h,
                                       c.w, c.w, palette, -1, nullptr, nullptr, &count, c.arg, c.flags, &tp,
                                       -1),
                      1);
            pens.insert(pens.end(), reinterpret_cast<uint8_t *>(palette),
                        reinterpret_cast<uint8_t *>(palette + 256));
            // Narrowed to a byte, count 256 becomes 0 and tp -1 becomes 255; both sides of the
            // comparison are narrowed alike.
            pens.push_back(uint8_t(count)), pens.push_back(uint8_t(tp));
            return pens;
        };
        ASSERT_TRUE(gfx_set_fast_path_level("generic"));
        // The generic loops' result is the yardstick and is taken once per case, before a faster
        // level is switched on.
        const std::vector<uint8_t> generic = run();
        // A level that cannot be selected returns false and is passed over, so the test also runs
        // on processors without it.
        for (const char *level : {"sse2", "avx2", "avx512"})
            if (gfx_set_fast_path_level(level)) {
                EXPECT_EQ(run(), generic) << level;
            }
        // The level is global state; fast paths are switched on again before the next case and the
        // tests that follow.
        gfx_set_fast_paths(true);
    }
}

} // namespace
