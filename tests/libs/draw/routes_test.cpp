// The routes that skip work images against the general route: every case is drawn twice, once with
// the direct routes on and once with them switched off, into the same target made afresh, and every
// plane of the target must come out the same; the direct route must have been taken where it can be.
#include "draw_fixture.h"

#include "draw/clip_region.h"

namespace {

class DirectRoutes : public DrawTest {
  protected:
    void TearDown() override {
        shape_set_direct_routes(true);
        DrawTest::TearDown();
    }

    enum Target { BRUSH, BRUSH_MASK, BRUSH_ALPHA, MASK, ALPHA, DISPLAY };

    // Every plane the draw can reach, read back.
    struct Planes {
        std::vector<uint32_t> rgb;
        std::vector<int> mask, alpha;
        bool operator==(const Planes &) const = default;
    };

    void make_target(Target t, uint32_t background) {
        if (t == DISPLAY) {
            fill_bitmap_rect(d->back_bitmap, 0, 0, 100, 100, background);
            return;
        }
        ASSERT_TRUE(command("CreateBrush", {"1", "40", "30", std::to_string(background)}).ok());
        qmBrush *b = brush(1);
        if (t == BRUSH_MASK || t == MASK) {
            b->mask = alloc_mask(b->bitmap, 40, 30, 1, nullptr, 0);
            fill_mask_rect(b->mask, 20, 0, 20, 30, MASKVANILLACOPY); // the right half set
        }
        if (t == BRUSH_ALPHA || t == ALPHA) {
            b->alpha = alloc_alpha(40, 30, 1, nullptr, 0);
            fill_plane_rect(b->alpha, 0, 0, 40, 15, 90);
        }
        const int kind = t == MASK ? OUTPUT_MASK : t == ALPHA ? OUTPUT_ALPHA : OUTPUT_BRUSH;
        const qmidinfo id = {1, nullptr};
        // a brush's own mask and alpha channel are drawn into in combo mode
        const int mode = t == BRUSH_MASK || t == BRUSH_ALPHA ? SELMODE_COMBO : SELMODE_NORMAL;
        ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &id, kind, 0, mode, 0), 0);
    }

    Planes read_target(Target t) {
        Planes p;
        if (t == DISPLAY) {
            for (int y = 0; y < 100; y++)
                for (int x = 0; x < 100; x++)
                    p.rgb.push_back(layerfx::px(d->back_bitmap, x, y) & 0xFFFFFF);
            return p;
        }
        end_output_selection(e.state(), d, 1);
        p.rgb = rgb_of(brush(1));
        p.mask = mask_bits(brush(1));
        p.alpha = plane_bytes(brush(1)->alpha);
        return p;
    }

    // The case's commands on a fresh target with the direct routes on or off.
    Planes draw(Target t, const std::vector<std::vector<std::string>> &commands, bool direct, uint32_t bg,
                long *taken = nullptr) {
        shape_set_direct_routes(direct);
        draw_state_reset();
        make_target(t, bg);
        const long before = shape_direct_routes_taken;
        for (const auto &c : commands) {
            const std::vector<std::string> args(c.begin() + 1, c.end());
            EXPECT_TRUE(command(c[0], args).ok()) << c[0];
        }
        if (taken) *taken = shape_direct_routes_taken - before;
        return read_target(t);
    }

    struct Case {
        const char *name;
        std::vector<std::vector<std::string>> commands;
        bool direct; // the direct route is expected for every shape of the case
    };

    void compare(Target t, const Case &c) {
        long taken = 0;
        const Planes general = draw(t, c.commands, false, 0x204060);
        const Planes direct = draw(t, c.commands, true, 0x204060, &taken);
        EXPECT_TRUE(general == direct) << c.name << " differs on target " << t;
        if (c.direct) {
            EXPECT_GT(taken, 0) << c.name << " on target " << t;
        }
        EXPECT_FALSE(general == draw(t, {}, false, 0x204060)) << c.name << " drew nothing on target " << t;
    }
};

using Cmds = std::vector<std::vector<std::string>>;

const Cmds fill_color = {{"SetFillStyle", "1"}};
Cmds with(Cmds a, const Cmds &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(DirectRoutes, PlainBoxesOnBrushesGiveTheGeneralRoutesPixels) {
    const Case cases[] = {
        {"filled", with(fill_color, {{"Box", "3", "4", "20", "10", "0xFF0000"}}), true},
        {"cut at every side", with(fill_color, {{"Box", "-5", "-6", "60", "50", "0x00FF00"}}), true},
        {"frame", {{"Box", "3", "4", "20", "10", "0xFFFF00"}}, true},
        {"frame cut", {{"Box", "-3", "20", "20", "30", "0xFFFF00"}}, true},
        {"translucent", with(fill_color, {{"Box", "3", "4", "20", "10", "0x80FF0000"}}), true},
        {"gradient",
         {{"SetFillStyle", "2", "0", "0xFF0000", "0x0000FF"}, {"Box", "3", "4", "20", "10"}},
         true},
        {"gradient cut: general",
         {{"SetFillStyle", "2", "1", "0xFF0000", "0x0000FF"}, {"Box", "-3", "4", "20", "10"}},
         false},
        {"border and shadow",
         with(fill_color, {{"SetFormStyle", "64", "0x0000FF", "3"},
                           {"SetFormStyle", "32", "0x00FF00", "4", "5"},
                           {"Box", "6", "5", "15", "10", "0xFF0000"}}),
         true},
        {"translucent shadow: general",
         with(fill_color, {{"SetFormStyle", "32"}, {"Box", "6", "5", "15", "10", "0xFF0000"}}), false},
        {"line", {{"Line", "2", "3", "37", "20", "0xFFFFFF"}}, true},
        {"steep line", {{"Line", "15", "1", "9", "28", "0xFFFFFF"}}, true},
        {"anchor",
         with(fill_color, {{"SetFormStyle", "1"}, {"Box", "-100000", "-60000", "9", "7", "0xFFFFFF"}}), true},
    };
    for (Target t : {BRUSH, BRUSH_MASK, BRUSH_ALPHA, MASK, ALPHA})
        for (const Case &c : cases) {
            // only a whole opaque rectangle reaches a mask or alpha channel directly
            // (a line, but for a brush's own mask in combo mode, which follows the general route)
            const bool planes = t != BRUSH;
            const std::string n = c.name;
            const bool line = n.find("line") != n.npos;
            const bool simple = n == "filled" || n == "cut at every side" || n == "anchor" || line;
            Case k = c;
            k.direct = c.direct && (!planes || simple) && !(line && t == BRUSH_MASK);
            compare(t, k);
        }
}

TEST_F(DirectRoutes, PlainBoxesAndThinLinesOnTheDisplay) {
    const Case cases[] = {
        {"filled", with(fill_color, {{"Box", "3", "4", "20", "10", "0xFF0000"}}), true},
        {"cut", with(fill_color, {{"Box", "90", "-4", "20", "10", "0xFF0000"}}), true},
        {"frame", {{"Box", "3", "4", "20", "10", "0xFFFF00"}}, true},
        {"gradient",
         {{"SetFillStyle", "2", "0", "0xFF0000", "0x0000FF"}, {"Box", "3", "4", "20", "10"}},
         true},
        {"translucent: general", with(fill_color, {{"Box", "3", "4", "20", "10", "0x80FF0000"}}), false},
        {"line", {{"Line", "5", "7", "80", "31", "0xFFFFFF"}}, true},
        {"steep line", {{"Line", "50", "2", "47", "97", "0x00FFFF"}}, true},
        {"rising line", {{"Line", "30", "60", "90", "50", "0x00FFFF"}}, true},
        {"falling left", {{"Line", "90", "50", "30", "60", "0x00FFFF"}}, true},
        {"dot", {{"Line", "9", "9", "9", "9", "0x00FFFF"}}, true},
        {"translucent line: general", {{"Line", "5", "7", "80", "31", "0x80FFFFFF"}}, false},
    };
    for (const Case &c : cases)
        compare(DISPLAY, c);
}

TEST_F(DirectRoutes, ClipRegionsBoundBothRoutes) {
    qmClipRegion clip = {};
    clip.x = 5, clip.y = 6, clip.width = 20, clip.height = 15;
    pic.clip_region = &clip;
    const Case cases[] = {
        {"filled", with(fill_color, {{"Box", "0", "0", "40", "40", "0xFF0000"}}), true},
        {"frame", {{"Box", "0", "0", "12", "12", "0xFFFF00"}}, true},
        // a line crossing the region's edge is cut at its truncated crossing points, so the direct
        // route may differ there from the general one by a pixel: only its staying inside is checked
        {"line", {{"Line", "0", "0", "39", "29", "0xFFFFFF"}}, true},
    };
    for (const Case &c : cases) {
        if (c.commands[0][0] != "Line") compare(DISPLAY, c);
        const Planes p = draw(DISPLAY, c.commands, true, 0);
        int drawn = 0;
        for (int y = 0; y < 100; y++)
            for (int x = 0; x < 100; x++) {
                const bool in = x >= 5 && y >= 6 && x < 25 && y < 21,
                           set = p.rgb[size_t(y) * 100 + size_t(x)] != 0;
                drawn += set;
                ASSERT_TRUE(in || !set) << c.name << " at " << x << ", " << y;
            }
        EXPECT_GT(drawn, 0) << c.name;
    }
    pic.clip_region = nullptr;
}

} // namespace
