// The graphics library's colour, rate, refresh and rectangle commands.
#include <cmath>
#include <set>
#include <sstream>
#include <unistd.h>

#include "graphics_fixture.h"

namespace {

using GraphicsColours = GraphicsLibTest;

// The expected values are whole numbers that a double holds exactly, so EXPECT_EQ compares them
// without a tolerance.
TEST_F(GraphicsColours, ChannelAndMixArithmetic) {
    struct Case {
        const char *command;
        std::vector<std::string> args;
        double want;
    };
    // RGB does not clamp: 300 reaches past the red byte as 19660800, and Red then keeps the low
    // eight bits, 300 - 256 = 44. The mixing ratio counts in 256ths, so even 255 stops short of
    // the second colour: 255 * 255 / 256 = 254 = 0xFE.
    const Case cases[] = {
        {"RGB", {"300", "0", "0"}, 300.0 * 65536},
        {"Red", {"19660800"}, 44},
        {"Green", {"0x123456"}, 0x34},
        {"Blue", {"0x123456"}, 0x56},
        {"ARGB", {"255", "0xFF123456"}, double(0xFF123456u)},
        {"ARGB", {"0x80", "0x123456"}, double(0x80123456u)},
        {"MixRGB", {"0", "0xFFFFFF", "0"}, 0},
        {"MixRGB", {"0", "0xFFFFFF", "255"}, 0xFEFEFE},
        // fifty percent of 255 is ratio 127: 255 * 127 / 256 = 126 per channel
        {"MixRGB", {"0", "0xFFFFFF", "\"50%\""}, 0x7E7E7E},
        {"MixRGB", {"0xFF0000", "0x0000FF", "128"}, 0x7F007F},
        {"GetRealColor", {"0xFF123456"}, double(0xFF123456u)},
        {"DumpVideoTime", {}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(number(c.command, c.args), c.want) << c.command;
    // The ratio runs from 0 to 255; the values just outside either end are refused, not clamped.
    EXPECT_EQ(code("MixRGB", {"0", "0xFFFFFF", "256"}), ERR_WRONGUSAGE);
    EXPECT_EQ(code("MixRGB", {"0", "0xFFFFFF", "-1"}), ERR_WRONGUSAGE);
}

// The colours GetRandomColor may give: the table's $RGB entries with each nibble doubled.
TEST_F(GraphicsColours, RandomColoursComeFromTheDoubledNibbleTable) {
    // Adjacent literals are joined, so each one but the last ends in a space. Without it FA5 and
    // D84 would be read as one word and the count below would fall short.
    const char *table =
        "CCC 000 FFF 888 A20 D50 EB0 080 6B0 170 5BC 367 07B 048 E88 B55 E72 C64 820 FB7 90F 60C B70 950 FA5 "
        "D84 9B9 686 4A7 175 333 EEE 666 000 777 240 620 510 750 540 350 030 256 133 035 024 744 522 731 632 "
        "410 753 407 306 530 420 752 642 454 343 253 032 111 777 FF0 EE0 DD0 CC0 BB0 AA0 990 880 770 660 550 "
        "440 330 220 110 F00 E00 D00 C00 B00 A00 900 800 700 600 500 400 300 200 0F0 0E0 0D0 0C0 0B0 0A0 090 "
        "080 070 060 050 040 030 020 010 00F 00E 00D 00C 00B 00A 009 008 007 006 005 004 003 002 0FF 0EE 0DD "
        "0CC 0BB 0AA 099 088 077 066 055 044 033 022 011 F0F E0E D0D C0C B0B A0A 909 808 707 606 505 404 303 "
        "202 101 FFF FFE FFD FFC FFB FFA FF9 FF8 FF7 FF6 FF5 FF4 FF3 FF2 FF1 FF0 FFF EEE DDD CCC BBB AAA 999 "
        "888 777 666 555 444 333 222 111 F77 F87 FA7 FB7 FC7 FD7 FF7 EF7 DF7 BF7 AF7 9F7 8F7 7F8 7F9 7FA 7FC "
        "7FD 7FE 7EF 7DF 7CF 7BF 79F 78F 77F 97F A7F B7F C7F E7F F7F F00 F20 F50 F70 FA0 FC0 FE0 DF0 BF0 8F0 "
        "6F0 3F0 1F0 0F1 0F4 0F6 0F9 0FB 0FD 0EF 0BF 09F 07F 04F 02F 00F 30F 50F 80F A0F C0F";
    std::set<double> allowed;
    std::istringstream in(table);
    int count = 0;
    for (std::string rgb; in >> rgb; count++) {
        const unsigned v = unsigned(std::stoul(rgb, nullptr, 16));
        // Multiplying a nibble by 17 repeats it in both halves of a byte: A is 10 * 17 = 170 =
        // 0xAA, so A20 becomes 0xAA2200.
        allowed.insert(double(((v >> 8) & 15) * 17 << 16 | ((v >> 4) & 15) * 17 << 8 | (v & 15) * 17));
    }
    ASSERT_EQ(count, 246);
    std::set<double> seen;
    // 3000 draws over 246 entries are about twelve for each, so an even choice passes the limit of
    // 100 distinct colours by a wide margin.
    for (int i = 0; i < 3000; i++) {
        const double c = number("GetRandomColor", {});
        ASSERT_TRUE(allowed.count(c)) << std::hex << c;
        seen.insert(c);
    }
    EXPECT_GT(seen.size(), 100u); // the whole table is in use, not one entry
}

TEST_F(GraphicsColours, RateLimitAndVerticalBlank) {
    for (const char *limit : {"0", "-5"}) {
        // Setting 25 first proves that the 60 read afterwards comes from the zero or negative
        // limit and not from an earlier setting.
        ASSERT_EQ(code("SetFPSLimit", {"25"}), 0);
        ASSERT_EQ(code("SetFPSLimit", {limit}), 0);
        EXPECT_EQ(number("GetFPSLimit", {}), 60) << limit;
    }
    ASSERT_EQ(code("SetFPSLimit", {"30"}), 0);
    EXPECT_EQ(number("GetFPSLimit", {}), 30);
    ASSERT_EQ(code("DisableVWait", {}), 0);
    EXPECT_EQ(code("VWait", {}), 0);
    ASSERT_EQ(code("EnableVWait", {}), 0);
    ASSERT_EQ(code("SetFPSLimit", {"60"}), 0);
}

TEST_F(GraphicsColours, Intersection) {
    struct Case {
        std::vector<std::string> args;
        std::vector<double> want;
    };
    // Rectangles are x, y, width, height. In the second row x runs from max(0, 5) = 5 to min(10,
    // 15) = 10, so the width is 5. Fractions are cut, so 5.9 counts as 5. Rectangles that lie
    // apart or only touch at an edge give four zeros.
    const Case cases[] = {
        {{"0", "0", "10", "10", "20", "20", "5", "5"}, {0, 0, 0, 0}},
        {{"0", "0", "10", "10", "5", "5", "10", "10"}, {5, 5, 5, 5}},
        {{"5.9", "0", "10", "10", "0", "2", "100", "3"}, {5, 2, 10, 3}},
        {{"0", "0", "10", "10", "10", "0", "5", "5"}, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const qmh::Result r = run("Intersection", c.args);
        ASSERT_TRUE(r.ok()) << r;
        ASSERT_EQ(r.values.size(), 4u);
        for (size_t i = 0; i < 4; i++)
            EXPECT_EQ(r.values[i].n, c.want[i]) << c.args[0] << " " << i;
    }
}

// Without force, a display whose platform layer, hooks and scaling ask for no brackets gets none.
TEST_F(GraphicsColours, RefreshBrackets) {
    d->refresh_bracketing = 0;
    ASSERT_EQ(code("BeginRefresh", {}), 0);
    EXPECT_EQ(d->refresh_bracket, 0);
    membackend::clear_refreshes();
    ASSERT_EQ(code("EndRefresh", {}), 0);
    EXPECT_TRUE(membackend::refreshes().empty());

    // The argument 1 forces a bracket. Brackets do not nest: a second forced BeginRefresh fails,
    // and one EndRefresh closes the first.
    ASSERT_EQ(code("BeginRefresh", {"1"}), 0);
    EXPECT_EQ(d->refresh_bracket, 1);
    EXPECT_EQ(code("BeginRefresh", {"1"}), ERR_WRONGUSAGE);
    ASSERT_EQ(code("EndRefresh", {}), 0);
    EXPECT_EQ(d->refresh_bracket, 0);

    ASSERT_TRUE(command("CreateBrush", {"1", "8", "8"}).ok());
    const qmidinfo id = {1, nullptr};
    ASSERT_EQ(select_output_device(e.state(), OBJ_BRUSH, &id, OUTPUT_BRUSH, 0, 0, 0), 0);
    EXPECT_EQ(code("BeginRefresh", {"1"}), ERR_SELECTBRUSH);
}

// The width tag raises no error but must leave the width alone, while the shadow size from the
// same table is stored.
TEST_F(GraphicsColours, DrawTagsDefaultKeepsTheSize) {
    const double before = draw_options_template().width;
    ASSERT_TRUE(
        command("SetDrawTagsDefault", {}, {{"width", "77"}, {"shadow", "1"}, {"shadowsize", "9"}}).ok());
    EXPECT_EQ(draw_options_template().width, before);
    EXPECT_EQ(draw_tags_template().shadow.size, 9);
    EXPECT_EQ(command("SetDrawTagsDefault", {"1"}).code, ERR_TABEXPECTED);
}

TEST_F(GraphicsColours, IsPictureOnText) {
    char path[] = "/tmp/qm-ispic-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "just some text\n", 15), 15);
    close(fd);
    // The count operands are one more than the number of values: CALL r0, 2, 3 passes the path and
    // keeps two results, and RETURN r0, 4 hands back r0 to r2.
    const std::string s = ".function main\nGLOBAL_GET r0, \"ispicture\"\nLOADCONST r1, \"" +
                          std::string(path) +
                          "\"\nCALL r0, 2, 3\nINDEX_GET r2, r1, \"format\"\nRETURN r0, 4, 0\n.end\n";
    const qmh::Result r = e.run(s);
    // Remove the file before the assertions, since a failing ASSERT returns at once and would
    // leave it behind.
    unlink(path);
    ASSERT_TRUE(r.ok()) << r;
    ASSERT_EQ(r.values.size(), 3u);
    EXPECT_EQ(r.values[0], qmh::B(false));
    EXPECT_EQ(r.values[2], qmh::N(8));
}

} // namespace
