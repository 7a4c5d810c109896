// The effect id table and the shared rules of effect choice, speed and step counts. The step families
// fill their rows as they join; until then an id without a step cannot run.
#include <array>
#include <cstdlib>

#include "fx/effect.h"

// The step families. Each declares its step and release (one pair may serve several ids) and lists
// the ids it serves below.
namespace {
struct FamilyRange {
    int first, last;
    qmEffectStep step;
    qmEffectRelease release;
};
} // namespace

// stripes and blinds: declarations
// end of stripes and blinds

// curtains, bars, quarters, lines and reveals: declarations
// end of curtains, bars, quarters, lines and reveals

// growing and shrinking rectangles: declarations
// end of growing and shrinking rectangles

// flow, push and gates: declarations
// end of flow, push and gates

// slide, card, split, quad rectangles, up-and-down and swiss: declarations
// end of slide, card, split, quad rectangles, up-and-down and swiss

// puzzle, diagonal and spiral: declarations
// end of puzzle, diagonal and spiral

// stretch, zoom, zoom in and out, strange push: declarations
// end of stretch, zoom, zoom in and out, strange push

// crush, flip coin and turn down: declarations
// end of crush, flip coin and turn down

// clock wipe, sun and star: declarations
int fx_clock_step(qmEffect *effect, int *finished);
void fx_clock_release(qmEffect *effect, int final);
int fx_sun_step(qmEffect *effect, int *finished);
int fx_star_step(qmEffect *effect, int *finished);
void fx_shape_release(qmEffect *effect, int final);
// end of clock wipe, sun and star

// scroll, roll and wallpaper: declarations
int fx_scroll_step(qmEffect *effect, int *finished);
void fx_scroll_release(qmEffect *effect, int final);
int fx_roll_step(qmEffect *effect, int *finished);
void fx_roll_release(qmEffect *effect, int final);
// end of scroll, roll and wallpaper

// crossfade, fade, blend and dissolve: declarations
// end of crossfade, fade, blend and dissolve

// water, strudel and pixel zoom: declarations
// end of water, strudel and pixel zoom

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
    // stripes and blinds: ranges
    // end of stripes and blinds

    // curtains, bars, quarters, lines and reveals: ranges
    // end of curtains, bars, quarters, lines and reveals

    // growing and shrinking rectangles: ranges
    // end of growing and shrinking rectangles

    // flow, push and gates: ranges
    // end of flow, push and gates

    // slide, card, split, quad rectangles, up-and-down and swiss: ranges
    // end of slide, card, split, quad rectangles, up-and-down and swiss

    // puzzle, diagonal and spiral: ranges
    // end of puzzle, diagonal and spiral

    // stretch, zoom, zoom in and out, strange push: ranges
    // end of stretch, zoom, zoom in and out, strange push

    // crush, flip coin and turn down: ranges
    // end of crush, flip coin and turn down

    // clock wipe, sun and star: ranges
    {97, 97, fx_clock_step, fx_clock_release},
    {98, 98, fx_star_step, fx_shape_release},
    {114, 114, fx_sun_step, fx_shape_release},
    // end of clock wipe, sun and star

    // scroll, roll and wallpaper: ranges
    {47, 54, fx_scroll_step, fx_scroll_release},
    {84, 87, fx_roll_step, fx_roll_release},
    // end of scroll, roll and wallpaper

    // crossfade, fade, blend and dissolve: ranges
    // end of crossfade, fade, blend and dissolve

    // water, strudel and pixel zoom: ranges
    // end of water, strudel and pixel zoom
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
