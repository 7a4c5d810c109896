// Positions that name no pixel: NaN and the infinities are refused by the shape commands (1055), as
// are rotation angles that are not finite, and by ReadPixel (1168, out of range), and Plot draws
// nothing with them, as outside its area; numbers beyond the int range stay beyond every target instead
// of wrapping onto it. A line whose end points lie near both ends of the int range is turned without
// overflow.
#include "draw_fixture.h"

namespace {

using Positions = DrawTest;

TEST_F(Positions, ReadPixelAndPlotTakeNoPixelFromOddNumbers) {
    select_brush(10, 10);
    ASSERT_TRUE(command("Cls", {"0x00FF00"}).ok());
    const std::vector<std::pair<std::string, std::string>> odd = {
        {"nan", "5"}, {"5", "inf"}, {"-inf", "0"}, {"1e300", "0"}, {"4294967301", "5"}, {"5", "-4294967291"}};
    for (const auto &[x, y] : odd) {
        EXPECT_EQ(command("ReadPixel", {x, y}).code, ERR_PIXELRANGE) << x << ", " << y;
        EXPECT_TRUE(command("Plot", {x, y, "0xFF0000"}).ok()) << x << ", " << y;
    }
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0x00FF00), 100);
    EXPECT_EQ(command("ReadPixel", {"5.9", "0"}).values[0], qmh::N(0x00FF00)); // truncated as before
}

TEST_F(Positions, ShapeCommandsRefuseNonFinitePositions) {
    select_brush(10, 10);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    const struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"Box", {"nan", "0", "5", "5", "0xFF"}},
        {"Box", {"0", "inf", "5", "5", "0xFF"}},
        {"Circle", {"-inf", "0", "5", "0xFF"}},
        {"Ellipse", {"0", "nan", "5", "3", "0xFF"}},
        {"Arc", {"nan", "0", "5", "5", "0", "90", "0xFF"}},
        {"Line", {"0", "0", "nan", "5", "0xFF"}},
        {"Line", {"inf", "0", "5", "5", "0xFF", "3"}},
        // the rotation angle given in place of an option table
        {"Box", {"0", "0", "5", "5", "0xFF", "0", "nan"}},
        {"Ellipse", {"2", "2", "5", "3", "0xFF", "inf"}},
        {"Circle", {"2", "2", "5", "0xFF", "-inf"}},
        {"Line", {"0", "0", "5", "5", "0xFF", "3", "nan"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(command(c.name, c.args).code, ERR_WRONGUSAGE) << c.name << " " << c.args[0];
    EXPECT_EQ(table_command("Polygon", {"nan", "0", "3"}, {}, {"0", "0", "5", "0", "0", "5"}, 2).code,
              ERR_WRONGUSAGE);
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0xFF), 0);
}

// Under a transform the line's box is measured from end points more than an int apart.
TEST_F(Positions, LinesNearTheIntLimitsTurnWithoutOverflow) {
    select_brush(10, 10);
    EXPECT_TRUE(command("Line", {"-2147483000", "5", "2147483000", "5", "0xFF", "1", "10"}).ok());
    EXPECT_TRUE(command("Line", {"5", "-2147483600", "5", "2147483600", "0xFF", "1", "30"}).ok());
}

} // namespace
