// The draw state through its commands: start values, the form and fill styles with their clamps and
// errors, and the line width.
#include "draw_fixture.h"

using qmh::N;

namespace {

using DrawState = DrawTest;

// Runs on the state that SetUp leaves after opening the brush and draw libraries; no brush is
// selected, so the getters need no output.
TEST_F(DrawState, GettersAfterStartUp) {
    const qmh::Result fill = call("GetFillStyle");
    ASSERT_TRUE(fill.ok());
    EXPECT_EQ(fill.values[0], N(FILL_NONE));
    EXPECT_EQ(call("GetFormStyle").values, std::vector<qmh::Value>{N(1)});
    EXPECT_EQ(call("GetLineWidth").values[0], N(1));
    // GetFillStyle's second result is a table, so a script digs out the field: CALL with 3 keeps
    // two results in r0 and r1, and RETURN r2, 2 hands back one value.
    EXPECT_EQ(e.run(".function main\nGLOBAL_GET r0, \"getfillstyle\"\nCALL r0, 1, 3\n"
                    "INDEX_GET r2, r1, \"thickness\"\nRETURN r2, 2, 0\n.end\n")
                  .values[0],
              N(1));
}

// SetFormStyle(args) then one field of GetFormStyle's table.
struct FormCase {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> table; // given as the second argument when not empty
    int code;
    // Expected first result of GetFormStyle. Bit 1 stays set beside a flag, so style 32 reads back
    // as 33 and 64 as 65.
    int style;
    // Null ends the row after the code check, so its style and value are then not compared.
    const char *field;
    double value;
};

TEST_F(DrawState, SetFormStyle) {
    // Out-of-range sizes move to the nearest bound (border 100 becomes 64, shadow 0 becomes 1),
    // while an unknown direction such as 9 falls back to 3. The shadow colour's start value is
    // 0x80000000 read as a signed 32-bit number.
    const FormCase cases[] = {
        {{"32"}, {}, 0, 33, "shadowcolor", -2147483648.0},
        {{"32"}, {}, 0, 33, "shadowsize", 4},
        {{"32"}, {}, 0, 33, "shadowdir", 3},
        {{"64", "0xFF0000", "100"}, {}, 0, 65, "bordersize", 64},
        {{"32", "0", "0"}, {}, 0, 33, "shadowsize", 1},
        {{"32"}, {{"shadowdir", "9"}}, 0, 33, "shadowdir", 3},
        {{"16", "5"}, {}, ERR_TOOMANYARGS, 1, nullptr, 0},
    };
    for (const FormCase &c : cases) {
        SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()) + " arguments");
        // Form flags add up across calls, so without the reset a row would inherit the flags and
        // sizes of the one before.
        draw_state_reset();
        const qmh::Result r = c.table.empty() ? command("SetFormStyle", c.args)
                                              : table_command("SetFormStyle", c.args, c.table);
        EXPECT_EQ(r.code, c.code);
        if (!c.field) continue;
        std::string s =
            ".function main\nGLOBAL_GET r0, \"getformstyle\"\nCALL r0, 1, 3\nINDEX_GET r2, r1, \"";
        // RETURN takes consecutive registers, so the field is copied over the table in r1 to leave
        // style and value side by side.
        s += std::string(c.field) + "\"\nCOPY r1, r2\nRETURN r0, 3, 0\n.end\n";
        const qmh::Result g = e.run(s);
        ASSERT_TRUE(g.ok());
        EXPECT_EQ(g.values[0], N(c.style));
        EXPECT_EQ(g.values[1], N(c.value));
    }
    // NORMAL clears every other bit at once
    ASSERT_TRUE(command("SetFormStyle", {"16"}).ok());
    ASSERT_TRUE(command("SetFormStyle", {"64"}).ok());
    ASSERT_TRUE(command("SetFormStyle", {"1"}).ok());
    EXPECT_EQ(call("GetFormStyle").values, std::vector<qmh::Value>{N(1)});
}

TEST_F(DrawState, FillStylesAndLineWidth) {
    // A thickness of 0 is accepted here and the line width reads 1, whereas SetLineWidth refuses 0
    // below.
    ASSERT_TRUE(command("SetFillStyle", {"0", "0"}).ok());
    EXPECT_EQ(call("GetLineWidth").values[0], N(1));
    // style 1 of a gradient is LINEAR at 90 degrees
    ASSERT_TRUE(command("SetFillStyle", {"2", "1", "0xFF0000", "0x0000FF"}).ok());
    EXPECT_EQ(draw_state.gradient.style, GRADIENT_LINEAR);
    EXPECT_EQ(draw_state.gradient.angle, 90);
    const qmh::Result g = e.run(".function main\nGLOBAL_GET r0, \"getfillstyle\"\nCALL r0, 1, 3\n"
                                "INDEX_GET r2, r1, \"type\"\nCOPY r1, r2\nRETURN r0, 3, 0\n.end\n");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g.values[0], N(FILL_GRADIENT));
    EXPECT_EQ(g.values[1], N(GRADIENT_LINEAR));
    // an unknown style fails but stays readable until the next change
    EXPECT_EQ(command("SetFillStyle", {"7"}).code, ERR_WRONGUSAGE);
    EXPECT_EQ(call("GetFillStyle").values[0], N(7));
    // A form style change also turns the unknown fill style 7 into FILL_NONE.
    ASSERT_TRUE(command("SetFormStyle", {"32"}).ok());
    EXPECT_EQ(call("GetFillStyle").values[0], N(FILL_NONE));
    EXPECT_EQ(command("SetLineWidth", {"0"}).code, ERR_WRONGUSAGE);
    ASSERT_TRUE(command("SetLineWidth", {"3"}).ok());
    EXPECT_EQ(call("GetLineWidth").values[0], N(3));
}

TEST_F(DrawState, SanitizeClampsEveryField) {
    qmDrawState s = {};
    // Sizes go to their nearest bound; direction and fill style have no nearest value and take a
    // default.
    s.linewidth = -4, s.shadowsize = 0, s.bordersize = 300, s.shadowdir = -1, s.fillstyle = 9;
    sanitize_draw_state(&s);
    EXPECT_EQ(s.linewidth, 1);
    EXPECT_EQ(s.shadowsize, 1);
    EXPECT_EQ(s.bordersize, 64);
    EXPECT_EQ(s.shadowdir, SHDWSOUTHEAST);
    EXPECT_EQ(s.fillstyle, FILL_NONE);
}

} // namespace
