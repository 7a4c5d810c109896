// Asynchronous moves on a display with layers, in a whole applet under SDL's offscreen driver: the move
// follows its own layer while the script inserts or removes layers below it, for each kind of moved
// object, and a move whose layer goes with its picture ends at its next step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/captured_applet.h"
#include "e2e/scaled_fixture.h"

namespace move_async_layers_e2e {
namespace {

using e2e::qasm_call;
using scaled_e2e::lines;

constexpr int OBJ_BRUSH = 3, OBJ_LAYER = 22, ATTRXPOS = 7, ATTRYPOS = 8;

// name(args...) with its first result printed on a line of its own
std::string printed(const std::string &name, const std::vector<std::string> &args) {
    std::string call = qasm_call(name, args);
    call.replace(call.rfind(", 1\n"), 4, ", 2\n");
    return call + "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
}

// x and y of layer n, a line each
std::string print_layer(int n) {
    const std::string layer = std::to_string(OBJ_LAYER), id = std::to_string(n);
    return printed("getattribute", {layer, id, std::to_string(ATTRXPOS)}) +
           printed("getattribute", {layer, id, std::to_string(ATTRYPOS)});
}

// The async move from 0, 0 to 400, 0 at 5 pixels a step (an anim changing its frame at every step), its
// handle kept in the global "move" (a command's own stack reuses the registers above its arguments).
std::string start_move(const std::string &command, const std::string &object) {
    return "GLOBAL_GET r0, \"" + command + "\"\nLOADCONST r1, " + object +
           "\nLOADCONST r2, 0\nLOADCONST r3, 0\nLOADCONST r4, 400\nLOADCONST r5, 0\nTABLE_NEW r6, 0, 0\n"
           "INDEX_SET r6, \"speed\", 5\nINDEX_SET r6, \"animspeed\", 0\nINDEX_SET r6, \"async\", 1\n"
           "CALL r0, 7, 2\nGLOBAL_SET r0, \"move\"\n";
}

// AsyncDrawFrame(move), n times; with print, the last answer is printed.
std::string frames(int n, bool print = false) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += "GLOBAL_GET r0, \"asyncdrawframe\"\nGLOBAL_GET r1, \"move\"\nCALL r0, 2, " +
             std::string(print ? "2" : "1") + "\n";
    if (print) s += "GLOBAL_GET r1, \"debugprint\"\nCOPY r2, r0\nCALL r1, 2, 1\n";
    return s;
}

class MoveAsyncLayers : public ::testing::Test, protected e2e::CapturedApplet {
  protected:
    void SetUp() override { make_dir("/tmp/qm-moveasync-e2e-XXXXXX"); }
    void TearDown() override { remove_dir(); }
};

// Two layers of brush 9 (at 300, 200 and 300, 100) lie below the moved object's layer; after two steps
// the script inserts a layer of brush 4 at the back, or removes the back layer, and steps twenty times
// more. The moved layer goes on 100 pixels along its way, and the other layers stay where they were
// (before, a move that cycles frames took the layer at the place its own layer had at the start: after
// the insert the layer of brush 9 at 300, 100 went along the path, and after the removal nothing moved).
TEST_F(MoveAsyncLayers, TheMoveFollowsItsLayerWhenLayersBelowComeAndGo) {
    struct Kind {
        const char *command, *object;
    } kinds[] = {{"moveanim", "3"}, {"movebrush", "1"}, {"movetextobject", "5"}, {"movelayer", "3"}};
    std::string code = qasm_call("enablelayers", {}) + qasm_call("createbrush", {"1", "8", "8", "0xFF0000"}) +
                       qasm_call("createbrush", {"4", "8", "8", "0x0000FF"}) +
                       qasm_call("createbrush", {"6", "8", "8", "0xFFFF00"}) +
                       qasm_call("createbrush", {"9", "8", "8", "0x00FF00"}) +
                       qasm_call("createbrush", {"100", "24", "8", "0xFF00FF"}) +
                       qasm_call("createanim", {"3", "100", "8", "8", "3", "3"}) +
                       qasm_call("createtextobject", {"5", "\"Hi\""});
    for (const Kind &k : kinds)
        for (const bool insert : {true, false}) {
            code += qasm_call("displaybrush", {"9", "300", "200"}) +
                    qasm_call("displaybrush", {"9", "300", "100"});
            if (std::string(k.command) == "movelayer") code += qasm_call("displaybrush", {"6", "0", "0"});
            code += start_move(k.command, k.object) + frames(2) + print_layer(3);
            code += insert ? qasm_call("insertlayer", {"1", std::to_string(OBJ_BRUSH), "4", "500", "400"})
                           : qasm_call("removelayer", {"1"});
            code += frames(20);
            for (int n = 1; n <= (insert ? 4 : 2); n++)
                code += print_layer(n);
            code += "GLOBAL_GET r0, \"cancelasyncdraw\"\nGLOBAL_GET r1, \"move\"\nCALL r0, 2, 1\n" +
                    qasm_call("removelayers", {});
        }
    const test_util::Outcome r = run(code, 640, 480);
    ASSERT_EQ(r.status, 0) << r;
    const std::vector<std::string> out = lines(r.out);
    size_t at = 0;
    for (const Kind &k : kinds)
        for (const bool insert : {true, false}) {
            SCOPED_TRACE(std::string(k.command) + (insert ? " insert" : " remove"));
            ASSERT_LE(at + 2 + (insert ? 8 : 4), out.size()) << r;
            const int x = std::stoi(out[at]), y = std::stoi(out[at + 1]);
            at += 2;
            std::vector<std::string> want;
            if (insert) want = {"500", "400", "300", "200"};
            want.insert(want.end(), {"300", "100", std::to_string(x + 100), std::to_string(y)});
            const std::vector<std::string> got(out.begin() + long(at), out.begin() + long(at + want.size()));
            EXPECT_EQ(got, want);
            at += want.size();
        }
    EXPECT_EQ(at, out.size()) << r;
}

// The picture that holds the moved layer goes: the script shows another picture and frees the first,
// whose layers go with it. The next step ends the move, so that the step after it answers True (the
// end; before, the move went on with no layer to show), and the picture now shown keeps its layer.
TEST_F(MoveAsyncLayers, AMoveWhoseLayerWentWithItsPictureEndsAtItsNextStep) {
    const std::string code =
        qasm_call("enablelayers", {}) + qasm_call("createbgpic", {"10", "640", "480", "0x000000"}) +
        qasm_call("createbgpic", {"11", "640", "480", "0x000000"}) + qasm_call("displaybgpic", {"10"}) +
        qasm_call("createbrush", {"1", "8", "8", "0xFF0000"}) +
        qasm_call("createbrush", {"9", "8", "8", "0x00FF00"}) + start_move("movebrush", "1") +
        frames(2, true) + qasm_call("displaybgpic", {"11"}) + qasm_call("displaybrush", {"9", "300", "200"}) +
        qasm_call("freebgpic", {"10"}) + frames(1, true) + frames(1, true) + print_layer(1);
    const test_util::Outcome r = run(code, 640, 480);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"false", "false", "true", "300", "200"})) << r;
}

} // namespace
} // namespace move_async_layers_e2e
