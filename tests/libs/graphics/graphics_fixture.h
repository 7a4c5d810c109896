// The graphics library's tests: the draw tests' 100 x 100 display of the in-memory back end with its
// picture as the output, the brush and graphics libraries opened, and commands called from small
// assembled scripts with any number of results.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../brush/brush_test_util.h"
#include "draw/clip_region.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "layers/async_draw.h"
#include "layers/layer_fixture.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "libs/graphics/graphics.h"
#include "objects/output.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/objects.h"

class GraphicsLibTest : public LayerTest, public BrushScripts {
  protected:
    void SetUp() override {
        LayerTest::SetUp();
        d->layers_on = 0;
        runtime_attrs.quiet = 1;
        render_lookups = {};
        render_lookups.find = render_find_object;
        ASSERT_EQ(asyncdraw_module_init(), 0);
        ASSERT_EQ(clip_region_register(), 0);
        ASSERT_EQ(open_brush_library(e.state()), 0);
        ASSERT_EQ(open_graphics_library(e.state()), 0);
        current_output_bgpic = &pic; // the opener resets the output
    }
    void TearDown() override {
        if (d->out_kind != OUTPUT_DISPLAY) end_output_selection(e.state(), d, 1);
        output_display_released(d);
        d->pointer = nullptr;
        graphics_shutdown(e.state());
        asyncdraw_module_shutdown(e.state());
        free_all_brushes(e.state());
        draw_options_module_shutdown();
        free_runtime_attr_callbacks();
        object_registry_reset();
        render_lookups = {};
        current_output_bgpic = nullptr;
        LayerTest::TearDown();
    }

  public:
    // name(args...) with the arguments as constants of the assembler's text form; up to 6 results.
    qmh::Result run(std::string name, const std::vector<std::string> &args) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        std::string s = ".function main\nGLOBAL_GET r0, \"" + name + "\"\n";
        int n = 0;
        for (const std::string &a : args)
            s += "LOADCONST r" + std::to_string(++n) + ", " + a + "\n";
        s += "CALL r0, " + std::to_string(n + 1) + ", 0\nRETURN r0, 0, 0\n.end\n";
        return e.run(s);
    }
    int code(const std::string &name, const std::vector<std::string> &args) { return run(name, args).code; }
    // The single number a command returns (NaN when it failed).
    double number(const std::string &name, const std::vector<std::string> &args) {
        const qmh::Result r = run(name, args);
        EXPECT_TRUE(r.ok()) << name << ": " << r;
        return r.ok() && !r.values.empty() ? r.values[0].n : std::nan("");
    }
};
