// Names that commands keep past their call and use again later, with all libraries open on the in-memory
// back end: a ChangeDirectory between the call and the later use leaves the later use with the file of
// the call and the folder changed into as it was. Each case runs in a folder A of its own beside a folder
// B holding a decoy of the same name; a file written later lands in A.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "anims/anim.h"
#include "display/display.h"
#include "display/display_mode.h"
#include "layers/layers.h"
#include "libraries_fixture.h"
#include "libs/anim/gif_maker.h"
#include "media/audio/audio.h"
#include "media/image/image_codec.h"
#include "media/sound/sound.h"
#include "media/video/cdxl_file.h"
#include "objects/bgpic.h"
#include "objects/brush.h"
#include "plugins/plugins.h"
#include "text/builtin_faces.h"
#include "text/engine/text_objects.h"
#include "text/engine/text_request.h"
#include "text/fonts/fonts_fixture.h"

namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Every file under the folder by its relative path, with its bytes.
Tree tree(const std::string &dir) {
    Tree t;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) t[fs::relative(e.path(), dir).string()] = fonts_test::read_file(e.path());
    return t;
}

std::string in_quotes(const std::string &s) {
    return "\"" + s + "\"";
}

std::string gif(int width, int height, int frames) {
    std::vector<animtest::GifFrameSpec> specs;
    for (int f = 0; f < frames; f++)
        specs.push_back({0, 0, width, height, std::vector<uint8_t>(size_t(width * height), uint8_t(f + 1))});
    const animtest::Bytes b = animtest::make_gif(width, height, {0, 0xFF0000, 0x00FF00, 0x0000FF}, specs);
    return std::string(b.begin(), b.end());
}

std::string cdxl(int width) {
    cdxl_test::CdxlSpec s;
    s.width = width, s.depth = 2, s.palette_entries = 4, s.frames = 2;
    s.extra = 15360 - cdxl_test::chunk_bytes(s);
    cdxl_test::CdxlContent c;
    c.palette = {0x000, 0xF00, 0x0F0, 0x00F};
    c.pens.push_back(std::vector<int>(size_t(width * s.height), 1));
    return cdxl_test::make_cdxl(s, c);
}

// A 24-bit BMP of one colour.
std::string bmp(int width, int height, uint32_t colour) {
    const int row = (width * 3 + 3) & ~3;
    std::string b(size_t(54 + row * height), '\0');
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            b[at + size_t(i)] = char(v >> (8 * i));
    };
    b[0] = 'B', b[1] = 'M';
    put(2, uint32_t(b.size()), 4), put(10, 54, 4), put(14, 40, 4);
    put(18, uint32_t(width), 4), put(22, uint32_t(height), 4), put(26, 1, 2), put(28, 24, 2);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            put(54 + size_t(y * row + x * 3), colour, 3); // blue, green, red
    return b;
}

class KeptNames : public AllLibraries {
  protected:
    std::string root;

    void SetUp() override {
        fonts_test::pinned_dir();
        AllLibraries::SetUp();
        char pattern[] = "/tmp/qm_kept_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = fs::canonical(pattern).string();
        install_image_codecs(); // as start-up does
        audio_use_device(0);    // the mixer without a device
        audio_set_output_rate(48000);
        qmPluginNode *node = nullptr;
        testing::internal::CaptureStdout();
        const int loaded = load_plugin(QM_TEST_PLUGIN_DIR "/keptnames.qmp", 0, &node);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(loaded, 0);
        ASSERT_EQ(register_plugin(e.state(), node), 0);
    }
    void TearDown() override {
        AllLibraries::TearDown();
        unload_all_plugins();
        fs::remove_all(root);
    }

    struct Case {
        const char *what;
        Tree a, b;                         // the files of the two folders
        std::function<void()> call, later; // in A; in B after ChangeDirectory("../B")
        std::function<void()> check;       // after the later use
        Tree a_after;                      // files A holds afterwards besides its own (written later)
    };
    // The case in root/<n>/A and root/<n>/B: B is as it was afterwards, A holds its files and those
    // written later.
    void run(const Case &c, int n) {
        SCOPED_TRACE(c.what);
        const std::string base = root + "/" + std::to_string(n), a = base + "/A", b = base + "/B";
        for (const auto &[dir, files] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
            fs::create_directories(dir);
            for (const auto &[name, bytes] : files)
                fonts_test::write_file(dir + "/" + name, bytes);
        }
        ASSERT_EQ(code("ChangeDirectory", {in_quotes(a)}), 0);
        c.call();
        if (HasFatalFailure()) return;
        const Tree before = tree(b);
        ASSERT_EQ(code("ChangeDirectory", {"\"../B\""}), 0);
        c.later();
        if (HasFatalFailure()) return;
        c.check();
        EXPECT_EQ(tree(b), before) << "the folder changed into";
        Tree wanted = c.a;
        for (const auto &[name, bytes] : c.a_after)
            wanted[name] = bytes;
        EXPECT_EQ(tree(a), wanted) << "the folder of the call";
    }
    void ok(const std::string &command, const std::vector<Arg> &args) {
        const qmh::Result r = call(command, args);
        ASSERT_TRUE(r.ok()) << command << ": " << r;
    }
    static qmAnim *anim_of(int id) {
        for (qmAnim *a = anim_list; a; a = a->next)
            if (a->header.id.id == id && !a->header.id.handle) return a;
        return nullptr;
    }
    static const qmBrush *brush_of(int id) {
        for (const qmBrush *b = brush_list; b; b = b->next)
            if (b->header.id.id == id && !b->header.id.handle) return b;
        return nullptr;
    }
    // The brush's pixel as ReadPixel gives it.
    uint32_t read_pixel(int brush, int x, int y) {
        EXPECT_EQ(code("SelectBrush", {brush}), 0);
        const qmh::Result r = call("ReadPixel", {x, y}, 1);
        EXPECT_EQ(code("EndSelect"), 0);
        return r.ok() && !r.values.empty() ? uint32_t(r.values[0].n) : 0xFFFFFFFFu;
    }
    static qmLayer *last_layer() {
        return current_display->bgpic ? layer_last(current_display->bgpic) : nullptr;
    }
    static const fontkindinfo *layer_font(qmLayer *l) {
        return l ? reinterpret_cast<const qmTextLayerStyle *>(l->source_state)->style.font : nullptr;
    }
};

// A file that an object opens again after its command returned: a copy of a disk anim, another subsong of
// a music, a hidden copy of a video a layer shows, a region of a file, a font file opened at another size
// for a text layer; and a file that a plug-in's anim saver makes at the first frame.
TEST_F(KeptNames, TheLaterStepUsesTheFileOfTheCall) {
    open_display(64, 48, true);
    std::string region;
    const std::string sans = fonts_test::builtin_face(0), serif = fonts_test::builtin_face(2);
    const Case cases[] = {
        {"CopyAnim of a disk anim",
         {{"x.gif", gif(4, 3, 3)}},
         {{"x.gif", gif(6, 5, 1)}},
         [&] {
             ok("LoadAnim", {1, "\"x.gif\"", {{"fromdisk", "1"}}});
         },
         [&] {
             ok("CopyAnim", {1, 2});
             ok("GetAnimFrame", {9, 3, 2}); // the copy's frames are decoded from its file
         },
         [&] {
             const qmAnim *copy = anim_of(2);
             ASSERT_NE(copy, nullptr);
             EXPECT_EQ(copy->frame_count, 3);
             const qmBrush *frame = brush_of(9);
             ASSERT_NE(frame, nullptr);
             EXPECT_EQ(frame->width, 4);
             EXPECT_EQ(read_pixel(9, 1, 1), 0x0000FFu) << "pen 3 of the third frame";
         },
         {}},
        {"PlaySubsong of a music",
         {{"song.sub", std::string(50, 'A')}},
         {{"song.sub", std::string(200, 'B')}},
         [&] {
             ok("OpenMusic", {1, "\"song.sub\""});
         },
         [&] {
             ok("PlaySubsong", {2, 1});
         },
         [&] {
             const qmMusic *m = sound_state.musics;
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->subsong, 2);
             EXPECT_EQ(music_stream_info(0, m->kind, m->what, nullptr), 500) << "50 frames at 100 Hz";
         },
         {}},
        {"DisplayVideoFrame of a video a layer shows",
         {{"v.cdxl", cdxl(16)}},
         {{"v.cdxl", cdxl(32)}},
         [&] {
             ok("OpenVideo", {1, "\"v.cdxl\""});
             ok("DisplayVideoFrame", {1, 0, 0, 0});
         },
         [&] {
             ok("DisplayVideoFrame", {1, 0, 10, 0});
         },
         [&] {
             qmLayer *l = last_layer();
             ASSERT_NE(l, nullptr);
             EXPECT_EQ(l->content_type, OBJ_VIDEO);
             EXPECT_EQ(l->shown_state->width, 16);
         },
         {}},
        {"a region named by DefineVirtualFile",
         {{"data.bin", "0123456789"}},
         {{"data.bin", "abcdefghij"}},
         [&] {
             const qmh::Result r = call("DefineVirtualFile", {"\"data.bin\"", 2, 3, "\"x.txt\""}, 1);
             ASSERT_TRUE(r.ok()) << r;
             region = r.values.at(0).s;
         },
         [&] {
             const qmh::Result r = call("FileToString", {Arg(in_quotes(region))}, 1);
             ASSERT_TRUE(r.ok()) << r;
             EXPECT_EQ(r.values, std::vector<qmh::Value>{qmh::S("234")});
         },
         [] {},
         {}},
        {"a font file that a text layer opens at another size",
         {{"face.ttf", sans}},
         {{"face.ttf", serif}},
         [&] {
             ok("SetFont", {"\"face.ttf\"", 12, {{"engine", "4"}}});
             ok("TextOut", {0, 0, "\"Hi\""});
         },
         [&] {
             ok("SetLayerStyle", {layer_count(current_display->bgpic), {{"fontsize", "20"}}});
         },
         [&] {
             const fontkindinfo *f = layer_font(last_layer());
             ASSERT_NE(f, nullptr);
             EXPECT_EQ(f->size, 20);
             EXPECT_EQ(std::string(f->name).find("Serif"), std::string::npos) << f->name;
             // a new call names the file of its own folder
             ok("SetFont", {"\"face.ttf\"", 12, {{"engine", "4"}}});
             EXPECT_NE(std::string(text_current_font()->name).find("Serif"), std::string::npos);
         },
         {}},
        {"a face found in the Fonts folder",
         {{"Fonts/kept.ttf", fonts_test::sfnt_named("Quill Kept Face", "Regular")}},
         {},
         [&] {
             // the list of font files is made at the first font named by its family, and kept
             font_list_free();
             ok("SetFont", {"\"DejaVu Sans\"", 12, {{"engine", "4"}}});
         },
         [] {},
         [&] {
             qmFontFile file;
             ASSERT_TRUE(font_list_find("Quill Kept Face Regular", -1, -1, 0, &file));
             EXPECT_EQ(file.path.find(root + "/"), 0u) << file.path;
             EXPECT_TRUE(fs::exists(file.path)) << file.path;
         },
         {}},
        {"the picture of a full screen's backfill, loaded when the window opens",
         {{"back.bmp", bmp(4, 4, 0xFF0000)}},
         {{"back.bmp", bmp(6, 6, 0x0000FF)}},
         [&] {
             script_end_flag = false;
             const qmh::Result r =
                 e.run(".function main\nGLOBAL_GET r0, \"createdisplay\"\nLOADCONST r1, 2\n"
                       "TABLE_NEW r2, 0, 4\nINDEX_SET r2, \"width\", 640\n"
                       "INDEX_SET r2, \"height\", 480\nTABLE_NEW r3, 0, 4\n"
                       "INDEX_SET r3, \"type\", \"picture\"\n"
                       "INDEX_SET r3, \"brushfile\", \"back.bmp\"\n"
                       "INDEX_SET r2, \"backfill\", r3\nCALL r0, 3, 1\nRETURN r0, 1, 0\n.end\n");
             ASSERT_TRUE(r.ok()) << r;
         },
         [&] {
             ok("OpenDisplay", {2});
             ok("SelectDisplay", {2});
             ok("ChangeDisplayMode", {DISPMODE_FULLSCREEN});
         },
         [&] {
             displayarrayinfo *d = nullptr;
             ASSERT_EQ(find_display(qmidinfo{2, nullptr}, &d), 0);
             const qmBrush *picture = nullptr;
             for (const qmBrush *b = brush_list; b; b = b->next)
                 if (b->header.id.id == d->backfill_brush_id.id &&
                     b->header.id.handle == d->backfill_brush_id.handle)
                     picture = b;
             ASSERT_NE(picture, nullptr);
             EXPECT_EQ(picture->width, 4);
             ok("ChangeDisplayMode", {DISPMODE_WINDOWED});
             ok("SelectDisplay", {1});
             ok("FreeDisplay", {2});
         },
         {}},
        {"a plug-in's anim stream, made at the first frame",
         {},
         {},
         [&] {
             ok("CreateBrush", {5, 4, 4, 0xFF0000});
             ok("BeginAnimStream", {1, "\"out.kept\"", 4, 4, 401});
         },
         [&] {
             ok("WriteAnimFrame", {1, 5});
             ok("WriteAnimFrame", {1, 5});
             ok("FinishAnimStream", {1});
         },
         [] {},
         {{"out.kept", "frame\nframe\n"}}},
    };
    int n = 0;
    for (const Case &c : cases)
        run(c, n++);
}

// A plug-in's anim saver makes its file at the first frame, in the folder named at BeginAnimStream: that
// folder swapped for a link to another one in between leaves the other one as it was.
TEST_F(KeptNames, APluginsAnimStreamIsMadeInTheFolderOfTheCall) {
    const std::string a = root + "/A", moved = root + "/moved", victim = root + "/victim";
    fs::create_directories(a);
    fs::create_directories(victim);
    fonts_test::write_file(victim + "/out.kept", "the victim's");
    const Tree before = tree(victim);
    ok("CreateBrush", {5, 4, 4, 0xFF0000});
    ok("BeginAnimStream", {1, Arg(in_quotes(a + "/out.kept")), 4, 4, 401});
    fs::rename(a, moved);
    fs::create_directory_symlink("victim", a);
    ok("WriteAnimFrame", {1, 5});
    ok("FinishAnimStream", {1});
    EXPECT_EQ(tree(victim), before);
    EXPECT_EQ(fonts_test::read_file(moved + "/out.kept"), "frame\n");
}

} // namespace
