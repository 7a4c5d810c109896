// The brush store against a plain model through a random sequence of creations (numbers, taken again
// after frees and while in use, and automatic handles), frees, frees while layers show the brush,
// layers removed with the purge that follows, and the free of everything at shutdown. After every step
// each number and handle finds the brush the model expects (by its colour), each layer still finds the
// record it shows, and the list holds exactly the live brushes and the freed ones a layer shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brush_test_util.h"
#include "engine/errcodes.h"
#include "libs/brush/brush_commands.h"
#include "runtime/attributes.h"
#include "runtime/object_index.h"

using namespace qmh;

namespace {

constexpr int LAYERS = 6;

struct BrushStore : ::testing::Test, BrushScripts {
    qmBGPic *pic = nullptr;
    qmLayer layers[LAYERS] = {};
    bool linked[LAYERS] = {};
    uint32_t drawn[LAYERS] = {}; // the colour each linked layer shows
    std::map<int, uint32_t> numbered;
    std::map<void *, uint32_t> handled;

    void SetUp() override {
        runtime_attrs.quiet = 1;
        ASSERT_EQ(open_brush_library(e.state()), 0);
        qmidinfo id = {900, nullptr};
        ASSERT_EQ(bgpic_create_filled(&id, 2, 2, 0, nullptr, 0, -1, nullptr, 0, &pic), 0);
        for (qmLayer &l : layers)
            l.content_type = OBJ_BRUSH;
    }
    void TearDown() override {
        for (int i = 0; i < LAYERS; i++)
            if (linked[i]) list_remove(reinterpret_cast<qmos_Node *>(&layers[i]));
        free_all_brushes(e.state());
        bgpics_free_all(nullptr);
        brush_hooks = {};
    }

    static uint32_t colour_of(qmBrush *b) {
        const std::vector<uint32_t> px = rgb_of(b);
        return px.empty() ? 0xFFFFFFFF : px[0];
    }
    void check(const std::string &step) {
        for (int id = 1; id <= 8; id++) {
            qmBrush *b = brush(id);
            const auto it = numbered.find(id);
            ASSERT_EQ(b != nullptr, it != numbered.end()) << step << ": brush " << id;
            if (b) {
                ASSERT_EQ(colour_of(b), it->second) << step << ": brush " << id;
            }
        }
        for (const auto &[h, colour] : handled) {
            qmBrush *b = nullptr;
            const qmidinfo id = {0, h};
            ASSERT_EQ(find_brush(e.state(), &id, &b, FB_HARDWARE), 0) << step;
            ASSERT_EQ(b, h) << step;
            ASSERT_EQ(colour_of(b), colour) << step;
        }
        std::set<qmBrush *> waiting;
        for (int i = 0; i < LAYERS; i++) {
            if (!linked[i]) continue;
            qmBrush *b = nullptr;
            ASSERT_EQ(find_brush(e.state(), &layers[i].source, &b, FB_HARDWARE | FB_PENDING), 0)
                << step << ": layer " << i;
            ASSERT_EQ(colour_of(b), drawn[i]) << step << ": layer " << i;
            if (b->pending_free) waiting.insert(b);
        }
        // every record is found under its own id, and only live and still shown records are listed
        for (qmBrush *b = brush_list; b; b = b->next)
            ASSERT_EQ(object_list_find(&brush_list, OBJ_BRUSH, &b->header.id), b) << step;
        ASSERT_EQ(count_brushes(), int(numbered.size() + handled.size() + waiting.size())) << step;
    }
};

TEST_F(BrushStore, AgreesWithAModelThroughRandomSequences) {
    std::mt19937 random(6);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    for (int step = 0; step < 1500; step++) {
        const int op = pick(12);
        const uint32_t colour = uint32_t(random()) & 0xFFFFFF;
        std::string what;
        if (op < 3) {
            // a number, often one in use (the old brush goes first, or waits for its layers)
            const int id = 1 + pick(8);
            what = "CreateBrush " + std::to_string(id);
            ASSERT_TRUE(call("CreateBrush", {N(id), N(1), N(1), N(colour)}).ok()) << what;
            numbered[id] = colour;
        } else if (op < 4) {
            what = "create with a handle";
            int marker = 0;
            qmidinfo id = {0, &marker};
            qmBrushCreate r = {};
            r.width = r.height = 1, r.colour = colour, r.transparent_colour = BRUSH_NOCOLOR;
            qmBrush *b = nullptr;
            ASSERT_EQ(create_brush(&id, &r, &b), 0);
            ASSERT_EQ(id.handle, b);
            handled[b] = colour;
        } else if (op < 6) {
            const int id = 1 + pick(8);
            what = "FreeBrush " + std::to_string(id);
            const Result r = call("FreeBrush", {N(id)});
            ASSERT_EQ(r.code, numbered.count(id) ? 0 : ERR_FINDBRUSH) << what;
            numbered.erase(id);
        } else if (op < 7 && !handled.empty()) {
            what = "free a handle";
            auto it = handled.begin();
            std::advance(it, pick(int(handled.size())));
            const qmidinfo id = {0, it->first};
            ASSERT_EQ(free_brush(e.state(), &id, 1), 0);
            handled.erase(it);
        } else if (op < 10) {
            // a layer shows a live brush, by its number or its handle
            const int i = pick(LAYERS);
            if (linked[i] || (numbered.empty() && handled.empty())) continue;
            what = "layer " + std::to_string(i) + " shows a brush";
            if (handled.empty() || (!numbered.empty() && pick(2))) {
                auto it = numbered.begin();
                std::advance(it, pick(int(numbered.size())));
                layers[i].source = {it->first, nullptr};
                drawn[i] = it->second;
            } else {
                auto it = handled.begin();
                std::advance(it, pick(int(handled.size())));
                layers[i].source = {0, it->first};
                drawn[i] = it->second;
            }
            list_add_tail(&pic->layers, reinterpret_cast<qmos_Node *>(&layers[i]));
            linked[i] = true;
        } else {
            const int i = pick(LAYERS);
            if (!linked[i]) continue;
            what = "layer " + std::to_string(i) + " goes";
            list_remove(reinterpret_cast<qmos_Node *>(&layers[i]));
            linked[i] = false;
            objects_purge_freed(e.state(), PURGE_BRUSHES);
        }
        check(what);
        if (HasFailure()) {
            ADD_FAILURE() << "at step " << step;
            return;
        }
    }
    // shutdown frees every record, shown or not; the store is usable again afterwards
    free_all_brushes(e.state());
    EXPECT_EQ(brush_list, nullptr);
    for (int i = 0; i < LAYERS; i++)
        if (linked[i]) list_remove(reinterpret_cast<qmos_Node *>(&layers[i]));
    std::fill(std::begin(linked), std::end(linked), false);
    numbered.clear();
    handled.clear();
    check("all freed");
    ASSERT_TRUE(call("CreateBrush", {N(3), N(1), N(1), N(0x123456)}).ok());
    numbered[3] = 0x123456;
    check("used again");
}

} // namespace
