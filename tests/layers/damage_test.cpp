// Damage lists and layer refresh: merging, appending and growth, the redraw of regions, dirty marks
// of double-buffered displays, moving, showing and hiding layers and groups, the geometry of
// borders and shadows, and the quick refresh of a layer against the full recomposition.
#include <climits>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "layer_fixture.h"
#include "layers/composite.h"
#include "runtime/command.h"

using layerfx::BG;
using Rect = std::array<int, 4>;

namespace {

std::vector<qmrect2> merged(std::vector<qmrect2> in) {
    rectctrlinfo list = {in.data(), int(in.size()), int(in.size())};
    merge_damage_rects(&list);
    return in;
}
} // namespace

// found by argument-dependent lookup, so beside qmrect2
static bool operator==(const qmrect2 &a, const qmrect2 &b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}
[[maybe_unused]] static std::ostream &operator<<(std::ostream &os, const qmrect2 &r) {
    return os << "{" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << "}";
}

TEST(Damage, MergeTouchingRectangles) {
    constexpr int M = RECT_MERGED;
    struct Case {
        std::vector<qmrect2> in, out;
    };
    const Case cases[] = {
        // side by side, one column apart, corner to corner
        {{{0, 0, 9, 9}, {10, 0, 19, 9}}, {{0, 0, 19, 9}, {M, 0, 19, 9}}},
        {{{0, 0, 9, 9}, {11, 0, 19, 9}}, {{0, 0, 9, 9}, {11, 0, 19, 9}}},
        {{{0, 0, 9, 9}, {10, 10, 19, 19}}, {{0, 0, 19, 19}, {M, 10, 19, 19}}},
        // P and R touch, Q lies apart: one pass, Q unchanged
        {{{0, 0, 9, 9}, {50, 50, 59, 59}, {5, 10, 20, 20}}, {{0, 0, 20, 20}, {50, 50, 59, 59}, {M, 10, 20, 20}}},
        // far apart at the ends of the int range: differences taken in 64 bits never wrap into a touch
        {{{INT_MIN, 0, INT_MIN + 1, 9}, {INT_MAX - 1, 0, INT_MAX, 9}},
         {{INT_MIN, 0, INT_MIN + 1, 9}, {INT_MAX - 1, 0, INT_MAX, 9}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(merged(c.in), c.out);
}

TEST(Damage, AppendDropsEmptyAndOverflowingAndGrows) {
    rectctrlinfo list = {};
    EXPECT_EQ(damage_list_append(&list, 0, 0, 0, 5, 1), 0);
    EXPECT_EQ(damage_list_append(&list, 0, 0, 5, -1, 1), 0);
    EXPECT_EQ(damage_list_append(&list, INT_MAX - 2, 0, 5, 5, 1), 0); // x2 would pass the int range
    EXPECT_EQ(list.count, 0);
    // without grow a full list (a never-made one included) takes nothing
    EXPECT_EQ(damage_list_append(&list, 1, 2, 3, 4, 0), 0);
    for (int i = 0; i < DAMAGE_GROWTH + 1; ++i)
        ASSERT_EQ(damage_list_append(&list, i, 2, 3, 4, 1), 1);
    EXPECT_EQ(list.capacity, 2 * DAMAGE_GROWTH);
    EXPECT_EQ(list.count, DAMAGE_GROWTH + 1);
    EXPECT_EQ(list.rects[DAMAGE_GROWTH], (qmrect2{DAMAGE_GROWTH, 2, DAMAGE_GROWTH + 2, 5}));
    EXPECT_EQ(list.rects[0], (qmrect2{0, 2, 2, 5}));
    qmos_free(list.rects);
    // a growth whose byte count passes what one allocation can take drops the rectangle, list untouched
    const int huge = INT_MAX / int(sizeof(qmrect2)) - 10;
    rectctrlinfo full = {nullptr, huge, huge};
    EXPECT_EQ(damage_list_append(&full, 1, 1, 1, 1, 1), 0);
    EXPECT_EQ((Rect{full.count, full.capacity}), (Rect{huge, huge}));
    EXPECT_EQ(full.rects, nullptr);
}

TEST(Damage, RectangleHelpers) {
    int x, y, w, h;
    rect_intersection(0, 0, 10, 10, 5, 5, 10, 10, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{5, 5, 5, 5}));
    rect_intersection(0, 0, 10, 10, 10, 0, 10, 10, &x, &y, &w, &h);
    EXPECT_LE(w, 0);
    rect_intersection(INT_MAX - 5, 0, 100, 10, INT_MAX - 3, 0, 100, 10, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, w}), (Rect{INT_MAX - 3, 98})); // sums past INT_MAX do not wrap
    EXPECT_FALSE(rects_overlap(0, 0, 10, 10, 10, 0, 5, 5));
    EXPECT_TRUE(rects_overlap(0, 0, 10, 10, 9, 9, 5, 5));
    EXPECT_TRUE(corner_rects_overlap({0, 0, 9, 9}, {9, 9, 12, 12}));
    EXPECT_FALSE(corner_rects_overlap({0, 0, 9, 9}, {10, 0, 12, 9}));
    x = -5, y = 90, w = 20, h = 20;
    rect_clip(0, 0, 100, 100, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{0, 90, 15, 10}));
    x = 10, y = 10, w = 0, h = 0;
    rect_union(&x, &y, &w, &h, 5, 6, 2, 2);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{5, 6, 2, 2}));
    rect_union(&x, &y, &w, &h, 20, 1, 5, 5);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{5, 1, 20, 7}));
    // ties go to the even neighbour
    scale_rect(1, 3, 2, 2, 0.5, 0.5, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{0, 2, 2, 1}));
    scale_rect(10, 10, 10, 10, 2, 1.5, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{20, 15, 19, 14}));
}

TEST_F(LayerTest, RefreshRegionClipsToThePicture) {
    refresh_region(nullptr, -10, -10, 20, 20, 0);
    refresh_region(nullptr, 95, 50, 20, 5, 0);
    refresh_region(nullptr, 100, 0, 5, 5, 0);  // off the picture
    refresh_region(nullptr, -5, 0, 5, 5, 0);   // x + width = 0
    refresh_region(nullptr, INT_MAX, 0, 5, 5, 0);
    EXPECT_EQ(layerfx::calls.composed, (std::vector<Rect>{{0, 0, 10, 10}, {95, 50, 5, 5}}));
}

TEST_F(LayerTest, FlushRedrawsMergedEntriesAndTheLayersReachTheScreen) {
    add(10, 10, 10, 10, 0xAA0000);
    add(20, 10, 10, 10, 0x00BB00);
    layerfx::calls.composed.clear();
    rectctrlinfo list = {};
    damage_list_append(&list, 10, 10, 10, 10, 1);
    damage_list_append(&list, 20, 10, 10, 10, 1);
    damage_list_append(&list, 60, 60, 5, 5, 1);
    damage_flush(nullptr, &list);
    EXPECT_EQ(layerfx::calls.composed, (std::vector<Rect>{{10, 10, 20, 10}, {60, 60, 5, 5}}));
    EXPECT_EQ(membackend::presented(d, 12, 12), 0xAA0000u);
    EXPECT_EQ(membackend::presented(d, 29, 19), 0x00BB00u);
    qmos_free(list.rects);
}

// Entries that meet only after the merge pass grew them stay apart and overlap; the flush composes
// every pixel of their union once, and the window shows the scene there.
TEST_F(LayerTest, FlushComposesOverlappingEntriesOnce) {
    add(5, 5, 20, 20, 0xAA0000);
    add(22, 2, 10, 30, 0x00BB00);
    const std::vector<std::vector<Rect>> lists = {
        // X; Y apart from X; Z touches Y only, and Y with Z covers X
        {{0, 0, 10, 10}, {12, 0, 18, 13}, {0, 13, 30, 8}},
        // X and W; Y with Z covers both
        {{0, 0, 10, 10}, {20, 0, 10, 10}, {0, 30, 37, 6}, {35, 0, 6, 30}},
    };
    for (const std::vector<Rect> &rects : lists) {
        SCOPED_TRACE(rects.size());
        layerfx::calls.composed.clear();
        rectctrlinfo list = {};
        std::vector<qmrect2> corners;
        for (const Rect &r : rects) {
            damage_list_append(&list, r[0], r[1], r[2], r[3], 1);
            corners.push_back({r[0], r[1], r[0] + r[2] - 1, r[1] + r[3] - 1});
        }
        // what must be recomposed: the entries the merge pass leaves
        std::vector<int> want(100 * 100, 0), got(100 * 100, 0);
        bool overlapping = false;
        for (const qmrect2 &r : merged(corners)) {
            if (r.x1 == RECT_MERGED) continue;
            for (int y = r.y1; y <= r.y2; y++)
                for (int x = r.x1; x <= r.x2; x++)
                    overlapping |= want[size_t(y * 100 + x)]++ > 0;
        }
        ASSERT_TRUE(overlapping) << "the case must leave overlapping entries";
        damage_flush(nullptr, &list);
        for (const Rect &c : layerfx::calls.composed)
            for (int y = c[1]; y < c[1] + c[3]; y++)
                for (int x = c[0]; x < c[0] + c[2]; x++)
                    got[size_t(y * 100 + x)]++;
        for (int y = 0; y < 100; y++)
            for (int x = 0; x < 100; x++) {
                ASSERT_EQ(got[size_t(y * 100 + x)], want[size_t(y * 100 + x)] ? 1 : 0) << x << "," << y;
                if (!want[size_t(y * 100 + x)]) continue;
                ASSERT_EQ(membackend::presented(d, x, y), layerfx::reference_pixel(d, x, y)) << x << "," << y;
            }
        qmos_free(list.rects);
    }
}

// Entries that add up to three quarters of the picture or more are recomposed as the one rectangle
// that holds them, with the same pixels; less stays apart.
TEST_F(LayerTest, FlushOfMostOfThePictureComposesOnce) {
    add(5, 5, 20, 20, 0xAA0000);
    add(60, 50, 30, 30, 0x00BB00);
    struct Case {
        std::vector<Rect> rects;
        std::vector<Rect> composed;
    };
    const Case cases[] = {
        // two entries that never meet, 8,000 of 10,000 pixels: one rectangle
        {{{0, 0, 100, 40}, {0, 42, 100, 40}}, {{0, 0, 100, 82}}},
        // 7,200: apart
        {{{0, 0, 100, 36}, {0, 42, 100, 36}}, {{0, 0, 100, 36}, {0, 42, 100, 36}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.composed.size());
        layerfx::calls.composed.clear();
        rectctrlinfo list = {};
        for (const Rect &r : c.rects)
            damage_list_append(&list, r[0], r[1], r[2], r[3], 1);
        damage_flush(nullptr, &list);
        EXPECT_EQ(layerfx::calls.composed, c.composed);
        for (const Rect &r : c.composed)
            for (int y = r[1]; y < r[1] + r[3]; y++)
                for (int x = r[0]; x < r[0] + r[2]; x++)
                    ASSERT_EQ(membackend::presented(d, x, y), layerfx::reference_pixel(d, x, y))
                        << x << "," << y;
        qmos_free(list.rects);
    }
}

TEST_F(LayerTest, DamageFollowsTheOutput) {
    // the display: at once; a selected picture: into the display's list; a brush: nothing
    add_damage_rect(nullptr, 1, 2, 3, 4);
    EXPECT_EQ(layerfx::calls.composed, (std::vector<Rect>{{1, 2, 3, 4}}));
    qmBGPic selection = {};
    d->selection_state = &selection;
    d->out_kind = OUTPUT_BRUSH;
    selection.target_type = OBJ_BRUSH;
    add_damage_rect(nullptr, 5, 5, 5, 5);
    EXPECT_EQ(d->damage.count, 0);
    selection.target_type = OBJ_BGPIC;
    selection.target = &pic;
    add_damage_rect(nullptr, 5, 6, 7, 8);
    ASSERT_EQ(d->damage.count, 1);
    EXPECT_EQ(d->damage.rects[0], (qmrect2{5, 6, 11, 13}));
    EXPECT_EQ(layerfx::calls.composed.size(), 1u);
    d->selection_state = nullptr;
}

TEST_F(LayerTest, FullDirtyMarkIgnoresLaterMarks) {
    display_mark_dirty(1, 1, 2, 2); // never made: reads as full, nothing added
    EXPECT_EQ(d->damage.count, 0);
    damage_list_append(&d->damage, 0, 0, 1, 1, 1);
    d->damage.count = 0;
    display_mark_dirty(3, 4, 5, 6);
    ASSERT_EQ(d->damage.count, 1);
    EXPECT_EQ(d->damage.rects[0], (qmrect2{3, 4, 7, 9}));
    display_mark_dirty(0, 0, 100, 100);
    EXPECT_EQ(d->damage.count, d->damage.capacity);
    display_mark_dirty(3, 4, 5, 6);
    EXPECT_EQ(d->damage.count, d->damage.capacity);
    EXPECT_EQ(d->damage.capacity, DAMAGE_GROWTH);
}

TEST_F(LayerTest, MovingALayer) {
    qmLayer *l = add(20, 30, 10, 10);
    layerfx::calls.composed.clear();
    struct Case {
        int x, y, flags;
        Rect placed;        // after the move
        bool damage;        // a rectangle was recorded
    };
    const Case cases[] = {
        {100010, 100000, 0, {30, 30, 10, 10}, true},    // relative: 10 right of the given x
        {100000, 100000, 0, {30, 30, 10, 10}, true},    // kept
        {5, -3, LAYERPOS_XREL | LAYERPOS_YREL, {35, 27, 10, 10}, true},
        {40, 40, LAYERPOS_NODAMAGE, {40, 40, 10, 10}, false},
        {1, 2, LAYERPOS_DIRECT, {1, 2, 10, 10}, true},  // only the shown placement
    };
    for (const Case &c : cases) {
        const Rect before = {l->shown_state->x, l->shown_state->y, 10, 10};
        layerfx::calls.composed.clear();
        layer_set_position(nullptr, l, nullptr, c.x, c.y, c.flags, nullptr);
        const Rect now = {l->shown_state->x, l->shown_state->y, l->shown_state->width, l->shown_state->height};
        EXPECT_EQ(now, c.placed) << c.x << "," << c.y;
        if (!c.damage) {
            EXPECT_TRUE(layerfx::calls.composed.empty());
            continue;
        }
        // the union of the old and the new place
        int x = before[0], y = before[1], w = 10, h = 10;
        rect_union(&x, &y, &w, &h, now[0], now[1], 10, 10);
        EXPECT_EQ(layerfx::calls.composed, (std::vector<Rect>{{x, y, w, h}}));
    }
    EXPECT_EQ(l->source_state->given_x, 40); // the direct move left the given position alone
    // an anchored layer is placed by its anchor; into an accumulator
    qmLayer *m = add(20, 30, 10, 10);
    m->anchor_x = 0.5;
    int acc[4] = {0, 0, 0, 0};
    layer_set_position(nullptr, m, acc, 60, 60, 0, nullptr);
    EXPECT_EQ((Rect{m->source_state->x, m->source_state->anchored_x, m->source_state->given_x, m->source_state->y}),
              (Rect{55, 55, 60, 60}));
    EXPECT_EQ((Rect{acc[0], acc[1], acc[2], acc[3]}), (Rect{20, 30, 45, 40}));
    // positions at the ends of the int range are held there instead of wrapping
    m->anchor_x = 1.0;
    layer_set_position(nullptr, m, nullptr, INT32_MIN + 1, INT32_MAX, LAYERPOS_NODAMAGE, nullptr);
    EXPECT_EQ(m->source_state->anchored_x, INT32_MIN);
    EXPECT_EQ(m->source_state->given_y, INT32_MAX);
    layer_set_position(nullptr, m, nullptr, INT32_MAX, INT32_MIN, LAYERPOS_NODAMAGE, nullptr);
    EXPECT_EQ(m->source_state->anchored_x, INT32_MAX - 10);
    EXPECT_GE(m->source_state->x, INT32_MAX - 10);
}

TEST_F(LayerTest, ShowAndHideAGroupWithSpecialPositions) {
    qmh::Engine e;
    qmVmState *L = e.state();
    ASSERT_EQ(layers_damage_init(), 0);
    // -1 centres on the picture, the other special values are not needed here
    layer_services.resolve_position = [](int v, int size, double anchor, int) {
        return v == -1 ? (100 - size) / 2 + int(size * anchor) : v;
    };
    qmDrawTags a = named("a"), b = named("b"), c = named("c");
    qmLayer *la = add(0, 0, 10, 10, 0xAA0000, &a);
    qmLayer *lb = add(30, 20, 10, 10, 0xBB0000, &b);
    qmLayer *lc = add(70, 70, 10, 10, 0xCC0000, &c);
    std::strcpy(la->group, "g");
    std::strcpy(lb->group, "g");

    // the box of the group (0, 0, 40, 30) goes to the centre: (30, 35); each member keeps its offset
    e.push(qmh::S("g"));
    layerfx::calls.composed.clear();
    ASSERT_EQ(layers_show_hide(L, -1, -1, 0), 0);
    EXPECT_EQ((Rect{la->shown_state->x, la->shown_state->y, lb->shown_state->x, lb->shown_state->y}),
              (Rect{30, 35, 60, 55}));
    // one flush of the merged rectangles: the old and new places of both members
    EXPECT_EQ(layerfx::calls.composed, (std::vector<Rect>{{0, 0, 70, 65}}));
    EXPECT_EQ(layerfx::px(d->work_bitmap, 30, 35), 0xAA0000u);
    vm_set_top(L, 0);

    // one layer: resolved for its own size
    e.push(qmh::S("c"));
    ASSERT_EQ(layers_show_hide(L, -1, 100005, 0), 0);
    EXPECT_EQ((Rect{lc->shown_state->x, lc->shown_state->y}), (Rect{45, 75}));
    // hiding keeps the place and repaints what was under it
    layerfx::calls.composed.clear();
    ASSERT_EQ(layers_show_hide(L, 100000, 100000, 1), 0);
    EXPECT_EQ(lc->hidden, 1);
    EXPECT_EQ(layerfx::calls.composed, (std::vector<Rect>{{45, 75, 10, 10}}));
    EXPECT_EQ(layerfx::px(d->work_bitmap, 50, 80), BG);
    vm_set_top(L, 0);

    // errors leave every member as it was
    e.push(qmh::S("nothing"));
    EXPECT_EQ(layers_show_hide(L, 0, 0, 1), ERR_FINDLAYER);
    vm_set_top(L, 0);
    e.push(qmh::N(9));
    EXPECT_EQ(layers_show_hide(L, 0, 0, 1), ERR_LAYERRANGE);
    EXPECT_EQ(la->hidden, 0);
}

TEST_F(LayerTest, BorderAndShadowGeometry) {
    qmLayer *l = add(20, 20, 10, 10);
    qmLayerState *s = l->shown_state;
    int x, y, w, h;
    l->border = {1, 0, 3, 0};
    layer_bounds(nullptr, l, s, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{17, 17, 16, 16}));
    // direction 4, size 4, display scale 2: 8 pixels below on the shown images (a state of its own on a
    // layer-scaled display), 4 on the picture (the logical state a snapshot composes); the radius grows
    // the rectangle
    l->border.on = 0;
    l->shadow = {1, 0x80000000, 0, 4, SHDWSOUTH, 2.9, 1};
    d->layer_scale = 1;
    d->scaled_width = 2 * pic.logical_width, d->scaled_height = 2 * pic.logical_height;
    d->scale_x = d->scale_y = 2.0;
    qmLayerState logical = *s;
    l->source_state = l->logical_state = &logical;
    layer_shadow_rect(nullptr, d, &pic, l, s, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{18, 26, 14, 14}));
    layer_shadow_rect(nullptr, d, &pic, l, &logical, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{18, 22, 14, 14}));
    l->source_state = l->logical_state = s;
    // auto scaling stretches the composed picture: the shadow lies at its logical distance
    d->layer_scale = 0, d->auto_scale = 1;
    layer_shadow_rect(nullptr, d, &pic, l, s, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{18, 22, 14, 14}));
    d->auto_scale = 0;
    d->scaled_width = d->scaled_height = 0;
    d->scale_x = d->scale_y = 1.0;
    struct Dir {
        int direction, dx, dy;
    };
    for (Dir c : {Dir{0, 0, -4}, Dir{1, 4, -4}, Dir{2, 4, 0}, Dir{3, 4, 4}, Dir{5, -4, 4}, Dir{6, -4, 0},
                  Dir{7, -4, -4}}) {
        l->shadow.direction = c.direction;
        layer_shadow_rect(nullptr, d, &pic, l, s, &x, &y, &w, &h);
        EXPECT_EQ((Rect{x, y}), (Rect{18 + c.dx, 18 + c.dy})) << c.direction;
    }
    // with a border the shadow is the border's, moved
    l->border.on = 1;
    l->shadow.direction = SHDWEAST;
    layer_bounds(nullptr, l, s, &x, &y, &w, &h);
    EXPECT_EQ((Rect{x, y, w, h}), (Rect{17, 15, 22, 20}));

    const double identity[4] = {1, 0, 0, 1}, quarter[4] = {0, 1, -1, 0}, twice[4] = {2, 0, 0, 2};
    EXPECT_EQ(border_transform_offset(identity, 10, 6, 3), 3);
    EXPECT_EQ(border_transform_offset(quarter, 10, 6, 3), 3);
    EXPECT_EQ(border_transform_offset(twice, 10, 6, 3), 6);
}

TEST_F(LayerTest, QuickRefreshGivesTheSamePixelsAsRecomposition) {
    add(0, 0, 100, 100, 0x0000FF); // something under the changing layer
    qmLayer *top = add(10, 10, 20, 20, 0xAA0000);
    qmLayer *under = add(60, 60, 20, 20, 0x00AA00);
    add(70, 70, 20, 20, 0xFFFF00); // covers part of "under"
    refresh_region(nullptr, 0, 0, 100, 100, 0);

    auto scribble = [](qmLayer *l) {
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                layerfx::set_px(l->shown_state->images.bitmap, x, y, uint32_t(x * 12) << 16 | uint32_t(y * 12));
    };
    auto screen_matches_reference = [&] {
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                if (membackend::presented(d, x, y) != layerfx::reference_pixel(d, x, y)) return false;
        return true;
    };

    // topmost and opaque: no composition at all
    scribble(top);
    layerfx::calls.composed.clear();
    ASSERT_EQ(layer_refresh(nullptr, top, 1), 0);
    EXPECT_TRUE(layerfx::calls.composed.empty());
    EXPECT_TRUE(screen_matches_reference());
    const uint32_t quick = membackend::presented(d, 15, 17);
    refresh_region(nullptr, 0, 0, 100, 100, 0);
    EXPECT_EQ(membackend::presented(d, 15, 17), quick);
    EXPECT_TRUE(screen_matches_reference());

    // covered by a later layer: the clipped rectangle is recomposed
    scribble(under);
    ASSERT_EQ(layer_refresh(nullptr, under, 1), 0);
    EXPECT_EQ(layerfx::calls.composed.back(), (Rect{60, 60, 20, 20}));
    EXPECT_TRUE(screen_matches_reference());

    // a mask: the parts that became clear must show what lies below, so composition runs
    top->shown_state->images.mask = alloc_mask(top->shown_state->images.bitmap, 20, 20, 1, nullptr, 0);
    const size_t before = layerfx::calls.composed.size();
    ASSERT_EQ(layer_refresh(nullptr, top, 1), 0);
    EXPECT_EQ(layerfx::calls.composed.size(), before + 1);
    EXPECT_TRUE(screen_matches_reference());
    EXPECT_EQ(membackend::presented(d, 15, 17), 0x0000FFu);

    // hidden: nothing; partly off the picture: clipped
    top->hidden = 1;
    ASSERT_EQ(layer_refresh(nullptr, top, 1), 0);
    EXPECT_EQ(layerfx::calls.composed.size(), before + 1);
    top->hidden = 0;
    free_mask(top->shown_state->images.mask);
    top->shown_state->images.mask = nullptr;
    layer_set_position(nullptr, top, nullptr, -5, 90, 0, nullptr);
    scribble(top);
    ASSERT_EQ(layer_refresh(nullptr, top, 1), 0);
    EXPECT_TRUE(screen_matches_reference());
}

TEST_F(LayerTest, QuickPathMatchesTheCompositeRedraw) {
    composite_install(); // the real composition in place of the fixture's reference
    add(0, 0, 100, 100, 0x0000FF);
    qmLayer *top = add(10, 10, 20, 20, 0xAA0000);
    qmLayer *under = add(50, 50, 20, 20, 0x00AA00);
    qmDrawTags veil = {};
    veil.transparency = 100;
    add(60, 60, 20, 20, 0xFFFFFF, &veil);
    refresh_region(nullptr, 0, 0, 100, 100, 0);

    auto screen = [&] {
        std::vector<uint32_t> v;
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x)
                v.push_back(membackend::presented(d, x, y));
        return v;
    };
    int round = 0;
    for (qmLayer *l : {top, under, top}) {
        ++round;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x)
                layerfx::set_px(l->shown_state->images.bitmap, x, y, uint32_t(x * 12 + round) << 8 | uint32_t(y * 12));
        ASSERT_EQ(layer_refresh(nullptr, l, 1), 0);
        const std::vector<uint32_t> refreshed = screen();
        refresh_region(nullptr, 0, 0, 100, 100, 0);
        EXPECT_EQ(refreshed, screen()) << "round " << round;
    }
    // the new content is what the window shows
    EXPECT_EQ(membackend::presented(d, 15, 17), uint32_t(5 * 12 + 3) << 8 | 7 * 12);
}

namespace {
struct StyleLog {
    std::vector<std::string> applied; // layer name and the style table's "x"
    int kinds_purged = 0;
} style_log;
} // namespace

TEST_F(LayerTest, StyleArgumentsApplyToEveryMemberThenFlushOnce) {
    qmh::Engine e;
    qmVmState *L = e.state();
    // a style that moves the layer to the table's x, records damage in the module list and asks for a
    // purge of brushes; "fail" = 1 refuses
    layer_services.apply_style = [](qmVmState *S, qmLayer *l, int table, int *kinds) -> int {
        int x = 0, fail = 0, found = 0;
        opt_get_int(S, table, "fail", &fail, &found);
        if (fail) return ERR_WRONGUSAGE;
        opt_get_int(S, table, "x", &x, &found);
        style_log.applied.push_back(std::string(l->name) + "@" + std::to_string(x));
        layer_set_position(S, l, nullptr, x, 100000, 0, &layers_damage);
        *kinds |= PURGE_BRUSHES;
        return 0;
    };
    layer_services.purge[0] = [](qmVmState *) { ++style_log.kinds_purged; };
    style_log = {};
    qmDrawTags a = named("a"), b = named("b"), c = named("c");
    qmLayer *la = add(0, 0, 10, 10, 0xAA0000, &a);
    add(0, 20, 10, 10, 0xBB0000, &b);
    add(0, 40, 10, 10, 0xCC0000, &c);
    std::strcpy(la->group, "ab");
    std::strcpy(layer_by_pos(&pic, 2)->group, "ab");
    auto table = [&](int x, int fail) {
        vm_new_table(L);
        table_put_int(L, "x", x);
        if (fail) table_put_int(L, "fail", 1);
    };

    e.push(qmh::S("ab"));
    table(30, 0);
    e.push(qmh::N(3));
    table(60, 0);
    layerfx::calls.composed.clear();
    ASSERT_EQ(layers_set_style_args(4, L, 0), 0);
    EXPECT_EQ(style_log.applied, (std::vector<std::string>{"a@30", "b@30", "c@60"}));
    EXPECT_EQ(style_log.kinds_purged, 1);
    // each layer's old and new place, recomposed once after all tables
    EXPECT_EQ(layerfx::calls.composed, (std::vector<Rect>{{0, 0, 40, 10}, {0, 20, 40, 10}, {0, 40, 70, 10}}));
    EXPECT_EQ(layerfx::px(d->work_bitmap, 31, 21), 0xBB0000u);
    vm_set_top(L, 0);

    // an effect over the whole display holds the flush back; no flush asked likewise
    la->whole_display_effect = 1;
    e.push(qmh::S("a"));
    table(50, 0);
    layerfx::calls.composed.clear();
    ASSERT_EQ(layers_set_style_args(2, L, 0), 0);
    EXPECT_TRUE(layerfx::calls.composed.empty());
    la->whole_display_effect = 0;
    ASSERT_EQ(layers_set_style_args(2, L, 1), 0);
    EXPECT_TRUE(layerfx::calls.composed.empty());
    vm_set_top(L, 0);

    // an error ends the call
    e.push(qmh::S("nobody"));
    table(0, 0);
    EXPECT_EQ(layers_set_style_args(2, L, 0), ERR_FINDLAYER);
    vm_set_top(L, 0);
    e.push(qmh::S("c"));
    table(0, 1);
    EXPECT_EQ(layers_set_style_args(2, L, 0), ERR_WRONGUSAGE);
    vm_set_top(L, 0);

    // position and frame through the style path
    style_log.applied.clear();
    ASSERT_EQ(layer_set_pos_frame(L, la, 77, 5, 2, 0), 0);
    EXPECT_EQ(style_log.applied, (std::vector<std::string>{"a@77"}));
    EXPECT_EQ(vm_get_top(L), 0);
}
