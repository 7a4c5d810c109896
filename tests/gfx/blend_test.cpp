// The mix and pixelate kernels in every 32-bit and 16-bit format, and blending image sets and colours
// onto RGB bitmaps, against the formulas computed here: s + floor((d - s) x (255 - level) / 256) per
// channel for mixing, the blend rule through scaled alpha for alpha sources.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gfx/blend.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "gfx/mix_kernels.h"
#include "reference.h"

namespace {

int mix(int s, int d, int level) {
    return s + int(std::floor(double(d - s) * (255 - level) / 256.0));
}

// The palette colour as R5G6B5 fields.
ref::RGB fields565(uint32_t c) {
    return {int(c >> 19 & 31), int(c >> 10 & 63), int(c >> 3 & 31)};
}

ref::RGB mix16(ref::RGB s, ref::RGB d, int level) {
    return {mix(s.r, d.r, level), mix(s.g << 2, d.g << 2, level) >> 2, mix(s.b, d.b, level)};
}

std::vector<uint8_t> random_mask(std::mt19937 &rng, int bpr, int rows) {
    std::vector<uint8_t> m(size_t(bpr) * rows);
    for (auto &b : m)
        b = uint8_t(rng());
    return m;
}

bool bit(const std::vector<uint8_t> &m, int bpr, int x, int y) {
    return (m[size_t(y) * bpr + x / 8] >> (7 - x % 8)) & 1;
}

const int kLevels[] = {0, 1, 100, 128, 254, 255};

} // namespace

TEST(MixKernels, PixelAndPenSources32) {
    std::mt19937 rng(7);
    const int W = 11, H = 5, sx = 3, sy = 1, dx = 2, dy = 2, w = 7, h = 3, bpr = 2;
    // unmasked pixel sources take the fast path unless the generic one is chosen
    for (int format = 10; format <= 13; format++)
        for (int level : kLevels)
            for (int pens = 0; pens <= 1; pens++)
                for (int masked = 0; masked <= 1; masked++)
                    for (bool fast : {false, true}) {
                        gfx_set_fast_paths(fast);
                        auto src = ref::random_words(rng, size_t(W) * H);
                        std::vector<uint8_t> src8(size_t(W) * H);
                        for (auto &p : src8)
                            p = uint8_t(rng() % 4);
                        auto palette = ref::random_words(rng, 256);
                        auto dst = ref::random_words(rng, size_t(W) * H), before = dst;
                        auto mask = random_mask(rng, bpr, H);
                        qmMixJob j = {};
                        j.src = pens ? static_cast<const void *>(src8.data()) : src.data();
                        j.dst = dst.data(), j.src_x = sx, j.src_y = sy, j.dst_x = dx, j.dst_y = dy,
                        j.width = w;
                        j.height = h, j.src_ppr = W, j.dst_ppr = W, j.level = level, j.format = format;
                        j.src_bytes_per_pixel = pens ? 1 : 4,
                        j.mask = masked ? mask.data() + sy * bpr : nullptr;
                        j.mask_bpr = bpr, j.palette = palette.data(), j.transparent_pen = 2;
                        mix_brush_pixels32(&j);
                        for (int y = 0; y < H; y++)
                            for (int x = 0; x < W; x++) {
                                const size_t i = size_t(y) * W + x;
                                const int u = x - dx, v = y - dy;
                                const bool inside = u >= 0 && u < w && v >= 0 && v < h;
                                const size_t si = size_t(sy + v) * W + sx + u;
                                const bool drawn = inside && (!masked || bit(mask, bpr, sx + u, sy + v)) &&
                                                   !(pens && src8[si] == 2);
                                if (!drawn) {
                                    EXPECT_EQ(dst[i], before[i]);
                                    continue;
                                }
                                const ref::RGB s = pens ? ref::rgb_of32(10, palette[src8[si]])
                                                        : ref::rgb_of32(format, src[si]);
                                const ref::RGB d = ref::rgb_of32(format, before[i]);
                                const ref::RGB e = {mix(s.r, d.r, level), mix(s.g, d.g, level),
                                                    mix(s.b, d.b, level)};
                                ASSERT_EQ(dst[i], ref::pix32_of(format, e))
                                    << "format " << format << " level " << level << " pens " << pens
                                    << " fast " << fast << " at " << x << "," << y;
                            }
                    }
    gfx_set_fast_paths(true);
}

TEST(MixKernels, PixelAndPenSources16) {
    std::mt19937 rng(8);
    const int W = 9, H = 4, w = 9, h = 4;
    for (int format = 0; format <= 7; format++)
        for (int level : kLevels)
            for (int pens = 0; pens <= 1; pens++) {
                std::vector<uint16_t> src(size_t(W) * H), dst(size_t(W) * H);
                std::vector<uint8_t> src8(size_t(W) * H);
                for (auto &p : src)
                    p = uint16_t(rng());
                for (auto &p : dst)
                    p = uint16_t(rng());
                for (auto &p : src8)
                    p = uint8_t(rng() % 3);
                auto palette = ref::random_words(rng, 256);
                const auto before = dst;
                qmMixJob j = {};
                j.src = pens ? static_cast<const void *>(src8.data()) : src.data();
                j.dst = dst.data(), j.width = w, j.height = h, j.src_ppr = W, j.dst_ppr = W, j.level = level;
                j.format = format, j.src_bytes_per_pixel = pens ? 1 : 2, j.palette = palette.data();
                j.transparent_pen = 0;
                mix_brush_pixels16(&j);
                for (size_t i = 0; i < dst.size(); i++) {
                    if (pens && src8[i] == 0) {
                        EXPECT_EQ(dst[i], before[i]);
                        continue;
                    }
                    const ref::RGB s = pens ? fields565(palette[src8[i]]) : ref::fields_of16(format, src[i]);
                    const ref::RGB d = ref::fields_of16(format, before[i]);
                    // 15-bit formats hold green at 5 bits, shown as the top of 6
                    ref::RGB e = mix16(s, d, level);
                    if (format < 4) e.g &= ~1;
                    ASSERT_EQ(dst[i], ref::pix16_of(format, e))
                        << "format " << format << " level " << level << " pens " << pens << " at " << i;
                }
            }
}

TEST(MixKernels, LevelEnds) {
    // level 0: a target channel of 255 over a source channel of 0 becomes 254; equal channels stay
    uint32_t src = 0x000080, dst = 0xFF0080;
    qmMixJob j = {};
    j.src = &src, j.dst = &dst, j.width = 1, j.height = 1, j.src_ppr = 1, j.dst_ppr = 1, j.format = 10;
    j.src_bytes_per_pixel = 4, j.transparent_pen = -1;
    mix_brush_pixels32(&j);
    EXPECT_EQ(dst, 0xFE0080u);
    // level 255 copies the source with a fourth byte of 0
    src = 0xAB123456, dst = 0xFFFFFFFF, j.level = 255;
    mix_brush_pixels32(&j);
    EXPECT_EQ(dst, 0x00123456u);
}

namespace {

struct PixelateCase {
    int bytes; // 4, 2 or 1 (pens)
    int cell;
    int planes; // 0 none, 1 mask, 2 alpha, 3 palette
};

class Pixelate : public testing::TestWithParam<PixelateCase> {};

} // namespace

TEST_P(Pixelate, CellsTakeTheirTopLeftPixel) {
    const PixelateCase c = GetParam();
    std::mt19937 rng(c.cell * 31 + c.planes);
    const int W = 10, H = 10, mbpr = 2, format = c.bytes == 2 ? 4 : 10;
    const bool pens = c.bytes == 1 || c.planes == 3;
    std::vector<uint32_t> src32(W * H), dst32(W * H, 0x11111111);
    std::vector<uint16_t> src16(W * H), dst16(W * H, 0x1111);
    std::vector<uint8_t> src8(W * H), dst8(W * H, 9);
    for (int i = 0; i < W * H; i++)
        src32[i] = rng() & 0xFFFFFF, src16[i] = uint16_t(rng()), src8[i] = uint8_t(rng() % 3);
    auto palette = ref::random_words(rng, 256);
    auto src_mask = random_mask(rng, mbpr, H);
    std::vector<uint8_t> dst_mask(mbpr * H, 0x55), src_alpha(W * H), dst_alpha(W * H, 77);
    for (auto &a : src_alpha)
        a = uint8_t(rng() % 3 == 0 ? 0 : rng());
    qmFxJob j = {};
    j.src = c.bytes == 4 && !pens   ? static_cast<const void *>(src32.data())
            : c.bytes == 2 && !pens ? static_cast<const void *>(src16.data())
                                    : src8.data();
    j.dst = c.bytes == 4   ? static_cast<void *>(dst32.data())
            : c.bytes == 2 ? (void *)dst16.data()
                           : dst8.data();
    j.src_ppr = W, j.dst_ppr = W, j.src_bytes_per_pixel = pens ? 1 : c.bytes, j.width = W, j.height = H;
    j.cell_size = c.cell, j.format = format, j.transparent_pen = 1;
    j.src_mask_bpr = j.dst_mask_bpr = mbpr, j.src_alpha_bpr = j.dst_alpha_bpr = W;
    if (c.planes == 1) j.src_mask = src_mask.data(), j.dst_mask = dst_mask.data();
    if (c.planes == 2) j.src_alpha = src_alpha.data(), j.dst_alpha = dst_alpha.data();
    if (c.planes == 3) j.palette = palette.data(), j.dst_mask = dst_mask.data();
    if (c.bytes == 1) j.dst_mask = dst_mask.data();
    if (c.bytes == 4)
        pixelate_pixels32(&j);
    else if (c.bytes == 2)
        pixelate_pixels16(&j);
    else
        pixelate_pens(&j);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int px = x / c.cell * c.cell, py = y / c.cell * c.cell, p = py * W + px, i = y * W + x;
            bool visible = true;
            int alpha = 255;
            if (c.planes == 1) visible = bit(src_mask, mbpr, px, py);
            if (c.planes == 2) alpha = src_alpha[p], visible = alpha != 0;
            if (pens) visible = src8[p] != 1;
            uint32_t want;
            if (c.bytes == 4) {
                want = c.planes == 3 ? palette[src8[p]] : src32[p];
                EXPECT_EQ(dst32[i], visible ? want : 0x11111111u) << x << "," << y;
            } else if (c.bytes == 2) {
                want = c.planes == 3 ? ref::pix16_of(4, fields565(palette[src8[p]])) : src16[p];
                EXPECT_EQ(dst16[i], visible ? want : 0x1111u) << x << "," << y;
            } else {
                EXPECT_EQ(dst8[i], visible ? src8[p] : 9) << x << "," << y;
            }
            if (j.dst_mask) {
                EXPECT_EQ(bit(dst_mask, mbpr, x, y), visible) << x << "," << y;
            }
            if (j.dst_alpha) {
                EXPECT_EQ(dst_alpha[i], visible ? alpha : 0) << x << "," << y;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Cases, Pixelate,
                         testing::Values(PixelateCase{4, 1, 2}, PixelateCase{4, 4, 0}, PixelateCase{4, 4, 1},
                                         PixelateCase{4, 4, 2}, PixelateCase{4, 3, 3}, PixelateCase{2, 4, 1},
                                         PixelateCase{2, 1, 3}, PixelateCase{2, 4, 2}, PixelateCase{1, 4, 0},
                                         PixelateCase{1, 1, 0}));

// --- blending image sets onto RGB bitmaps ---

namespace {

struct Bm {
    qmBitmap *b;
    qmBitmapLock l = {};
    uint32_t get(int x, int y) {
        EXPECT_TRUE(lock_bitmap(b, LOCK_READONLY, &l));
        const uint32_t v = static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x];
        unlock_bitmap(&l);
        return v;
    }
    void fill(std::mt19937 &rng) {
        ASSERT_TRUE(lock_bitmap(b, 0, &l));
        for (int y = 0; y < b->height; y++)
            for (int x = 0; x < b->width; x++)
                static_cast<uint32_t *>(l.base)[y * l.pixels_per_row + x] = rng() & 0xFFFFFF;
        unlock_bitmap(&l);
    }
};

void fill_plane(qmBitmap *p, const std::function<uint8_t(int, int)> &f, bool bits = false) {
    uint8_t *base;
    int bpr;
    void *t = lock_plane(p, &base, &bpr, 1);
    ASSERT_TRUE(t);
    for (int y = 0; y < p->height; y++)
        for (int x = 0; x < p->width; x++) {
            const uint8_t v = f(x, y);
            if (!bits)
                base[y * bpr + x] = v;
            else if (v)
                base[y * bpr + x / 8] |= uint8_t(0x80 >> (x % 8));
            else
                base[y * bpr + x / 8] &= uint8_t(~(0x80 >> (x % 8)));
        }
    unlock_plane(t);
}

} // namespace

TEST(BlendImageOnto, AlphaSourceThroughScaledAlpha) {
    std::mt19937 rng(3);
    const int W = 8, H = 6;
    for (int level : {0, 128, 255}) {
        Bm dst{alloc_bitmap(W, H, 0, nullptr)}, src{alloc_bitmap(W, H, 0, nullptr)};
        dst.fill(rng), src.fill(rng);
        qmBitmap *alpha = alloc_alpha(W, H, 0, nullptr, 0);
        std::vector<uint8_t> a(W * H);
        for (auto &v : a)
            v = uint8_t(rng() % 3 == 0 ? 255 : rng());
        fill_plane(alpha, [&](int x, int y) { return a[y * W + x]; });
        std::vector<uint32_t> before(W * H), s(W * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                before[y * W + x] = dst.get(x, y), s[y * W + x] = src.get(x, y);
        // source rectangle (1, 1, 5, 4) to the target at (2, 0)
        EXPECT_EQ(blend_image_onto(dst.b, nullptr, nullptr, 0, src.b, nullptr, alpha, nullptr, nullptr, -1, 2,
                                   0, 1, 1, 5, 4, level, 0, 0),
                  0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const int u = x - 2 + 1, v = y + 1;
                uint32_t want = before[y * W + x];
                if (x >= 2 && x < 7 && y < 4) {
                    const int w = a[v * W + u] * level / 255;
                    const ref::RGB S = ref::rgb_of32(10, s[v * W + u]), D = ref::rgb_of32(10, want);
                    if (w == 255)
                        want = s[v * W + u];
                    else if (w)
                        want = ref::pix32_of(
                            10, {ref::blend(S.r, D.r, w), ref::blend(S.g, D.g, w), ref::blend(S.b, D.b, w)});
                }
                ASSERT_EQ(dst.get(x, y), want) << "level " << level << " at " << x << "," << y;
            }
        free_bitmap(dst.b), free_bitmap(src.b), free_alpha(alpha);
    }
}

TEST(BlendImageOnto, MasksPensAndColour) {
    std::mt19937 rng(4);
    const int W = 8, H = 4;
    Bm dst{alloc_bitmap(W, H, 0, nullptr)}, src{alloc_bitmap(W, H, 0, nullptr)};
    dst.fill(rng), src.fill(rng);
    std::vector<uint32_t> before(W * H);
    for (int i = 0; i < W * H; i++)
        before[i] = dst.get(i % W, i / W);
    // a source whose mask is all clear changes nothing at any level
    qmBitmap *mask = alloc_mask(src.b, W, H, 1, nullptr, 0);
    EXPECT_EQ(blend_image_onto(dst.b, nullptr, nullptr, 0, src.b, mask, nullptr, nullptr, nullptr, -1, 0, 0,
                               0, 0, W, H, 200, 0, 0),
              0);
    for (int i = 0; i < W * H; i++)
        ASSERT_EQ(dst.get(i % W, i / W), before[i]);
    // palette pixels with their transparent pen: those target pixels stay, the others mix at 128
    qmBitmap *pens = alloc_chunky(W, H, 0);
    fill_plane(pens, [](int x, int y) { return uint8_t((x + y) % 3); });
    std::vector<uint32_t> palette(256);
    for (auto &c : palette)
        c = rng();
    EXPECT_EQ(blend_image_onto(dst.b, nullptr, nullptr, 0, nullptr, nullptr, nullptr, pens, palette.data(), 2,
                               0, 0, 0, 0, W, H, 128, 1, 0),
              0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const int pen = (x + y) % 3;
            const ref::RGB S = ref::rgb_of32(10, palette[pen]), D = ref::rgb_of32(10, before[y * W + x]);
            const uint32_t want =
                pen == 2 ? before[y * W + x]
                         : ref::pix32_of(10, {mix(S.r, D.r, 128), mix(S.g, D.g, 128), mix(S.b, D.b, 128)});
            ASSERT_EQ(dst.get(x, y), want) << x << "," << y;
        }
    // an alpha channel alone stands for the colour
    qmBitmap *alpha = alloc_alpha(W, H, 0, nullptr, 0);
    fill_plane(alpha, [](int x, int) { return uint8_t(x < 4 ? 0 : 255); });
    EXPECT_EQ(blend_image_onto(dst.b, nullptr, nullptr, 0, nullptr, nullptr, alpha, nullptr, nullptr,
                               0x00ABCDEF, 0, 0, 0, 0, W, H, 255, 0, 0),
              0);
    EXPECT_EQ(dst.get(5, 1), 0x00ABCDEFu);
    EXPECT_NE(dst.get(1, 1), 0x00ABCDEFu);
    free_bitmap(dst.b), free_bitmap(src.b), free_mask(mask), free_chunky(pens), free_alpha(alpha);
}

TEST(BlendColorRect, LevelsAndLockFailure) {
    Bm bm{alloc_bitmap(4, 2, 0, nullptr)};
    EXPECT_EQ(blend_color_rect(bm.b, 0, 0, 4, 2, 0x00FF0000, 255), 0);
    EXPECT_EQ(bm.get(3, 1), 0x00FF0000u);
    EXPECT_EQ(blend_color_rect(bm.b, 1, 0, 2, 1, 0x0000FF00, 0), 0);
    EXPECT_EQ(bm.get(1, 0), 0x00FF0000u); // level 0: the pixels stay (within one step)
    EXPECT_EQ(blend_color_rect(bm.b, 0, 1, 1, 1, 0x000000FF, 128), 0);
    EXPECT_EQ(bm.get(0, 1), 0x007F007Fu); // 255 + floor(-255 x 128 / 256) and 0 + floor(255 x 128 / 256)
    free_bitmap(bm.b);
    EXPECT_EQ(blend_color_rect(nullptr, 0, 0, 1, 1, 0, 255), 1152);
}

TEST(BlendImageOnto, PaletteTargetsGoToTheRemapper) {
    static std::vector<qmBlendRemap> seen;
    static int answer;
    seen.clear();
    gfx_blend_remap_service = [](const qmBlendRemap *r) {
        seen.push_back(*r);
        return answer;
    };
    qmBitmap *target = alloc_chunky(8, 8, 1), *pens = alloc_chunky(8, 8, 1),
             *alpha = alloc_alpha(8, 8, 1, nullptr, 0);
    std::vector<uint32_t> own(256, 0x112233), shared(256, 0x445566);
    answer = 1;
    // palette pixels with their own palette and the remap flag
    EXPECT_EQ(blend_image_onto(nullptr, target, shared.data(), 4, nullptr, nullptr, nullptr, pens, own.data(),
                               3, 1, 2, 3, 4, 5, 6, 200, 1, 1),
              1);
    // an alpha channel alone: the colour with the level in its top byte
    answer = 0;
    EXPECT_EQ(blend_image_onto(nullptr, target, shared.data(), 8, nullptr, nullptr, alpha, nullptr, nullptr,
                               0xABCDEF, 0, 0, 0, 0, 8, 8, 0x40, 0, 0),
              0);
    // palette pixels without their own palette use the target's
    EXPECT_EQ(blend_image_onto(nullptr, target, shared.data(), 8, nullptr, nullptr, nullptr, pens, own.data(),
                               -1, 0, 0, 0, 0, 8, 8, 255, 0, 0),
              0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].flags, 0x3E);
    EXPECT_EQ(seen[0].level_or_colour, 200u);
    EXPECT_EQ(seen[0].pens, 16);
    EXPECT_EQ(seen[0].src_palette, own.data());
    EXPECT_EQ(seen[0].transparent_pen, 3);
    EXPECT_EQ(
        (std::vector<int>{seen[0].dx, seen[0].dy, seen[0].sx, seen[0].sy, seen[0].width, seen[0].height}),
        (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seen[1].flags, 0x7C);
    EXPECT_EQ(seen[1].level_or_colour, 0x40ABCDEFu);
    EXPECT_EQ(seen[1].alpha, alpha);
    EXPECT_EQ(seen[2].src_palette, shared.data());
    // no remapper: nothing drawn, and a pens target that cannot be locked is reported
    gfx_blend_remap_service = nullptr;
    EXPECT_EQ(blend_image_onto(nullptr, target, shared.data(), 8, nullptr, nullptr, nullptr, pens, own.data(),
                               -1, 0, 0, 0, 0, 8, 8, 255, 0, 0),
              0);
    EXPECT_EQ(blend_image_onto(nullptr, nullptr, shared.data(), 8, nullptr, nullptr, nullptr, pens,
                               own.data(), -1, 0, 0, 0, 0, 8, 8, 255, 0, 0),
              1152);
    free_chunky(target), free_chunky(pens), free_alpha(alpha);
}

TEST(BlendImageOnto, PalettePixelsWithAnAlphaChannel) {
    // their palette colours go through the alpha channel at the level; the transparent pen stays out
    std::mt19937 rng(9);
    const int W = 6, H = 3;
    Bm dst{alloc_bitmap(W, H, 0, nullptr)};
    dst.fill(rng);
    std::vector<uint32_t> before(W * H), palette(256);
    for (int i = 0; i < W * H; i++)
        before[i] = dst.get(i % W, i / W);
    for (auto &c : palette)
        c = rng() & 0xFFFFFF;
    qmBitmap *pens = alloc_chunky(W, H, 0), *alpha = alloc_alpha(W, H, 0, nullptr, 0);
    fill_plane(pens, [](int x, int y) { return uint8_t((x * 3 + y) % 4); });
    fill_plane(alpha, [](int x, int) { return uint8_t(x * 51); });
    for (int level : {255, 128}) {
        Bm target{alloc_bitmap(W, H, 0, nullptr)};
        for (int i = 0; i < W * H; i++)
            fill_bitmap_rect(target.b, i % W, i / W, 1, 1, before[i]);
        EXPECT_EQ(blend_image_onto(target.b, nullptr, nullptr, 0, nullptr, nullptr, alpha, pens,
                                   palette.data(), 2, 0, 0, 1, 0, 5, 3, level, 1, 0),
                  0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint32_t want = before[y * W + x];
                const int u = x + 1, pen = (u * 3 + y) % 4;
                if (x < 5 && pen != 2) {
                    const int w = u * 51 * level / 255;
                    const ref::RGB S = ref::rgb_of32(10, palette[pen]), D = ref::rgb_of32(10, want);
                    if (w == 255)
                        want = palette[pen];
                    else if (w)
                        want = ref::pix32_of(
                            10, {ref::blend(S.r, D.r, w), ref::blend(S.g, D.g, w), ref::blend(S.b, D.b, w)});
                }
                ASSERT_EQ(target.get(x, y) & 0xFFFFFF, want) << "level " << level << " at " << x << "," << y;
            }
        free_bitmap(target.b);
    }
    free_bitmap(dst.b), free_chunky(pens), free_alpha(alpha);
}
