// Memory made from a pointer stays inside what the player knows, in one run of the player (built with
// the sanitizers in CI): the handle of a live object of every kind made with a Nil id, and a pointer
// moved from it, are refused as memory; a pointer moved from a live block stays that block's, bounded by
// it inside it and refused outside it. Once the object or block is freed its memory is the allocator's
// again, which may hand it to a plug-in at once, so its addresses are taken on trust as any other
// (never read here); the freed handle is still refused where a handle is wanted.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "qmapplet/qmapplet.h"
#include "test_util/applet.h"
#include "test_util/applet_calls.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

using test_util::Arg;
using test_util::Call;
using test_util::emit;

constexpr int BRUSH = 3, BOX = 14, POINTER = 36, MODE_WRITE = 1006;

Arg global(const char *name) {
    return Arg::raw(std::string("GLOBAL_GET %r, \"") + name + "\"");
}

// The call's first result into the global of that name.
std::string keep(const char *name, const Call &c) {
    std::string s = "GLOBAL_GET r1, " + test_util::quoted(c.command) + "\n";
    int r = 2;
    for (const Arg &a : c.args)
        s += test_util::registers(a.code, r++) + "\n";
    return s + "CALL r1, " + std::to_string(c.args.size() + 1) + ", 2\nGLOBAL_SET r1, \"" + name + "\"\n";
}

// An object made with a Nil id (the first argument, left out here) and the command that frees it.
struct Kind {
    const char *label;
    Call make;
    const char *free;
};

std::vector<Kind> kinds() {
    std::string values = "TABLE_NEW %r, 0, 0";
    for (int i = 0; i < 16; i++)
        values += "\nINDEX_SET %r, " + std::to_string(i) + ", " + std::to_string(i * 8 - 64);
    const Arg handlers =
        Arg::raw("TABLE_NEW %r, 0, 0\nGLOBAL_GET %n, \"debugprint\"\nINDEX_SET %r, \"onmousedown\", %n");
    const Arg colours = Arg::raw("TABLE_NEW %r, 0, 0\nINDEX_SET %r, 0, 16711680\nINDEX_SET %r, 1, 255");
    const Arg entries = Arg::raw("TABLE_NEW %r, 0, 0\nTABLE_NEW %n, 0, 0\nINDEX_SET %n, \"image\", 1\n"
                                 "INDEX_SET %r, 0, %n");
    return {
        {"brush", {"createbrush", {8, 8}}, "freebrush"},
        {"picture", {"createbgpic", {8, 8}}, "freebgpic"},
        {"anim", {"createanim", {1, 8, 8, 1, 1}}, "freeanim"},
        {"sample", {"createsample", {Arg::raw(values), 8000}}, "freesample"},
        {"palette", {"createpalette", {colours}}, "freepalette"},
        {"path", {"startpath", {}}, "freepath"},
        {"text object", {"createtextobject", {"\"text\""}}, "freetextobject"},
        {"sprite", {"createsprite", {BRUSH, 1}}, "freesprite"},
        {"memory block", {"allocmem", {16}}, "freemem"},
        {"file", {"openfile", {"\"file.txt\"", MODE_WRITE}}, "closefile"},
        {"directory", {"opendirectory", {"\".\""}}, "closedirectory"},
        {"display", {"createdisplay", {}}, "freedisplay"},
        {"server", {"createserver", {}}, "closeserver"},
        {"udp object", {"createudpobject", {}}, "closeudpobject"},
        {"interval", {"setinterval", {global("debugprint"), 100000}}, "clearinterval"},
        {"time-out", {"settimeout", {global("debugprint"), 100000}}, "cleartimeout"},
        {"timer", {"starttimer", {}}, "stoptimer"},
        {"clip region", {"createclipregion", {BOX, 0, 0, 8, 8}}, "freeclipregion"},
        {"icon", {"createicon", {entries}}, "freeicon"},
        {"pointer", {"createpointer", {POINTER, 0}}, "freepointer"},
        {"font", {"openfont", {"\"topaz\"", 8}}, "closefont"},
        {"button", {"makebutton", {0, 0, 0, 8, 8, handlers}}, "deletebutton"},
    };
}

// AllocMemFromPointer(id, the global, 16), caught. A pointer inside block id would be refused: making the
// new block frees the old one first.
std::string try_memory(int id, const char *global_name, const std::string &label) {
    return emit({"allocmemfrompointer", {id, global(global_name), 16}}, label.c_str());
}

// Rows of a block's pointers: each label and the code it must answer.
const std::vector<std::pair<std::string, int>> &block_rows() {
    static const std::vector<std::pair<std::string, int>> rows = {
        {"one past the end", 1055},
        {"64 before the start", 1055},
        {"far past the end", 1055},
        {"moved inside", 0},
        {"moved inside, its last byte", 0},
        {"moved inside, past the block", 1146},
        {"moved back inside", 0},
        {"moved back inside, past the block", 1146},
        {"freed", 0},
        {"freed, moved inside", 0},
        {"moved after the free", 0},
        {"far past the end after the free", 0},
        {"inside after the free", 1146},
    };
    return rows;
}

std::string block_code() {
    std::string s = emit({"allocmem", {2, 16}}) + emit({"fillmem", {2, 0x41, 16}}) +
                    keep("p", {"getmempointer", {2}}) + keep("last", {"increasepointer", {global("p"), 16}}) +
                    keep("before", {"decreasepointer", {global("p"), 64}}) +
                    keep("far", {"increasepointer", {global("p"), 100000}}) +
                    keep("inside", {"increasepointer", {global("p"), 8}}) +
                    keep("back", {"decreasepointer", {global("last"), 2}});
    s += emit({"allocmemfrompointer", {3, global("last"), 4}}, "one past the end");
    s += emit({"allocmemfrompointer", {3, global("before"), 4}}, "64 before the start");
    s += emit({"allocmemfrompointer", {3, global("far"), 4}}, "far past the end");
    s += emit({"allocmemfrompointer", {3, global("inside"), 100}}, "moved inside");
    s += emit({"peek", {3, 7, 7}}, "moved inside, its last byte");
    s += emit({"peek", {3, 8, 7}}, "moved inside, past the block");
    s += emit({"allocmemfrompointer", {4, global("back"), 0}}, "moved back inside");
    s += emit({"peek", {4, 2, 7}}, "moved back inside, past the block");
    s += emit({"freemem", {2}});
    s += emit({"allocmemfrompointer", {5, global("p"), 4}}, "freed");
    s += emit({"allocmemfrompointer", {5, global("inside"), 4}}, "freed, moved inside");
    s += keep("moved", {"increasepointer", {global("p"), 4}});
    s += emit({"allocmemfrompointer", {5, global("moved"), 4}}, "moved after the free");
    s += emit({"allocmemfrompointer", {5, global("far"), 4}}, "far past the end after the free");
    s += emit({"peek", {3, 0, 7}}, "inside after the free");
    return s;
}

class FreedPointersE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-freed-pointers-XXXXXX"));
        ASSERT_TRUE(std::filesystem::exists(test_util::player_path())) << "build QuillmerePlayer first";
    }
    void TearDown() override { remove_dir(); }
};

TEST_F(FreedPointersE2E, HandlesAndMovedPointersStayInsideWhatThePlayerKnows) {
    std::string code = ".function main\n.source \"@main.qws\"\n.line 1\n" + emit({"createbrush", {1, 8, 8}});
    for (const Kind &k : kinds()) {
        Call make = k.make;
        make.args.insert(make.args.begin(), Arg::raw("CLEAR %r, %r"));
        code += keep("h", make) + keep("d", {"increasepointer", {global("h"), 8}});
        code += try_memory(9, "h", std::string(k.label) + " live");
        code += try_memory(9, "d", std::string(k.label) + " live, moved");
        code += emit({k.free, {global("h")}});
        code += try_memory(9, "h", std::string(k.label) + " freed");
        code += try_memory(10, "d", std::string(k.label) + " freed, moved");
        code += emit({k.free, {global("h")}}, (std::string(k.label) + " freed, as a handle").c_str());
    }
    code += block_code() + "RETURN r0, 1, 0\n.end\n";
    put("freed.qma", qmapplet::build(test_util::main_applet(code)));
    const test_util::Outcome r =
        test_util::run_program(test_util::player_path(), {"-QUIET", "-PRINTERROR", path("freed.qma")}, dir,
                               {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"});
    EXPECT_EQ(r.status, 0) << r;
    const std::map<std::string, int> codes = test_util::caught_codes(r.out);
    auto expect = [&](const std::string &label, int want) {
        const auto it = codes.find(label);
        if (it == codes.end())
            ADD_FAILURE() << label << ": no code printed";
        else
            EXPECT_EQ(it->second, want) << label;
    };
    for (const Kind &k : kinds()) {
        for (const char *when : {" live", " live, moved"})
            expect(k.label + std::string(when), 1055);
        for (const char *when : {" freed", " freed, moved"})
            expect(k.label + std::string(when), 0);
        const auto again = codes.find(k.label + std::string(" freed, as a handle"));
        EXPECT_TRUE(again != codes.end() && again->second != 0)
            << k.label << ": a freed handle taken as a live one";
    }
    for (const auto &[label, want] : block_rows())
        expect(label, want);
}

} // namespace
