// GetAttribute against objects set up by the test, and SaveSnapshot of the window, the display and the
// desktop.
#include <cstdlib>
#include <unistd.h>

#include "anims/anim.h"
#include "display/memory_backend.h"
#include "display/pixel_util.h"
#include "engine/api.h"
#include "graphics_fixture.h"
#include "libs/graphics/attributes.h"
#include "media/image/image_codec.h"
#include "os/qmos.h"
#include "sprites/sprite.h"
#include "test_util/png_words.h"

namespace {

using Attributes = GraphicsLibTest;

// Queries attributes of graphics objects through scripts and compares saved snapshots pixel by
// pixel. The attribute tests set up objects, then feed rows of type, object and attribute to a
// shared checker, which expects either a list of numbers or an error code; queries for one frame
// of a sprite or anim use their own small tables. The snapshot tests save to a temporary PNG,
// decode it and compare it with what the display presented or with a reference composite. Sprites
// and anims are built directly in the library's global lists, so those tests also take them out
// again.
struct Row {
    int type;
    std::string object;
    int attr;
    std::vector<double> want; // empty: the error below
    int error = 0;
};

// A failed ASSERT in here returns from this helper and not from the calling test, so the rest of
// that table is skipped but the test goes on.
void check_rows(GraphicsLibTest &t, const std::vector<Row> &rows) {
    for (const Row &r : rows) {
        const qmh::Result res =
            t.run("GetAttribute", {std::to_string(r.type), r.object, std::to_string(r.attr)});
        if (r.want.empty()) {
            EXPECT_EQ(res.code, r.error) << r.type << "/" << r.attr;
            continue;
        }
        ASSERT_TRUE(res.ok()) << r.type << "/" << r.attr << ": " << res;
        // The count must match before the loop below indexes res.values by the wanted size.
        ASSERT_EQ(res.values.size(), r.want.size()) << r.type << "/" << r.attr;
        for (size_t i = 0; i < r.want.size(); i++)
            EXPECT_EQ(res.values[i].n, r.want[i]) << r.type << "/" << r.attr << " #" << i;
    }
}

TEST_F(Attributes, PerTypeTable) {
    ASSERT_TRUE(command("CreateBrush", {"1", "20", "10", "0x123456"}).ok());
    ASSERT_TRUE(command("CreateBrush", {"2", "8", "8"}, {{"mask", "1"}}).ok());
    ASSERT_EQ(code("CreateClipRegion", {"1", "14", "5", "6", "30", "40"}), 0);
    ASSERT_EQ(code("CreatePointer", {"4", "36", "1"}), 0);
    // 4294967295 is 0xFFFFFFFF read as an unsigned number: the answer when a brush has no
    // transparent pen or colour, unlike the plain -1 for no display or pointer. Some attributes
    // return several values, such as five for the host taskbar. Rows with an error name an object
    // that was not created, an attribute the type doesn't have, or an unknown type (70).
    const std::vector<Row> rows = {
        {OBJ_BRUSH, "1", ATTRWIDTH, {20}},
        {OBJ_BRUSH, "1", ATTRHEIGHT, {10}},
        {OBJ_BRUSH, "1", ATTRTRANSPARENTPEN, {4294967295.0}},
        {OBJ_BRUSH, "1", ATTRTRANSPARENTCOLOR, {4294967295.0}},
        {OBJ_BRUSH, "1", ATTRHASMASK, {0}},
        {OBJ_BRUSH, "2", ATTRHASMASK, {1}},
        {OBJ_BRUSH, "1", ATTRHASALPHA, {0}},
        {OBJ_BRUSH, "1", ATTRTYPE, {0}},
        {OBJ_BRUSH, "1", ATTRHARDWARE, {0}},
        {OBJ_BRUSH, "1", ATTRDISPLAY, {-1}},
        {OBJ_BRUSH, "1", ATTRDEPTH, {0}},
        {OBJ_BRUSH, "1", ATTRCOUNT, {2}},
        {OBJ_BRUSH, "1", ATTRFONTNAME, {}, ERR_UNKNOWNATTR},
        {OBJ_BRUSH, "9", ATTRWIDTH, {}, ERR_FINDBRUSH},
        {OBJ_DISPLAY, "0", ATTRWIDTH, {100}},
        {OBJ_DISPLAY, "0", ATTRRAWHEIGHT, {100}},
        {OBJ_DISPLAY, "0", ATTRHOSTTASKBAR, {0, 0, 0, 0, 0}},
        {OBJ_DISPLAY, "0", ATTRMASKMODE, {0}},
        {OBJ_DISPLAY, "0", ATTRALPHAINTENSITY, {128}},
        {OBJ_DISPLAY, "0", ATTRLAYERSON, {0}},
        {OBJ_DISPLAY, "0", ATTRMAXIMIZED, {0}},
        {OBJ_DISPLAY, "0", ATTRMODE, {1}},
        {OBJ_DISPLAY, "0", ATTRHOSTDEPTH, {32}},
        {OBJ_DISPLAY, "0", ATTROUTPUTDEVICE, {OBJ_DISPLAY, 1, 0}},
        {OBJ_DISPLAY, "0", ATTRPOINTER, {-1}},
        {OBJ_DISPLAY, "0", ATTRHOSTSCALE, {1}},
        {OBJ_CLIPREGION, "1", ATTRXPOS, {5}},
        {OBJ_CLIPREGION, "1", ATTRYPOS, {6}},
        {OBJ_CLIPREGION, "1", ATTRWIDTH, {30}},
        {OBJ_CLIPREGION, "1", ATTRHEIGHT, {40}},
        {OBJ_CLIPREGION, "1", ATTRCOUNT, {1}},
        {OBJ_CLIPREGION, "2", ATTRWIDTH, {}, ERR_FINDCLIPREGION},
        {OBJ_POINTER, "4", ATTRWIDTH, {16}},
        {OBJ_POINTER, "4", ATTRTYPE, {STDPTR_BUSY}},
        {OBJ_POINTER, "5", ATTRTYPE, {}, ERR_FINDPOINTER},
        {OBJ_LAYER, "1", ATTRCOUNT, {}, ERR_UNKNOWNATTR},
        {OBJ_LAYER, "1", ATTRWIDTH, {}, ERR_NOLAYERS},
        {OBJ_INTERVAL, "1", ATTRCOUNT, {}, ERR_UNKNOWNATTR},
        {OBJ_ASYNCDRAW, "3", ATTRTYPE, {}, ERR_FINDASYNCDRAW},
        {OBJ_SERVER, "1", ATTRCOUNT, {0}},
        {OBJ_SERVER, "1", ATTRWIDTH, {}, ERR_UNKNOWNATTR},
        {OBJ_MENU, "1", ATTRCOUNT, {0}},
        {OBJ_ICON, "1", ATTRCOUNT, {0}},
        {OBJ_ICON, "1", ATTRWIDTH, {}, ERR_FINDICON},
        {70, "1", ATTRWIDTH, {}, ERR_WRONGUSAGE},
    };
    check_rows(*this, rows);
    ASSERT_EQ(code("SetPointer", {"4"}), 0);
    check_rows(*this, {{OBJ_DISPLAY, "0", ATTRPOINTER, {4}}});
    d->layers_on = 1;
    // The first table expected ERR_NOLAYERS for layer 1; with layers on and one added, its width
    // is 10, and layer 2 is out of range.
    add(3, 4, 10, 12);
    check_rows(*this, {{OBJ_LAYER, "1", ATTRWIDTH, {10}},
                       {OBJ_LAYER, "1", ATTRXPOS, {3}},
                       {OBJ_LAYER, "1", ATTRTYPE, {OBJ_BRUSH}},
                       {OBJ_LAYER, "1", ATTRVISIBLE, {1}},
                       {OBJ_LAYER, "1", ATTRZPOS, {1}},
                       {OBJ_LAYER, "2", ATTRWIDTH, {}, ERR_LAYERRANGE}});
}

int no_step(void *, int *) {
    return 0;
}
void no_free(void *, int) {}

TEST_F(Attributes, AsyncDrawWithoutQueries) {
    qmAsyncDraw *n = nullptr;
    // No query functions are passed, so the frame count and current frame are expected as -1,
    // while the type and the count of draws still answer.
    ASSERT_EQ(asyncdraw_register(ADF_MOVEOBJECT, no_step, 0, nullptr, no_free, nullptr, nullptr, &n), 0);
    // The draw is identified by a pointer, which can't be written as script text, so it is handed
    // over in a global that the script reads into r2.
    vm_push_string(e.state(), "obj");
    vm_push_pointer(e.state(), n);
    vm_set_field(e.state(), VM_GLOBALS_INDEX);
    for (const auto &[attr, want] : std::vector<std::pair<int, double>>{
             {ATTRTYPE, ADF_MOVEOBJECT}, {ATTRNUMFRAMES, -1}, {ATTRCURFRAME, -1}, {ATTRCOUNT, 1}}) {
        // In CALL r0, 4, 2 the 4 stands for the function and three arguments, and the 2 for one
        // result plus one.
        const qmh::Result r = e.run(".function main\nGLOBAL_GET r0, \"getattribute\"\nLOADCONST r1, 37\n"
                                    "GLOBAL_GET r2, \"obj\"\nLOADCONST r3, " +
                                    std::to_string(attr) + "\nCALL r0, 4, 2\nRETURN r0, 2, 0\n.end\n");
        ASSERT_TRUE(r.ok()) << r;
        EXPECT_EQ(r.values[0].n, want) << attr;
    }
}

// --- snapshots ---

class Snapshots : public GraphicsLibTest {
  protected:
    std::string path;
    void SetUp() override {
        GraphicsLibTest::SetUp();
        install_image_codecs();
        // mkstemps replaces the six X characters in place, so the template must be a writable
        // array; the 4 passed with it is the length of ".png".
        char tmpl[] = "/tmp/qm-snap-XXXXXX.png";
        const int fd = mkstemps(tmpl, 4);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override {
        unlink(path.c_str());
        GraphicsLibTest::TearDown();
    }
};

TEST_F(Snapshots, WindowIsWhatWasPresented) {
    // Width and height are totals for both sides: 100 + 4 gives 104 and 100 + 5 gives 105. With 2
    // on the left and 3 on top, 2 remain on the right and 2 at the bottom.
    d->border_left = 2, d->border_top = 3, d->border_width = 4, d->border_height = 5;
    // Each pixel gets its own colour, so a shifted or mirrored image would show. x 10, y 20 gives
    // 0x142840; the largest value, 99 * 2 = 198, still fits its byte.
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++)
            layerfx::set_px(d->screen_bitmap, x, y, uint32_t(x * 2 << 16 | y * 2 << 8 | 0x40));
    display_backend.refresh_rect(d, 0, 0, 100, 100);
    ASSERT_EQ(code("SaveSnapshot", {"\"" + path + "\"", "0", "1"}), 0);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = test_util::png_words(path, &w, &h);
    ASSERT_EQ(w, 104);
    ASSERT_EQ(h, 105);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Image pixel 2,3 is display pixel 0,0, and column 102 is border again. Border pixels
            // are expected black.
            const bool inside = x >= 2 && x < 102 && y >= 3 && y < 103;
            const uint32_t want = inside ? membackend::presented(d, x - 2, y - 3) & 0xFFFFFF : 0;
            ASSERT_EQ(px[size_t(y * w + x)] & 0xFFFFFF, want) << x << "," << y;
        }
    d->open = 0;
    EXPECT_EQ(code("SaveSnapshot", {"\"" + path + "\""}), ERR_CLOSEDDISPLAY);
    d->open = 1;
}

TEST_F(Snapshots, DisplayIsTheComposite) {
    d->layers_on = 1;
    add(10, 20, 30, 15, 0xAA0000);
    // Overlaps the first layer at x 25 to 39 and y 20 to 34, so the stacking order matters to the
    // result.
    add(25, 5, 40, 40, 0x00BB00);
    // With this hook null, the snapshot has to build the composite without it.
    display_services.composite_region = nullptr;
    ASSERT_EQ(code("SaveSnapshot", {"\"" + path + "\"", "1", "1"}), 0);
    int w = 0, h = 0;
    const std::vector<uint32_t> px = test_util::png_words(path, &w, &h);
    ASSERT_EQ(w, 100);
    ASSERT_EQ(h, 100);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            ASSERT_EQ(px[size_t(y * w + x)] & 0xFFFFFF, layerfx::reference_pixel(d, x, y) & 0xFFFFFF)
                << x << "," << y;
    // 0 is the window, 1 the display and 2 the desktop, which can't be grabbed in this setup; 3 is
    // no valid choice.
    EXPECT_EQ(code("SaveSnapshot", {"\"" + path + "\"", "2"}), ERR_GRABSCREEN);
    EXPECT_EQ(code("SaveSnapshot", {"\"" + path + "\"", "3"}), ERR_WRONGUSAGE);
}

} // namespace

namespace {

// An anim of two 6 x 4 frames, the second with a 3-bit palette and a delay, linked into the list for
// the test's span.
// Sprite 3 (two frames, the second with a 3-bit palette) shown at 12, 34 on its second frame behind
// sprite 5; sprite 4 not shown.
TEST_F(Attributes, SpriteFramesAndPlaceOnScreen) {
    qmSprite *shown[2] = {};
    for (int id : {3, 4, 5}) {
        qmFrame *frames = frames_alloc(2);
        ASSERT_NE(frames, nullptr);
        frames[1].depth = 3;
        frames[1].palette = static_cast<uint32_t *>(qmos_alloc(256 * sizeof(uint32_t), 1));
        ASSERT_NE(frames[1].palette, nullptr);
        frames[1].palette[2] = 0xFF00FF00u;
        // With a palette the field holds a pen number; without one, as in frame 0, it holds a
        // colour. GetAttribute answers the matching attribute and gives 0xFFFFFFFF for the other:
        // frame 2 has pen 5 and no colour, the first has colour 0x123456 and no pen.
        frames[1].transparent_pen = 5;
        frames[0].transparent_pen = 0x123456;
        qmidinfo sid = {id, nullptr};
        qmSprite *s = nullptr;
        ASSERT_EQ(sprite_create(&sid, 6, 4, nullptr, frames, 2, nullptr, &s), 0);
        // The comparison serves as the index: sprite 3 goes to shown[0] and sprite 5 to shown[1].
        if (id != 4) shown[id == 5] = s;
    }
    ASSERT_EQ(register_object_list(&sprite_list), 0);
    ASSERT_EQ(
        shown_list_add(&pic, 12, 34, 6, 4, 2, shown[0], nullptr, nullptr, &shown[0]->header.id, nullptr), 0);
    ASSERT_EQ(shown_list_add(&pic, 1, 2, 6, 4, 1, shown[1], nullptr, nullptr, &shown[1]->header.id, nullptr),
              0);
    // ATTRCOUNT is 3 because it includes the hidden sprite 4, while the display's ATTRSPRITES is
    // 2. The z positions 1 and 2 follow the order of adding. For a hidden sprite ATTRONSCREEN
    // answers 0, but position and current frame are errors.
    check_rows(*this, {
                          {OBJ_SPRITE, "3", ATTRCOUNT, {3}},
                          {OBJ_SPRITE, "3", ATTRWIDTH, {6}},
                          {OBJ_SPRITE, "3", ATTRHEIGHT, {4}},
                          {OBJ_SPRITE, "3", ATTRNUMFRAMES, {2}},
                          {OBJ_SPRITE, "3", ATTRHASMASK, {0}},
                          {OBJ_SPRITE, "3", ATTRHASALPHA, {0}},
                          {OBJ_SPRITE, "3", ATTRXPOS, {12}},
                          {OBJ_SPRITE, "3", ATTRYPOS, {34}},
                          {OBJ_SPRITE, "3", ATTRCURFRAME, {2}},
                          {OBJ_SPRITE, "3", ATTRZPOS, {1}},
                          {OBJ_SPRITE, "5", ATTRZPOS, {2}},
                          {OBJ_SPRITE, "3", ATTRONSCREEN, {1}},
                          {OBJ_SPRITE, "4", ATTRONSCREEN, {0}},
                          {OBJ_SPRITE, "4", ATTRXPOS, {}, ERR_SPRITEONSCREEN},
                          {OBJ_SPRITE, "4", ATTRCURFRAME, {}, ERR_SPRITEONSCREEN},
                          {OBJ_SPRITE, "3", ATTRDEPTH, {0}},
                          {OBJ_SPRITE, "3", ATTRTRANSPARENTCOLOR, {0x123456}},
                          {OBJ_SPRITE, "3", ATTRTRANSPARENTPEN, {4294967295.0}},
                          {OBJ_SPRITE, "3", ATTRLOADER, {}, ERR_UNKNOWNATTR},
                          {OBJ_SPRITE, "9", ATTRWIDTH, {}, ERR_FINDSPRITE},
                          {OBJ_DISPLAY, "0", ATTRSPRITES, {2}},
                      });
    struct FrameRow {
        int attr;
        std::string frame;
        double want;
        int error;
    };
    // Frames are numbered from 1 in scripts: "2" reaches frames[1], and with two frames both 0 and
    // 3 are out of range.
    for (const FrameRow &r : std::vector<FrameRow>{{ATTRDEPTH, "0", 0, ERR_ANIMFRAME},
                                                   {ATTRDEPTH, "3", 0, ERR_ANIMFRAME},
                                                   {ATTRDEPTH, "2", 3, 0},
                                                   {ATTRTRANSPARENTPEN, "2", 5, 0},
                                                   {ATTRTRANSPARENTCOLOR, "2", 4294967295.0, 0}}) {
        const qmh::Result res = run("GetAttribute", {"32", "3", std::to_string(r.attr), r.frame});
        if (r.error) {
            EXPECT_EQ(res.code, r.error) << r.attr << " " << r.frame;
        } else {
            ASSERT_TRUE(res.ok()) << res;
            EXPECT_EQ(res.values[0].n, r.want) << r.attr << " " << r.frame;
        }
    }
    // The shown entries were made from pointers to the sprites, so they go before the sprites
    // themselves.
    shown_list_free(&pic);
    sprite_shutdown(e.state());
}

TEST_F(Attributes, AnimFrames) {
    qmAnim a = {};
    a.header.type = OBJ_ANIM;
    a.header.id = {7, nullptr};
    a.width = 6, a.height = 4, a.frame_count = 2;
    a.frames = frames_alloc(2);
    ASSERT_NE(a.frames, nullptr);
    uint32_t palette[256] = {};
    // Depth 3 can address 2^3 = 8 pens, so eight entries are filled with opaque greys; entry 2 is
    // 0xFF222222.
    for (int i = 0; i < 8; i++)
        palette[i] = 0xFF000000u | uint32_t(i * 0x111111);
    a.frames[1].depth = 3;
    a.frames[1].palette = palette;
    a.frames[1].transparent_pen = 5;
    a.frames[1].delay = 120;
    a.next = anim_list;
    // The list now points at a local variable, so it must be unlinked before the test returns.
    anim_list = &a;
    ASSERT_EQ(register_object_list(&anim_list), 0);
    // A count of 1 also relies on the anim list having been empty before.
    check_rows(*this, {{OBJ_ANIM, "7", ATTRWIDTH, {6}},
                       {OBJ_ANIM, "7", ATTRNUMFRAMES, {2}},
                       {OBJ_ANIM, "7", ATTRCOUNT, {1}},
                       {OBJ_ANIM, "8", ATTRWIDTH, {}, ERR_FINDANIM}});
    struct FrameRow {
        int attr;
        std::string frame;
        double want;
        int error;
    };
    for (const FrameRow &r : std::vector<FrameRow>{{ATTRFRAMEDELAY, "0", 0, ERR_ANIMFRAME},
                                                   {ATTRFRAMEDELAY, "3", 0, ERR_ANIMFRAME},
                                                   {ATTRFRAMEDELAY, "2", 120, 0},
                                                   {ATTRDEPTH, "2", 3, 0},
                                                   {ATTRDEPTH, "1", 0, 0},
                                                   {ATTRTRANSPARENTPEN, "2", 5, 0},
                                                   {ATTRTRANSPARENTCOLOR, "2", 4294967295.0, 0}}) {
        const qmh::Result res = run("GetAttribute", {"4", "7", std::to_string(r.attr), r.frame});
        if (r.error) {
            EXPECT_EQ(res.code, r.error) << r.attr << " " << r.frame;
        } else {
            ASSERT_TRUE(res.ok()) << res;
            EXPECT_EQ(res.values[0].n, r.want) << r.attr << " " << r.frame;
        }
    }
    anim_list = a.next;
    // The palette is a local array and not heap memory, so the pointer is cleared before the
    // frames are freed.
    a.frames[1].palette = nullptr;
    frames_free(nullptr, a.frames, 2);
}

} // namespace
