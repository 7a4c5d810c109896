// A shape command that raises an argument error after it has read its points: the points are gone
// (nothing is left over under LeakSanitizer; each call repeats so that a leak would show) and nothing
// is drawn.
#include "draw_fixture.h"

namespace {

using RaisedErrors = DrawTest;

// Polygon(0, 0, {0, 0, 30, 0, 0, 30}, 3, {<key> = <value>})
std::string polygon(const std::string &key, const std::string &value) {
    return ".function main\n.regs 8\nGLOBAL_GET r0, \"polygon\"\nLOADCONST r1, 0\nLOADCONST r2, 0\n"
           "TABLE_NEW r3, 0, 0\nINDEX_SET r3, 0, 0\nINDEX_SET r3, 1, 0\nINDEX_SET r3, 2, 30\n"
           "INDEX_SET r3, 3, 0\nINDEX_SET r3, 4, 0\nINDEX_SET r3, 5, 30\nLOADCONST r4, 3\n"
           "TABLE_NEW r5, 0, 0\nINDEX_SET r5, \"" +
           key + "\", " + value + "\nCALL r0, 6, 1\nRETURN r0, 1, 0\n.end\n";
}

TEST_F(RaisedErrors, APolygonsOptionOfTheWrongTypeLeavesNothing) {
    select_brush(40, 40, 0xFFFFFF);
    ASSERT_TRUE(command("SetFillStyle", {"1"}).ok());
    struct Case {
        const char *key, *value;
        int code;
    } cases[] = {{"rotate", "\"x\"", ERR_NUMTABLEARG},
                 {"bordersize", "\"z\"", ERR_NUMTABLEARG},
                 {"transparency", "\"y\"", ERR_PERCENTFORMAT}};
    for (const Case &c : cases)
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(e.run(polygon(c.key, c.value)).code, c.code) << c.key;
    EXPECT_EQ(count_colour(rgb_of(brush(1)), 0xFFFFFF), 40 * 40);
    // the same call with a value of the right type draws (in black)
    EXPECT_EQ(e.run(polygon("rotate", "0")).code, 0);
    EXPECT_EQ(at(5, 5), 0u);
    EXPECT_EQ(at(35, 35), 0xFFFFFFu);
}

} // namespace
