// The central draw routine: clipping (with and without a clip region, shaped regions, 64-bit sums),
// drawing into given bitmaps with no display, alpha and colour draws against the blend formula, the
// output's own planes, sprites kept on top, the screen through the in-memory back end, and the two
// geometry helpers.
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "display/display_fixture.h"
#include "display/pixel_util.h"
#include "draw/draw_image.h"
#include "gfx/blit.h"
#include "gfx/kernels.h"
#include "objects/bgpic.h"

namespace {

// Pixels of 32-bit RGB bitmaps and of planes, read and written through locks.
using testpx::px;
// The row offset is counted in pixels, so the sum is scaled by 4 once to give bytes. ASSERT_TRUE
// returns from this helper alone: after a failed lock the pixel stays unwritten and the calling
// test carries on with a recorded failure.
void set_px(qmBitmap *bm, int x, int y, uint32_t v) {
    qmBitmapLock l = {};
    ASSERT_TRUE(lock_bitmap(bm, 0, &l));
    std::memcpy(static_cast<uint8_t *>(l.base) + (int64_t(y) * l.pixels_per_row + x) * 4, &v, 4);
    unlock_bitmap(&l);
}
// Locks the plane and hands back the start of row y. The token is the caller's to release with
// unlock_plane after the last access through the pointer; when the lock fails, both the token and
// the result are null.
uint8_t *plane_row(qmBitmap *bm, int y, void **token) {
    uint8_t *base = nullptr;
    int bpr = 0;
    *token = lock_plane(bm, &base, &bpr, 1);
    return *token ? base + int64_t(y) * bpr : nullptr;
}
// A failed lock gives -1, which no stored byte can equal, so a comparison with an expected level
// fails instead of passing by chance.
int plane_at(qmBitmap *bm, int x, int y) {
    void *t;
    uint8_t *r = plane_row(bm, y, &t);
    const int v = r ? r[x] : -1;
    if (t) unlock_plane(t);
    return v;
}
void set_plane(qmBitmap *bm, int x, int y, int v) {
    void *t;
    uint8_t *r = plane_row(bm, y, &t);
    if (r) r[x] = uint8_t(v);
    if (t) unlock_plane(t);
}
// The leftmost pixel is the highest bit of its byte. For x = 10 that is byte 1, shifted right by 7
// - 2 = 5. As in plane_at, -1 means that the plane could not be locked.
int bit_at(qmBitmap *bm, int x, int y) {
    void *t;
    uint8_t *r = plane_row(bm, y, &t);
    const int v = r ? (r[x >> 3] >> (7 - (x & 7))) & 1 : -1;
    if (t) unlock_plane(t);
    return v;
}
// Changes one bit and keeps its seven neighbours: for x = 10 the mask is 0x80 >> 2 = 0x20 in byte
// 1.
void set_bit(qmBitmap *bm, int x, int y, bool on) {
    void *t;
    uint8_t *r = plane_row(bm, y, &t);
    if (r) r[x >> 3] = on ? (r[x >> 3] | (0x80 >> (x & 7))) : (r[x >> 3] & ~(0x80 >> (x & 7)));
    if (t) unlock_plane(t);
}

// A source whose every pixel names its position.
uint32_t pattern(int x, int y) {
    // x sits above bit 11 and y below it, so pattern(10, 3) is 0x80A003. The two stay apart while
    // y is below 4096 and x below 2048. Bit 23 is clear in BG, so a source pixel can't be mistaken
    // for untouched background.
    return uint32_t(x) << 12 | uint32_t(y) | 0x800000;
}
qmBitmap *pattern_bitmap(int w, int h) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            set_px(bm, x, y, pattern(x, y));
    return bm;
}
qmBitmap *filled(int w, int h, uint32_t colour) {
    qmBitmap *bm = alloc_bitmap(w, h, 0, nullptr);
    fill_bitmap_rect(bm, 0, 0, w, h, colour);
    return bm;
}

// The blend of one channel: d + floor((s - d) w / 256), w 255 storing s.
uint32_t blend(uint32_t s, uint32_t d, int w) {
    // Without this case full weight would fall short of the source: from 16 towards 240 the
    // formula gives 16 + floor(224 * 255 / 256) = 239.
    if (w == 255) return s & 0xFFFFFF;
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int sc = int(s >> shift & 255), dc = int(d >> shift & 255);
        // The floor matters when the source is darker than the target. From 48 to 16 at weight 77
        // the step is -9.625, which floors to -10 and gives 38; integer division would cut it to
        // -9 and give 39.
        const int v = dc + int(std::floor(double(sc - dc) * w / 256));
        out |= uint32_t(v) << shift;
    }
    return out;
}

constexpr uint32_t BG = 0x102030;
constexpr int GIVEN = DRAW_TARGETONLY | DRAW_NOSPRITES; // 18: into a given bitmap

// Draws an RGB source into a given bitmap (flags 18 plus extra).
void draw_rgb(qmBitmap *src, int sx, int sy, qmBitmap *dst, int x, int y, int w, int h, int extra = 0,
              const qmClipRegion *clip = nullptr, qmBitmap *mask = nullptr, qmBitmap *alpha = nullptr) {
    // The real bitmap sizes go in beside the requested rectangle, so a test can ask for more than
    // either bitmap holds and leave the cutting to draw_image.
    draw_image(nullptr, src, sx, sy, dst, nullptr, nullptr, 0, x, y, w, h, src->width, src->height,
               dst->width, dst->height, GIVEN | extra, mask, alpha, nullptr, nullptr, -1, -1, -1, -1, clip);
}

// Gives each test a fresh 64 x 48 display as the current one and known draw globals. The tests
// change process-wide state such as the services, the draw globals and the alpha intensity, so a
// new test that touches more of it must have it reset here too.
struct Draw : DisplayTest {
    displayarrayinfo *d = nullptr;
    void SetUp() override {
        DisplayTest::SetUp();
        d = make(1, 64, 48);
        current_display = d;
        draw_globals = {PALETTEMODE_REMAP, 0, 0, 0, nullptr};
        gfx_alpha_intensity = -1;
    }
    // Runs the steps in reverse: the display is no longer current before the base fixture tears
    // down. The globals are cleared because a test may leave default_display pointing at one of
    // its own local records, and the services because tests install their fakes there.
    void TearDown() override {
        current_display = nullptr;
        draw_globals = {PALETTEMODE_REMAP, 0, 0, 0, nullptr};
        display_services = {};
        draw_image_shutdown();
        DisplayTest::TearDown();
    }
};

// One request and the picture it must leave. The expected part is given apart from the request, so
// the test does not repeat the clipping arithmetic it checks.
struct ClipCase {
    const char *name;
    int sx, sy, x, y, w, h;
    int clip[4]; // x, y, width, height; width 0: no region
    int extra;
    int ex, ey, ew, eh, esx, esy; // the drawn rectangle and its source position (ew 0: nothing)
};

// Each case is drawn over a fresh background and compared over the full 160 x 160 target, so a
// pixel written outside the expected rectangle counts as much as a missing one.
TEST_F(Draw, ClippingAgainstTargetSourceAndRegion) {
    // Cutting on the left or top moves the source start by the same amount: x -10 with width 50
    // leaves columns 0 to 39, read from source column 10. On the right and bottom only the size
    // shrinks: source column 50 of 64 leaves 14 columns. A negative source position draws nothing.
    // Near the int limits x + width no longer fits an int, so those rows need wider sums.
    const ClipCase cases[] = {
        {"source x -1", -1, 0, 5, 5, 10, 10, {}, 0, 0, 0, 0, 0, 0, 0},
        {"source y -1", 0, -1, 5, 5, 10, 10, {}, 0, 0, 0, 0, 0, 0, 0},
        {"target x -10, width 50", 0, 0, -10, 3, 50, 4, {}, 0, 0, 3, 40, 4, 10, 0},
        {"past the right and bottom", 2, 1, 150, 140, 30, 30, {}, 0, 150, 140, 10, 20, 2, 1},
        {"wider than the source", 50, 0, 0, 0, 40, 2, {}, 0, 0, 0, 14, 2, 50, 0},
        {"20 x 20 at 90, 90 in 100, 100, 50 x 50",
         0,
         0,
         90,
         90,
         20,
         20,
         {100, 100, 50, 50},
         0,
         100,
         100,
         10,
         10,
         10,
         10},
        {"region ignored with 0x001",
         0,
         0,
         90,
         90,
         20,
         20,
         {100, 100, 50, 50},
         DRAW_NOCLIPREGION,
         90,
         90,
         20,
         20,
         0,
         0},
        {"region right edge", 0, 0, 140, 120, 20, 20, {100, 100, 50, 50}, 0, 140, 120, 10, 20, 0, 0},
        {"region beyond the target", 0, 0, -4, 150, 20, 20, {-10, 140, 400, 400}, 0, 0, 150, 16, 10, 4, 0},
        {"y at the int minimum", 0, 0, 0, INT_MIN, 5, 5, {}, 0, 0, 0, 0, 0, 0, 0},
        {"x near the int maximum", 0, 0, INT_MAX - 2, 0, 5, 5, {}, 0, 0, 0, 0, 0, 0, 0},
        {"width at the int maximum", 0, 0, 10, 10, INT_MAX, INT_MAX, {}, 0, 10, 10, 64, 40, 0, 0},
        {"zero width", 0, 0, 10, 10, 0, 5, {}, 0, 0, 0, 0, 0, 0, 0},
        {"0x100 without the back end's double buffer",
         0,
         0,
         -10,
         3,
         50,
         4,
         {},
         DRAW_VIDEOTRANSFORM,
         0,
         3,
         40,
         4,
         10,
         0},
    };
    // The source is smaller than the target in both directions, so a rectangle can run out of
    // source while target is still left: the INT_MAX sizes at 10, 10 end up as 64 x 40.
    qmBitmap *src = pattern_bitmap(64, 40);
    qmBitmap *dst = alloc_bitmap(160, 160, 0, nullptr);
    for (const ClipCase &c : cases) {
        SCOPED_TRACE(c.name);
        fill_bitmap_rect(dst, 0, 0, 160, 160, BG);
        qmClipRegion region = {};
        region.x = c.clip[0], region.y = c.clip[1], region.width = c.clip[2], region.height = c.clip[3];
        // A zero width in the table stands for a draw without a region, so null is passed and not
        // an empty region.
        draw_rgb(src, c.sx, c.sy, dst, c.x, c.y, c.w, c.h, c.extra, c.clip[2] ? &region : nullptr);
        int wrong = 0;
        for (int y = 0; y < 160; y++)
            for (int x = 0; x < 160; x++) {
                const bool in = x >= c.ex && x < c.ex + c.ew && y >= c.ey && y < c.ey + c.eh;
                // Turns the target position back into the source position. In the case at x -10
                // the pixel 0, 3 must hold pattern(10, 0).
                const uint32_t want = in ? pattern(c.esx + x - c.ex, c.esy + y - c.ey) : BG;
                // The counter moves on a mismatch alone, and the first three are printed with
                // their position. A wholly wrong picture therefore doesn't flood the log with
                // 25600 failures, while the total is still checked below.
                if (px(dst, x, y) != want && wrong++ < 3) ADD_FAILURE() << "at " << x << "," << y;
            }
        EXPECT_EQ(wrong, 0);
    }
    free_bitmap(src);
    free_bitmap(dst);
}

// With no current display, a draw needs both DRAW_TARGETONLY and a default display to lean on; if
// either is missing the target keeps its background. The last row shows that another flag beside
// DRAW_TARGETONLY does not spoil this.
TEST_F(Draw, GivenTargetsWithoutADisplayNeedFlag0x010) {
    displayarrayinfo spare = {};
    spare.out_kind = OUTPUT_BRUSH;
    qmBitmap *src = filled(4, 4, 0xAA0000);
    qmBitmap *dst = filled(8, 8, BG);
    current_display = nullptr;
    struct Case {
        int flags;
        displayarrayinfo *default_display;
        uint32_t expected;
    } cases[] = {{DRAW_NOSPRITES, &spare, BG},
                 {DRAW_TARGETONLY, nullptr, BG},
                 {DRAW_TARGETONLY, &spare, 0xAA0000},
                 {DRAW_TARGETONLY | DRAW_NOCLIPREGION, &spare, 0xAA0000}};
    for (const Case &c : cases) {
        fill_bitmap_rect(dst, 0, 0, 8, 8, BG);
        draw_globals.default_display = c.default_display;
        draw_image(nullptr, src, 0, 0, dst, nullptr, nullptr, 0, 2, 2, 4, 4, 4, 4, 8, 8, c.flags, nullptr,
                   nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
        // The image covers 2 to 5 in both directions, so 3, 3 lies inside it and 1, 1 just
        // outside.
        EXPECT_EQ(px(dst, 3, 3), c.expected) << c.flags;
        EXPECT_EQ(px(dst, 1, 1), BG);
        EXPECT_EQ(current_display, nullptr); // the spare record is current only during the call
    }
    free_bitmap(src);
    free_bitmap(dst);
}

// Row 0 of the target takes the bitmap and row 1 the plain colour, both through the same alpha
// row, so the two paths are held to the same formula.
TEST_F(Draw, AlphaAndColourDrawsBlendByTheFormula) {
    // The ends and their neighbours are where rounding goes wrong. At level 1 the bitmap's red
    // stays at 16, as 224 / 256 floors to 0, yet its blue drops from 48 to 47, as -32 / 256 floors
    // to -1.
    const int levels[] = {0, 1, 77, 128, 254, 255};
    qmBitmap *src = filled(6, 1, 0xF08010);
    qmBitmap *alpha = alloc_alpha(6, 1, 1, nullptr, 0);
    for (int i = 0; i < 6; i++)
        set_plane(alpha, i, 0, levels[i]);
    qmBitmap *dst = filled(6, 2, BG);
    // a bitmap through its alpha channel
    draw_rgb(src, 0, 0, dst, 0, 0, 6, 1, 0, nullptr, nullptr, alpha);
    // a colour through the alpha channel (no source bitmap)
    const uint32_t colour = 0x3366CC;
    // With no source bitmap to ask, the 6 x 1 source size must be spelled out. The colour travels
    // in the argument that carries the transparent pen for palette sources.
    draw_image(nullptr, nullptr, 0, 0, dst, nullptr, nullptr, 0, 0, 1, 6, 1, 6, 1, 6, 2, GIVEN, nullptr,
               alpha, nullptr, nullptr, int(colour), -1, -1, -1, nullptr);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(px(dst, i, 0), blend(0xF08010, BG, levels[i])) << levels[i];
        EXPECT_EQ(px(dst, i, 1), blend(colour, BG, levels[i])) << levels[i];
    }
    free_bitmap(src);
    free_alpha(alpha);
    free_bitmap(dst);
}

TEST_F(Draw, MaskedAndChunkySources) {
    qmBitmap *src = filled(4, 4, 0x00FF00);
    // The test owns the mask and frees it with free_mask, the counterpart of its allocator, and
    // not with free_bitmap; alpha and chunky planes have their own pair as well.
    qmBitmap *mask = alloc_mask(src, 4, 4, 1, nullptr, 0);
    set_bit(mask, 1, 1, true);
    set_bit(mask, 2, 3, true);
    qmBitmap *dst = filled(4, 4, BG);
    draw_rgb(src, 0, 0, dst, 0, 0, 4, 4, 0, nullptr, mask);
    // The expected picture is read back from the mask itself, so the check does not depend on what
    // alloc_mask leaves in the bits the test did not set.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(px(dst, x, y), bit_at(mask, x, y) ? 0x00FF00u : BG) << x << "," << y;

    // palette pixels with a transparent pen
    uint32_t palette[256] = {};
    // The transparent pen has a visible colour of its own, so drawing it by mistake would show as
    // 0x111111 instead of blending into the background.
    palette[1] = 0x111111, palette[2] = 0xABCDEF;
    qmBitmap *pens = alloc_chunky(3, 1, 1);
    set_plane(pens, 0, 0, 1), set_plane(pens, 1, 0, 2), set_plane(pens, 2, 0, 1);
    fill_bitmap_rect(dst, 0, 0, 4, 4, BG);
    // The pens 1, 2, 1 land on columns 1 to 3 of row 2. Pen 1 is passed as transparent, so column
    // 2 alone changes, to palette entry 2.
    draw_image(nullptr, nullptr, 0, 0, dst, nullptr, nullptr, 0, 1, 2, 3, 1, 3, 1, 4, 4, GIVEN, nullptr,
               nullptr, pens, palette, 1, -1, -1, -1, nullptr);
    EXPECT_EQ(px(dst, 1, 2), BG);
    EXPECT_EQ(px(dst, 2, 2), 0xABCDEFu);
    EXPECT_EQ(px(dst, 3, 2), BG);
    free_bitmap(src);
    free_mask(mask);
    free_chunky(pens);
    free_bitmap(dst);
}

TEST_F(Draw, ShapedClipRegionHidesWhatLiesOutsideTheShape) {
    // a 6 x 6 region at 2, 2 whose shape shows only its left half
    qmClipRegion region = {};
    region.x = 2, region.y = 2, region.width = 6, region.height = 6;
    // The shape is addressed from the region's own corner, so its columns 0 to 2 show target
    // columns 2 to 4. Releasing it falls to the test, as the region is a plain local record.
    region.shape = alloc_mask(nullptr, 6, 6, 1, nullptr, 0);
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 3; x++)
            set_bit(region.shape, x, y, true);
    // The source is 12 x 12 because the draw starts at 1, 1 and asks for 10 x 10: the source must
    // not run out, or its edge would clip as well and blur what the region does.
    qmBitmap *src = pattern_bitmap(12, 12);
    qmBitmap *alpha = alloc_alpha(12, 12, 1, nullptr, 0);
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 12; x++)
            set_plane(alpha, x, y, 255);
    set_plane(alpha, 2, 2, 0); // the source's own transparency stays inside the shape
    qmBitmap *dst = filled(10, 10, BG);
    // One pass draws the plain bitmap and the other goes through the alpha channel, since a shape
    // has to be combined with an alpha channel in one case and stand alone in the other. Opaque
    // alpha stores the source unchanged, so both passes can share the pattern as their expected
    // picture.
    for (qmBitmap *a : {static_cast<qmBitmap *>(nullptr), alpha}) {
        fill_bitmap_rect(dst, 0, 0, 10, 10, BG);
        // source 1, 1 drawn at 0, 0 with 10 x 10: the region keeps 2..7, the shape 2..4
        draw_rgb(src, 1, 1, dst, 0, 0, 10, 10, 0, &region, nullptr, a);
        for (int y = 0; y < 10; y++)
            for (int x = 0; x < 10; x++) {
                bool in = x >= 2 && x < 5 && y >= 2 && y < 8;
                if (a && x + 1 == 2 && y + 1 == 2) in = false;
                EXPECT_EQ(px(dst, x, y), in ? pattern(x + 1, y + 1) : BG)
                    << (a ? "alpha " : "") << x << "," << y;
            }
    }
    free_mask(region.shape);
    free_alpha(alpha);
    free_bitmap(src);
    free_bitmap(dst);
}

// Walks one display record through three output kinds, changing its out_ fields between the draws.
// Each step relies on what the earlier ones left in the planes, so the order of the draws matters.
TEST_F(Draw, OutputPlanesFollowTheDrawing) {
    // a brush selected with its alpha channel; the caller passes the output bitmap as target
    qmBitmap *out = filled(8, 2, BG);
    qmBitmap *out_alpha = alloc_alpha(8, 2, 1, nullptr, 0);
    d->out_kind = OUTPUT_BRUSH;
    d->out_bitmap = out;
    d->out_alpha = out_alpha;
    qmBitmap *src = filled(2, 1, 0x445566);
    // Set to something other than 255 so that the next check can tell the two sources of alpha
    // apart: an opaque 255 written for an RGB target, or this intensity.
    gfx_alpha_intensity = 77;
    // DRAW_TARGETONLY is left out here, which is what lets the draw update the planes of the
    // selected output along with the bitmap.
    draw_image(nullptr, src, 0, 0, out, nullptr, nullptr, 0, 1, 0, 2, 1, 2, 1, 8, 2, DRAW_NOSPRITES, nullptr,
               nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
    EXPECT_EQ(px(out, 1, 0), 0x445566u);
    EXPECT_EQ(plane_at(out_alpha, 1, 0), 255); // an RGB target was given: opaque
    EXPECT_EQ(plane_at(out_alpha, 3, 0), 0);
    // with flag 0x010 the planes stay
    draw_image(nullptr, src, 0, 0, out, nullptr, nullptr, 0, 4, 0, 2, 1, 2, 1, 8, 2, GIVEN, nullptr, nullptr,
               nullptr, nullptr, -1, -1, -1, -1, nullptr);
    EXPECT_EQ(plane_at(out_alpha, 4, 0), 0);
    // only the alpha channel selected: the alpha intensity
    d->out_kind = OUTPUT_ALPHA;
    d->out_bitmap = nullptr;
    // No target is passed, so the draw goes to the output selected in the display. Columns 6 and 7
    // of row 1 take the intensity, and column 5 shows that the rectangle starts no earlier.
    draw_image(nullptr, src, 0, 0, nullptr, nullptr, nullptr, 0, 6, 1, 2, 1, 2, 1, 8, 2, DRAW_NOSPRITES,
               nullptr, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
    EXPECT_EQ(plane_at(out_alpha, 6, 1), 77);
    EXPECT_EQ(plane_at(out_alpha, 7, 1), 77);
    EXPECT_EQ(plane_at(out_alpha, 5, 1), 0);

    // a selected mask: the mask mode, where the chunky source is not its pen
    qmBitmap *out_mask = alloc_mask(nullptr, 8, 1, 1, nullptr, 0);
    // Starting from a full mask makes the cleared bits visible, as the mode under test takes bits
    // away.
    for (int x = 0; x < 8; x++)
        set_bit(out_mask, x, 0, true);
    d->out_kind = OUTPUT_MASK;
    d->out_alpha = nullptr;
    d->out_mask = out_mask;
    qmBitmap *pens = alloc_chunky(4, 1, 1);
    // Pens 1 and 3 get a value other than the transparent pen 0, so they are the two that take
    // part in the draw.
    set_plane(pens, 1, 0, 5), set_plane(pens, 3, 0, 5);
    uint32_t palette[256] = {};
    draw_globals.mask_mode = MASKINVISIBLE;
    draw_image(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 2, 0, 4, 1, 4, 1, 8, 1, DRAW_NOSPRITES,
               nullptr, nullptr, pens, palette, 0, -1, -1, -1, nullptr);
    // The four pens cover bits 2 to 5. Pens 1 and 3 are not transparent and clear bits 3 and 5
    // under MASKINVISIBLE; bits 2 and 4 lie under transparent pens and keep their 1.
    const int want[8] = {1, 1, 1, 0, 1, 0, 1, 1};
    for (int x = 0; x < 8; x++)
        EXPECT_EQ(bit_at(out_mask, x, 0), want[x]) << x;

    // The display must let go of the planes before they are freed, or it would hold dangling
    // pointers while the fixture tears down.
    d->out_kind = OUTPUT_DISPLAY;
    d->out_mask = nullptr;
    free_bitmap(out);
    free_alpha(out_alpha);
    free_mask(out_mask);
    free_chunky(pens);
    free_bitmap(src);
}

TEST_F(Draw, AlphaAndPalettePixelsOutputGetsPensAndIntensity) {
    // an output with both an alpha channel and palette pixels: pens to the palette pixels, the alpha
    // intensity to the alpha channel where the source is not transparent
    qmBitmap *out_pens = alloc_chunky(6, 1, 1);
    qmBitmap *out_alpha = alloc_alpha(6, 1, 1, nullptr, 0);
    uint32_t palette[256] = {};
    d->out_kind = OUTPUT_ALPHA;
    d->out_pens = out_pens;
    d->out_alpha = out_alpha;
    d->out_palette = palette;
    d->out_depth = 8;
    qmBitmap *pens = alloc_chunky(4, 1, 1);
    // Pen 9 is transparent in the draw below. It differs from 0, so a 9 that is copied by mistake
    // shows up in the untouched zeros of the output.
    set_plane(pens, 0, 0, 9), set_plane(pens, 1, 0, 3), set_plane(pens, 2, 0, 9), set_plane(pens, 3, 0, 4);
    gfx_alpha_intensity = 200;
    // With PALETTEMODE_PEN the pen numbers themselves are stored, without a search for matching
    // colours, so an all-black palette does no harm.
    draw_image(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0, 1, 0, 4, 1, 4, 1, 6, 1, DRAW_NOSPRITES,
               nullptr, nullptr, pens, palette, 9, PALETTEMODE_PEN, -1, -1, nullptr);
    // The source starts at column 1: its pens 3 and 4 land on columns 2 and 4, and the two 9s
    // leave columns 1 and 3 alone. The alpha row changes at the same places.
    const int want_pens[6] = {0, 0, 3, 0, 4, 0};
    const int want_alpha[6] = {0, 0, 200, 0, 200, 0};
    for (int x = 0; x < 6; x++) {
        EXPECT_EQ(plane_at(out_pens, x, 0), want_pens[x]) << x;
        EXPECT_EQ(plane_at(out_alpha, x, 0), want_alpha[x]) << x;
    }
    d->out_kind = OUTPUT_DISPLAY;
    // out_palette points at an array on this function's stack, so it has to be cleared before the
    // test returns, just as the two planes must be before they are freed.
    d->out_pens = nullptr, d->out_alpha = nullptr, d->out_palette = nullptr;
    free_chunky(out_pens);
    free_alpha(out_alpha);
    free_chunky(pens);
}

// Sprites: a fake composer paints the sprite's pixel into the work buffer in the sprite pass.
struct SpriteLog {
    // Holds what the fake composer sees. Its callbacks capture nothing, so they reach the pass
    // list and the work buffer through the one global record below.
    std::vector<int> passes;
    qmBitmap *work = nullptr;
};
SpriteLog sprite_log;

// The draw must land under the sprite: the composer is called for pass 1, the image goes into the
// work buffer, and pass 2 paints the sprite over it before the result reaches the target.
TEST_F(Draw, DrawUnderASpriteLeavesTheSpriteOnTop) {
    qmBGPic pic = {};
    pic.shown_width = 16, pic.shown_height = 16;
    d->bgpic = &pic;
    d->work_bitmap = filled(16, 16, BG);
    sprite_log = {};
    sprite_log.work = d->work_bitmap;
    // The sprite is the single pixel 5, 5, so the rectangle overlaps it when that pixel lies
    // inside, with the right and bottom edges excluded.
    display_services.bgpic_overlaps_sprite = [](const qmBGPic *, int x, int y, int w, int h) {
        return int(x <= 5 && 5 < x + w && y <= 5 && 5 < y + h);
    };
    display_services.composite_region = [](qmVmState *, displayarrayinfo *, int, int, int, int, int flags) {
        sprite_log.passes.push_back(flags);
        if (flags == 2) set_px(sprite_log.work, 5, 5, 0xFFFFFF); // the sprite
    };
    qmBitmap *src = filled(8, 8, 0x0000AA);
    qmBitmap *dst = filled(16, 16, BG);
    // DRAW_NOSPRITES is missing on purpose, since it would bypass the sprite handling under test.
    // The image covers 2 to 9, which includes the sprite's pixel.
    draw_image(nullptr, src, 0, 0, dst, nullptr, nullptr, 0, 2, 2, 8, 8, 8, 8, 16, 16, DRAW_TARGETONLY,
               nullptr, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
    // The order counts as well as the number: pass 2 before the image would leave the sprite
    // covered.
    EXPECT_EQ(sprite_log.passes, (std::vector<int>{1, 2}));
    EXPECT_EQ(px(dst, 5, 5), 0xFFFFFFu); // the sprite stays visible
    EXPECT_EQ(px(dst, 2, 2), 0x0000AAu);
    EXPECT_EQ(px(dst, 9, 9), 0x0000AAu);
    EXPECT_EQ(px(dst, 10, 10), BG);
    EXPECT_EQ(px(d->work_bitmap, 3, 3), 0x0000AAu);
    // away from the sprite nothing is composed
    sprite_log.passes.clear();
    // Covers 8 to 11, so the overlap callback answers 0 and the draw goes to the target without
    // the composer.
    draw_image(nullptr, src, 0, 0, dst, nullptr, nullptr, 0, 8, 8, 4, 4, 8, 8, 16, 16, DRAW_TARGETONLY,
               nullptr, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
    EXPECT_TRUE(sprite_log.passes.empty());
    // The picture is a local record, so the display has to drop its pointer before the test
    // returns.
    d->bgpic = nullptr;
    free_bitmap(src);
    free_bitmap(dst);
}

// Checks the three routes to the screen: direct, through the background buffer, and into that
// buffer without a refresh. What the viewer sees is read back from the in-memory back end.
TEST_F(Draw, DisplayOutputReachesTheScreen) {
    ASSERT_EQ(membackend::open_display(d), 0);
    qmBGPic pic = {};
    pic.shown_width = 64, pic.shown_height = 48;
    d->bgpic = &pic;
    d->back_bitmap = filled(64, 48, BG);
    qmBitmap *src = filled(4, 4, 0x00CC00);
    // straight to the screen
    draw_image(nullptr, src, 0, 0, nullptr, nullptr, nullptr, 0, 10, 10, 4, 4, 4, 4, 64, 48, DRAW_NOSPRITES,
               nullptr, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
    EXPECT_EQ(membackend::presented(d, 10, 10), 0x00CC00u);
    // Column 14 is the first one right of the image. It is still 0 and not BG, so the direct draw
    // did not bring the background buffer to the screen.
    EXPECT_EQ(membackend::presented(d, 14, 10), 0u);
    // into the background buffer (layers off), which is then shown
    draw_image(nullptr, src, 0, 0, nullptr, nullptr, nullptr, 0, -2, 30, 4, 4, 4, 4, 64, 48,
               DRAW_NOSPRITES | DRAW_BACKBUFFER, nullptr, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
    // At x -2 the 4 pixel wide image keeps two columns, so 0 and 1 are drawn and column 2 is the
    // first with background. Row 33 is the last of the rows 30 to 33.
    EXPECT_EQ(px(d->back_bitmap, 0, 30), 0x00CC00u);
    EXPECT_EQ(px(d->back_bitmap, 2, 30), BG);
    EXPECT_EQ(membackend::presented(d, 1, 33), 0x00CC00u);
    // with 0x020 the buffer changes but the screen does not
    membackend::clear_refreshes();
    draw_image(nullptr, src, 0, 0, nullptr, nullptr, nullptr, 0, 40, 40, 4, 4, 4, 4, 64, 48,
               DRAW_NOSPRITES | DRAW_BACKBUFFER | DRAW_NOREFRESH, nullptr, nullptr, nullptr, nullptr, -1, -1,
               -1, -1, nullptr);
    EXPECT_EQ(px(d->back_bitmap, 41, 41), 0x00CC00u);
    EXPECT_TRUE(membackend::refreshes().empty());
    d->bgpic = nullptr;
    free_bitmap(src);
}

std::vector<int> compose_log;

// Follows the choice between background buffer, work buffer and back end as the display's switches
// change. Each draw uses its own spot, so an earlier result can't pass for a later one; the two at
// 2, 40 share theirs because the first must leave nothing there.
TEST_F(Draw, LayersHardwareDoubleBufferAndAutoScale) {
    ASSERT_EQ(membackend::open_display(d), 0);
    qmBGPic pic = {};
    pic.shown_width = 64, pic.shown_height = 48;
    d->bgpic = &pic;
    d->back_bitmap = filled(64, 48, BG);
    d->work_bitmap = filled(64, 48, BG);
    qmBitmap *src = filled(4, 4, 0xCC0000);
    // DRAW_NOSPRITES is added to each draw so that no sprite pass can put extra entries into
    // compose_log.
    auto draw = [&](int x, int y, int flags) {
        draw_image(nullptr, src, 0, 0, nullptr, nullptr, nullptr, 0, x, y, 4, 4, 4, 4, 64, 48,
                   DRAW_NOSPRITES | flags, nullptr, nullptr, nullptr, nullptr, -1, -1, -1, -1, nullptr);
    };
    // layers on and 0x008: the rectangle is composed into the work buffer and shown from there
    compose_log.clear();
    // Paints a single marker at the rectangle's corner. Finding that colour on the screen proves
    // that the picture came from the work buffer, as the source is red and the background buffer
    // holds BG.
    display_services.composite_region = [](qmVmState *, displayarrayinfo *disp, int x, int y, int, int,
                                           int flags) {
        compose_log.push_back(flags);
        set_px(disp->work_bitmap, x, y, 0x0000EE);
    };
    d->layers_on = 1;
    draw(20, 20, DRAW_COMPOSE | DRAW_BACKBUFFER);
    EXPECT_EQ(compose_log, std::vector<int>{0});
    EXPECT_EQ(px(d->back_bitmap, 20, 20), BG); // nothing drawn: the layers hold the picture
    EXPECT_EQ(membackend::presented(d, 20, 20), 0x0000EEu);
    // 0x040 draws into the background buffer even with layers on
    draw(30, 20, DRAW_BACKALWAYS);
    EXPECT_EQ(px(d->back_bitmap, 31, 21), 0xCC0000u);
    EXPECT_EQ(membackend::presented(d, 31, 21), 0xCC0000u);
    d->layers_on = 0;
    // an auto-scaled display mirrors background-buffer draws into the work buffer
    d->auto_scale = 1;
    // The flag names the background buffer, yet the work buffer is what gets checked: 41, 11 lies
    // inside the image at 40, 10.
    draw(40, 10, DRAW_BACKBUFFER);
    EXPECT_EQ(px(d->work_bitmap, 41, 11), 0xCC0000u);
    draw(50, 10, DRAW_BACKBUFFER | DRAW_TARGETONLY);
    d->auto_scale = 0;
    // a double buffer in the back end takes the image set whole: the buffers stay as they were
    d->hw_double_buffer = 1;
    // The flag and the display's own switch are both set here. The same draw is repeated below
    // with the switch off and then reaches the buffer, so the flag alone does not divert it.
    draw(2, 40, DRAW_HWDOUBLEBUFFER | DRAW_BACKBUFFER);
    EXPECT_EQ(px(d->back_bitmap, 3, 41), BG);
    d->hw_double_buffer = 0;
    draw(2, 40, DRAW_HWDOUBLEBUFFER | DRAW_BACKBUFFER);
    EXPECT_EQ(px(d->back_bitmap, 3, 41), 0xCC0000u);
    d->bgpic = nullptr;
    free_bitmap(src);
}

TEST(Transform, MakeTransform) {
    double m[4];
    make_transform(m, 0, 0, 10, 10, 2.0, 3.0, 0);
    EXPECT_EQ(m[0], 2.0);
    EXPECT_EQ(m[1], 0.0);
    EXPECT_EQ(m[2], 0.0);
    EXPECT_EQ(m[3], 3.0);
    make_transform(m, 0, 0, 10, 10, 2.0, 3.0, 90);
    // The cosine of a quarter turn comes out as a tiny number and not as exact zero, hence the
    // tolerance here and plain equality for the unrotated matrix.
    EXPECT_NEAR(m[0], 0.0, 1e-12);
    EXPECT_DOUBLE_EQ(m[1], -2.0);
    EXPECT_DOUBLE_EQ(m[2], 3.0);
    EXPECT_NEAR(m[3], 0.0, 1e-12);
    // a target size replaces the scales
    make_transform(m, 20, 5, 10, 10, 7.0, 7.0, 0);
    // 20 / 10 = 2 and 5 / 10 = 0.5, so the factors of 7 have been dropped.
    EXPECT_EQ(m[0], 2.0);
    EXPECT_EQ(m[3], 0.5);
    // A target equal to the image size counts as no target, so the given scales apply again.
    make_transform(m, 10, 10, 10, 10, 7.0, 7.0, 0);
    EXPECT_EQ(m[0], 7.0);
    EXPECT_EQ(m[3], 7.0);
    // 450 degrees is 90 degrees
    double n[4];
    make_transform(n, 0, 0, 4, 4, 1, 1, 450);
    make_transform(m, 0, 0, 4, 4, 1, 1, 90);
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR(n[i], m[i], 1e-12);
}

TEST(Transform, TransformedBounds) {
    const double identity[4] = {1, 0, 0, 1};
    // Without a turn or a scale the anchor cancels out, so the box must be the same for each of
    // them.
    for (double anchor : {0.0, 0.5, 1.0}) {
        int x = -1, y = -1, w = -1, h = -1;
        transformed_bounds(0, 0, 10, 10, anchor, anchor, identity, &x, &y, &w, &h);
        EXPECT_EQ(x, 0);
        EXPECT_EQ(y, 0);
        EXPECT_EQ(w, 10);
        EXPECT_EQ(h, 10);
    }
    // a quarter turn of 10 x 4 about its centre at 100, 50: corners from the formula by hand
    double m[4];
    make_transform(m, 0, 0, 10, 4, 1, 1, 90);
    int x, y, w, h;
    transformed_bounds(100, 50, 10, 4, 0.5, 0.5, m, &x, &y, &w, &h);
    // The anchor is 105, 52 and the corner pixels lie -5 to 4 and -2 to 1 away from it. The turn
    // makes the vertical offset horizontal, giving 103 to 106, and the negated horizontal offset
    // vertical, giving 48 to 57: 4 wide and 10 high.
    EXPECT_EQ(x, 103);
    EXPECT_EQ(y, 48);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 10);
    // a doubled scale about the top-left corner
    const double twice[4] = {2, 0, 0, 2};
    transformed_bounds(5, 5, 3, 3, 0, 0, twice, &x, &y, &w, &h);
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 5);
    // The corners are pixel positions and not edges: 0 to 2 doubles to 0 to 4, which is 5 pixels
    // and not 6.
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 5);
    // every out pointer may be null
    transformed_bounds(0, 0, 3, 3, 0, 0, twice, nullptr, &y, nullptr, nullptr);
    // y still held 5 from the call before, so 0 shows that it was written although the other
    // pointers were null.
    EXPECT_EQ(y, 0);
}

TEST(Palette, DirectWhenNoRemappingIsNeeded) {
    uint32_t a[256] = {}, b[256] = {};
    // One differing entry is enough to make the two palettes unequal.
    b[7] = 1;
    // In remap mode sharing one palette is what counts, and a transparent pen does not change the
    // answer. In pen mode it is the other way round: different palettes are fine, but a
    // transparent pen rules out the direct path even with the same palette.
    EXPECT_TRUE(palette_is_direct(PALETTEMODE_REMAP, a, a, 3));
    EXPECT_FALSE(palette_is_direct(PALETTEMODE_REMAP, a, b, -1));
    EXPECT_FALSE(palette_is_direct(PALETTEMODE_REMAP, a, nullptr, -1));
    EXPECT_TRUE(palette_is_direct(PALETTEMODE_PEN, a, b, -1));
    EXPECT_FALSE(palette_is_direct(PALETTEMODE_PEN, a, a, 0));
    EXPECT_TRUE(palette_is_direct(5, a, b, 0));
}

} // namespace
