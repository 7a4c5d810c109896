// The requester dispatch's own rules: standard button sets and icon bits of the adapter's flags word,
// the string requester's type bits and number texts, and the placement text of remembered windows.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/errcodes.h"
#include "platform/requester.h"
#include "platform/requester_placement.h"

namespace {

TEST(Requester, ButtonSetsAndIcons) {
    struct Case {
        const char *buttons;
        uint32_t set;
    };
    // Letter case is ignored, but the order and number of labels count: "YES|NO" is a standard
    // set, while "Cancel|OK" and a trailing bar are not. A null pointer means a plain OK, unlike
    // an empty string.
    const Case cases[] = {
        {nullptr, REQBUTTONS_OK},           {"ok", REQBUTTONS_OK},
        {"ok|cancel", REQBUTTONS_OKCANCEL}, {"YES|NO", REQBUTTONS_YESNO},
        {"Yes|No|Cancel", REQBUTTONS_YESNOCANCEL},
        {"OK|Cancel|", REQBUTTONS_OWN},     {"Cancel|OK", REQBUTTONS_OWN},
        {"", REQBUTTONS_OWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(button_set_of(c.buttons), c.set) << (c.buttons ? c.buttons : "(none)");
    EXPECT_EQ(icon_flag_of(0), 0x20u);
    EXPECT_EQ(icon_flag_of(4), 0x200u);
    // Numbers on either side of the icon range give no bits rather than an error.
    EXPECT_EQ(icon_flag_of(5), 0u);
    EXPECT_EQ(icon_flag_of(-1), 0u);
    EXPECT_EQ(string_type_bits(0, 1), 0x10u);
    EXPECT_EQ(string_type_bits(3, 0), 0x4u);
    EXPECT_EQ(string_type_bits(4, 0), 0x8u);
}

TEST(Requester, NumberTexts) {
    // Unfinished input such as "-" or "-." has to pass, so digits are optional around one leading
    // minus and one point.
    for (const char *yes : {"-", ".", "-.", "0", "-12", "1.5", ".5", "5.", "-0.25"})
        EXPECT_TRUE(is_number_text(yes, std::strlen(yes))) << yes;
    for (const char *no : {"", "--", "1-", "1.2.3", "a", "1e5", " 1", "+1", "-.."})
        EXPECT_FALSE(is_number_text(no, std::strlen(no))) << no;
}

TEST(Requester, Utf8CutKeepsWholeCharacters) {
    const char *t = "a\xC3\xA9\xE2\x82\xAC"; // a, e-acute, euro sign
    // Characters end at bytes 1, 3 and 6. A limit of 5 falls inside the three-byte euro sign, so
    // the cut drops back to 3.
    EXPECT_EQ(utf8_cut(t, 1), 1u);
    EXPECT_EQ(utf8_cut(t, 2), 1u);
    EXPECT_EQ(utf8_cut(t, 3), 3u);
    EXPECT_EQ(utf8_cut(t, 5), 3u);
    EXPECT_EQ(utf8_cut(t, 6), 6u);
}

TEST(Requester, PlacementTextIsCheckedData) {
    qmPlacement p{};
    const std::string saved = placement_text({10, 20, 800, 600, 0});
    // The size passed includes the terminating null, hence the + 1.
    ASSERT_EQ(parse_placement_text(saved.c_str(), saved.size() + 1, &p), 0);
    EXPECT_EQ(p.x, 10);
    EXPECT_EQ(p.y, 20);
    EXPECT_EQ(p.width, 800);
    EXPECT_EQ(p.height, 600);
    // Each text breaks one format rule, such as a missing field, a zero width, a doubled or
    // trailing space, or a number too large for an int.
    for (const char *bad : {"10 20 800 600", "10 20 0 600 0", "10 20 800 40000 0", "10 20 800 600 2",
                            "10  20 800 600 0", "10 20 800 600 0 ", "/home/u/.config/x 1 1 1 0", "",
                            "999999999999 0 1 1 0"}) {
        // The sevens show whether a refused text has already overwritten the caller's x.
        qmPlacement q{7, 7, 7, 7, 0};
        EXPECT_EQ(parse_placement_text(bad, std::strlen(bad) + 1, &q), ERR_WRONGUSAGE) << bad;
        EXPECT_EQ(q.x, 7);
    }
    // a text longer than any placement is refused, not read to its end
    const std::string long_text(200, '1');
    EXPECT_EQ(parse_placement_text(long_text.c_str(), long_text.size() + 1, &p), ERR_WRONGUSAGE);
}

} // namespace
