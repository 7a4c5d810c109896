// Input from the window system reaching applets on the built player under SDL's offscreen driver: the
// sdlinput plug-in, loaded from the player's Plugins directory, pushes SDL mouse and key events for the
// display's window, and the applet's display and button handlers print their message tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qmapplet/qmapplet.h"
#include "startup/declared.h"
#include "test_util/applet.h"
#include "test_util/run_program.h"
#include "test_util/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Handlers shared by the applets: each prints its message's fields with DebugPrint; a right click on
// the display ends the script.
const char handlers[] = R"(.function on_display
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
.function on_end
.params 1
GLOBAL_GET r1, "debugprint"
INDEX_GET r2, r0, "action"
CALL r1, 2, 1
GLOBAL_GET r1, "end"
CALL r1, 1, 1
RETURN r0, 1, 0
.end
)";

// The applet's main function: the given code, then WaitEvent() forever, then the handlers.
std::string applet(const std::string &code) {
    return ".function main\n.source \"@main.qws\"\n.line 1\n" + code +
           "wait:\nGLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\nJUMP wait\nRETURN r0, 1, 0\n" + handlers +
           ".end\n";
}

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
        // the player loads the plug-ins of the Plugins directory beside it
        fs::copy_file(QM_PLAYER_PATH, path("QuillmerePlayer"));
        fs::create_directory(path("Plugins"));
        fs::copy_file(QM_SDL_INPUT, path("Plugins/sdlinput.qmp"));
    }
    void TearDown() override { remove_dir(); }

    test_util::Outcome run(const std::string &code) {
        qmapplet::Applet a = test_util::main_applet(applet(code));
        qmapplet::Declared d(DECLARED_DISPLAY, 1);
        d.display.width = 320;
        d.display.height = 240;
        // at the origin: SDL's offscreen driver keeps no desktop-wide pointer position, so the pointer's
        // window position is also its desktop position
        d.display.x = 0;
        d.display.y = 0;
        a.declared.push_back(d);
        put("input.qma", qmapplet::build(a));
        return test_util::run_program(path("QuillmerePlayer"), {"-QUIET", "-PRINTERROR", path("input.qma")}, dir,
                                      {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy"});
    }
};

// InstallEventHandler({OnMouseDown, OnMouseUp, OnRightMouseDown = on_end, OnKeyDown}) and
// MakeButton(7, 0, 10, 20, 30, 40, {OnMouseDown, OnMouseUp}).
const char display_and_button[] = R"(GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
MAKECLOSURE r2, on_display
INDEX_SET r1, "onmousedown", r2
INDEX_SET r1, "onmouseup", r2
MAKECLOSURE r2, on_end
INDEX_SET r1, "onrightmousedown", r2
MAKECLOSURE r2, on_key
INDEX_SET r1, "onkeydown", r2
CALL r0, 2, 1
GLOBAL_GET r0, "makebutton"
LOADCONST r1, 7
LOADCONST r2, 0
LOADCONST r3, 10
LOADCONST r4, 20
LOADCONST r5, 30
LOADCONST r6, 40
TABLE_NEW r7, 0, 0
MAKECLOSURE r8, on_button
INDEX_SET r7, "onmousedown", r8
INDEX_SET r7, "onmouseup", r8
CALL r0, 8, 1
)";

// A click inside the button reaches both the display's and the button's handlers, a click outside it
// only the display's; the button's table holds its id and rectangle. A key typed reaches OnKeyDown.
TEST_F(EventInputE2E, ClicksAndKeysReachDisplayAndButtonHandlers) {
    const test_util::Outcome r =
        run(std::string(display_and_button) + input("click", "15,25", 2) + input("click", "100,100", 2) +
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
    const char install[] = R"(GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
MAKECLOSURE r2, on_key
INDEX_SET r1, "onkeydown", r2
MAKECLOSURE r2, on_end
INDEX_SET r1, "onrightmousedown", r2
CALL r0, 2, 1
)";
    const char wait[] = R"(GLOBAL_GET r0, "waitleftmouse"
CALL r0, 1, 1
GLOBAL_GET r0, "debugprint"
LOADCONST r1, "clicked"
CALL r0, 2, 1
)";
    const test_util::Outcome r = run(std::string(install) + input("key", "\"b\"", 1) + input("click", "50,50", 2) +
                                     wait + input("key", "\"c\"", 1) + input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "clicked\nOnKeyDown c\nOnRightMouseDown\n") << r;
}

// Moving the pointer over the button and off it again gives its OnMouseOver, then its OnMouseOut.
TEST_F(EventInputE2E, PointerMovesGiveOverAndOut) {
    const char button[] = R"(GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
MAKECLOSURE r2, on_end
INDEX_SET r1, "onrightmousedown", r2
CALL r0, 2, 1
GLOBAL_GET r0, "makebutton"
LOADCONST r1, 7
LOADCONST r2, 0
LOADCONST r3, 10
LOADCONST r4, 20
LOADCONST r5, 30
LOADCONST r6, 40
TABLE_NEW r7, 0, 0
MAKECLOSURE r8, on_button
INDEX_SET r7, "onmouseover", r8
INDEX_SET r7, "onmouseout", r8
CALL r0, 8, 1
)";
    const char pass[] = "GLOBAL_GET r0, \"waitevent\"\nCALL r0, 1, 1\n";
    const test_util::Outcome r = run(std::string(button) + input("move", "15,25", 2) + pass +
                                     input("move", "200,200", 2) + pass + input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnMouseOver 7 10 20 30 40\nOnMouseOut 7 10 20 30 40\nOnRightMouseDown\n") << r;
}

// The same with one CheckEvents after each move: CheckEvents drains the window system's queue itself
// instead of leaving the moves to the next pump of the line hook.
TEST_F(EventInputE2E, PointerMovesGiveOverAndOutWithCheckEvents) {
    const char button[] = R"(GLOBAL_GET r0, "installeventhandler"
TABLE_NEW r1, 0, 0
MAKECLOSURE r2, on_end
INDEX_SET r1, "onrightmousedown", r2
CALL r0, 2, 1
GLOBAL_GET r0, "makebutton"
LOADCONST r1, 7
LOADCONST r2, 0
LOADCONST r3, 10
LOADCONST r4, 20
LOADCONST r5, 30
LOADCONST r6, 40
TABLE_NEW r7, 0, 0
MAKECLOSURE r8, on_button
INDEX_SET r7, "onmouseover", r8
INDEX_SET r7, "onmouseout", r8
CALL r0, 8, 1
)";
    const char pass[] = "GLOBAL_GET r0, \"checkevents\"\nCALL r0, 1, 1\n";
    const test_util::Outcome r = run(std::string(button) + input("move", "15,25", 2) + pass +
                                     input("move", "200,200", 2) + pass + input("click", "5,5,3", 3));
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "OnMouseOver 7 10 20 30 40\nOnMouseOut 7 10 20 30 40\nOnRightMouseDown\n") << r;
}

} // namespace
