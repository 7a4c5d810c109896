// The image operations that make new pictures or work images (pixelation's copies, shadow and selection
// planes, the quantizer's pens, palette expansion), at odd sizes with each kind of part, under two poison
// bytes of new bitmaps: no byte a script can read of the result may depend on them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gfx/poison_runs.h"
#include "imageops/imageops.h"

using namespace poison_runs;

namespace {

// Walks the pairings of a size with a source kind and runs the bitmap operations on them, one
// labelled case at a time. A case is a callback given to expect_written: it builds its own Source
// from the pairing's seed, calls the operation and returns the bytes that seen collects. Since a
// callback starts from the same size, kind and seed whenever it runs, bytes that differ point to
// memory the operation left unwritten. Results are copied into the returned vector before they are
// freed, so the order inside a callback matters.
struct Size {
    int w, h;
};
// None of the widths is a multiple of 8, so a mask row, one bit per pixel, ends in a partly used
// byte: 13 pixels take two bytes and leave three bits over.
const Size sizes[] = {{1, 1}, {13, 7}, {5, 31}, {29, 3}};

std::string name(const std::string &op, Size s, Kind k) {
    return op + " of " + std::to_string(s.w) + "x" + std::to_string(s.h) + " " + kind_names[k];
}

} // namespace

TEST(ImageOpsPoisonSweep, EffectsAndPlanesWriteAllTheyMake) {
    // Without poison a stale byte could go unnoticed and a pass would prove nothing, so other
    // builds report a skip.
    if (!available()) GTEST_SKIP() << "new bitmaps are poisoned in the sanitizer builds only";
    unsigned seed = 1;
    for (Size s : sizes)
        for (Kind k : {PLAIN, MASKED, ALPHA, PENS}) {
            // Runs from 2 to 17 over the 16 pairings; the cases of one pairing share the value and
            // so work on equal sources.
            seed++;
            const bool pens = k == PENS;
            // Cell 50 exceeds the largest side, 31, so one cell covers the whole picture; cells 2
            // and 3 are cut off at odd edges, as 13 = 4 * 3 + 1.
            for (int cell : {2, 3, 50})
                expect_written(name("pixelate " + std::to_string(cell), s, k), [&] {
                    Source src(s.w, s.h, k, seed);
                    EXPECT_EQ(
                        pixelate_bitmap(src.bitmap, src.mask, pens ? src.pens : src.alpha, s.w, s.h, cell),
                        0);
                    return seen({src.bitmap, src.mask, src.alpha, src.pens});
                });
            expect_written(name("swirl and ripple", s, k), [&] {
                // Both effects run in place on one source, so the ripple works on what the swirl
                // left and one reading at the end covers the two.
                Source src(s.w, s.h, k, seed);
                qmBitmap *plane = pens ? src.pens : src.alpha;
                EXPECT_EQ(swirl_bitmap(src.bitmap, src.mask, plane, s.w, s.h, 77), 0);
                EXPECT_EQ(water_ripple_bitmap(src.bitmap, src.mask, plane, s.w, s.h, 5, 3, 1, 0.3, 0.6), 0);
                return seen({src.bitmap, src.mask, src.alpha, src.pens});
            });
            for (double radius : {0.0, 2.5})
                for (int solid : {0, 1})
                    expect_written(
                        name("shadow radius " + std::to_string(radius) + (solid ? " solid" : ""), s, k), [&] {
                            Source src(s.w, s.h, k, seed);
                            qmBitmap *a = make_shadow_alpha(src.alpha, src.mask, src.pens, pens ? 3 : -1, 0,
                                                            0, s.w, s.h, radius, 1.0, 200, solid, 1);
                            std::vector<uint8_t> out = seen({a});
                            if (a) free_alpha(a);
                            return out;
                        });
            if (pens) {
                for (int key : {-1, 3})
                    expect_written(name("pen planes key " + std::to_string(key), s, k), [&] {
                        Source src(s.w, s.h, k, seed);
                        qmBitmap *c = make_chunky_shadow(src.pens, 0, 0, key, s.w, s.h, 4);
                        // The plane is two columns and one row larger than the source: for 13x7 it
                        // has 15 * 8 = 120 pixels, 29 of them with no source pen behind them, and
                        // these must be written too.
                        qmBitmap *p = pen_selection_plane(src.pens, key, s.w + 2, s.h + 1, 9);
                        std::vector<uint8_t> out = seen({c, p});
                        free_chunky(c), free_chunky(p);
                        return out;
                    });
                for (int key : {-1, 3})
                    for (int mask_flag : {0, 1})
                        expect_written(name("palette expansion key " + std::to_string(key), s, k), [&] {
                            Source src(s.w, s.h, k, seed);
                            qmBitmap *b, *m, *a;
                            EXPECT_EQ(palette_to_image_set(src.pens, 0, 0, s.w, s.h, key, mask_flag,
                                                           src.palette, &b, &m, &a),
                                      0);
                            std::vector<uint8_t> out = seen({b, m, a});
                            free_image_parts(&b, &m, &a, nullptr, nullptr);
                            return out;
                        });
            }
            for (int dither : {0, 1})
                expect_written(name(dither ? "dithered quantizing" : "quantizing", s, k), [&] {
                    Source src(s.w, s.h, k, seed);
                    qmBitmap *out_pens = nullptr;
                    uint32_t *palette = nullptr;
                    qmQuantizeRequest q = {};
                    q.bitmap = src.bitmap, q.pens = src.pens, q.src_palette = src.palette;
                    q.src_transparent_pen = pens ? 3 : -1, q.width = s.w, q.height = s.h, q.count = 7;
                    q.dither = dither, q.transparent_colour = -1, q.wanted_pen = -1, q.mask = src.mask;
                    q.alpha = src.alpha, q.out_pens = &out_pens, q.out_palette = &palette,
                    q.alpha_threshold = -1;
                    EXPECT_EQ(quantize_to_palette_bitmap(&q), 0);
                    std::vector<uint8_t> out = seen({out_pens});
                    // All 256 entries are compared although only 7 colours are asked for, so the
                    // unused tail of the palette has to be filled as well.
                    if (palette)
                        out.insert(out.end(), reinterpret_cast<uint8_t *>(palette),
                                   reinterpret_cast<uint8_t *>(palette + 256));
                    // The palette slot of free_image_parts is a void pointer's address, so the
                    // typed pointer goes through a local of that type.
                    void *pal = palette;
                    free_image_parts(nullptr, nullptr, nullptr, &out_pens, &pal);
                    return out;
                });
        }
}
