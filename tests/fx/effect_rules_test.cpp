// The shared rules of the engine: step sizes and counts, the id table's usable and seek columns, and
// the effect choice (random ids, restriction for objects, swapped directions for hides).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "engine/aux.h"
#include "fx/effect.h"
#include "fx/transitionfx.h"

namespace {

TEST(FxRules, StepCountsAndSizes) {
    EXPECT_EQ(fx_step_count(10, 3, 0), 5);
    EXPECT_EQ(fx_step_count(9, 3, 1), 3);
    EXPECT_EQ(fx_step_count(0, 3, 0), 1);
    EXPECT_EQ(fx_step_count(-5, 3, 1), 1);
    EXPECT_EQ(fx_step_count(2000000000, 1, 0), 2000000001); // no overflow on the way
    struct Case {
        int speed, size, want;
    } cases[] = {
        {0, 100, 1},  {7, 100, 7}, {-1, 100, 100 / 70},    {-2, 100, 100 / 30},
        {-3, 100, 1}, {-1, 10, 1}, {-3, 1000, 1000 / 200}, {-4, 100, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fx_step_size(c.speed, c.size, 70, 30, 200), c.want) << c.speed << " " << c.size;
}

TEST(FxRules, UsableAndSeekingColumns) {
    std::set<int> not_usable;
    for (int id = 0; id < FX_EFFECT_COUNT; ++id)
        if (!fx_usable_for_objects(id)) not_usable.insert(id);
    std::set<int> want;
    for (int id : {74, 75, 76, 77, 78, 79, 80, 81, 101, 102, 103, 104, 111, 112, 133})
        want.insert(id);
    for (int id = 118; id <= 131; ++id)
        want.insert(id);
    EXPECT_EQ(not_usable, want);
    int seeking = 0;
    for (int id = 0; id < FX_EFFECT_COUNT; ++id)
        seeking += fx_seeks_directly(id);
    // 55 to 139 less 82, 83, 88 to 96, 105 to 110 and 113
    EXPECT_EQ(seeking, 85 - 2 - 9 - 6 - 1);
    EXPECT_FALSE(fx_seeks_directly(82));
    EXPECT_TRUE(fx_seeks_directly(139));
    EXPECT_EQ(fx_effect_row(140), nullptr);
    EXPECT_EQ(fx_effect_row(-1), nullptr);
}

TEST(FxRules, ChoiceOfEffects) {
    srand48(7);
    bool saw_unusable = false;
    for (int i = 0; i < 4000; ++i) {
        const int any = fx_choose_effect(FX_RANDOM, false, false);
        ASSERT_TRUE(any >= 0 && any < FX_EFFECT_COUNT && any != 113);
        saw_unusable |= !fx_usable_for_objects(any);
        const int objects = fx_choose_effect(113, true, false);
        ASSERT_TRUE(objects != 113 && fx_usable_for_objects(objects)) << objects;
    }
    EXPECT_TRUE(saw_unusable); // bgpics may get every effect
    // the same seed draws the same ids
    srand48(11);
    const int a = fx_random_effect(false);
    srand48(11);
    EXPECT_EQ(fx_random_effect(false), a);

    EXPECT_EQ(fx_choose_effect(78, true, false), 0);   // PUSHLEFT on an object
    EXPECT_EQ(fx_choose_effect(78, false, false), 78); // on a bgpic
    struct Swap {
        int show, hide;
    } swaps[] = {{24, 25}, {25, 24}, {26, 27}, {30, 31}, {33, 32},
                 {38, 88}, {46, 96}, {90, 40}, {0, 0},   {139, 139}};
    for (const Swap &s : swaps)
        EXPECT_EQ(fx_choose_effect(s.show, true, true), s.hide) << s.show;
    EXPECT_EQ(fx_choose_effect(150, true, false), 150); // the run refuses it after the preparation
}

TEST(FxRules, ConstantsTable) {
    int n = 0;
    std::set<double> values;
    for (const qmConstantEntry *c = transitionfx_constants_table(); c->name; ++c, ++n)
        values.insert(c->num);
    EXPECT_EQ(n, 145);
    EXPECT_EQ(values.count(113), 0u);
    EXPECT_EQ(values.size(), 141u); // 0 to 139 without 113, 140 and -1
}

} // namespace
