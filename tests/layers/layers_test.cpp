// Layer records and lists: lookups, insert positions, names and groups, removal by object, the
// release of aliased states, replacement, the deferred purge, and the checks layer commands make.
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"
#include "layer_fixture.h"
#include "runtime/command.h"

using layerfx::BG;

// Each lookup has its own answer for nothing found: null by position, 0 by name because positions
// start at 1, and -1 for a record that was never linked into a list.
TEST_F(LayerTest, EmptyList) {
    EXPECT_EQ(layer_count(&pic), 0);
    EXPECT_EQ(layer_by_pos(&pic, 1), nullptr);
    EXPECT_EQ(layer_find_by_name(&pic, "a"), 0);
    qmLayer stray = {};
    EXPECT_EQ(layer_index_of(&stray), -1);
}

TEST_F(LayerTest, InsertPositions) {
    struct Case {
        int existing, insert, expected;
    };
    // 1 is the back; past the end, 0 and negative values append
    for (const Case &c : {Case{0, 1, 1}, Case{2, 5, 3}, Case{2, 1, 1}, Case{2, 2, 2}, Case{2, 3, 3}, Case{2, -1, 3},
                          Case{2, 0, 3}, Case{2, -7, 3}}) {
        SCOPED_TRACE(testing::Message() << c.existing << " layers, insert at " << c.insert);
        // Every case starts from an empty list. Without this the counts would add up, and the
        // second "new" would be refused as a duplicate name.
        layers_free_all(nullptr, &pic, 0, 0);
        for (int i = 0; i < c.existing; ++i) {
            qmDrawTags t = named(("old" + std::to_string(i)).c_str());
            ASSERT_NE(add(0, 0, 4, 4, 0x111111, &t), nullptr);
        }
        qmDrawTags t = named("new");
        qmLayer *l = add(0, 0, 4, 4, 0x222222, &t, c.insert);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(layer_count(&pic), c.existing + 1);
        // Looking up "NEW" for a layer named "new" also checks that case is ignored. For {2, 5,
        // 3}, two layers exist, 5 is past the end, so the new layer lands at 3 and the count
        // becomes 3.
        EXPECT_EQ(layer_find_by_name(&pic, "NEW"), c.expected);
        EXPECT_EQ(layer_index_of(l), c.expected);
        EXPECT_EQ(layer_by_pos(&pic, c.expected), l);
        // The last layer must be right wherever the insert went: for {2, 1, 1} it is the old layer
        // pushed up to position 3, not the new one.
        EXPECT_EQ(layer_last(&pic), layer_by_pos(&pic, c.existing + 1));
    }
}

TEST_F(LayerTest, TagInsertPositionIsCutToOnePastTheEnd) {
    for (const char *n : {"a", "b", "c"}) {
        qmDrawTags t = named(n);
        add(0, 0, 4, 4, 0x111111, &t);
    }
    qmDrawTags t = named("d");
    t.insertpos = 10;
    ASSERT_NE(add(0, 0, 4, 4, 0x111111, &t, 1), nullptr); // the tag wins over the argument
    // The position really used is written back into the caller's tags: with three layers, 10
    // becomes 4.
    EXPECT_EQ(t.insertpos, 4);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));
    qmDrawTags u = named("e");
    // An insert in the middle moves the later layers up by one, so "b" goes from 2 to 3.
    u.insertpos = 2;
    add(0, 0, 4, 4, 0x111111, &u);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "e", "b", "c", "d"}));
}

TEST_F(LayerTest, NamesAreUniqueAndBounded) {
    qmDrawTags first = named("Sky");
    ASSERT_NE(add(0, 0, 4, 4, 0x111111, &first), nullptr);
    layer_first(&pic)->group[0] = 0;
    // The group is written straight into the record so that the "CLOUDS" case collides with a
    // group and not with a layer name; both share one set of names.
    std::strcpy(layer_first(&pic)->group, "Clouds");

    // 255 characters plus the terminator exactly fill the 256-byte name field, so this is the
    // longest name accepted.
    std::string max(255, 'n');
    qmDrawTags ok = named(max.c_str());
    EXPECT_NE(add(0, 0, 4, 4, 0x111111, &ok), nullptr);

    qmDrawTags too_long = {};
    std::memset(too_long.name, 'x', sizeof too_long.name); // 256 bytes, no room for a terminator
    struct Case {
        qmDrawTags tags;
        int code;
    };
    const Case cases[] = {{too_long, ERR_NAMETOOLONG}, {named("sKY"), ERR_NAMEUSED}, {named("CLOUDS"), ERR_NAMEUSED}};
    // The loop takes a copy because add gets a pointer to modifiable tags, and creating a layer
    // can write to them, as the insert position shows.
    for (Case c : cases) {
        int err = 0;
        // the images given are freed by the failing call (the sanitizer reports a leak or a double free)
        EXPECT_EQ(add(0, 0, 4, 4, 0x111111, &c.tags, 0, OBJ_BRUSH, {0, nullptr}, &err), nullptr);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(layer_count(&pic), 2);
    }
    EXPECT_EQ(layer_find_by_name(&pic, max.c_str()), 2);
}

TEST_F(LayerTest, ArgumentsByNameNumberAndGroup) {
    qmh::Engine e;
    qmVmState *L = e.state();
    // "G" belongs with "g" because groups compare without case. The empty string and "x" put two
    // layers between the members that the walk has to skip.
    const char *groups[] = {"g", "", "G", "x", "g"};
    for (int i = 0; i < 5; ++i) {
        qmDrawTags t = named(("l" + std::to_string(i + 1)).c_str());
        qmLayer *l = add(0, 0, 4, 4, 0x111111, &t);
        std::strcpy(l->group, groups[i]);
    }
    // the group's members come back to front with cursors 1, 2, -1
    e.push(qmh::S("g"));
    std::vector<std::pair<std::string, int>> walk;
    int cursor = 0, group = 0;
    // A cursor of 0 starts the walk, and each call moves it on until -1 marks the member just
    // returned as the last. The size limit ends the loop if -1 never comes.
    do {
        qmLayer *l = nullptr;
        ASSERT_EQ(layer_arg_next(1, L, &pic, &l, &cursor, &group), 0);
        walk.push_back({l->name, cursor});
        EXPECT_EQ(group, 1);
    } while (cursor != -1 && walk.size() < 5);
    EXPECT_EQ(walk, (std::vector<std::pair<std::string, int>>{{"l1", 1}, {"l3", 2}, {"l5", -1}}));
    // The stack is emptied so that the next pushed value is argument 1 again.
    vm_set_top(L, 0);

    struct Case {
        qmh::Value arg;
        int code;
        const char *layer; // expected layer's name
    };
    // Five layers exist, so 0 and 6 are just outside the range. 2.9 is cut to 2, not rounded to 3.
    // A boolean is neither a name nor a number.
    const Case cases[] = {
        {qmh::S("L4"), 0, "l4"},          {qmh::N(2.9), 0, "l2"},           {qmh::N(0), ERR_LAYERRANGE, nullptr},
        {qmh::N(6), ERR_LAYERRANGE, nullptr}, {qmh::S("none"), ERR_FINDLAYER, nullptr}, {qmh::B(true), ERR_STRORNUM, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arg));
        e.push(c.arg);
        qmLayer *l = nullptr;
        cursor = 0;
        EXPECT_EQ(layer_arg_next(1, L, &pic, &l, &cursor, &group), c.code);
        // An argument that names a single layer ends the walk at once, and so does a failing one,
        // so a caller looping on the cursor stops in both cases.
        EXPECT_EQ(cursor, -1);
        if (c.layer) {
            ASSERT_NE(l, nullptr);
            EXPECT_STREQ(l->name, c.layer);
        } else {
            EXPECT_EQ(l, nullptr);
        }
        int pos = 0;
        const int code = get_layer_arg(L, 1, &pic, &pos);
        EXPECT_EQ(code, c.code == ERR_LAYERRANGE ? 0 : c.code); // numbers come back unchecked
        vm_set_top(L, 0);
    }
}

TEST_F(LayerTest, RemoveObjectCountsFromTheFront) {
    const qmidinfo brush1 = {1, nullptr}, brush2 = {2, nullptr};
    qmDrawTags a = named("back"), b = named("other"), c = named("front");
    add(0, 0, 4, 4, 0x111111, &a, 0, OBJ_BRUSH, brush1);
    add(0, 0, 4, 4, 0x111111, &b, 0, OBJ_BRUSH, brush2);
    add(0, 0, 4, 4, 0x111111, &c, 0, OBJ_BRUSH, brush1);
    // The 2 asks for the second match from the front. "front" is match 1, "other" shows a
    // different brush and is skipped, so "back" is match 2 and goes.
    EXPECT_EQ(layer_remove_object(nullptr, OBJ_BRUSH, &brush1, 2, 1, nullptr), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"other", "front"}));
    // fewer matches than asked: nothing happens
    EXPECT_EQ(layer_remove_object(nullptr, OBJ_BRUSH, &brush1, 2, 1, nullptr), 0);
    EXPECT_EQ(layer_count(&pic), 2);
    // an async draw object holds the layer
    layer_services.async_uses = [](const qmLayer *) { return 1; };
    // A refused removal returns an error and leaves the list alone, unlike a missing match, which
    // returns 0.
    EXPECT_EQ(layer_remove_object(nullptr, OBJ_BRUSH, &brush1, 1, 1, nullptr), ERR_REMADLAYER);
    EXPECT_EQ(layer_count(&pic), 2);
}

namespace {
// Pictures whose free was deferred, purged once no layer shows them.
std::vector<qmBGPic *> pending;
std::vector<qmBGPic *> purged;
// The purge hook receives only the VM state, so the picture and the two lists it works on live at
// namespace scope.
qmBGPic *current_pic;
void purge_pictures(qmVmState *) {
    for (auto it = pending.begin(); it != pending.end();) {
        const qmidinfo own = {0, *it};
        // The type argument is a set with one bit per object type, here just the picture parts.
        // The 1 is widened to 64 bits before the shift so that high type numbers fit.
        if (!bgpic_layers_show(current_pic, uint64_t(1) << OBJ_BGPICPART, &own)) {
            purged.push_back(*it);
            // erase returns the following element, so the iterator is advanced by hand only when
            // the entry stays.
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
}
} // namespace

TEST_F(LayerTest, PicturePurgedAfterItsLastLayer) {
    qmBGPic shown_pic = {};
    pending = {&shown_pic};
    // These lists outlive a single run of the test, so leftovers are cleared before anything is
    // counted.
    purged.clear();
    current_pic = &pic;
    layer_services.purge[3] = purge_pictures;
    const qmidinfo id = {0, &shown_pic};
    qmLayer *a = add(0, 0, 4, 4, 0x111111, nullptr, 0, OBJ_BGPICPART, id);
    qmLayer *b = add(8, 8, 4, 4, 0x111111, nullptr, 0, OBJ_BGPICPART, id);
    add(20, 20, 4, 4); // a brush layer purges no pictures
    layer_free(nullptr, a, 1, nullptr, nullptr, 0);
    EXPECT_TRUE(purged.empty());
    // The purge has to run after the layer has left the list. If it ran earlier, this layer would
    // still count as showing the picture and nothing would be purged.
    layer_free(nullptr, b, 1, nullptr, nullptr, 0);
    EXPECT_EQ(purged, std::vector<qmBGPic *>{&shown_pic});
}

TEST_F(LayerTest, AliasedStatesAreFreedOnce) {
    // logical apart from source, shown the same record as logical; and all three one record
    qmLayer *a = add(0, 0, 4, 4);
    auto *logical = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    logical->images.bitmap = layerfx::filled(6, 6, 0x333333);
    // Two of the layer's three state pointers now share one record, while source keeps its own, so
    // the distinct count is 2 and freeing must release two records, not three.
    a->logical_state = a->shown_state = logical;
    qmLayerState *states[3];
    EXPECT_EQ(layer_distinct_states(a, states), 2);
    add(10, 10, 4, 4);
    layers_free_all(nullptr, &pic, 0, 0); // the sanitizer catches a second free or a leak
    EXPECT_EQ(layer_count(&pic), 0);
}

TEST_F(LayerTest, FreeRecordsDamageWithoutDrawingTheLayer) {
    qmLayer *l = add(10, 10, 20, 20, 0xCC0000);
    layer_services.async_active = nullptr;
    // Drawing done while the layer was added is forgotten, so the single composition expected
    // below comes from the free alone.
    layerfx::calls.composed.clear();
    int bounds[4] = {};
    layer_free(nullptr, l, 0, bounds, nullptr, 0);
    // The bounds are x, y, width and height: a 20 x 20 layer at 10,10 gives 10, 10, 20, 20, not a
    // right and bottom edge.
    EXPECT_EQ((std::array<int, 4>{bounds[0], bounds[1], bounds[2], bounds[3]}), (std::array<int, 4>{10, 10, 20, 20}));
    ASSERT_EQ(layerfx::calls.composed.size(), 1u);
    EXPECT_EQ(layerfx::px(d->work_bitmap, 15, 15), BG); // recomposed without the layer
}

TEST_F(LayerTest, ReplacementTakesThePlaceAndWhatBelongsToIt) {
    qmDrawTags a = named("a"), c = named("c");
    add(0, 0, 4, 4, 0x111111, &a);
    qmLayer *old = add(5, 6, 4, 4);
    add(0, 0, 4, 4, 0x111111, &c);
    // Both values are set on the old layer only, so finding them on the new one proves they were
    // carried over.
    old->no_clip_transform = 1;
    old->draw_pen = 7;
    auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    qmImageSet set = {layerfx::filled(4, 4, 0x444444), nullptr, nullptr, nullptr};
    qmDrawTags b = named("b");
    qmLayer *nw = nullptr;
    ASSERT_EQ(create_layer(nullptr, OBJ_BRUSH, nullptr, 0, 0, 4, 4, nullptr, &b, &set, nullptr, s, 2,
                           LAYER_REPLACE | LAYER_KEEP_POSITIONS, 24, -1, &nw),
              0);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(nw->no_clip_transform, 1);
    EXPECT_EQ(nw->draw_pen, 7);
    // The new layer is created at 0,0, but LAYER_KEEP_POSITIONS makes it take the old layer's 5,6.
    EXPECT_EQ(nw->source_state->x, 5);
    EXPECT_EQ(nw->source_state->y, 6);
}

TEST_F(LayerTest, CommandChecksInOrder) {
    // what the display is doing, and the code the layer commands answer
    qmBGPic selection = {};
    d->selection_state = &selection;
    struct Case {
        int out_kind, target_type, layers_on;
        int code;
    };
    // The brush rows share one output kind and differ only in the selection's target type: a
    // selected brush or anim is refused, while a selected background picture passes.
    const Case cases[] = {
        {OUTPUT_ALPHA, 0, 1, ERR_SELECTALPHACHANNEL}, {OUTPUT_MASK, 0, 1, ERR_SELECTMASK},
        {OUTPUT_BRUSH, OBJ_BRUSH, 1, ERR_SELECTBRUSH}, {OUTPUT_BRUSH, OBJ_ANIM, 1, ERR_SELECTANIM},
        {OUTPUT_DISPLAY, 0, 0, ERR_NOLAYERS},          {OUTPUT_BRUSH, OBJ_BGPIC, 1, 0},
        {OUTPUT_DISPLAY, 0, 1, 0},
    };
    for (const Case &c : cases) {
        d->out_kind = c.out_kind;
        selection.target_type = c.target_type;
        d->layers_on = c.layers_on;
        EXPECT_EQ(layer_precondition(d), c.code) << c.out_kind << " " << c.target_type;
    }
    // The selection is a local record, so the display must not keep pointing at it.
    d->selection_state = nullptr;

    // turning layers on
    qmShownEntry sprite = {};
    struct Enable {
        int async, double_buffer, out_kind;
        qmShownEntry *sprites;
        int code;
    };
    // Each failing row sets one obstacle and leaves the others clear, so its code can come from
    // that check alone. The last row has none and succeeds.
    const Enable enables[] = {
        {1, 0, OUTPUT_DISPLAY, nullptr, ERR_LAYERSWITCH}, {0, 1, OUTPUT_DISPLAY, nullptr, ERR_ENDDOUBLEBUFFER},
        {0, 0, OUTPUT_MASK, nullptr, ERR_LAYERSON},       {0, 0, OUTPUT_DISPLAY, &sprite, ERR_NOSPRITES},
        {0, 0, OUTPUT_DISPLAY, nullptr, 0},
    };
    // Static storage lets the lambda read the flag without a capture, while the loop changes it
    // for each row.
    static int async_on;
    layer_services.async_active = [] { return async_on; };
    for (const Enable &c : enables) {
        d->layers_on = 0;
        async_on = c.async;
        d->double_buffer = c.double_buffer;
        d->out_kind = c.out_kind;
        pic.shown_list = c.sprites;
        EXPECT_EQ(layers_enable_check(d), c.code);
        // A failed check must leave layers off; only success sets the flag.
        EXPECT_EQ(d->layers_on, c.code ? 0 : 1);
    }
    pic.shown_list = nullptr;
    // already on: nothing else is checked
    async_on = 1;
    // Layers are still on from the last row. An active async draw gave ERR_LAYERSWITCH in the
    // first row, but here the early answer is 0.
    EXPECT_EQ(layers_enable_check(d), 0);
}

TEST_F(LayerTest, CreateOnASelectedShownPictureHoldsTheLayerBack) {
    qmBGPic selection = {};
    selection.target_type = OBJ_BGPIC;
    selection.target = &pic;
    d->selection_state = &selection;
    d->out_kind = OUTPUT_BRUSH;
    qmLayer *l = add(10, 10, 8, 8, 0xAA0000);
    // The selection's target is the picture on display and output goes to it, so the new layer is
    // marked as held back from the screen.
    EXPECT_EQ(l->held_back, 1);
    // a plain new layer leaves its first drawing to the caller; a refresh of its content waits in the
    // display's list and draws nothing
    EXPECT_EQ(d->damage.count, 0);
    ASSERT_EQ(layer_refresh(nullptr, l, 1), 0);
    EXPECT_EQ(d->damage.count, 1);
    EXPECT_TRUE(layerfx::calls.composed.empty());
    // the end of the selection shows it
    d->out_kind = OUTPUT_DISPLAY;
    d->selection_state = nullptr;
    // The test undoes the selection by hand, then flushes. The one waiting rectangle is composed,
    // and pixel 12,12 inside it shows the layer's color.
    l->held_back = 0;
    damage_flush(nullptr, &d->damage);
    EXPECT_EQ(layerfx::calls.composed, (std::vector<std::array<int, 4>>{{10, 10, 8, 8}}));
    EXPECT_EQ(membackend::presented(d, 12, 12), 0xAA0000u);
    qmDrawTags t = {};
    t.hidden = 1;
    qmLayer *h = add(0, 0, 8, 8, 0x111111, &t);
    EXPECT_EQ(h->hidden, 1);
    EXPECT_EQ(h->held_back, 0);
}

TEST_F(LayerTest, LookupsOfOtherSubsystemsAnswerFromTheLayers) {
    // These hooks are global function pointers. They are saved here and put back at the end so
    // that other tests find what was installed before.
    auto *find_before = command_find_layer;
    auto *count_before = draw_options_layer_count;
    layers_install_lookups();
    qmDrawTags t = named("Video");
    add(0, 0, 4, 4, 0x111111, &t, 0, OBJ_VIDEO, {5, nullptr});
    // Inserting at 1 pushes the video layer to position 2, which is the answer the name lookup
    // must give.
    add(0, 0, 4, 4, 0x111111, nullptr, 1, OBJ_BRUSH, {6, nullptr});
    EXPECT_EQ(command_find_layer(nullptr, "video"), 2);
    EXPECT_EQ(draw_options_layer_count(nullptr), 2);
    EXPECT_EQ(display_of_video_layer({5, nullptr}), d);
    EXPECT_EQ(display_of_video_layer({6, nullptr}), nullptr); // a brush layer is no video
    command_find_layer = find_before;
    draw_options_layer_count = count_before;
}

TEST_F(LayerTest, FailedTransformLeavesTheListAsItWas) {
    qmDrawTags a = named("a");
    qmLayer *old = add(5, 5, 4, 4, 0x111111, &a);
    static objectdatainfo data = {};
    old->data = &data;
    // Every attempt to build a state now fails with ERR_MEM, which makes the transform step fail
    // on demand.
    layer_services.build_state = [](qmVmState *, qmLayer *, int, int, int) { return int(ERR_MEM); };
    qmDrawOptions rotated = {};
    // This matrix is a quarter turn, so the images cannot be used as they are and a transformed
    // state has to be built.
    rotated.matrix[0] = 0, rotated.matrix[1] = 1, rotated.matrix[2] = -1, rotated.matrix[3] = 0;
    // The first pass adds a layer and the second replaces the existing one; both must leave just
    // "a" in the list.
    for (int flags : {0, int(LAYER_REPLACE)}) {
        // State, images and palette are made anew in each pass because they are handed to
        // create_layer, and nothing here frees them after the failure.
        auto *s = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        qmImageSet set = {layerfx::filled(4, 4, 0x444444), nullptr, nullptr, nullptr};
        auto *palette = static_cast<uint32_t *>(qmos_alloc(256 * 4, 1));
        qmDrawTags b = named("b");
        // The output starts as a non-null pointer that is never followed, so the null check proves
        // that the failing call cleared it.
        qmLayer *out = reinterpret_cast<qmLayer *>(&data);
        EXPECT_EQ(create_layer(nullptr, OBJ_BRUSH, nullptr, 0, 0, 4, 4, &rotated, &b, &set, palette, s, 1, flags, 24,
                               -1, &out),
                  ERR_MEM);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(names(), std::vector<std::string>{"a"});
        EXPECT_EQ(old->data, &data); // lent to the replacement and given back
    }
    // The data record is static, not allocated, so it is detached before the layer is torn down.
    old->data = nullptr;
}
