// Declared objects: the commands their creation calls, with which arguments and option tables, in which
// order, and what happens on errors. Test commands registered under the real names record every call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/api.h"
#include "engine/errarg.h"
#include "engine/vm.h"
#include "harness/harness.h"
#include "objects/gfx_cache.h"
#include "os/qmos.h"
#include "runtime/command.h"
#include "runtime/errors.h"
#include "startup/declared.h"
#include "startup/options.h"
#include "startup/startup.h"

namespace {

// Shared by all recorders, one text line per call in the order they ran, such as LoadSample(2,
// "s.wav"). SetUp empties it, so a test sees only its own calls.
std::vector<std::string> calls;
std::string failing_name; // LoadBrush fails for this file name

// Turns the VM value at idx into text that tests can compare. Tables are rendered recursively;
// types without a case of their own, booleans included, come out as nil.
std::string describe(qmVmState *L, int idx) {
    char buf[64];
    switch (vm_type(L, idx)) {
    // This format prints whole numbers of up to 14 digits without a point or exponent, so 0x112233
    // appears as 1122867.
    case QM_TNUMBER: std::snprintf(buf, sizeof buf, "%.14g", vm_to_number(L, idx)); return buf;
    case QM_TSTRING: return std::string("\"") + vm_to_string(L, idx) + "\"";
    case QM_TLIGHTUSERDATA: return "<pointer>";
    case QM_TTABLE: {
        // The traversal pushes keys and values, which would make a negative index point at
        // something else. With three values on the stack, -1 becomes 3 and keeps naming the table.
        if (idx < 0) idx = vm_get_top(L) + idx + 1;
        std::vector<std::string> fields;
        vm_push_nil(L);
        while (vm_next(L, idx)) {
            // String keys are written bare and string values quoted, giving title="Quillmere".
            // Other keys go through describe, so the number 0 gives 0=.
            fields.push_back(
                (vm_type(L, -2) == QM_TSTRING ? std::string(vm_to_string(L, -2)) : describe(L, -2)) + "=" +
                describe(L, -1));
            // Drops the value but leaves the key on the stack, because the next vm_next continues
            // from it.
            vm_set_top(L, -2);
        }
        // Traversal order is not something to rely on, so fields are sorted as text. Expected
        // strings must therefore list them in that order: digits first, then underscores, then
        // lowercase letters, as in {__emptydir=0,recursive=1}.
        std::sort(fields.begin(), fields.end());
        std::string s = "{";
        for (size_t i = 0; i < fields.size(); i++)
            s += (i ? "," : "") + fields[i];
        return s + "}";
    }
    default: return "nil";
    }
}

// Writes all arguments from stack index 1 to the top, so a surplus or absent argument changes the
// recorded line. The returned 0 is the success status, in the place where load_brush returns
// ERR_READFILE.
int record(qmVmState *L, const char *name) {
    std::string s = std::string(name) + "(";
    for (int i = 1; i <= vm_get_top(L); i++)
        s += (i > 1 ? ", " : "") + describe(L, i);
    calls.push_back(s + ")");
    return 0;
}

// A command receives nothing but the VM state, so each one needs its own function with the name
// built in.
#define RECORDER(fn, name)                                                                                   \
    int fn(qmVmState *L) {                                                                                   \
        return record(L, name);                                                                              \
    }
RECORDER(load_anim, "LoadAnim")
RECORDER(load_sprite, "LoadSprite")
RECORDER(load_bgpic, "LoadBGPic")
RECORDER(open_font, "OpenFont")
RECORDER(open_file, "OpenFile")
RECORDER(load_sample, "LoadSample")
RECORDER(create_display, "CreateDisplay")
RECORDER(create_menu, "CreateMenu")
RECORDER(create_icon, "CreateIcon")
RECORDER(open_directory, "OpenDirectory")
RECORDER(open_catalog, "OpenCatalog")
RECORDER(create_palette, "CreatePalette")
RECORDER(create_button, "CreateButton")
RECORDER(create_keydown, "CreateKeyDown")

int load_brush(qmVmState *L) {
    // An empty failing_name turns the failure off. Argument 1 is the id, so the file name is
    // argument 2. A failing call returns before record and so never shows up in calls.
    if (!failing_name.empty() && failing_name == vm_to_string(L, 2)) {
        set_error_string(failing_name.c_str());
        return ERR_READFILE;
    }
    return record(L, "LoadBrush");
}

// The recorders stand in for the libraries' own commands: the player calls the commands its libraries
// registered, whatever the script's globals hold.
const qmCommandEntry recorders[] = {{"LoadBrush", load_brush},         {"LoadAnim", load_anim},
                                    {"LoadSprite", load_sprite},       {"LoadBGPic", load_bgpic},
                                    {"OpenFont", open_font},           {"OpenFile", open_file},
                                    {"LoadSample", load_sample},       {"CreateDisplay", create_display},
                                    {"CreateMenu", create_menu},       {"CreateIcon", create_icon},
                                    {"OpenDirectory", open_directory}, {"OpenCatalog", open_catalog},
                                    {"CreatePalette", create_palette}, {"CreateButton", create_button},
                                    {"CreateKeyDown", create_keydown}, {nullptr, nullptr}};

// Gives each test an empty declaration list, its own engine and the recorders as registered
// commands. Tests fill the list with declare, adjust the records, then run create and inspect
// calls.
class Declared : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        failing_name.clear();
        // This state is global: a test that sets appended_offset to 1000 would otherwise shift the
        // data offsets expected by later tests.
        startup_state = {};
        vm_nodebug = false;
        // Drops earlier records first, so that the commands found by creation are the recorders.
        // The table passed next carries no count; its pair of null pointers marks the end.
        free_library_records();
        ASSERT_EQ(record_library(recorders, "test"), 0);
        std::strcpy(startup.applet_path, "/apps/demo.qma");
        // Runs before the test body, so what a test assigns to display_mode or display_flags
        // afterwards stands.
        preset_display_options(&applet);
    }
    void TearDown() override {
        // Successful creation has already emptied the list, so this matters after a failure or an
        // early return. The head moves on before the release, since next can't be read from a
        // released object.
        while (qmDeclaredObject *o = applet.declared) {
            applet.declared = o->next;
            release_declared_object(o);
        }
        // One test stores an allocated plug-in list in the global switches; it must not reach the
        // next test.
        free_option_switches();
        free_library_records();
        vm_nodebug = false;
    }

    // Appends a declaration with a zero-filled payload of the type's record.
    template <class Payload = char> Payload *declare(int type, int id, const char *file, int line = 0) {
        qmDeclaredObject *o = new_declared_object(type, id);
        if (file) {
            // The object takes over its name and gives it up on release, so the text is copied
            // into qmos_alloc memory instead of pointing at the caller's literal. The extra byte
            // holds the terminator.
            o->file_name = static_cast<char *>(qmos_alloc(int(std::strlen(file) + 1), 0));
            std::strcpy(o->file_name, file);
        }
        o->line = line;
        // The default type char means no payload is allocated; the pointer returned is then of no
        // use to the caller. Such tests work through last or attach a payload themselves.
        if (!std::is_same_v<Payload, char>) o->payload = qmos_alloc(sizeof(Payload), 1);
        // Walking the address of each link lets an empty list and a filled one share the same
        // code. Appending at the tail keeps declaration order, which the order tests depend on.
        qmDeclaredObject **tail = &applet.declared;
        while (*tail)
            tail = &(*tail)->next;
        *tail = o;
        // declare returns the payload, so the common fields, such as load_flags or embedded, are
        // reached through last. Use it before create: success releases the object it points to.
        last = o;
        return static_cast<Payload *>(o->payload);
    }
    // Zeros are not the defaults of a display, so the record is initialised after allocation: for
    // example width 640, menu -1 and windowed mode.
    qmDisplayConfig *declare_display(int id) {
        auto *c = declare<qmDisplayConfig>(DECLARED_DISPLAY, id, nullptr);
        display_config_init(c);
        return c;
    }

    // Returns 0 or the error code of the step that failed. After success the list is empty, so a
    // test that calls it again must declare its objects again.
    int create() { return create_declared_objects(&startup, engine.state(), &applet); }
    // The recorded calls of one command.
    std::vector<std::string> calls_of(const std::string &name) {
        // The opening parenthesis is part of the comparison, so a name that merely begins another
        // command's name does not match.
        std::vector<std::string> out;
        for (const std::string &c : calls)
            if (c.compare(0, name.size() + 1, name + "(") == 0) out.push_back(c);
        return out;
    }

    qmh::Engine engine;
    qmStartupInfo startup{};
    qmAppletInfo applet{};
    qmDeclaredObject *last = nullptr;
};

// A plain substring search. Looking for cache= does not match cachedload= or cachealpha=, while
// looking for cache matches all three.
bool has(const std::string &call, const std::string &field) {
    return call.find(field) != std::string::npos;
}

TEST_F(Declared, AnAppletWithoutDisplaysGetsTheDefaultWindow) {
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(calls.size(), 1u);
    const std::string &c = calls[0];
    // rfind with start position 0 can match only at the beginning, which makes this a starts-with
    // test.
    EXPECT_EQ(c.rfind("CreateDisplay(1, {", 0), 0u) << c;
    for (const char *f : {"title=\"Quillmere\"", "width=640", "height=480", "x=-100000", "y=-100000",
                          "active=1", "mode=\"windowed\"", "monitor=1"})
        EXPECT_TRUE(has(c, f)) << f << " in " << c;
    EXPECT_EQ(applet.declared, nullptr) << "the declarations are released after creation";
}

TEST_F(Declared, DisplayModeOptionReachesDisplayOneOrEveryDisplay) {
    for (int all : {0, 1}) {
        calls.clear();
        applet.display_mode = DISPMODE_FULLSCREEN;
        startup.all_displays = all;
        // Declared anew on each pass because the previous create released both displays. With
        // all_displays 0 the option changes display 1 alone; with 1 it changes display 2 as well.
        declare_display(1);
        declare_display(2);
        ASSERT_EQ(create(), 0);
        const auto displays = calls_of("CreateDisplay");
        ASSERT_EQ(displays.size(), 2u);
        EXPECT_TRUE(has(displays[0], "mode=\"fullscreen\"")) << displays[0];
        EXPECT_EQ(has(displays[1], "mode=\"fullscreen\""), all == 1) << displays[1];
    }
}

// The applet asks for fullscreen and borderless, yet the display keeps the windowed mode that
// display_config_init gave it.
TEST_F(Declared, KeepDeclaredDisplaysIgnoresTheDisplayOptions) {
    applet.display_mode = DISPMODE_FULLSCREEN;
    applet.display_flags = DISPFLAG_BORDERLESS;
    startup.keep_declared_displays = 1;
    declare_display(1);
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(has(calls[0], "mode=\"windowed\"")) << calls[0];
    EXPECT_FALSE(has(calls[0], "borderless")) << calls[0];
}

TEST_F(Declared, DisplayFlagsAndSettingsBecomeOptions) {
    qmDisplayConfig *c = declare_display(1);
    c->flags = DISPFLAG_SIZEABLE | DISPFLAG_AUTOSCALE | DISPFLAG_HIDDEN | DISPFLAG_KEEPPROPORTIONS;
    // This flag is a negative and arrives inverted, as smoothscale=0, whereas the flags above
    // arrive as options set to 1.
    c->flags2 = DISPFLAG2_NOSMOOTHSCALE | DISPFLAG2_SCALESWITCH;
    c->menu = 3;
    // The count says how many entries of drag_regions are in use. The entry {1, 2, 3, 4, 5} is
    // type, x, y, width and height; the expected text shows the same values sorted by key. No size
    // region is declared, so that option is left out.
    c->drag_count = 1;
    c->drag_regions[0] = {1, 2, 3, 4, 5};
    c->mode.backfill.type = BACKFILL_GRADIENT;
    c->mode.backfill.color = 0x112233;
    c->mode.backfill.end_color = 0x445566;
    ASSERT_EQ(create(), 0);
    const std::string &d = calls.at(0);
    for (const char *f : {"sizeable=1", "scalemode=1", "hidden=1", "keepproportions=1", "smoothscale=0",
                          "scaleswitch=1", "menu=3", "dragregion={0={height=5,type=1,width=4,x=2,y=3}}",
                          "backfill={brush=0,color=1122867,endcolor=4478310", "type=\"gradient\""})
        EXPECT_TRUE(has(d, f)) << f << " in " << d;
    EXPECT_FALSE(has(d, "sizeregion")) << d;
}

// No display is declared, yet one is created for the picture. It names the picture through bgpic
// and does not receive the default width of 640.
TEST_F(Declared, BackgroundPictureOneBecomesTheBackgroundOfDisplayOne) {
    declare<qmDeclaredBGPic>(DECLARED_BGPIC, 1, "back.png");
    ASSERT_EQ(create(), 0);
    const auto d = calls_of("CreateDisplay");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(has(d[0], "bgpic=1")) << d[0];
    EXPECT_FALSE(has(d[0], "width=640")) << d[0];
}

// The display is declared first but created last, after the brush, sample and sprite have been
// made in list order.
TEST_F(Declared, FirstPassRunsInListOrderAndDisplaysComeAfter) {
    declare_display(1);
    declare<qmDeclaredImage>(DECLARED_BRUSH, 1, "a.png");
    declare(DECLARED_SAMPLE, 2, "s.wav");
    declare<qmDeclaredImage>(DECLARED_SPRITE, 3, "sp.png")->frames = 4;
    ASSERT_EQ(create(), 0);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].rfind("LoadBrush(1, \"a.png\"", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1], "LoadSample(2, \"s.wav\")");
    EXPECT_EQ(calls[2].rfind("LoadSprite(3, \"sp.png\"", 0), 0u) << calls[2];
    EXPECT_TRUE(has(calls[2], "frames=4")) << calls[2];
    EXPECT_EQ(calls[3].rfind("CreateDisplay(1,", 0), 0u);
}

TEST_F(Declared, ImageLoadOptions) {
    auto *img = declare<qmDeclaredImage>(DECLARED_BRUSH, 7, "b.png");
    last->transparency = 0xff00ff;
    // The top byte of the flags carries the pen number, here 5, and LOADFLAG_TRANSPEN makes it
    // count, giving transparentpen=5.
    last->load_flags = LOADFLAG_TRANSPARENCY | LOADFLAG_PALETTE | LOADFLAG_TRANSPEN | (5u << 24);
    std::strcpy(last->loader, "inbuilt");
    // A global alpha of -1 means not set, so the option is omitted rather than passed as -1.
    img->global_alpha = -1;
    img->width = 32;
    img->display = 2;
    ASSERT_EQ(create(), 0);
    const std::string &b = calls.at(0);
    for (const char *f : {"transparency=16711935", "loadtransparency=1", "loadpalette=1", "transparentpen=5",
                          "width=32", "display=2", "loader=\"inbuilt\""})
        EXPECT_TRUE(has(b, f)) << f << " in " << b;
    EXPECT_FALSE(has(b, "globalalpha")) << b;
    EXPECT_FALSE(has(b, "adapter")) << b;
}

// Names are compared without regard to case. The first brush stores the picture because a later
// one shares it, and also gets cachealpha=1 since the second asks for alpha. The second only reads
// the cache, under its own spelling. The third scales differently, shares with nobody and gets no
// cache option.
TEST_F(Declared, TheSameFileWithTheSameScalingIsLoadedOnce) {
    declare<qmDeclaredImage>(DECLARED_BRUSH, 1, "Shared.png");
    declare<qmDeclaredImage>(DECLARED_BRUSH, 2, "shared.PNG");
    last->load_flags = LOADFLAG_ALPHA;
    declare<qmDeclaredImage>(DECLARED_BRUSH, 3, "shared.png")->scale_width = 10; // other scaling
    ASSERT_EQ(create(), 0);
    const auto b = calls_of("LoadBrush");
    ASSERT_EQ(b.size(), 3u);
    EXPECT_TRUE(has(b[0], "cache=\"Shared.png\"") && has(b[0], "cachealpha=1")) << b[0];
    EXPECT_TRUE(has(b[1], "cachedload=\"shared.PNG\"") && !has(b[1], "cache=")) << b[1];
    EXPECT_FALSE(has(b[2], "cache")) << b[2];
}

// The cache keeps a picture under its whole name, up to the longest path: names that agree for their
// first 511 bytes or more each keep their own picture, and an image whose name is longer still (cut, it
// could share one) is read from its own file.
TEST_F(Declared, ImagesShareTheCacheByTheirWholeNames) {
    // The first two names differ only from byte 512 on. The third exactly fills the limit and the
    // fourth exceeds it by one byte; cut to the limit, it would equal the third.
    const std::string common(511, 'n'), longest(GFXCACHE_NAME_MAX, 'n');
    const std::string names[] = {common + "a.png", common + "b.png", longest, longest + "a"};
    // Each name is declared twice in a row, so name i yields calls 2i and 2i+1: one that stores
    // and one that reads. The fourth name yields calls 6 and 7, which must not mention the cache.
    for (const std::string &name : names)
        for (int twice = 0; twice < 2; twice++)
            declare<qmDeclaredImage>(DECLARED_ANIM, 1, name.c_str())->frames = 1;
    ASSERT_EQ(create(), 0);
    const auto a = calls_of("LoadAnim");
    ASSERT_EQ(a.size(), 8u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(has(a[2 * i], "cache=\"" + names[i] + "\"")) << a[2 * i].substr(0, 80);
        EXPECT_TRUE(has(a[2 * i + 1], "cachedload=\"" + names[i] + "\"")) << a[2 * i + 1].substr(0, 80);
    }
    EXPECT_FALSE(has(a[6], "cache"));
    EXPECT_FALSE(has(a[7], "cache"));
}

TEST_F(Declared, EmbeddedDataIsLoadedThroughItsVirtualName) {
    declare(DECLARED_SAMPLE, 1, "boom.wav");
    last->embedded = 1;
    last->data_offset = 100;
    last->data_size = 20;
    // The appended data starts at 1000 and the object lies 100 bytes into it, hence chunk1100 with
    // size 20. No container path is set, so the name ends with the applet's own path.
    startup_state.appended_offset = 1000;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(calls.at(0), "LoadSample(1, \":::chunk1100:20*boom.wav?/apps/demo.qma\")");
}

TEST_F(Declared, FontFileAndPaletteArguments) {
    declare(DECLARED_FONT, 1, "Vera.ttf");
    // For a font this field supplies the third argument, 12. Its load_flags hold the engine number
    // in the low bits, so FONTFLAG_NOCACHE | 2 gives cache=0 and engine=2.
    last->transparency = 12;
    last->load_flags = FONTFLAG_NOCACHE | 2;
    declare(DECLARED_FILE, 2, "data.txt");
    auto *p = declare<qmDeclaredPalette>(DECLARED_PALETTE, 3, nullptr);
    p->palette = PALETTE_COLORS_FOLLOW;
    // Depth 1 means two colours, so just the first two entries of the colour array are passed.
    // Unlike the global alpha of an image, a transparent pen of -1 is passed on as it is.
    p->depth = 1;
    p->trans_pen = -1;
    p->colors[0] = 0xff0000;
    p->colors[1] = 0x00ff00;
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(calls.at(0), "OpenFont(1, \"Vera.ttf\", 12, {cache=0,engine=2})");
    EXPECT_EQ(calls.at(1), "OpenFile(2, \"data.txt\", 1005)");
    EXPECT_EQ(calls.at(2), "CreatePalette(3, {0=16711680,1=65280}, {depth=1,transparentpen=-1})");
}

TEST_F(Declared, MenuIconButtonAndKeyHandler) {
    auto *menu = declare<qmDeclaredMenu>(DECLARED_MENU, 1, nullptr);
    menu->name = static_cast<char *>(qmos_alloc(5, 0));
    std::strcpy(menu->name, "File");
    // The zero fill leaves the child's links null, which ends the menu tree there. In the expected
    // text, key 0 holds an entry's name and key 1 the table of its children; id appears only where
    // one was set.
    menu->child = static_cast<qmDeclaredMenu *>(qmos_alloc(sizeof(qmDeclaredMenu), 1));
    menu->child->name = static_cast<char *>(qmos_alloc(5, 0));
    std::strcpy(menu->child->name, "Quit");
    menu->child->id = static_cast<char *>(qmos_alloc(5, 0));
    std::strcpy(menu->child->id, "quit");
    auto *icon = declare<qmDeclaredIconEntry>(DECLARED_ICON, 2, nullptr);
    icon->kind = 3;
    icon->flags = 0x1 | 0x2;
    icon->brush = 5;
    icon->selected_brush = 6;
    auto *button = declare<qmDeclaredButton>(DECLARED_BUTTON, 3, nullptr);
    *button = {10, 20, 30, 40};
    declare(DECLARED_KEYDOWN, 4, "ESC");
    ASSERT_EQ(create(), 0);
    EXPECT_EQ(calls.at(0), "CreateMenu(1, {0={0=\"File\",1={0={0=\"Quit\",flags=0,id=\"quit\"}},flags=0}})");
    EXPECT_EQ(calls.at(1), "CreateIcon(2, {0={image=5,loadpalette=0,selimage=6,standard=1,type=3}})");
    EXPECT_EQ(calls.at(2), "CreateButton(3, 10, 20, 30, 40)");
    EXPECT_EQ(calls.at(3), "CreateKeyDown(4, \"ESC\")");
}

int hijack(qmVmState *) {
    calls.push_back("hijacked");
    return 0;
}

// What the script keeps under a command's name plays no part: the player calls its own commands.
TEST_F(Declared, TheScriptsGlobalsPlayNoPart) {
    // These go into the engine's globals while the recorders sit in the library records, so the
    // same names lead to different functions depending on where creation looks.
    for (const char *name : {"LoadBrush", "CreateButton", "CreateKeyDown", "CreateDisplay"})
        engine.add_command(name, hijack);
    declare_display(1);
    declare<qmDeclaredImage>(DECLARED_BRUSH, 1, "a.png");
    *declare<qmDeclaredButton>(DECLARED_BUTTON, 3, nullptr) = {10, 20, 30, 40};
    declare(DECLARED_KEYDOWN, 4, "ESC");
    ASSERT_EQ(create(), 0);
    // A command not called exactly once leaves an empty string in its place, so a mismatch shows
    // which one it was.
    const std::vector<std::string> made = {calls_of("LoadBrush").size() == 1 ? "LoadBrush" : "",
                                           calls_of("CreateButton").size() == 1 ? "CreateButton" : "",
                                           calls_of("CreateKeyDown").size() == 1 ? "CreateKeyDown" : "",
                                           calls_of("CreateDisplay").size() == 1 ? "CreateDisplay" : ""};
    EXPECT_EQ(made,
              (std::vector<std::string>{"LoadBrush", "CreateButton", "CreateKeyDown", "CreateDisplay"}));
    // hijack records a bare word without a parenthesis, which calls_of cannot match, so whole
    // entries are counted too.
    EXPECT_TRUE(calls_of("hijacked").empty() && std::count(calls.begin(), calls.end(), "hijacked") == 0);
}

TEST_F(Declared, AnOpenedDirectoryTakesItsTreeAndACatalogNamesItsFirstEntry) {
    auto *tree = static_cast<qmDirTreeNode *>(qmos_alloc(sizeof(qmDirTreeNode), 1));
    tree->name = static_cast<char *>(qmos_alloc(8, 0));
    std::strcpy(tree->name, "a.txt");
    // A declaration without a file name still passes a name argument: OpenDirectory receives an
    // empty string.
    declare(DECLARED_DIRECTORY, 1, nullptr);
    last->embedded = 1;
    last->payload = tree;
    qmDeclaredObject *dir = last;
    auto *ctree = static_cast<qmDirTreeNode *>(qmos_alloc(sizeof(qmDirTreeNode), 1));
    ctree->name = static_cast<char *>(qmos_alloc(16, 0));
    std::strcpy(ctree->name, "my.catalog");
    // With id 0 the catalog command gets no id argument at all; its first argument is the name of
    // the tree's first node.
    declare(DECLARED_CATALOG, 0, nullptr);
    last->payload = ctree;
    // the recording OpenDirectory does not take the tree: free it ourselves once creation has let go
    ASSERT_EQ(create(), 0);
    // the trees themselves go through the C-side slot (declared_tree), never through the option tables
    EXPECT_EQ(calls.at(0), "OpenDirectory(1, \"\", {__emptydir=0,recursive=1})");
    EXPECT_EQ(calls.at(1), "OpenCatalog(\"my.catalog\", {})");
    (void)dir;
    free_node_tree(tree);
}

// Both passes must succeed: nodebug suppresses the text but does not turn the warning into an
// error. The message is carried in the file name field.
TEST_F(Declared, WarningsPrintUnlessNodebug) {
    for (bool nodebug : {false, true}) {
        vm_nodebug = nodebug;
        declare(DECLARED_WARNING, 0, "old data");
        testing::internal::CaptureStdout();
        ASSERT_EQ(create(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, nodebug ? "" : "*** WARNING old data ***\n");
    }
}

TEST_F(Declared, AFailingCommandStopsCreationAtItsLine) {
    failing_name = "missing.png";
    declare<qmDeclaredImage>(DECLARED_BRUSH, 1, "ok.png", 3);
    declare<qmDeclaredImage>(DECLARED_BRUSH, 2, "missing.png", 7);
    declare(DECLARED_SAMPLE, 3, "s.wav", 9);
    EXPECT_EQ(create(), ERR_READFILE);
    EXPECT_EQ(get_error_line(), 7);
    EXPECT_EQ(calls_of("LoadBrush").size(), 1u);
    EXPECT_TRUE(calls_of("LoadSample").empty());
    EXPECT_TRUE(calls_of("CreateDisplay").empty());
    EXPECT_NE(applet.declared, nullptr) << "left for shutdown to free";
}

TEST_F(Declared, KindsWhoseLibraryIsMissingAreLeftOut) {
    qmh::Engine bare;
    // SetUp registered the recorders, so they have to be dropped again for the commands to be
    // absent. Creation then skips both objects and still returns 0.
    free_library_records(); // no library opened: no commands at all
    declare<qmDeclaredImage>(DECLARED_BRUSH, 1, "a.png");
    declare_display(2);
    EXPECT_EQ(create_declared_objects(&startup, bare.state(), &applet), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Declared, RequiredPluginsThatNoManagerKnowsFail) {
    declare(DECLARED_PLUGIN, 0, "parrot");
    // The two fields hold the required version, major 2 and minor 1, which the error text shows as
    // 2.1 after the completed file name.
    last->transparency = 2;
    last->load_flags = 1;
    EXPECT_EQ(create(), ERR_REQUIREPLUGIN);
    EXPECT_STREQ(get_error_string(), "parrot.qmp 2.1");
    EXPECT_TRUE(calls.empty());

    // The literal adds its own terminator to the written one, so the list ends in two zero bytes
    // and takes 9 bytes. memcpy is needed because strcpy would stop at the first zero.
    const char list[] = "owl.qmp\0";
    option_switches.require_plugins = static_cast<char *>(qmos_alloc(sizeof list, 0));
    std::memcpy(option_switches.require_plugins, list, sizeof list);
    // The parrot declaration is still in the list after the failure above. The error now names
    // owl.qmp, which shows that plug-ins from the switches are required before declared ones.
    EXPECT_EQ(create(), ERR_REQUIREPLUGIN);
    EXPECT_STREQ(get_error_string(), "owl.qmp");
}

// Plug-ins may install adapters only while the required plug-ins start: the window is open during each
// requirement and closed afterwards, also when a requirement fails.
TEST_F(Declared, AdaptersMayBeInstalledOnlyWhileRequiredPluginsStart) {
    // Static, because the services are plain function pointers and a lambda that captures cannot
    // become one.
    static bool window = false;
    static std::vector<bool> seen;
    seen.clear();
    // The services are global and must be put back before the test ends. The checks in between are
    // EXPECTs, which carry on after a failure; an ASSERT could return early and skip the restore.
    const qmDeclaredServices saved = declared_services;
    declared_services.adapter_window = [](int open) { window = open != 0; };
    declared_services.require_plugin = [](qmVmState *, const char *name, int, int, const qmDeclaredTagList *,
                                          int *) {
        seen.push_back(window);
        return std::strcmp(name, "bad") == 0 ? ERR_REQUIREPLUGIN : 0;
    };
    declare(DECLARED_PLUGIN, 0, "good");
    EXPECT_EQ(create(), 0);
    EXPECT_FALSE(window);
    // The good plug-in was released by the successful create, so this run requires only bad. That
    // makes two entries in seen, one per run.
    declare(DECLARED_PLUGIN, 0, "bad");
    EXPECT_EQ(create(), ERR_REQUIREPLUGIN);
    EXPECT_FALSE(window);
    declared_services = saved;
    EXPECT_EQ(seen, (std::vector<bool>{true, true}));
}

// The entry for a is skipped and OWL matches owl despite its case. $10 is read as hexadecimal 16,
// true as 1, and quotes keep the space in big bird. 12px is not a number, so it stays text; a null
// text marks a numeric value.
TEST(RequireTags, EntriesOfTheNamedPlugin) {
    qmDeclaredTagList tags{};
    ASSERT_EQ(
        parse_require_tags(" a [x=1] owl [ Size = $10 , name='big bird', on=true,raw=12px ] ", "OWL", &tags),
        0);
    ASSERT_EQ(tags.count, 4);
    EXPECT_STREQ(tags.tags[0].name, "Size");
    EXPECT_EQ(tags.tags[0].text, nullptr);
    EXPECT_EQ(tags.tags[0].number, 16);
    EXPECT_STREQ(tags.tags[1].text, "big bird");
    EXPECT_EQ(tags.tags[2].number, 1);
    EXPECT_STREQ(tags.tags[3].text, "12px");
    free_declared_tags(&tags);

    // A plug-in that is not mentioned, or an empty string, is no error: the result is success with
    // no tags.
    ASSERT_EQ(parse_require_tags("a[x=1]", "b", &tags), 0);
    EXPECT_EQ(tags.count, 0);
    ASSERT_EQ(parse_require_tags("", "b", &tags), 0);
}

// Each string breaks one rule, such as an absent bracket, equals sign, comma or plug-in name. The
// last one has a valid owl entry followed by a bare b, so parsing must go on past the entry it was
// asked for.
TEST(RequireTags, SyntaxErrors) {
    for (const char *bad : {"owl x=1]", "owl [1x=2]", "owl [x 2]", "owl [x='open]", "owl [x=1",
                            "owl [x=1 y=2]", "[x=1]", "owl [x=1] b"}) {
        qmDeclaredTagList tags{};
        EXPECT_EQ(parse_require_tags(bad, "owl", &tags), ERR_REQUIRETAGFMT) << bad;
        // Tags read before the error, such as x=1 in the unclosed list, are dropped again, so the
        // caller has nothing to free.
        EXPECT_EQ(tags.count, 0) << bad;
    }
}

TEST(DeclaredRecords, DefaultsAndVirtualNames) {
    // Left uninitialised on purpose, so that the values checked can only come from
    // display_config_init.
    qmDisplayConfig c;
    display_config_init(&c);
    EXPECT_STREQ(c.title, "Quillmere");
    EXPECT_EQ(c.width, 640);
    EXPECT_EQ(c.menu, -1);
    EXPECT_EQ(c.mode.mode, DISPMODE_WINDOWED);
    EXPECT_EQ(c.mode.backfill.color, 0xffffffffu);
    EXPECT_EQ(c.mode.backfill.x, POSITION_CENTER);

    qmStartupInfo s{};
    std::strcpy(s.applet_path, "/a.qma");
    qmDeclaredObject *o = new_declared_object(DECLARED_BRUSH, 1);
    o->file_name = static_cast<char *>(qmos_alloc(6, 0));
    std::strcpy(o->file_name, "b.png");
    o->data_offset = 5;
    o->data_size = 9;
    // A container path takes precedence over the applet's: the name ends in /other.qma, not
    // /a.qma. It points at a literal, so the object merely borrows it.
    o->container_path = "/other.qma";
    char name[VIRTUAL_NAME_SIZE];
    // This test has no fixture to reset the global, so it sets the base itself; 0 + 5 gives
    // chunk5.
    startup_state.appended_offset = 0;
    ASSERT_EQ(declared_object_chunk_name(&s, o, name, sizeof name), 1);
    EXPECT_STREQ(name, ":::chunk5:9*b.png?/other.qma");
    release_declared_object(o);
    EXPECT_STREQ(declared_command_name(DECLARED_DISPLAY), "CreateDisplay");
    // Warnings are handled without a command, so there is no name to return; a type number without
    // a command gives null as well.
    EXPECT_EQ(declared_command_name(DECLARED_WARNING), nullptr);
    EXPECT_EQ(declared_command_name(22), nullptr);
}

} // namespace
