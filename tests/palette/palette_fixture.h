// An engine with the brush, bgpic and palette libraries opened and one display record as the current
// display (no window), with helpers to make palette pictures and brushes and to read palette objects.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "display/display.h"
#include "draw/draw_image.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "layers/render_object.h"
#include "libs/bgpic/bgpic_commands.h"
#include "libs/bgpic/bgpic_fixture.h"
#include "libs/brush/brush_commands.h"
#include "libs/palette/palette_commands.h"
#include "libs/palette/palette_lib.h"
#include "media/image/image_codec.h"
#include "objects/bgpic.h"
#include "objects/bgpic_images.h"
#include "objects/brush.h"
#include "objects/output.h"
#include "objects/palette.h"
#include "os/qmos.h"
#include "palette/palette_call.h"
#include "runtime/attributes.h"
#include "runtime/command.h"
#include "runtime/objects.h"

namespace palette_test {

using qmh::N;
using qmh::NIL;
using qmh::Result;
using qmh::S;

// The bgpic fixture's engine and display, with the palette library opened too.
struct PaletteLib : bgpic_test::Fixture {
    void SetUp() override {
        bgpic_test::Fixture::SetUp();
        ASSERT_EQ(open_palette_library(e.state()), 0);
    }
    void TearDown() override {
        bgpic_test::Fixture::TearDown();
        palette_library_shutdown(e.state());
        palette_object_lookup = nullptr;
        brush_hooks = {};
        palette_hooks = {};
        object_registry_reset();
        draw_globals.palette_mode = 1;
    }

    Result call(const std::string &name, const std::vector<PalArg> &args) { return pal_call(e, name, args); }
    int code(const std::string &name, const std::vector<PalArg> &args) { return call(name, args).code; }

    qmPalette *palette(int id) {
        const qmidinfo i = {id, nullptr};
        qmPalette *p = nullptr;
        return find_palette(&i, &p) == 0 ? p : nullptr;
    }
    qmBGPic *pic(int id) {
        const qmidinfo i = {id, nullptr};
        qmBGPic *p = nullptr;
        return find_bgpic(e.state(), &i, &p, 0) == 0 ? p : nullptr;
    }
    qmBrush *brush(int id) {
        const qmidinfo i = {id, nullptr};
        qmBrush *b = nullptr;
        return find_brush(e.state(), &i, &b, 0) == 0 ? b : nullptr;
    }
    // A palette picture of the size filled with the pen, on the standard palette.
    void palette_picture(int id, int w, int h, int pen, int standard = -1000) {
        ASSERT_EQ(
            code("CreateBGPic", {N(id), N(w), N(h), T({{"palette", N(standard)}, {"fillpen", N(pen)}})}), 0);
    }
    void show(int id) {
        display->bgpic = pic(id);
        current_output_bgpic = display->bgpic;
    }
};

// A private directory for files the tests write; removed with its contents.
using PaletteTempDir = bgpic_test::TempDir;

} // namespace palette_test
