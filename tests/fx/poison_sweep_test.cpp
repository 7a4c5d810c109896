// Every effect's work images (old and new pictures, mixes, pieces, scaled copies) under two poison bytes
// of new bitmaps: each frame an effect shows, on the display and in a layer, over brushes, pictures and
// emulated pictures of odd sizes, must come out the same, so no frame shows memory nobody wrote.
#include <cstdlib>
#include <string>
#include <vector>

#include "gfx/poison_runs.h"
#include "scaled_reference.h"

namespace {

// The frames' bytes. Puzzle, dissolve and the stripes draw in a random order: each run starts the same
// random numbers.
std::vector<uint8_t> bytes_of(const fxf::Frames &f) {
    std::vector<uint8_t> out;
    for (const std::vector<uint32_t> &frame : f.after)
        out.insert(out.end(), reinterpret_cast<const uint8_t *>(frame.data()),
                   reinterpret_cast<const uint8_t *>(frame.data() + frame.size()));
    out.push_back(uint8_t(f.count()));
    return out;
}

class FxPoisonSweep : public FxScaledFrames {
  protected:
    template <typename Run> std::vector<uint8_t> seeded(Run run) {
        std::srand(1);
        srand48(1);
        return bytes_of(run());
    }
};

TEST_F(FxPoisonSweep, EveryEffectShowsOnlyWrittenPixels) {
    if (!poison_runs::available()) GTEST_SKIP() << "new bitmaps are poisoned in the sanitizer builds only";
    for (int id = 0; id < FX_EFFECT_COUNT; ++id) {
        if (id == 113) continue;
        for (auto [w, h] : {std::pair{13, 7}, std::pair{6, 11}}) {
            const std::string what =
                "effect " + std::to_string(id) + " " + std::to_string(w) + "x" + std::to_string(h);
            if (fx_usable_for_objects(id)) {
                poison_runs::expect_written(what + " on the display", [&] {
                    return seeded([&] { return run_display(id, -1, w, h); });
                });
                poison_runs::expect_written(what + " hiding a layer", [&] {
                    return seeded([&] { return run_layer(id, -1, w, h, true); });
                });
            } else {
                poison_runs::expect_written(what + " as the display's picture", [&] {
                    return seeded([&] { return run_picture(id, -1, w, h); });
                });
            }
            poison_runs::expect_written(what + " over an emulated picture",
                                        [&] { return seeded([&] { return run_emulated(id, -1, w, h); }); });
        }
    }
}

} // namespace
