// Brushes in the video memory of a display adapter plug-in (its bitmaps are ARGB words the test can
// read), and the brush slots of the graphics host table that plug-ins call: brushes made from caller
// pixels and the mapping between hardware brushes and video bitmaps.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brush_test_util.h"
#include "display/display.h"
#include "display/display_backend.h"
#include "display/display_fixture.h"
#include "display/double_buffer.h"
#include "display/open_display.h"
#include "display/video_seams.h"
#include "draw/draw_options.h"
#include "engine/errcodes.h"
#include "gfx/video_bitmap.h"
#include "layers/damage.h"
#include "layers/render_object.h"
#include "libs/brush/brush_commands.h"
#include "objects/output.h"
#include "plugins/plugins.h"
#include "runtime/attributes.h"

void install_image_codecs();

using namespace qmh;

namespace {

struct HardwareBrushes : DisplayTest, BrushScripts {
    pluginhandleinfo *handle = nullptr;
    int (*live)() = nullptr;
    const uint32_t *(*video_pixels)(void *, int *, int *, int *) = nullptr;
    int (*from_pixels)(qmPluginId *, int, int, const qmPluginPixelDesc *) = nullptr;
    void *(*map)(qmPluginId *, void *) = nullptr;
    displayarrayinfo *d = nullptr;
    int platform = 0;

    template <typename F> void bind(F &f, const char *name) {
        f = reinterpret_cast<F>(dlsym(handle->library, name));
        ASSERT_NE(f, nullptr) << name;
    }
    void SetUp() override {
        DisplayTest::SetUp();
        runtime_attrs.quiet = 1;
        uint32_t caps = 0;
        ASSERT_EQ(plugin_load_file(QM_TEST_PLUGIN_DIR "/hwvideo.qmp", &caps, &handle), 0);
        bind(live, "hwvideo_live");
        bind(video_pixels, "hwvideo_pixels");
        bind(from_pixels, "hwvideo_brush_from_pixels");
        bind(map, "hwvideo_map_brush");
        // video bitmaps (0x10) that brushes may use (0x2)
        display_adapter_window(1);
        ASSERT_EQ(install_display_adapter(handle->info, 0x12, nullptr), 0);
        display_adapter_window(0);
        d = make(1, 64, 48);
        ASSERT_NE(d, nullptr);
        d->platform_data = &platform;
        current_display = d;
        ASSERT_EQ(open_brush_library(e.state()), 0);
    }
    void TearDown() override {
        free_all_brushes(e.state());
        EXPECT_EQ(live(), 0) << "video bitmaps or read-backs left";
        current_display = nullptr;
        d->platform_data = nullptr;
        DisplayTest::TearDown();
        plugin_unload_file(handle);
    }
    // The words of a hardware brush's video bitmap.
    std::vector<uint32_t> video_words(qmBrush *b) {
        int w = 0, h = 0, alpha = 0;
        const uint32_t *p = video_pixels(b->bitmap->inner, &w, &h, &alpha);
        return std::vector<uint32_t>(p, p + w * h);
    }
};

TEST_F(HardwareBrushes, CreateCopyScaleAndFree) {
    ASSERT_TRUE(command("CreateBrush", {"1", "4", "3", "0x112233"}, {{"hardware", "1"}}).ok());
    qmBrush *b = brush(1);
    ASSERT_TRUE(b->hardware);
    ASSERT_TRUE(b->bitmap && b->bitmap->video);
    EXPECT_EQ(b->hardware_parts, 0);
    EXPECT_EQ(video_words(b), std::vector<uint32_t>(12, 0xFF112233u));
    // a clear brush with a mask keeps its transparency inside the video bitmap
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2", "0x445566"},
                        {{"hardware", "1"}, {"mask", "1"}, {"clear", "1"}})
                    .ok());
    EXPECT_EQ(brush(2)->mask, nullptr);
    EXPECT_EQ(brush(2)->hardware_parts, 1);
    EXPECT_EQ(brush(2)->transparent_colour, BRUSH_MASK_MARKER);
    EXPECT_EQ(video_words(brush(2)), std::vector<uint32_t>(4, 0x00445566u));
    EXPECT_EQ(command("CreateBrush", {"3", "2", "2"}, {{"hardware", "1"}, {"display", "7"}}).code,
              ERR_FINDDISPLAY);

    // commands that cannot handle video bitmaps refuse hardware brushes
    EXPECT_EQ(call("CropBrush", {N(1), N(0), N(0), N(2), N(2)}).code, ERR_HWBRUSH);
    EXPECT_EQ(call("SetBrushTransparency", {N(1), N(-1)}).code, ERR_HWBRUSH);
    EXPECT_EQ(call("ConvertToBrush", {N(OBJ_BRUSH), N(1), N(4)}).code, ERR_HWBRUSH);

    // copies: a hardware source stays in video memory unless "hardware" is False, which is refused
    EXPECT_EQ(command("CopyBrush", {"1", "3"}, {{"hardware", "0"}}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(call("CopyBrush", {N(1), N(3)}).ok());
    ASSERT_TRUE(brush(3)->hardware);
    EXPECT_NE(brush(3)->bitmap->inner, b->bitmap->inner);
    EXPECT_EQ(video_words(brush(3)), video_words(b));
    make_gradient(5, 3, 2);
    ASSERT_TRUE(command("CopyBrush", {"5", "6"}, {{"hardware", "1"}}).ok());
    ASSERT_TRUE(brush(6)->hardware);
    std::vector<uint32_t> want;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            want.push_back(0xFF000000u | gradient_colour(x, y));
    EXPECT_EQ(video_words(brush(6)), want);
    // read back through the adapter, the pixels are the same
    EXPECT_EQ(argb_of(brush(6)), want);

    // this adapter does not scale: the scaled brush comes back into memory
    ASSERT_TRUE(call("ScaleBrush", {N(1), N(8), N(6)}).ok());
    EXPECT_FALSE(brush(1)->hardware);
    EXPECT_FALSE(brush(1)->bitmap->video);
    EXPECT_EQ(argb_of(brush(1)), std::vector<uint32_t>(48, 0xFF112233u));

    const int before = live();
    ASSERT_TRUE(call("FreeBrush", {N(3)}).ok());
    EXPECT_EQ(live(), before - 1);
}

// A picture saved from a memory brush comes back into video memory with its alpha in the words.
TEST_F(HardwareBrushes, LoadBrushIntoVideoMemory) {
    install_image_codecs();
    char dir[] = "/tmp/hwbrushXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/in.png";
    ASSERT_TRUE(command("CreateBrush", {"1", "3", "2", "0x204060"}, {{"alphachannel", "1"}}).ok());
    fill_bitmap_rect(brush(1)->bitmap, 1, 0, 1, 2, 0xA0B0C0);
    fill_plane_rect(brush(1)->alpha, 0, 1, 3, 1, 90);
    ASSERT_TRUE(command("SaveBrush", {"1", "\"" + file + "\""}, {{"format", "1"}}).ok());

    ASSERT_TRUE(
        command("LoadBrush", {"2", "\"" + file + "\""}, {{"hardware", "1"}, {"loadalpha", "1"}}).ok());
    qmBrush *b = brush(2);
    ASSERT_TRUE(b->hardware);
    EXPECT_EQ(b->hardware_parts, 2);
    EXPECT_EQ(b->alpha, nullptr);
    EXPECT_EQ(b->depth, 32);
    std::vector<uint32_t> want;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            want.push_back(uint32_t(y ? 90 : 255) << 24 | (x == 1 ? 0xA0B0C0u : 0x204060u));
    EXPECT_EQ(video_words(b), want);
    // a transparent colour becomes alpha 0 in the words
    ASSERT_TRUE(
        command("LoadBrush", {"3", "\"" + file + "\""}, {{"hardware", "1"}, {"transparency", "0xA0B0C0"}})
            .ok());
    for (int i = 0; i < 6; ++i)
        want[size_t(i)] = (i % 3 == 1 ? 0u : 0xFF000000u) | (want[size_t(i)] & 0xFFFFFF);
    EXPECT_EQ(video_words(brush(3)), want);
    EXPECT_EQ(brush(3)->hardware_parts, 1);
    EXPECT_EQ(command("LoadBrush", {"4", "\"" + file + "\""}, {{"hardware", "1"}, {"loadpalette", "1"}}).code,
              ERR_WRONGUSAGE);

    // declared brushes get their video bitmaps once a display is open, unless hardware is forgotten
    runtime_attrs.declaring = 1;
    for (int id : {5, 6})
        ASSERT_TRUE(command("LoadBrush", {std::to_string(id), "\"" + file + "\""}, {{"hardware", "1"}}).ok());
    runtime_attrs.declaring = 0;
    EXPECT_EQ(brush(5)->bitmap, nullptr);
    ASSERT_EQ(realize_pending_brushes(e.state(), 0, 0), 0);
    ASSERT_TRUE(brush(5)->hardware);
    for (uint32_t &w : want)
        w |= 0xFF000000u;
    EXPECT_EQ(video_words(brush(5)), want);
    EXPECT_EQ(brush(5)->image_source, nullptr);
    runtime_attrs.declaring = 1;
    ASSERT_TRUE(command("LoadBrush", {"7", "\"" + file + "\""}, {{"hardware", "1"}}).ok());
    runtime_attrs.declaring = 0;
    ASSERT_EQ(realize_pending_brushes(e.state(), 1, 0), 0);
    EXPECT_FALSE(brush(7)->hardware);
    EXPECT_FALSE(brush(7)->bitmap->video);
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// Display changes: the pixels wait in memory while the video memory is gone and come back as video
// bitmaps, or as memory brushes once the adapter is gone; a display closed for good takes its
// hardware brushes along.
TEST_F(HardwareBrushes, DisplayChanges) {
    ASSERT_TRUE(command("CreateBrush", {"1", "3", "2", "0x112233"}, {{"hardware", "1"}}).ok());
    ASSERT_TRUE(command("CreateBrush", {"2", "2", "2", "0x445566"},
                        {{"hardware", "1"}, {"mask", "1"}, {"clear", "1"}})
                    .ok());
    ASSERT_EQ(save_display_hardware_brushes(d), 0);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(brush(1)->bitmap, nullptr);
    ASSERT_NE(brush(1)->saved_pixels, nullptr);
    ASSERT_EQ(restore_hardware_brushes(d), 0);
    ASSERT_TRUE(brush(1)->hardware);
    EXPECT_EQ(brush(1)->saved_pixels, nullptr);
    EXPECT_EQ(video_words(brush(1)), std::vector<uint32_t>(6, 0xFF112233u));
    EXPECT_EQ(video_words(brush(2)), std::vector<uint32_t>(4, 0x00445566u));

    ASSERT_EQ(save_display_hardware_brushes(d), 0);
    display_adapters_reset();
    ASSERT_EQ(restore_hardware_brushes(d), 0);
    EXPECT_FALSE(brush(1)->hardware);
    EXPECT_EQ(rgb_of(brush(1)), std::vector<uint32_t>(6, 0x112233u));
    EXPECT_EQ(brush(1)->alpha, nullptr);
    EXPECT_FALSE(brush(2)->hardware);
    EXPECT_EQ(plane_bytes(brush(2)->alpha), std::vector<int>(4, 0));

    display_adapter_window(1);
    ASSERT_EQ(install_display_adapter(handle->info, 0x12, nullptr), 0);
    display_adapter_window(0);
    ASSERT_TRUE(command("CreateBrush", {"3", "2", "2"}, {{"hardware", "1"}}).ok());
    free_display_hardware_brushes(e.state(), d);
    EXPECT_EQ(brush(3), nullptr);
    EXPECT_NE(brush(1), nullptr);
    EXPECT_EQ(live(), 0);
}

// Closing a window that comes back keeps its hardware brushes as pixels; closing it for good frees them.
TEST_F(HardwareBrushes, WindowCloseSavesOrFreesThem) {
    ASSERT_TRUE(command("CreateBrush", {"1", "3", "2", "0x112233"}, {{"hardware", "1"}}).ok());
    ASSERT_EQ(display_close(e.state(), d, nullptr, CLOSEDISP_REOPEN | CLOSEDISP_KEEPFULLSCREEN), 0);
    EXPECT_EQ(live(), 0);
    ASSERT_NE(brush(1), nullptr);
    EXPECT_EQ(brush(1)->bitmap, nullptr);
    ASSERT_NE(brush(1)->saved_pixels, nullptr);
    ASSERT_EQ(restore_hardware_brushes(d), 0);
    EXPECT_EQ(video_words(brush(1)), std::vector<uint32_t>(6, 0xFF112233u));
    d->platform_data = &platform;
    ASSERT_EQ(display_close(e.state(), d, nullptr, 0), 0);
    EXPECT_EQ(brush(1), nullptr);
    EXPECT_EQ(live(), 0);
    d->platform_data = &platform;
}

TEST_F(HardwareBrushes, MappingBetweenBrushesAndVideoBitmaps) {
    ASSERT_TRUE(command("CreateBrush", {"1", "2", "2"}, {{"hardware", "1"}}).ok());
    ASSERT_TRUE(call("CreateBrush", {N(2), N(2), N(2)}).ok());
    qmPluginId id = {1, nullptr};
    void *video = map(&id, nullptr);
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video, brush(1)->bitmap->inner);
    qmPluginId found = {0, nullptr};
    EXPECT_EQ(map(&found, video), video);
    EXPECT_EQ(found.id, 1);
    EXPECT_EQ(found.handle, nullptr);

    qmPluginId memory = {2, nullptr}, missing = {9, nullptr}, untouched = {0, nullptr};
    EXPECT_EQ(map(&memory, nullptr), nullptr);
    EXPECT_EQ(map(&missing, nullptr), nullptr);
    int other = 0;
    EXPECT_EQ(map(&untouched, &other), nullptr);
    EXPECT_EQ(untouched.id, 0);
}

int freed_sources = 0;
void *no_image(void *, qmPluginImageInfo *) {
    return nullptr;
}
void count_free(void *user) {
    freed_sources += *static_cast<int *>(user);
}

TEST_F(HardwareBrushes, BrushesFromCallerPixels) {
    // 2 x 2 words in rows of 3, alpha taken from the words
    const uint32_t words[6] = {0x80FF0000u, 0xFF00FF00u, 0xDEADBEEFu, 0x000000FFu, 0xFF123456u, 0xDEADBEEFu};
    qmPluginPixelDesc desc = {};
    desc.pixels = words, desc.modulo = 3, desc.flags = 1;
    qmPluginId id = {4, nullptr};
    ASSERT_EQ(from_pixels(&id, 2, 2, &desc), 0);
    qmBrush *b = brush(4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(rgb_of(b), (std::vector<uint32_t>{0xFF0000u, 0x00FF00u, 0x0000FFu, 0x123456u}));
    EXPECT_EQ(plane_bytes(b->alpha), (std::vector<int>{0x80, 0xFF, 0, 0xFF}));
    EXPECT_EQ(b->depth, 32);
    EXPECT_FALSE(b->hardware);

    // a number id replaces; a transparent colour makes the mask
    desc.flags = 2, desc.transparentcolor = 0x00FF00;
    ASSERT_EQ(from_pixels(&id, 2, 2, &desc), 0);
    EXPECT_EQ(count_brushes(), 1);
    EXPECT_EQ(mask_bits(brush(4)), (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(brush(4)->alpha, nullptr);
    EXPECT_EQ(brush(4)->transparent_colour, 0x00FF00u);

    // an automatic handle is written back; no pixels give an empty picture of the size
    qmPluginId automatic = {0, reinterpret_cast<void *>(1)};
    qmPluginPixelDesc empty = {};
    ASSERT_EQ(from_pixels(&automatic, 3, 2, &empty), 0);
    qmBrush *by_handle = nullptr;
    const qmidinfo h = {0, automatic.handle};
    ASSERT_EQ(find_brush(nullptr, &h, &by_handle, 0), 0);
    EXPECT_EQ(by_handle, automatic.handle);
    EXPECT_EQ(by_handle->width, 3);
    EXPECT_NE(by_handle->bitmap, nullptr);

    // 4-bit pens in rows of 4 bytes with their palette
    const uint8_t pens[8] = {1, 2, 3, 99, 15, 0, 7, 99};
    uint32_t palette[256] = {};
    for (int i = 0; i < 16; ++i)
        palette[i] = 0xFF000000u | uint32_t(i * 0x101010);
    qmPluginPixelDesc pen_desc = {};
    pen_desc.pixels = pens, pen_desc.modulo = 4, pen_desc.flags = 8 | 2, pen_desc.transparentcolor = 7;
    pen_desc.depth = 4, pen_desc.palette = palette;
    qmPluginId pen_id = {5, nullptr};
    ASSERT_EQ(from_pixels(&pen_id, 3, 2, &pen_desc), 0);
    qmBrush *pb = brush(5);
    EXPECT_EQ(plane_bytes(pb->chunky), (std::vector<int>{1, 2, 3, 15, 0, 7}));
    EXPECT_EQ(pb->depth, 4);
    EXPECT_EQ(pb->transparent_colour, 7u);
    EXPECT_EQ(pb->palette[15], palette[15]);
    EXPECT_EQ(pb->bitmap, nullptr);

    // bad descriptions change nothing
    struct Bad {
        int width, height, modulo, flags, depth, code;
    } bad[] = {
        {0, 2, 3, 0, 0, ERR_BITMAP},     {2, 40000, 3, 0, 0, ERR_BITMAP},  {2, 2, 1, 0, 0, ERR_WRONGUSAGE},
        {2, 2, 4, 8, 9, ERR_WRONGUSAGE}, {0, 2, 4, 8, 4, ERR_ALLOCCHUNKY}, {2, 2, 3, 4, 0, ERR_WRONGUSAGE},
    };
    for (const Bad &c : bad) {
        qmPluginPixelDesc x = {};
        x.pixels = c.flags & 8 ? static_cast<const void *>(pens) : words;
        x.modulo = c.modulo, x.flags = uint32_t(c.flags), x.depth = c.depth;
        qmPluginId target = {4, nullptr};
        EXPECT_EQ(from_pixels(&target, c.width, c.height, &x), c.code) << c.width << " " << c.flags;
        EXPECT_NE(brush(4), nullptr);
    }

    // a picture source of the caller's stays with the brush (a vector brush) until the brush goes
    int weight = 1;
    qmPluginPixelDesc src = {};
    src.pixels = words, src.modulo = 3, src.flags = 4;
    src.userdata = &weight, src.getimage = no_image, src.freeimage = count_free;
    src.sourcewidth = 2, src.sourceheight = 2;
    qmPluginId vid = {6, nullptr};
    freed_sources = 0;
    ASSERT_EQ(from_pixels(&vid, 2, 2, &src), 0);
    EXPECT_EQ(brush(6)->kind, BRUSHKIND_VECTOR);
    EXPECT_EQ(call("SetBrushTransparency", {N(6), N(-1)}).code, ERR_BRUSHTYPE);
    EXPECT_EQ(freed_sources, 0);
    ASSERT_TRUE(call("FreeBrush", {N(6)}).ok());
    EXPECT_EQ(freed_sources, 1);
}

} // namespace

// BeginDoubleBuffer(True) on an adapter that keeps RGB bitmaps in video memory but has no double
// buffer of its own: drawing goes into a video bitmap, and Flip reads what changed back into the front
// buffer.
TEST_F(HardwareBrushes, VideoMemoryDrawingBuffer) {
    qmBGPic pic = {};
    list_init(&pic.layers);
    pic.logical_width = pic.shown_width = pic.loaded_width = 64;
    pic.logical_height = pic.shown_height = pic.loaded_height = 48;
    pic.transparent_pen = -1;
    pic.depth = 24;
    d->bgpic = &pic;
    render_lookups.find = render_find_object;
    draw_options_module_init();
    ASSERT_TRUE(call("BeginDoubleBuffer", {N(1)}).ok());
    ASSERT_NE(d->buffer_b, nullptr);
    EXPECT_TRUE(is_adapter_video_bitmap(d->buffer_b));
    EXPECT_FALSE(is_adapter_video_bitmap(d->buffer_a));
    EXPECT_EQ(d->double_buffer_arg, 1);
    EXPECT_EQ(d->out_video, 1);
    EXPECT_EQ(d->out_bitmap, d->buffer_b);
    int w = 0, h = 0, alpha = 0;
    auto *words = const_cast<uint32_t *>(video_pixels(d->buffer_b->inner, &w, &h, &alpha));
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 48);
    EXPECT_EQ(words[0] & 0xFFFFFFu, 0u); // made black
    words[5 * 64 + 7] = 0xFF123456u;
    words[40 * 64 + 60] = 0xFF654321u;
    display_mark_dirty(7, 5, 1, 1);
    ASSERT_TRUE(call("Flip", {N(0)}).ok());
    EXPECT_EQ(read_bitmap_pixel(d->buffer_a, 7, 5, 0) & 0xFFFFFFu, 0x123456u);
    EXPECT_EQ(read_bitmap_pixel(d->buffer_a, 60, 40, 0) & 0xFFFFFFu, 0u); // not damaged yet
    // hardware brushes may be drawn into it
    ASSERT_TRUE(command("CreateBrush", {"2", "4", "3", "0x112233"}, {{"hardware", "1"}}).ok());
    EXPECT_EQ(call("DisplayBrush", {N(2), N(0), N(0)}).code, 0);
    // a selection in between gives the video buffer back with its flag
    ASSERT_TRUE(call("CreateBrush", {N(1), N(2), N(2)}).ok());
    ASSERT_TRUE(call("SelectBrush", {N(1)}).ok());
    EXPECT_EQ(d->out_video, 0);
    ASSERT_EQ(end_output_selection(e.state(), d, 0), 0);
    EXPECT_EQ(d->out_video, 1);
    EXPECT_EQ(d->out_bitmap, d->buffer_b);
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    EXPECT_EQ(d->buffer_b, nullptr);

    // while a recording captures the display the drawing buffer stays in memory
    auto saved = video_seams.recording;
    static qmVideoRecording rec = {};
    video_seams.recording = [] { return &rec; };
    ASSERT_TRUE(call("BeginDoubleBuffer", {N(1)}).ok());
    EXPECT_FALSE(is_adapter_video_bitmap(d->buffer_b));
    EXPECT_EQ(d->double_buffer_arg, 0);
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    video_seams.recording = saved;
    // and without hardware asked
    ASSERT_TRUE(call("BeginDoubleBuffer").ok());
    EXPECT_FALSE(is_adapter_video_bitmap(d->buffer_b));
    EXPECT_EQ(call("DisplayBrush", {N(2), N(0), N(0)}).code, ERR_HWBRUSH); // a memory buffer
    ASSERT_TRUE(call("EndDoubleBuffer").ok());
    render_lookups.find = nullptr;
    draw_options_module_shutdown();
    d->bgpic = nullptr;
}
