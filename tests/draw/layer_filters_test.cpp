// The "filters" option key: filter tables built by test scripts, read into the 21-slot filter block
// with their defaults, priorities and arguments, and the errors for malformed lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "draw/layer_filters.h"
#include "draw/options_script.h"
#include "engine/api.h"
#include "engine/errcodes.h"
#include "harness/harness.h"

using namespace qmh;

namespace {

qmFilterBlock block;
int found;

int filters_command(qmVmState *L) {
    int error = 0;
    found = 0;
    const int r = parse_layer_filters(L, 1, &block, &found, &error);
    if (error) vm_raise(L, error);
    vm_push_number(L, r);
    return 1;
}

class LayerFilters : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(&block, 0, sizeof block);
        e.add_command("filters", filters_command);
    }
    Result run(std::string_view literal) { return e.run(options_script(literal, "filters")); }
    Engine e;
};

TEST_F(LayerFilters, NamesDefaultsAndArguments) {
    Result r = run("{filters = {{name = \"Blur\"}, {name = \"tint\", args = {0xFF0000}}, "
                   "{name = \"waterripple\", priority = 300, args = {1, 2, 3, 0.25}}, "
                   "{name = \"sepiatone\", args = {\"50%\"}}, {name = \"gamma\", args = {2}}}}");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[0], N(1));
    EXPECT_EQ(found, 1);
    const qmFilterSlot &blur = block.slot[FILTER_BLUR];
    EXPECT_EQ(blur.enabled, 1);
    EXPECT_EQ(blur.priority, 0);
    EXPECT_EQ(blur.fargs[0], 5.0f);
    const qmFilterSlot &tint = block.slot[FILTER_TINT];
    EXPECT_EQ(tint.args[0], 0xFF0000);
    EXPECT_EQ(tint.args[1], 128);
    const qmFilterSlot &ripple = block.slot[FILTER_WATERRIPPLE];
    EXPECT_EQ(ripple.priority, 300 - 256);
    EXPECT_EQ(ripple.args[0], 1);
    EXPECT_EQ(ripple.args[1], 2);
    EXPECT_EQ(ripple.args[2], 3);
    EXPECT_EQ(ripple.fargs[0], 0.25f);
    EXPECT_EQ(ripple.fargs[1], 0.5f);
    EXPECT_EQ(block.slot[FILTER_SEPIATONE].args[0], 127);
    const qmFilterSlot &gamma = block.slot[FILTER_GAMMA];
    EXPECT_EQ(gamma.fargs[0], 2.0f);
    EXPECT_EQ(gamma.fargs[1], 1.0f);
    EXPECT_EQ(gamma.fargs[2], 1.0f);
    EXPECT_EQ(block.slot[FILTER_INVERT].enabled, 0);
    EXPECT_TRUE(filters_any_pixel_on(&block));
    EXPECT_TRUE(filters_any_geometric_on(&block));
}

TEST_F(LayerFilters, DisableAndUnnamedSlots) {
    block.slot[FILTER_EDGE].enabled = 1;
    block.slot[FILTER_EDGE].priority = 9;
    block.slot[FILTER_XFLIP].enabled = 1;
    ASSERT_TRUE(
        run("{filters = {{name = \"xflip\", disable = true, priority = 5}, {name = \"swirl\"}}}").ok());
    EXPECT_EQ(block.slot[FILTER_EDGE].enabled, 1); // not named: kept
    EXPECT_EQ(block.slot[FILTER_EDGE].priority, 9);
    EXPECT_EQ(block.slot[FILTER_XFLIP].enabled, 0);
    EXPECT_EQ(block.slot[FILTER_SWIRL].args[0], 180);
    EXPECT_EQ(block.slot[FILTER_SWIRL].enabled, 1);
    block = {};
    block.slot[FILTER_SWIRL].enabled = 1;
    EXPECT_FALSE(filters_any_pixel_on(&block));
    EXPECT_TRUE(filters_any_on(&block));
}

TEST_F(LayerFilters, AbsentKeyChangesNothing) {
    block.slot[FILTER_BLUR].enabled = 1;
    Result r = run("{other = 1}");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.values[0], N(0));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(block.slot[FILTER_BLUR].enabled, 1);
}

TEST_F(LayerFilters, MalformedLists) {
    struct Case {
        const char *options;
        int code;
        const char *text; // the message's argument, when it has one
    };
    const Case cases[] = {
        {"{filters = 3}", ERR_TABEXPECTED2, "filters"},
        {"{filters = {{name = \"blur\"}, 7}}", ERR_TABEXPECTED2, "filters"},
        {"{filters = {{name = \"blur\"}, {priority = 1}}}", ERR_NOFILTERNAME, "1"},
        {"{filters = {{name = \"fuzzy\"}}}", ERR_UNKNOWNFILTER, "fuzzy"},
        {"{filters = {{name = 4}}}", ERR_STRTABLEARG, "name"},
        {"{filters = {{name = \"blur\", args = 2}}}", ERR_TABEXPECTED, nullptr},
        {"{filters = {{name = \"blur\", args = {\"wide\"}}}}", ERR_NUMTABLEARG, nullptr},
        {"{filters = {{name = \"blur\", priority = {}}}}", ERR_NUMTABLEARG, nullptr},
        {"{filters = {{name = \"solarize\", args = {\"300%\"}}}}", ERR_PERCENTFORMAT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options);
        Result r = run(c.options);
        EXPECT_EQ(r.code, c.code) << r;
        if (c.text) {
            EXPECT_EQ(r.message, c.text);
        }
    }
}

TEST(FilterNames, LookupIsCaseInsensitiveAndCoversEverySlot) {
    for (int i = 0; i < FILTER_COUNT; i++)
        EXPECT_EQ(filter_find(filter_name(i)), i);
    EXPECT_EQ(filter_find("OilPaint"), FILTER_OILPAINT);
    EXPECT_EQ(filter_find("blurr"), -1);
    EXPECT_EQ(filter_find(""), -1);
    EXPECT_EQ(filter_name(FILTER_COUNT), nullptr);
}

} // namespace
