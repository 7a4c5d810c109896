// What a DisplaySprite costs before anything is recomposed, for N shown sprites (no display is open, so
// nothing is composed): lookups/unchanged shows every sprite again where it is (the sprite and its
// shown entry found, nothing else done); lookups/moved moves each by one pixel, which adds the
// rectangle work. Both should not grow with N. Items are calls.
#include <benchmark/benchmark.h>

#include "objects/output.h"
#include "sprites/sprite.h"

namespace {

struct ShownSprites {
    qmBGPic pic = {};
    explicit ShownSprites(int n) {
        pic.shown_width = pic.shown_height = 4096;
        current_output_bgpic = &pic;
        for (int i = 1; i <= n; i++) {
            qmidinfo id = {i, nullptr};
            sprite_create(&id, 64, 64, nullptr, nullptr, 0, nullptr, nullptr);
            sprite_show(nullptr, &id, i, i, 0);
        }
    }
    ~ShownSprites() {
        sprite_shutdown(nullptr);
        shown_list_free(&pic);
        current_output_bgpic = nullptr;
    }
};

void lookups(benchmark::State &state, bool move) {
    const int n = int(state.range(0));
    ShownSprites shown(n);
    int step = 0;
    for (auto _ : state) {
        step ^= move;
        for (int i = 1; i <= n; i++) {
            const qmidinfo id = {i, nullptr};
            benchmark::DoNotOptimize(sprite_show(nullptr, &id, i + step, i, 0));
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void unchanged(benchmark::State &state) {
    lookups(state, false);
}
void moved(benchmark::State &state) {
    lookups(state, true);
}

BENCHMARK(unchanged)->Name("lookups/unchanged")->Arg(8)->Arg(32)->Arg(128)->Arg(1024);
BENCHMARK(moved)->Name("lookups/moved")->Arg(8)->Arg(32)->Arg(128)->Arg(1024);

} // namespace
