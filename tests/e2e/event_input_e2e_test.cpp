// Input from the window system reaching applets on the built player under SDL's offscreen driver: the
// sdlinput plug-in, loaded from the player's Plugins directory, pushes SDL mouse and key events for the
// display's window and drives a virtual joystick, and the applet's display and button handlers and its
// labels print what reached them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "e2e/e2e_util.h"
#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

// Handlers shared by the applets: each prints its message's fields with DebugPrint; a right click on
// the display ends the script.
const std::string handlers = R"(.function on_display
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
INDEX_GET r3, r0, "id"
CALL r1, 3, 1
RETURN r0, 1, 0
.end
.function on_button
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
INDEX_GET r3, r0, "id"
INDEX_GET r4, r0, "x"
INDEX_GET r5, r0, "y"
INDEX_GET r6, r0, "width"
INDEX_GET r7, r0, "height"
CALL r1, 7, 1
RETURN r0, 1, 0
.end
.function on_key
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
INDEX_GET r3, r0, "key"
CALL r1, 3, 1
RETURN r0, 1, 0
.end
.function on_drop
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
INDEX_GET r3, r0, "numdropfiles"
INDEX_GET r4, r0, "dropfiles"
INDEX_GET r5, r4, 1
INDEX_GET r4, r4, 0
CALL r1, 5, 1
RETURN r0, 1, 0
.end
)" + std::string(e2e::on_position_function) +
                             std::string(e2e::on_end_function);

// The head of the main function.
const char main_head[] = ".function main\n.source \"@main.qws\"\n.line 1\n";

// WaitEvent() forever, then the handlers: the tail of every main function.
const std::string main_tail =
    "wait:\nGLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\nJUMP wait\nRETURN r0, 1, 0\n" + handlers + ".end\n";

// The applet's main function: the given code, then WaitEvent() forever, then the handlers.
std::string applet(const std::string &code) { return main_head + code + main_tail; }

// One pass of WaitEvent().
const std::string wait_event = "GLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\n";

// InstallEventHandler with a table of event names and the handler functions they call.
std::string install(const std::vector<std::pair<std::string, std::string>> &events) {
    std::string code = "GLOBAL_GET r0, \"installeventhandler\"\nTABLE_NEW r1, 0, 0\n";
    std::string closure;
    for (const auto &[event, function] : events) {
        if (function != closure) code += "MAKECLOSURE r2, " + function + "\n";
        closure = function;
        code += "INDEX_SET r1, \"" + event + "\", r2\n";
    }
    return code + "CALL r0, 2, 1\n";
}

// MakeButton(7, 0, 10, 20, 30, 40, {...}) with on_button for the given events.
std::string button7(const std::vector<std::string> &events) {
    std::string code = "GLOBAL_GET r0, \"makebutton\"\nLOADCONST r1, 7\nLOADCONST r2, 0\nLOADCONST r3, 10\n"
                       "LOADCONST r4, 20\nLOADCONST r5, 30\nLOADCONST r6, 40\nTABLE_NEW r7, 0, 0\n"
                       "MAKECLOSURE r8, on_button\n";
    for (const std::string &event : events) code += "INDEX_SET r7, \"" + event + "\", r8\n";
    return code + "CALL r0, 8, 1\n";
}

// The handlers for keys, with a right click ending the script.
const std::string keys_and_end = install({{"onkeydown", "on_key"}, {"onrightmousedown", "on_end"}});

// r0 = sdlinput.<command>(args...): a list of operands.
std::string input(const std::string &command, const std::string &args, int count) {
    std::string code = "GLOBAL_GET r0, \"sdlinput\"\nINDEX_GET r0, r0, \"" + command + "\"\n";
    size_t at = 0;
    for (int i = 1; i <= count; i++) {
        const size_t comma = args.find(',', at);
        code += "LOADCONST r" + std::to_string(i) + ", " + args.substr(at, comma - at) + "\n";
        at = comma == std::string::npos ? comma : comma + 1;
    }
    return code + "CALL r0, " + std::to_string(count + 1) + ", 1\n";
}

class EventInputE2E : public ::testing::Test, protected test_util::TempDir {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_dir("/tmp/qm-event-input-e2e-XXXXXX"));
        e2e::install_with_sdl_input(dir, QM_PLAYER_PATH);
    }
    void TearDown() override { remove_dir(); }

    test_util::Outcome run(const std::string &code) { return run_main(applet(code)); }

    // main: the whole main function; flags: the display's declared flags; labels: name and position;
    // scale: the scaled size of a scaled display.
    test_util::Outcome run_main(const std::string &main, unsigned flags = 0,
                                const std::vector<qmapplet::Label> &labels = {},
                                std::pair<int, int> scale = {0, 0}) {
        qmapplet::Applet a = test_util::main_applet(main);
        a.labels = labels;
        qmapplet::Declared d(DECLARED_DISPLAY, 1);
        d.display.width = 320;
        d.display.height = 240;
        d.display.flags |= flags;
        d.display.scale_width = scale.first;
        d.display.scale_height = scale.second;
        // at the origin: SDL's offscreen driver keeps no desktop-wide pointer position, so the pointer's
        // window position is also its desktop position
        d.display.x = 0;
        d.display.y = 0;
        a.declared.push_back(d);
        put("input.qma", qmapplet::build(a));
        return e2e::run_installed(dir, path("input.qma"));
    }

    // Button 7 with OnMouseOver and OnMouseOut; the pointer moves onto it and off it again, each move
    // followed by pass.
    test_util::Outcome over_and_out(const std::string &pass) {
        return run(install({{"onrightmousedown", "on_end"}}) + button7({"onmouseover", "onmouseout"}) +
                   input("move", "15,25", 2) + pass + input("move", "200,200", 2) + pass +
                   input("click", "5,5,3", 3));
    }
};

// InstallEventHandler({OnMouseDown, OnMouseUp, OnRightMouseDown = on_end, OnKeyDown}) and
// MakeButton(7, 0, 10, 20, 30, 40, {OnMouseDown, OnMouseUp}).
const std::string display_and_button =
    install({{"onmousedown", "on_display"},
             {"onmouseup", "on_display"},
             {"onrightmousedown", "on_end"},
             {"onkeydown", "on_key"}}) +
    button7({"onmousedown", "onmouseup"});

// A click inside the button reaches both the display's and the button's handlers, a click outside it
// only the display's; the button's table holds its id and rectangle. A key typed reaches OnKeyDown.
TEST_F(EventInputE2E, ClicksAndKeysReachDisplayAndButtonHandlers) {
    const test_util::Outcome r =
        run(display_and_button + input("click", "15,25", 2) + input("click", "100,100", 2) +
            input("key", "\"a\"", 1) + input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out,
              "OnMouseDown 1\nOnMouseDown 7 10 20 30 40\nOnMouseUp 1\nOnMouseUp 7 10 20 30 40\n"
              "OnMouseDown 1\nOnMouseUp 1\nOnKeyDown a\nOnRightMouseDown\n")
        << r;
}

// WaitLeftMouse returns after a click (pushed as one quick press and release) and drops what came
// meanwhile: the key "b" typed before the click never reaches OnKeyDown, the "c" typed after it does.
TEST_F(EventInputE2E, WaitLeftMouseReturnsAfterAClickAndDropsWhatCameMeanwhile) {
    const char wait[] = R"(GLOBAL_GET r0, "waitleftmouse"
CALL r0, 1, 1
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "clicked"
CALL r0, 2, 1
)";
    const test_util::Outcome r = run(keys_and_end + input("key", "\"b\"", 1) + input("click", "50,50", 2) +
                                     wait + input("key", "\"c\"", 1) + input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "clicked\nOnKeyDown c\nOnRightMouseDown\n") << r;
}

// A pixel-exact, z-ordered layer button on a layer of a brush with an alpha channel, and a simple button
// made later under all of it: clicks on pixels whose alpha is not 0 reach the layer button, clicks on
// clear pixels of the layer and beside it the simple button.
TEST_F(EventInputE2E, PixelExactZOrderedLayerButtonBeatsTheSimpleButtonBeneath) {
    const int w = 16, h = 12, lx = 40, ly = 50;
    // 4 x 3 cells, every other one clear; the others' alpha runs from 1 (opaque for the hit test) up
    auto alpha = [](int x, int y) { return (x / 4 + y / 3) % 2 ? 0 : 1 + (x * 29 + y * 13) % 255; };
    std::vector<uint32_t> pixels;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) pixels.push_back(uint32_t(alpha(x, y)) << 24 | 0x3366CCu);
    put("alpha.png", e2e::png_rgba(w, h, pixels));
    const std::string setup = install({{"onrightmousedown", "on_end"}}) + R"(GLOBAL_GET r0, "loadbrush"
LOADCONST r1, 1
LOADCONST r2, "alpha.png"
TABLE_NEW r3, 0, 0
INDEX_SET r3, "loadalpha", 1
CALL r0, 4, 1
GLOBAL_GET r0, "displaybrush"
LOADCONST r1, 1
LOADCONST r2, 40
LOADCONST r3, 50
CALL r0, 4, 1
GLOBAL_GET r0, "makebutton"
LOADCONST r1, 1
LOADCONST r2, 1
LOADCONST r3, 1
TABLE_NEW r4, 0, 0
INDEX_SET r4, "pixelexact", 1
INDEX_SET r4, "zorder", 1
TABLE_NEW r5, 0, 0
MAKECLOSURE r6, on_button
INDEX_SET r5, "onmousedown", r6
CALL r0, 6, 1
GLOBAL_GET r0, "makebutton"
LOADCONST r1, 2
LOADCONST r2, 0
LOADCONST r3, 20
LOADCONST r4, 30
LOADCONST r5, 100
LOADCONST r6, 80
TABLE_NEW r7, 0, 0
MAKECLOSURE r8, on_button
INDEX_SET r7, "onmousedown", r8
CALL r0, 8, 1
)";
    // layer-relative points: corners, cell edges, the faintest alpha, and beside the layer
    const std::pair<int, int> points[] = {{0, 0},  {3, 2},  {4, 0},  {4, 3},  {0, 3},  {15, 11}, {12, 9},
                                          {11, 8}, {7, 5},  {8, 6},  {-1, 0}, {0, -1},  {16, 5},  {5, 12}};
    std::string code = setup, expected;
    for (const auto &[x, y] : points) {
        code += input("click", std::to_string(lx + x) + "," + std::to_string(ly + y), 2);
        const bool on_layer = x >= 0 && y >= 0 && x < w && y < h && alpha(x, y) != 0;
        expected += on_layer ? "OnMouseDown 1 40 50 16 12\n" : "OnMouseDown 2 20 30 100 80\n";
    }
    code += input("click", "5,5,3", 3);
    const test_util::Outcome r = run_main(applet(code), 0x1000); // the display has layers on
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, expected + "OnRightMouseDown\n") << r;
}

// Counts the instructions of assembler text: every line that is no directive, comment or label.
int instructions(const std::string &text) {
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        line.erase(0, line.find_first_not_of(" \t"));
        if (line.empty() || line[0] == '.' || line[0] == ';' || line.back() == ':') continue;
        n++;
    }
    return n;
}

// r0 = DebugPrint(text).
std::string print(const std::string &text) {
    return "GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"" + text + "\"\nCALL r0, 2, 1\n";
}

// The head of a main function whose label code lies at its start, behind a jump over it to "start":
// each block, named by its label, returns from the Gosub. labels gets the labels' positions.
std::string label_blocks(const std::vector<std::pair<std::string, std::string>> &blocks,
                         std::vector<qmapplet::Label> &labels) {
    std::string main = main_head + std::string("JUMP start\n");
    for (const auto &[name, code] : blocks) {
        labels.push_back({name, instructions(main)});
        main += code + "RETURN r0, 0, 1\n";
    }
    return main;
}

// Label events jump Gosub-style out of WaitEvent: a click in CreateButton 3's rectangle to
// ONBUTTONCLICK3, with ONBUTTONCLICKALL on to ONBUTTONCLICKALL with GetEventCode 3, the Escape key to the
// key label "ESC"; the left Shift key never matches its label, and a click in a rectangle whose label
// the applet lacks stays an ordinary click for the display's handler.
TEST_F(EventInputE2E, ClicksAndKeysJumpToTheirLabels) {
    // the label code lies at the head of main, behind a jump over it; each block returns from the Gosub
    const std::vector<std::pair<std::string, std::string>> blocks = {
        {"ONBUTTONCLICK3", print("ONBUTTONCLICK3") +
                               "GLOBAL_GET r0, \"enableevent\"\nLOADCONST r1, 11\nLOADCONST r2, 0\nCALL r0, 3, 1\n" +
                               input("click", "30,40", 2)},
        {"ONBUTTONCLICKALL",
         "GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"ONBUTTONCLICKALL\"\nGLOBAL_GET r2, \"geteventcode\"\n"
         "CALL r2, 1, 2\nCALL r0, 3, 1\n"
         "GLOBAL_GET r0, \"disableevent\"\nLOADCONST r1, 11\nLOADCONST r2, 0\nCALL r0, 3, 1\n" +
             input("key", "\"LSHIFT\"", 1) + input("key", "\"ESC\"", 1)},
        {"ONKEYDOWN5", print("ONKEYDOWN5") + input("click", "5,5,3", 3)},
        {"ONKEYDOWN6", print("ONKEYDOWN6")},
    };
    std::vector<qmapplet::Label> labels;
    std::string main = label_blocks(blocks, labels);
    const std::string setup = "start:\n" +
                              install({{"onmousedown", "on_display"}, {"onrightmousedown", "on_end"}}) +
                              R"(GLOBAL_GET r0, "createbutton"
LOADCONST r1, 3
LOADCONST r2, 10
LOADCONST r3, 20
LOADCONST r4, 50
LOADCONST r5, 60
CALL r0, 6, 1
GLOBAL_GET r0, "createbutton"
LOADCONST r1, 4
LOADCONST r2, 100
LOADCONST r3, 100
LOADCONST r4, 150
LOADCONST r5, 150
CALL r0, 6, 1
GLOBAL_GET r0, "createkeydown"
LOADCONST r1, 5
LOADCONST r2, "ESC"
CALL r0, 3, 1
GLOBAL_GET r0, "createkeydown"
LOADCONST r1, 6
LOADCONST r2, "LSHIFT"
CALL r0, 3, 1
)";
    // the click without a label is served first: a label's click consumes every platform event before it
    main += setup + input("click", "120,120", 2) + wait_event + input("click", "12,22", 2) + main_tail;
    const test_util::Outcome r = run_main(main, 0, labels);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnMouseDown 1\nONBUTTONCLICK3\nONBUTTONCLICKALL 3\nONKEYDOWN5\nOnRightMouseDown\n") << r;
}

// A hover label jumps on every WaitEvent pass while the pointer rests in the rectangle, with
// ONBUTTONOVERALL on to that label with GetEventCode 4; WhileMouseOn serves the other events meanwhile
// and returns once it has served one, and at once when the pointer has left.
TEST_F(EventInputE2E, HoverLabelsJumpOnEveryPassAndWhileMouseOnLeaves) {
    const std::vector<std::pair<std::string, std::string>> blocks = {
        {"ONBUTTONOVER4", print("ONBUTTONOVER4")},
        {"ONBUTTONOVERALL", "GLOBAL_GET r0, \"debugprint\"\nLOADCONST r1, \"ONBUTTONOVERALL\"\n"
                            "GLOBAL_GET r2, \"geteventcode\"\nCALL r2, 1, 2\nCALL r0, 3, 1\n"},
    };
    std::vector<qmapplet::Label> labels;
    std::string main = label_blocks(blocks, labels);
    const std::string setup = "start:\n" + keys_and_end + R"(GLOBAL_GET r0, "createbutton"
LOADCONST r1, 4
LOADCONST r2, 10
LOADCONST r3, 20
LOADCONST r4, 50
LOADCONST r5, 60
CALL r0, 6, 1
)";
    const std::string while_on = "GLOBAL_GET r0, \"whilemouseon\"\nCALL r0, 1, 1\n";
    main += setup + input("move", "15,25", 2) + wait_event + wait_event +
            "GLOBAL_GET r0, \"enableevent\"\nLOADCONST r1, 13\nLOADCONST r2, 0\nCALL r0, 3, 1\n" + wait_event +
            input("key", "\"k\"", 1) + while_on + print("served") + input("move", "200,200", 2) + while_on +
            print("left") + input("click", "5,5,3", 3) + main_tail;
    const test_util::Outcome r = run_main(main, 0, labels);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "ONBUTTONOVER4\nONBUTTONOVER4\nONBUTTONOVERALL 4\nOnKeyDown k\nserved\nleft\nOnRightMouseDown\n")
        << r;
}

// InstallEventHandler switches the window's file drops with its ondropfile handler: names dropped while
// it is installed reach it in one message, a drop after its removal reaches nothing.
TEST_F(EventInputE2E, DroppedFilesReachTheDropHandlerWhileItIsInstalled) {
    const std::string install_drop =
        install({{"ondropfile", "on_drop"}, {"onrightmousedown", "on_end"}, {"onkeydown", "on_key"}});
    const char remove[] = R"(GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
INDEX_SET r1, "ondropfile", 0
CALL r0, 2, 1
)";
    const test_util::Outcome r =
        run(install_drop + input("drop", "\"a.txt\",\"b c.txt\"", 2) + wait_event + remove +
            input("drop", "\"x.txt\"", 1) + input("key", "\"k\"", 1) + input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnDropFile 2 a.txt b c.txt\nOnKeyDown k\nOnRightMouseDown\n") << r;
}

// IsKeyDown on the keys the window system reports: a held letter by its character, the left Shift key
// from the window's qualifiers and, with raw, from the raw key table; both clear once released.
TEST_F(EventInputE2E, IsKeyDownFollowsHeldKeysAndQualifiers) {
    // DebugPrint(IsKeyDown("a"), IsKeyDown("LSHIFT"), IsKeyDown("LSHIFT", True), IsKeyDown("RSHIFT"))
    const char report[] = R"(GLOBAL_GET r0, "debugprint"
GLOBAL_GET r1, "iskeydown"
LOADCONST r2, "a"
CALL r1, 2, 2
GLOBAL_GET r2, "iskeydown"
LOADCONST r3, "LSHIFT"
CALL r2, 2, 2
GLOBAL_GET r3, "iskeydown"
LOADCONST r4, "LSHIFT"
LOADCONST r5, 1
CALL r3, 3, 2
GLOBAL_GET r4, "iskeydown"
LOADCONST r5, "RSHIFT"
CALL r4, 2, 2
CALL r0, 5, 1
)";
    // each step ends with a key stroke whose OnKeyDown shows that the pump has taken what came before
    const test_util::Outcome r =
        run(keys_and_end + input("key", "\"LSHIFT\",1", 2) + input("key", "\"a\",1", 2) + wait_event + report +
            input("key", "\"LSHIFT\",0", 2) + input("key", "\"a\",0", 2) + input("key", "\"k\"", 1) + wait_event +
            report + input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnKeyDown a\n1 1 1 0\nOnKeyDown k\n0 0 0 0\nOnRightMouseDown\n") << r;
}

// DebugPrint(MouseX(), MouseY())
const char print_mouse[] = R"(GLOBAL_GET r0, "debugprint"
GLOBAL_GET r1, "mousex"
CALL r1, 1, 2
GLOBAL_GET r2, "mousey"
CALL r2, 1, 2
CALL r0, 3, 1
)";

// On a display scaled to twice its size the window's pixels are halved, truncated, for the button's
// hit test and for MouseX and MouseY.
TEST_F(EventInputE2E, ScaledDisplayHalvesWindowPositions) {
    std::string code = display_and_button + input("move", "51,63", 2) + print_mouse;
    // the button covers 10..39 x 20..59 of the picture, 20..79 x 40..119 of the window
    const std::pair<int, int> points[] = {{20, 40}, {19, 40}, {20, 39}, {79, 119}, {80, 119}, {79, 120}};
    std::string expected = "25 31\n";
    for (const auto &[x, y] : points) {
        code += input("click", std::to_string(x) + "," + std::to_string(y), 2);
        const bool hit = x >= 20 && x <= 79 && y >= 40 && y <= 119;
        expected += hit ? "OnMouseDown 1\nOnMouseDown 7 10 20 30 40\nOnMouseUp 1\nOnMouseUp 7 10 20 30 40\n"
                        : "OnMouseDown 1\nOnMouseUp 1\n";
    }
    code += input("click", "5,5,3", 3);
    const test_util::Outcome r = run_main(applet(code), 0x40, {}, {640, 480}); // automatic scaling
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, expected + "OnRightMouseDown\n") << r;
}

// A 320 x 240 picture auto-scaled into a 640 x 560 window that keeps its proportions is shown at 640 x 480
// between margins of 40 rows: the pointer at window pixel 51, 103 lies on the picture's pixel 25, 31 for
// MouseX and MouseY and for a file dropped there (before, the drop's position was halved with the
// margin in it: 25, 51).
TEST_F(EventInputE2E, PositionsOnALetterboxedDisplayLeaveTheMarginsOut) {
    const std::string code = install({{"ondropfile", "on_position"}, {"onrightmousedown", "on_end"}}) +
                             input("move", "51,103", 2) + print_mouse + input("drop", "\"a.txt\"", 1) +
                             wait_event + input("click", "5,5,3", 3);
    const test_util::Outcome r = run_main(applet(code), 0x40 | 0x8000, {}, {640, 560}); // auto, proportions
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "25 31\nOnDropFile 25 31\nOnRightMouseDown\n") << r;
}

// WaitKeyDown returns after a stroke of its key and WaitRightMouse after a right click; each drops what
// came meanwhile: the "b" before the stroke and the right click's own press never reach a handler.
TEST_F(EventInputE2E, WaitKeyDownAndWaitRightMouseReturnAndDropWhatCame) {
    const std::string wait_key = "GLOBAL_GET r0, \"waitkeydown\"\nLOADCONST r1, \"a\"\nCALL r0, 2, 1\n";
    const std::string wait_right = "GLOBAL_GET r0, \"waitrightmouse\"\nCALL r0, 1, 1\n";
    const test_util::Outcome r =
        run(keys_and_end + input("key", "\"b\"", 1) + input("key", "\"a\"", 1) + wait_key +
            print("key") + input("click", "50,50,3", 3) + wait_right + print("right") + input("key", "\"c\"", 1) +
            input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "key\nright\nOnKeyDown c\nOnRightMouseDown\n") << r;
}

// JoyDir and JoyFire read a virtual joystick that the plug-in attaches before the applet's first
// joystick query: the stick pushed up and right with buttons 1 and 3 down, then centred with its hat
// left and no button down.
TEST_F(EventInputE2E, JoystickDirectionAndButtonsReachTheApplet) {
    // r0 keeps the device number; every call goes above it
    auto joyset = [](int x, int y, int buttons, int hat) {
        return "GLOBAL_GET r1, \"sdlinput\"\nINDEX_GET r1, r1, \"joyset\"\nCOPY r2, r0\nLOADCONST r3, " +
               std::to_string(x) + "\nLOADCONST r4, " + std::to_string(y) + "\nLOADCONST r5, " +
               std::to_string(buttons) + "\nLOADCONST r6, " + std::to_string(hat) + "\nCALL r1, 6, 1\n";
    };
    // DebugPrint(JoyDir(n), JoyFire(n), JoyFire(n, 2), JoyFire(n, 3), JoyFire(n, 0))
    const char report[] = R"(GLOBAL_GET r1, "debugprint"
GLOBAL_GET r2, "joydir"
COPY r3, r0
CALL r2, 2, 2
GLOBAL_GET r3, "joyfire"
COPY r4, r0
CALL r3, 2, 2
GLOBAL_GET r4, "joyfire"
COPY r5, r0
LOADCONST r6, 2
CALL r4, 3, 2
GLOBAL_GET r5, "joyfire"
COPY r6, r0
LOADCONST r7, 3
CALL r5, 3, 2
GLOBAL_GET r6, "joyfire"
COPY r7, r0
LOADCONST r8, 0
CALL r6, 3, 2
CALL r1, 6, 1
)";
    const std::string code = std::string(R"(GLOBAL_GET r1, "sdlinput"
INDEX_GET r1, r1, "joyattach"
CALL r1, 1, 2
COPY r0, r1
GLOBAL_GET r1, "countjoysticks"
CALL r1, 1, 1
)") + joyset(32767, -32768, 5, 0) +
                             report + joyset(0, 0, 0, 8) + report + "GLOBAL_GET r1, \"end\"\nCALL r1, 1, 1\n";
    const test_util::Outcome r = run(code);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "1 1 0 1 5\n6 0 0 0 0\n") << r; // JOYUPRIGHT, then JOYLEFT from the hat
}

// Moving the pointer over the button and off it again gives its OnMouseOver, then its OnMouseOut.
TEST_F(EventInputE2E, PointerMovesGiveOverAndOut) {
    const test_util::Outcome r = over_and_out(wait_event);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnMouseOver 7 10 20 30 40\nOnMouseOut 7 10 20 30 40\nOnRightMouseDown\n") << r;
}

// The same with one CheckEvents after each move: CheckEvents drains the window system's queue itself
// instead of leaving the moves to the next pump of the line hook.
TEST_F(EventInputE2E, PointerMovesGiveOverAndOutWithCheckEvents) {
    const test_util::Outcome r = over_and_out("GLOBAL_GET r0, \"checkevents\"\nCALL r0, 1, 1\n");
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnMouseOver 7 10 20 30 40\nOnMouseOut 7 10 20 30 40\nOnRightMouseDown\n") << r;
}

} // namespace
