// The targets of the pen and palette commands: the current display's picture, the refusals by output
// kind, pictures and brushes that are shown or selected, layers, and the display adapter's SetPalette.
#include "layers/composite.h"
#include "layers/layers.h"
#include "objects/output.h"
#include "palette/palette_fixture.h"

namespace palette_test {
namespace {

using PaletteTargets = PaletteLib;

// No target table is passed, so each command goes to the picture the display is showing. Picture 1
// is created without a palette and picture 2 with one, and the same SetPen fails or works
// according to which of them is shown.
TEST_F(PaletteTargets, SetPenChangesTheShownPicturesPalette) {
    // no picture with a palette: 1651
    ASSERT_EQ(code("CreateBGPic", {N(1), N(4), N(4), N(0x123456)}), 0);
    show(1);
    EXPECT_EQ(code("SetPen", {N(1), N(0xFF0000)}), ERR_BGPICPALETTE);
    palette_picture(2, 4, 4, 1);
    show(2);
    // The colour's top byte is dropped before it is stored: 0x80FF0000 goes in and both the
    // palette entry and GetPen give 0xFF0000.
    ASSERT_EQ(code("SetPen", {N(1), N(0x80FF0000)}), 0);
    EXPECT_EQ(pic(2)->palette[1], 0xFF0000u);
    EXPECT_EQ(call("GetPen", {N(1)}).values.at(0).n, 0xFF0000);
    // Pens run from 0 to 255 here, so 256 is the first number refused. In the 4 by 4 picture (3,
    // 3) is the last pixel and holds the fill pen 1, while column 4 is one past the edge and reads
    // as -1 instead of failing.
    EXPECT_EQ(code("GetPen", {N(256)}), ERR_PENRANGE);
    EXPECT_EQ(call("ReadPen", {N(3), N(3)}).values.at(0).n, 1);
    EXPECT_EQ(call("ReadPen", {N(4), N(0)}).values.at(0).n, -1);
    // a negative position answers without looking anything up
    display->bgpic = nullptr;
    // With no picture on the display a lookup would have nothing to find, and pen 999 is out of
    // range as well. WritePen still returns 0, so the position has to be checked before both.
    EXPECT_EQ(call("ReadPen", {N(-1), N(0)}).values.at(0).n, -1);
    EXPECT_EQ(code("WritePen", {N(0), N(-1), N(999)}), 0);
}

TEST_F(PaletteTargets, RefusalsByOutputKind) {
    palette_picture(1, 4, 4, 1);
    show(1);
    qmBGPic stand_in = {};
    struct Case {
        int kind;
        int target_type;
        int code;
    } cases[] = {
        {OUTPUT_BGPIC, OBJ_BGPIC, ERR_SELECTBG},  {OUTPUT_BRUSH, OBJ_BRUSH, ERR_SELECTBRUSH},
        {OUTPUT_BRUSH, OBJ_ANIM, ERR_SELECTANIM}, {OUTPUT_BRUSH, OBJ_LAYER, ERR_SELECTBRUSH},
        {OUTPUT_MASK, OBJ_BRUSH, ERR_SELECTMASK}, {OUTPUT_ALPHA, OBJ_BRUSH, ERR_SELECTALPHACHANNEL},
    };
    for (const Case &c : cases) {
        stand_in.target_type = c.target_type;
        display->out_kind = c.kind;
        current_output_bgpic = &stand_in;
        EXPECT_EQ(code("SetPen", {N(1), N(0xFF)}), c.code) << c.kind << " " << c.target_type;
        // Naming the display in the table must end in the same refusal as leaving the table out.
        EXPECT_EQ(code("GetPen", {N(1), T({{"type", N(OBJ_DISPLAY)}})}), c.code) << c.kind;
    }
    // Puts the output back on the display and on a real picture, so that current_output_bgpic no
    // longer points at the local stand_in.
    display->out_kind = OUTPUT_DISPLAY;
    current_output_bgpic = pic(1);
    // The refused SetPen calls all aimed at pen 1, so it must still have its default colour. The
    // expected value is taken from standard_palette, which needs room for a full 256 entries,
    // instead of being written out here.
    EXPECT_EQ(
        pic(1)->palette[1], 0u + [] {
            uint32_t c[256];
            int d = 0;
            standard_palette(PALETTE_DEFAULT, c, &d);
            return c[1];
        }());
    // A value that is no table fails as a wrong argument type, whereas a table naming a type these
    // commands can't target fails as wrong usage.
    EXPECT_EQ(code("SetPen", {N(1), N(0xFF), S("no table")}), ERR_TABEXPECTED);
    EXPECT_EQ(code("SetPen", {N(1), N(0xFF), T({{"type", N(0)}})}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("SetPen", {N(1), N(0xFF), T({{"type", N(63)}})}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("SetPen", {N(1), N(0xFF), T({{"type", N(OBJ_SAMPLE)}})}), ERR_WRONGUSAGE);
}

TEST_F(PaletteTargets, PicturesAndBrushesInUse) {
    palette_picture(1, 4, 4, 1);
    palette_picture(2, 4, 4, 1);
    show(1);
    const PalArg one = T({{"type", N(OBJ_BGPIC)}, {"id", N(1)}});
    // a shown picture keeps its pixels but not its colours
    EXPECT_EQ(code("WritePen", {N(0), N(0), N(2), one}), ERR_SELECTBGPIC2);
    EXPECT_EQ(code("SetDepth", {N(4), one}), ERR_SELECTBGPIC2);
    EXPECT_EQ(code("SetPen", {N(2), N(0x00FF00), one}), 0);
    EXPECT_EQ(pic(1)->palette[2], 0x00FF00u);
    const PalArg two = T({{"type", N(OBJ_BGPIC)}, {"id", N(2)}});
    // Picture 2 is not shown, so the pixel write refused for picture 1 goes through here.
    ASSERT_EQ(code("WritePen", {N(1), N(2), N(9), two}), 0);
    EXPECT_EQ(call("ReadPen", {N(1), N(2), two}).values.at(0).n, 9);
    EXPECT_EQ(code("GetPen", {N(1), T({{"type", N(OBJ_BGPIC)}, {"id", N(7)}})}), ERR_FINDBGPIC);

    // the selected picture and the selected brush refuse
    ASSERT_EQ(code("SelectBGPic", {N(2), N(SELMODE_NORMAL)}), 0);
    // Being selected is stricter than being shown: even a colour change is refused until
    // EndSelect, although picture 1 accepted one while on display.
    EXPECT_EQ(code("SetPen", {N(1), N(0), two}), ERR_MODIFYABGPIC);
    ASSERT_EQ(code("EndSelect", {}), 0);
    ASSERT_EQ(code("CreateBrush", {N(1), N(2), N(2), T({{"palette", N(PALETTE_GRAY4)}})}), 0);
    const qmidinfo bid = {1, nullptr};
    // The brush is made the output by a direct call to the engine, with the id in bid, and
    // end_output_selection below is its counterpart. The same SetPen is refused between the two
    // and accepted after them.
    ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &bid, OUTPUT_BRUSH, 0, SELMODE_NORMAL, 0), 0);
    EXPECT_EQ(code("SetPen", {N(1), N(0), T({{"type", N(OBJ_BRUSH)}, {"id", N(1)}})}), ERR_MODIFYABR);
    ASSERT_EQ(end_output_selection(e.state(), display, 0), 0);
    ASSERT_EQ(code("SetPen", {N(1), N(0xABCDEF), T({{"type", N(OBJ_BRUSH)}, {"id", N(1)}})}), 0);
    EXPECT_EQ(brush(1)->palette[1], 0xABCDEFu);
    // the brush's colour bitmap follows a remapped palette
    ASSERT_EQ(code("CreatePalette", {N(1), N(PALETTE_MONOCHROME)}), 0);
    // From here the commands carry no target table: the selected palette is the brush's, which is
    // why the results are read from brush(1).
    ASSERT_EQ(code("SelectPalette", {N(OBJ_BRUSH), N(1)}), 0);
    // A monochrome palette doesn't fit the brush's deeper pixels, so it is refused unless remap is
    // asked for. The remap brings the brush down to depth 1, which leaves pens 0 and 1 and makes
    // pen 2 out of range below.
    EXPECT_EQ(code("SetPalette", {N(1)}), ERR_DEPTHMISMATCH);
    ASSERT_EQ(code("SetPalette", {N(1), T({{"remap", N(1)}, {"dither", N(0)}})}), 0);
    EXPECT_EQ(brush(1)->depth, 1);
    EXPECT_EQ(brush(1)->palette[1], 0xFFFFFFu);
    ASSERT_EQ(code("SetTransparentPen", {N(1)}), 0);
    EXPECT_EQ(brush(1)->transparent_colour, 1u);
    EXPECT_EQ(code("SetTransparentPen", {N(2)}), ERR_PENRANGE);
    ASSERT_EQ(code("SetCycleTable", {L({T({{"low", N(0)}, {"high", N(1)}, {"rate", N(9)}})})}), 0);
    EXPECT_EQ(brush(1)->cycle_count, 1);
    // The range ends at pen 2, past the last pen of a depth 1 brush. The refused table must leave
    // the earlier one in place, so the count stays 1.
    EXPECT_EQ(code("SetCycleTable", {L({T({{"high", N(2)}})})}), ERR_PENRANGE);
    EXPECT_EQ(brush(1)->cycle_count, 1);
}

TEST_F(PaletteTargets, LayersAsTargets) {
    palette_picture(1, 8, 8, 0);
    show(1);
    const PalArg first = T({{"type", N(OBJ_LAYER)}, {"id", N(1)}});
    EXPECT_EQ(code("SetPen", {N(1), N(0), first}), ERR_NOLAYERS);
    EXPECT_EQ(code("SelectPalette", {N(OBJ_LAYER), S("top")}), ERR_NOLAYERS);
    display->layers_on = 1;
    // With layers switched on but none created, a number fails as out of range and a name as not
    // found.
    EXPECT_EQ(code("SetPen", {N(1), N(0), first}), ERR_LAYERRANGE);
    EXPECT_EQ(code("SelectPalette", {N(OBJ_LAYER), S("nosuch")}), ERR_FINDLAYER);

    // layer_services is shared by the whole program, so the test keeps a copy and puts it back at
    // the end, after the layers made under the installed services are freed.
    const qmLayerServices saved = layer_services;
    composite_install();
    auto *state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
    state->basis_width = state->basis_height = 2;
    qmImageSet set = {nullptr, nullptr, nullptr, alloc_chunky(2, 2, 1)};
    // 1024 bytes hold 256 colours of four bytes each.
    auto *colours = static_cast<uint32_t *>(qmos_alloc(1024, 1));
    colours[1] = 0x00FF00;
    qmLayer *layer = nullptr;
    ASSERT_EQ(create_layer(e.state(), OBJ_BGPICPART, nullptr, 0, 0, 2, 2, nullptr, nullptr, &set, colours,
                           state, 0, 0, 2, -1, &layer),
              0);
    ASSERT_EQ(code("SetPen", {N(1), N(0xFF0000), first}), 0);
    ASSERT_NE(layer->own_palette, nullptr);
    EXPECT_EQ(layer->own_palette[1], 0xFF0000u);
    EXPECT_EQ(layer->depth, 2);
    // The layer keeps depth 2, so its pens are 0 to 3 and 4 is the first one refused, here for
    // SetPen and below for WritePen.
    EXPECT_EQ(code("SetPen", {N(4), N(0), first}), ERR_PENRANGE);
    // writing a pen goes into the layer's own image (made drawable first) and marks the picture
    pic(1)->layers_changed = 0;
    ASSERT_EQ(code("WritePen", {N(1), N(1), N(3), first}), 0);
    EXPECT_EQ(call("ReadPen", {N(1), N(1), first}).values.at(0).n, 3);
    EXPECT_EQ(call("ReadPen", {N(0), N(1), first}).values.at(0).n, 0);
    EXPECT_EQ(pic(1)->layers_changed, 1);
    EXPECT_EQ(code("WritePen", {N(1), N(1), N(4), first}), ERR_PENRANGE);
    EXPECT_EQ(code("SetCycleTable", {L({}), first}), ERR_WRONGUSAGE); // layers keep no cycle table
    layers_free_all(e.state(), pic(1), 0, 0);
    layer_services = saved;
}

// While a picture with layers is the output (kind 1) a layer whose pixels change is listed once on the
// display, not rebuilt at once; the end of the selection rebuilds each listed layer still on the
// picture (its rectangle joins the damage) and skips one that was removed meanwhile.
TEST_F(PaletteTargets, LayersChangedUnderAPictureSelectionAreRebuiltWhenItEnds) {
    palette_picture(1, 8, 8, 0);
    show(1);
    display->layers_on = 1;
    const qmLayerServices saved = layer_services;
    composite_install();
    // Adds a 2 by 2 layer at column x with its own state, image and colours. The creation is
    // checked with EXPECT because ASSERT can't be used in a function that returns a value; a
    // failed layer is caught by the check after both calls.
    auto add_layer = [&](int x) {
        auto *state = static_cast<qmLayerState *>(qmos_alloc(sizeof(qmLayerState), 1));
        state->basis_width = state->basis_height = 2;
        qmImageSet set = {nullptr, nullptr, nullptr, alloc_chunky(2, 2, 1)};
        auto *colours = static_cast<uint32_t *>(qmos_alloc(1024, 1));
        qmLayer *layer = nullptr;
        EXPECT_EQ(create_layer(e.state(), OBJ_BGPICPART, nullptr, x, 0, 2, 2, nullptr, nullptr, &set, colours,
                               state, 0, 0, 2, -1, &layer),
                  0);
        return layer;
    };
    qmLayer *kept = add_layer(0);
    // Column 5 keeps this layer clear of the first, which covers columns 0 and 1, so a damage
    // rectangle's left edge tells which layer it came from.
    qmLayer *removed = add_layer(5);
    ASSERT_TRUE(kept && removed);
    ASSERT_EQ(output_select_picture_layers(e.state(), display, pic(1)), 0);
    EXPECT_EQ(layers_current_bgpic(), pic(1)); // the layer engine sees the selected picture
    auto listed = [&] {
        int n = 0;
        // The list ends in a tail node without a successor, which is not counted; an empty list
        // therefore gives 0.
        for (qmos_Node *node = display->selection_list.head; node->succ; node = node->succ)
            n++;
        return n;
    };
    const PalArg first = T({{"type", N(OBJ_LAYER)}, {"id", N(1)}});
    const PalArg second = T({{"type", N(OBJ_LAYER)}, {"id", N(2)}});
    ASSERT_EQ(code("WritePen", {N(0), N(0), N(3), first}), 0);
    ASSERT_EQ(code("WritePen", {N(1), N(1), N(2), first}), 0);
    ASSERT_EQ(code("WritePen", {N(0), N(0), N(1), second}), 0);
    // Three writes touched two layers, so the second write to the first layer must not have added
    // another entry.
    EXPECT_EQ(listed(), 2);
    EXPECT_EQ(display->damage.count, 0);
    layer_free(e.state(), removed, 1, nullptr, nullptr, 0);
    ASSERT_EQ(end_output_selection(e.state(), display, 1), 0);
    EXPECT_EQ(listed(), 0);
    // Without at least one rectangle the loop below would pass without checking anything.
    ASSERT_GE(display->damage.count, 1);
    for (int i = 0; i < display->damage.count; i++) {
        const qmrect2 &r = display->damage.rects[i];
        EXPECT_LT(r.x1, 2) << "only the kept layer's rectangle " << r.x1 << "," << r.y1 << "," << r.x2 << ","
                           << r.y2;
    }
    EXPECT_EQ(pic(1)->layers_changed, 1);
    // a new selection starts with an empty list
    ASSERT_EQ(output_select_picture_layers(e.state(), display, pic(1)), 0);
    ASSERT_EQ(code("WritePen", {N(1), N(0), N(1), first}), 0);
    EXPECT_EQ(listed(), 1);
    // Selecting again without ending the first selection must also drop its pending entry, so the
    // count goes from 1 to 0.
    ASSERT_EQ(output_select_picture_layers(e.state(), display, pic(1)), 0);
    EXPECT_EQ(listed(), 0);
    ASSERT_EQ(end_output_selection(e.state(), display, 1), 0);
    layers_free_all(e.state(), pic(1), 0, 0);
    layer_services = saved;
}

// A display adapter that offers SetPalette gets the colours of a changed shown picture.
std::vector<uint32_t> adapter_colours;
void *adapter_data = nullptr;
// Copies all 256 colours, so that they can be compared after the call has returned. Each call
// replaces the last, leaving only the newest palette.
int record_set_palette(void *data, uint32_t *colours, void *) {
    adapter_data = data;
    adapter_colours.assign(colours, colours + 256);
    return 0;
}

TEST_F(PaletteTargets, ShownPictureChangesReachTheAdapter) {
    palette_picture(1, 4, 4, 0);
    show(1);
    // The address serves merely as a recognisable value: the adapter must be handed the display's
    // own platform_data.
    display->platform_data = &adapter_data;
    qmPluginInfo info = {};
    info.dispadapterflags = 0x10000;
    info.SetPalette = reinterpret_cast<qmPluginFunc>(record_set_palette);
    gfx_install_display_adapter(&info);
    const int set = code("SetPen", {N(5), N(0x0A0B0C)});
    ASSERT_EQ(code("CreatePalette", {N(1), N(PALETTE_WINDOWS)}), 0);
    const int whole = code("SetPalette", {N(1), T({{"copycycletable", N(1)}})});
    // The adapter is taken out before the results are checked, since info is a local of this test.
    gfx_install_display_adapter(nullptr);
    EXPECT_EQ(set, 0);
    EXPECT_EQ(whole, 0);
    EXPECT_EQ(adapter_data, &adapter_data);
    ASSERT_EQ(adapter_colours.size(), 256u);
    // SetPen reported its change first and SetPalette afterwards, so the recorded colours are
    // those of the Windows palette.
    EXPECT_EQ(adapter_colours[1], 0x800000u); // the palette set last
    EXPECT_EQ(adapter_colours[255], 0xFFFFFFu);
    display->platform_data = nullptr;
}

} // namespace
} // namespace palette_test
