// The effect id table and the shared rules of effect choice, speed and step counts. Every id but 113
// (only ever drawn as a random choice) runs through the step function of its family.
#include <array>
#include <cstdlib>

#include "fx/effect.h"

// The step families: each family's step and release functions (one pair may serve several ids), and
// below, the ids they serve.
namespace {
struct FamilyRange {
    int first, last;
    qmEffectStep step;
    qmEffectRelease release;
};
} // namespace

// stripes and blinds
int fx_stripes_step(qmEffect *effect, int *finished);
int fx_blinds_step(qmEffect *effect, int *finished);

// curtains, bars, quarters, lines and reveals
int fx_open_curtain_step(qmEffect *effect, int *finished);
int fx_close_curtain_step(qmEffect *effect, int *finished);
int fx_bars_step(qmEffect *effect, int *finished);
int fx_quarters_step(qmEffect *effect, int *finished);
int fx_reveal_step(qmEffect *effect, int *finished);
int fx_lines_step(qmEffect *effect, int *finished);
int fx_lines2_step(qmEffect *effect, int *finished);

// growing and shrinking rectangles
int fx_rect_step(qmEffect *effect, int *finished);
int fx_rectback_step(qmEffect *effect, int *finished);

// flow, push and gates
int fx_flow_step(qmEffect *effect, int *finished);
void fx_flow_release(qmEffect *effect, int final);
int fx_push_step(qmEffect *effect, int *finished);
int fx_gate_step(qmEffect *effect, int *finished);

// slide, card, split, quad rectangles, up-and-down and swiss
int fx_slide_step(qmEffect *effect, int *finished);

// puzzle, diagonal and spiral
int fx_puzzle_step(qmEffect *effect, int *finished);
void fx_puzzle_release(qmEffect *effect, int final);

// stretch, zoom, zoom in and out, strange push
int fx_stretch_step(qmEffect *effect, int *finished);
int fx_zoominout_step(qmEffect *effect, int *finished);
int fx_strangepush_step(qmEffect *effect, int *finished);
void fx_strangepush_release(qmEffect *effect, int final);

// crush, flip coin and turn down
int fx_crush_step(qmEffect *effect, int *finished);
int fx_flipcoin_step(qmEffect *effect, int *finished);
int fx_turndown_step(qmEffect *effect, int *finished);

// clock wipe, sun and star
int fx_clock_step(qmEffect *effect, int *finished);
void fx_clock_release(qmEffect *effect, int final);
int fx_sun_step(qmEffect *effect, int *finished);
int fx_star_step(qmEffect *effect, int *finished);
void fx_shape_release(qmEffect *effect, int final);

// scroll, roll and wallpaper
int fx_scroll_step(qmEffect *effect, int *finished);
void fx_scroll_release(qmEffect *effect, int final);
int fx_roll_step(qmEffect *effect, int *finished);
void fx_roll_release(qmEffect *effect, int final);

// crossfade, fade, blend and dissolve
int fx_crossfade_step(qmEffect *effect, int *finished);
void fx_crossfade_release(qmEffect *effect, int final);
int fx_fade_step(qmEffect *effect, int *finished);
void fx_fade_release(qmEffect *effect, int final);
int fx_dissolve_step(qmEffect *effect, int *finished);
void fx_dissolve_release(qmEffect *effect, int final);

// water, strudel and pixel zoom
int fx_water_step(qmEffect *effect, int *finished);
void fx_water_release(qmEffect *effect, int final);
int fx_pixelzoom_step(qmEffect *effect, int *finished);
void fx_pixelzoom_release(qmEffect *effect, int final);

namespace {

constexpr bool seeks_directly(int id) {
    if (id < 55 || id > 139) return false;
    if (id == 82 || id == 83 || id == 113) return false;
    if (id >= 88 && id <= 96) return false;
    if (id >= 105 && id <= 110) return false;
    return true;
}

constexpr bool usable(int id) {
    if (id >= 74 && id <= 81) return false;
    if (id >= 101 && id <= 104) return false;
    if (id == 111 || id == 112 || id == 133) return false;
    if (id >= 118 && id <= 131) return false;
    return true;
}

constexpr FamilyRange family_ranges[] = {
    // stripes and blinds
    {0, 13, fx_stripes_step, nullptr},
    {14, 23, fx_blinds_step, nullptr},

    // curtains, bars, quarters, lines and reveals
    {24, 24, fx_open_curtain_step, nullptr},
    {25, 25, fx_close_curtain_step, nullptr},
    {26, 26, fx_open_curtain_step, nullptr},
    {27, 27, fx_close_curtain_step, nullptr},
    {28, 28, fx_bars_step, nullptr},
    {29, 29, fx_quarters_step, nullptr},
    {30, 33, fx_reveal_step, nullptr},
    {34, 35, fx_lines2_step, nullptr},
    {36, 37, fx_lines_step, nullptr},

    // growing and shrinking rectangles
    {38, 46, fx_rect_step, nullptr},
    {88, 96, fx_rectback_step, nullptr},

    // flow, push and gates
    {70, 73, fx_flow_step, fx_flow_release},
    {74, 77, fx_gate_step, nullptr},
    {78, 81, fx_push_step, nullptr},

    // slide, card, split, quad rectangles, up-and-down and swiss
    {101, 104, fx_slide_step, nullptr},
    {106, 112, fx_slide_step, nullptr},

    // puzzle, diagonal and spiral
    {82, 82, fx_puzzle_step, fx_puzzle_release},
    {83, 83, fx_puzzle_step, nullptr},
    {105, 105, fx_puzzle_step, nullptr},

    // stretch, zoom, zoom in and out, strange push
    {55, 69, fx_stretch_step, nullptr},
    {99, 100, fx_strangepush_step, fx_strangepush_release},
    {118, 119, fx_zoominout_step, nullptr},

    // crush, flip coin and turn down
    {120, 123, fx_crush_step, nullptr},
    {124, 127, fx_flipcoin_step, nullptr},
    {128, 131, fx_turndown_step, nullptr},

    // clock wipe, sun and star
    {97, 97, fx_clock_step, fx_clock_release},
    {98, 98, fx_star_step, fx_shape_release},
    {114, 114, fx_sun_step, fx_shape_release},

    // scroll, roll and wallpaper
    {47, 54, fx_scroll_step, fx_scroll_release},
    {84, 87, fx_roll_step, fx_roll_release},

    // crossfade, fade, blend and dissolve
    {115, 115, fx_crossfade_step, fx_crossfade_release},
    {116, 117, fx_fade_step, fx_fade_release},
    {139, 139, fx_dissolve_step, fx_dissolve_release},

    // water, strudel and pixel zoom
    {132, 133, fx_pixelzoom_step, fx_pixelzoom_release},
    {134, 138, fx_water_step, fx_water_release},
    {-1, -1, nullptr, nullptr},
};

constexpr std::array<qmEffectRow, FX_EFFECT_COUNT> make_table() {
    std::array<qmEffectRow, FX_EFFECT_COUNT> t = {};
    for (int id = 0; id < FX_EFFECT_COUNT; ++id)
        t[size_t(id)] = {nullptr, nullptr, seeks_directly(id), usable(id)};
    for (const FamilyRange &r : family_ranges)
        for (int id = r.first; id >= 0 && id <= r.last; ++id)
            t[size_t(id)].step = r.step, t[size_t(id)].release = r.release;
    return t;
}

constexpr std::array<qmEffectRow, FX_EFFECT_COUNT> effect_table = make_table();

static_assert(!effect_table[74].usable_for_objects && effect_table[132].usable_for_objects);
static_assert(effect_table[55].seeks_directly && !effect_table[88].seeks_directly);

} // namespace

qmEffectRow (*fx_family_override)(int id) = nullptr;

const qmEffectRow *fx_effect_row(int id) {
    return id >= 0 && id < FX_EFFECT_COUNT ? &effect_table[size_t(id)] : nullptr;
}

bool fx_usable_for_objects(int id) {
    return id < 74 || id > 133 || effect_table[size_t(id)].usable_for_objects;
}

bool fx_seeks_directly(int id) {
    return id >= 0 && id < FX_EFFECT_COUNT && effect_table[size_t(id)].seeks_directly;
}

int fx_step_size(int speed, int size, int normal, int fast, int slow) {
    int step = speed;
    if (speed == -1)
        step = size / normal;
    else if (speed == -2)
        step = size / fast;
    else if (speed == -3)
        step = size / slow;
    return step > 0 ? step : 1;
}

int fx_step_count(int distance, int step, int exact) {
    if (distance <= 0) return 1;
    if (step < 1) step = 1;
    const int64_t n = (int64_t(distance) + step - 1) / step + (exact ? 0 : 1);
    return int(n);
}

int fx_random_effect(bool restricted) {
    for (;;) {
        const int id = int(drand48() * 141);
        if (id == 113 || id == FX_RANDOM) continue;
        if (restricted && !fx_usable_for_objects(id)) continue;
        return id;
    }
}

int fx_choose_effect(int id, bool restricted, bool reverse) {
    if (id == 113 || id == FX_RANDOM) id = fx_random_effect(restricted);
    if (restricted && id >= 0 && id < FX_EFFECT_COUNT && !fx_usable_for_objects(id)) id = 0;
    if (reverse) {
        static constexpr int pairs[][2] = {{24, 25}, {26, 27}, {30, 31}, {32, 33}};
        for (const auto &p : pairs) {
            if (id == p[0]) return p[1];
            if (id == p[1]) return p[0];
        }
        if (id >= 38 && id <= 46) return id + 50;
        if (id >= 88 && id <= 96) return id - 50;
    }
    return id;
}

bool fx_is_blending(int id) {
    return (id >= 115 && id <= 117) || (id >= 134 && id <= 138);
}

bool fx_is_scroll(int id) {
    return id >= 47 && id <= 54;
}
