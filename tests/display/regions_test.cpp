// Drag and size regions: list parsing with its codes, the 64-entry limit, and the hit test.
#include "display/regions.h"

#include <string>
#include <vector>

#include "display_fixture.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"

namespace {

using Box = std::vector<std::pair<const char *, int>>;

// Parses lists of box tables through the script stack into a display record and checks what comes
// back, then probes the hit test on regions written straight into the record. The helper builds
// the nested tables, calls the list parser and returns its code, while the tests read the list,
// its count and its given flag from the record. Each test takes its records from the fixture, and
// parsing again into the same record replaces the earlier list.
class RegionTest : public DisplayTest {
  protected:
    // Pushes {dragregion = {box, box, ...}} and parses it into d.
    int parse(displayarrayinfo *d, const std::vector<Box> &boxes) {
        qmVmState *L = e.state();
        // The stack height is kept so that the options table and anything a failed parse leaves
        // behind can be dropped before the next call.
        const int base = vm_get_top(L);
        const int rc = qmh::protect_code(L, [&] {
            vm_new_table(L);
            const int opts = vm_get_top(L);
            vm_push_string(L, "dragregion");
            vm_new_table(L);
            for (size_t i = 0; i < boxes.size(); i++) {
                vm_new_table(L);
                for (const auto &[key, value] : boxes[i]) {
                    vm_push_string(L, key);
                    vm_push_number(L, value);
                    // The key and value lie on top of the box table, so the table is at -3.
                    vm_set_field(L, -3);
                }
                // Boxes are stored from index 0, so the first box of the list becomes
                // drag_regions[0].
                vm_direct_set_index(L, -2, int(i));
            }
            vm_set_field(L, opts);
            return region_list_parse(L, opts, "dragregion", d->drag_regions, &d->drag_count, &d->drag_given);
        });
        vm_set_top(L, base);
        return rc;
    }
    qmh::Engine e;
};

const Box kBox{{"x", 0}, {"y", 0}, {"width", 100}, {"height", 20}};

TEST_F(RegionTest, ListsAreReadWithTheirErrors) {
    const struct {
        const char *what;
        Box box;
        int code;
    } cases[] = {
        {"width 0", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 20}}, ERR_WRONGUSAGE},
        {"no height", {{"x", 0}, {"y", 0}, {"width", 10}}, ERR_MISSINGPARAMTR},
        {"type 1", {{"type", 1}, {"x", 0}, {"y", 0}, {"width", 10}, {"height", 20}}, ERR_WRONGUSAGE},
        {"negative x", {{"x", -1}, {"y", 0}, {"width", 10}, {"height", 20}}, ERR_WRONGUSAGE},
        {"type 14", {{"type", 14}, {"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}}, 0},
    };
    for (const auto &c : cases) {
        displayarrayinfo *d = make(0);
        // The first box is good and only the second varies, so a count of 0 after an error shows
        // that the good box was not kept either.
        EXPECT_EQ(parse(d, {kBox, c.box}), c.code) << c.what;
        EXPECT_EQ(d->drag_count, c.code ? 0 : 2) << c.what; // a bad list leaves the display's as it was
        EXPECT_EQ(d->drag_given, c.code ? 0 : 1) << c.what;
    }
    displayarrayinfo *d = make(0);
    ASSERT_EQ(parse(d, {kBox, {{"x", 5}, {"y", 6}, {"width", 7}, {"height", 8}}}), 0);
    EXPECT_EQ(d->drag_regions[1].type, REGION_BOX);
    EXPECT_EQ(d->drag_regions[1].height, 8);

    ASSERT_EQ(parse(d, {}), 0); // an empty table empties the list
    EXPECT_EQ(d->drag_count, 0);
    EXPECT_EQ(d->drag_given, 0);
}

TEST_F(RegionTest, MoreThanTheRecordHoldsIsRefusedWithoutWritingPastIt) {
    displayarrayinfo *d = make(0);
    ASSERT_EQ(parse(d, std::vector<Box>(DISPLAY_REGION_MAX, kBox)), 0);
    EXPECT_EQ(d->drag_count, DISPLAY_REGION_MAX);
    // the list after drag_regions in the record must stay untouched
    d->drag_regions_saved[0] = {1, 2, 3, 4, 5};
    // One box too many refuses the whole list: the count stays at that of the earlier full list,
    // and the marker in drag_regions_saved shows that no extra entry was written.
    EXPECT_EQ(parse(d, std::vector<Box>(DISPLAY_REGION_MAX + 1, kBox)), ERR_WRONGUSAGE);
    EXPECT_EQ(d->drag_count, DISPLAY_REGION_MAX);
    EXPECT_EQ(d->drag_regions_saved[0].type, 1);
}

TEST_F(RegionTest, SizeRegionsWinOverDragRegions) {
    displayarrayinfo *d = make(0);
    d->drag_regions[0] = {REGION_BOX, 0, 0, 200, 20};
    d->drag_count = 1;
    d->size_regions[0] = {REGION_BOX, 190, 10, 10, 10};
    d->size_count = 1;
    // The drag box covers x 0 to 199 and y 0 to 19, the size box x 190 to 199 and y 10 to 19. The
    // point (199, 19) lies in both and reports the size region.
    EXPECT_EQ(region_hit_test(d, 0, 0), REGION_HIT_DRAG);
    EXPECT_EQ(region_hit_test(d, 199, 19), REGION_HIT_SIZE);
    EXPECT_EQ(region_hit_test(d, 200, 0), REGION_HIT_NONE); // the right edge is outside
    EXPECT_EQ(region_hit_test(d, 10, 20), REGION_HIT_NONE);
}

} // namespace
