// Palette records and the operations of resolve_palette_source on palette objects and palette brushes:
// creation, lookup errors, the colour bitmap over the record's colours, depth and pen rules, remapping.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/errcodes.h"
#include "gfx/blit.h"
#include "harness/harness.h"
#include "imageops/imageops.h"
#include "objects/brush.h"
#include "objects/palette.h"
#include "objects/palette_std.h"
#include "os/qmos.h"
#include "palette/palette_call.h"
#include "runtime/command.h"

namespace {

// Drives palette records and palette brushes without the script commands, apart from one reader
// that runs as a command. Tests build a record with make or brush, fill a request from on_palette
// or on_brush and send it through op; answers come back in last or in the record itself. The
// record list and the hooks are globals, so SetUp must install the services before any lookup, and
// TearDown must free the records and clear the hooks, or the next test would start with them.
struct PaletteObjects : ::testing::Test {
    qmh::Engine e;
    void SetUp() override { ASSERT_EQ(palette_install_services(), 0); }
    void TearDown() override {
        palettes_free_all(e.state());
        free_all_brushes(e.state());
        palette_object_lookup = nullptr;
        brush_hooks = {};
        object_registry_reset();
    }
    // Fills all 256 colours whatever the depth, so colours past 2^depth are not zero. The depth
    // and lookup tests rely on this to tell a cleared pen from an untouched one. Pen 15, for
    // example, is 0x0F1E2D.
    qmPalette *make(int id, int depth, int tpen = -1) {
        uint32_t c[256] = {};
        for (int i = 0; i < 256; i++)
            c[i] = 0x010203u * uint32_t(i);
        qmidinfo pid = {id, nullptr};
        qmPalette *p = nullptr;
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
        // failed creation the caller may get null.
        EXPECT_EQ(palette_create(c, &pid, depth, tpen, nullptr, 0, nullptr, &p), 0);
        return p;
    }
    // Takes the request by value and runs the copy in last, so a test can change one field of its
    // own request and send it again. Results must be read from last, not from the request passed
    // in.
    int op(qmPaletteRequest r) {
        r.L = e.state();
        last = r;
        return resolve_palette_source(&last);
    }
    qmPaletteRequest last = {};
    // Fields not set here are zero, which makes transparent_pen pen 0 and not "none"; a request
    // where that matters has to set -1 itself.
    static qmPaletteRequest on_palette(int id, int operation) {
        qmPaletteRequest r = {};
        r.type = OBJ_PALETTE;
        r.id = {id, nullptr};
        r.op = operation;
        return r;
    }
};

TEST_F(PaletteObjects, CreateFindFreeAndTheirErrors) {
    qmPalette *p = make(3, 4, 2);
    ASSERT_NE(p, nullptr);
    // The non-null handle asks for an automatic id. The creation overwrites the placeholder with
    // the record's address, and that handle then finds the record.
    qmidinfo automatic = {0, reinterpret_cast<void *>(1)};
    uint32_t c[256] = {};
    const qmCycleRange ranges[2] = {{100, 1, 0, 3}, {200, 3, 4, 7}};
    qmPalette *q = nullptr;
    ASSERT_EQ(palette_create(c, &automatic, 8, -1, ranges, 2, nullptr, &q), 0);
    EXPECT_EQ(automatic.handle, q);
    // New records go to the end of the list, so the first one stays the head until it is freed.
    EXPECT_EQ(palette_list, p);
    EXPECT_EQ(p->next, q);
    // Same bytes at another address: the record holds its own copy of the ranges.
    EXPECT_NE(q->cycle_ranges, ranges);
    EXPECT_EQ(std::memcmp(q->cycle_ranges, ranges, sizeof ranges), 0);

    qmPalette *found = nullptr;
    // The third id carries the address of a local variable, which is no record. An unknown handle
    // gives ERR_FINDARRAY, an unknown number ERR_FINDPALETTE.
    const qmidinfo three = {3, nullptr}, nine = {9, nullptr}, other = {0, &found};
    EXPECT_EQ(find_palette(&three, &found), 0);
    EXPECT_EQ(found, p);
    EXPECT_EQ(find_palette(&automatic, &found), 0);
    EXPECT_EQ(found, q);
    EXPECT_EQ(find_palette(&nine, &found), ERR_FINDPALETTE);
    EXPECT_EQ(find_palette(&other, &found), ERR_FINDARRAY);

    // palette_lookup serves palette objects through the installed slot
    uint32_t out[256];
    int depth = 0, tpen = -1;
    EXPECT_EQ(palette_lookup(&three, out, 0, 0, &depth, nullptr, &tpen, nullptr, nullptr), 0);
    EXPECT_EQ(depth, 4);
    EXPECT_EQ(tpen, 2);
    EXPECT_EQ(out[15], 0x010203u * 15);
    // The record holds 0x102030 here and out was never initialised, so the lookup itself must have
    // written the zero.
    EXPECT_EQ(out[16], 0u); // only the pens of the depth
    EXPECT_EQ(palette_lookup(&nine, out, 0, 0, &depth, nullptr, &tpen, nullptr, nullptr), ERR_FINDPALETTE);
    EXPECT_EQ(palette_lookup(&other, out, 0, 0, &depth, nullptr, &tpen, nullptr, nullptr), ERR_FINDARRAY);

    EXPECT_EQ(palette_free(e.state(), &three), 0);
    EXPECT_EQ(palette_free(e.state(), &three), ERR_FINDPALETTE);
    EXPECT_EQ(palette_list, q);
    palettes_free_all(e.state());
    EXPECT_EQ(palette_list, nullptr);
}

TEST_F(PaletteObjects, ColourBitmapRunsEffectsOverTheColoursInPlace) {
    qmPalette *p = make(1, 2);
    // A marker just past the four pens of depth 2, to catch an effect that runs beyond the
    // bitmap's width.
    p->colours[4] = 0x123456;
    // The colours serve as one row of 1 << 2 = 4 pixels. Pen 3 goes from 0x030609 to 0xFCF9F6.
    ASSERT_EQ(invert_bitmap(p->colour_bitmap, 1 << p->depth, 1, nullptr), 0);
    for (uint32_t i = 0; i < 4; i++)
        EXPECT_EQ(p->colours[i] & 0xFFFFFF, (0x010203u * i) ^ 0xFFFFFF) << i;
    EXPECT_EQ(p->colours[4], 0x123456u); // beyond 2^depth nothing changes
}

// Counts of 0 and 1 still need depth 1. Anything above 256 gives 9, one more than the highest
// depth PALOP_DEPTH accepts, so a range check on the result catches too many colours.
TEST(PaletteDepthFor, SmallestDepthHoldingTheCount) {
    const int table[][2] = {{0, 1},  {1, 1},   {2, 1},   {3, 2},   {4, 2},   {5, 3},     {16, 4},
                            {17, 5}, {128, 7}, {129, 8}, {256, 8}, {257, 9}, {100000, 9}};
    for (const auto &row : table)
        EXPECT_EQ(palette_depth_for(row[0]), row[1]) << row[0];
}

TEST_F(PaletteObjects, PenOperationsOnAPaletteObject) {
    make(1, 8);
    auto set = on_palette(1, PALOP_SETPEN);
    // The top byte 0x80 must not show up in the colour read back.
    set.pen = 5, set.colour = 0x80FF0000;
    EXPECT_EQ(op(set), 0);
    auto get = on_palette(1, PALOP_GETPEN);
    get.pen = 5;
    EXPECT_EQ(op(get), 0);
    EXPECT_EQ(last.result, 0xFF0000);
    for (int pen : {-1, 256}) {
        set.pen = pen;
        EXPECT_EQ(op(set), ERR_PENRANGE) << pen;
    }
    // no pixels: reading and writing pens is no palette-object operation
    EXPECT_EQ(op(on_palette(1, PALOP_READPEN)), ERR_WRONGUSAGE);
    EXPECT_EQ(op(on_palette(1, PALOP_WRITEPEN)), ERR_WRONGUSAGE);
    EXPECT_EQ(op(on_palette(7, PALOP_GETPEN)), ERR_FINDPALETTE);
    // Palette 1 exists, so only the type can cause these refusals.
    auto bad = on_palette(1, PALOP_GETPEN);
    bad.type = 63;
    EXPECT_EQ(op(bad), ERR_WRONGUSAGE);
    bad.type = 0;
    EXPECT_EQ(op(bad), ERR_WRONGUSAGE);
}

TEST_F(PaletteObjects, DepthRulesOfAPaletteObject) {
    qmPalette *p = make(1, 8, 200);
    auto depth = on_palette(1, PALOP_DEPTH);
    for (int d : {0, 9}) {
        depth.depth = d;
        EXPECT_EQ(op(depth), ERR_DEPTHRANGE) << d;
    }
    // Depth 4 has pens 0 to 15. The refusal must come before any change, hence the check that the
    // depth is still 8; once the transparent pen is removed, the same request passes.
    depth.depth = 4;
    EXPECT_EQ(op(depth), ERR_PENRANGE); // transparent pen 200 does not fit
    EXPECT_EQ(p->depth, 8);
    auto tpen = on_palette(1, PALOP_TRANSPARENTPEN);
    tpen.transparent_pen = -1;
    EXPECT_EQ(op(tpen), 0);
    EXPECT_EQ(op(depth), 0);
    EXPECT_EQ(p->depth, 4);
    // a higher depth clears the new pens
    make(2, 2);
    auto raise = on_palette(2, PALOP_DEPTH);
    raise.depth = 4;
    EXPECT_EQ(op(raise), 0);
    qmPalette *two = nullptr;
    const qmidinfo id2 = {2, nullptr};
    ASSERT_EQ(find_palette(&id2, &two), 0);
    EXPECT_EQ(two->colours[3], 0x010203u * 3);
    for (int i = 4; i < 16; i++)
        EXPECT_EQ(two->colours[i], 0u) << i;
    // Only pens 4 to 15, which the raise from depth 2 to 4 brings in, are cleared; colour 16 lies
    // beyond them and keeps its value.
    EXPECT_EQ(two->colours[16], 0x010203u * 16);
    // cycle ranges must fit a lower depth too
    qmCycleRange *r = static_cast<qmCycleRange *>(qmos_alloc(sizeof(qmCycleRange), 1));
    // Depth 3 ends at pen 7, so high 12 does not fit. This palette has no transparent pen, which
    // leaves the range as the only reason to refuse.
    r->low = 2, r->high = 12;
    two->cycle_ranges = r, two->cycle_count = 1;
    raise.depth = 3;
    EXPECT_EQ(op(raise), ERR_PENRANGE);
    // The refused request left the depth at 4, so 16 is the first pen out of range.
    tpen.transparent_pen = 16;
    tpen.id = id2;
    EXPECT_EQ(op(tpen), ERR_PENRANGE);
}

TEST_F(PaletteObjects, SetPaletteCopiesColoursDepthAndOptionallyTheCycleTable) {
    qmPalette *target = make(1, 4);
    target->cycle_ranges = static_cast<qmCycleRange *>(qmos_alloc(sizeof(qmCycleRange), 1));
    // One range here against two in the request, so the count shows whether the table was
    // replaced.
    target->cycle_count = 1;
    uint32_t c[256];
    for (int i = 0; i < 256; i++)
        c[i] = 0xFF000000u | uint32_t(i);
    const qmCycleRange ranges[2] = {{5, 1, 1, 2}, {6, 2, 3, 4}};
    auto set = on_palette(1, PALOP_SETPALETTE);
    set.colours = c, set.depth = 2, set.transparent_pen = 1, set.ranges = ranges, set.range_count = 2;
    // A palette of depth 2 cannot replace one of depth 4, while a deeper one is accepted and
    // brings its depth along.
    EXPECT_EQ(op(set), ERR_DEPTHMISMATCH);
    set.depth = 6;
    EXPECT_EQ(op(set), 0);
    EXPECT_EQ(target->depth, 6);
    EXPECT_EQ(target->transparent_pen, 1);
    // 1024 bytes are all 256 colours with their top bytes, not just the 64 of depth 6.
    EXPECT_EQ(std::memcmp(target->colours, c, 1024), 0);
    EXPECT_EQ(target->cycle_count, 1); // without copycycletable the table stays
    set.copy_cycle_table = 1;
    EXPECT_EQ(op(set), 0);
    ASSERT_EQ(target->cycle_count, 2);
    EXPECT_EQ(std::memcmp(target->cycle_ranges, ranges, sizeof ranges), 0);
    set.colours = target->colours; // a palette's own colours
    EXPECT_EQ(op(set), ERR_WRONGUSAGE);
    // The colours are a separate array again, so remap alone causes the error: a palette object
    // has no pixels to remap.
    set.colours = c, set.remap = 1;
    EXPECT_EQ(op(set), ERR_WRONGUSAGE);
}

struct PaletteBrushes : PaletteObjects {
    qmBrush *brush(int id, int depth, int w, int h) {
        uint32_t c[256] = {};
        for (int i = 0; i < 256; i++)
            c[i] = uint32_t(i) << 16; // pen i: red i
        qmBrushCreate r = {};
        r.width = w, r.height = h, r.depth = depth, r.palette = c, r.transparent_colour = BRUSH_NOCOLOR;
        qmidinfo bid = {id, nullptr};
        qmBrush *b = nullptr;
        EXPECT_EQ(create_brush(&bid, &r, &b), 0);
        return b;
    }
    static qmPaletteRequest on_brush(int id, int operation) {
        qmPaletteRequest r = {};
        r.type = OBJ_BRUSH;
        r.id = {id, nullptr};
        r.op = operation;
        return r;
    }
};

TEST_F(PaletteBrushes, ReadAndWritePensInsideAndOutside) {
    brush(1, 8, 4, 3);
    auto w = on_brush(1, PALOP_WRITEPEN);
    w.x = 3, w.y = 2, w.pen = 77;
    EXPECT_EQ(op(w), 0);
    // The position is tested before the pen, so pen 999 goes unnoticed here, while pen 256 inside
    // the brush is an error.
    w.x = 4; // outside: nothing happens, no error even for a bad pen
    w.pen = 999;
    EXPECT_EQ(op(w), 0);
    w.x = 0, w.pen = 256;
    EXPECT_EQ(op(w), ERR_PENRANGE);
    auto r = on_brush(1, PALOP_READPEN);
    r.x = 3, r.y = 2;
    EXPECT_EQ(op(r), 0);
    EXPECT_EQ(last.result, 77);
    r.y = 3;
    EXPECT_EQ(op(r), 0);
    // Reading outside succeeds too, with -1 in place of a pen.
    EXPECT_EQ(last.result, -1);
    EXPECT_EQ(op(on_brush(5, PALOP_READPEN)), ERR_FINDBRUSH);
}

TEST_F(PaletteBrushes, RgbBrushHasNoPalette) {
    // No palette in the request makes an RGB brush.
    qmBrushCreate r = {};
    r.width = r.height = 2;
    qmidinfo bid = {2, nullptr};
    ASSERT_EQ(create_brush(&bid, &r, nullptr), 0);
    EXPECT_EQ(op(on_brush(2, PALOP_GETPEN)), ERR_NEEDPALETTEIMAGE);
}

TEST_F(PaletteBrushes, SetPaletteOfLowerDepthNeedsRemap) {
    qmBrush *b = brush(1, 8, 4, 1);
    // Sixteen greys repeated over 256 pens, so pens 4, 20 and 100 all show 0x444444.
    for (int i = 0; i < 256; i++)
        b->palette[i] = 0x111111u * uint32_t(i % 16);
    // pixels: pens 0, 100, 200, 255
    const int pens[4] = {0, 100, 200, 255};
    for (int x = 0; x < 4; x++) {
        auto w = on_brush(1, PALOP_WRITEPEN);
        w.x = x, w.pen = pens[x];
        ASSERT_EQ(op(w), 0);
    }
    uint32_t grey[256];
    int depth = 0;
    ASSERT_TRUE(standard_palette(PALETTE_GRAY4 + 2, grey, &depth));
    auto set = on_brush(1, PALOP_SETPALETTE);
    set.colours = grey, set.depth = depth, set.transparent_pen = -1;
    EXPECT_EQ(op(set), ERR_DEPTHMISMATCH);
    set.remap = 1; // without dithering: each pixel takes the nearest pen
    EXPECT_EQ(op(set), 0);
    EXPECT_EQ(b->depth, 4);
    EXPECT_EQ(std::memcmp(b->palette, grey, 16 * 4), 0);
    // each pixel's old colour is one of the greys: it takes that grey's pen
    for (int x = 0; x < 4; x++) {
        auto r = on_brush(1, PALOP_READPEN);
        r.x = x;
        ASSERT_EQ(op(r), 0);
        // Pen 100 showed 0x444444 and becomes pen 4; 200 becomes 8 and 255 becomes 15.
        EXPECT_EQ(last.result, pens[x] % 16) << x;
    }
}

TEST_F(PaletteBrushes, CycleTableNeedsATargetWithRangesAndPensInRange) {
    qmBrush *b = brush(1, 2, 1, 1);
    auto t = on_brush(1, PALOP_CYCLETABLE);
    auto *r = static_cast<qmCycleRange *>(qmos_alloc(2 * sizeof(qmCycleRange), 1));
    r[0] = {10, 1, 0, 3};
    r[1] = {10, 1, 1, 4};
    t.new_ranges = r, t.new_count = 2;
    // Depth 2 ends at pen 3, so high 4 is refused. The array still belongs to the caller, which
    // corrects it and sends it again.
    EXPECT_EQ(op(t), ERR_PENRANGE);
    r[1].high = 2;
    EXPECT_EQ(op(t), 0);
    EXPECT_EQ(b->cycle_ranges, r);
    EXPECT_EQ(b->cycle_count, 2);
    // On success the brush keeps the very array it was given, and the cleared pointer tells the
    // caller not to free it. The request t still holds the old address, since op worked on a copy.
    EXPECT_EQ(last.new_ranges, nullptr);
}

// cycle_table_read through a command, so that raised argument errors unwind as in a script
int read_cycles_cmd(qmVmState *L) {
    qmCycleRange *r = nullptr;
    int n = 0;
    if (int err = cycle_table_read(1, L, int(vm_to_number(L, 2)), &r, &n)) return err;
    // Drops the arguments so that only the results are left on the stack, four numbers for each
    // range.
    vm_set_top(L, 0);
    for (int i = 0; i < n; i++) {
        vm_push_number(L, r[i].rate);
        vm_push_number(L, r[i].flags);
        vm_push_number(L, r[i].low);
        vm_push_number(L, r[i].high);
    }
    qmos_free(r);
    return 4 * n;
}

TEST_F(PaletteObjects, CycleTableReader) {
    using namespace palette_test;
    using qmh::N;
    e.add_command("ReadCycles", read_cycles_cmd);
    const PalArg two =
        L({T({{"rate", N(70000)}, {"low", N(1)}, {"high", N(5)}}), T({{"active", N(0)}, {"reverse", N(1)}})});
    auto r = pal_call(e, "ReadCycles", {two, N(8)});
    ASSERT_TRUE(r.ok()) << r;
    // Rate 70000 keeps its low 16 bits, 4464. A range is active (flag 1) unless told otherwise;
    // the second one turns that off and sets reverse (flag 2), and its absent fields read as 0.
    EXPECT_EQ(r.values,
              (std::vector<qmh::Value>{N(70000 & 0xFFFF), N(1), N(1), N(5), N(0), N(2), N(0), N(0)}));
    // The second argument is a count of pens, not a depth: with 5 pens the last is 4, so high 5
    // fails.
    EXPECT_EQ(pal_call(e, "ReadCycles", {two, N(5)}).code, ERR_PENRANGE);
    EXPECT_EQ(pal_call(e, "ReadCycles", {L({T({{"low", N(-1)}})}), N(5)}).code, ERR_PENRANGE);
    EXPECT_EQ(pal_call(e, "ReadCycles", {L({}), N(8)}).values.size(), 0u);
    EXPECT_EQ(pal_call(e, "ReadCycles", {L({N(5)}), N(8)}).code, ERR_TABLEORNIL);
}

} // namespace
