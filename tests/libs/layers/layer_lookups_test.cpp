// Layer lookups by position, name and record against a walk of the list, through a random sequence of
// layers made (named or not, at any position), renamed, removed, swapped and moved to either end, with
// names that differ only in case (ASCII, accented letters, the Kelvin sign), malformed UTF-8, and the
// 8-bit text mode switched on and off on the way.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "charset/encoding.h"
#include "engine/errcodes.h"
#include "libs/anim/anim_test_util.h"
#include "libs/draw/draw_commands.h"
#include "libs/layers/layers_commands.h"
#include "objects/output.h"

namespace {

// Each test gets an open layers and draw library. The check helper compares the layer lookups with
// a plain walk over the linked list, which serves as the reference.
class LayerLookups : public AnimFixture {
  protected:
    void SetUp() override {
        AnimFixture::SetUp();
        d->layers_on = 1;
        current_output_bgpic = &pic;
        ASSERT_EQ(open_layers_library(e.state()), 0);
        ASSERT_EQ(open_draw_library(e.state()), 0);
    }
    void TearDown() override {
        // The test toggles this global, so it is put back to 1 here, where it also runs after a
        // failed assertion ended the test early.
        text_utf8_mode = 1;
        output_display_released(d);
        layers_free_all(e.state(), &pic, 1, 0);
        layers_library_shutdown(e.state());
        current_output_bgpic = nullptr;
        AnimFixture::TearDown();
    }
    // The walk gives the expected order, and positions count from 1, so walk[0] must be found at
    // position 1. A failed ASSERT leaves only this helper, so the caller has to look at HasFailure
    // itself.
    void check(const std::vector<std::string> &queries, const std::string &step) {
        std::vector<qmLayer *> walk;
        for (qmLayer *l = layer_first(&pic); l; l = layer_following(l))
            walk.push_back(l);
        ASSERT_EQ(layer_count(&pic), int(walk.size())) << step;
        for (size_t i = 0; i < walk.size(); i++) {
            ASSERT_EQ(layer_by_pos(&pic, int(i) + 1), walk[i]) << step << ": position " << i + 1;
            ASSERT_EQ(layer_index_of(walk[i]), int(i) + 1) << step;
        }
        // One past the end must give null; with an empty list this asks for position 1.
        ASSERT_EQ(layer_by_pos(&pic, int(walk.size()) + 1), nullptr) << step;
        for (const std::string &q : queries) {
            // Zero stands for no match. The loop stops at the first hit, so with "hero" at 2 and
            // "HERO" at 5 either spelling must give 2. Unnamed layers are skipped.
            int want = 0;
            for (size_t i = 0; i < walk.size() && !want; i++)
                if (walk[i]->name && text_compare_nocase(walk[i]->name, q.c_str()) == 0) want = int(i) + 1;
            ASSERT_EQ(layer_find_by_name(&pic, q.c_str()), want) << step << ": name \"" << q << "\"";
        }
    }
};

TEST_F(LayerLookups, AgreeWithAWalkOfTheList) {
    // Two literals are split because a hex escape takes every hex digit that follows: without the
    // break, the e of "elvin" would join \xAA. "h\xE9ro" holds a lone byte that is malformed as
    // UTF-8, and "tail\xC3" ends in a lead byte with nothing after it.
    const std::vector<std::string> names = {"hero",
                                            "HERO",
                                            "Hero",
                                            "h\xC3\xA9ro",
                                            "H\xC3\x89RO",
                                            "\xE2\x84\xAA"
                                            "elvin",
                                            "kelvin",
                                            "KELVIN",
                                            "stra\xC3\x9F"
                                            "e",
                                            "STRASSE",
                                            "\xFF\xFE",
                                            "tail\xC3",
                                            "h\xE9ro",
                                            "H\xC9RO",
                                            "x",
                                            "X",
                                            "nobody"};
    // The fixed seed repeats the same random numbers on every run, so a reported step can be
    // reached again.
    std::mt19937 random(22);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    auto quoted = [](const std::string &s) { return "\"" + s + "\""; };
    // With three layers this gives "1" to "3"; the max keeps pick from dividing by zero on an
    // empty list.
    auto position = [&]() { return std::to_string(1 + pick(std::max(1, layer_count(&pic)))); };
    for (int step = 0; step < 600; step++) {
        const int op = pick(10);
        std::string what;
        // Below two layers a layer is added whatever was drawn, so the other branches have valid
        // positions to use.
        if (op < 4 || layer_count(&pic) < 2) {
            what = "a layer";
            qmDrawTags t = named(names[size_t(pick(int(names.size())))].c_str());
            // Two layers in three get the name, and the last argument is 0 at least three times in
            // four, otherwise up to the count plus nothing more.
            add(pick(90), pick(90), 4, 4, 0xAA0000, pick(3) ? &t : nullptr,
                pick(4) ? 0 : pick(layer_count(&pic) + 1));
        } else if (op < 6) {
            what = "SetLayerName";
            const std::string name = pick(6) ? names[size_t(pick(int(names.size())))] : "";
            const int code = cmd("SetLayerName", {position(), quoted(name)}).code;
            // Names are drawn without regard to those in use, so a refusal for a taken name is a
            // valid outcome.
            ASSERT_TRUE(code == 0 || code == ERR_NAMEUSED) << code;
        } else if (op < 7) {
            what = "RemoveLayer";
            ASSERT_TRUE(cmd("RemoveLayer", {position()}).ok());
        } else if (op < 8) {
            what = "SwapLayers";
            const std::string a = position();
            std::string b = position();
            // This ends because at least two layers exist here.
            while (b == a)
                b = position();
            ASSERT_TRUE(cmd("SwapLayers", {a, b}).ok());
        } else if (op < 9) {
            what = pick(2) ? "LayerToFront" : "LayerToBack";
            ASSERT_TRUE(cmd(what, {position()}).ok());
        } else {
            what = "text mode";
            // The layers stay as they are, so the check that follows looks up names set under the
            // other mode.
            text_utf8_mode = !text_utf8_mode;
        }
        check(names, what);
        if (HasFailure()) {
            ADD_FAILURE() << "at step " << step;
            return;
        }
    }
}

} // namespace
