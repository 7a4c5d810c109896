// The transition kernels against their rules: the dissolve threshold (both modes, invert, thresholds
// outside 0..255), the roll line mapper's pairs (angles 0, lines outside the image, wild angles), the
// strip copies' order of mask, alpha, palette and plain copy, and the fast paths against the generic
// loops on random jobs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "gfx/kernels.h"
#include "gfx/pixfmt.h"
#include "gfx/transition_kernels.h"
#include "reference.h"

namespace {

// Runs fn once with the generic loops and once with the fast paths, leaving the fast paths on.
template <typename Fn> void tk_each_path(Fn fn) {
    // A failed ASSERT inside fn returns from the lambda alone, so the other path still runs and
    // the switch below is still set back. SCOPED_TRACE adds the path's name to each failure
    // message raised during that pass.
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast paths" : "generic loops");
        gfx_set_fast_paths(fast);
        fn();
    }
    // The switch is global to the kernels, so a caller that ends with the generic loops on would
    // change what the tests after it run.
    gfx_set_fast_paths(true);
}

// The same n and seed give the same bytes on every run, since the mt19937 sequence is fixed by the
// standard. Each draw is cut to its low 8 bits. Tests rely on this to build two equal images from
// one seed.
std::vector<uint8_t> tk_random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// Reads a one-bit plane whose leftmost pixel is the highest bit of its byte: x = 10 is in byte 1,
// shifted right by 5. Nothing is range checked, so x and y must not be negative and must lie
// inside the plane, though x may reach into a row's padding bits.
bool tk_bit(const std::vector<uint8_t> &mask, int bpr, int x, int y) {
    return (mask[size_t(y) * bpr + x / 8] >> (7 - x % 8)) & 1;
}

// --- dissolve ---

TEST(TransitionDissolve, EightBitPlaneByThreshold) {
    // 37 is two blocks of 16 and 5 pixels more, and the 40-byte rows leave 3 padding bytes that
    // must survive.
    const int w = 37, h = 3, bpr = 40; // a width with a tail past the 16-byte blocks
    // Noise rows are packed at w bytes, while the source and destination rows are bpr bytes apart.
    // That is why the checks index the noise by y * w and the planes by y * bpr.
    const auto noise = tk_random_bytes(size_t(w) * h, 1);
    const auto src = tk_random_bytes(size_t(bpr) * h, 2);
    for (int invert : {0, 1})
        for (int t : {-5, 0, 1, 100, 255, 256, 400})
            tk_each_path([&] {
                SCOPED_TRACE(testing::Message() << "t " << t << " invert " << invert);
                // The fill lets a write beyond the width show up as a changed byte. Inside the
                // width all bytes must be replaced, by zero or by the source.
                std::vector<uint8_t> dst(size_t(bpr) * h, 0xAB);
                // The 1 before invert selects the plane of whole bytes; the one-bit test below
                // passes 0 in that place.
                const qmDissolveJob job = {src.data(), dst.data(), w, h, bpr, bpr, noise.data(), 1, invert};
                dissolve_mask(&job, t);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < bpr; x++) {
                        const size_t i = size_t(y) * bpr + x;
                        if (x >= w) {
                            EXPECT_EQ(dst[i], 0xAB) << "past the width";
                            continue;
                        }
                        const int n = noise[size_t(y) * w + x];
                        // The noise equal to the threshold goes to the hidden side without invert
                        // and to the shown side with it. For n = 100 and t = 100, 100 >= 100 hides
                        // the pixel, while 100 < 100 is false and the inverted job shows it. Noise
                        // spans 0..255, so -5 acts like 0, and 400 like 256.
                        const bool hidden = invert ? n < t : n >= t;
                        ASSERT_EQ(dst[i], hidden ? 0 : src[i]) << x << "," << y;
                    }
                // No noise value is below 0, so without invert n >= t holds for every pixel. This
                // states the outcome outright instead of through the rule computed above.
                if (t <= 0 && !invert) {
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++)
                            EXPECT_EQ(dst[size_t(y) * bpr + x], 0) << "t 0 hides all";
                }
            });
}

TEST(TransitionDissolve, OneBitMaskWithAndWithoutSourceMask) {
    // A row of 7 bytes holds 56 bits, so 11 bits are padding: the low 3 of byte 5 and all of byte
    // 6.
    const int w = 45, h = 4, bpr = 7; // 45 bits: five whole bytes past a 16-pixel block, and 5 bits
    const auto noise = tk_random_bytes(size_t(w) * h, 3);
    const auto own = tk_random_bytes(size_t(bpr) * h, 4);
    for (bool with_mask : {false, true})
        for (int invert : {0, 1})
            for (int t : {0, 77, 256})
                tk_each_path([&] {
                    SCOPED_TRACE(testing::Message()
                                 << "t " << t << " invert " << invert << " mask " << with_mask);
                    // Random old contents catch both kinds of mistake: a stale set bit left where
                    // the pixel should be hidden, and padding bits that were cleared or set.
                    std::vector<uint8_t> dst = tk_random_bytes(size_t(bpr) * h, 5);
                    const auto before = dst;
                    // A null source mask stands for an object that is opaque everywhere, so the
                    // noise alone decides the result.
                    const qmDissolveJob job = {with_mask ? own.data() : nullptr,
                                               dst.data(),
                                               w,
                                               h,
                                               bpr,
                                               bpr,
                                               noise.data(),
                                               0,
                                               invert};
                    dissolve_mask(&job, t);
                    for (int y = 0; y < h; y++) {
                        for (int x = 0; x < w; x++) {
                            const int n = noise[size_t(y) * w + x];
                            const bool hidden = invert ? n < t : n >= t;
                            // The old destination bit has no part in the expected value: the
                            // kernel replaces the bits within the width and does not combine them
                            // with what was there.
                            const bool want = !hidden && (!with_mask || tk_bit(own, bpr, x, y));
                            ASSERT_EQ(tk_bit(dst, bpr, x, y), want) << x << "," << y;
                        }
                        // Byte 5 is shared between pixels 40..44 and padding, so the last write of
                        // a row has to merge its bits into the old byte.
                        for (int x = w; x < bpr * 8; x++)
                            EXPECT_EQ(tk_bit(dst, bpr, x, y), tk_bit(before, bpr, x, y)) << "padding bit";
                    }
                });
}

// Raising the threshold reveals the object step by step; with invert the same steps hide it.
TEST(TransitionDissolve, InvertHidesWhatTheSameStepsReveal) {
    const int w = 64, h = 16;
    const auto noise = tk_random_bytes(size_t(w) * h, 6);
    // With every source byte 1 and rows packed at w, the sum of a result plane is the number of
    // pixels shown.
    const std::vector<uint8_t> src(size_t(w) * h, 1);
    // The start values lie just outside the possible counts of 0..1024, so the first step passes
    // both comparisons whatever it shows.
    int last_shown = -1, last_inverted = w * h + 1;
    // The last step is 256, one more than the largest noise value. At 255 a pixel with noise 255
    // would still be hidden, so the checks for all and none after the loop need this end point.
    for (int t = 0; t <= 256; t += 16) {
        // Both planes are new and zeroed at each step, so the counts come from this threshold
        // alone.
        std::vector<uint8_t> a(src.size()), b(src.size());
        const qmDissolveJob reveal = {src.data(), a.data(), w, h, w, w, noise.data(), 1, 0};
        const qmDissolveJob hide = {src.data(), b.data(), w, h, w, w, noise.data(), 1, 1};
        dissolve_mask(&reveal, t);
        dissolve_mask(&hide, t);
        int shown = 0, inverted = 0;
        for (size_t i = 0; i < src.size(); i++) {
            shown += a[i];
            inverted += b[i];
            // The source is all ones, so a shown pixel is 1 and a hidden one 0; unequal bytes mean
            // that the two jobs split the pixels with no overlap and no gap.
            EXPECT_NE(a[i], b[i]) << "each pixel shows in exactly one of the two";
        }
        EXPECT_GE(shown, last_shown);
        EXPECT_LE(inverted, last_inverted);
        last_shown = shown, last_inverted = inverted;
    }
    EXPECT_EQ(last_shown, w * h) << "256 shows all";
    EXPECT_EQ(last_inverted, 0) << "256 with invert hides all";
}

// --- roll lines ---

struct TkImage {
    int width, height, bpp;
    std::vector<uint8_t> src, dst, dst_mask;
    int mask_bpr;
    // The destination takes seed + 1 so that a copied line can be told from an untouched one. Two
    // images built with the same arguments are equal byte for byte. The mask row is rounded up to
    // whole bytes: a width of 13 takes 2.
    TkImage(int w, int h, int bytes, unsigned seed)
        : width(w), height(h), bpp(bytes), src(tk_random_bytes(size_t(w) * h * bytes, seed)),
          dst(tk_random_bytes(size_t(w) * h * bytes, seed + 1)), mask_bpr((w + 7) / 8) {
        // Members are initialised in the order they are declared, and mask_bpr comes after
        // dst_mask, so the mask is sized here, once mask_bpr has its value.
        dst_mask.assign(size_t(mask_bpr) * h, 0);
    }
    // The job borrows pointers into this image's vectors and the caller's angles. Both must
    // outlive it, and a copied image needs a job of its own. Fields not set here stay zero or
    // null: no source mask, alpha or palette, and no window.
    qmStripJob job(const double *angles, int count, int position, int vertical) {
        qmStripJob j{};
        j.src = src.data();
        j.dst = dst.data();
        j.dst_mask = dst_mask.data();
        j.angles = angles;
        // One-byte images get PIXFMT_RGB16 too.
        j.format = bpp == 4 ? PIXFMT_ARGB32 : PIXFMT_RGB16;
        // The ppr fields count pixels, whereas dst_mask_bpr counts bytes.
        j.src_ppr = width;
        j.src_bytes_per_pixel = bpp;
        j.dst_ppr = width;
        j.width = width;
        j.height = height;
        j.dst_mask_bpr = mask_bpr;
        j.vertical = vertical;
        j.count = count;
        j.position = position;
        j.dst_bytes_per_pixel = bpp;
        // Pens are bytes from 0 to 255, so -1 matches none of them and every pixel is opaque until
        // a test sets a pen.
        j.transparent_pen = -1;
        return j;
    }
    // Neither accessor checks its range; callers must pass a pixel inside the image.
    const uint8_t *src_px(int x, int y) const { return &src[(size_t(y) * width + x) * bpp]; }
    const uint8_t *dst_px(int x, int y) const { return &dst[(size_t(y) * width + x) * bpp]; }
};

TEST(TransitionRoll, AnglesZeroCopyThePositionLineOntoTheCountLinesEndingThere) {
    const int count = 5, position = 9;
    const std::vector<double> angles(count, 0.0);
    for (int bpp : {1, 2, 4})
        for (int vertical : {0, 1})
            tk_each_path([&] {
                SCOPED_TRACE(testing::Message() << "bpp " << bpp << " vertical " << vertical);
                TkImage img(13, 11, bpp, 10);
                const auto before = img.dst;
                qmStripJob j = img.job(angles.data(), count, position, vertical);
                roll_lines(&j);
                // roll_lines reports back through the job: the number of lines copied, the lowest
                // line drawn, and the position it ran with.
                EXPECT_EQ(j.lines_drawn, count);
                EXPECT_EQ(j.first_line, position - count + 1);
                EXPECT_EQ(j.last_position, position);
                for (int y = 0; y < img.height; y++)
                    for (int x = 0; x < img.width; x++) {
                        const int line = vertical ? x : y;
                        const bool mapped = line > position - count && line <= position;
                        const uint8_t *want =
                            mapped ? img.src_px(vertical ? position : x, vertical ? y : position)
                                   : &before[(size_t(y) * img.width + x) * bpp];
                        ASSERT_EQ(std::memcmp(img.dst_px(x, y), want, size_t(bpp)), 0) << x << "," << y;
                    }
            });
}

TEST(TransitionRoll, PairsOutsideTheImageAreSkippedAndUncounted) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // count 4: s = pi / 2, so angle k pi / 2 + a little is k lines on
    const double q = M_PI / 2 + 1e-9;
    struct Case {
        const char *name;
        int position;
        std::vector<double> angles;
        int drawn, first;
    };
    const Case cases[] = {
        {"targets above the first line", 1, {0, 0, 0, 0}, 2, 0},
        // an image of 8 lines: L 6..9, all from line 6
        {"targets below the last line", 9, {-3 * q, -3 * q, -3 * q, -3 * q}, 2, 6},
        {"sources past the end", 5, {0, q, 2 * q, 3 * q}, 3, 2},
        {"sources before the start", 3, {-4 * q, -2 * q, -q, 0}, 3, 1},
        {"wild angles", 4, {inf, -inf, nan, 1e300}, 0, QM_NO_LINE},
        {"no line at all", -50, {0, 0, 0, 0}, 0, QM_NO_LINE},
    };
    for (const Case &c : cases)
        for (int vertical : {0, 1})
            tk_each_path([&] {
                SCOPED_TRACE(testing::Message() << c.name << " vertical " << vertical);
                TkImage img(8, 8, 4, 20);
                const auto before = img.dst;
                qmStripJob j = img.job(c.angles.data(), 4, c.position, vertical);
                roll_lines(&j);
                EXPECT_EQ(j.lines_drawn, c.drawn);
                EXPECT_EQ(j.first_line, c.first);
                // The position is reported as given, even when it is -50 and no line was drawn.
                EXPECT_EQ(j.last_position, c.position);
                for (int i = 0; i < 4; i++) {
                    const int l = c.position - 3 + i;
                    // The source line stays a double because infinity, NaN and 1e300 have no int
                    // value. Truncation goes toward zero, so an angle a little past -q moves back
                    // one line, not two.
                    const double s = c.position + std::trunc(c.angles[i] / (M_PI / 2));
                    // Comparisons with NaN are false and infinities fail one bound, so wild angles
                    // count as not copied. The int(s) below is evaluated only when this holds.
                    const bool copied = l >= 0 && l < 8 && s >= 0 && s < 8;
                    // The range test on l is part of the loop condition, so a target outside the
                    // image has no pixels to compare and the accessors are not given a bad line.
                    for (int k = 0; k < 8 && l >= 0 && l < 8; k++) {
                        const int x = vertical ? l : k, y = vertical ? k : l;
                        const uint8_t *want = copied
                                                  ? img.src_px(vertical ? int(s) : k, vertical ? k : int(s))
                                                  : &before[(size_t(y) * 8 + x) * 4];
                        ASSERT_EQ(std::memcmp(img.dst_px(x, y), want, 4), 0) << "pair " << i << " at " << k;
                    }
                }
            });
}

TEST(TransitionRoll, PensSkipTheTransparentPenAndKeepTheMask) {
    TkImage img(16, 3, 1, 30);
    // Every third pen of row 1 is the transparent 7; the others are 41..55 and cannot equal it.
    for (int x = 0; x < 16; x++)
        img.src[size_t(1) * 16 + x] = uint8_t(x % 3 == 0 ? 7 : 40 + x);
    // The mask starts with mixed bits, so the run must both set and clear some: pixel 2 starts
    // clear and must end set, pixel 3 starts set and must end clear.
    std::fill(img.dst_mask.begin(), img.dst_mask.end(), 0x5A);
    const double angle = 0;
    // One line at position 1 with angle 0 maps row 1 onto itself, which keeps the expected pens
    // easy to read off the source.
    qmStripJob j = img.job(&angle, 1, 1, 0);
    j.transparent_pen = 7;
    const auto before = img.dst;
    roll_lines(&j);
    EXPECT_EQ(j.lines_drawn, 1);
    for (int x = 0; x < 16; x++) {
        const bool opaque = x % 3 != 0;
        EXPECT_EQ(img.dst[16 + x], opaque ? 40 + x : before[16 + x]) << x;
        EXPECT_EQ(tk_bit(img.dst_mask, 2, x, 1), opaque) << x;
    }
}

// A window leaves every pixel outside it as it was, writes inside it what the whole run writes, and
// counts the same lines; the falling-sources form (counted by bisection) agrees with the walk.
TEST(TransitionRoll, WindowWritesOnlyItsPixelsAndCountsEveryLine) {
    struct Window {
        int x, y, w, h;
    };
    // In the 23 by 17 image these cover a window inside it, ones hanging over the top left and the
    // bottom right, a single pixel, an empty one, one larger than the image, and one wholly
    // outside.
    const Window windows[] = {{3, 2, 9, 6}, {-5, -4, 10, 9},          {18, 12, 10, 10}, {5, 4, 1, 1},
                              {0, 0, 0, 0}, {-100, -100, 1000, 1000}, {30, 30, 5, 5}};
    const int w = 23, h = 17;
    // 20 lines are more than the 17 rows, so a horizontal roll of that count cannot fit in the
    // image at any position.
    for (int count : {9, 20}) {
        std::vector<double> angles(static_cast<size_t>(count));
        for (int i = 0; i < count; i++) // the curl's own table
            angles[size_t(i)] = std::asin(1.0 - double(i) * 2.0 / count) + M_PI / 2;
        // The loops below set sources_fall on the strength of this answer; the flag may only be
        // set for a table whose sources do fall.
        ASSERT_TRUE(roll_sources_fall(angles.data(), count));
        for (int bpp : {1, 2, 4})
            for (int vertical : {0, 1})
                for (int position : {-3, 0, 5, 12, 22, 30, 40})
                    for (const Window &win : windows)
                        for (int fall : {0, 1}) {
                            SCOPED_TRACE(testing::Message()
                                         << "count " << count << " bpp " << bpp << " vertical " << vertical
                                         << " position " << position << " window " << win.x << "," << win.y
                                         << " " << win.w << "x" << win.h << " falling " << fall);
                            // Equal seeds make the two images start the same, so outside the
                            // window the part must match its own old bytes and inside it the whole
                            // run's result.
                            TkImage whole(w, h, bpp, 50), part(w, h, bpp, 50);
                            qmStripJob a = whole.job(angles.data(), count, position, vertical);
                            roll_lines(&a);
                            const auto before = part.dst;
                            const auto mask_before = part.dst_mask;
                            qmStripJob b = part.job(angles.data(), count, position, vertical);
                            b.windowed = 1, b.sources_fall = fall;
                            b.window_x = win.x, b.window_y = win.y, b.window_width = win.w,
                            b.window_height = win.h;
                            roll_lines(&b);
                            // The counts describe the full roll and not the window, so they must
                            // agree even when the window is empty or outside the image.
                            EXPECT_EQ(b.lines_drawn, a.lines_drawn);
                            EXPECT_EQ(b.first_line, a.first_line);
                            for (int y = 0; y < h; y++)
                                for (int x = 0; x < w; x++) {
                                    // The window is half open: x = 3 with width 9 covers columns
                                    // 3..11.
                                    const bool in =
                                        x >= win.x && x < win.x + win.w && y >= win.y && y < win.y + win.h;
                                    const size_t at = (size_t(y) * w + x) * bpp;
                                    const uint8_t *want = in ? whole.dst_px(x, y) : &before[at];
                                    // There is no lambda here, so a failed ASSERT ends the whole
                                    // test, not just one combination.
                                    ASSERT_EQ(std::memcmp(part.dst_px(x, y), want, size_t(bpp)), 0)
                                        << x << "," << y;
                                    // The window limits the mask plane as well as the pixels.
                                    ASSERT_EQ(tk_bit(part.dst_mask, part.mask_bpr, x, y),
                                              tk_bit(in ? whole.dst_mask : mask_before, part.mask_bpr, x, y))
                                        << "mask " << x << "," << y;
                                }
                        }
    }
    // sources that rise somewhere, or are NaN, must be walked
    const double nan = std::nan("");
    const std::vector<double> rising = {0.0, 2.0, 4.0, 6.0}, with_nan = {3.0, nan, 1.0, 0.0};
    EXPECT_FALSE(roll_sources_fall(rising.data(), 4));
    EXPECT_FALSE(roll_sources_fall(with_nan.data(), 4));
    // An empty table is not reported as falling, and its null pointer must be accepted.
    EXPECT_FALSE(roll_sources_fall(nullptr, 0));
}

// --- strip copies ---

TEST(TransitionStripCopy, MaskThenAlphaThenPaletteThenPlain) {
    const int w = 19, h = 2, mbpr = 3;
    const auto src = tk_random_bytes(size_t(w) * h * 4, 40);
    const auto src_mask = tk_random_bytes(size_t(mbpr) * h, 41);
    auto src_alpha = tk_random_bytes(size_t(w) * h, 42);
    // Random bytes may hold few zeros, so every third alpha is forced to 0 to give the skipped
    // case enough pixels.
    for (size_t i = 0; i < src_alpha.size(); i += 3)
        src_alpha[i] = 0;
    const auto pens = tk_random_bytes(size_t(w) * h, 43);
    std::vector<uint32_t> palette(256);
    // The remainder stays below 0xFFFFFF, so the top byte remains 0xC0; entries 254 and 255 are
    // the ones that wrap. Entry 1 is 0xC0010307, whose unequal channels expose a swapped order.
    for (int i = 0; i < 256; i++)
        palette[i] = 0xC0000000u | uint32_t(i * 0x10307) % 0xFFFFFF;
    // The order of the names matters, as the job is filled by comparing with <=. Each mode keeps
    // the inputs of the modes after it: MASK also has alpha and palette set, ALPHA also has the
    // palette, and PLAIN has none. A wrong precedence in the kernel therefore gives wrong pixels.
    enum Mode { MASK, ALPHA, PALETTE, PLAIN };
    for (int mode : {MASK, ALPHA, PALETTE, PLAIN})
        for (int format : {PIXFMT_ARGB32, PIXFMT_BGRA32, PIXFMT_ABGR32, PIXFMT_RGB16})
            tk_each_path([&] {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " format " << format);
                const int bpp = format == PIXFMT_RGB16 ? 2 : 4;
                std::vector<uint8_t> dst = tk_random_bytes(size_t(w) * h * bpp, 44);
                // These fills reveal a write to a plane that the mode should leave alone.
                std::vector<uint8_t> dst_mask(size_t(mbpr) * h, 0x33), dst_alpha(size_t(w) * h, 0x77);
                const auto before = dst;
                const auto before_mask = dst_mask;
                qmStripJob j{};
                j.src = mode == PALETTE ? pens.data() : src.data();
                j.src_bytes_per_pixel = mode == PALETTE ? 1 : bpp;
                j.dst = dst.data();
                j.src_mask = mode == MASK ? src_mask.data() : nullptr;
                j.dst_mask = dst_mask.data();
                j.src_alpha = mode <= ALPHA ? src_alpha.data() : nullptr; // the mask outranks the alpha
                j.dst_alpha = dst_alpha.data();
                j.palette = mode <= PALETTE ? palette.data() : nullptr;
                // Taking a pen from the data guarantees at least one transparent pixel, at index
                // 3.
                j.transparent_pen = pens[3];
                j.format = format;
                j.src_ppr = j.dst_ppr = w;
                j.src_mask_bpr = j.dst_mask_bpr = mbpr;
                j.src_alpha_bpr = j.dst_alpha_bpr = w;
                j.width = w, j.height = h;
                j.dst_bytes_per_pixel = bpp;
                const int ret =
                    bpp == 4 ? strip_copy32(&j, 0, 0, w, h, 0, 0) : strip_copy16(&j, 0, 0, w, h, 0, 0);
                EXPECT_NE(ret, 0);
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++) {
                        const size_t i = size_t(y) * w + x, o = i * bpp;
                        // The values start at zero because memcpy fills just 2 of their 4 bytes
                        // for PIXFMT_RGB16.
                        uint32_t want = 0, got = 0, old = 0, own = 0;
                        std::memcpy(&got, &dst[o], bpp);
                        std::memcpy(&old, &before[o], bpp);
                        std::memcpy(&own, &src[o], bpp);
                        // By default both planes stay as they were; the modes below change only
                        // the one they write.
                        bool mask_after = tk_bit(before_mask, mbpr, x, y);
                        uint8_t alpha_after = 0x77;
                        switch (mode) {
                        case MASK:
                            // The destination mask receives the source bit, set or clear, while
                            // the pixel is written only where it is set.
                            mask_after = tk_bit(src_mask, mbpr, x, y);
                            want = mask_after ? own : old;
                            break;
                        case ALPHA:
                            // Alpha acts as a yes or no for the colour: any value but 0 copies the
                            // pixel unblended. The alpha plane receives the value in either case,
                            // zeros included.
                            want = src_alpha[i] ? own : old;
                            alpha_after = src_alpha[i];
                            break;
                        case PALETTE: {
                            // A palette copy records opacity in the mask, clearing the bit for the
                            // transparent pen, and leaves the alpha plane alone.
                            mask_after = pens[i] != pens[3];
                            const uint32_t c = palette[pens[i]];
                            const ref::RGB rgb = {int(c >> 16 & 255), int(c >> 8 & 255), int(c & 255)};
                            // PIXFMT_RGB16 packs 5, 6 and 5 bits. Entry 100 is 0xC0652EBC: red 101
                            // >> 3 = 12, green 46 >> 2 = 11, blue 188 >> 3 = 23, giving 0x6177.
                            // PIXFMT_ARGB32 takes the entry unchanged, top byte included, and the
                            // other orders are built from the colour with 0 for the last argument.
                            const uint32_t colour =
                                format == PIXFMT_RGB16
                                    ? uint32_t(rgb.r >> 3 << 11 | rgb.g >> 2 << 5 | rgb.b >> 3)
                                : format == PIXFMT_ARGB32 ? c
                                                          : ref::pix32_of(format, rgb, 0);
                            want = mask_after ? colour : old;
                            break;
                        }
                        // Without a palette the transparent pen has no effect on these wide
                        // pixels, so each one is copied.
                        default: want = own;
                        }
                        ASSERT_EQ(got, want) << x << "," << y;
                        ASSERT_EQ(tk_bit(dst_mask, mbpr, x, y), mask_after) << x << "," << y;
                        ASSERT_EQ(dst_alpha[i], alpha_after) << x << "," << y;
                    }
            });
}

// A pen source behind a mask or an alpha plane still shows its pens' colours, never the pen numbers.
TEST(TransitionStripCopy, PenSourcesThroughMaskOrAlphaWriteColours) {
    const uint8_t pens[4] = {1, 2, 3, 4};
    const uint8_t src_mask[1] = {0xA0}; // pixels 0 and 2
    // The alpha lets through pixels 1 and 3, the very ones the mask blocks, so the two cases
    // cannot pass for each other.
    const uint8_t src_alpha[4] = {0, 9, 0, 9};
    std::vector<uint32_t> palette(256, 0);
    // Pen 1 becomes 0x00102030 and pen 2 0x00204060, so a pen number written in place of its
    // colour cannot match.
    for (int i = 0; i < 256; i++)
        palette[size_t(i)] = 0x00102030u * uint32_t(i);
    for (bool masked : {true, false})
        tk_each_path([&] {
            // 7 is neither a pen in use nor one of their colours, so an untouched pixel is
            // unmistakable.
            uint32_t dst[4] = {7, 7, 7, 7};
            // The destination mask and alpha stay null here, so the copy must also work with no
            // planes to write.
            qmStripJob j{};
            j.src = pens, j.src_bytes_per_pixel = 1, j.src_ppr = 4;
            j.dst = dst, j.dst_ppr = 4, j.dst_bytes_per_pixel = 4, j.format = PIXFMT_ARGB32;
            if (masked)
                j.src_mask = src_mask, j.src_mask_bpr = 1;
            else
                j.src_alpha = src_alpha, j.src_alpha_bpr = 4;
            j.palette = palette.data(), j.transparent_pen = -1, j.width = 4, j.height = 1;
            strip_copy32(&j, 0, 0, 4, 1, 0, 0);
            for (int x = 0; x < 4; x++) {
                const bool on = masked ? x % 2 == 0 : x % 2 == 1;
                EXPECT_EQ(dst[x], on ? palette[pens[x]] : 7u) << (masked ? "mask " : "alpha ") << x;
            }
        });
}

// Random roll jobs and unaligned strip rectangles of every kind: the fast paths give the generic
// loops' bytes and counts.
TEST(TransitionRoll, FastPathsAgreeWithTheGenericLoops) {
    // One generator feeds all rounds, so adding, removing or reordering a draw changes every later
    // job. The round number in a failure message identifies a job only while the draws stay the
    // same.
    std::mt19937 rng(50);
    for (int round = 0; round < 300; round++) {
        const int w = int(rng() % 40) + 1, h = int(rng() % 40) + 1;
        const int bpp = (int[]){1, 2, 4}[rng() % 3];
        const int count = int(rng() % 12) + 1;
        std::vector<double> angles(static_cast<size_t>(count));
        for (auto &a : angles)
            a = (double(rng() % 2000) - 1000) / 100.0;
        const int mode = int(rng() % 4), vertical = int(rng() & 1);
        // The position runs from -2 to max(w, h) + count + 1, so some rolls lie partly or wholly
        // outside the image at either end.
        const int position = int(rng() % unsigned(std::max(w, h) + count + 4)) - 2;
        const int rw = int(rng() % unsigned(w)) + 1, rh = int(rng() % unsigned(h)) + 1;
        // The offsets stop at w - rw and h - rh, which keeps both rectangles inside the image.
        // Source and destination are drawn separately, so their bit positions within a mask byte
        // usually differ.
        const int sx = int(rng() % unsigned(w - rw + 1)), sy = int(rng() % unsigned(h - rh + 1));
        const int dx = int(rng() % unsigned(w - rw + 1)), dy = int(rng() % unsigned(h - rh + 1));
        TkImage img(w, h, bpp, unsigned(round) * 7 + 1);
        const int mbpr = img.mask_bpr;
        const auto smask = tk_random_bytes(size_t(mbpr) * h, unsigned(round) + 100);
        auto salpha = tk_random_bytes(size_t(w) * h, unsigned(round) + 200);
        for (size_t i = 0; i < salpha.size(); i += 2)
            salpha[i] = 0;
        const auto pens = tk_random_bytes(size_t(w) * h, unsigned(round) + 300);
        std::vector<uint32_t> palette(256);
        for (int i = 0; i < 256; i++)
            palette[i] = uint32_t(rng());
        std::vector<uint8_t> out[2], out_mask[2], out_alpha[2];
        int drawn[2], first[2];
        for (int fast : {0, 1}) {
            gfx_set_fast_paths(fast != 0);
            // Each pass works on a fresh copy, and the job is taken from that copy; a job from img
            // would point at the shared original and the second pass would start from the first
            // one's output.
            TkImage copy = img;
            std::vector<uint8_t> dalpha(size_t(w) * h, 9);
            qmStripJob j = copy.job(angles.data(), count, position, vertical);
            // This replaces the format chosen by job() and steps through the values by round, four
            // for 4-byte pixels and eight for the rest.
            j.format = bpp == 4 ? 10 + round % 4 : round % 8;
            if (mode == 0) j.src_mask = smask.data(), j.src_mask_bpr = mbpr;
            if (mode == 1) j.src_alpha = salpha.data(), j.src_alpha_bpr = w;
            // One-byte images are left out because their source already consists of pens. In that
            // case, as in mode 3, the copy runs with no mask, alpha or palette.
            if (mode == 2 && bpp > 1)
                j.src = pens.data(), j.src_bytes_per_pixel = 1, j.palette = palette.data();
            j.transparent_pen = pens[0];
            j.dst_alpha = dalpha.data(), j.dst_alpha_bpr = w;
            roll_lines(&j);
            // The counts are saved before the strip copy, which reuses the same job and draws over
            // the roll's result. The final bytes thus depend on both kernels; one-byte images test
            // the roll alone.
            drawn[fast] = j.lines_drawn, first[fast] = j.first_line;
            if (bpp == 4) strip_copy32(&j, sx, sy, rw, rh, dx, dy);
            if (bpp == 2) strip_copy16(&j, sx, sy, rw, rh, dx, dy);
            out[fast] = copy.dst, out_mask[fast] = copy.dst_mask, out_alpha[fast] = dalpha;
        }
        gfx_set_fast_paths(true);
        // Index 0 holds the generic loops' output and index 1 the fast paths'. Whole planes are
        // compared, so a stray write outside the lines or the rectangle also fails.
        ASSERT_EQ(out[0], out[1]) << "round " << round;
        ASSERT_EQ(out_mask[0], out_mask[1]) << "round " << round;
        ASSERT_EQ(out_alpha[0], out_alpha[1]) << "round " << round;
        ASSERT_EQ(drawn[0], drawn[1]);
        ASSERT_EQ(first[0], first[1]);
    }
}

} // namespace
