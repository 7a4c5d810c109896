// The fast paths of the shape passes against their definitions: the coverage stamp against OpenCV's
// mask and the level of each coverage value (v x opacity / 255 anti-aliased, the opacity itself
// otherwise), on 32- and 16-bit pixels, alpha and pen planes, cut by the targets' edges; and the
// joint run of a composition's steps against the pixel engine's blits run one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gfx/pixfmt.h"
#include "shape_fixture.h"
#include "shapes/compose.h"
#include "shapes/coverage.h"
#include "shapes/stamp.h"

using namespace shapes_test;

namespace {

// A 12-point star of 40 x 30 pixels in 16.16, closed, with corners off the pixel grid.
std::vector<qmOutlinePoint> star() {
    // Thirteen points come out, because k % 12 makes the last one repeat the first and so closes
    // the outline. Coordinates are rounded to quarter pixels, and 16384 is a quarter in 16.16. For
    // k = 1 the x is 20 + 20 cos 30° = 37.32, times 4 rounds to 149, which is 37.25 pixels.
    std::vector<qmOutlinePoint> p;
    for (int k = 0; k <= 12; k++) {
        const double a = (k % 12) * 2 * M_PI / 12, r = k % 2 ? 0.5 : 0.25;
        p.push_back({std::lrint((20 + 40 * r * std::cos(a)) * 4) * 16384.0,
                     std::lrint((15 + 30 * r * std::sin(a)) * 4) * 16384.0});
    }
    return p;
}

// Switches the global flag off for the length of a scope. The destructor sets it to true instead
// of restoring an earlier value, so nested guards would turn the fast paths back on when the inner
// one ends.
struct FastPathsOff {
    FastPathsOff() { shape_fast_paths = false; }
    ~FastPathsOff() { shape_fast_paths = true; }
};

} // namespace

TEST(FastStamp, EqualsTheMaskAndTheLevelFormula) {
    const auto pts = star();
    constexpr int W = 40, H = 30, TW = 48, TH = 36;
    constexpr uint32_t COLOUR = 0x3C7A91, OLD = 0x123456;
    // Packs the colour as 5-6-5 by dropping the low bits of the channels: 0x3C gives 7, 0x7A gives
    // 30 and 0x91 gives 18, together 0x3BD2.
    const uint32_t colour16 = (COLOUR >> 19 & 31) << 11 | (COLOUR >> 10 & 63) << 5 | (COLOUR >> 3 & 31);
    // on the target, off its left and top edges, and off its right and bottom edges
    const int places[3][2] = {{4, 3}, {-17, -11}, {25, 20}};
    // The same expectations are checked with the flag on and off, so both routes are held to the
    // mask and the formula, not merely to each other.
    for (const bool fast : {true, false})
        for (const bool aa : {false, true})
            for (const int level : {0, 0x80})
                for (const bool pens : {false, true})
                    for (const int bytes : {4, 2})
                        for (const auto &at : places) {
                            shape_fast_paths = fast;
                            // The mask has the size of the shape, not of the target, so the checks
                            // below must shift target coordinates by the placement before reading
                            // it.
                            const auto mask = reference_fill(pts.data(), int(pts.size()), W, H, aa);
                            // The four planes start with recognisable values, so a pixel written
                            // outside the shape shows up as a changed background.
                            std::vector<uint32_t> px32(TW * TH, OLD);
                            std::vector<uint16_t> px16(TW * TH, 0x1234);
                            std::vector<uint8_t> alpha(TW * TH, 7), pen(TW * TH, 9);
                            // Zeroing the job matters for the pen fields: when pens is false they
                            // are not assigned below and stay null.
                            qmCoverageJob j = {};
                            j.x = at[0], j.y = at[1], j.width = W, j.height = H;
                            j.points = pts.data(), j.count = int(pts.size());
                            j.colour = COLOUR, j.level = level, j.antialias = aa;
                            if (bytes == 4)
                                j.raw_pixels = px32.data(), j.raw_format = PIXFMT_ARGB32;
                            else
                                j.raw_pixels = px16.data(), j.raw_format = PIXFMT_RGB16;
                            // Row lengths are in bytes, so they follow the pixel size: 192 for
                            // 32-bit pixels and 96 for 16-bit ones. The alpha and pen planes hold
                            // one byte per pixel and use TW itself.
                            j.raw_bytes_per_row = TW * bytes;
                            j.raw_alpha = alpha.data(), j.raw_alpha_bpr = TW;
                            if (pens) j.raw_pens = pen.data(), j.raw_pens_bpr = TW;
                            j.raw_width = TW, j.raw_height = TH;
                            ASSERT_EQ(fill_coverage(&j), 0);
                            // A level counts the other way round from an opacity: level 0 gives
                            // 255, and 0x80 gives 127.
                            const int opacity = level ^ 255;
                            for (int y = 0; y < TH; y++)
                                for (int x = 0; x < TW; x++) {
                                    // With the shape at (-17, -11), target pixel (0, 0) takes mask
                                    // pixel (17, 11); at (25, 20), mask columns from 23 on fall
                                    // past the right edge.
                                    const int mx = x - at[0], my = y - at[1];
                                    // The range tests come before the index, so pixels outside the
                                    // shape's box count as coverage 0 and must keep their
                                    // background.
                                    const int v =
                                        mx >= 0 && my >= 0 && mx < W && my < H ? mask[my * W + mx] : 0;
                                    const size_t i = size_t(y * TW + x);
                                    // For v = 128 and opacity 127 the result is 16256 / 255, cut
                                    // down to 63. With v = 1 it is cut down to 0, yet that pixel
                                    // still counts as covered, so its colour and pen are expected
                                    // to change.
                                    const int want_alpha = !v               ? 7
                                                           : !aa            ? opacity
                                                           : opacity != 255 ? v * opacity / 255
                                                                            : v;
                                    const std::string what = std::string(fast ? "fast" : "engine") +
                                                             (aa ? " aa" : "") + " level " +
                                                             std::to_string(level) + (pens ? " pens" : "") +
                                                             " bytes " + std::to_string(bytes) + " at " +
                                                             std::to_string(x) + "," + std::to_string(y);
                                    // The colour is stored whole wherever the coverage is not
                                    // zero; partial coverage goes into the alpha plane and does
                                    // not blend the colour.
                                    if (bytes == 4)
                                        ASSERT_EQ(px32[i], v ? COLOUR : OLD) << what;
                                    else
                                        ASSERT_EQ(px16[i], v ? colour16 : 0x1234u) << what;
                                    ASSERT_EQ(alpha[i], want_alpha) << what;
                                    // The pen plane takes the plain opacity even on an
                                    // anti-aliased rim. Without pens it was not given to the job
                                    // and must still hold 9.
                                    ASSERT_EQ(pen[i], v && pens ? opacity : 9) << what;
                                }
                        }
    // The last round of the outer loop ran with the flag off. The compose test below relies on
    // finding it on for its first run.
    shape_fast_paths = true;
}

// Disc-shaped planes (255 inside, levels on the rim, 0 outside) of a shape and its border, composed
// with every mix of shadow, border and levels, whole and cut by the target, into pixels and alpha or
// alpha alone that already hold a pattern: the joint run leaves what the blits leave one by one.
TEST(FastCompose, EqualsTheBlitsOneAfterAnother) {
    // Returns a new plane that the caller owns; both results go straight into a unique_ptr.
    auto disc = [](int size, double r) {
        Plane *p = new Plane(size, size);
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) {
                // Measures from the centre of the pixel to the centre of the plane, hence the
                // added halves.
                const double d = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0);
                // The level falls by 160 per pixel of distance and is 128 exactly at radius r.
                // Half a pixel inside gives 208, half a pixel outside gives 48, and the clamp ends
                // the rim about 0.8 pixels to either side.
                p->bytes[size_t(y * size + x)] = uint8_t(std::clamp((r - d) * 160 + 128, 0.0, 255.0));
            }
        return p;
    };
    std::unique_ptr<Plane> shape(disc(33, 15)), border(disc(37, 17));
    constexpr int T = 46;
    for (const int cut : {0, 1})
        for (const bool pixels : {true, false})
            for (const int shadow : {0, 1})
                for (const int bordered : {0, 1})
                    for (const int shadow_level : {0, 0x80})
                        for (const int border_level : {0, 0x40})
                            for (const int shape_level : {0, 0x80, 255}) {
                                qmComposeJob j = {};
                                j.shape = shape->bm, j.border = bordered ? border->bm : nullptr;
                                j.has_shadow = shadow, j.has_border = bordered;
                                // At -9 the images lose their first nine rows and columns. The
                                // whole case starts at 1, and even a 37-pixel plane at the
                                // shadow's offset ends at 42, inside the 46.
                                j.outer_x = j.outer_y = cut ? -9 : 1;
                                // The border plane is 4 pixels larger than the shape's, so an
                                // inset of 2 centres the shape in it.
                                j.inner_x = j.inner_y = j.outer_x + (bordered ? 2 : 0);
                                j.shadow_x = j.shadow_y = j.outer_x + 4;
                                j.border_width = j.border_height = 37, j.shape_width = j.shape_height = 33;
                                // The cut target is 30 wide while the planes remain 46, and the
                                // comparison covers whole planes, so a stray write by one run
                                // beyond column 30 is noticed too.
                                j.target_width = j.target_height = cut ? 30 : T;
                                j.shape_colour = 0x4080C0, j.shadow_colour = 0x000000,
                                j.border_colour = 0x0093DD;
                                j.shadow_level = shadow_level, j.border_level = border_level;
                                j.shape_level = shape_level;
                                Pixels px[2] = {{T, T, 0}, {T, T, 0}};
                                Plane al[2] = {{T, T}, {T, T}};
                                for (int k = 0; k < 2; k++) {
                                    // Both runs start from the same pattern. The alpha is non-zero
                                    // at most at indices divisible by 7, with the index cut to a
                                    // byte: 259 is stored as 3.
                                    for (size_t i = 0; i < px[k].px.size(); i++)
                                        px[k].px[i] = uint32_t(i * 2654435761u) & 0xFFFFFF,
                                        al[k].bytes[i] = uint8_t(i % 7 ? 0 : i);
                                    j.pixels = pixels ? px[k].bm : nullptr, j.alpha = al[k].bm;
                                    int rect[4];
                                    // The first run uses the flag as it stands, on. The second
                                    // holds the guard just for its call, so the flag is on again
                                    // before the next combination.
                                    if (k) {
                                        FastPathsOff off;
                                        compose_shape_images(&j, rect);
                                    } else {
                                        compose_shape_images(&j, rect);
                                    }
                                }
                                const std::string what =
                                    "cut " + std::to_string(cut) + " pixels " + std::to_string(pixels) +
                                    " shadow " + std::to_string(shadow) + " border " +
                                    std::to_string(bordered) + " levels " + std::to_string(shadow_level) +
                                    " " + std::to_string(border_level) + " " + std::to_string(shape_level);
                                // When pixels is false, px was not given to the job, and this
                                // compares two untouched patterns; the alpha check carries the
                                // case.
                                ASSERT_EQ(px[0].px, px[1].px) << what;
                                ASSERT_EQ(al[0].bytes, al[1].bytes) << what;
                            }
}
