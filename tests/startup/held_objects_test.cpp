// What a command holds stays valid while script code runs inside it, with every library open: option
// and data tables are read raw, so an options table whose __index frees the objects 1 to 3 of every kind
// never runs it; and script code that a command runs (a progress function, a handler) cannot free what
// that command holds (1478), while the same free outside works.
#include <string>
#include <vector>

#include "engine/aux.h"
#include "events/event_loop.h"
#include "libraries_fixture.h"
#include "media/audio/audio.h"
#include "media/sound/sound.h"
#include "objects/brush.h"
#include "test_util/tempdir.h"

namespace {

using qmh::Result;

int g_trap_runs = 0;

// The calls a script's __index would make: free every object the fixture made, whatever holds it.
const char *const kFrees[] = {"freebrush",      "freebgpic",      "freesample", "closemusic",
                              "closefile",      "freemem",        "freepath",   "freepalette",
                              "freeclipregion", "freetextobject", "freesprite", "freeanim"};

void call_global(qmVmState *L, const char *name, std::initializer_list<double> args) {
    vm_push_string(L, name);
    vm_direct_get(L, VM_GLOBALS_INDEX);
    for (double a : args)
        vm_push_number(L, a);
    vm_protected_call(L, int(args.size()), 0, 0); // refusals and missing objects alike: go on
}

int trap_index(qmVmState *L) {
    g_trap_runs++;
    for (const char *name : kFrees)
        for (int id = 1; id <= 3; id++)
            call_global(L, name, {double(id)});
    for (int i = 0; i < 3; i++)
        call_global(L, "removelayer", {1});
    call_global(L, "closedisplay", {1});
    return 0;
}

// The FillMusicBuffer handler: nothing, or a "pcm" fill with the trapped table "fillopts".
bool g_fill_with_options = false;
int g_fill_code = -1;
int fill_handler(qmVmState *L) {
    if (!g_fill_with_options) return 0;
    vm_push_string(L, "fillmusicbuffer");
    vm_direct_get(L, VM_GLOBALS_INDEX);
    vm_push_string(L, "id");
    vm_direct_get(L, 1);
    vm_push_string(L, "pcm");
    vm_push_number(L, 2);
    vm_push_string(L, "fillopts");
    vm_direct_get(L, VM_GLOBALS_INDEX);
    g_fill_code = vm_protected_call(L, 4, 0, 0);
    return 0;
}

// ApplyPatch's progress function: closes one of the files the patch works on; a refusal ends it with
// that error, as a failing command ends a script's callback.
int g_progress_code = -1;
int closing_progress(qmVmState *L) {
    vm_push_string(L, "closefile");
    vm_direct_get(L, VM_GLOBALS_INDEX);
    vm_push_number(L, 1);
    g_progress_code = vm_protected_call(L, 1, 0, 0);
    if (g_progress_code) return g_progress_code;
    vm_push_number(L, 0);
    return 1;
}

class HeldObjects : public AllLibraries, public test_util::TempDir {
  protected:
    void SetUp() override {
        AllLibraries::SetUp();
        make_dir("/tmp/qm_held_XXXXXX");
        audio_use_device(0); // the mixer without a device
        audio_set_output_rate(48000);
        g_trap_runs = 0;
        g_fill_with_options = false;
        e.add_command("TrapIndex", trap_index);
        e.add_command("ClosingProgress", closing_progress);
        qmVmState *L = e.state();
        vm_push_command(L, fill_handler, 0);
        global_handler_slot(GLOBAL_FILL_MUSIC_BUFFER)->func_ref = ref_create(L, VM_REGISTRY_INDEX);
    }

    // The number of a constant, as the compiler would write it.
    std::string k(const char *name) {
        const char *text = nullptr;
        double number = 0;
        EXPECT_TRUE(find_constant(e.state(), name, &text, &number)) << name;
        return std::to_string(int64_t(number));
    }
    void TearDown() override {
        AllLibraries::TearDown();
        remove_dir();
    }
    // A file of the directory as a text constant.
    std::string file(const std::string &name) const { return "\"" + path(name) + "\""; }

    // The global `name`: a table holding the fields raw, whose __index is TrapIndex (or, with trap
    // false, none).
    void trapped(const std::string &name, const std::vector<std::pair<std::string, std::string>> &fields = {},
                 bool trap = true) {
        std::string s = ".function main\nTABLE_NEW r0, 0, 4\n";
        for (const auto &[key, value] : fields) {
            const bool index = key.find_first_not_of("0123456789") == std::string::npos;
            s += value[0] == '@' ? "GLOBAL_GET r5, \"" + value.substr(1) + "\"\n"
                                 : "LOADCONST r5, " + value + "\n";
            s += "INDEX_SET r0, " + (index ? key : "\"" + key + "\"") + ", r5\n";
        }
        if (trap)
            s += "TABLE_NEW r1, 0, 1\nGLOBAL_GET r5, \"trapindex\"\nINDEX_SET r1, \"__index\", r5\n"
                 "GLOBAL_GET r2, \"setmetatable\"\nCOPY r3, r0\nCOPY r4, r1\nCALL r2, 3, 1\n";
        s += "GLOBAL_SET r0, \"" + name + "\"\nRETURN r0, 1, 0\n.end\n";
        script_end_flag = false;
        const Result r = e.run(s);
        ASSERT_TRUE(r.ok()) << r;
    }

    // Objects 1 to 3 of every kind the trap frees, and three layers on display 1.
    void populate() {
        open_display(64, 48, true);
        trapped("none");
        std::vector<std::pair<std::string, std::string>> values;
        for (int i = 0; i < 16; i++)
            values.push_back({std::to_string(i), std::to_string(i * 5)});
        ASSERT_NO_FATAL_FAILURE(trapped("values", values, false));
        ASSERT_NO_FATAL_FAILURE(trapped("trappedvalues", values));
        for (int i = 1; i <= 3; i++) {
            ASSERT_EQ(code("CreateBrush", {i, 8, 8, 0x112233 * i}), 0);
            ASSERT_EQ(code("CreateBGPic", {i, 16, 16}), 0);
            ASSERT_EQ(code("CreateSample", {i, "@values", 8000}), 0);
            ASSERT_EQ(code("CreateMusic", {i, 8000, 1}), 0);
            ASSERT_EQ(code("OpenFile", {i, file("f" + std::to_string(i)), k("mode_write")}), 0);
            ASSERT_EQ(code("AllocMem", {i, 16}), 0);
            ASSERT_EQ(code("StartPath", {i}), 0);
            ASSERT_EQ(code("MoveTo", {i, 0, 0}), 0);
            ASSERT_EQ(code("LineTo", {i, 4, 4}), 0);
            ASSERT_EQ(code("CreatePalette", {i}), 0);
            ASSERT_EQ(code("CreateClipRegion", {i, k("box"), 0, 0, 4, 4}), 0);
            ASSERT_EQ(code("CreateTextObject", {i, "\"a\""}), 0);
            ASSERT_EQ(code("CreateSprite", {i, k("brush"), 1}), 0);
            ASSERT_EQ(code("CreateAnim", {i, 1, 4, 8, 2, 2}), 0);
            ASSERT_EQ(code("Box", {i * 4, 0, 4, 4, 0xFF0000}), 0);
        }
        ASSERT_EQ(trapped_count(), 0) << "making the objects ran nothing";
    }
    static int trapped_count() { return g_trap_runs; }
    static int brushes() {
        int n = 0;
        for (const qmBrush *b = brush_list; b; b = b->next)
            n += !b->pending_free;
        return n;
    }
};

// Every command that reads an option or data table, with a table whose __index would free the objects
// 1 to 3 of every kind: the __index never runs, and each call ends with its result or its own error.
TEST_F(HeldObjects, OptionAndDataTablesAreReadRaw) {
    ASSERT_NO_FATAL_FAILURE(populate());
    trapped("o");
    trapped("entry", {{"image", "1"}});
    trapped("entries", {{"0", "@entry"}});
    trapped("item", {{"id", "1"}});
    trapped("items", {{"0", "@item"}});
    trapped("var", {{"name", "\"x\""}});
    trapped("vars", {{"0", "@var"}});
    trapped("evalopts", {{"variables", "@vars"}});
    trapped("handlers", {{"onmousedown", "@trapindex"}});
    trapped("filter", {{"name", "\"blur\""}});
    trapped("filters", {{"0", "@filter"}});
    trapped("pcm", {{"0", "1"}, {"1", "2"}});
    trapped("fillopts", {{"data", "@pcm"}});
    trapped("fx", {{"type", "115"}, {"speed", "255"}});
    struct Case {
        std::string command;
        std::vector<AllLibraries::Arg> args;
    };
    const Case cases[] = {
        {"DisplayBrush", {1, 0, 0, "@o"}},
        {"DisplayBrushPart", {1, 0, 0, 0, 0, 4, 4, "@o"}},
        {"DisplayAnimFrame", {1, 0, 0, 1, "@o"}},
        {"DisplayTextObject", {1, 0, 0, "@o"}},
        {"DisplayBGPicPart", {1, 0, 0, 4, 4, 0, 0, "@o"}},
        {"DisplayBrushFX", {1, 0, 0, "@fx"}},
        {"DisplayBGPicPartFX", {1, 0, 0, 4, 4, "@fx"}},
        {"MoveLayer", {1, 0, 0, 4, 4, "@o"}},
        {"CopyBrush", {1, 7, "@o"}},
        {"Box", {0, 0, 4, 4, 0, "@o"}},
        {"TextOut", {0, 0, "\"a\"", "@o"}},
        {"SetLayerStyle", {1, "@o"}},
        {"SetLayerFilter", {1, "@filters"}},
        {"CopyLayer", {1, 2, "@o"}},
        {"MakeButton", {"nil", k("simplebutton"), 0, 0, 4, 4, "@o"}},
        {"MakeButton", {"nil", k("layerbutton"), 1, "@o", "@handlers"}},
        {"PathToBrush", {"nil", "@items"}},
        {"CreateIcon", {"nil", "@entries"}},
        {"CreateGradientBGPic", {"nil", k("linear"), 0, 0xFFFFFF, 16, 16, 0, "@o"}},
        {"CreateTextObject", {"nil", "\"b\"", "@o"}},
        {"SaveBrush", {1, file("b.png"), "@o"}},
        {"CreateSample", {"nil", "@trappedvalues", 8000}},
        {"PlaySample", {1, "@o"}},
        {"MixSample", {"nil", 100, 8000, 0, 1, "@o"}},
        {"InsertSample", {1, 2, 0, 0, "@o"}},
        {"PlayMusic", {2, "@o"}},
        {"PlaySubsong", {1, 1, "@o"}},
        {"CreateMusic", {"nil", 8000, 1}}, // its handler fills "pcm" with the table "fillopts"
        {"OpenDisplay", {1, "@o"}},
        {"ChangeDisplaySize", {64, 48, "@o"}},
        {"SetDisplayAttributes", {"@o"}},
        {"ChangeDisplayMode", {k("dispmode_windowed"), "@o"}},
        {"RefreshDisplay", {"@o"}},
        {"CreateDisplay", {"nil", "@o"}},
        {"InstallEventHandler", {"@o"}},
        {"PatternReplaceStr", {"\"abc\"", "\"b\"", "@o"}},
        {"Eval", {"\"1+x\"", "@evalopts"}},
        {"DeleteFile", {file("nothing"), "@o"}},
        {"CopyFile", {file("nothing"), file("out"), "@o"}},
        {"SetFileAttributes", {file("f1"), "@o"}},
        {"DisplayTransitionFX", {2, "@fx"}}, // last: the layers above are the first picture's
    };
    for (const Case &c : cases) {
        g_fill_with_options = c.command == "CreateMusic";
        g_fill_code = -1;
        const Result r = call(c.command, c.args);
        EXPECT_NE(r.code, -1) << c.command << ": the call was not made";
        EXPECT_EQ(trapped_count(), 0) << c.command << " ran the table's __index";
        if (g_fill_with_options) {
            EXPECT_EQ(g_fill_code, 0) << "FillMusicBuffer with a trapped table";
        }
    }
    EXPECT_EQ(brushes(), 3 + 2) << "nothing was freed (PathToBrush and CopyBrush made one each)";
}

// A progress function that closes a file ApplyPatch works on is refused (1478): the patch ends with that
// error, and the file is still there to close afterwards.
TEST_F(HeldObjects, ACallbackCannotCloseTheFilesItsCommandWorksOn) {
    put("src", std::string(300, 'a'));
    put("patch", std::string(300, 'b'));
    ASSERT_EQ(code("OpenFile", {1, file("src")}), 0);
    ASSERT_EQ(code("OpenFile", {2, file("patch")}), 0);
    ASSERT_EQ(code("OpenFile", {3, file("dst"), k("mode_write")}), 0);
    EXPECT_EQ(code("ApplyPatch", {1, 2, 3, "@closingprogress"}), ERR_NOCALLBACK);
    EXPECT_EQ(g_progress_code, ERR_NOCALLBACK);
    for (int id = 1; id <= 3; id++)
        EXPECT_EQ(code("CloseFile", {id}), 0) << id;
}

// A script's global under a command's name has no part in what the player calls for itself, and the
// refusal is only for script code inside a holder: the same frees outside work.
TEST_F(HeldObjects, OutsideACallbackTheObjectsGo) {
    ASSERT_NO_FATAL_FAILURE(populate());
    ASSERT_EQ(code("TrapIndex"), 0);
    EXPECT_EQ(brushes(), 0);
    EXPECT_EQ(sound_state.samples, nullptr);
    EXPECT_EQ(sound_state.musics, nullptr);
}

} // namespace
