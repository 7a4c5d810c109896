// The draw library's tests: a 100 x 100 display of the in-memory back end (layers off unless a test
// turns them on), the brush and draw libraries opened, commands called from small assembled scripts
// (so that option tables pass), and a brush selected as the output for pixel checks.
#pragma once
#include <gtest/gtest.h>

#include <cmath>

#include "../brush/brush_test_util.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "layers/composite.h"
#include "layers/layer_content.h"
#include "layers/layer_fixture.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "libs/draw/draw_commands.h"
#include "objects/output.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "shapes/outlines.h"
#include "shapes/renderer.h"

class DrawTest : public LayerTest, public BrushScripts {
  protected:
    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        current_output_bgpic = &pic;
        runtime_attrs.quiet = 1;
        render_lookups = {};
        render_lookups.find = render_find_object;
        draw_options_module_init();
        draw_globals.palette_mode = PALETTEMODE_REMAP;
        ASSERT_EQ(open_brush_library(e.state()), 0);
        ASSERT_EQ(open_draw_library(e.state()), 0);
    }
    void TearDown() override {
        if (d->out_kind != OUTPUT_DISPLAY) end_output_selection(e.state(), d, 1);
        output_display_released(d);
        free_all_brushes(e.state());
        draw_shutdown(e.state());
        render_lookups = {};
        draw_options_module_shutdown();
        clear_applet_version();
        current_output_bgpic = nullptr;
        LayerTest::TearDown();
    }
    // A w x h brush of one colour, selected as the output.
    void select_brush(int w, int h, uint32_t colour = 0, int kind = OUTPUT_BRUSH) {
        ASSERT_TRUE(
            command("CreateBrush", {"1", std::to_string(w), std::to_string(h), std::to_string(colour)}).ok());
        const qmidinfo id = {1, nullptr};
        ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &id, kind, 0, 0, 0), 0);
    }
    uint32_t at(int x, int y) { return rgb_of(brush(1))[size_t(y) * size_t(brush(1)->width) + size_t(x)]; }
    static int count_colour(const std::vector<uint32_t> &px, uint32_t c) {
        return int(std::count(px.begin(), px.end(), c));
    }
    // name(args..., table) with raw assembler constants as keys and values; items go to 0, 1, ...
    qmh::Result table_command(const std::string &name, const std::vector<std::string> &args,
                              const std::vector<std::pair<std::string, std::string>> &fields,
                              const std::vector<std::string> &items = {}, size_t table_at = SIZE_MAX) {
        std::string s = ".function main\nGLOBAL_GET r0, \"" + lower(name) + "\"\n";
        int n = 0;
        auto table = [&] {
            const std::string t = "r" + std::to_string(++n);
            s += "TABLE_NEW " + t + ", 0, 0\n";
            for (const auto &[key, value] : fields)
                s += "INDEX_SET " + t + ", \"" + key + "\", " + value + "\n";
            for (size_t i = 0; i < items.size(); i++)
                s += "INDEX_SET " + t + ", " + std::to_string(i) + ", " + items[i] + "\n";
        };
        for (size_t i = 0; i < args.size(); i++) {
            if (i == table_at) table();
            s += "LOADCONST r" + std::to_string(++n) + ", " + args[i] + "\n";
        }
        if (table_at >= args.size()) table();
        s += "CALL r0, " + std::to_string(n + 1) + ", 3\nRETURN r0, 3, 0\n.end\n";
        return e.run(s);
    }
    static std::string lower(std::string v) {
        for (char &c : v)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return v;
    }
};
